// The server's settings. One instance lives in Env; it is written during
// start-up only and read without locks by every request handler afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pavlet::config {

struct ServerConfig {
  std::string Host = "0.0.0.0";
  std::int64_t Port = 8080;
  bool AllowClusterMutations = true;
  bool DisableUpgradeNotifications = false;
  bool ManagedService = false;
  std::string JWTSecret;
  std::string RootRedirect;
  std::string HTTPSCertificateFile;
  std::string HTTPSCertificateKeyFile;
  std::string BaseURL = "/";

  // Sets Host to the first non-empty text; leaves it when all are empty.
  void ResolveHost(const std::vector<std::string>& hosts);
  // Sets Port to the first non-zero value (negative ones count too).
  void ResolvePort(const std::vector<std::int64_t>& ports);
  // Both certificate settings are needed; one alone serves plain HTTP.
  bool HTTPSEnabled() const { return !HTTPSCertificateFile.empty() && !HTTPSCertificateKeyFile.empty(); }
};

inline ServerConfig NewServerConfig() { return ServerConfig{}; }

}  // namespace pavlet::config
