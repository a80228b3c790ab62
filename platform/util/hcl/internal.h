// Helpers shared by the reader's translation units; not part of the module's
// interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/util/hcl/hcl.h"

namespace pavlet::hcl::internal {

// "At LINE:COL: message", with a call stack.
Error ErrorAt(Pos pos, std::string_view message);

// `s` quoted for a message, cut short (on a character boundary) when long, so
// that one huge value cannot flood an error text.
std::string QuoteShort(std::string_view s);

// The two document forms; Parse() picks one by the first non-blank character.
Result<std::shared_ptr<const Node>> ParseNative(std::string_view text);
Result<std::shared_ptr<const Node>> ParseJSON(std::string_view text);

// Tracks line and column while a reader walks forward through the text.
// Columns count characters: UTF-8 continuation bytes do not advance them.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  std::size_t offset() const { return off_; }
  Pos pos() const { return {line_, column_}; }
  bool done() const { return off_ >= text_.size(); }
  // The byte `ahead` places on, or '\0' past the end (NUL is never valid
  // where the callers look ahead, so it doubles as "nothing").
  char peek(std::size_t ahead = 0) const { return off_ + ahead < text_.size() ? text_[off_ + ahead] : '\0'; }
  void advance(std::size_t n = 1) {
    for (; n > 0 && off_ < text_.size(); --n, ++off_) {
      auto c = static_cast<unsigned char>(text_[off_]);
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column_;
      }
    }
  }

 private:
  std::string_view text_;
  std::size_t off_ = 0;
  int line_ = 1;
  int column_ = 1;
};

}  // namespace pavlet::hcl::internal
