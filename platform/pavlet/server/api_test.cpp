/*
 * Tests the JSON API: the success writer, the UUID generator, and the cluster routes over an
 * in-memory StateManager, built by APITest with or without mutation routes. UnwritableState
 * applies each change in memory and then reports a failed write, so the 500 and 400 failure
 * replies and their log lines can be checked.
 */
#include "platform/pavlet/server/api.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/pavlet/server/test_http_util.h"

namespace pavlet::server {
namespace {

using testing::Serve;

// Enables every level and keeps each message, so tests can count logged lines.
class LinesLogger : public io::Logger {
 public:
  bool LogEnabled(int) const override { return true; }
  void LogAt(int, io::SourceLoc, std::string message) override { lines.push_back(std::move(message)); }
  std::vector<std::string> lines;
};

TEST(WriteSuccess, CompactHTMLSafeJSONWithLineFeed) {
  testing::FakeResponse w;
  writeSuccess(w, [](output::JsonWriter& j) {
    j.BeginObject().Key("name").String("<b>&\u2028\u2029\xff").Key("list").BeginArray().Int(1).Bool(false);
    j.EndArray().EndObject();
  });
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/json");
  EXPECT_EQ(w.body, R"({"name":"\u003cb\u003e\u0026\u2028\u2029\ufffd","list":[1,false]})"
                    "\n");
}

TEST(NewUUID, RandomVersion4InLowerCase) {
  // The third group must start with 4, the version nibble; the fourth must start with 8, 9, a or
  // b, the variant bits set by NewUUID.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Result<std::string> id = NewUUID();
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  // 100 distinct values out of 100 calls.
  EXPECT_EQ(seen.size(), 100u);
}

// Runs every step like the real manager, but its "write" always fails.
class UnwritableState : public config::IStateManager {
 public:
  Result<config::ClusterInfo> GetClusterInfo(const std::string&) const override {
    return Fail(Errorf("unused"));
  }
  void LinkToDisk(FileSystem*, const std::string&) override {}
  config::ClusterSnapshot Read() const override { return list_; }
  Error Reload() override { return {}; }
  // A failing step's error is returned with the list unchanged; otherwise the new list is kept and
  // the write error returned, so the record survives in memory.
  Error Transaction(const config::TransactionHandler& step) override {
    auto next = step(*list_);
    if (!next) return next.error();
    list_ = std::make_shared<const config::ClusterList>(std::move(*next));
    return Errorf("write state.hcl: no space left on device");
  }
  // Starts empty but non-null, since Transaction dereferences it.
  config::ClusterSnapshot list_ = std::make_shared<const config::ClusterList>();
};

struct APITest : ::testing::Test {
  http::Handler build(bool mutations = true) {
    // The flag is read while APIHandler builds the routes, so it must be set before the handler is
    // built.
    conf.AllowClusterMutations = mutations;
    return APIHandler("/api", log, state, conf);
  }
  static testing::Served post(const http::Handler& h, std::string target, std::string body) {
    return Serve(h, "POST", std::move(target), [&](http::Request& r) { r.body = std::move(body); });
  }
  LinesLogger log;
  config::StateManager state;  // not linked: changes stay in memory
  config::ServerConfig conf;
};

TEST_F(APITest, CreateListDelete) {
  http::Handler h = build();
  EXPECT_EQ(Serve(h, "GET", "/api/clusters").w.body, "{\"clusters\":[]}\n");

  auto created = post(h, "/api/clusters", R"({"id":"mine","name":"a<b","hostname":"h","port":1})");
  ASSERT_EQ(created.w.Code(), 200) << created.w.body;
  ASSERT_EQ(state.Read()->size(), 1u);
  std::string id = state.Read()->front().ID;
  // The create replaces the id sent in the body with a new one.
  EXPECT_NE(id, "mine");
  EXPECT_EQ(created.w.body, "{\"cluster\":{\"id\":\"" + id +
                                R"(","name":"a\u003cb","description":"","hostname":"h","port":1,)"
                                R"("profile":"","websocket":false,"websocketSSL":false,)"
                                R"("kerberosAutoLogin":false,"monitoring":null,"samlEnabled":false}})"
                                "\n");
  // Not a DELETE, so the single-cluster route fails on the method and the list route answers.
  // substr(11, size - 13) drops the 11 bytes of {"cluster": and the closing "}\n", leaving the
  // record's own object.
  EXPECT_EQ(Serve(h, "GET", "/api/clusters/anything").w.body,
            "{\"clusters\":[" + created.w.body.substr(11, created.w.body.size() - 13) + "]}\n");

