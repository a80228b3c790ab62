/*
 * Exercises the native reader through Parse. It covers every value and item kind, block labels,
 * empty documents, string escapes and interpolations, heredocs, character-based positions, the
 * exact text of syntax errors, the 64-bit integer limits and the nesting bound. Most cases compare
 * whole values or error strings, so a change in wording or position shows at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/util/hcl/hcl.h"

namespace pavlet::hcl {
namespace {

using Kind = Node::Kind;

// A failed parse is recorded as a test failure but still returns a default Node rather than null,
// so the test's later checks fail instead of dereferencing null.
std::shared_ptr<const Node> MustParse(std::string_view text) {
  auto doc = Parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Text());
  return doc ? *doc : std::make_shared<const Node>();
}

// at() throws on a missing item instead of reading past the end.
const Node& Value(const Node& obj, std::size_t i) {
  return *obj.items.at(i).value;
}

TEST(HclParse, ReadsEveryKindOfItem) {
  // Covers each comment style before the first item, a trailing "#" comment, two items joined by a
  // comma, and a list spanning lines with a trailing comma and a nested list and object.
  auto doc = MustParse(R"(# a comment
// another
/* a block
   comment */ host = "db.local"   # trailing
port = 8443
mask = 0x1F
mode = 0755
neg = -12
ratio = 1.5e3
on = true, off = false
tags = [
  "a", 2,
  [true], {x = 1},
]
empty = []
"quoted key" = "v"
my-key.v2 = 1
)");
  ASSERT_EQ(doc->kind, Kind::Object);
  struct Want {
    std::string key;
    Kind kind;
    std::string str;
    std::int64_t i;
  };
  // "0755" is octal, 7*64 + 5*8 + 5 = 493. Bool and List values keep an empty str.
  const std::vector<Want> want = {
      {"host", Kind::String, "db.local", 0},
      {"port", Kind::Int, "8443", 8443},
      {"mask", Kind::Int, "0x1F", 31},
      {"mode", Kind::Int, "0755", 493},
      {"neg", Kind::Int, "-12", -12},
      {"ratio", Kind::Float, "1.5e3", 0},
      {"on", Kind::Bool, "", 0},
      {"off", Kind::Bool, "", 0},
      {"tags", Kind::List, "", 0},
      {"empty", Kind::List, "", 0},
      {"quoted key", Kind::String, "v", 0},
      {"my-key.v2", Kind::Int, "1", 1},
  };
  ASSERT_EQ(doc->items.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(want[k].key);
    const Item& it = doc->items[k];
    EXPECT_EQ(it.keys, std::vector<std::string>{want[k].key});
    EXPECT_EQ(it.value->kind, want[k].kind);
    EXPECT_EQ(it.value->str, want[k].str);
    if (want[k].kind == Kind::Int) {
      EXPECT_EQ(it.value->i, want[k].i);
    }
  }
  EXPECT_DOUBLE_EQ(Value(*doc, 5).f, 1500);
  EXPECT_TRUE(Value(*doc, 6).b);
  EXPECT_FALSE(Value(*doc, 7).b);
  const Node& tags = Value(*doc, 8);
  ASSERT_EQ(tags.list.size(), 4u);
  EXPECT_EQ(tags.list[0]->str, "a");
  EXPECT_EQ(tags.list[1]->i, 2);
  EXPECT_EQ(tags.list[2]->list.at(0)->kind, Kind::Bool);
  EXPECT_EQ(tags.list[3]->items.at(0).keys.at(0), "x");
  EXPECT_TRUE(Value(*doc, 9).list.empty());
}

