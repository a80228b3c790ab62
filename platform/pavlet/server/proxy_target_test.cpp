/*
 * Table-driven tests of query decoding and target resolution. ParseQuery cases compare the whole
 * decoded map. The GetHostnamePort fixture fills an unlinked registry, and each case builds a
 * fresh ServerConfig. A case then expects either a host and port or one exact error text.
 */
#include "platform/pavlet/server/proxy_target.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/pavlet/server/test_jwt_util.h"

namespace pavlet::server {
namespace {

using testing::B64URL;
using testing::MakeToken;

TEST(ParseQuery, DecodesLikeAForm) {
  // "id=&id=b" shows that an empty first value still wins. "%68ost" shows that keys are decoded
  // too. "flag&&=v" gives an empty value, skips the empty pair and yields an empty key. In
  // "bad=%zz&t=%4&u=%", each malformed pair is dropped while later pairs survive. A bad escape in
  // a key drops its pair as well. Multi-byte escapes decode byte by byte.
  const struct {
    std::string raw;
    QueryParams want;
  } cases[] = {
      {"", {}},
      {"hostname=db1&port=3306", {{"hostname", "db1"}, {"port", "3306"}}},
      {"id=a&id=b", {{"id", "a"}}},
      {"id=&id=b", {{"id", ""}}},
      {"q=a+b%20c%2B%3d", {{"q", "a b c+="}}},
      {"%68ost=x", {{"host", "x"}}},
      {"flag&&=v&x=1=2", {{"flag", ""}, {"", "v"}, {"x", "1=2"}}},
      {"bad=%zz&t=%4&u=%&ok=1", {{"ok", "1"}}},
      {"bad%g1=1&id=%E2%82%AC", {{"id", "\xE2\x82\xAC"}}},
  };
  for (const auto& c : cases) {
    // The raw query is streamed as the failure message, so a mismatch names its input.
    EXPECT_EQ(ParseQuery(c.raw), c.want) << c.raw;
  }
}

// The registry holds "c1" twice with different hosts, plus "C1", so first-match order and
// case-sensitive comparison can both be checked.
class GetHostnamePortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unlinked: transactions only replace the in-memory list.
    ASSERT_FALSE(state_.Transaction([](const config::ClusterList&) -> Result<config::ClusterList> {
      // Order matters: "c1" must resolve to h1:3307, the earlier entry, not to "second".
      return config::ClusterList{Cluster("c1", "h1", 3307), Cluster("c1", "second", 1),
                                 Cluster("C1", "upper", 2)};
    }));
  }

  // Name is fixed at "n"; only ID, Hostname and Port are read by the lookup.
  static config::ClusterInfo Cluster(std::string id, std::string host, std::int64_t port) {
    config::ClusterInfo c;
    c.ID = std::move(id);
    c.Name = "n";
    c.Hostname = std::move(host);
    c.Port = port;
    return c;
  }

  config::StateManager state_;
};

