/*
 * Parses an index page template once into a tree of nodes and renders that tree against an
 * IndexData. The Parser walks the text from one {{ }} action to the next and feeds each literal
 * run to an HTMLContext, a small state machine that tracks where in the HTML the next action will
 * land. That state picks the Escape stored on each field, key or value node, and any action in a
 * state with no escaping is rejected. Range bodies are parsed recursively while their variable
 * names sit on a stack, and a body must leave the HTML state as it found it. RenderList then walks
 * the nodes, repeats each range body once per map pair and applies the stored escaping through
 * HTMLEscape, ScriptStringEscape or ScriptQuote.
 */
#include "platform/pavlet/bundle/index_template.h"

#include <cctype>
#include <optional>

#include "platform/util/errors/strings.h"

namespace pavlet::server {
namespace {

using Node = IndexTemplate::Node;
using Op = IndexTemplate::Op;
using Field = IndexTemplate::Field;
using Escape = IndexTemplate::Escape;

// Where the HTML around an action stands. Only what decides the escaping is
// tracked; markup the template does not use (regular expression literals,
// nested template literals, CDATA) is not recognised.
enum class State {
  kText,
  kTag,          // inside a start or end tag, between attributes
  kBeforeValue,  // after "name="
  kAttrDouble,
  kAttrSingle,
  kAttrUnquoted,
  kComment,         // <!-- ... -->
  kScript,          // script element, code
  kScriptDouble,    // script element, "..."
  kScriptSingle,    // script element, '...'
  kScriptTemplate,  // script element, `...`
  kScriptLine,      // script element, // comment
  kScriptBlock,     // script element, /* comment */
  kRawText,         // style element
};

// Gives the wording used in parse errors. States that need the same advice share a phrase; for
// example kBeforeValue and kAttrUnquoted both read as an unquoted attribute value.
const char* Describe(State s) {
  switch (s) {
    case State::kText:
      return "text";
    case State::kTag:
      return "a tag";
    case State::kBeforeValue:
    case State::kAttrUnquoted:
      return "an unquoted attribute value";
    case State::kAttrDouble:
    case State::kAttrSingle:
      return "an attribute value";
    case State::kComment:
      return "an HTML comment";
    case State::kScript:
      return "script code";
    case State::kScriptDouble:
    case State::kScriptSingle:
      return "a script string";
    case State::kScriptTemplate:
      return "a script template literal";
    case State::kScriptLine:
    case State::kScriptBlock:
      return "a script comment";
    case State::kRawText:
      return "a style element";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// Compares case-insensitively at offset i. The size test runs first, so substr never reaches past
// the end. Callers pass i < s.size(), which keeps s.size() - i from wrapping.
bool StartsWithFold(std::string_view s, std::size_t i, std::string_view word) {
  return s.size() - i >= word.size() && EqualFold(s.substr(i, word.size()), word);
}

// The HTML whitespace set; vertical tab is not part of it.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool IsAlpha(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0;
}

// Equality compares both the state and the pending start-tag name. ParseRange uses it to check
// that a range body is balanced.
class HTMLContext {
 public:
  State state() const { return state_; }
  bool operator==(const HTMLContext&) const = default;

  // The state carries over between calls, so literals separated by actions are read as one stream.
  // Step may return past the end, for example after a trailing backslash in a string, and the loop
  // test stops the scan there.
  void Feed(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) i = Step(s, i);
  }

 private:
  // Consumes from s[i] on and returns where to go on.
  std::size_t Step(std::string_view s, std::size_t i) {
    char c = s[i];
    switch (state_) {
      case State::kText:
        // Only "<" followed by a letter opens a tag. "a < b" or "<3" stays text.
        if (c != '<') return i + 1;
        if (s.substr(i).starts_with("<!--")) {
          state_ = State::kComment;
          return i + 4;
        }
        if (i + 1 < s.size() && IsAlpha(s[i + 1])) return OpenTag(s, i + 1, false);
        if (i + 2 < s.size() && s[i + 1] == '/' && IsAlpha(s[i + 2])) return OpenTag(s, i + 2, true);
        return i + 1;
      case State::kTag:
        // Anything else inside a tag, such as a name or the "/" of "<br/>", is skipped one
        // character at a time.
        if (c == '>') return CloseTag(i);
        if (c == '=') state_ = State::kBeforeValue;
        return i + 1;
      case State::kBeforeValue:
        if (IsSpace(c)) return i + 1;
        if (c == '>') return CloseTag(i);
        // For an unquoted value the character is not consumed, so kAttrUnquoted reads it again.
        state_ = c == '"' ? State::kAttrDouble : c == '\'' ? State::kAttrSingle : State::kAttrUnquoted;
        return state_ == State::kAttrUnquoted ? i : i + 1;
      case State::kAttrUnquoted:
        if (c == '>') return CloseTag(i);
        if (IsSpace(c)) state_ = State::kTag;
        return i + 1;
      case State::kAttrDouble:
      case State::kAttrSingle:
        if (c == (state_ == State::kAttrDouble ? '"' : '\'')) state_ = State::kTag;
        return i + 1;
      case State::kComment:
        if (s.substr(i).starts_with("-->")) {
          state_ = State::kText;
          return i + 3;
        }
        return i + 1;
      case State::kScript:
        // The end-tag test comes first; OpenTag starts after "</", so only the name is read.
        if (StartsWithFold(s, i, "</script")) return OpenTag(s, i + 2, true);
        if (c == '"') state_ = State::kScriptDouble;
        if (c == '\'') state_ = State::kScriptSingle;
        if (c == '`') state_ = State::kScriptTemplate;
        if (s.substr(i).starts_with("//")) state_ = State::kScriptLine;
        if (s.substr(i).starts_with("/*")) state_ = State::kScriptBlock;
        return i + (state_ == State::kScriptLine || state_ == State::kScriptBlock ? 2 : 1);
      case State::kScriptDouble:
      case State::kScriptSingle:
      case State::kScriptTemplate: {
        // The element ends at "</script" even inside a string.
        if (StartsWithFold(s, i, "</script")) return OpenTag(s, i + 2, true);
        // Skips the escaped character, so \" and \` do not end the string.
        if (c == '\\') return i + 2;
        char quote = state_ == State::kScriptDouble ? '"' : state_ == State::kScriptSingle ? '\'' : '`';
        // A newline ends an unterminated '...' or "..." string. Template literals run across
        // lines.
        if (c == quote || (c == '\n' && quote != '`')) state_ = State::kScript;
        return i + 1;
      }
      case State::kScriptLine:
        if (StartsWithFold(s, i, "</script")) return OpenTag(s, i + 2, true);
        if (c == '\n') state_ = State::kScript;
        return i + 1;
      case State::kScriptBlock:
        if (StartsWithFold(s, i, "</script")) return OpenTag(s, i + 2, true);
        if (s.substr(i).starts_with("*/")) {
          state_ = State::kScript;
          return i + 2;
        }
        return i + 1;
      case State::kRawText:
        if (StartsWithFold(s, i, "</style")) return OpenTag(s, i + 2, true);
        return i + 1;
    }
    return i + 1;
  }

  // Reads a name made of letters, digits and hyphens, lowercased so that "<SCRIPT>" enters script
  // mode. An end tag clears element_, so closing "</script>" returns to text.
  std::size_t OpenTag(std::string_view s, std::size_t name_at, bool end) {
    std::size_t j = name_at;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '-')) ++j;
    element_ = end ? std::string() : ToLower(s.substr(name_at, j - name_at));
    state_ = State::kTag;
    return j;
  }

