// The state file: a versioned HCL file whose only layout so far is layout 1,
// a list of "cluster" blocks.
#pragma once

#include <vector>

#include "platform/pavlet/config/cluster_info.h"
#include "platform/util/versioned_file.h"

namespace pavlet::config {

class StateFileV1 final : public Version {
 public:
  std::vector<clusterInfoV1> Clusters;  // "cluster" blocks

  Error MigrateFrom(const Version&) override { return {}; }  // no earlier layout
  int LayoutVersion() const override { return 1; }
  Error DecodeHCL(const hcl::Node& document) override;
  std::vector<hcl::WItem> EncodeHCL() const override;
  std::string Describe() const override;
};

// The definition of the state file, made once.
const VersionedFile& StateFile();

}  // namespace pavlet::config
