/*
 * Resolves where the config, log and state files live. Each resolver takes caller overrides in
 * priority order and falls back to a fixed system location, then to files under RootPath, with
 * ResolveFirstPath picking the first candidate that exists. The resolvers differ only in how
 * strictly they treat overrides.
 */
#include "platform/pavlet/config/paths.h"

#include "platform/util/paths.h"

namespace pavlet::config {

Error Paths::ResolveConfigPath(FileSystem& fs, const std::vector<std::string>& overrides) {
  for (const auto& o : overrides) {
    // Empty overrides are skipped; the first non-empty one must exist, and later overrides are
    // never tried.
    if (o.empty()) continue;
    if (!ResolveFirstPath(fs, {o})) return Errorf("Failed to locate config file: `{}`", o);
    ConfigPath = o;
    return {};
  }
  // The system location is tried before the root one.
  auto found = ResolveFirstPath(fs, {SystemConfigPath, JoinPath(RootPath, ConfigFileName)});
  ConfigPath = found ? *found : "";
  return {};
}

Error Paths::ResolveLogPath(FileSystem& fs, const std::vector<std::string>& overrides) {
  for (const auto& o : overrides) {
    if (!o.empty()) {
      LogPath = o;
      return {};
    }
  }
  auto found = ResolveFirstPath(fs, {SystemLogPath, JoinPath(RootPath, LogFileName)});
  LogPath = found ? *found : "";
  return {};
}

Error Paths::ResolveStatePath(FileSystem& fs, const std::vector<std::string>& overrides) {
  // State overrides need not exist: a missing one is passed over like any other candidate.
  std::vector<std::string> candidates = overrides;
  candidates.push_back(SystemStatePath);
  candidates.push_back(JoinPath(JoinPath(RootPath, "state"), StateFileName));
  candidates.push_back(JoinPath(RootPath, StateFileName));
  auto found = ResolveFirstPath(fs, candidates);
  // With no candidate found, ResolveFirstPath's error is returned and StatePath keeps its old
  // value.
  if (!found) return found.error();
  StatePath = *found;
  return {};
}

}  // namespace pavlet::config
