// Decoding helpers: finding a field's items and checking the kind of value
// they hold. Records are filled by their own code, one call per field.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/util/errors/strings.h"
#include "platform/util/hcl/hcl.h"
#include "platform/util/hcl/internal.h"

namespace pavlet::hcl {
namespace {

using internal::ErrorAt;
using internal::QuoteShort;

// Exact spelling first; only when nothing matches, ASCII case is ignored.
// (Items without keys or values never come from Parse; they are skipped so
// that a tree built by hand cannot crash the lookup.)
std::vector<const Item*> Lookup(const Node& obj, std::string_view key) {
  // The loop condition stops after pass 0 whenever it found anything. For key "port" with items
  // Port, port and PORT, only the lowercase one is returned. Only when nothing is spelled exactly
  // does pass 1 collect every match that ignores ASCII case, in document order.
  std::vector<const Item*> found;
  for (int pass = 0; pass < 2 && found.empty(); ++pass) {
    for (const Item& it : obj.items) {
      if (it.keys.empty() || !it.value) continue;
      if (pass == 0 ? it.keys.front() == key : EqualFold(it.keys.front(), key)) {
        found.push_back(&it);
      }
    }
  }
  return found;
}

const Node* LastValue(const Node& obj, std::string_view key) {
  auto found = Lookup(obj, key);
  // Lookup keeps document order, so back() is the last occurrence: `port = 2` followed by `port =
  // 4` yields the node holding 4.
  return found.empty() ? nullptr : found.back()->value.get();
}

// Error text for a value: strings are quoted and cut short by QuoteShort, and numbers show the
// literal as written, so 1.5 prints as "1.5 (number)".
std::string Describe(const Node& v) {
  switch (v.kind) {
    case Node::Kind::String:
      return QuoteShort(v.str) + " (string)";
    case Node::Kind::Int:
      return v.str + " (integer)";
    case Node::Kind::Float:
      return v.str + " (number)";
    case Node::Kind::Bool:
      return v.b ? "true (boolean)" : "false (boolean)";
    case Node::Kind::List:
      return "a list";
    case Node::Kind::Object:
      return "a block";
  }
  return "a value";
}

// The position is the value's, not the key's. In `port = "eighty"` that is 1:8, where the quote
// starts.
Error WrongKind(const Node& v, std::string_view field_kind, std::string_view key) {
  return ErrorAt(v.pos,
                 fmt::format("cannot decode {} into {} field {}", Describe(v), field_kind, Quote(key)));
}

Error DecodeString(const Node& v, std::string_view key, std::string& out) {
  // Int and Float values are taken as their literal text, so `host = 5` gives "5". Bool, List and
  // Object values are errors.
  if (v.kind != Node::Kind::String && v.kind != Node::Kind::Int && v.kind != Node::Kind::Float) {
    return WrongKind(v, "string", key);
  }
  out = v.str;
  return {};
}

// A quoted number is accepted when it is a plain decimal integer, as a
// hand-written file may quote a port.
Error DecodeInt(const Node& v, std::string_view key, std::int64_t& out) {
  if (v.kind == Node::Kind::Int) {
    out = v.i;
    return {};
  }
  if (v.kind == Node::Kind::String) {
    std::string_view s = v.str;
    // std::from_chars rejects a leading '+', so it is stripped here. A leading '-' is left for
    // from_chars to read.
    if (s.starts_with('+')) s.remove_prefix(1);
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // All three tests are needed. from_chars stops at the first non-digit, so "12 " reads 12 but
    // leaves p short of the end. An empty or "+"-only string is refused explicitly. A value beyond
    // int64 sets ec to result_out_of_range.
    if (!s.empty() && ec == std::errc() && p == s.data() + s.size()) {
      out = n;
      return {};
    }
  }
  // Float, Bool, List, Object and non-numeric strings all end here.
  return WrongKind(v, "integer", key);
}

Error BlockErrorAt(Pos pos, std::string_view name, std::string_view what) {
  return ErrorAt(pos, fmt::format("block {} {}", Quote(name), what));
}

// The labelled blocks held by one object written as `name = { lbl = {...} }`
// or its JSON equivalent: each inner item is one block.
Error LabelledBlocksOf(const Item& outer, const Node& obj, std::vector<Block>& out) {
  // keys is non-empty because Lookup skips items without keys.
  const std::string& name = outer.keys.front();
  // `cluster {}` asked for with labels has nothing inside to take a label from. The error is
  // placed at the outer item.
  if (obj.items.empty()) return BlockErrorAt(outer.pos, name, "has no label");
  for (const Item& inner : obj.items) {
    // An inner item that is not an object means the outer object was an unlabelled body, such as
    // `cluster { name = "x" }`. It is reported as a missing label at the outer item, so the
    // message reads At 2:1.
    if (inner.keys.empty() || !inner.value || inner.value->kind != Node::Kind::Object) {
      return BlockErrorAt(outer.pos, name, "has no label");
    }
    // `cluster = { a "b" {} }` gives the inner item keys {a, b}. That error is placed at the inner
    // item, at 1:13.
    if (inner.keys.size() > 1) {
      return BlockErrorAt(inner.pos, name, fmt::format("takes one label, found {}", inner.keys.size()));
    }
    out.push_back(Block{inner.keys.front(), inner.value.get(), inner.pos});
  }
  return {};
}

Error BlocksOf(const Item& it, bool want_label, std::vector<Block>& out) {
  const std::string& name = it.keys.front();
  const Node& v = *it.value;
  // Every key after the first is a label. keys is non-empty as guaranteed by Lookup.
  const std::size_t labels = it.keys.size() - 1;
  // With want_label=false, `cluster "c1" {}` has 1 label against a limit of 0, so it fails with
  // "takes no label, found 1".
  if (labels > (want_label ? 1u : 0u)) {
    return BlockErrorAt(it.pos, name,
                        fmt::format("takes {}, found {}", want_label ? "one label" : "no label", labels));
  }
  auto not_a_block = [&](const Node& n) {
    return ErrorAt(n.pos, fmt::format("cannot decode {} into block {}", Describe(n), Quote(name)));
  };
  // This is reached only with want_label, for the native `name "lbl" {...}` form, whose label is
  // the second key.
  if (labels == 1) {
    if (v.kind != Node::Kind::Object) return not_a_block(v);
    out.push_back(Block{it.keys[1], &v, it.pos});
    return {};
  }
  // With no key label, the bodies are either the object itself or each object in a list.
  std::vector<const Node*> bodies;
  if (v.kind == Node::Kind::Object) {
    bodies.push_back(&v);
  } else if (v.kind == Node::Kind::List) {
    for (const auto& e : v.list) {
      // Null entries are skipped rather than dereferenced.
      if (!e) continue;
      if (e->kind != Node::Kind::Object) return not_a_block(*e);
      bodies.push_back(e.get());
    }
  } else {
    return not_a_block(v);
  }
  for (const Node* b : bodies) {
    // With labels wanted, each inner item of each body becomes one block. Thus `{"cluster":
    // [{"c1":{}}, {"c2":{}}]}` yields c1 then c2.
    if (want_label) {
      if (Error e = LabelledBlocksOf(it, *b, out)) return e;
    } else {
      out.push_back(Block{"", b, b->pos});
    }
  }
  return {};
}

}  // namespace

// A missing key returns an empty Error and leaves out unchanged.
Error GetString(const Node& obj, std::string_view key, std::string& out) {
  const Node* v = LastValue(obj, key);
  return v ? DecodeString(*v, key, out) : Error{};
}

Error GetInt(const Node& obj, std::string_view key, std::int64_t& out) {
  const Node* v = LastValue(obj, key);
  return v ? DecodeInt(*v, key, out) : Error{};
}

Error GetBool(const Node& obj, std::string_view key, bool& out) {
  const Node* v = LastValue(obj, key);
  if (!v) return {};
  if (v->kind != Node::Kind::Bool) return WrongKind(*v, "boolean", key);
  out = v->b;
  return {};
}

Error GetOptString(const Node& obj, std::string_view key, std::optional<std::string>& out) {
  const Node* v = LastValue(obj, key);
  if (!v) return {};
  // The value is decoded into a local first, so a wrong kind leaves the optional as it was.
  std::string s;
  if (Error e = DecodeString(*v, key, s)) return e;
  out = std::move(s);
  return {};
}

Error GetOptInt(const Node& obj, std::string_view key, std::optional<std::int64_t>& out) {
  const Node* v = LastValue(obj, key);
  if (!v) return {};
  std::int64_t n = 0;
  if (Error e = DecodeInt(*v, key, n)) return e;
  out = n;
  return {};
}

Result<std::vector<Block>> GetBlocks(const Node& obj, std::string_view key, bool want_label) {
  std::vector<Block> out;
  // Every matching item contributes, not only the last; two native `cluster "cN" {}` items give
  // two blocks. The first error discards everything collected so far.
  for (const Item* it : Lookup(obj, key)) {
    if (Error e = BlocksOf(*it, want_label, out)) return Fail(e);
  }
  return out;
}

// Because this asks for blocks without labels, `name {}`, `name = {...}` and a JSON list of
// objects are all accepted. The last body wins.
Result<const Node*> GetObject(const Node& obj, std::string_view key) {
  auto blocks = GetBlocks(obj, key, /*want_label=*/false);
  if (!blocks) return Fail(blocks.error());
  // The cast gives the return a const Node* rather than std::nullptr_t.
  if (blocks->empty()) return static_cast<const Node*>(nullptr);
  return blocks->back().body;
}

}  // namespace pavlet::hcl
