#include "platform/pavlet/server/jwt.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/errors/strings.h"
#include "platform/util/pflag/flag_set.h"

namespace pavlet::server {
namespace {

namespace json = boost::json;

constexpr std::int64_t kDefaultPort = 3306;

// Every algorithm a token's header may name and still look like a token.
// Only the HMAC ones are ever verified; the rest are refused by
// ClusterInfoFromJWT, so that a token is told from a cluster id by its
// shape and refused with a message that says why.
constexpr std::array<std::string_view, 13> kKnownAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "none",
};

struct ParsedToken {
  std::string_view signing_input;  // "header.payload", what the signature covers
  std::string_view signature;      // third segment, still encoded
  std::string alg;                 // empty when the header has no text "alg"
  JWTConnectionDetails claims;
};

int Base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url only: "=" is refused like any other byte outside the
// alphabet, and so is a length that leaves a single dangling character.
Result<std::string> DecodeSegment(std::string_view seg, std::string_view what) {
  std::string out;
  out.reserve(seg.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    const int v = Base64URLValue(seg[i]);
    if (v < 0) {
      return Fail(Errorf("token is malformed: {} is not unpadded base64url: byte {} at offset {}", what,
                         Quote(seg.substr(i, 1)), i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (seg.size() % 4 == 1) {
    return Fail(Errorf("token is malformed: {} is not unpadded base64url: truncated at offset {}", what,
                       seg.size() - 1));
  }
  return out;
}

Result<json::object> DecodeObject(std::string_view seg, std::string_view what) {
  auto raw = DecodeSegment(seg, what);
  if (!raw) return Fail(raw.error());
  boost::system::error_code ec;
  json::value v = json::parse(*raw, ec);
  if (ec) return Fail(Errorf("token is malformed: {} is not valid JSON: {}", what, ec.message()));
  if (!v.is_object()) return Fail(Errorf("token is malformed: {} is not a JSON object", what));
  return std::move(v.as_object());
}

std::string_view JSONTypeName(const json::value& v) {
  if (v.is_string()) return "a string";
  if (v.is_number()) return "a number";
  if (v.is_bool()) return "a boolean";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "null";
}

// A claim of another type than text makes the whole payload unreadable;
// null reads as absent.
Error ReadTextClaim(const json::object& payload, std::string_view key, std::string& out) {
  const json::value* v = payload.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) {
    return Errorf("token is malformed: claim {} is {}, not a string", Quote(key), JSONTypeName(*v));
  }
  const json::string& s = v->get_string();
  out.assign(s.data(), s.size());
  return {};
}

Result<JWTConnectionDetails> ReadClaims(const json::object& payload) {
  JWTConnectionDetails d;
  if (Error e = ReadTextClaim(payload, "nam", d.Name)) return Fail(e);
  if (Error e = ReadTextClaim(payload, "usr", d.User)) return Fail(e);
  if (Error e = ReadTextClaim(payload, "end", d.Endpoint)) return Fail(e);
  if (Error e = ReadTextClaim(payload, "env", d.Profile)) return Fail(e);
  return d;
}

// Splits and decodes a token without looking at its signature.
Result<ParsedToken> ParseUnverified(std::string_view raw) {
  const std::size_t dot1 = raw.find('.');
  const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : raw.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || raw.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail(Errorf("token is malformed: it must have three segments separated by \".\""));
  }
  ParsedToken t;
  t.signing_input = raw.substr(0, dot2);
  t.signature = raw.substr(dot2 + 1);

  auto header = DecodeObject(raw.substr(0, dot1), "header");
  if (!header) return Fail(header.error());
  auto payload = DecodeObject(raw.substr(dot1 + 1, dot2 - dot1 - 1), "payload");
  if (!payload) return Fail(payload.error());
  auto claims = ReadClaims(*payload);
  if (!claims) return Fail(claims.error());
  t.claims = std::move(*claims);

  if (const json::value* alg = header->if_contains("alg"); alg && alg->is_string()) {
    t.alg.assign(alg->get_string().data(), alg->get_string().size());
  }
  return t;
}

bool KnownAlgorithm(std::string_view alg) {
  for (std::string_view a : kKnownAlgorithms) {
    if (a == alg) return true;
  }
  return false;
}

const EVP_MD* HMACDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

Error VerifySignature(const ParsedToken& t, const EVP_MD* md, std::string_view secret) {
  auto given = DecodeSegment(t.signature, "signature");
  if (!given) return given.error();
  // HMAC() wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const unsigned char* key = secret.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(secret.data());
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (!HMAC(md, key, static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(t.signing_input.data()), t.signing_input.size(),
            mac.data(), &mac_len)) {
    return Errorf("computing the token's HMAC failed");
  }
  if (given->size() != mac_len || CRYPTO_memcmp(given->data(), mac.data(), mac_len) != 0) {
    return Errorf("signature is invalid");
  }
  return {};
}

// Parses, selects the key by algorithm (only HMAC with the shared secret) and
// checks the signature. Tokens carry no time claims, so the claims' own
// validation has nothing to refuse.
Result<JWTConnectionDetails> ParseAndVerify(std::string_view secret, std::string_view raw) {
  auto t = ParseUnverified(raw);
  if (!t) return Fail(t.error());
  if (t->alg.empty()) return Fail(Errorf("token header names no signing algorithm (\"alg\")"));
  if (!KnownAlgorithm(t->alg)) {
    return Fail(Errorf("token header names an unknown signing algorithm {}", Quote(t->alg)));
  }
  const EVP_MD* md = HMACDigest(t->alg);
  if (!md) return Fail(Errorf("signing method not supported"));
  if (Error e = VerifySignature(*t, md, secret)) return Fail(e);
  return std::move(t->claims);
}

const char* ProfileFor(const JWTProfile& code) {
  if (code == "d") return "DEVELOPMENT";
  if (code == "s") return "STAGING";
  return "PRODUCTION";
}

}  // namespace

bool IsValidClusterJWT(std::string_view raw_token) {
  auto t = ParseUnverified(raw_token);
  return t && KnownAlgorithm(t->alg);
}

Result<config::ClusterInfo> ClusterInfoFromJWT(std::string_view secret, std::string_view raw_token) {
  auto claims = ParseAndVerify(secret, raw_token);
  if (!claims) return Fail(claims.error().Wrap("failed to parse and validate jwt"));

  // Only the first two ":"-separated pieces count; a host with colons of its
  // own (IPv6) cannot be named here.
  std::string_view end = claims->Endpoint;
  const std::size_t colon = end.find(':');
  const std::string_view host = end.substr(0, colon);
  if (host.empty()) return Fail(Errorf("endpoint must not be empty"));
  std::int64_t port = kDefaultPort;
  if (colon != std::string_view::npos) {
    std::string_view rest = end.substr(colon + 1);
    auto parsed = pflag::ParseDecimalInt(rest.substr(0, rest.find(':')));
    if (!parsed) return Fail(Errorf("failed to parse endpoint as `host:port`, port is not a number"));
    port = *parsed;
  }

  config::ClusterInfo info;
  info.ID = "fake-id";
  info.Name = claims->Name.empty() ? std::string(host) : claims->Name;
  info.Hostname = std::string(host);
  info.Port = port;
  info.Profile = ProfileFor(claims->Profile);
  if (Error e = info.Validate()) return Fail(e.Wrap("invalid cluster info object"));
  return info;
}

}  // namespace pavlet::server
