/*
 * ParseQuery splits a raw query on "&", splits each pair at its first "=", and form-decodes both
 * halves into a map that keeps only the first value of each key. GetHostnamePort reads that map.
 * An explicit "hostname" and "port" pair is tried first and is gated by AllowClusterMutations.
 * Otherwise the "id" is used: as a signed token when it has a token's shape, which needs
 * JWTSecret, or else as a lookup in the registry snapshot.
 */
#include "platform/pavlet/server/proxy_target.h"

#include <string>
#include <string_view>

#include "platform/pavlet/server/jwt.h"
#include "platform/util/pflag/flag_set.h"

namespace pavlet::server {
namespace {

// Returns the digit's value 0 to 15, or -1 for any other character, which Unescape treats as a
// malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte. False on a "%" that is not
// followed by two hex digits.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Since i < in.size() this cannot underflow; fewer than three characters left means the "%"
      // lacks two digits, e.g. "%4" at the end gives 2 - 0 = 2 < 3.
      if (in.size() - i < 3) return false;
      const int hi = HexValue(in[i + 1]);
      const int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // Decoding is a single pass, so "%2B" becomes 2*16+11 = 43, a literal "+", and is never
      // turned into a space afterwards.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two hex digits; the loop's ++i then moves past the last of them.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// A missing parameter and an empty one mean the same.
std::string_view Param(const QueryParams& params, std::string_view key) {
  auto it = params.find(key);
  // The view points into the map's own string, so it is valid only while `params` lives.
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

QueryParams ParseQuery(std::string_view raw_query) {
  QueryParams params;
  std::string key;
  std::string value;
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // Empty pairs, from "&&" or a trailing "&", are dropped.
    if (pair.empty()) continue;
    // Only the first "=" splits, so "x=1=2" gives the value "1=2"; with no "=" the value is empty.
    const std::size_t eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // `key` and `value` are buffers reused across pairs; a malformed escape in either half drops
    // the whole pair, and a decoded key may be empty.
    if (!Unescape(raw_key, key) || !Unescape(raw_value, value)) continue;
    params.try_emplace(key, value);  // the first value of a key wins
  }
  return params;
}

Result<HostPort> GetHostnamePort(const config::IStateManager& state, const QueryParams& params,
                                 const config::ServerConfig& conf) {
  const std::string_view hostname = Param(params, "hostname");
  const std::string_view port = Param(params, "port");
  const std::string_view id = Param(params, "id");

  // Checked before "id", so an explicit target wins even when an id is also given.
  if (!hostname.empty() && !port.empty()) {
    if (!conf.AllowClusterMutations) {
      return Fail(Errorf("test connections are only accepted if allowClusterMutations is true"));
    }
    // Any integer passes; an impossible port fails when it is dialled.
    auto n = pflag::ParseDecimalInt(port);
    if (!n) return Fail(n.error().Wrap("failed to parse port as integer"));
    return HostPort{std::string(hostname), *n};
  }

  // A hostname without a port, or with an empty one, falls through to here and fails unless an id
  // is present.
  if (id.empty()) return Fail(Errorf("invalid params, must specify either connectionID or hostname & port"));

  // A value that is not token-shaped skips the secret check and goes to the registry lookup below.
  if (IsValidClusterJWT(id)) {
    if (conf.JWTSecret.empty()) {
      return Fail(
          Errorf("jwt connection details can only be passed in if a JWT secret is specified in the pavlet "
                 "server configuration"));
    }
    auto info = ClusterInfoFromJWT(conf.JWTSecret, id);
    if (!info) return Fail(info.error().Wrap("failed to get cluster info from jwt"));
    return HostPort{info->Hostname, info->Port};
  }

  // One snapshot is read. The first entry whose ID equals the id exactly, case included, wins.
  const config::ClusterSnapshot clusters = state.Read();
  for (const auto& c : *clusters) {
    if (c.ID == id) return HostPort{c.Hostname, c.Port};
  }
  return Fail(Errorf("no cluster with id `{}` found", id));
}

}  // namespace pavlet::server
