/*
 * Unit tests of the request and response helpers, each built on direct input with no server or
 * socket. They check that header lookup ignores name case and that PathUnescape decodes %XX and
 * refuses bad escapes. They check that ParseTarget splits each target form into raw path, decoded
 * path, raw query and user. They also check the text produced by the header, content-type and date
 * helpers.
 */
#include <gtest/gtest.h>

#include "platform/http/conn.h"
#include "platform/http/http.h"
#include "platform/util/errors/strings.h"

namespace pavlet::http {
namespace {

TEST(Headers, NamesIgnoreCaseAndSetKeepsThePlaceOfTheFirst) {
  Headers h;
  h.Add("Vary", "Origin");
  h.Add("X-A", "1");
  h.Add("vary", "Accept");
  EXPECT_EQ(h.Get("VARY"), "Origin");
  EXPECT_EQ(h.Values("vary"), (std::vector<std::string_view>{"Origin", "Accept"}));
  // Set replaces every field of that name but keeps the position and spelling of the first, so
  // "Vary" stays at index 0 with value "*".
  h.Set("VARY", "*");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0], (std::pair<std::string, std::string>{"Vary", "*"}));
  h.Del("x-a");
  EXPECT_FALSE(h.Has("X-A"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(PathUnescape, DecodesAndRefusesBadEscapes) {
  // '+' is left as is, while %20 and %2F decode to a space and '/'.
  EXPECT_EQ(PathUnescape("/a%20b%2Fc+d").value(), "/a b/c+d");
  for (std::string_view bad : {"%", "%4", "/x%zz", "%g0"}) {
    auto r = PathUnescape(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("invalid URL escape \"%")) << r.error().Text();
  }
}

TEST(ParseTarget, SplitsAndDecodesEveryTargetForm) {
  struct Case {
    std::string method, target, raw_path, path, raw_query, user;
  };
  const Case ok[] = {
      {"GET", "/a%2Fb/../c?x=%41&y", "/a%2Fb/../c", "/a/b/../c", "x=%41&y", ""},
      {"GET", "/", "/", "/", "", ""},
      {"GET", "http://bob:pw@example.test/p?q", "/p", "/p", "q", "bob"},
      {"GET", "http://example.test", "", "", "", ""},
      {"OPTIONS", "*", "*", "*", "", ""},
      {"CONNECT", "db.example:3306", "", "", "", ""},
      {"GET", "/%C3%A9%FF", "/%C3%A9%FF", "/\xC3\xA9\xFF", "", ""},  // invalid UTF-8 is the router's to judge
  };
  for (const Case& k : ok) {
    Request r;
    r.method = k.method;
    r.target = k.target;
    Error e = ParseTarget(r);
    EXPECT_FALSE(e) << k.target << ": " << e.Text();
    EXPECT_EQ(r.raw_path, k.raw_path) << k.target;
    EXPECT_EQ(r.path, k.path) << k.target;
    EXPECT_EQ(r.raw_query, k.raw_query) << k.target;
    EXPECT_EQ(r.user, k.user) << k.target;
  }
  // In order: empty, relative, bad escape, decoded CR LF, decoded LF, decoded NUL, raw DEL and raw
  // space; each must yield an error.
  for (std::string_view bad : {"", "a/b", "/a%zz", "/a%0D%0Ab", "/a%0ab", "/a%00", "/a\x7f", "/a b"}) {
    Request r;
    r.method = "GET";
    r.target = bad;
    EXPECT_TRUE(ParseTarget(r)) << Quote(bad);
  }
}

TEST(ResponseHelpers, HeaderValuesLoseLineBreaksAndNamesMustBeTokens) {
  // Built from a C string, this input ends at its embedded NUL, so only trimming applies after
  // "x"; the next check passes an explicit length to keep the NUL.
  EXPECT_EQ(CleanHeaderValue(" /a\r\nSet-Cookie: x\0y "), "/a  Set-Cookie: x");
  EXPECT_EQ(CleanHeaderValue(std::string_view("a\0b", 3)), "a b");
  EXPECT_TRUE(ValidHeaderName("X-Custom_1"));
  EXPECT_FALSE(ValidHeaderName("Bad Name"));
  EXPECT_FALSE(ValidHeaderName("Bad:Name"));
  EXPECT_FALSE(ValidHeaderName(""));
  EXPECT_EQ(SniffContentType("  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(SniffContentType("plain text"), "text/plain; charset=utf-8");
  EXPECT_EQ(SniffContentType(std::string_view("\x00\x01", 2)), "application/octet-stream");
  EXPECT_EQ(HttpDate(std::chrono::system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace pavlet::http
