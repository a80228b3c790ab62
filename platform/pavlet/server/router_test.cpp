/*
 * Tests for the router and for the full route tree. CanonicalPath is checked from a table of
 * inputs and outputs. Mux behaviour is checked by serving requests through test_http_util's Serve
 * and reading the recorded reply in s.w: redirects, refused line breaks, prefix against whole-path
 * order, path variables and method rules in nested sub-muxes. The RouteTree tests build the real
 * tree over a two-file Bundle for two BaseURLs. Router registers a process-wide request counter,
 * so that fixture hands the counter over in SetUp, relies on clean_ to release it and registers it
 * back in TearDown.
 */
#include "platform/pavlet/server/router.h"

#include <gtest/gtest.h>

#include "platform/pavlet/config/state_manager.h"
#include "platform/pavlet/server/metrics.h"
#include "platform/pavlet/server/test_http_util.h"

namespace pavlet::server {
namespace {

using testing::Serve;

// A handler that answers with its name and the path variables it got.
http::Handler named(std::string name) {
  // The lambda copies `name`, so the handler stays valid after named() returns. req.vars is a
  // std::map, so variables are listed in key order, e.g. "whole a=x-y b=z".
  return [name](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
    std::string body = name;
    for (const auto& [k, v] : req.vars) body += " " + k + "=" + v;
    (void)w.Write(body);
    co_return;
  };
}

// ".." never climbs above the root ("/../../x" gives "/x"). A final "/" is kept, but "/a/../"
// collapses to the root "/".
TEST(CanonicalPathTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../b", "/b"},
      {"/../../x", "/x"},
      {"/x/../dist/app.js", "/dist/app.js"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"//", "/"},
      {"/dist//app.js", "/dist/app.js"},
      {"/a/b/", "/a/b/"},
  };
  // The failing input is streamed into the message, because the expected value alone does not say
  // which case broke.
  for (const Case& c : cases) EXPECT_EQ(CanonicalPath(c.in), c.want) << c.in;
}

TEST(MuxTest, CanonicalisationRedirectsWithQueryAndEscapes) {
  auto mux = Mux::New();
  mux->PathPrefix("/").Handler(named("root"));
  http::Handler h = mux->AsHandler();

  // ".." is resolved and "//" merged, so the path becomes "/dist/app.js". The raw query "a=1&b" is
  // appended unchanged, and the 301 has no body.
  auto s = Serve(h, "GET", "/x/../dist//app.js?a=1&b");
  EXPECT_EQ(s.w.Code(), 301);
  EXPECT_EQ(s.w.headers.Get("Location"), "/dist/app.js?a=1&b");
  EXPECT_TRUE(s.w.body.empty());

  // Characters that would end the path or break the header are encoded.
  s = Serve(h, "GET", "/a%20b/%3F/../c%23");
  EXPECT_EQ(s.w.Code(), 301);
  EXPECT_EQ(s.w.headers.Get("Location"), "/a%20b/c%23");

  // The path is already canonical, so there is no redirect, and the "/" prefix route serves it.
  EXPECT_EQ(Serve(h, "GET", "/dist/app.js").w.body, "root");
}

TEST(MuxTest, PathWithLineBreakIsRefusedNotRedirected) {
  auto mux = Mux::New();
  mux->PathPrefix("/").Handler(named("root"));
  // Every target would also be changed by canonicalisation; the decoded CR or LF takes precedence,
  // so the reply is 400 with no Location header. Lower-case "%0d" counts too.
  for (std::string target : {"/a//%0D%0ASet-Cookie:%20x=1", "/a/../%0Ab", "//%0d"}) {
    auto s = Serve(mux->AsHandler(), "GET", target);
    EXPECT_EQ(s.w.Code(), 400) << target;
    EXPECT_FALSE(s.w.headers.Has("Location")) << target;
    EXPECT_EQ(s.w.body, "400 bad request\n");
  }
}

// Routes are tried in registration order, so the catch-all "/" must come last or it would take
// everything.
TEST(MuxTest, PrefixWholePathAndOrder) {
  auto mux = Mux::New();
  mux->PathPrefix("/api").Handler(named("api"));
  mux->Path("/proxy").Handler(named("proxy"));
  mux->PathPrefix("/dist").Handler(named("dist"));
  mux->PathPrefix("/").Handler(named("index"));
  http::Handler h = mux->AsHandler();
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/api", "api"},     {"/api/", "api"},           {"/apiary", "api"},   {"/api/ping", "api"},
      {"/proxy", "proxy"}, {"/proxy/", "index"},       {"/proxyX", "index"}, {"/distant", "dist"},
      {"/", "index"},      {"/clusters/abc", "index"},
  };
  // "/apiary" and "/distant" hold on their prefix routes because prefixes compare character by
  // character. "/proxy/" and "/proxyX" are not the whole path "/proxy", so they fall through to
  // "/".
  for (const Case& c : cases) EXPECT_EQ(Serve(h, "GET", c.target).w.body, c.want) << c.target;
}

