/*
 * Tests IndexTemplate by parsing templates, rendering IndexData, and then reading the output back
 * the way a browser would, to check that every value survives escaping that depends on its
 * context. Render turns either kind of failure into text, so a test can compare a whole page or a
 * whole error with one expectation. ReadScriptString decodes the escapes a script engine accepts.
 * ScriptGlobal and BaseHref use it and entity decoding to recover the values the page really
 * carries. The cases cover plain settings, hostile strings, invalid UTF-8, key order and key
 * checks, per-context escaping, and parse errors that name their place.
 */
#include "platform/pavlet/bundle/index_template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/util/errors/strings.h"

namespace pavlet::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The same shape as frontend/index-pavlet.html.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html>
  <head>
    <title>Zorbel Pavlet</title>
    <base href="{{.JsBaseURL}}dist/">
  </head>
  <body>
    <div id="react-root"></div>
    <script>window.ALLOW_CLUSTER_MUTATIONS = {{.JsAllowClusterMutations}};</script>
    <script>window.ROOT_REDIRECT = "{{.JsRootRedirect}}";</script>
    <script>window.DISABLE_UPGRADE_NOTIFICATIONS = {{.JsDisableUpgradeNotifications}};</script>
    <script>window.MANAGED_SERVICE = {{.JsManagedService}};</script>
    <script>window.ENABLED_FEATURES = ["create-cluster"];</script>
    <script>window.BASE_URL = "{{.JsBaseURL}}";</script>
    {{range $key, $value := .GlobalParams}}<script>window.{{$key}} = "{{$value}}";</script>{{end}}
    <script type="module" src="assets/main.js"></script>
  </body>
</html>
)";

// Parses under the name "index.html", which the parse-error cases expect to see in their messages;
// a parse or render failure comes back as text with its own prefix rather than as a page.
std::string Render(std::string_view tpl, const IndexData& data) {
  auto t = IndexTemplate::Parse("index.html", tpl);
  if (!t) return "parse error: " + t.error().Text();
  auto page = t->Render(data);
  return page ? *page : "render error: " + page.error().Text();
}

// Reads a script string literal the way a browser's script engine does,
// starting just after its opening quote; stops at the closing quote.
std::string ReadScriptString(std::string_view s, char quote) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == quote) return out;
    // A raw line break inside a script string literal is a syntax error for the engine, so it is
    // reported as unterminated instead of being taken into the value.
    if (c == '\n' || c == '\r') return out + "<unterminated>";
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case '0':
        out += '\0';
        break;
      case 'x':
        // Two hex digits give one byte, so \x41 yields 'A', and i then skips past the digits.
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      case 'u': {
        char32_t r = std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16);
        i += 4;
        if (r >= 0xD800 && r < 0xDC00 && s.substr(i + 1, 2) == "\\u") {
          char32_t low = std::stoul(std::string(s.substr(i + 3, 4)), nullptr, 16);
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          // Skips the backslash, the 'u' and the four digits of the low unit.
          i += 6;
        }
        // Stored as UTF-8, so a decoded value compares equal to the UTF-8 string the test started
        // from.
        AppendUTF8(out, r);
        break;
      }
      default:
        out += e;  // \\ \" \' and any other character stand for themselves
    }
  }
  // Reaching the end of the text without the closing quote also counts as unterminated, so a value
  // that was cut short can never match its expected string.
  return out + "<unterminated>";
}

// The value of `window.NAME = "..."` in the rendered page, as the script
// sees it. Also checks that the element around it is not cut short.
std::string ScriptGlobal(const std::string& page, std::string_view name) {
  // Only the double-quoted assignment form matches, so globals written bare, such as
  // ALLOW_CLUSTER_MUTATIONS, give "<missing>".
  std::string start = "window." + std::string(name) + " = \"";
  std::size_t at = page.find(start);
  if (at == std::string::npos) return "<missing>";
  // The element is taken up to the first exact "</script>" after the assignment.
  std::size_t end = page.find("</script>", at);
  std::string_view element = std::string_view(page).substr(at, end - at);
  // Any other spelling of a closing tag left inside, such as "</SCRIPT >", would still close the
  // element in a browser; lowercasing finds those.
  EXPECT_THAT(ToLower(element), Not(HasSubstr("</script"))) << name;
  // A "<!--" inside script text changes how the HTML parser looks for the element's end, so none
  // may appear.
  EXPECT_THAT(element, Not(HasSubstr("<!--"))) << name;
  // Decoding starts right after the opening quote, which is where ReadScriptString expects to
  // begin.
  return ReadScriptString(element.substr(start.size()), '"');
}

