// The native reader: a hand-written lexer and a recursive-descent parser with
// one token of look-ahead. Depth is bounded by kMaxDepth, every loop consumes
// input or stops, so any byte sequence ends in a tree or an error.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/util/errors/strings.h"
#include "platform/util/hcl/hcl.h"
#include "platform/util/hcl/internal.h"

namespace pavlet::hcl {
namespace internal {

// Every diagnostic in this file is built here, so all errors read "At line:column: message"; the
// tests compare that text exactly.
Error ErrorAt(Pos pos, std::string_view message) {
  return Errorf("At {}:{}: {}", pos.line, pos.column, message);
}

// Strings of up to 64 bytes are quoted whole. Longer ones are cut at byte 64, and the cut moves
// back while the byte there is a UTF-8 continuation byte (10xxxxxx), so no character is split;
// then "..." is added. E.g. if bytes 63 and 64 are the two bytes of "é", cut becomes 63 and the
// "é" is left out.
std::string QuoteShort(std::string_view s) {
  constexpr std::size_t kMax = 64;
  if (s.size() <= kMax) return Quote(s);
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return Quote(s.substr(0, cut)) + "...";
}

}  // namespace internal

namespace {

using internal::Cursor;
using internal::ErrorAt;
using internal::QuoteShort;

// Newline is its own token because a line break ends an item; other blanks and comments never
// reach the parser.
enum class Tok { Eof, Newline, Ident, String, Int, Float, LBrace, RBrace, LBrack, RBrack, Assign, Comma };

struct Token {
  Tok kind = Tok::Eof;
  Pos pos;
  std::string text;  // Ident and numbers: as written; String: unescaped
  // Set only for <<ANCHOR strings, so ItemInto can refuse a heredoc as a key while still taking
  // quoted strings.
  bool heredoc = false;
};

bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Callers check IsHex first; any other byte would fall through to the last line.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Builds the "found ..." part of parse errors. Strings and numbers are named with their kind, end
// of file and line breaks are given in words, and punctuation and identifiers are quoted, e.g.
// found "}" or found number 2.
std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::Eof:
      return "end of file";
    case Tok::Newline:
      return "new line";
    case Tok::String:
      return "string " + QuoteShort(t.text);
    case Tok::Int:
    case Tok::Float:
      return "number " + t.text;
    default:
      return QuoteShort(t.text);
  }
}