// Only "/console/" is registered, and "/other" does not begin with it. The 404 body and its two
// headers come from the shared error reply.
TEST(MuxTest, NothingMatchesIs404WithTheErrorReply) {
  auto mux = Mux::New();
  mux->PathPrefix("/console/").Handler(named("index"));
  auto s = Serve(mux->AsHandler(), "GET", "/other");
  EXPECT_EQ(s.w.Code(), 404);
  EXPECT_EQ(s.w.body, "404 page not found\n");
  EXPECT_EQ(s.w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(s.w.headers.Get("X-Content-Type-Options"), "nosniff");
}

TEST(MuxTest, PathVariables) {
  auto mux = Mux::New();
  mux->PathPrefix("/c/{id}").Handler(named("prefix"));
  mux->Path("/w/{a}-{b}").Handler(named("whole"));
  http::Handler h = mux->AsHandler();
  EXPECT_EQ(Serve(h, "GET", "/c/abc/def").w.body, "prefix id=abc");
  // "%2F" decodes to "/", making the path "/c/a/b". The variable takes one segment, "a", and the
  // prefix route accepts the rest.
  EXPECT_EQ(Serve(h, "GET", "/c/a%2Fb").w.body, "prefix id=a");  // decoded: one segment only
  // "x-y-z" splits at its last "-", so b is "z" and a keeps "x-y".
  EXPECT_EQ(Serve(h, "GET", "/w/x-y-z").w.body, "whole a=x-y b=z");
  // A variable needs at least one character.
  EXPECT_EQ(Serve(h, "GET", "/c/").w.Code(), 404);
  EXPECT_EQ(Serve(h, "GET", "/w/x-").w.Code(), 404);
  // The whole-path route does not accept the extra final "/".
  EXPECT_EQ(Serve(h, "GET", "/w/x-y/").w.Code(), 404);
  // Two variables in a long segment: every split is tried, from the right.
  std::string dashes(2000, '-');
  // With a trailing "/", no split of the 2000 dashes holds. The test shows that trying them all
  // still ends in a plain 404.
  EXPECT_EQ(Serve(h, "GET", "/w/" + dashes + "/").w.Code(), 404);
  // The rightmost dash splits the segment: b is "x" and a is the other 1999 dashes.
  EXPECT_EQ(Serve(h, "GET", "/w/" + dashes + "x").w.body, "whole a=" + dashes.substr(1) + " b=x");
}

// The shape of the API sub-tree: sub-routers on prefixes with method routes
// inside, tried in order, a method mismatch losing to any later match.
class NestedMuxTest : public ::testing::Test {
 protected:
  // Sub-mux patterns continue their parent's pattern. So PathPrefix("") under "/api/ping" holds
  // for every path starting "/api/ping", including "/api/pingpong", but only for GET.
  void SetUp() override {
    mux_ = Mux::New();
    Mux& api = mux_->PathPrefix("/api").Subrouter();
    api.Path("/kerberos").Handler(named("kerberos"));
    api.PathPrefix("/ping").Subrouter().PathPrefix("").Methods({"GET"}).Handler(named("ping"));
    Mux& clusters = api.PathPrefix("/clusters").Subrouter();
    clusters.PathPrefix("/{clusterId}")
        .Subrouter()
        .PathPrefix("")
        .Methods({"DELETE"})
        .Handler(named("delete"));
    // This route is registered after the {clusterId} sub-tree. A GET on "/api/clusters/x" first
    // fails there on its method and then holds here, showing that a later match beats an earlier
    // method mismatch.
    clusters.PathPrefix("").Methods({"GET"}).Handler(named("list"));
    h_ = mux_->AsHandler();
  }
  std::shared_ptr<Mux> mux_;
  http::Handler h_;
};

// Methods compare exactly, so "HEAD" and "get" give 405. "DELETE /api/clusters" and "DELETE
// /api/clusters/" have no segment for {clusterId}, so only the GET list route could hold and it
// fails on method. "/api" enters the sub-mux, but none of its routes holds, so the reply is 404,
// not 405.
TEST_F(NestedMuxTest, MethodRules) {
  struct Case {
    std::string method, target;
    int code;
    std::string body;
  } cases[] = {
      {"GET", "/api/ping", 200, "ping"},
      {"GET", "/api/pingpong", 200, "ping"},
      {"HEAD", "/api/ping", 405, ""},
      {"get", "/api/ping", 405, ""},
      {"DELETE", "/api/clusters/abc/def", 200, "delete clusterId=abc"},
      {"GET", "/api/clusters/anything", 200, "list"},
      {"GET", "/api/clustersX", 200, "list"},
      {"DELETE", "/api/clusters", 405, ""},
      {"DELETE", "/api/clusters/", 405, ""},
      {"POST", "/api/clusters/x", 405, ""},
      {"GET", "/api/kerberos", 200, "kerberos"},
      {"GET", "/api/kerberos/", 404, "404 page not found\n"},
      {"GET", "/api", 404, "404 page not found\n"},
      {"GET", "/apiary", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto s = Serve(h_, c.method, c.target);
    EXPECT_EQ(s.w.Code(), c.code) << c.method << " " << c.target;
    EXPECT_EQ(s.w.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(NestedMuxTest, MatchReportsVariables) {
  // Match resolves the route without serving, so the handler pointer and the captured variables
  // can be checked directly.
  RouteMatch m = mux_->Match(testing::MakeRequest("DELETE", "/api/clusters/a1"));
  ASSERT_NE(m.handler, nullptr);
  EXPECT_EQ(m.vars.at("clusterId"), "a1");
}

}  // namespace
}  // namespace pavlet::server

namespace pavlet::server {
namespace {

// An IStateManager that does nothing: cluster lookups fail and reads are empty. This is enough for
// Router to build the tree.
class NoState : public config::IStateManager {
 public:
  Result<config::ClusterInfo> GetClusterInfo(const std::string&) const override {
    return Fail(Errorf("none"));
  }
  void LinkToDisk(FileSystem*, const std::string&) override {}
  config::ClusterSnapshot Read() const override { return {}; }
  Error Reload() override { return Error(); }
  Error Transaction(const config::TransactionHandler&) override { return Error(); }
};

// A logger that reports every level as disabled and drops messages.
class NullLogger : public io::Logger {
 public:
  bool LogEnabled(int) const override { return false; }
  void LogAt(int, io::SourceLoc, std::string) override {}
};

class RouteTreeTest : public ::testing::Test {
 protected:
  // The template's {{.JsBaseURL}} placeholder is what check() expects to see replaced by the
  // BaseURL.
  Bundle bundle_{{
      {"app.js", "console.log(1)"},
      {"index-pavlet.html", "<!DOCTYPE html><base href=\"{{.JsBaseURL}}dist/\">"},
  }};
  NullLogger log_;
  NoState state_;

  // Builds the tree for one BaseURL and keeps its clean function, so TearDown can release the
  // counter this build registered.
  http::Handler build(std::string base) {
    config::ServerConfig conf;
    conf.BaseURL = std::move(base);
    Result<RouteTree> tree = Router(log_, state_, conf, bundle_);
    EXPECT_TRUE(tree.has_value());
    clean_ = tree->clean;
    return tree->handler;
  }
  // Building registers the request counter in the process-wide registry,
  // where the rest of this binary expects it: hand it over to the tree for
  // the test and take it back afterwards.
  void SetUp() override { UnregisterRequestsTotal(); }
  // Releases the tree's counter, then expects re-registration into the default registry to return
  // no error, leaving the counter as the rest of the binary expects.
  void TearDown() override {
    if (clean_) clean_();
    EXPECT_FALSE(RegisterRequestsTotal());
  }
  std::function<void()> clean_;
};

// A second Router call fails while the first tree still holds the counter. After clean_ it
// succeeds, and its own clean replaces clean_ for TearDown.
TEST_F(RouteTreeTest, SecondTreeNeedsTheFirstCleanedUp) {
  config::ServerConfig conf;
  build("/");
  Result<RouteTree> again = Router(log_, state_, conf, bundle_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "metric pavlet_http_requests_total is already registered");
  clean_();
  again = Router(log_, state_, conf, bundle_);
  ASSERT_TRUE(again.has_value());
  clean_ = again->clean;
}

enum class Want { kIndex, kFile, kNotFound, kRedirect, kPing };

struct TreeCase {
  std::string method, target;
  Want want;
};

// Checks one served case by its expected kind. kIndex expects the template with the base
// substituted; kRedirect checks only the status.
void check(const http::Handler& h, const TreeCase& c, std::string_view base) {
  auto s = Serve(h, c.method, c.target);
  std::string what = c.method + " " + c.target;
  switch (c.want) {
    case Want::kIndex:
      EXPECT_EQ(s.w.Code(), 200) << what;
      EXPECT_EQ(s.w.body, "<!DOCTYPE html><base href=\"" + std::string(base) + "dist/\">") << what;
      break;
    case Want::kFile:
      EXPECT_EQ(s.w.Code(), 200) << what;
      EXPECT_EQ(s.w.body, "console.log(1)") << what;
      break;
    case Want::kNotFound:
      EXPECT_EQ(s.w.Code(), 404) << what;
      EXPECT_EQ(s.w.body, "404 page not found\n") << what;
      break;
    case Want::kRedirect:
      EXPECT_EQ(s.w.Code(), 301) << what;
      break;
    case Want::kPing:
      EXPECT_EQ(s.w.Code(), 200) << what;
      EXPECT_EQ(s.w.body, "{\"success\":true}\n") << what;
      break;
  }
}

// With base "/", the index route's prefix is "/", so any method on any unclaimed path gets the
// index. "/dist" and "/distant" reach the dist route, but the file server answers 404 for them.
// "/api", "/api/" and "/apiary" enter the API sub-tree, but none of its routes holds.
TEST_F(RouteTreeTest, RootBaseURL) {
  http::Handler h = build("/");
  TreeCase cases[] = {
      {"GET", "/", Want::kIndex},
      {"GET", "/clusters/abc", Want::kIndex},
      {"POST", "/connect/new", Want::kIndex},
      {"DELETE", "/x", Want::kIndex},
      {"GET", "/proxy/", Want::kIndex},
      {"GET", "/dist/app.js", Want::kFile},
      {"GET", "/dist", Want::kNotFound},
      {"GET", "/distant", Want::kNotFound},
      {"GET", "/api", Want::kNotFound},
      {"GET", "/api/", Want::kNotFound},
      {"GET", "/apiary", Want::kNotFound},
      {"GET", "/api/ping", Want::kPing},
      {"GET", "/dist//app.js", Want::kRedirect},
      {"GET", "/x/../dist/app.js", Want::kRedirect},
  };
  for (const TreeCase& c : cases) check(h, c, "/");
  // The proxy takes every method; without a target it answers 400.
  for (std::string method : {"GET", "POST"}) {
    auto p = Serve(h, method, "/proxy");
    EXPECT_EQ(p.w.Code(), 400) << method;
    EXPECT_EQ(p.w.body, "invalid params, must specify either connectionID or hostname & port\n");
  }
  EXPECT_EQ(Serve(h, "GET", "/x/../dist/app.js").w.headers.Get("Location"), "/dist/app.js");
}

// With base "/console/", the index prefix is "/console" without its final "/", so "/console" and
// "/consoleX" get the index. Everything outside the base, including "/" and "/api/ping", is 404.
TEST_F(RouteTreeTest, ConsoleBaseURL) {
  http::Handler h = build("/console/");
  TreeCase cases[] = {
      {"GET", "/console", Want::kIndex},
      {"GET", "/console/", Want::kIndex},
      {"GET", "/consoleX", Want::kIndex},
      {"GET", "/console/cluster/1/dashboard", Want::kIndex},
      {"GET", "/console/dist/app.js", Want::kFile},
      {"GET", "/console/dist", Want::kNotFound},
      {"GET", "/console/api/ping", Want::kPing},
      {"GET", "/api/ping", Want::kNotFound},
      {"GET", "/", Want::kNotFound},
      {"GET", "/other", Want::kNotFound},
      {"GET", "/dist/app.js", Want::kNotFound},
  };
  for (const TreeCase& c : cases) check(h, c, "/console/");
}

}  // namespace
}  // namespace pavlet::server
