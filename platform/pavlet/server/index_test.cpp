/*
 * Tests IndexHandler against a trimmed template that places each value in the contexts the real
 * page uses: an attribute, bare script values, and quoted script strings. The tests check that the
 * page is rendered once and served identically for any method and path. They also check that
 * hostile settings can neither open a new script element nor end a string, that a missing or
 * unparsable template fails the build, and that a failed write becomes a 500 body.
 */
#include "platform/pavlet/server/index.h"

#include <gtest/gtest.h>

#include "platform/pavlet/server/test_http_util.h"

namespace pavlet::server {
namespace {

using testing::Serve;

// The parts of the real template that carry values.
constexpr std::string_view kTemplate =
    "<!DOCTYPE html>\n<html><head><base href=\"{{.JsBaseURL}}dist/\"></head><body>\n"
    "<script>window.ALLOW_CLUSTER_MUTATIONS = {{.JsAllowClusterMutations}};</script>\n"
    "<script>window.ROOT_REDIRECT = \"{{.JsRootRedirect}}\";</script>\n"
    "<script>window.DISABLE_UPGRADE_NOTIFICATIONS = {{.JsDisableUpgradeNotifications}};</script>\n"
    "<script>window.MANAGED_SERVICE = {{.JsManagedService}};</script>\n"
    "<script>window.BASE_URL = \"{{.JsBaseURL}}\";</script>\n"
    "{{range $key, $value := .GlobalParams}}<script>window.{{$key}} = \"{{$value}}\";</script>{{end}}\n"
    "</body></html>\n";

Bundle bundleWith(std::string_view tmpl) {
  // The bundle holds only the template, under the name IndexHandler looks for.
  return Bundle({{"index-pavlet.html", std::string(tmpl)}});
}

TEST(IndexHandlerTest, RendersOnceAndServesAnyMethod) {
  Bundle b = bundleWith(kTemplate);
  config::ServerConfig conf;
  conf.AllowClusterMutations = true;
  conf.DisableUpgradeNotifications = false;
  conf.ManagedService = true;
  // The query characters ? and = must survive escaping inside a script string.
  conf.RootRedirect = "https://portal.example/clusters?x=1";
  Result<http::Handler> h =
      IndexHandler(conf, {{"SAML_LOGIN_USER", "bob"}, {"SAML_LOGIN_ASSERTION", "PHNh"}}, b);
  ASSERT_TRUE(h.has_value()) << h.error().Text();

  std::string first;
  for (std::string method : {"GET", "POST", "DELETE"}) {
    auto s = Serve(*h, method, "/clusters/abc?q=1");
    EXPECT_EQ(s.w.Code(), 200) << method;
    EXPECT_EQ(s.w.headers.Get("Content-Type"), "text/html; charset=utf-8") << method;
    // The first response becomes the reference that the other methods must match byte for byte.
    if (first.empty()) first = s.w.body;
    EXPECT_EQ(s.w.body, first) << method;
  }
  // With BaseURL left at its default, the href comes out as "/dist/".
  EXPECT_NE(first.find("<base href=\"/dist/\">"), std::string::npos) << first;
  EXPECT_NE(first.find("ALLOW_CLUSTER_MUTATIONS = true;"), std::string::npos);
  EXPECT_NE(first.find("DISABLE_UPGRADE_NOTIFICATIONS = false;"), std::string::npos);
  EXPECT_NE(first.find("MANAGED_SERVICE = true;"), std::string::npos);
  // Ordinary URL characters pass unchanged.
  EXPECT_NE(first.find("ROOT_REDIRECT = \"https://portal.example/clusters?x=1\";"), std::string::npos);
  // Keys in ascending byte order.
  std::size_t assertion = first.find("window.SAML_LOGIN_ASSERTION = \"PHNh\";");
  std::size_t user = first.find("window.SAML_LOGIN_USER = \"bob\";");
  ASSERT_NE(assertion, std::string::npos);
  ASSERT_NE(user, std::string::npos);
  EXPECT_LT(assertion, user);
}

TEST(IndexHandlerTest, HostileValuesStayInsideTheirPlace) {
  Bundle b = bundleWith(kTemplate);
  config::ServerConfig conf;
  // Passed through unescaped, the quote and angle brackets would end the attribute and open a
  // script.
  conf.BaseURL = "/a\"><script>alert(1)</script>/";
  // Aims at the quoted script string with a quote, a closing script tag, a backslash and a
  // newline.
  conf.RootRedirect = "\"</script><script>alert(2)</script>\\\n";
  Result<http::Handler> h = IndexHandler(conf, {{"SAML_LOGIN_USER", "\";alert(3);//</script>"}}, b);
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  std::string page = Serve(*h, "GET", "/").w.body;
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>alert(2)"), std::string::npos) << page;
  // The quote comes out escaped, so the string does not end there.
  EXPECT_NE(page.find("window.SAML_LOGIN_USER = \"\\\";alert(3);//\\u003C/script\\u003E\";"),
            std::string::npos)
      << page;
  // Every script element the template has, and no other.
  std::size_t opened = 0;
  for (std::size_t at = page.find("<script>"); at != std::string::npos; at = page.find("<script>", at + 1))
    ++opened;
  // The template has six script elements, five settings plus one for the single global parameter,
  // so a seventh could only have come from a value.
  EXPECT_EQ(opened, 6u) << page;
}

TEST(IndexHandlerTest, BuildErrors) {
  config::ServerConfig conf;
  // A bundle without the template file fails at the lookup step.
  Bundle empty({{"favicon.ico", "x"}, {"app.js", "y"}});
  EXPECT_FALSE(IndexHandler(conf, {}, empty).has_value());

  // The template names a field that IndexData lacks, so parsing or rendering fails, and either
  // error's text mentions index.html.
  Bundle broken = bundleWith("<p>{{.NoSuchField}}</p>");
  Result<http::Handler> h = IndexHandler(conf, {}, broken);
  ASSERT_FALSE(h.has_value());
  EXPECT_NE(h.error().Text().find("index.html"), std::string::npos) << h.error().Text();
}

class FailingWriter : public testing::FakeResponse {
 public:
  Result<std::size_t> Write(std::string_view data) override {
    // Fails only the first write, which carries the page itself; later writes, such as the error
    // text, go through.
    if (++writes_ == 1) return Fail(Errorf("connection reset"));
    return testing::FakeResponse::Write(data);
  }
  int writes_ = 0;
};

TEST(IndexHandlerTest, FailedWriteIsA500) {
  Bundle b = bundleWith(kTemplate);
  Result<http::Handler> h = IndexHandler(config::ServerConfig{}, {}, b);
  ASSERT_TRUE(h.has_value());
  FailingWriter w;
  http::Request req = testing::MakeRequest("GET", "/");
  testing::Run(*h, req, w);
  // The status was already decided; the error text follows as the body.
  EXPECT_EQ(w.body, "500 internal server error\n");
}

}  // namespace
}  // namespace pavlet::server