// Yields one token per Next call. src_ is kept beside the cursor so token text and error excerpts
// can be sliced by byte offset, while cur_ supplies line and column.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src), cur_(src) {}

  // Blanks and comments are skipped before the position is taken, so a token's pos is its first
  // character. Reaching the end gives a default token of kind Eof and no error. The checks run in
  // order: punctuation and strings, then heredoc, number and identifier; anything left is an
  // error.
  Error Next(Token& t) {
    if (Error e = SkipBlanksAndComments()) return e;
    t = Token{};
    t.pos = cur_.pos();
    if (cur_.done()) return {};
    const char c = cur_.peek();
    switch (c) {
      case '\n':
        return Punct(t, Tok::Newline);
      case '{':
        return Punct(t, Tok::LBrace);
      case '}':
        return Punct(t, Tok::RBrace);
      case '[':
        return Punct(t, Tok::LBrack);
      case ']':
        return Punct(t, Tok::RBrack);
      case '=':
        return Punct(t, Tok::Assign);
      case ',':
        return Punct(t, Tok::Comma);
      case '"':
        return String(t);
      default:
        break;
    }
    if (c == '<' && cur_.peek(1) == '<') return Heredoc(t);
    // A "-" is a number only when a digit follows it; otherwise it cannot start an identifier
    // either, and it ends in the error below.
    if (IsDigit(c) || (c == '-' && IsDigit(cur_.peek(1)))) return Number(t);
    if (IdentStartLength() > 0) return Ident(t);
    std::size_t len = 1;
    // For a non-ASCII byte the length comes from DecodeRune, so the error quotes the whole UTF-8
    // character rather than only its first byte.
    if (static_cast<unsigned char>(c) >= 0x80) DecodeRune(src_, cur_.offset(), len);
    return ErrorAt(t.pos, fmt::format("unexpected character {}", Quote(src_.substr(cur_.offset(), len))));
  }

 private:
  // Line breaks are not blanks here; they are left for Next to return as Newline tokens. A "#" or
  // "//" comment stops before its line break, so it still ends the item on its line, while a block
  // comment swallows any line breaks inside it.
  Error SkipBlanksAndComments() {
    while (!cur_.done()) {
      const char c = cur_.peek();
      if (IsBlank(c)) {
        cur_.advance();
      } else if (c == '#' || (c == '/' && cur_.peek(1) == '/')) {
        while (!cur_.done() && cur_.peek() != '\n') cur_.advance();
      } else if (c == '/' && cur_.peek(1) == '*') {
        const Pos start = cur_.pos();
        cur_.advance(2);
        while (!(cur_.peek() == '*' && cur_.peek(1) == '/')) {
          if (cur_.done()) return ErrorAt(start, "unterminated comment");
          cur_.advance();
        }
        cur_.advance(2);
      } else {
        break;
      }
    }
    return {};
  }

  Error Punct(Token& t, Tok kind) {
    t.kind = kind;
    // The text is the character itself so Describe can quote it.
    t.text = std::string(1, cur_.peek());
    cur_.advance();
    return {};
  }

  // Bytes taken by an identifier character at `off`: ASCII letters, digits,
  // '_', '-', '.', and any well-formed non-ASCII UTF-8 character. 0 if none.
  std::size_t IdentCharLength(std::size_t off, bool start) const {
    if (off >= src_.size()) return 0;
    const char c = src_[off];
    if (IsLetter(c)) return 1;
    if (!start && (IsDigit(c) || c == '-' || c == '.')) return 1;
    if (static_cast<unsigned char>(c) < 0x80) return 0;
    std::size_t len = 0;
    char32_t r = DecodeRune(src_, off, len);
    // A single byte decoded as U+FFFD is a malformed sequence and is not part of an identifier.
    return (r == 0xFFFD && len == 1) ? 0 : len;
  }
  // A first character must be a letter, '_' or non-ASCII; digits, '-' and '.' count only after it.
  std::size_t IdentStartLength() const { return IdentCharLength(cur_.offset(), true); }

  // The text is kept as written, e.g. "my-key.v2". true and false also arrive here as identifiers
  // and are told apart in Parser::Value.
  Error Ident(Token& t) {
    t.kind = Tok::Ident;
    const std::size_t start = cur_.offset();
    cur_.advance(IdentStartLength());
    while (std::size_t n = IdentCharLength(cur_.offset(), false)) cur_.advance(n);
    t.text = std::string(src_.substr(start, cur_.offset() - start));
    return {};
  }

  // Only scans the number. Octal digits, the value and its range are checked later by ParseInt or
  // ParseFloat against the text kept here.
  Error Number(Token& t) {
    t.kind = Tok::Int;
    const std::size_t start = cur_.offset();
    if (cur_.peek() == '-') cur_.advance();
    if (cur_.peek() == '0' && (cur_.peek(1) == 'x' || cur_.peek(1) == 'X')) {
      cur_.advance(2);
      // A "0x" with no hex digit fails at the token start, e.g. "a = 0x" fails at 1:5.
      if (!IsHex(cur_.peek())) return ErrorAt(t.pos, "invalid hexadecimal number");
      while (IsHex(cur_.peek())) cur_.advance();
    } else {
      while (IsDigit(cur_.peek())) cur_.advance();
      // The dot belongs to the number only when a digit follows it, so "1." ends the number at
      // "1".
      if (cur_.peek() == '.' && IsDigit(cur_.peek(1))) {
        t.kind = Tok::Float;
        cur_.advance();
        while (IsDigit(cur_.peek())) cur_.advance();
      }
      const char e = cur_.peek();
      const char sign = cur_.peek(1);
      // An exponent needs a digit, either directly or after a sign; otherwise the "e" is left to
      // lex as an identifier. advance(2) takes the "e" and the sign or first digit, and the loop
      // takes the rest, so "1.5e3" ends up a Float.
      if ((e == 'e' || e == 'E') &&
          (IsDigit(sign) || ((sign == '+' || sign == '-') && IsDigit(cur_.peek(2))))) {
        t.kind = Tok::Float;
        cur_.advance(2);
        while (IsDigit(cur_.peek())) cur_.advance();
      }
    }
    t.text = std::string(src_.substr(start, cur_.offset() - start));
    return {};
  }

  // A quoted string, unescaped. "$${" gives "${"; "${ ... }" is copied as
  // written up to its matching brace, quotes and backslashes included, so an
  // interpolation survives for whoever evaluates it.
  Error String(Token& t) {
    t.kind = Tok::String;
    cur_.advance();  // opening quote
    std::string& out = t.text;
    for (;;) {
      if (cur_.done() || cur_.peek() == '\n') return ErrorAt(t.pos, "unterminated string");
      const char c = cur_.peek();
      if (c == '"') {
        cur_.advance();
        return {};
      }
      if (c == '\\') {
        // On success Escape leaves the cursor after the whole escape.
        if (Error e = Escape(out, t.pos)) return e;
      } else if (c == '$' && cur_.peek(1) == '$' && cur_.peek(2) == '{') {
        // This branch is tested before the "${" one, so "$${x}" yields the literal "${x}" and its
        // braces are not tracked.
        out += "${";
        cur_.advance(3);
      } else if (c == '$' && cur_.peek(1) == '{') {
        out += "${";
        cur_.advance(2);
        // Only braces are counted. Backslashes inside the interpolation are copied unprocessed, so
        // ${"\n"} keeps its backslash, and the same single-line rule applies.
        for (int depth = 1; depth > 0;) {
          if (cur_.done() || cur_.peek() == '\n') return ErrorAt(t.pos, "unterminated string");
          const char d = cur_.peek();
          if (d == '{') ++depth;
          if (d == '}') --depth;
          out += d;
          cur_.advance();
        }
      } else {
        out += c;
        cur_.advance();
      }
    }
  }

  Error Escape(std::string& out, Pos string_start) {
    // On entry the cursor is on the backslash, c is the character after it, and `at` is where
    // errors about this escape point; e.g. "\q" in a = "\q" fails at 1:6.
    const Pos at = cur_.pos();
    const char c = cur_.peek(1);
    // A backslash as the last byte, or just before a line break, means the string never closes,
    // and this is reported at the opening quote.
    if (cur_.offset() + 1 >= src_.size() || c == '\n') {
      return ErrorAt(string_start, "unterminated string");
    }
    auto simple = [&](char v) {
      out += v;
      cur_.advance(2);
      return Error{};
    };
    switch (c) {
      case 'a':
        return simple('\a');
      case 'b':
        return simple('\b');
      case 'f':
        return simple('\f');
      case 'n':
        return simple('\n');
      case 'r':
        return simple('\r');
      case 't':
        return simple('\t');
      case 'v':
        return simple('\v');
      case '\\':
        return simple('\\');
      case '"':
        return simple('"');
      case '\'':
        return simple('\'');
      case 'x':
        return HexEscape(at, 2, out);
      case 'u':
        return HexEscape(at, 4, out);
      case 'U':
        return HexEscape(at, 8, out);
      default:
        break;
    }
    // Octal escapes take exactly three digits, the first being c: "\101" gives 65, while "\400" is
    // 256 and fails.
    if (c >= '0' && c <= '7') {
      int v = 0;
      for (std::size_t k = 1; k <= 3; ++k) {
        const char d = cur_.peek(k);
        if (d < '0' || d > '7') return ErrorAt(at, "invalid octal escape");
        v = v * 8 + (d - '0');
      }
      if (v > 255) return ErrorAt(at, "invalid octal escape");
      out += static_cast<char>(v);
      cur_.advance(4);
      return {};
    }
    std::size_t len = 1;
    if (static_cast<unsigned char>(c) >= 0x80) DecodeRune(src_, cur_.offset() + 1, len);
    return ErrorAt(at, fmt::format("unknown escape sequence {}",
                                   Quote("\\" + std::string(src_.substr(cur_.offset() + 1, len)))));
  }

  // \xNN is one byte; \uNNNN and \UNNNNNNNN are a Unicode character.
  Error HexEscape(Pos at, std::size_t digits, std::string& out) {
    char32_t v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char d = cur_.peek(2 + k);
      if (!IsHex(d))
        return ErrorAt(at, fmt::format("invalid escape: expected {} hexadecimal digits", digits));
      v = v * 16 + static_cast<char32_t>(HexValue(d));
    }
    if (digits == 2) {
      out += static_cast<char>(v);
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return ErrorAt(at, "invalid escape: not a Unicode character");
      }
      AppendUTF8(out, v);
    }
    cur_.advance(2 + digits);
    return {};
  }

  // <<ANCHOR or <<-ANCHOR, a line break, lines, then a line holding only the
  // anchor. With "-" the anchor line may be indented and the common
  // indentation of the text is removed.
  Error Heredoc(Token& t) {
    t.kind = Tok::String;
    t.heredoc = true;
    cur_.advance(2);
    const bool indented = cur_.peek() == '-';
    if (indented) cur_.advance();
    const std::size_t anchor_start = cur_.offset();
    // The anchor is made of identifier characters, with the first one under the start rule, so
    // "<<EOF" gives "EOF" and "<<" followed by a line break gives an empty anchor.
    while (std::size_t n = IdentCharLength(cur_.offset(), cur_.offset() == anchor_start)) {
      cur_.advance(n);
    }
    const std::string_view anchor = src_.substr(anchor_start, cur_.offset() - anchor_start);
    if (anchor.empty()) return ErrorAt(t.pos, "heredoc needs an anchor name after \"<<\"");
    // A CRLF after the anchor is accepted as well as a bare line break.
    if (cur_.peek() == '\r') cur_.advance();
    if (cur_.peek() != '\n') return ErrorAt(t.pos, "heredoc anchor must end its line");
    cur_.advance();

    std::vector<std::string_view> lines;
    for (;;) {
      if (cur_.done()) return ErrorAt(t.pos, fmt::format("unterminated heredoc {}", Quote(anchor)));
      const std::size_t start = cur_.offset();
      std::size_t end = src_.find('\n', start);
      if (end == std::string_view::npos) end = src_.size();
      std::string_view line = src_.substr(start, end - start);
      // The closing line is matched with its '\r' removed and, for "<<-", its leading spaces and
      // tabs. Body lines are stored whole, so in a CRLF file each body line keeps its '\r'.
      std::string_view bare = line;
      if (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
      std::string_view trimmed = bare;
      if (indented) {
        while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) {
          trimmed.remove_prefix(1);
        }
      }
      if (trimmed == anchor) {
        cur_.advance(line.size());  // leave the line break: it ends the item
        break;
      }
      lines.push_back(line);
      // The +1 steps over the line break after a body line.
      cur_.advance(line.size() + 1);
    }

    std::size_t strip = 0;
    // strip is the smallest count of leading spaces and tabs over lines that have other content.
    // Empty or blank lines, and lines holding only "\r", don't count, and if no line counts
    // nothing is stripped. E.g. "    x" and "      y" give strip 4 and the text "x\n  y\n".
    if (indented) {
      strip = std::numeric_limits<std::size_t>::max();
      for (std::string_view l : lines) {
        std::size_t n = 0;
        while (n < l.size() && (l[n] == ' ' || l[n] == '\t')) ++n;
        if (n < l.size() && l.substr(n) != "\r") strip = std::min(strip, n);
      }
      if (strip == std::numeric_limits<std::size_t>::max()) strip = 0;
    }
    for (std::string_view l : lines) {
      // Each space or tab counts as one to strip, and a blank line shorter than strip loses all of
      // its blanks.
      std::size_t n = 0;
      while (n < strip && n < l.size() && (l[n] == ' ' || l[n] == '\t')) ++n;
      t.text.append(l.substr(n));
      // Every line, the last included, ends with '\n'.
      t.text += '\n';
    }
    return {};
  }

  std::string_view src_;
  Cursor cur_;
};

