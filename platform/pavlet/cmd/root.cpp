/*
 * Builds the root command, whose run starts the server, and binds its six persistent flags to one
 * shared EnvOptions. Parsing the arguments fills options through the flags. The persistent pre-run
 * hook then passes options to initEnv, which must fill env before run reads its Io, ServerConfig
 * and State.
 */
#include "platform/pavlet/cmd/root.h"

#include "platform/pavlet/server/server.h"

namespace pavlet::cmd {

std::unique_ptr<pflag::Command> NewRoot(config::Env& env, InitEnvFn initEnv) {
  auto root = std::make_unique<pflag::Command>();
  root->use = "zorbel-pavlet";
  root->short_help = "Zorbel Pavlet is a GUI for Zorbel Clusters";
  root->long_help =
      "The Zorbel Pavlet Server is a process that proxies SQL queries\n"
      "from the web interface to Zorbel clusters. This process also\n"
      "serves Zorbel Pavlet's web interface on the configured port.";

  // The options live as long as the command that fills them.
  auto options = std::make_shared<config::EnvOptions>();
  // Capturing the shared_ptr keeps options alive for as long as the flags hold pointers into it.
  root->persistent_pre_run = [&env, initEnv, options](pflag::Command&, const std::vector<std::string>&) {
    return initEnv(env, *options);
  };
  root->run = [&env](pflag::Command&, const std::vector<std::string>&) -> Error {
    if (env.Paths->LogPath.empty()) LOGF(*env.Io, "No log file found. Logs will not be written to disk.");
    // Returns only when ServeForever does, and its error becomes the command's result.
    return server::ServeForever(*env.Io, *env.ServerConfig, *env.State);
  };

  // Path flags check their value against the environment's file system.
  options->ConfigPath.SetFs(env.Fs.get());
  options->StatePath.SetFs(env.Fs.get());
  auto& flags = root->PersistentFlags();
  flags.Var(&options->ConfigPath, "config", 'c', "Specify the path of the zorbel-pavlet config file.");
  flags.Var(&options->StatePath, "state", '\0', "Specify the path of the zorbel-pavlet state file.");
  flags.Var(&options->LogPath, "log", '\0', "Specify the path of the zorbel-pavlet log file.");
  flags.String(&options->Host, "host", '\0', "Listen on the provided host");
  flags.Int(&options->Port, "port", '\0', "Listen on the provided port");
  flags.Count(&options->Verbosity, "verbosity", 'v', "Increase logging verbosity");
  return root;
}

}  // namespace pavlet::cmd