// The value of the base element's href as the HTML parser reads it.
std::string BaseHref(const std::string& page) {
  std::size_t at = page.find("<base href=\"");
  if (at == std::string::npos) return "<missing>";
  // Moves past the 12 characters of `<base href="`.
  at += 12;
  // The raw value ends at the next double quote; escaping must have kept every quote in the value
  // from appearing here.
  std::string_view raw = std::string_view(page).substr(at, page.find('"', at) - at);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    // A reference is taken to run to the next ';'. Only amp, lt, gt, quot and decimal numeric
    // references are read; anything else is marked so that the comparison fails.
    std::size_t semi = raw.find(';', i);
    std::string_view ref = raw.substr(i + 1, semi - i - 1);
    if (ref == "amp")
      out += '&';
    else if (ref == "lt")
      out += '<';
    else if (ref == "gt")
      out += '>';
    else if (ref == "quot")
      out += '"';
    else if (ref.starts_with('#'))
      AppendUTF8(out, std::stoul(std::string(ref.substr(1))));
    else
      out += "<unknown reference>";
    // The loop's ++i then steps past the semicolon.
    i = semi;
  }
  return out;
}

TEST(IndexTemplateTest, RendersSettings) {
  IndexData data;
  data.JsAllowClusterMutations = true;
  data.JsBaseURL = "/";
  std::string page = Render(kPage, data);
  // The template appends "dist/" to JsBaseURL, so "/" gives "/dist/".
  EXPECT_THAT(page, HasSubstr(R"(<base href="/dist/">)"));
  EXPECT_THAT(page, HasSubstr("window.ALLOW_CLUSTER_MUTATIONS = true;"));
  // Settings left at their defaults render as false, or as an empty string.
  EXPECT_THAT(page, HasSubstr("window.DISABLE_UPGRADE_NOTIFICATIONS = false;"));
  EXPECT_THAT(page, HasSubstr("window.MANAGED_SERVICE = false;"));
  EXPECT_THAT(page, HasSubstr(R"(window.ROOT_REDIRECT = "";)"));
  EXPECT_THAT(page, HasSubstr(R"(window.BASE_URL = "/";)"));
  EXPECT_THAT(page, HasSubstr(R"(window.ENABLED_FEATURES = ["create-cluster"];)"));
  // No parameters, no elements: the range leaves only its surrounding space.
  EXPECT_THAT(page, HasSubstr("\"/\";</script>\n    \n    <script type=\"module\""));
}

TEST(IndexTemplateTest, OrdinaryPathCharactersStayUnchanged) {
  IndexData data;
  // None of these characters needs escaping in an attribute or in a script string, so each must
  // come out byte for byte.
  data.JsBaseURL = "/con-sole_1.2~x:y?z/";
  data.JsRootRedirect = "https://example.test/a-b_c.d~e:f?g";
  std::string page = Render(kPage, data);
  EXPECT_THAT(page, HasSubstr(R"(<base href="/con-sole_1.2~x:y?z/dist/">)"));
  EXPECT_THAT(page, HasSubstr(R"(window.BASE_URL = "/con-sole_1.2~x:y?z/";)"));
  EXPECT_THAT(page, HasSubstr(R"(window.ROOT_REDIRECT = "https://example.test/a-b_c.d~e:f?g";)"));
}

TEST(IndexTemplateTest, HostileValuesReadBackExactly) {
  const std::string hostile[] = {
      R"("</script><script>alert(1)</script>)",
      "quotes \" and ' and \\ backslashes \\\"",
      "line\nbreaks\r\nand\ttabs and \x01\x1f\x7f controls",
      "separators \u2028 and \u2029 in text",
      "&amp; &lt; <!-- <script> </SCRIPT > ]]>",
      "non-ASCII: \u00e9\u4e2d\U0001F600 \u0085",
      std::string("a NUL \0 inside", 14),
  };
  // Each value is placed as a template field, as a GlobalParams value, and as a GlobalParams value
  // with a prefix; all three must read back exactly.
  for (const std::string& v : hostile) {
    // Quote gives a printable form of the value for failure messages.
    SCOPED_TRACE(Quote(v));
    IndexData data;
    data.JsBaseURL = "/";
    data.JsRootRedirect = v;
    // Both keys are valid identifiers, so only the values are under test here.
    data.GlobalParams = {{"SAML_LOGIN_ASSERTION", v}, {"SAML_LOGIN_USER", "u" + v}};
    std::string page = Render(kPage, data);
    EXPECT_EQ(ScriptGlobal(page, "ROOT_REDIRECT"), v);
    EXPECT_EQ(ScriptGlobal(page, "SAML_LOGIN_ASSERTION"), v);
    EXPECT_EQ(ScriptGlobal(page, "SAML_LOGIN_USER"), "u" + v);
    // Every value stays on its line: no raw line break, U+2028 or U+2029.
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), std::count(kPage.begin(), kPage.end(), '\n'));
    // Like raw line breaks, these two separators may reach the page only in escaped form.
    EXPECT_THAT(page, Not(HasSubstr("\u2028")));
    EXPECT_THAT(page, Not(HasSubstr("\u2029")));
    // This text could appear only if the value had broken out of its script element.
    EXPECT_THAT(page, Not(HasSubstr("alert(1)</script>")));
  }
}