// Integers as first-generation HCL reads them: decimal, 0x hexadecimal, and
// octal when a second digit follows a leading 0.
Result<std::int64_t> ParseInt(const Token& t) {
  // The sign is taken off first so the magnitude can be parsed unsigned.
  std::string_view s = t.text;
  const bool neg = !s.empty() && s.front() == '-';
  if (neg) s.remove_prefix(1);
  int base = 10;
  // "0x" needs at least one more character, which the lexer has already checked is a hex digit.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // 8 and 9 are rejected here, so "08" reports an invalid octal number instead of falling through
  // to the range error.
  if (base == 8 && s.find_first_of("89") != std::string_view::npos) {
    return Fail(ErrorAt(t.pos, fmt::format("invalid octal number {}", t.text)));
  }
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The magnitude may reach kMax+1 only for a negative number, since |INT64_MIN| is one more than
  // INT64_MAX. from_chars fails on anything beyond uint64, which is reported the same way.
  if (ec != std::errc() || mag > kMax + (neg ? 1 : 0)) {
    return Fail(ErrorAt(t.pos, fmt::format("integer {} out of range", t.text)));
  }
  if (!neg) return static_cast<std::int64_t>(mag);
  // Negating 2^63 as an int64 would overflow, so that one magnitude maps straight to the minimum,
  // e.g. "-9223372036854775808".
  return mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
}

