/*
 * Tests the access-log middleware by wrapping small handlers, serving requests through the test
 * helpers and checking the text of each captured line, plus table tests for the escaping and host
 * helpers. CaptureWriter keeps each `Write` call as its own entry, so a test can prove that a
 * request produced exactly one call. AccessLogTest pins the local zone in SetUp and restores it in
 * TearDown, so every expected timestamp is fixed.
 */
#include "platform/pavlet/server/access_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "platform/pavlet/server/test_http_util.h"

namespace pavlet::server {
namespace {

using testing::Serve;

// Each call is kept separately rather than appended, so `calls.size()` is the number of writes,
// and it always reports the whole input as written.
class CaptureWriter : public Writer {
 public:
  std::vector<std::string> calls;
  Result<std::size_t> Write(std::string_view data) override {
    calls.emplace_back(data);
    return data.size();
  }
};

// Log times are local; pin the zone so the expected lines are fixed.
class AccessLogTest : public ::testing::Test {
 protected:
  // Records whether TZ was set at all, not only its value, so TearDown can tell an unset variable
  // from an empty one.
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
    had_tz_ = tz != nullptr;
    // POSIX offsets are inverted, so "UTC-2" means local time is UTC+2: the instant from at() logs
    // as 09:08:09 +0200.
    setenv("TZ", "UTC-2", 1);  // POSIX: two hours east of UTC
    // Without tzset the C library could keep the zone it had already loaded.
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // 2024-03-05 07:08:09 UTC.
  static std::chrono::system_clock::time_point at() {
    return std::chrono::system_clock::from_time_t(1709622489);
  }

  // Builds a fresh middleware around `inner` on each call, all writing to the same `out_`.
  http::Handler logged(http::Handler inner) { return AccessLogMiddleware(out_)(std::move(inner)); }

  CaptureWriter out_;
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(AccessLogTest, OneLinePerRequestInCommonLogFormat) {
  http::Handler h = logged([](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
    (void)w.Write("x");
    co_return;
  });
  auto s = Serve(h, "GET", "/missing?a=1", [](http::Request& r) {
    r.received = at();
    r.remote_addr = "[::1]:40000";
  });
  ASSERT_EQ(out_.calls.size(), 1u);
  // The size is 20: the 19 bytes of "404 page not found\n" plus "x". The host loses its brackets
  // and port.
  EXPECT_EQ(out_.calls[0], "::1 - - [05/Mar/2024:09:08:09 +0200] \"GET /missing?a=1 HTTP/1.1\" 404 20\n");
}

TEST_F(AccessLogTest, DefaultsAndUser) {
  http::Handler silent =
      logged([](http::Request&, http::ResponseWriter&) -> asio::awaitable<void> { co_return; });
  // The handler writes nothing, so the default status 200 and size 0 are logged. An address
  // without a port is logged whole.
  Serve(silent, "OPTIONS", "*", [](http::Request& r) {
    r.received = at();
    r.user = "alice";
    r.remote_addr = "unix-socket";
    r.proto = "HTTP/1.0";
  });
  ASSERT_EQ(out_.calls.size(), 1u);
  EXPECT_EQ(out_.calls[0], "unix-socket - alice [05/Mar/2024:09:08:09 +0200] \"OPTIONS * HTTP/1.0\" 200 0\n");
}

TEST_F(AccessLogTest, TakenOverConnectionIs101WithSizeZero) {
  http::Handler h = logged([](http::Request&, http::ResponseWriter& w) -> asio::awaitable<void> {
    auto conn = co_await w.Hijack();
    (void)conn;
  });
  // The proxy target is kept verbatim, query included.
  auto s = Serve(h, "GET", "/proxy?hostname=db&port=3306", [](http::Request& r) { r.received = at(); });
  ASSERT_EQ(out_.calls.size(), 1u);
  // The fake refuses without can_hijack: the status stays the default 200.
  EXPECT_TRUE(out_.calls[0].ends_with("\" 200 0\n")) << out_.calls[0];

  out_.calls.clear();
  testing::FakeResponse w;
  w.can_hijack = true;
  http::Request req = testing::MakeRequest("GET", "/proxy?hostname=db&port=3306");
  req.received = at();
  // Runs the handler directly with a response that permits the hijack; the host comes from
  // MakeRequest's default remote address.
  testing::Run(h, req, w);
  ASSERT_EQ(out_.calls.size(), 1u);
  EXPECT_EQ(
      out_.calls[0],
      "192.0.2.7 - - [05/Mar/2024:09:08:09 +0200] \"GET /proxy?hostname=db&port=3306 HTTP/1.1\" 101 0\n");
}

TEST_F(AccessLogTest, TargetFallbacks) {
  http::Handler h = logged([](http::Request&, http::ResponseWriter&) -> asio::awaitable<void> { co_return; });
  // Neither request sets `received`, so only the quoted request part is checked, not the time.
  Serve(h, "CONNECT", "", [](http::Request& r) {
    r.proto = "HTTP/2.0";
    r.host = "db.example:3306";
  });
  Serve(h, "GET", "", [](http::Request& r) {
    r.raw_path = "/a%20b";
    r.raw_query = "q=1";
  });
  ASSERT_EQ(out_.calls.size(), 2u);
  EXPECT_NE(out_.calls[0].find("\"CONNECT db.example:3306 HTTP/2.0\""), std::string::npos) << out_.calls[0];
  EXPECT_NE(out_.calls[1].find("\"GET /a%20b?q=1 HTTP/1.1\""), std::string::npos) << out_.calls[1];
}

TEST(EscapeLogTargetTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/plain/path?x=1", "/plain/path?x=1"},
      {"/q\"uote\\", "/q\\\"uote\\\\"},
      {"\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
      {std::string("\x01\x1f", 2), "\\x01\\x1f"},
      {"/\xff\xfe", "/\\xff\\xfe"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},
      {"/\xc2\x85", "/\\u0085"},
      {"/\xee\x80\x80", "/\\ue000"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeLogTarget(c.in), c.want) << c.in;
}

TEST(LogHostTest, Table) {
  EXPECT_EQ(LogHost("10.0.0.1:80"), "10.0.0.1");
  EXPECT_EQ(LogHost("[fe80::1]:80"), "fe80::1");
  // A bare IPv6 address is not split at its last colon.
  EXPECT_EQ(LogHost("fe80::1"), "fe80::1");
  EXPECT_EQ(LogHost("no-port"), "no-port");
}

}  // namespace
}  // namespace pavlet::server
