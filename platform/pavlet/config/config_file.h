// The optional HCL configuration file. Every key is optional; keys are
// matched exactly, then without regard to case; unknown keys are ignored.
// Relative paths inside it are used as written (relative to the working
// directory, not to the file).
#pragma once

#include <cstdint>
#include <string>

#include "platform/util/errors/errors.h"
#include "platform/util/fs.h"

namespace pavlet::config {

struct ConfigFile {
  std::string Host;                      // "host"
  std::int64_t Port = 0;                 // "port"
  std::string StatePath;                 // "statePath"
  std::string LogPath;                   // "logPath"
  bool DisableClusterMutations = false;  // "disableClusterMutations"
  bool DisableUpgradeNotifications = false;  // "disableUpgradeNotifications"
  bool ManagedService = false;           // "managedService"
  std::string JWTSecret;                 // "jwtSecret"
  std::string RootRedirect;              // "rootRedirect"
  std::string HTTPSCertificateFile;      // "HTTPSCertificateFile"
  std::string HTTPSCertificateKeyFile;   // "HTTPSCertificateKeyFile"
  std::string BaseURL;                   // "BaseURL"
};

// Reads and decodes the file. Errors: "could not read config file PATH" or
// "could not load config file: invalid HCL", each wrapping the cause.
Result<ConfigFile> LoadConfigFileFromPath(FileSystem& fs, const std::string& path);
// Decodes configuration text (native HCL, or its JSON form when the text
// starts with "{"); the error is the reader's, with line and column.
Result<ConfigFile> DecodeConfigFile(std::string_view text);

}  // namespace pavlet::config
