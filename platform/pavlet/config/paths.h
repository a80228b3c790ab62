// Resolved file locations. An empty text means that no such file is used.
#pragma once

#include <string>
#include <vector>

#include "platform/util/errors/errors.h"
#include "platform/util/fs.h"

namespace pavlet::config {

inline constexpr const char* SystemConfigPath = "/etc/zorbel/zorbel-pavlet.hcl";
inline constexpr const char* SystemLogPath = "/var/lib/zorbel-pavlet/pavlet.log";
inline constexpr const char* SystemStatePath = "/var/lib/zorbel-pavlet/pavlet.hcl";
inline constexpr const char* ConfigFileName = "zorbel-pavlet.hcl";
inline constexpr const char* LogFileName = "pavlet.log";
inline constexpr const char* StateFileName = "pavlet.hcl";
inline constexpr const char* ConfigEnvVar = "ZORBEL_PAVLET_CONFIG";

struct Paths {
  std::string RootPath;
  std::string ConfigPath;
  std::string StatePath;
  std::string LogPath;

  // The first non-empty override, which must exist; else the first existing
  // default location, or none.
  Error ResolveConfigPath(FileSystem& fs, const std::vector<std::string>& overrides);
  // The first non-empty override, unchecked; else the first existing default.
  Error ResolveLogPath(FileSystem& fs, const std::vector<std::string>& overrides);
  // The first existing of the overrides and the default locations; fails
  // when none exists.
  Error ResolveStatePath(FileSystem& fs, const std::vector<std::string>& overrides);
};

inline Paths NewPaths(std::string root) { return Paths{.RootPath = std::move(root)}; }

}  // namespace pavlet::config
