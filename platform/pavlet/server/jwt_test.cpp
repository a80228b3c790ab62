/*
 * Table-driven checks of the two token functions. ClusterInfoFromJWT must either build a transient
 * cluster record from a correctly signed token's claims or fail with the exact nested error text.
 * IsValidClusterJWT must judge only a token's shape and header algorithm. Tokens are built under
 * kSecret and then changed one piece at a time (algorithm, key, payload, signature, segment
 * encoding), so each case isolates a single reason for acceptance or refusal. The expected records
 * pin the visible mapping: port 3306 when none is given, "d" and "s" profile codes named
 * DEVELOPMENT and STAGING with anything else PRODUCTION, and a 40-byte name limit.
 */
#include "platform/pavlet/server/jwt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/pavlet/server/test_jwt_util.h"

namespace pavlet::server {
namespace {

using testing::B64URL;
using testing::MakeToken;
using ::testing::StartsWith;

// Used both to sign and to verify, so only the cases signed under another key, or verified under
// the empty one, expect a signature failure.
const std::string kSecret = "s3cret";

// A case expects failure exactly when error is non-empty, since the loop branches on that field
// alone; success cases must leave it empty and fill in the record's expected fields.
struct TokenCase {
  std::string label;
  std::string token;
  // On success:
  std::string host;
  // Signed and 64-bit so the negative-port case can be stated; no range check is made on it.
  std::int64_t port = 0;
  std::string name;
  std::string profile;
  // Else the exact error text:
  std::string error;
};

// Without a "nam" claim the name is the endpoint's host: "db1:3307" gives host db1, port 3307 and
// name db1.
TEST(ClusterInfoFromJWT, VerifiesAndBuildsTheTransientRecord) {
  // Exactly at, and one byte over, the 40-byte name limit, so both sides of the boundary are
  // pinned.
  const std::string forty(40, 'a');
  const std::string forty_one(41, 'a');
  const std::string good = MakeToken("HS256", kSecret, R"({"end":"db1:3307"})");
  const std::string hs512 = MakeToken("HS512", kSecret, R"({"end":"db1"})");
  // Replaces only the middle segment (from just after the first dot to just before the last) with
  // a payload naming another endpoint, keeping the original header and signature, so verification
  // must fail.
  std::string tampered = good;
  tampered.replace(tampered.find('.') + 1, tampered.rfind('.') - tampered.find('.') - 1,
                   B64URL(R"({"end":"evil:3307"})"));

  // The first eight cases succeed, the rest fail. Trailing pieces are dropped ("db1:3307:9" gives
  // port 3307), an empty or hex port is not a number, and ":3307" has an empty host. The last case
  // shows that the header's algorithm chooses the HMAC: a valid HS256 signature under an HS512
  // header does not verify.
  const TokenCase cases[] = {
      {"HS256, no name", good, "db1", 3307, "db1", "PRODUCTION", ""},
      {"HS384, default port", MakeToken("HS384", kSecret, R"({"end":"db1","env":"d"})"), "db1", 3306, "db1",
       "DEVELOPMENT", ""},
      {"HS512, named, staging",
       MakeToken("HS512", kSecret, R"({"nam":"Prod EU","usr":"root","end":"db1:1","env":"s","x":[1]})"),
       "db1", 1, "Prod EU", "STAGING", ""},
      {"profile code is case-sensitive", MakeToken("HS256", kSecret, R"({"end":"db1","env":"D"})"), "db1",
       3306, "db1", "PRODUCTION", ""},
      {"null claims read as absent", MakeToken("HS256", kSecret, R"({"end":"db1","nam":null})"), "db1", 3306,
       "db1", "PRODUCTION", ""},
      {"pieces after the port are ignored", MakeToken("HS256", kSecret, R"({"end":"db1:3307:9"})"), "db1",
       3307, "db1", "PRODUCTION", ""},
      {"signed port, no range check", MakeToken("HS256", kSecret, R"({"end":"db1:-70000"})"), "db1", -70000,
       "db1", "PRODUCTION", ""},
      {"name of 40 bytes", MakeToken("HS256", kSecret, R"({"end":"db1","nam":")" + forty + "\"}"), "db1",
       3306, forty, "PRODUCTION", ""},

      {"empty port", MakeToken("HS256", kSecret, R"({"end":"db1:"})"), "", 0, "", "",
       "failed to parse endpoint as `host:port`, port is not a number"},
      {"hex port", MakeToken("HS256", kSecret, R"({"end":"db1:0x10"})"), "", 0, "", "",
       "failed to parse endpoint as `host:port`, port is not a number"},
      {"empty host", MakeToken("HS256", kSecret, R"({"end":":3307"})"), "", 0, "", "",
       "endpoint must not be empty"},
      {"no endpoint", MakeToken("HS256", kSecret, R"({"nam":"x"})"), "", 0, "", "",
       "endpoint must not be empty"},
      {"name of 41 bytes", MakeToken("HS256", kSecret, R"({"end":"db1","nam":")" + forty_one + "\"}"), "", 0,
       "", "", "invalid cluster info object: the cluster name cannot be longer than 40 characters"},
      {"none", MakeToken("none", kSecret, R"({"end":"db1"})"), "", 0, "", "",
       "failed to parse and validate jwt: signing method not supported"},
      {"RS256", MakeToken("RS256", kSecret, R"({"end":"db1"})"), "", 0, "", "",
       "failed to parse and validate jwt: signing method not supported"},
      {"other secret", MakeToken("HS256", "other", R"({"end":"db1"})"), "", 0, "", "",
       "failed to parse and validate jwt: signature is invalid"},
      {"payload changed after signing", tampered, "", 0, "", "",
       "failed to parse and validate jwt: signature is invalid"},
      {"signature cut short", good.substr(0, good.size() - 4), "", 0, "", "",
       "failed to parse and validate jwt: signature is invalid"},
      {"HS256 signature under an HS512 header",
       hs512.substr(0, hs512.rfind('.')) + good.substr(good.rfind('.')), "", 0, "", "",
       "failed to parse and validate jwt: signature is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ClusterInfoFromJWT(kSecret, c.token);
    // The failure branch must continue, since the record checks below would dereference an empty
    // result.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    // Streaming the error text shows why a success case was refused.
    ASSERT_TRUE(got) << got.error().Text();
    // The ID, empty description and cleared flags are fixed whatever the claims hold, because the
    // record is built from the token alone.
    EXPECT_EQ(got->ID, "fake-id");
    EXPECT_EQ(got->Hostname, c.host);
    EXPECT_EQ(got->Port, c.port);
    EXPECT_EQ(got->Name, c.name);
    EXPECT_EQ(got->Profile, c.profile);
    EXPECT_EQ(got->Description, "");
    EXPECT_FALSE(got->WebSocket || got->SAMLEnabled || got->Monitoring);
  }
  // An empty key is still a key (the callers refuse tokens without a secret).
  EXPECT_TRUE(ClusterInfoFromJWT("", MakeToken("HS256", "", R"({"end":"db1"})")));
  // The converse: a token signed under kSecret does not verify under the empty key.
  EXPECT_FALSE(ClusterInfoFromJWT("", good));
}

// Every token here fails before any signature check, so a junk "x" signature is enough. Only a
// substring of the detail is matched, so offsets and other trailing text may change. "a+b" fails
// because '+' belongs to standard base64, not base64url.
TEST(ClusterInfoFromJWT, MalformedTokensSayWhatIsWrong) {
  const std::string payload = B64URL(R"({"end":"db1"})");
  const std::string header = B64URL(R"({"alg":"HS256"})");
  const struct {
    std::string token;
    std::string detail;
  } cases[] = {
      {"a.b", "it must have three segments"},
      {header + "=." + payload + ".x", "header is not unpadded base64url: byte \"=\" at offset"},
      {header + "." + payload + "*.x", "payload is not unpadded base64url: byte \"*\""},
      {header + "." + B64URL("{\"end\":") + ".x", "payload is not valid JSON"},
      {B64URL("[]") + "." + payload + ".x", "header is not a JSON object"},
      {header + "." + B64URL(R"({"end":3306})") + ".x", "claim \"end\" is a number, not a string"},
      {B64URL(R"({"alg":"XY1"})") + "." + payload + ".x", "unknown signing algorithm \"XY1\""},
      {B64URL(R"({"alg":1})") + "." + payload + ".x", "names no signing algorithm"},
      {header + "." + payload + ".a+b", "signature is not unpadded base64url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto got = ClusterInfoFromJWT(kSecret, c.token);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), StartsWith("failed to parse and validate jwt: "));
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr(c.detail));
  }
}

// Any known JWS algorithm name passes, even ones the verifier refuses (none, RS, PS, ES).
// Algorithm names are case-sensitive, so "hs256" fails. The payload must be a JSON object, and
// "nam", "env" and the like must be strings when present. A lone trailing character (".A.") cannot
// decode, since one base64url character carries fewer than eight bits.
TEST(IsValidClusterJWT, JudgesTheShapeOnly) {
  const std::string payload = B64URL(R"({"end":"db1"})");
  // Only the header's alg value varies; the payload stays valid and the signature is junk.
  auto with_alg = [&](std::string alg_json) {
    return B64URL(R"({"alg":)" + alg_json + "}") + "." + payload + ".x";
  };
  const struct {
    std::string token;
    bool want;
  } cases[] = {
      {MakeToken("HS256", kSecret, R"({"end":"db1"})"), true},
      {MakeToken("HS256", kSecret, "{}"), true},
      {with_alg(R"("none")"), true},
      {with_alg(R"("RS256")"), true},
      {with_alg(R"("PS384")"), true},
      {with_alg(R"("ES512")"), true},
      {with_alg(R"("HS256")") + "!!", true},  // the signature is not looked at
      {with_alg(R"("HS257")"), false},
      {with_alg(R"("hs256")"), false},
      {with_alg(R"(["HS256"])"), false},
      {B64URL("{}") + "." + payload + ".x", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", false},
      {"", false},
      {"..", false},
      {with_alg(R"("HS256")") + ".x", false},
      {B64URL(R"({"alg":"HS256"})") + "==." + payload + ".x", false},
      {B64URL(R"({"alg":"HS256"})") + "." + B64URL(R"({"nam":7,"end":"db1"})") + ".x", false},
      {B64URL(R"({"alg":"HS256"})") + "." + B64URL(R"({"env":true})") + ".x", false},
      {B64URL(R"({"alg":"HS256"})") + "." + B64URL("null") + ".x", false},
      {B64URL(R"({"alg":"HS256"})") + "." + B64URL("[") + ".x", false},
      {B64URL(R"({"alg":"HS256"})") + ".A.x", false},  // a single dangling character
  };
  // The token is printed on a mismatch, because the cases have no labels.
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidClusterJWT(c.token), c.want) << c.token;
  }
}

}  // namespace
}  // namespace pavlet::server