TEST(IndexTemplateTest, BaseURLCannotLeaveItsAttribute) {
  IndexData data;
  // The value tries to close the href quote, add an attribute, and open a script element.
  data.JsBaseURL = R"#(/x" onload="alert(1)"><script>alert(2)</script><a href='/)#";
  std::string page = Render(kPage, data);
  // Read back through entity decoding, the href must equal the value plus "dist/", which shows
  // that no quote ended the attribute early.
  EXPECT_EQ(BaseHref(page), data.JsBaseURL + "dist/");
  EXPECT_EQ(ScriptGlobal(page, "BASE_URL"), data.JsBaseURL);
  // Inside the attribute, double quotes become &#34; and angle brackets become &gt; and &lt;.
  EXPECT_THAT(page, HasSubstr(R"(<base href="/x&#34; onload=&#34;alert(1)&#34;&gt;&lt;script&gt;)"));
  EXPECT_THAT(page, Not(HasSubstr("<script>alert(2)")));
}

TEST(IndexTemplateTest, InvalidUTF8BecomesReplacementCharacter) {
  IndexData data;
  // \xff can never start a UTF-8 sequence, and \xc3 starts one that '/' does not continue, so each
  // becomes one U+FFFD.
  data.JsBaseURL = "/a\xff\xc3/";
  data.JsRootRedirect = "b\xfe";
  std::string page = Render(kPage, data);
  EXPECT_THAT(page, HasSubstr("<base href=\"/a\uFFFD\uFFFD/dist/\">"));
  EXPECT_EQ(ScriptGlobal(page, "ROOT_REDIRECT"), "b\uFFFD");
}

TEST(IndexTemplateTest, GlobalParamsInByteOrderOfKeys) {
  IndexData data;
  // Byte order puts 'A' (0x41) before '_' (0x5F) before lowercase letters, and puts the two-byte
  // key last because its first byte is above 0x7F.
  data.GlobalParams = {{"b", "1"}, {"a", "2"}, {"A", "3"}, {"_z", "4"}, {"\xc3\xa9", "5"}};
  // A bare template with no HTML around it shows the range order and nothing else.
  std::string page = Render("{{range $k, $v := .GlobalParams}}[{{$k}}={{$v}}]{{end}}", data);
  EXPECT_EQ(page, "[A=3][_z=4][a=2][b=1][\xc3\xa9=5]");
}

TEST(IndexTemplateTest, KeyMustBeAnIdentifierInScriptCode) {
  IndexData data;
  // One bad key fails the whole render, even though a valid key comes before it.
  data.GlobalParams = {{"OK_1", "v"}, {"x=alert(1);y", "v"}};
  std::string page = Render(kPage, data);
  EXPECT_EQ(page, "render error: the global parameter name \"x=alert(1);y\" is not a script identifier");
}

// The escaping follows the markup around each action.
TEST(IndexTemplateTest, EscapingByContext) {
  IndexData data;
  // The value holds one of each character that some context escapes.
  data.JsRootRedirect = R"(<a&'"\>)";
  data.JsManagedService = true;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<p>{{.JsRootRedirect}}</p>", R"(<p>&lt;a&amp;&#39;&#34;\&gt;</p>)"},
      {"<a title='{{.JsRootRedirect}}'>", R"(<a title='&lt;a&amp;&#39;&#34;\&gt;'>)"},
      {R"(<a b=c title="{{.JsRootRedirect}}">)", R"(<a b=c title="&lt;a&amp;&#39;&#34;\&gt;">)"},
      {R"(<script>x="{{.JsRootRedirect}}"</script>)", R"(<script>x="\u003Ca\u0026\'\"\\\u003E"</script>)"},
      {R"(<script>x='{{.JsRootRedirect}}'</script>)", R"(<script>x='\u003Ca\u0026\'\"\\\u003E'</script>)"},
      {R"(<SCRIPT type="text/javascript">x = "\"{{.JsRootRedirect}}"</SCRIPT>)",
       R"(<SCRIPT type="text/javascript">x = "\"\u003Ca\u0026\'\"\\\u003E"</SCRIPT>)"},
      {"<script>x = {{.JsRootRedirect}};</script>", R"(<script>x = "\u003Ca\u0026\'\"\\\u003E";</script>)"},
      {"<script>x = {{.JsManagedService}};</script>", "<script>x = true;</script>"},
      {"<script>x = '</p>';</script><p>{{.JsManagedService}}</p>", "<script>x = '</p>';</script><p>true</p>"},
      {"<!-- <script> -->{{.JsRootRedirect}}", R"(<!-- <script> -->&lt;a&amp;&#39;&#34;\&gt;)"},
      {"<script>/* \" */ x = \"{{.JsManagedService}}\"</script>", "<script>/* \" */ x = \"true\"</script>"},
      {"a {{/* a comment */}}b", "a b"},
  };
  for (const auto& [tpl, want] : cases) EXPECT_EQ(Render(tpl, data), want) << tpl;
}

TEST(IndexTemplateTest, ParseErrorsNamePlace) {
  // Each case gives text the error must contain. The first four also check the name:line:column
  // prefix, whose column counts from 1 at the start of the action, as in "a\n  {{.Nope}}" giving
  // 2:3.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\n  {{.Nope}}", "template: index.html:2:3: can't evaluate field \"Nope\""},
      {"x {{.JsBaseURL", "template: index.html:1:3: unclosed action"},
      {"{{end}}", "template: index.html:1:1: unexpected {{end}}"},
      {"{{range $k, $v := .GlobalParams}}\nx",
       "template: index.html:2:2: unexpected EOF: {{range}} has no {{end}}"},
      {"{{range $k := .GlobalParams}}{{end}}", "want {{range $key, $value := .GlobalParams}}"},
      {"{{range $k, $v := .Other}}{{end}}", "can't range over \".Other\""},
      {"{{range $k, $k := .GlobalParams}}{{end}}", "need different names"},
      {"{{range $k, v := .GlobalParams}}{{end}}", "bad variable name \"v\""},
      {"{{range $a, $b := .GlobalParams}}{{range $c, $d := .GlobalParams}}{{end}}{{end}}", "nested"},
      {"{{range $k, $v := .GlobalParams}}<script>{{end}}",
       "{{range}} begins in text but ends in script code"},
      {"{{range $k, $v := .GlobalParams}}{{end}}{{$k}}", "undefined variable \"$k\""},
      {"{{range $k, $v := .GlobalParams}}{{$w}}{{end}}", "undefined variable \"$w\""},
      {"{{.GlobalParams}}", "GlobalParams can only be ranged over"},
      {R"({{printf "%s" 1}})", "unexpected"},
      {"{{/* open }}", "unclosed comment"},
      {"<div {{.JsBaseURL}}>", "{{.JsBaseURL}} can't be placed safely in a tag"},
      {"<a href={{.JsBaseURL}}>", "in an unquoted attribute value"},
      {"<a href=x{{.JsBaseURL}}>", "in an unquoted attribute value"},
      {"<!-- {{.JsBaseURL}} -->", "in an HTML comment"},
      {"<script>// {{.JsBaseURL}}\n</script>", "in a script comment"},
      {"<script>/* {{.JsBaseURL}} */</script>", "in a script comment"},
      {"<script>`{{.JsBaseURL}}`</script>", "in a script template literal"},
      {"<style>{{.JsBaseURL}}</style>", "in a style element"},
  };
  for (const auto& [tpl, want] : cases) {
    auto t = IndexTemplate::Parse("index.html", tpl);
    // ASSERT stops the case before t.error() is read on a template that parsed.
    ASSERT_FALSE(t) << tpl;
    EXPECT_THAT(t.error().Text(), HasSubstr(want)) << tpl;
  }
}

}  // namespace
}  // namespace pavlet::server
