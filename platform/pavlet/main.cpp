// The program's entry point: builds the environment, runs the command line
// and turns any failure into one verbose message and exit status 1.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/io/manager.h"
#include "platform/pavlet/cmd/root.h"
#include "platform/pavlet/server/metrics.h"
#include "platform/pavlet/version.h"
#include "platform/util/errors/invariant.h"

namespace {

using namespace pavlet;

// Writes with a raw write to standard error and exits with status 1; the result of the write is
// discarded.
[[noreturn]] void handleError(const Error& err) {
  std::string text = err.Verbose() + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  std::exit(1);
}

// The directory of the running executable, links resolved.
Result<std::string> rootPath() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so one byte is kept free for the one added below.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(Error::Sys(errno, "readlink", "/proc/self/exe"));
  buf[n] = '\0';
  char resolved[PATH_MAX];
  // realpath resolves remaining links, and DirName then drops the executable's own name.
  if (!::realpath(buf, resolved)) return Fail(Error::Sys(errno, "lstat", buf));
  return DirName(resolved);
}

}  // namespace

int main(int argc, char** argv) {
  // Both values must be non-empty strings stamped in at build time.
  Invariant(Version[0] != '\0', "Version is empty; ask for a build with the version stamped in");
  Invariant(CommitHash[0] != '\0', "CommitHash is empty; ask for a build with the commit hash stamped in");

  // The process and request metrics count from the start, whatever command runs.
  server::InitMetrics();

  auto root = rootPath();
  if (!root) handleError(root.error());

  auto out = std::make_shared<io::FdWriter>(STDOUT_FILENO);
  auto err = std::make_shared<io::FdWriter>(STDERR_FILENO);
  config::Env env;
  // The same stdout and stderr writers go into the manager and into Env.
  env.Io = io::NewManager(std::make_shared<io::InputReader>(STDIN_FILENO), out, err);
  env.Paths = std::make_shared<config::Paths>(config::NewPaths(*root));
  env.ServerConfig = std::make_shared<config::ServerConfig>(config::NewServerConfig());
  env.State = config::NewStateManager();
  env.Fs = std::make_shared<OsFs>();
  env.Version = Version;
  env.CommitHash = CommitHash;
  env.Stdout = out;
  env.Stderr = err;
  // A variable that is not set becomes nullopt instead of a null pointer.
  env.Getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };

  // The root command is handed InitEnvFromOptions, the routine that fills env from the parsed
  // options.
  auto cmd = cmd::NewRoot(env, config::InitEnvFromOptions);
  cmd->AddCommand(cmd::NewVersion(env));
  cmd->AddCommand(cmd::NewEnv(env));
  // Skips argv[0], the program name.
  std::vector<std::string> args(argv + 1, argv + argc);
  // Any command error ends through handleError with status 1; success returns 0.
  if (Error e = cmd->Execute(args, *out)) handleError(e);
  return 0;
}
