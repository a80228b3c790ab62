// Test helpers that build connection tokens: unpadded base64url segments
// and an HMAC signature computed with OpenSSL, independent of the code under
// test. For unit tests only.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <string_view>

namespace pavlet::server::testing {

inline std::string B64URL(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// "header.payload.signature" with the signature over the first two segments
// made with `alg` ("HS256", "HS384", "HS512"); any other `alg` is written into
// the header as given and gets the signature text "sig".
inline std::string MakeToken(std::string_view alg, std::string_view secret, std::string_view payload_json) {
  const std::string input = B64URL(std::string(R"({"alg":")") + std::string(alg) + R"(","typ":"JWT"})") +
                            "." + B64URL(payload_json);
  const EVP_MD* md = alg == "HS256"   ? EVP_sha256()
                     : alg == "HS384" ? EVP_sha384()
                     : alg == "HS512" ? EVP_sha512()
                                      : nullptr;
  if (!md) return input + ".sig";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  HMAC(md, secret.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(secret.data()),
       static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
       mac, &len);
  return input + "." + B64URL(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace pavlet::server::testing
