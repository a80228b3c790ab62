/*
 * Turns configuration text into a ConfigFile by parsing it as HCL and copying each known top-level
 * key into its field. It also loads that text from a file system path, wrapping any error.
 */
#include "platform/pavlet/config/config_file.h"

#include "platform/util/hcl/hcl.h"

namespace pavlet::config {

Result<ConfigFile> DecodeConfigFile(std::string_view text) {
  auto doc = hcl::Parse(text);
  if (!doc) return Fail(doc.error());
  const hcl::Node& d = **doc;
  ConfigFile c;
  Error err;
  // Once one key fails, these helpers skip the rest. The error returned is that of the first bad
  // key in the order below, and the partly filled record is thrown away.
  auto str = [&](const char* key, std::string& out) {
    if (!err) err = hcl::GetString(d, key, out);
  };
  auto boolean = [&](const char* key, bool& out) {
    if (!err) err = hcl::GetBool(d, key, out);
  };
  str("host", c.Host);
  if (!err) err = hcl::GetInt(d, "port", c.Port);
  str("statePath", c.StatePath);
  str("logPath", c.LogPath);
  boolean("disableClusterMutations", c.DisableClusterMutations);
  boolean("disableUpgradeNotifications", c.DisableUpgradeNotifications);
  boolean("managedService", c.ManagedService);
  str("jwtSecret", c.JWTSecret);
  str("rootRedirect", c.RootRedirect);
  str("HTTPSCertificateFile", c.HTTPSCertificateFile);
  str("HTTPSCertificateKeyFile", c.HTTPSCertificateKeyFile);
  str("BaseURL", c.BaseURL);
  if (err) return Fail(err);
  return c;
}

Result<ConfigFile> LoadConfigFileFromPath(FileSystem& fs, const std::string& path) {
  auto bytes = fs.ReadFile(path);
  // The read error is kept as the cause, so the message ends with the file system's own text.
  if (!bytes) return Fail(bytes.error().Wrap(fmt::format("could not read config file {}", path)));
  auto c = DecodeConfigFile(*bytes);
  if (!c) return Fail(c.error().Wrap("could not load config file: invalid HCL"));
  return c;
}

}  // namespace pavlet::config
