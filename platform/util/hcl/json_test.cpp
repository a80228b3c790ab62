/*
 * Tests the JSON form of Parse: a document whose first non-blank character is "{" is read as JSON.
 * The cases check that it yields the same Node tree as the native syntax, that items and values
 * carry positions, and that errors keep the "At line:column: message" shape.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/util/hcl/hcl.h"

namespace pavlet::hcl {
namespace {

using Kind = Node::Kind;

TEST(HclJson, BuildsTheSameTreeAsTheNativeForm) {
  auto doc = Parse(R"(
  {"port": 9000, "host": "h\u00e9", "ratio": 0.5, "on": true,
   "gone": null,
   "cluster": [{"c1": {"name": "x", "tags": ["a", null, 1]}}],
   "port": 9001})");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  const Node& d = **doc;
  ASSERT_EQ(d.kind, Kind::Object);
  std::vector<std::string> keys;
  for (const Item& it : d.items) {
    ASSERT_EQ(it.keys.size(), 1u);
    keys.push_back(it.keys[0]);
  }
  // null is dropped; a repeated key stays twice, in document order.
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "host", "ratio", "on", "cluster", "port"}));
  EXPECT_EQ(d.items[0].value->kind, Kind::Int);
  EXPECT_EQ(d.items[0].value->i, 9000);
  // Numbers keep their source text in str beside the parsed value, as in the native form.
  EXPECT_EQ(d.items[0].value->str, "9000");
  EXPECT_EQ(d.items[1].value->str, "h\xC3\xA9");
  EXPECT_EQ(d.items[2].value->kind, Kind::Float);
  EXPECT_EQ(d.items[2].value->str, "0.5");
  EXPECT_TRUE(d.items[3].value->b);
  const Node& clusters = *d.items[4].value;
  ASSERT_EQ(clusters.kind, Kind::List);
  const Node& c1 = *clusters.list.at(0)->items.at(0).value;
  EXPECT_EQ(c1.items.at(0).value->str, "x");
  const Node& tags = *c1.items.at(1).value;
  // The null between "a" and 1 is dropped, so 1 moves up to index 1.
  ASSERT_EQ(tags.list.size(), 2u);
  EXPECT_EQ(tags.list[1]->i, 1);
}

TEST(HclJson, NodesCarryPositions) {
  auto doc = Parse("{\n  \"a\\\"b\": \"x\",\n  \"n\" :  true, \"o\": {\"k\": [1]}\n}");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  const Node& d = **doc;
  auto at = [](Pos p) { return std::pair(p.line, p.column); };
  EXPECT_EQ(at(d.pos), std::pair(1, 1));
  EXPECT_EQ(d.items.at(0).keys[0], "a\"b");
  EXPECT_EQ(at(d.items[0].pos), std::pair(2, 3));
  EXPECT_EQ(at(d.items[0].value->pos), std::pair(2, 11));
  EXPECT_EQ(at(d.items[1].pos), std::pair(3, 3));
  EXPECT_EQ(at(d.items[1].value->pos), std::pair(3, 10));
  const Node& o = *d.items[2].value;
  EXPECT_EQ(at(o.pos), std::pair(3, 21));
  EXPECT_EQ(at(o.items.at(0).value->list.at(0)->pos), std::pair(3, 28));
}

// Syntax errors read as Boost.JSON words them, placed at the failing offset.
TEST(HclJson, ErrorsCarryTheFailingPlace) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Each place is where reading fails, e.g. 2:6 is the "2" where a colon was due. Out-of-range
  // numbers point at the number's first character.
  const std::vector<Case> cases = {
      {"{\"a\": 1,\n \"b\" 2}", "At 2:6: syntax error"},
      {"{\"a\": [1,]}", "At 1:10: syntax error"},
      {"{\"a\": 1}  x", "At 1:11: extra data"},
      {"{\"a\": ", "At 1:7: incomplete JSON"},
      {"{\"a\": \"\xFF\"}", "At 1:8: syntax error"},
      {"{\"a\": 18446744073709551615}", "At 1:7: integer 18446744073709551615 out of range"},
      {"{\"a\": -1e999}", "At 1:7: number -1e999 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace pavlet::hcl