Result<double> ParseFloat(const Token& t) {
  double v = 0;
  auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
  // Any from_chars failure or leftover text is reported as out of range, e.g. "1e999".
  if (ec != std::errc() || p != t.text.data() + t.text.size()) {
    return Fail(ErrorAt(t.pos, fmt::format("number {} out of range", t.text)));
  }
  return v;
}

// Recursive descent with one token of look-ahead in tok_. Each method starts with the first token
// of its construct current and leaves the token after it current. depth_ counts the lists and
// objects open at the moment.
class Parser {
 public:
  explicit Parser(std::string_view src) : lex_(src) {}

  // Advance primes tok_ before anything is read. The top-level object is placed at 1:1 whatever
  // comes first, and its `open` position is unused because its closer is end of file.
  Result<std::shared_ptr<const Node>> Document() {
    if (Error e = Advance()) return Fail(e);
    auto doc = std::make_shared<Node>();
    doc->kind = Node::Kind::Object;
    doc->pos = {1, 1};
    if (Error e = ObjectBody(*doc, /*top=*/true, {})) return Fail(e);
    return doc;
  }

 private:
  Error Advance() { return lex_.Next(tok_); }

  // Used where line breaks carry no meaning: before an item, after "=", and around list elements.
  Error SkipNewlines() {
    while (tok_.kind == Tok::Newline) {
      if (Error e = Advance()) return e;
    }
    return {};
  }

