/*
 * Implements layout 1 of the state file, converting between "cluster" blocks and clusterInfoV1
 * records, and defines it as the only layout of the versioned state file.
 */
#include "platform/pavlet/config/state_file.h"

namespace pavlet::config {

Error StateFileV1::DecodeHCL(const hcl::Node& document) {
  auto blocks = hcl::GetBlocks(document, "cluster", /*want_label=*/true);
  if (!blocks) return blocks.error();
  // Cleared only after the blocks were found, so an unreadable document leaves the list as it was;
  // a cluster failing partway leaves the earlier ones in it.
  Clusters.clear();
  for (const auto& b : *blocks) {
    auto c = clusterInfoV1::Decode(b.label, *b.body);
    if (!c) return c.error();
    Clusters.push_back(std::move(*c));
  }
  return {};
}

std::vector<hcl::WItem> StateFileV1::EncodeHCL() const {
  std::vector<hcl::WItem> items;
  items.reserve(Clusters.size());
  for (const auto& c : Clusters) items.push_back(c.Encode());
  return items;
}

std::string StateFileV1::Describe() const {
  return fmt::format("&{{Clusters:[{} clusters]}}", Clusters.size());
}

const VersionedFile& StateFile() {
  // A function-local static, so the definition is built once, on the first call.
  static const VersionedFile file = VersionedFile::Define({
      [] { return std::unique_ptr<Version>(new StateFileV1()); },
  });
  return file;
}

}  // namespace pavlet::config
