/*
 * Tests the decoding helpers on parsed documents in both the native and the JSON form. MustParse
 * records a test failure when parsing fails but still returns an empty Object, so later code can
 * dereference it. Config fills a record the way a caller does, with one Get call per field and a
 * stop at the first error. Its defaults show whether a field was touched. The tests cover key
 * matching by case, last-wins for scalars, wrong-kind errors with exact positions, every written
 * form of labelled blocks, block shape errors and optional nested objects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/util/hcl/hcl.h"

namespace pavlet::hcl {
namespace {

std::shared_ptr<const Node> MustParse(std::string_view text) {
  auto doc = Parse(text);
  // The error text is read only when parsing failed.
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Text());
  return doc ? *doc : std::make_shared<const Node>();
}

// A record shaped like the server's configuration file.
struct Config {
  // The defaults "unset" and -1 differ from any value the tests write, so an untouched field is
  // visible.
  std::string host = "unset";
  std::int64_t port = -1;
  bool disable = false;
  std::string base_url;
  std::optional<std::string> secret;
  std::optional<std::int64_t> limit;

  // The keys asked for, such as "BaseURL", differ in case from the documents' "baseurl". This
  // exercises the case-insensitive fallback. The first failing field stops decoding.
  Error Decode(const Node& doc) {
    if (Error e = GetString(doc, "host", host)) return e;
    if (Error e = GetInt(doc, "port", port)) return e;
    if (Error e = GetBool(doc, "disableClusterMutations", disable)) return e;
    if (Error e = GetString(doc, "BaseURL", base_url)) return e;
    if (Error e = GetOptString(doc, "jwtSecret", secret)) return e;
    return GetOptInt(doc, "limit", limit);
  }
};

TEST(HclDecode, FillsFieldsLikeNativeAndJsonAlike) {
  // Both documents hold the same data. "unknown" is ignored because no field asks for it. The
  // quoted "12" for limit goes through the string-to-integer path.
  for (std::string_view text : {
           "PORT = 9000\nbaseurl = \"/x/\"\ndisableClusterMutations = true\njwtSecret = \"s\"\n"
           "limit = \"12\"\nunknown = [1]\n",
           R"({"PORT": 9000, "baseurl": "/x/", "disableClusterMutations": true,
               "jwtSecret": "s", "limit": "12", "unknown": [1]})",
       }) {
    SCOPED_TRACE(text);
    Config c;
    ASSERT_FALSE(c.Decode(*MustParse(text)));
    EXPECT_EQ(c.host, "unset");  // missing: untouched
    EXPECT_EQ(c.port, 9000);     // matched ignoring case
    EXPECT_EQ(c.base_url, "/x/");
    EXPECT_TRUE(c.disable);
    EXPECT_EQ(c.secret, "s");
    EXPECT_EQ(c.limit, 12);
  }
}

TEST(HclDecode, ExactSpellingBeatsOtherCaseAndTheLastWins) {
  // Exact "port" matches 2 and 4, and the last wins, giving 4. Port and PORT are ignored because
  // exact matches exist. For host the last value is the Int 5.
  auto doc = MustParse("Port = 1\nport = 2\nPORT = 3\nport = 4\nhost = \"a\"\nhost = 5\n");
  Config c;
  ASSERT_FALSE(c.Decode(*doc));
  EXPECT_EQ(c.port, 4);
  EXPECT_EQ(c.host, "5");  // a number is accepted as its literal text
  // Neither optional key appears, so both optionals stay empty.
  EXPECT_FALSE(c.secret.has_value());
  EXPECT_FALSE(c.limit.has_value());
}

TEST(HclDecode, WrongKindsAreErrorsAtTheValue) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"port = 1\ndisableClusterMutations = \"true\"\n",
       "At 2:27: cannot decode \"true\" (string) into boolean field \"disableClusterMutations\""},
      {"port = \"eighty\"", "At 1:8: cannot decode \"eighty\" (string) into integer field \"port\""},
      {"port = \"12 \"", "At 1:8: cannot decode \"12 \" (string) into integer field \"port\""},
      {"port = 1.5", "At 1:8: cannot decode 1.5 (number) into integer field \"port\""},
      {"port = true", "At 1:8: cannot decode true (boolean) into integer field \"port\""},
      {"host = [\"a\"]", "At 1:8: cannot decode a list into string field \"host\""},
      {"host = false", "At 1:8: cannot decode false (boolean) into string field \"host\""},
      {"host \"x\" {}", "At 1:10: cannot decode a block into string field \"host\""},
      {"disableClusterMutations = 1",
       "At 1:27: cannot decode 1 (integer) into boolean field \"disableClusterMutations\""},
      {"limit = {}", "At 1:9: cannot decode a block into integer field \"limit\""},
      {"jwtSecret = {}", "At 1:13: cannot decode a block into string field \"jwtSecret\""},
      {"{\"port\": \"x\"}", "At 1:10: cannot decode \"x\" (string) into integer field \"port\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config cfg;
    Error e = cfg.Decode(*MustParse(c.text));
    // ASSERT ends this case before Text() is read when no error came back.
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.want);
  }
}

// Each block becomes its label joined to its body's name field, such as "c1=a". One comparison
// then checks order, labels and bodies together.
std::vector<std::string> Labels(const std::vector<Block>& blocks) {
  std::vector<std::string> out;
  for (const Block& b : blocks) {
    std::string name;
    EXPECT_FALSE(GetString(*b.body, "name", name));
    out.push_back(b.label + "=" + name);
  }
  return out;
}

TEST(HclDecode, LabelledBlocksInEveryForm) {
  // The first document puts `other = 1` between two native blocks. The third is an unlabelled
  // native block whose inner items are the labelled blocks. The last document is found by case
  // fallback on "Cluster" and holds two labels in one list element.
  const std::vector<std::string> docs = {
      "cluster \"c1\" {\n name = \"a\"\n}\nother = 1\ncluster \"c2\" { name = \"b\" }\n",
      "cluster = { c1 = { name = \"a\" }, c2 = { name = \"b\" } }\n",
      "cluster { c1 { name = \"a\" }\n c2 { name = \"b\" } }\n",
      R"({"cluster": {"c1": {"name": "a"}, "c2": {"name": "b"}}})",
      R"({"cluster": [{"c1": {"name": "a"}}, {"c2": {"name": "b"}}]})",
      R"({"Cluster": [{"c1": {"name": "a"}, "c2": {"name": "b"}}]})",
  };
  for (const std::string& text : docs) {
    SCOPED_TRACE(text);
    auto doc = MustParse(text);  // the blocks point into it
    auto blocks = GetBlocks(*doc, "cluster", true);
    ASSERT_TRUE(blocks.has_value()) << blocks.error().Text();
    EXPECT_EQ(Labels(*blocks), (std::vector<std::string>{"c1=a", "c2=b"}));
  }
  // A key that is absent gives an empty list, not an error.
  auto none = GetBlocks(*MustParse("version = 1\n"), "cluster", true);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(HclDecode, BlockShapeErrors) {
  struct Case {
    std::string text;
    bool want_label;
    std::string want;
  };
  // Errors are placed at the outer item for a missing label or too many labels on the key. They
  // are placed at the inner item for an inner item with two keys, at 1:13. They are placed at the
  // offending value for a non-object, such as the 3 at 1:26.
  const std::vector<Case> cases = {
      {"a = 1\ncluster {\n  name = \"x\"\n}\n", true, "At 2:1: block \"cluster\" has no label"},
      {"cluster {}\n", true, "At 1:1: block \"cluster\" has no label"},
      {"cluster \"a\" \"b\" {}\n", true, "At 1:1: block \"cluster\" takes one label, found 2"},
      {"cluster = { a \"b\" {} }\n", true, "At 1:13: block \"cluster\" takes one label, found 2"},
      {"cluster = \"c1\"\n", true, "At 1:11: cannot decode \"c1\" (string) into block \"cluster\""},
      {"{\"cluster\": [{\"c1\": {}}, 3]}", true, "At 1:26: cannot decode 3 (integer) into block \"cluster\""},
      {"cluster \"c1\" {}\n", false, "At 1:1: block \"cluster\" takes no label, found 1"},
      {"cluster = [1]\n", false, "At 1:12: cannot decode 1 (integer) into block \"cluster\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto blocks = GetBlocks(*MustParse(c.text), "cluster", c.want_label);
    ASSERT_FALSE(blocks.has_value());
    EXPECT_EQ(blocks.error().Text(), c.want);
  }
}

TEST(HclDecode, OptionalNestedObject) {
  // `monitoring {}` is present although empty. `saml = {...}` is looked up below as "SAML" to
  // reach it by case fallback.
  auto doc = MustParse("monitoring {\n}\nsaml = { a = 1 }\n");
  auto mon = GetObject(*doc, "monitoring");
  ASSERT_TRUE(mon.has_value());
  ASSERT_NE(*mon, nullptr);  // present although empty
  EXPECT_TRUE((*mon)->items.empty());

  auto saml = GetObject(*doc, "SAML");
  ASSERT_TRUE(saml.has_value());
  ASSERT_NE(*saml, nullptr);
  EXPECT_EQ((*saml)->items.at(0).keys.at(0), "a");

  auto absent = GetObject(*doc, "samlConfig");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, nullptr);

  // A JSON null is dropped by the parser, so "saml" counts as absent. A list holding one object
  // yields that object.
  auto json = MustParse(R"({"monitoring": [{"isLocal": true}], "saml": null})");
  auto from_list = GetObject(*json, "monitoring");
  ASSERT_TRUE(from_list.has_value());
  ASSERT_NE(*from_list, nullptr);
  bool local = false;
  EXPECT_FALSE(GetBool(**from_list, "isLocal", local));
  EXPECT_TRUE(local);
  EXPECT_EQ(GetObject(*json, "saml").value(), nullptr);

  // The value starts at column 14, after `monitoring = `.
  auto bad = GetObject(*MustParse("monitoring = true\n"), "monitoring");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "At 1:14: cannot decode true (boolean) into block \"monitoring\"");
}

}  // namespace
}  // namespace pavlet::hcl