  // The route is a prefix, so a trailing segment still reaches the delete.
  auto deleted = Serve(h, "DELETE", "/api/clusters/" + id + "/extra");
  EXPECT_EQ(deleted.w.Code(), 200);
  EXPECT_EQ(deleted.w.body, "{\"success\":true}\n");
  EXPECT_TRUE(state.Read()->empty());
  auto again = Serve(h, "DELETE", "/api/clusters/" + id);
  EXPECT_EQ(again.w.Code(), 404);
  EXPECT_EQ(again.w.body, "404 not found\n");
  // Neither the successes nor the 404 are logged.
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(APITest, RefusedCreatesChangeNothing) {
  http::Handler h = build();
  struct Case {
    std::string body, reply;
  } cases[] = {
      {"", "400 failed to parse request body: EOF\n"},
      {R"({"name":"x")", "400 failed to parse request body: unexpected EOF\n"},
      {R"({"name":"x","hostname":"h","port":"1"})",
       "400 failed to parse request body: cannot unmarshal string into ClusterInfo.port of type int64\n"},
      {R"({"hostname":"h"})", "This cluster is not valid: the cluster name cannot be empty\n"},
      {R"({"name":"x","hostname":"h","websocketSSL":true})",
       "This cluster is not valid: the cluster cannot have websocketSSL enabled without websocket also "
       "enabled\n"},
  };
  for (const Case& c : cases) {
    auto s = post(h, "/api/clusters", c.body);
    EXPECT_EQ(s.w.Code(), 400) << c.body;
    EXPECT_EQ(s.w.body, c.reply);
    EXPECT_EQ(s.w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(state.Read()->empty());
}

TEST_F(APITest, WithoutMutationsOnlyListing) {
  http::Handler h = build(false);
  // Without mutations, POST and DELETE reach only the GET route and fail on the method: 405 with
  // an empty body.
  EXPECT_EQ(post(h, "/api/clusters", R"({"name":"x","hostname":"h"})").w.Code(), 405);
  auto del = Serve(h, "DELETE", "/api/clusters/x");
  EXPECT_EQ(del.w.Code(), 405);
  EXPECT_EQ(del.w.body, "");
  EXPECT_EQ(Serve(h, "GET", "/api/clusters").w.Code(), 200);
  EXPECT_TRUE(state.Read()->empty());
}

TEST(APIWriteFailure, CreateAnd500DeleteAnd400BothLogged) {
  LinesLogger log;
  UnwritableState state;
  config::ServerConfig conf;
  // The test expects the default configuration to reach the create and delete handlers.
  http::Handler h = APIHandler("/api", log, state, conf);

  auto created = Serve(h, "POST", "/api/clusters",
                       [](http::Request& r) { r.body = R"({"name":"x","hostname":"h"})"; });
  EXPECT_EQ(created.w.Code(), 500);
  EXPECT_EQ(created.w.body, "500 internal server error\n");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with(
      "Failed to commit StateManager transaction: write state.hcl: no space left on device"))
      << log.lines[0];
  // The stack trace comes with it.
  EXPECT_NE(log.lines[0].find("api_test.cpp"), std::string::npos) << log.lines[0];

  // The registry in memory kept the record; deleting it fails the same way.
  ASSERT_EQ(state.Read()->size(), 1u);
  auto deleted = Serve(h, "DELETE", "/api/clusters/" + state.Read()->front().ID);
  // The same write failure gives 400 on delete, with the error text in the body.
  EXPECT_EQ(deleted.w.Code(), 400);
  EXPECT_EQ(deleted.w.body, "400 failed to commit transaction: write state.hcl: no space left on device\n");
  EXPECT_EQ(log.lines.size(), 2u);
}

}  // namespace
}  // namespace pavlet::server
