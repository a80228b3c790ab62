/*
 * Checks the Kerberos mirror across methods and Authorization headers: each Case gives the method,
 * an optional header and the expected status and body, and the parameter's `name` becomes the
 * test's name. A 401 must carry exactly one Negotiate challenge and a plain-text type, while a 200
 * must set neither header.
 */
#include "platform/pavlet/server/api_kerberos.h"

#include <gtest/gtest.h>

#include "platform/pavlet/server/test_http_util.h"

namespace pavlet::server {
namespace {

struct Case {
  const char* name;
  const char* method;
  const char* authorization;  // nullptr: no header
  int status;
  const char* body;
};

class KerberosTest : public ::testing::TestWithParam<Case> {};

TEST_P(KerberosTest, AnswersChallengeOrMirrorsToken) {
  const Case& c = GetParam();
  auto s = testing::Serve(kerberosAuthenticate(), c.method, "/api/kerberos-authentication",
                          [&](http::Request& r) {
                            if (c.authorization) r.headers.Add("Authorization", c.authorization);
                          });
  EXPECT_EQ(s.w.Code(), c.status);
  EXPECT_EQ(s.w.body, c.body);
  if (c.status == 401) {
    EXPECT_EQ(s.w.headers.Values("Www-Authenticate"), std::vector<std::string_view>{"Negotiate"});
    EXPECT_EQ(s.w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  } else {
    EXPECT_FALSE(s.w.headers.Has("Www-Authenticate"));
    // A mirrored token gets no Content-Type from the handler.
    EXPECT_FALSE(s.w.headers.Has("Content-Type"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KerberosTest,
    ::testing::Values(Case{"NoHeader", "GET", nullptr, 401, "Unauthorised.\n\n"},
                      Case{"Token", "GET", "Negotiate YIIBhwYGKwYBBQUCoA==", 200, "YIIBhwYGKwYBBQUCoA=="},
                      Case{"EmptyToken", "GET", "Negotiate ", 200, ""},
                      Case{"NoSpace", "GET", "Negotiate", 401, "Unauthorised.\n\n"},
                      Case{"LowerCase", "GET", "negotiate abc", 401, "Unauthorised.\n\n"},
                      Case{"Basic", "GET", "Basic dXNlcjpwYXNz", 401, "Unauthorised.\n\n"},
                      Case{"TwoSpaces", "GET", "Negotiate  abc", 200, " abc"},
                      Case{"PostLikeGet", "POST", "Negotiate abc", 200, "abc"},
                      Case{"DeleteChallenged", "DELETE", nullptr, 401, "Unauthorised.\n\n"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace pavlet::server