  std::size_t CloseTag(std::size_t i) {
    // Only the script and style start tags switch the content model; every other tag returns to
    // text.
    state_ = element_ == "script" ? State::kScript : element_ == "style" ? State::kRawText : State::kText;
    element_.clear();
    return i + 1;
  }

  State state_ = State::kText;
  std::string element_;  // name of the start tag being read
};

// GlobalParams is left out on purpose, because ParseValue reports it with its own message.
std::optional<Field> FieldNamed(std::string_view name) {
  if (name == "JsAllowClusterMutations") return Field::kAllowClusterMutations;
  if (name == "JsRootRedirect") return Field::kRootRedirect;
  if (name == "JsDisableUpgradeNotifications") return Field::kDisableUpgradeNotifications;
  if (name == "JsManagedService") return Field::kManagedService;
  if (name == "JsBaseURL") return Field::kBaseURL;
  return std::nullopt;
}

// The first character may not be a digit: "a1" and "$x" pass, while "1a" and "" fail. IsAlpha
// depends on the current C locale.
bool IsIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = IsAlpha(c) || c == '_' || c == '$' || (i > 0 && std::isdigit(static_cast<unsigned char>(c)));
    if (!ok) return false;
  }
  return true;
}

// Holds the cursor pos_, the HTML state and the stack of range variables. Run has no reset, so
// each Parser is used once.
class Parser {
 public:
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  Result<std::vector<Node>> Run() {
    std::vector<Node> program;
    if (Error e = ParseList(program, /*in_range=*/false); e) return Fail(e);
    return program;
  }