  Error Unexpected(std::string_view expected) const {
    return ErrorAt(tok_.pos, fmt::format("expected {}, found {}", expected, Describe(tok_)));
  }

  // Items up to the end of the document (top) or up to the "}" that closes
  // the object opened at `open`, which is left as the current token.
  Error ObjectBody(Node& obj, bool top, Pos open) {
    // One "," or line break is consumed after each item, and further blank lines are skipped at
    // the top of the loop, so a trailing comma before the closer is allowed. Items on one line
    // need a comma, e.g. "a = 1 b = 2" fails at "b".
    const Tok closer = top ? Tok::Eof : Tok::RBrace;
    for (;;) {
      if (Error e = SkipNewlines()) return e;
      if (tok_.kind == closer) return {};
      // Only nested objects get here, since for the top level end of file is the closer.
      if (tok_.kind == Tok::Eof) {
        return ErrorAt(tok_.pos, fmt::format("expected \"}}\" to close the object opened at {}:{}, "
                                             "found end of file",
                                             open.line, open.column));
      }
      if (Error e = ItemInto(obj)) return e;
      if (tok_.kind == Tok::Comma || tok_.kind == Tok::Newline) {
        if (Error e = Advance()) return e;
      } else if (tok_.kind != closer) {
        return Unexpected("a new line or \",\" after the item");
      }
    }
  }

  // Collects keys until something else appears; a heredoc is a String token but is not taken as a
  // key. One key with "=" is an attribute whose value may start on a later line. One or more keys
  // with "{" is a block, so both samlConfig = {} and cluster "c1" "extra" { give an Object. The
  // item's pos is that of its first key.
  Error ItemInto(Node& obj) {
    Item item;
    item.pos = tok_.pos;
    while ((tok_.kind == Tok::Ident || tok_.kind == Tok::String) && !tok_.heredoc) {
      // Moving the text out is fine because the next Advance resets tok_.
      item.keys.push_back(std::move(tok_.text));
      if (Error e = Advance()) return e;
    }
    if (item.keys.empty()) return Unexpected("a key");
    Result<std::shared_ptr<const Node>> value;
    if (tok_.kind == Tok::Assign && item.keys.size() == 1) {
      if (Error e = Advance()) return e;
      if (Error e = SkipNewlines()) return e;
      value = Value();
    } else if (tok_.kind == Tok::LBrace) {
      value = Object();
    } else {
      return Unexpected(item.keys.size() == 1 ? "\"=\" or \"{\" after the key"
                                              : "\"{\" after the block labels");
    }
    if (!value) return value.error();
    item.value = std::move(*value);
    obj.items.push_back(std::move(item));
    return {};
  }

