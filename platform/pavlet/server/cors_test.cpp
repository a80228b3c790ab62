/*
 * Tests the CORS middleware around an inner handler that counts its calls and writes "inner", so
 * each case shows whether the middleware answered the request or passed it on. Requests go through
 * the shared Serve helper to a single path, with headers added in the order given. The tests check
 * the exact headers that are set and the Vary list of preflights. They also check
 * ParseRequestedHeaders' normalisation on its own.
 */
#include "platform/pavlet/server/cors.h"

#include <gtest/gtest.h>

#include "platform/pavlet/server/test_http_util.h"

namespace pavlet::server {
namespace {

using testing::Serve;

class CorsTest : public ::testing::Test {
 protected:
  // Built once per test, so inner_calls_ counts across every request made within one test.
  http::Handler h_ =
      CorsMiddleware()([this](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
        ++inner_calls_;
        (void)w.Write("inner");
        co_return;
      });
  int inner_calls_ = 0;

  testing::Served serve(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
    return Serve(h_, std::move(method), "/api/clusters", [&](http::Request& r) {
      for (auto& [k, v] : headers) r.headers.Add(k, v);
    });
  }
};

// Compared as an ordered list, so preflightHeaders must add the values in exactly this order.
const std::vector<std::string_view> kPreflightVary = {"Origin", "Access-Control-Request-Method",
                                                      "Access-Control-Request-Headers"};

TEST_F(CorsTest, PreflightIsAnsweredWithThePolicy) {
  // The lower-case requested method and header list exercise the upper-casing and the name
  // normalisation.
  auto s = serve("OPTIONS", {{"Origin", "https://ui.example:8443"},
                             {"Access-Control-Request-Method", "delete"},
                             {"Access-Control-Request-Headers", "content-type, x-custom"}});
  EXPECT_EQ(inner_calls_, 0);
  EXPECT_EQ(s.w.Code(), 200);
  EXPECT_EQ(s.w.body, "");
  const http::Headers& h = s.w.headers;
  EXPECT_EQ(h.Values("Vary"), kPreflightVary);
  EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "https://ui.example:8443");
  EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), "DELETE");
  EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), "Content-Type, X-Custom");
  EXPECT_EQ(h.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(h.Get("Access-Control-Max-Age"), "43200");
  EXPECT_FALSE(h.Has("Access-Control-Expose-Headers"));
}

TEST_F(CorsTest, RefusedPreflightCarriesOnlyVary) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"method not allowed", {{"Origin", "https://a"}, {"Access-Control-Request-Method", "PROPFIND"}}},
      {"no origin", {{"Access-Control-Request-Method", "GET"}}},
  };
  for (const Case& c : cases) {
    auto s = serve("OPTIONS", c.headers);
    EXPECT_EQ(s.w.Code(), 200) << c.name;
    EXPECT_EQ(s.w.body, "") << c.name;
    // Exactly three fields means only the Vary entries were set and no allow header was added.
    ASSERT_EQ(s.w.headers.fields().size(), 3u) << c.name;
    EXPECT_EQ(s.w.headers.Values("Vary"), kPreflightVary) << c.name;
  }
  EXPECT_EQ(inner_calls_, 0);
}

TEST_F(CorsTest, PreflightForOptionsWithoutHeaderList) {
  // The literal origin "null" is non-empty, so it is echoed like any other origin.
  auto s = serve("OPTIONS", {{"Origin", "null"}, {"Access-Control-Request-Method", "OPTIONS"}});
  EXPECT_EQ(s.w.headers.Get("Access-Control-Allow-Methods"), "OPTIONS");
  EXPECT_FALSE(s.w.headers.Has("Access-Control-Allow-Headers"));
}

TEST_F(CorsTest, OtherRequestsPassThrough) {
  // Plain OPTIONS: untouched.
  auto s = serve("OPTIONS", {{"Origin", "https://a"}});
  EXPECT_EQ(s.w.body, "inner");
  // Carries no Vary either, since actualRequest returns for OPTIONS before adding it.
  EXPECT_TRUE(s.w.headers.fields().empty());

  // GET without Origin: only the Vary value.
  s = serve("GET", {});
  EXPECT_EQ(s.w.body, "inner");
  ASSERT_EQ(s.w.headers.fields().size(), 1u);
  EXPECT_EQ(s.w.headers.Get("Vary"), "Origin");

  // Allowed method (compared upper-cased) with an Origin.
  s = serve("post", {{"Origin", "https://a"}});
  EXPECT_EQ(s.w.headers.Get("Access-Control-Allow-Origin"), "https://a");
  EXPECT_EQ(s.w.headers.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(s.w.headers.Get("Vary"), "Origin");

  // A method outside the policy still reaches the handler, without allow headers.
  s = serve("PROPFIND", {{"Origin", "https://a"}});
  EXPECT_EQ(s.w.body, "inner");
  EXPECT_FALSE(s.w.headers.Has("Access-Control-Allow-Origin"));
  // One call per request above; none of the four was a preflight.
  EXPECT_EQ(inner_calls_, 4);
}

TEST(ParseRequestedHeadersTest, Normalisation) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"content-type, x-custom", {"Content-Type", "X-Custom"}},
      {"X-CUSTOM-HEADER", {"X-Custom-Header"}},
      {"a_b-c  d,,e", {"A_B-C", "D", "E"}},
      {"x.y", {"Xy"}},    // a letter after a dropped character is lower-cased
      {"#abc", {"abc"}},  // the first character of the item was the '#'
      {"1a-2b", {"1a-2b"}},
      {"", {}},
      {" , ;; ,", {}},
  };
  // Each failure message carries the input, so the failing case is named.
  for (const Case& c : cases) EXPECT_EQ(ParseRequestedHeaders(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pavlet::server