 private:
  struct Range {
    std::string key, value;  // the variable names, with "$"
  };

  // Counts 1-based line and column up to offset. In "ab\ncd{{" offset 5 gives 2:3, and the end of
  // the text maps to just past the last character.
  Error ErrorAt(std::size_t offset, std::string_view message) const {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    return Errorf("template: {}:{}:{}: {}", name_, line, col, message);
  }

  // Reads nodes up to the end of the text or, inside a range, up to {{end}}.
  Error ParseList(std::vector<Node>& out, bool in_range) {
    while (pos_ < text_.size()) {
      std::size_t open = text_.find("{{", pos_);
      // With npos the length covers the rest of the text.
      std::string_view literal = text_.substr(pos_, open == std::string_view::npos ? open : open - pos_);
      if (!literal.empty()) {
        // The literal is fed before the action is read, so the state reflects all the HTML that
        // comes before the action.
        html_.Feed(literal);
        out.push_back(Node{Op::kText, std::string(literal), {}, {}, {}});
      }
      if (open == std::string_view::npos) {
        pos_ = text_.size();
        break;
      }
      // The first "}}" closes the action, so an action can never contain "}}".
      std::size_t close = text_.find("}}", open + 2);
      if (close == std::string_view::npos) return ErrorAt(open, "unclosed action");
      std::string_view action = TrimSpace(text_.substr(open + 2, close - open - 2));
      // pos_ moves past the action before it is checked, so each continue and the return at
      // {{end}} leave the cursor after it.
      pos_ = close + 2;

      if (action.starts_with("/*")) {
        if (!action.ends_with("*/") || action.size() < 4) return ErrorAt(open, "unclosed comment");
        continue;
      }
      if (action == "end") {
        if (!in_range) return ErrorAt(open, "unexpected {{end}}");
        return {};
      }
      // "range" must stand alone or be followed by whitespace. "ranger" goes to ParseValue and
      // fails there as unexpected.
      if (action.starts_with("range") && (action.size() == 5 || IsSpace(action[5]))) {
        if (Error e = ParseRange(open, action.substr(5), out); e) return e;
        continue;
      }
      if (Error e = ParseValue(open, action, out); e) return e;
    }
    if (in_range) return ErrorAt(text_.size(), "unexpected EOF: {{range}} has no {{end}}");
    return {};
  }