TEST(HclParse, BlockFormsAndKeys) {
  // A block takes any number of labels after its name. "samlConfig = {}" is an attribute whose
  // value is an object, and a quoted name also works as a block key.
  auto doc = MustParse(R"(cluster "c1" "extra" {
  name = "a"
  monitoring {
    isLocal = true
  }
}
samlConfig = {}
"quoted" { }
)");
  ASSERT_EQ(doc->items.size(), 3u);
  const Item& c = doc->items[0];
  EXPECT_EQ(c.keys, (std::vector<std::string>{"cluster", "c1", "extra"}));
  ASSERT_EQ(c.value->kind, Kind::Object);
  ASSERT_EQ(c.value->items.size(), 2u);
  EXPECT_EQ(c.value->items[1].keys, std::vector<std::string>{"monitoring"});
  EXPECT_EQ(c.value->items[1].value->items.at(0).keys.at(0), "isLocal");
  EXPECT_EQ(doc->items[1].value->kind, Kind::Object);
  EXPECT_TRUE(doc->items[1].value->items.empty());
  EXPECT_EQ(doc->items[2].keys, std::vector<std::string>{"quoted"});
}

TEST(HclParse, EmptyDocumentsAreEmptyObjects) {
  // Blank text, a lone line comment and a lone block comment all give an Object with no items.
  for (std::string_view text : {"", "  \n\t\r\n", "# only a comment\n", "/* x */"}) {
    auto doc = MustParse(text);
    EXPECT_EQ(doc->kind, Kind::Object) << text;
    EXPECT_TRUE(doc->items.empty()) << text;
  }
}

