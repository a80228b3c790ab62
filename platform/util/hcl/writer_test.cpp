/*
 * Tests the HCL writer by building WItem trees with small helpers and comparing Render's output
 * byte for byte with hand-written text. Line and BlockItem make one-line and block items, and
 * Cluster and LocalMonitoring build the state-file shapes that two tests reuse. The last test
 * round-trips text: it escapes each sample with EscapeForTest, renders it as a block label and a
 * quoted value, then reads both back through Parse, GetBlocks and GetString.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/util/hcl/hcl.h"

namespace pavlet::hcl {
namespace {

// The renderer writes `value` verbatim after "= ", so a string value must already be quoted
// (QuoteRaw) and escaped by the caller.
WItem Line(std::string key, std::string value) {
  return WItem{.key = std::move(key), .value = std::move(value)};
}

// With block set, the renderer ignores `value` and prints the key, the label in quotes when
// present, and the nested items.
WItem BlockItem(std::string key, std::optional<std::string> label, std::vector<WItem> items) {
  return WItem{.key = std::move(key), .block = true, .label = std::move(label), .items = std::move(items)};
}

// The eight fixed fields come first and `extra` is appended after them, so any block in `extra`
// starts a new group after the aligned run.
WItem Cluster(std::string id, std::string name, std::vector<WItem> extra = {}) {
  std::vector<WItem> items = {
      Line("name", QuoteRaw(name)),
      Line("description", QuoteRaw("")),
      Line("hostname", QuoteRaw("127.0.0.1")),
      Line("port", "3306"),
      Line("profile", QuoteRaw("DEVELOPMENT")),
      Line("websocket", "false"),
      Line("websocketSSL", "false"),
      Line("kerberosAutologin", "false"),
  };
  for (WItem& w : extra) items.push_back(std::move(w));
  return BlockItem("cluster", std::move(id), std::move(items));
}

WItem LocalMonitoring() {
  return BlockItem("monitoring", std::nullopt,
                   {Line("isLocal", "true"), Line("reuseCredentials", "true"),
                    Line("monitoringDatabaseName", QuoteRaw("metrics")),
                    Line("monitoringClusterName", QuoteRaw("zorbel_cluster"))});
}

// The state file of one cluster with local monitoring, as other programs
// expect it byte for byte.
TEST(HclRender, WorkedStateFile) {
  // The longest key in the cluster's run is kerberosAutologin (17 chars), so "name" gets 17 + 1 -
  // 4 = 14 spaces before "="; the monitoring block aligns on its own longest key,
  // monitoringDatabaseName (22 chars).
  const std::string want =
      "version = 1\n"
      "\n"
      "cluster \"c1\" {\n"
      "  name              = \"Local\"\n"
      "  description       = \"\"\n"
      "  hostname          = \"127.0.0.1\"\n"
      "  port              = 3306\n"
      "  profile           = \"DEVELOPMENT\"\n"
      "  websocket         = false\n"
      "  websocketSSL      = false\n"
      "  kerberosAutologin = false\n"
      "\n"
      "  monitoring {\n"
      "    isLocal                = true\n"
      "    reuseCredentials       = true\n"
      "    monitoringDatabaseName = \"metrics\"\n"
      "    monitoringClusterName  = \"zorbel_cluster\"\n"
      "  }\n"
      "}\n";
  // The top-level "version" line takes a plain " = " with no alignment and is followed by an empty
  // line before the block.
  EXPECT_EQ(Render({Line("version", "1"), Cluster("c1", "Local", {LocalMonitoring()})}), want);
}

TEST(HclRender, TwoClustersWithSamlAndGroupsAroundBlocks) {
  // In c2, the inner block splits the one-line items into two runs aligned separately: "name"
  // stands alone, while "tail" and "t" align on width 4, giving "t    = 3".
  const std::vector<WItem> top = {
      Cluster("c1", "A",
              {LocalMonitoring(), BlockItem("samlConfig", std::nullopt,
                                            {Line("samlAssertionAudience", QuoteRaw("https://sp/")),
                                             Line("samlIdpMetadaUrl", QuoteRaw(""))})}),
      BlockItem("cluster", "c2",
                {Line("name", QuoteRaw("B")), BlockItem("inner", std::nullopt, {Line("k", "1")}),
                 Line("tail", "2"), Line("t", "3")}),
  };
  const std::string want =
      "cluster \"c1\" {\n"
      "  name              = \"A\"\n"
      "  description       = \"\"\n"
      "  hostname          = \"127.0.0.1\"\n"
      "  port              = 3306\n"
      "  profile           = \"DEVELOPMENT\"\n"
      "  websocket         = false\n"
      "  websocketSSL      = false\n"
      "  kerberosAutologin = false\n"
      "\n"
      "  monitoring {\n"
      "    isLocal                = true\n"
      "    reuseCredentials       = true\n"
      "    monitoringDatabaseName = \"metrics\"\n"
      "    monitoringClusterName  = \"zorbel_cluster\"\n"
      "  }\n"
      "\n"
      "  samlConfig {\n"
      "    samlAssertionAudience = \"https://sp/\"\n"
      "    samlIdpMetadaUrl      = \"\"\n"
      "  }\n"
      "}\n"
      "\n"
      "cluster \"c2\" {\n"
      "  name = \"B\"\n"
      "\n"
      "  inner {\n"
      "    k = 1\n"
      "  }\n"
      "\n"
      "  tail = 2\n"
      "  t    = 3\n"
      "}\n";
  EXPECT_EQ(Render(top), want);
}

TEST(HclRender, TopLevelAndEmptyCases) {
  // Empty input gives a single line feed, not an empty string.
  EXPECT_EQ(Render({}), "\n");
  // Top-level lines are neither aligned nor grouped: every top-level item is separated from the
  // next by an empty line.
  EXPECT_EQ(Render({Line("a", "1"), Line("long_key", "2")}), "a = 1\n\nlong_key = 2\n");
  // A block with no items still gets one empty line between its braces.
  EXPECT_EQ(Render({BlockItem("b", std::nullopt, {})}), "b {\n\n}\n");
  // QuoteRaw only adds the surrounding quotes; the backslash and quote inside are copied
  // unchanged.
  EXPECT_EQ(QuoteRaw("a\\\"b"), "\"a\\\"b\"");
}

// What the state file's callers do before handing text to the writer.
std::string EscapeForTest(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      // Line breaks become escape sequences, so the quoted value stays on one rendered line.
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      // "$" is doubled only before "{": "${var}" becomes "$${var}", while "$${x}" becomes "$$${x}"
      // because only its second "$" precedes "{".
      case '$':
        out += (i + 1 < s.size() && s[i + 1] == '{') ? "$$" : "$";
        break;
      default:
        out += s[i];
    }
  }
  return out;
}

TEST(HclRender, AnyTextSurvivesAWriteAndARead) {
  // The samples cover escapes, "$" and "{" sequences, text that looks like comments, non-ASCII
  // bytes and a tab; each one is used both as a block label and as a quoted value.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "a\\b\"c",
      "two\nlines\r\n",
      "${var}",
      "$${x}",
      "$$${",
      "${ \"}\" }",
      "${",
      "$",
      "ends with $",
      "\\${x}",
      "/* not a comment */ # nor this",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
      "tab\there",
  };
  std::vector<WItem> top;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Each text is escaped once for the label and once inside QuoteRaw for the name, so both paths
    // go through the same escaping.
    top.push_back(BlockItem("cluster", EscapeForTest(texts[i]),
                            {Line("name", QuoteRaw(EscapeForTest(texts[i]))), Line("n", "1")}));
  }
  const std::string doc = Render(top);
  auto parsed = Parse(doc);
  // On failure, the rendered document is printed after the parse error so the offending line can
  // be seen.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text() << "\n" << doc;
  auto blocks = GetBlocks(**parsed, "cluster", true);
  ASSERT_TRUE(blocks.has_value()) << blocks.error().Text();
  // One cluster block per text is expected, in the order the texts were rendered.
  ASSERT_EQ(blocks->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    std::string name;
    // GetString's result is expected to be false here, while `name` receives the value.
    EXPECT_FALSE(GetString(*(*blocks)[i].body, "name", name));
    // Both the label and the value are compared with the original unescaped text, so the reader
    // must undo exactly what EscapeForTest did.
    EXPECT_EQ((*blocks)[i].label, texts[i]);
    EXPECT_EQ(name, texts[i]);
  }
}

}  // namespace
}  // namespace pavlet::hcl
