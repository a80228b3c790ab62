// The JSON form. Boost.JSON's event parser validates the text and calls a
// builder that makes the same tree as the native reader. It does not go
// through boost::json::value, which would merge repeated keys and drop
// positions; instead it keeps its own cursor over the (already validated)
// text so that every node gets its line and column for decoding errors.

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/util/hcl/hcl.h"
#include "platform/util/hcl/internal.h"

namespace pavlet::hcl::internal {
namespace {

namespace json = boost::json;

class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit TreeBuilder(std::string_view src) : src_(src), cur_(src) {}

  std::shared_ptr<const Node> root() const { return root_; }
  // An error of our own (the parser only knows that the handler refused).
  const Error& refusal() const { return refusal_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) { return Open(Node::Kind::Object); }
  bool on_object_end(std::size_t, json::error_code&) { return Close(); }
  bool on_array_begin(json::error_code&) { return Open(Node::Kind::List); }
  bool on_array_end(std::size_t, json::error_code&) { return Close(); }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    auto n = Make(Node::Kind::String);
    SkipString();
    n->str = std::move(text_);
    text_.clear();
    return Attach(std::move(n));
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    SkipSeparators();
    Frame& f = stack_.back();
    f.key_pos = cur_.pos();
    f.key = std::move(text_);
    text_.clear();
    SkipString();
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t v, json::string_view, json::error_code&) {
    auto n = Make(Node::Kind::Int);
    n->i = v;
    n->str = SkipNumber();
    return Attach(std::move(n));
  }
  // Integers are int64 everywhere in this program, as in the native form.
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) {
    SkipSeparators();
    const Pos at = cur_.pos();
    return Refuse(at, fmt::format("integer {} out of range", SkipNumber()), ec);
  }
  bool on_double(double v, json::string_view, json::error_code& ec) {
    auto n = Make(Node::Kind::Float);
    n->f = v;
    n->str = SkipNumber();
    if (!std::isfinite(v)) return Refuse(n->pos, fmt::format("number {} out of range", n->str), ec);
    return Attach(std::move(n));
  }
  bool on_bool(bool v, json::error_code&) {
    auto n = Make(Node::Kind::Bool);
    n->b = v;
    cur_.advance(v ? 4 : 5);
    return Attach(std::move(n));
  }
  // A null stands for an absent value: the key it was under is forgotten.
  bool on_null(json::error_code&) {
    SkipSeparators();
    cur_.advance(4);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  struct Frame {
    std::shared_ptr<Node> node;
    std::string key;  // Object: the key whose value comes next
    Pos key_pos;
  };

  bool Refuse(Pos at, std::string_view message, json::error_code& ec) {
    refusal_ = ErrorAt(at, message);
    ec = json::error::exception;  // any code: ParseJSON reports refusal_ instead
    return false;
  }

  // Between two tokens of valid JSON there is only white space, ":" and ",".
  void SkipSeparators() {
    for (;;) {
      const char c = cur_.peek();
      if (cur_.done() || !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == ',')) {
        return;
      }
      cur_.advance();
    }
  }

  void SkipString() {
    cur_.advance();  // opening quote
    while (!cur_.done() && cur_.peek() != '"') cur_.advance(cur_.peek() == '\\' ? 2 : 1);
    cur_.advance();
  }

  std::string SkipNumber() {
    SkipSeparators();
    const std::size_t start = cur_.offset();
    for (;;) {
      const char c = cur_.peek();
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
      cur_.advance();
    }
    return std::string(src_.substr(start, cur_.offset() - start));
  }

  // A node positioned at the next token (numbers move the cursor themselves).
  std::shared_ptr<Node> Make(Node::Kind kind) {
    SkipSeparators();
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->pos = cur_.pos();
    return n;
  }

  bool Open(Node::Kind kind) {
    auto n = Make(kind);
    cur_.advance();  // "{" or "["
    stack_.push_back(Frame{std::move(n), {}, {}});
    return true;
  }

  bool Close() {
    SkipSeparators();
    cur_.advance();  // "}" or "]"
    std::shared_ptr<Node> n = std::move(stack_.back().node);
    stack_.pop_back();
    return Attach(std::move(n));
  }

  bool Attach(std::shared_ptr<Node> n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return true;
    }
    Frame& f = stack_.back();
    if (f.node->kind == Node::Kind::Object) {
      f.node->items.push_back(Item{{std::move(f.key)}, std::move(n), f.key_pos});
      f.key.clear();
    } else {
      f.node->list.push_back(std::move(n));
    }
    return true;
  }

  std::string_view src_;
  Cursor cur_;
  std::vector<Frame> stack_;
  std::string text_;
  std::shared_ptr<const Node> root_;
  Error refusal_;
};

Pos PosAt(std::string_view text, std::size_t offset) {
  Cursor c(text);
  c.advance(offset);
  return c.pos();
}

}  // namespace

Result<std::shared_ptr<const Node>> ParseJSON(std::string_view text) {
  json::parse_options opt;
  opt.max_depth = kMaxDepth;
  json::basic_parser<TreeBuilder> p(opt, text);
  json::error_code ec;
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (p.handler().refusal()) return Fail(p.handler().refusal());
    return Fail(ErrorAt(PosAt(text, used), ec.message()));
  }
  // The event parser stops after the top-level value; what follows it may
  // only be white space.
  const std::size_t rest = text.find_first_not_of(" \t\n\r", used);
  if (rest != std::string_view::npos) {
    return Fail(ErrorAt(PosAt(text, rest), json::error_code(json::error::extra_data).message()));
  }
  auto root = p.handler().root();
  if (!root || root->kind != Node::Kind::Object) {
    // Parse() only sends text that starts with "{", so this cannot happen.
    return Fail(ErrorAt({1, 1}, "expected a JSON object"));
  }
  return root;
}

}  // namespace pavlet::hcl::internal
