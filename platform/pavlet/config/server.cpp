/*
 * Applies start-up precedence to host and port: callers pass candidates highest priority first,
 * and empty text or zero means unset.
 */
#include "platform/pavlet/config/server.h"

namespace pavlet::config {

void ServerConfig::ResolveHost(const std::vector<std::string>& hosts) {
  for (const auto& h : hosts) {
    if (!h.empty()) {
      Host = h;
      return;
    }
  }
}

void ServerConfig::ResolvePort(const std::vector<std::int64_t>& ports) {
  for (auto p : ports) {
    if (p != 0) {
      Port = p;
      return;
    }
  }
}

}  // namespace pavlet::config