  Error ParseRange(std::size_t at, std::string_view clause, std::vector<Node>& out) {
    // "$key, $value := .GlobalParams"
    std::size_t assign = clause.find(":=");
    std::size_t comma = clause.find(',');
    // A non-empty stack means we are already inside a body. This is checked before the clause
    // syntax.
    if (!ranges_.empty()) return ErrorAt(at, "nested {{range}} is not supported");
    // The comma must come before ":=". In "$k := $v, ." the comma comes later and the clause is
    // rejected.
    if (assign == std::string_view::npos || comma == std::string_view::npos || comma > assign) {
      return ErrorAt(at, "want {{range $key, $value := .GlobalParams}}");
    }
    std::string_view key = TrimSpace(clause.substr(0, comma));
    std::string_view value = TrimSpace(clause.substr(comma + 1, assign - comma - 1));
    std::string_view over = TrimSpace(clause.substr(assign + 2));
    for (std::string_view var : {key, value}) {
      if (!var.starts_with('$') || !IsIdentifier(var.substr(1))) {
        return ErrorAt(at, fmt::format("bad variable name {}", Quote(var)));
      }
    }
    if (key == value) return ErrorAt(at, "the key and the value need different names");
    if (over != ".GlobalParams") return ErrorAt(at, fmt::format("can't range over {}", Quote(over)));

    HTMLContext before = html_;
    Node node{Op::kRange, {}, {}, {}, {}};
    ranges_.push_back(Range{std::string(key), std::string(value)});
    // The push and pop wrap the body so that its variables are visible only inside it. The pop
    // happens before an error is returned as well.
    Error e = ParseList(node.body, /*in_range=*/true);
    ranges_.pop_back();
    if (e) return e;
    // The body runs any number of times, so it must leave the HTML where it
    // found it; otherwise the escaping chosen for the text after it would
    // depend on the data.
    if (!(html_ == before)) {
      return ErrorAt(at, fmt::format("{{{{range}}}} begins in {} but ends in {}", Describe(before.state()),
                                     Describe(html_.state())));
    }
    out.push_back(std::move(node));
    return {};
  }

  Error ParseValue(std::size_t at, std::string_view action, std::vector<Node>& out) {
    Node node;
    if (action.starts_with('.')) {
      std::string_view name = action.substr(1);
      if (name == "GlobalParams") return ErrorAt(at, "GlobalParams can only be ranged over");
      std::optional<Field> f = FieldNamed(name);
      if (!f) return ErrorAt(at, fmt::format("can't evaluate field {}", Quote(name)));
      node.op = Op::kField;
      node.field = *f;
    } else if (action.starts_with('$')) {
      if (ranges_.empty()) return ErrorAt(at, fmt::format("undefined variable {}", Quote(action)));
      // Only the innermost range is consulted, which is the only one since nesting is refused.
      if (action == ranges_.back().key) {
        node.op = Op::kKey;
      } else if (action == ranges_.back().value) {
        node.op = Op::kValue;
      } else {
        return ErrorAt(at, fmt::format("undefined variable {}", Quote(action)));
      }
    } else {
      return ErrorAt(at, fmt::format("unexpected {}", Quote(action)));
    }

    // States missing from this switch, such as a tag, an unquoted value, a comment, a style
    // element, a script comment or a template literal, fall to default and are refused.
    switch (html_.state()) {
      case State::kText:
      case State::kAttrDouble:
      case State::kAttrSingle:
        node.escape = Escape::kHTML;
        break;
      case State::kScriptDouble:
      case State::kScriptSingle:
        node.escape = Escape::kScriptString;
        break;
      case State::kScript:
        node.escape = Escape::kScriptCode;
        break;
      default:
        return ErrorAt(
            at, fmt::format("{{{{{}}}}} can't be placed safely in {}", action, Describe(html_.state())));
    }
    out.push_back(std::move(node));
    return {};
  }

  std::string_view name_;
  std::string_view text_;
  std::size_t pos_ = 0;
  HTMLContext html_;
  std::vector<Range> ranges_;
};

void AppendUnicodeEscape(std::string& out, char32_t r) {
  out += fmt::format("\\u{:04X}", static_cast<unsigned>(r));
}

bool IsScriptControl(char32_t r) {
  // C0 controls, DEL, C1 controls, and U+2028/U+2029, which JavaScript treats as line terminators.
  return r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0x2028 || r == 0x2029;
}

// The text as a script string literal in double quotes.
std::string ScriptQuote(std::string_view s) {
  return "\"" + ScriptStringEscape(s) + "\"";
}

// Points at the current map entry and stays null outside a range. The parser emits kKey and kValue
// only inside a range body.
struct Pair {
  const std::string* key = nullptr;
  const std::string* value = nullptr;
};

