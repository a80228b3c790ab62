// Where a proxied connection goes: the request's query names the database
// node either by an explicit host and port (test connections, only while
// cluster changes are allowed), by the id of a registered cluster, or by a
// signed connection token (jwt.h) in place of the id.
//
// Pure functions of their inputs and of the registry list they read; safe
// from any connection task. Every failure carries a message meant as the
// body of the proxy's 400 reply.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/pavlet/config/server.h"
#include "platform/pavlet/config/state_manager.h"
#include "platform/util/errors/errors.h"

namespace pavlet::server {

// The decoded query of a request: the first value of each parameter, as an
// HTML form decodes it ("+" is a space, %XX escapes resolved). A pair whose
// escapes are malformed is skipped.
using QueryParams = std::map<std::string, std::string, std::less<>>;
QueryParams ParseQuery(std::string_view raw_query);

struct HostPort {
  std::string hostname;
  std::int64_t port = 0;
};

// The target named by `params` ("hostname" and "port", or "id").
Result<HostPort> GetHostnamePort(const config::IStateManager& state, const QueryParams& params,
                                 const config::ServerConfig& conf);

}  // namespace pavlet::server
