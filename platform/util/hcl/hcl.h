// HCL (first generation): a reader into a small tree, decoding helpers that
// callers use to fill their own records, and a writer whose layout is fixed
// because other programs read the files it makes.
//
// Reader. Parse() takes a whole document. When its first non-white-space
// character is "{", the document is read as JSON; otherwise as native HCL:
// comments (#, //, /* */), `key = value` assignments, blocks
// (`name "label" { ... }`, `name { ... }`, `name = { ... }`), quoted strings
// with backslash escapes, heredocs (<<EOF, <<-EOF), integers (decimal, 0x hex,
// 0-prefixed octal), floats, the bare words true and false, lists and nested
// objects. Items are separated by line breaks or commas. Inside a quoted
// string "$${" reads as "${", and a "${ ... }" sequence is kept literally.
// An empty or all-white-space document is an empty Object. Nesting deeper than
// kMaxDepth lists/objects is refused, so no input can exhaust the stack.
//
// Errors: every reader and decoding error reads "At LINE:COL: ..." with a
// 1-based line and a 1-based column counted in characters (UTF-8 sequences
// count once), and carries a call stack. Nothing here throws or aborts on bad
// input.
//
// Writer. Render() lays out the items a caller built; values and labels are
// written exactly as given, so the caller quotes and escapes them.
//
// Thread safety: all functions are pure; a parsed tree is immutable and may be
// shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/errors/errors.h"

namespace pavlet::hcl {

// Lists and objects may nest this deep; deeper input is an error.
inline constexpr int kMaxDepth = 1000;

struct Pos {
  int line = 0;  // 1-based; 0 when unknown
  int column = 0;
};

struct Node;

// One entry of an Object. `a = 1` has keys {"a"}; `cluster "c1" { }` has keys
// {"cluster", "c1"} and an Object value. In the JSON form every item has one key.
struct Item {
  std::vector<std::string> keys;
  std::shared_ptr<const Node> value;
  Pos pos;  // of the first key
};

struct Node {
  enum class Kind { String, Int, Float, Bool, List, Object };
  Kind kind = Kind::Object;
  Pos pos;             // where the value starts
  std::string str;     // String: the unescaped text; Int/Float: the literal as written
  std::int64_t i = 0;  // Int
  double f = 0;        // Float
  bool b = false;      // Bool
  std::vector<std::shared_ptr<const Node>> list;  // List
  std::vector<Item> items;                        // Object, in document order
};

// The document as an Object node. A JSON null is dropped (as if absent).
Result<std::shared_ptr<const Node>> Parse(std::string_view text);

// ---- Decoding -------------------------------------------------------------
//
// A field's items are those whose first key equals `key` exactly or, when
// there are none, those whose first key equals it ignoring ASCII case. For a
// scalar the last such item wins. A missing key leaves `out` untouched and is
// not an error. A value of the wrong kind is an error naming the value, the
// field and the value's position, e.g.
//   At 2:27: cannot decode "true" (string) into boolean field "disableClusterMutations"
// `obj` must be an Object node; other kinds have no items and decode nothing.

// Accepts a String, or an Int/Float as its literal text.
Error GetString(const Node& obj, std::string_view key, std::string& out);
// Accepts an Int, or a String holding a decimal integer.
Error GetInt(const Node& obj, std::string_view key, std::int64_t& out);
// Accepts only the bare words true and false.
Error GetBool(const Node& obj, std::string_view key, bool& out);
// As above; a present key sets the optional, a missing key leaves it as it was.
Error GetOptString(const Node& obj, std::string_view key, std::optional<std::string>& out);
Error GetOptInt(const Node& obj, std::string_view key, std::optional<std::int64_t>& out);

struct Block {
  std::string label;  // empty when blocks were asked for without labels
  const Node* body;   // an Object node, owned by the parsed tree
  Pos pos;
};

// Every block of `key`, in document order, whatever form it was written in:
//   name "lbl" { ... }                             native, label from the second key
//   name = { lbl = { ... } }, JSON {"name": {"lbl": {...}}}   each inner item is a block
//   JSON {"name": [{"lbl": {...}}, ...]}            a list of such objects
// With want_label=false a body is the object itself, or each object of a list.
// Errors (with positions): a labelled block without a label, a block with more
// labels than asked for, a body that is not an object.
Result<std::vector<Block>> GetBlocks(const Node& obj, std::string_view key, bool want_label);

// A nested optional record: nullptr when absent, the (last) block's body when
// present, even an empty one. Errors as GetBlocks with want_label=false.
Result<const Node*> GetObject(const Node& obj, std::string_view key);

// ---- Writing --------------------------------------------------------------

struct WItem {
  std::string key;
  std::string value;                 // one-line item: the value exactly as it must appear
  bool block = false;                // a block instead of a one-line item
  std::optional<std::string> label;  // block label, written between double quotes as given
  std::vector<WItem> items;          // block body
};

// The document made of `top`. At the top level items are separated by one
// empty line. Inside a block each run of one-line items is a group with its
// "=" aligned one column past the longest key (in bytes), each nested block is
// a group of its own, and groups are separated by one empty line. Nesting
// indents by two spaces; empty lines carry no spaces. The text ends with
// exactly one line feed; an empty document is "\n".
std::string Render(const std::vector<WItem>& top);

// `s` between double quotes, with no escaping at all.
std::string QuoteRaw(std::string_view s);

}  // namespace pavlet::hcl
