/*
 * Defines the version command, which prints the version and commit hash held in env through its
 * output writer and returns that writer's error.
 */
#include "platform/pavlet/cmd/root.h"
#include "platform/pavlet/outputv1/outputv1.h"

namespace pavlet::cmd {

std::unique_ptr<pflag::Command> NewVersion(config::Env& env) {
  auto c = std::make_unique<pflag::Command>();
  c->use = "version";
  c->short_help = "Display the Pavlet version";
  c->run = [&env](pflag::Command&, const std::vector<std::string>&) -> Error {
    outputv1::Version v;
    v.version = env.Version;
    v.commitHash = env.CommitHash;
    return env.Io->Output(v);
  };
  return c;
}

}  // namespace pavlet::cmd
