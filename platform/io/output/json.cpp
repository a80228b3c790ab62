/*
 * Writes JSON text into one string. AppendJsonString escapes strings, and JsonWriter tracks open
 * containers on a stack to place commas, line breaks and indentation. MarshalJSON runs a writer
 * callback in two-space indented form and turns misuse or an unfinished value into an error.
 */
#include "platform/io/output/json.h"

#include <array>
#include <charconv>

#include "platform/util/errors/strings.h"

namespace pavlet::output {
namespace {

// ASCII bytes copied without escaping.
constexpr std::array<bool, 128> kSafe = [] {
  // Bytes 0x20 to 0x7F are copied as is, except the quote, the backslash and the three
  // HTML-sensitive characters.
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 128; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

template <class T>
void appendNumber(std::string& out, T value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  // Safe bytes are not copied one by one; flush appends the pending run from start to i in one go
  // before an escape is written.
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    std::size_t len;
    char32_t r = DecodeRune(s, i, len);
    // A one-byte replacement rune marks a byte that is not valid UTF-8. Only that byte is
    // replaced, and decoding resumes at the next one.
    if (r == 0xFFFD && len == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but they end a line in JavaScript source.
      flush();
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += len;
      continue;
    }
    // Valid multi-byte sequences join the pending run and are copied unchanged.
    i += len;
  }
  flush();
  out.push_back('"');
}

JsonWriter::JsonWriter(int indent) : indent_(indent < 0 ? 0 : indent) {
  out_.reserve(256);
  stack_.reserve(8);
}

void JsonWriter::misuse(std::string_view what) {
  if (error_) return;
  error_ = Errorf("invalid JSON writer use: {}", what);
}

void JsonWriter::newline(std::size_t depth) {
  if (indent_ == 0) return;
  out_.push_back('\n');
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

bool JsonWriter::beforeValue(const char* what) {
  if (stack_.empty()) {
    if (written_) {
      misuse(fmt::format("{} after the top-level value", what));
      return false;
    }
    written_ = true;
    return true;
  }
  Level& top = stack_.back();
  if (top.kind == Kind::kObject) {
    // Key has already placed the comma and line break, so a value inside an object only clears
    // after_key_.
    if (!after_key_) {
      misuse(fmt::format("{} where a key is due", what));
      return false;
    }
    after_key_ = false;
    return true;
  }
  // In an array each element after the first gets a comma, then its own line at the array's depth.
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  newline(stack_.size());
  return true;
}

JsonWriter& JsonWriter::BeginObject() {
  // The result is ignored: on misuse the bracket is still written, and only error() records the
  // problem.
  beforeValue("object");
  out_.push_back('{');
  stack_.push_back({Kind::kObject});
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue("array");
  out_.push_back('[');
  stack_.push_back({Kind::kArray});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  if (stack_.empty() || stack_.back().kind != Kind::kObject || after_key_) {
    misuse("EndObject without a matching BeginObject or after a key");
    return *this;
  }
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // An empty container gets no line break, giving {}. Otherwise the closing brace sits at the
  // parent's depth, so a top-level object ends with a line feed and then }.
  if (!empty) newline(stack_.size());
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  if (stack_.empty() || stack_.back().kind != Kind::kArray) {
    misuse("EndArray without a matching BeginArray");
    return *this;
  }
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline(stack_.size());
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (stack_.empty() || stack_.back().kind != Kind::kObject || after_key_) {
    misuse("key outside an object or after another key");
    return *this;
  }
  Level& top = stack_.back();
  if (!top.empty) out_.push_back(',');
  top.empty = false;
  newline(stack_.size());
  AppendJsonString(out_, key);
  out_.push_back(':');
  if (indent_ != 0) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  beforeValue("string");
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  beforeValue("number");
  appendNumber(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t value) {
  beforeValue("number");
  appendNumber(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  beforeValue("boolean");
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue("null");
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  beforeValue("raw value");
  out_ += json;
  return *this;
}

std::string JsonWriter::Take() {
  if (!stack_.empty()) misuse("Take with unclosed containers");
  std::string out = std::move(out_);
  // A moved-from string is valid but unspecified, so it is cleared explicitly; error_ is not
  // reset.
  out_.clear();
  stack_.clear();
  after_key_ = false;
  written_ = false;
  return out;
}

Result<std::string> MarshalJSON(const std::function<void(JsonWriter&)>& write) {
  JsonWriter w(2);
  write(w);
  // Incompleteness is checked first so that a misuse which caused it is the error reported. With
  // no misuse, for example when nothing was written, the generic text is used.
  if (!w.complete()) return Fail(w.error() ? w.error() : Errorf("JSON value incomplete"));
  // A complete value can still carry a misuse, such as a second top-level value.
  if (w.error()) return Fail(w.error());
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

Result<std::string> MarshalJSON(const JsonMarshaler& value) {
  return MarshalJSON([&](JsonWriter& w) { value.MarshalTo(w); });
}

}  // namespace pavlet::output
