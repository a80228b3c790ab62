// The environment record handed to every command, and its initialisation
// from the command line, the environment variable and the configuration file.
//
// InitEnvFromOptions runs once, on the main thread, before any command's
// action and before any server task exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/io/manager.h"
#include "platform/pavlet/config/paths.h"
#include "platform/pavlet/config/server.h"
#include "platform/pavlet/config/state_manager.h"
#include "platform/util/errors/errors.h"
#include "platform/util/fs.h"
#include "platform/util/paths.h"

namespace pavlet::config {

struct Env {
  std::shared_ptr<config::ServerConfig> ServerConfig;
  std::shared_ptr<config::Paths> Paths;
  std::shared_ptr<io::Manager> Io;
  std::shared_ptr<FileSystem> Fs;
  std::shared_ptr<IStateManager> State;
  std::string Version;
  std::string CommitHash;
  // The process's standard streams, which the log file tee wraps.
  std::shared_ptr<Writer> Stdout;
  std::shared_ptr<Writer> Stderr;
  // Reads the environment; replaceable by tests.
  std::function<std::optional<std::string>(const char*)> Getenv;
};

// What the global flags gave. An unset field is empty or 0.
struct EnvOptions {
  PflagFilePath ConfigPath;
  PflagFilePath StatePath;
  PflagAbsPath LogPath;
  std::string Host;
  std::int64_t Port = 0;
  int Verbosity = 0;
};

// Completes env from options in a fixed order; the first failing step ends
// it, keeping the effects of the earlier steps.
Error InitEnvFromOptions(Env& env, EnvOptions& options);

// Writes every chunk to `first` (the log file), then to `second` (a console
// stream); a failure of the first write ends the chunk there.
class TeeWriter final : public Writer {
 public:
  TeeWriter(std::shared_ptr<Writer> first, std::shared_ptr<Writer> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Result<std::size_t> Write(std::string_view data) override;

 private:
  std::shared_ptr<Writer> first_;
  std::shared_ptr<Writer> second_;
};

}  // namespace pavlet::config