TEST_F(GetHostnamePortTest, ResolvesOrExplains) {
  const std::string secret = "s3cret";
  // The endpoint "db1:3307" is expected to come back as host "db1" and port 3307.
  const std::string good = MakeToken("HS256", secret, R"({"end":"db1:3307"})");
  // Three dot-separated parts with a numeric name and the signature "x". The last case expects it
  // not to be recognised as a token, so it is looked up as an id.
  const std::string numeric_name =
      B64URL(R"({"alg":"HS256"})") + "." + B64URL(R"({"nam":5,"end":"db1"})") + ".x";
  // The name is 41 characters, one over the 40-character limit named in the expected error.
  const std::string long_name =
      MakeToken("HS256", secret, R"({"end":"db1","nam":")" + std::string(41, 'n') + "\"}");

  const struct {
    std::string label;
    QueryParams params;
    bool mutations;
    std::string jwt_secret;
    std::string host;  // expected on success
    std::int64_t port;
    // An empty `error` marks a case that must succeed with `host` and `port`.
    std::string error;  // else the exact message
  } cases[] = {
      {"explicit wins over id", {{"hostname", "h"}, {"port", "3306"}, {"id", "x"}}, true, "", "h", 3306, ""},
      {"no range check", {{"hostname", "h"}, {"port", "70000"}}, true, "", "h", 70000, ""},
      {"sign and leading zero", {{"hostname", "h"}, {"port", "+08"}}, true, "", "h", 8, ""},
      {"negative", {{"hostname", "h"}, {"port", "-1"}}, true, "", "h", -1, ""},
      {"hostname unchanged", {{"hostname", " H "}, {"port", "1"}}, true, "", " H ", 1, ""},
      {"port not a number",
       {{"hostname", "h"}, {"port", "abc"}},
       true,
       "",
       "",
       0,
       R"(failed to parse port as integer: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"port in hex",
       {{"hostname", "h"}, {"port", "0x10"}},
       true,
       "",
       "",
       0,
       R"(failed to parse port as integer: strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"port beyond 64 bits",
       {{"hostname", "h"}, {"port", "9223372036854775808"}},
       true,
       "",
       "",
       0,
       "failed to parse port as integer: strconv.ParseInt: parsing \"9223372036854775808\": value out "
       "of range"},
      {"smallest 64-bit port",
       {{"hostname", "h"}, {"port", "-9223372036854775808"}},
       true,
       "",
       "h",
       INT64_MIN,
       ""},
      {"mutations off, even with a known id",
       {{"hostname", "h"}, {"port", "1"}, {"id", "c1"}},
       false,
       "",
       "",
       0,
       "test connections are only accepted if allowClusterMutations is true"},
      {"host without port",
       {{"hostname", "h"}},
       true,
       "",
       "",
       0,
       "invalid params, must specify either connectionID or hostname & port"},
      {"empty values",
       {{"hostname", ""}, {"port", "1"}, {"id", ""}},
       true,
       "",
       "",
       0,
       "invalid params, must specify either connectionID or hostname & port"},
      {"nothing", {}, true, "", "", 0, "invalid params, must specify either connectionID or hostname & port"},
      {"first registered match", {{"id", "c1"}}, false, "", "h1", 3307, ""},
      {"ids are case-sensitive", {{"id", "C1"}}, true, "", "upper", 2, ""},
      {"unknown id", {{"id", "c2"}}, true, "", "", 0, "no cluster with id `c2` found"},
      {"token without a secret",
       {{"id", good}},
       true,
       "",
       "",
       0,
       "jwt connection details can only be passed in if a JWT secret is specified in the pavlet server "
       "configuration"},
      {"token", {{"id", good}}, false, secret, "db1", 3307, ""},
      {"token under another secret",
       {{"id", good}},
       true,
       "other",
       "",
       0,
       "failed to get cluster info from jwt: failed to parse and validate jwt: signature is invalid"},
      {"token without endpoint",
       {{"id", MakeToken("HS256", secret, "{}")}},
       true,
       secret,
       "",
       0,
       "failed to get cluster info from jwt: endpoint must not be empty"},
      {"token with a long name",
       {{"id", long_name}},
       true,
       secret,
       "",
       0,
       "failed to get cluster info from jwt: invalid cluster info object: the cluster name cannot be "
       "longer than 40 characters"},
      {"unsigned token",
       {{"id", MakeToken("none", secret, R"({"end":"db1"})")}},
       true,
       secret,
       "",
       0,
       "failed to get cluster info from jwt: failed to parse and validate jwt: signing method not "
       "supported"},
      {"not a token shape: looked up as an id",
       {{"id", numeric_name}},
       true,
       secret,
       "",
       0,
       "no cluster with id `" + numeric_name + "` found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    config::ServerConfig conf;
    // A fresh config per case keeps each case's mutation flag and secret from leaking into the
    // next.
    conf.AllowClusterMutations = c.mutations;
    conf.JWTSecret = c.jwt_secret;
    auto got = GetHostnamePort(state_, c.params, conf);
    if (!c.error.empty()) {
      // ASSERT inside the loop ends the whole test at the first failing case, and SCOPED_TRACE
      // names that case.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    // On an unexpected failure, the error text is printed so the cause is visible.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->hostname, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace pavlet::server
