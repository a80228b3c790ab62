#include "platform/pavlet/config/env.h"

#include "platform/pavlet/config/config_file.h"
#include "platform/util/errors/strings.h"
#include "platform/util/versioned_file.h"

namespace pavlet::config {
namespace {

// A File seen as a Writer; the console manager's lock serialises its use.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(std::unique_ptr<File> file) : file_(std::move(file)) {}
  Result<std::size_t> Write(std::string_view data) override {
    auto n = file_->Write(data);
    if (!n) return Fail(n.error());
    if (*n < data.size()) return Fail(Errorf("short write"));
    return *n;
  }

 private:
  std::unique_ptr<File> file_;
};

constexpr const char* kLogOpenFailure =
    "\nZorbel failed to open the pavlet log file. Opening the log file at {} failed:\n\t{}\n"
    "Please specify another log file which is writable by the user running Zorbel Pavlet, "
    "or delete the file at {}.\n"
    "Zorbel Pavlet does not require a log file for operation and will always output its "
    "entire log to stdout/stderr.\n";

}  // namespace

Result<std::size_t> TeeWriter::Write(std::string_view data) {
  auto n = first_->Write(data);
  if (!n) return n;
  return second_->Write(data);
}

Error InitEnvFromOptions(Env& env, EnvOptions& options) {
  io::Manager& out = *env.Io;
  FileSystem& fs = *env.Fs;
  Paths& paths = *env.Paths;
  ServerConfig& conf = *env.ServerConfig;

  // 1. Verbosity: no -v prints normal lines, each -v one level more.
  out.SetVerbosity(options.Verbosity + 1);

  // 2. The environment variable, present even when empty.
  std::string env_candidate;
  if (auto value = env.Getenv(ConfigEnvVar)) {
    auto abs = AbsPath(*value);
    if (!abs) return abs.error().WithStack();
    env_candidate = *abs;
  }

  // 3. Which configuration file.
  if (Error e = paths.ResolveConfigPath(fs, {options.ConfigPath.String(), env_candidate})) return e;

  // 4. Its values.
  ConfigFile file;
  if (!paths.ConfigPath.empty()) {
    auto loaded = LoadConfigFileFromPath(fs, paths.ConfigPath);
    if (!loaded) return loaded.error();
    file = std::move(*loaded);
  }

  // 5 and 6. The log file, opened for appending and teed into both streams.
  (void)paths.ResolveLogPath(fs, {options.LogPath.String(), file.LogPath});
  if (!paths.LogPath.empty()) {
    auto f = fs.OpenFile(paths.LogPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!f) {
      std::string q = Quote(paths.LogPath);
      return Error::New(fmt::format(kLogOpenFailure, q, f.error().Text(), q));
    }
    auto log = std::make_shared<FileWriter>(std::move(*f));
    out.SetOutput(std::make_shared<TeeWriter>(log, env.Stdout), std::make_shared<TeeWriter>(log, env.Stderr));
    LOGF(out, "Log Opened");
  }

  // 7. The state file; the program never creates one.
  if (paths.ResolveStatePath(fs, {options.StatePath.String(), file.StatePath})) {
    LOGF(out, "Failed to locate state file, cluster info will not be persisted.");
  } else {
    env.State->LinkToDisk(env.Fs.get(), paths.StatePath);
    if (Error e = env.State->Reload()) return e;
    if (Error e = WriteDryRun(fs, paths.StatePath)) {
      LOGF(out, "Cannot write to state file: {}", paths.StatePath);
      return e;
    }
  }

  // 8. Listen address.
  conf.ResolveHost({options.Host, file.Host});
  conf.ResolvePort({options.Port, file.Port});

  // 9. Settings that come from the file only.
  conf.AllowClusterMutations = !file.DisableClusterMutations;
  conf.JWTSecret = file.JWTSecret;
  conf.RootRedirect = file.RootRedirect;
  conf.DisableUpgradeNotifications = file.DisableUpgradeNotifications;
  conf.ManagedService = file.ManagedService;
  conf.HTTPSCertificateFile = file.HTTPSCertificateFile;
  conf.HTTPSCertificateKeyFile = file.HTTPSCertificateKeyFile;

  // 10. The base URL, checked last.
  if (!file.BaseURL.empty()) {
    if (file.BaseURL.front() != '/' || file.BaseURL.back() != '/')
      return Errorf("baseURL must start and end with '/'");
    conf.BaseURL = file.BaseURL;
  } else {
    conf.BaseURL = "/";
  }
  return {};
}

}  // namespace pavlet::config