  // Scalars are consumed by the Advance at the end, while List and Object consume their own
  // closing token and so return directly. Int and Float keep their source text in str beside the
  // value, e.g. "0x1F" with i = 31.
  Result<std::shared_ptr<const Node>> Value() {
    auto n = std::make_shared<Node>();
    n->pos = tok_.pos;
    switch (tok_.kind) {
      case Tok::String:
        n->kind = Node::Kind::String;
        n->str = std::move(tok_.text);
        break;
      case Tok::Int: {
        auto v = ParseInt(tok_);
        if (!v) return Fail(v.error());
        n->kind = Node::Kind::Int;
        n->i = *v;
        n->str = std::move(tok_.text);
        break;
      }
      case Tok::Float: {
        auto v = ParseFloat(tok_);
        if (!v) return Fail(v.error());
        n->kind = Node::Kind::Float;
        n->f = *v;
        n->str = std::move(tok_.text);
        break;
      }
      case Tok::Ident:
        // Any other identifier is a wrong value, e.g. "port = eighty".
        if (tok_.text != "true" && tok_.text != "false") return Fail(Unexpected("a value"));
        n->kind = Node::Kind::Bool;
        n->b = tok_.text == "true";
        break;
      case Tok::LBrack:
        return List();
      case Tok::LBrace:
        return Object();
      default:
        return Fail(Unexpected("a value"));
    }
    if (Error e = Advance()) return Fail(e);
    return n;
  }

  // The check runs before the opening token is consumed, so the error points at the bracket or
  // brace that goes one level too deep. E.g. "a = " followed by 1001 "[" fails at column 1005.
  Error Enter() {
    if (++depth_ > kMaxDepth) {
      return ErrorAt(tok_.pos, fmt::format("nesting deeper than {} levels", kMaxDepth));
    }
    return {};
  }

  Result<std::shared_ptr<const Node>> Object() {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::Object;
    n->pos = tok_.pos;
    if (Error e = Enter()) return Fail(e);
    if (Error e = Advance()) return Fail(e);
    // ObjectBody stops on the "}", which the next Advance consumes.
    if (Error e = ObjectBody(*n, /*top=*/false, n->pos)) return Fail(e);
    if (Error e = Advance()) return Fail(e);  // the "}"
    --depth_;
    return n;
  }

  // Line breaks are allowed around every element and a trailing comma before "]" is accepted, but
  // elements need a comma between them, e.g. "[1 2]" fails at the 2.
  Result<std::shared_ptr<const Node>> List() {
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::List;
    n->pos = tok_.pos;
    if (Error e = Enter()) return Fail(e);
    if (Error e = Advance()) return Fail(e);
    for (;;) {
      if (Error e = SkipNewlines()) return Fail(e);
      if (tok_.kind == Tok::RBrack) break;
      auto v = Value();
      if (!v) return v;
      n->list.push_back(std::move(*v));
      if (Error e = SkipNewlines()) return Fail(e);
      if (tok_.kind == Tok::RBrack) break;
      if (tok_.kind != Tok::Comma) return Fail(Unexpected("\",\" or \"]\" after a list element"));
      if (Error e = Advance()) return Fail(e);
    }
    if (Error e = Advance()) return Fail(e);  // the "]"
    --depth_;
    return n;
  }

  Lexer lex_;
  Token tok_;
  int depth_ = 0;
};

}  // namespace

namespace internal {

// Builds a fresh Parser per call, so no state carries over between documents.
Result<std::shared_ptr<const Node>> ParseNative(std::string_view text) {
  return Parser(text).Document();
}

}  // namespace internal

Result<std::shared_ptr<const Node>> Parse(std::string_view text) {
  // A byte-order mark some editors put first is not part of the document.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Only the first non-blank byte decides. "{" sends the text to the JSON reader; anything else,
  // including a comment or an empty text, goes to the native reader. A native document cannot
  // start with "{" anyway, since each top-level item must begin with a key.
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    if (c == '{') return internal::ParseJSON(text);
    break;
  }
  return internal::ParseNative(text);
}

}  // namespace pavlet::hcl