TEST(HclParse, StringEscapes) {
  struct Case {
    std::string literal;  // between the quotes of `v = "..."`
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(a\\b\"c)", "a\\b\"c"},
      {R"(\n\r\t)", "\n\r\t"},
      {R"(\u00e9\U0001F600)", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      // The writer side doubles the dollar of "${" so that any text survives.
      {"$${x}", "${x}"},
      {"$$${x}", "$${x}"},
      {"$$x", "$$x"},
      {"cost: $5", "cost: $5"},
      // An interpolation is kept as written: its quotes and braces do not end it.
      {R"(${lookup(m, "k")} tail)", R"(${lookup(m, "k")} tail)"},
      {"${ {a} }", "${ {a} }"},
      {R"(${"\n"})", R"(${"\n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.literal);
    // Each literal is wrapped as v = "..." plus a line break, so it is the only item.
    auto doc = MustParse("v = \"" + c.literal + "\"\n");
    ASSERT_EQ(doc->items.size(), 1u);
    EXPECT_EQ(Value(*doc, 0).str, c.want);
  }
}

TEST(HclParse, Heredocs) {
  // "<<EOF" keeps the body as written, while "<<-END" removes the 4 blanks common to "    x" and "
  // y". The anchor line's break then ends the item, so "c = 1" follows normally.
  auto doc = MustParse(
      "a = <<EOF\nline 1\n  line 2\nEOF\nb = <<-END\n    x\n      y\n    END\n"
      "c = 1\n");
  ASSERT_EQ(doc->items.size(), 3u);
  EXPECT_EQ(Value(*doc, 0).str, "line 1\n  line 2\n");
  EXPECT_EQ(Value(*doc, 1).str, "x\n  y\n");
  EXPECT_EQ(Value(*doc, 2).i, 1);
}

TEST(HclParse, PositionsCountCharactersFromOne) {
  auto doc = MustParse("a = 1\n  \"\xC3\xA9t\xC3\xA9\" = \"\xC3\xA9\", b = true\nc {\n}\n");
  ASSERT_EQ(doc->items.size(), 4u);
  auto at = [](Pos p) { return std::pair(p.line, p.column); };
  EXPECT_EQ(at(doc->items[0].pos), std::pair(1, 1));
  EXPECT_EQ(at(doc->items[0].value->pos), std::pair(1, 5));
  EXPECT_EQ(at(doc->items[1].pos), std::pair(2, 3));
  EXPECT_EQ(at(doc->items[1].value->pos), std::pair(2, 11));
  EXPECT_EQ(at(doc->items[2].value->pos), std::pair(2, 20));
  EXPECT_EQ(at(doc->items[3].value->pos), std::pair(3, 3));
}

TEST(HclParse, SyntaxErrorsNameThePlace) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Each error names where the problem starts: strings at the opening quote, escapes at the
  // backslash, numbers at their first character, and missing input at the end of file.
  const std::vector<Case> cases = {
      {"a = 1\nb = 2\nc = \"abc\nd = 1\n", "At 3:5: unterminated string"},
      {"a = \"abc", "At 1:5: unterminated string"},
      {"a = \"abc\\", "At 1:5: unterminated string"},
      {"a = \"${x\"\n", "At 1:5: unterminated string"},
      {"foo = }", "At 1:7: expected a value, found \"}\""},
      {"a =", "At 1:4: expected a value, found end of file"},
      {"port = eighty", "At 1:8: expected a value, found \"eighty\""},
      {"a = \"\\q\"", "At 1:6: unknown escape sequence \"\\\\q\""},
      {"a = \"\\u12\"", "At 1:6: invalid escape: expected 4 hexadecimal digits"},
      {"a = \"\\uD800\"", "At 1:6: invalid escape: not a Unicode character"},
      {"a = 1\n/* open", "At 2:1: unterminated comment"},
      {"a {\n  b = 1\n", "At 3:1: expected \"}\" to close the object opened at 1:3, found end of file"},
      {"a = 1 b = 2", "At 1:7: expected a new line or \",\" after the item, found \"b\""},
      {"a \"x\" = 1", "At 1:7: expected \"{\" after the block labels, found \"=\""},
      {"a\n= 1", "At 1:2: expected \"=\" or \"{\" after the key, found new line"},
      {"= 1", "At 1:1: expected a key, found \"=\""},
      {"}", "At 1:1: expected a key, found \"}\""},
      {"a = [1 2]", "At 1:8: expected \",\" or \"]\" after a list element, found number 2"},
      {"a = [1,", "At 1:8: expected a value, found end of file"},
      {"a = 9223372036854775808", "At 1:5: integer 9223372036854775808 out of range"},
      {"a = 08", "At 1:5: invalid octal number 08"},
      {"a = 0x", "At 1:5: invalid hexadecimal number"},
      {"a = 1e999", "At 1:5: number 1e999 out of range"},
      {"a = @", "At 1:5: unexpected character \"@\""},
      {"a = \xFF", "At 1:5: unexpected character \"\\xff\""},
      {"a = <<EOF\nnever closed\n", "At 1:5: unterminated heredoc \"EOF\""},
      {"a = <<\nx\n", "At 1:5: heredoc needs an anchor name after \"<<\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().Text(), c.want);
  }
}

TEST(HclParse, IntegerLimits) {
  // Both ends of int64 must parse; the minimum goes through the special case in ParseInt.
  auto doc = MustParse("max = 9223372036854775807\nmin = -9223372036854775808\n");
  EXPECT_EQ(Value(*doc, 0).i, INT64_MAX);
  EXPECT_EQ(Value(*doc, 1).i, INT64_MIN);
}

// Deep nesting must end in an error, not a stack overflow, in both forms.
TEST(HclParse, NestingIsBounded) {
  auto nested = [](int depth, std::string open, std::string close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(Parse("a = " + nested(kMaxDepth, "[", "]")).has_value());
  EXPECT_TRUE(Parse(nested(kMaxDepth, "a {", "}")).has_value());

  auto list = Parse("a = " + nested(kMaxDepth + 1, "[", "]"));
  ASSERT_FALSE(list.has_value());
  // "a = " takes four columns, so the 1001st "[" sits at column 1005.
  EXPECT_EQ(list.error().Text(), "At 1:1005: nesting deeper than 1000 levels");
  // Far deeper inputs must fail in both forms rather than recurse without bound. The second input
  // starts with "{", so it goes to the JSON reader.
  EXPECT_FALSE(Parse("a = " + nested(200000, "{a = ", "}")).has_value());
  EXPECT_FALSE(Parse(nested(200000, "{\"a\": [", "]}")).has_value());
}

}  // namespace
}  // namespace pavlet::hcl
