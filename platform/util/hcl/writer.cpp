// The writer. Its layout is read by other programs and by later versions of
// this one, so every space and line feed here is deliberate.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/util/hcl/hcl.h"

namespace pavlet::hcl {
namespace {

void Indent(std::string& out, std::size_t n) {
  out.append(n, ' ');
}

void RenderBlock(const WItem& block, std::size_t indent, std::string& out);

// One group per run of one-line items (their "=" aligned one column past the
// longest key) and one per nested block; groups are separated by an empty line.
void RenderBody(const std::vector<WItem>& items, std::size_t indent, std::string& out) {
  std::size_t i = 0;
  while (i < items.size()) {
    if (i > 0) out += '\n';
    if (items[i].block) {
      RenderBlock(items[i], indent, out);
      ++i;
      continue;
    }
    std::size_t end = i;
    std::size_t width = 0;
    for (; end < items.size() && !items[end].block; ++end) {
      width = std::max(width, items[end].key.size());
    }
    for (; i < end; ++i) {
      Indent(out, indent);
      out += items[i].key;
      out.append(width + 1 - items[i].key.size(), ' ');
      out += "= ";
      out += items[i].value;
      out += '\n';
    }
  }
}

// "key {" or `key "label" {`, a line feed, the items, a line feed and "}". An
// empty body therefore leaves one empty line between the braces.
void RenderBlock(const WItem& block, std::size_t indent, std::string& out) {
  Indent(out, indent);
  out += block.key;
  if (block.label) {
    out += " \"";
    out += *block.label;
    out += '"';
  }
  out += " {\n";
  if (block.items.empty()) out += '\n';
  RenderBody(block.items, indent + 2, out);
  Indent(out, indent);
  out += "}\n";
}

}  // namespace

std::string Render(const std::vector<WItem>& top) {
  std::string out;
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (i > 0) out += '\n';
    if (top[i].block) {
      RenderBlock(top[i], 0, out);
    } else {
      out += top[i].key;
      out += " = ";
      out += top[i].value;
      out += '\n';
    }
  }
  if (out.empty()) out = "\n";
  return out;
}

std::string QuoteRaw(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

}  // namespace pavlet::hcl
