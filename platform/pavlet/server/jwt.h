// Connection tokens: a compact JWT whose claims name a database endpoint,
// signed with HMAC (HS256, HS384, HS512) under the server's shared secret.
//
// IsValidClusterJWT is a shape test only (no signature check), used to tell
// a token from a cluster id. ClusterInfoFromJWT verifies the signature in
// constant time and builds a transient cluster record that is never stored.
// Tokens carry no time claims and none are enforced.
//
// Pure functions; safe from any thread. Failures are errors whose messages
// nest ("failed to parse and validate jwt: signature is invalid").
#pragma once

#include <string>
#include <string_view>

#include "platform/pavlet/config/cluster_info.h"
#include "platform/util/errors/errors.h"

namespace pavlet::server {

using JWTProfile = std::string;

// The claims read from a token's payload; other members are ignored.
struct JWTConnectionDetails {
  std::string Name;      // "nam"
  std::string User;      // "usr"
  std::string Endpoint;  // "end": host, or host:port
  JWTProfile Profile;    // "env": "d", "s", anything else production
};

bool IsValidClusterJWT(std::string_view raw_token);
Result<config::ClusterInfo> ClusterInfoFromJWT(std::string_view secret, std::string_view raw_token);

}  // namespace pavlet::server
