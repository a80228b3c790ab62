/*
 * Checks the JSON output helpers by comparing exact text. AppendJsonString is tested for its
 * escaping and its replacement of invalid UTF-8. JsonWriter is tested in compact and indented
 * layouts, on full-range scalars, and on reuse after Take. MarshalJSON is tested for the text it
 * returns for a writer callback, and for turning each kind of nesting misuse into a failed result
 * instead of a crash.
 */
#include "platform/io/output/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace pavlet::output {
namespace {

// AppendJsonString appends to an existing buffer, so this starts from an empty one to compare a
// single quoted string on its own.
std::string jsonQuoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"Tom & Jerry", R"("Tom \u0026 Jerry")"},
      {"line\u2028sep\u2029", R"("line\u2028sep\u2029")"},
      {"\x7f", "\"\x7f\""},                         // DEL is printable enough for JSON
      {"日本 é", "\"日本 é\""},                     // valid UTF-8 is copied
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},         // a real U+FFFD stays as it is
      {"a\xffz", R"("a\ufffdz")"},                  // stray byte
      {"\xe6\x97", R"("\ufffd\ufffd")"},            // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong "/"
  };
  // Streaming the wanted text on failure shows which case broke, since the loop has no index.
  for (const Case& c : cases) EXPECT_EQ(jsonQuoted(c.in), c.want) << c.want;
}

TEST(JsonWriter, CompactHasNoWhiteSpace) {
  JsonWriter w;
  // Compact output puts a comma between items and a colon after each key with no spaces, and empty
  // containers close at once as {} and [].
  w.BeginObject().Key("a").Int(1).Key("b").BeginArray().Int(1).Bool(true).Null().EndArray();
  w.Key("c").BeginObject().EndObject().Key("d").BeginArray().EndArray().EndObject();
  EXPECT_EQ(w.Take(), R"({"a":1,"b":[1,true,null],"c":{},"d":[]})");
  EXPECT_FALSE(w.error());
}

TEST(JsonWriter, IndentedMatchesTwoSpaceLayout) {
  // The constructor argument is the indent step. With 2, each nesting level adds two spaces, while
  // an empty object or array still stays on one line.
  JsonWriter w(2);
  w.BeginObject();
  w.Key("a").Int(1);
  w.Key("b").BeginArray().Int(1).BeginObject().Key("x").String("y").EndObject().EndArray();
  w.Key("empty").BeginObject().EndObject();
  w.Key("none").BeginArray().EndArray();
  w.EndObject();
  // Keys are followed by ": ", each item sits on its own line, closing brackets return to the
  // parent's depth, and no line feed follows the last brace.
  EXPECT_EQ(w.Take(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"y\"\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}");
}

TEST(JsonWriter, Scalars) {
  JsonWriter w;
  // The int64 minimum and uint64 maximum check formatting at both ends of the range; Raw is
  // inserted unchanged while String still escapes "<".
  w.BeginArray()
      .Int(std::numeric_limits<std::int64_t>::min())
      .Uint(std::numeric_limits<std::uint64_t>::max())
      .Bool(false)
      .Raw(R"({"k":[]})")
      .String("<")
      .EndArray();
  EXPECT_EQ(w.Take(), R"([-9223372036854775808,18446744073709551615,false,{"k":[]},"\u003c"])");
}

TEST(JsonWriter, TakeStartsAfresh) {
  JsonWriter w;
  w.String("a");
  EXPECT_EQ(w.Take(), R"("a")");
  // A second top-level value is accepted after Take, so Take resets the nesting state as well as
  // the buffer.
  w.Int(2);
  EXPECT_EQ(w.Take(), "2");
  EXPECT_FALSE(w.error());
}

TEST(MarshalJSON, IndentedWithOneLineFeed) {
  // MarshalJSON writes with two-space indentation and appends a single line feed after the value.
  auto got = MarshalJSON([](JsonWriter& w) {
    w.BeginObject().Key("version").String("3.2.1").Key("commitHash").String("abc").EndObject();
  });
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "{\n  \"version\": \"3.2.1\",\n  \"commitHash\": \"abc\"\n}\n");
}

TEST(MarshalJSON, MisuseIsAnErrorNotACrash) {
  // Each callback breaks one nesting rule; every one must come back as a failed result.
  const std::function<void(JsonWriter&)> bad[] = {
      [](JsonWriter&) {},                                                // nothing written
      [](JsonWriter& w) { w.BeginObject(); },                            // left open
      [](JsonWriter& w) { w.BeginObject().Int(1).EndObject(); },         // value without key
      [](JsonWriter& w) { w.BeginObject().Key("a").EndObject(); },       // key without value
      [](JsonWriter& w) { w.BeginArray().Key("a").Int(1).EndArray(); },  // key in an array
      [](JsonWriter& w) { w.BeginArray().EndObject(); },                 // mismatched end
      [](JsonWriter& w) { w.EndArray(); },                               // end of nothing
      [](JsonWriter& w) { w.Int(1).Int(2); },                            // two top-level values
  };
  for (std::size_t i = 0; i < std::size(bad); ++i) {
    auto got = MarshalJSON(bad[i]);
    // value_or("") prints whatever text was produced if a bad case was accepted.
    EXPECT_FALSE(got.has_value()) << "case " << i << ": " << got.value_or("");
  }
}

}  // namespace
}  // namespace pavlet::output
