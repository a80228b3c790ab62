// libFuzzer target for the HCL reader: any input must end in a tree or an
// error, never a crash, a hang or unbounded recursion. The decoding helpers
// run over the result the way the configuration and state-file loaders use
// them, and what was read, written back with the callers' escaping, must
// read back unchanged.
//
// The clang must support the std::expected of the installed standard library
// (clang 14 with libstdc++ 12 does not: its concepts level is too old). Build
// from the repository root with these flags and sources, for example:
//   clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -I.
//     -DBOOST_STACKTRACE_USE_BACKTRACE fuzz/hcl_parse_fuzz.cpp
//     platform/util/hcl/{parser,json,decode,writer}.cpp
//     platform/util/errors/{errors,strings,invariant}.cpp
//     -lfmt -lboost_json -lbacktrace -ldl -o hcl_parse_fuzz

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/hcl/hcl.h"

namespace {

using pavlet::hcl::Node;

void DecodeFields(const Node& obj) {
  std::string s;
  std::int64_t i = 0;
  bool b = false;
  std::optional<std::string> os;
  std::optional<std::int64_t> oi;
  for (const auto& item : obj.items) {
    const std::string& key = item.keys.front();
    (void)pavlet::hcl::GetString(obj, key, s);
    (void)pavlet::hcl::GetInt(obj, key, i);
    (void)pavlet::hcl::GetBool(obj, key, b);
    (void)pavlet::hcl::GetOptString(obj, key, os);
    (void)pavlet::hcl::GetOptInt(obj, key, oi);
  }
  (void)pavlet::hcl::GetInt(obj, "version", i);
  (void)pavlet::hcl::GetObject(obj, "monitoring");
}

// Rebuilds what was read as writer items: strings escaped the way the state
// file's callers escape them, so the rendering must parse back.
std::string Escape(std::string_view s) {
  std::string out;
  for (std::size_t k = 0; k < s.size(); ++k) {
    switch (s[k]) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '$':
        out += (k + 1 < s.size() && s[k + 1] == '{') ? "$$" : "$";
        break;
      default:
        out += s[k];
    }
  }
  return out;
}

std::vector<pavlet::hcl::WItem> Rewrite(const Node& obj) {
  std::vector<pavlet::hcl::WItem> out;
  auto blocks = pavlet::hcl::GetBlocks(obj, "cluster", true);
  if (!blocks) return out;
  for (const auto& block : *blocks) {
    pavlet::hcl::WItem w{.key = "cluster", .block = true, .label = Escape(block.label)};
    for (const auto& item : block.body->items) {
      if (item.value->kind != Node::Kind::String) continue;
      w.items.push_back({.key = "k", .value = pavlet::hcl::QuoteRaw(Escape(item.value->str))});
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = pavlet::hcl::Parse(text);
  if (!doc) return 0;
  DecodeFields(**doc);
  for (bool labelled : {true, false}) {
    auto blocks = pavlet::hcl::GetBlocks(**doc, "cluster", labelled);
    if (!blocks) continue;
    for (const auto& block : *blocks) DecodeFields(*block.body);
  }
  // What was written must read back unchanged.
  const auto items = Rewrite(**doc);
  auto again = pavlet::hcl::Parse(pavlet::hcl::Render(items));
  if (!again) std::abort();
  auto blocks = pavlet::hcl::GetBlocks(**again, "cluster", true);
  if (!blocks || blocks->size() != items.size()) std::abort();
  auto first = pavlet::hcl::GetBlocks(**doc, "cluster", true);
  for (std::size_t k = 0; k < items.size(); ++k) {
    if ((*blocks)[k].label != (*first)[k].label) std::abort();
    std::size_t v = 0;
    for (const auto& item : (*first)[k].body->items) {
      if (item.value->kind != Node::Kind::String) continue;
      const auto& back = (*blocks)[k].body->items;
      if (v >= back.size() || back[v++].value->str != item.value->str) std::abort();
    }
  }
  return 0;
}
