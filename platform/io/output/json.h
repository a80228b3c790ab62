// JSON writing for everything the program prints or serves as JSON.
//
// JsonWriter appends one JSON text into a single std::string. Compact form
// (indent 0) has no white space at all: {"a":1,"b":[1]}. Indented form puts
// one member or element per line, `indent` spaces per level, ": " after
// keys, and writes empty containers as {} and []:
//   {
//     "a": 1,
//     "b": [
//       1
//     ]
//   }
// Members come out in the order they are written, so a record's declaration
// order is kept by writing its fields in order.
//
// Strings are escaped HTML-safely: \" and \\, \n \r \t, other bytes below
// 0x20 as \u00XX, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 as
// \u2028 \u2029, and each byte that is not part of valid UTF-8 as \ufffd.
// Everything else is copied as is.
//
// Misuse (a key outside an object, a value where a key is due, an End that
// does not match, Take with containers still open) does not crash: the
// writer keeps going and error() reports the first misuse. MarshalJSON turns
// that into its error result.
//
// A JsonWriter is not thread-safe; use one per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/errors/errors.h"

namespace pavlet::output {

class JsonWriter {
 public:
  explicit JsonWriter(int indent = 0);

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Uint(std::uint64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A value that is already JSON text, copied unchanged. In indented form it
  // is not re-indented.
  JsonWriter& Raw(std::string_view json);

  // The first misuse, or an empty error. It stays set across Take.
  const pavlet::Error& error() const { return error_; }
  // True once one complete top-level value has been written.
  bool complete() const { return stack_.empty() && written_; }

  // Hands over the text written so far and starts afresh.
  std::string Take();

 private:
  enum class Kind : std::uint8_t { kObject, kArray };
  struct Level {
    Kind kind;
    bool empty = true;
  };

  // Places the separator and indentation before a value; false on misuse.
  bool beforeValue(const char* what);
  void newline(std::size_t depth);
  void misuse(std::string_view what);

  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  bool written_ = false;
  pavlet::Error error_;
};

// Appends `s` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// A record that writes itself as one JSON value.
class JsonMarshaler {
 public:
  virtual ~JsonMarshaler() = default;
  virtual void MarshalTo(JsonWriter& w) const = 0;
};

// The indented form (two spaces per level) followed by one line feed, as
// command results print it. Fails when the value misuses the writer.
Result<std::string> MarshalJSON(const JsonMarshaler& value);
Result<std::string> MarshalJSON(const std::function<void(JsonWriter&)>& write);

}  // namespace pavlet::output