// Appends to out as it goes. After an error, out holds partial output, which Render drops.
Error RenderList(const std::vector<Node>& nodes, const IndexData& data, const Pair& pair, std::string& out) {
  for (const Node& n : nodes) {
    switch (n.op) {
      case Op::kText:
        out += n.text;
        continue;
      case Op::kRange:
        // std::map yields keys in ascending byte order. An empty map emits nothing for the body.
        for (const auto& [key, value] : data.GlobalParams) {
          if (Error e = RenderList(n.body, data, Pair{&key, &value}, out); e) return e;
        }
        continue;
      case Op::kKey:
        // The key names a script global; it is written as it is, so it must
        // be an identifier and nothing that could change the script.
        if (n.escape == Escape::kScriptCode && !IsIdentifier(*pair.key)) {
          return Errorf("the global parameter name {} is not a script identifier", Quote(*pair.key));
        }
        out += n.escape == Escape::kHTML           ? HTMLEscape(*pair.key)
               : n.escape == Escape::kScriptString ? ScriptStringEscape(*pair.key)
                                                   : *pair.key;
        continue;
      case Op::kValue:
      case Op::kField:
        break;
    }

    // For each op that reaches this point, exactly one of flag or text is set: flag for the
    // booleans, text for the strings and the range value.
    std::optional<bool> flag;
    const std::string* text = nullptr;
    if (n.op == Op::kValue) {
      text = pair.value;
    } else {
      switch (n.field) {
        case Field::kAllowClusterMutations:
          flag = data.JsAllowClusterMutations;
          break;
        case Field::kDisableUpgradeNotifications:
          flag = data.JsDisableUpgradeNotifications;
          break;
        case Field::kManagedService:
          flag = data.JsManagedService;
          break;
        case Field::kRootRedirect:
          text = &data.JsRootRedirect;
          break;
        case Field::kBaseURL:
          text = &data.JsBaseURL;
          break;
      }
    }
    if (flag) {
      // Booleans are written bare in every context; "true" and "false" need no escaping.
      out += *flag ? "true" : "false";
    } else if (n.escape == Escape::kHTML) {
      out += HTMLEscape(*text);
    } else if (n.escape == Escape::kScriptString) {
      out += ScriptStringEscape(*text);
    } else {
      // In script code a text becomes a quoted literal, so a"b is written as "a\"b".
      out += ScriptQuote(*text);
    }
  }
  return {};
}

}  // namespace

// Decodes one code point at a time; DecodeRune sets len to the bytes it used. For example "a<b"
// becomes "a&lt;b". Quotes become numeric references, which work both inside and outside
// attributes.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t r = DecodeRune(s, i, len);
    switch (r) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case 0:
        AppendUTF8(out, 0xFFFD);
        break;  // a NUL would be replaced by the parser anyway
      default:
        // Invalid bytes decode to U+FFFD, and a real U+FFFD in the input is kept as it is.
        if (r == 0xFFFD) {
          AppendUTF8(out, 0xFFFD);  // also for invalid bytes, so the page stays valid UTF-8
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  return out;
}

std::string ScriptStringEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    char32_t r = DecodeRune(s, i, len);
    switch (r) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      // < > & as \u escapes: no "</script", "<!--" or character reference
      // can then form, whatever the HTML parser makes of the element.
      case '<':
      case '>':
      case '&':
        AppendUnicodeEscape(out, r);
        break;
      default:
        if (IsScriptControl(r) || r == 0xFFFD) {
          AppendUnicodeEscape(out, r);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  return out;
}

Result<IndexTemplate> IndexTemplate::Parse(std::string_view name, std::string_view text) {
  Parser p(name, text);
  // The whole program is built before any render, so every context error is found here and not at
  // request time.
  auto program = p.Run();
  if (!program) return Fail(program.error());
  return IndexTemplate(std::move(*program));
}

Result<std::string> IndexTemplate::Render(const IndexData& data) const {
  std::string out;
  // Rendering starts with an empty Pair, since the top level is outside any range.
  if (Error e = RenderList(program_, data, Pair{}, out); e) return Fail(e);
  return out;
}

}  // namespace pavlet::server
