// The records that the version and env commands print. Each renders itself
// in the console manager's output format.
#pragma once

#include <string>

#include "platform/io/output/formatter.h"
#include "platform/io/output/json.h"

namespace pavlet::outputv1 {

struct Version final : output::Formatter, output::JsonMarshaler {
  std::string version;     // "version", left out when empty
  std::string commitHash;  // "commitHash", left out when empty

  Result<std::string> Render(output::Format f) const override;
  void MarshalTo(output::JsonWriter& w) const override;
};

struct Env final : output::Formatter, output::JsonMarshaler {
  std::string ZorbelPavletConfig;  // "zorbelPavletConfig", always present

  Result<std::string> Render(output::Format f) const override;
  void MarshalTo(output::JsonWriter& w) const override;
};

}  // namespace pavlet::outputv1
