/*
 * Renders the records printed by the version and env commands: JSON goes through each record's
 * MarshalTo, other formats through pretty text or a key/value table.
 */
#include "platform/pavlet/outputv1/outputv1.h"

#include <fmt/format.h>

#include "platform/io/output/errors.h"
#include "platform/io/output/table.h"

namespace pavlet::outputv1 {

void Version::MarshalTo(output::JsonWriter& w) const {
  w.BeginObject();
  // Empty fields are left out of the JSON, unlike Env's key, which is always written.
  if (!version.empty()) w.Key("version").String(version);
  if (!commitHash.empty()) w.Key("commitHash").String(commitHash);
  w.EndObject();
}

Result<std::string> Version::Render(output::Format f) const {
  switch (f) {
    case output::JSONFormat: return output::MarshalJSON(*this);
    case output::PrettyFormat: return fmt::format("Version: {}\nCommit: {}\n", version, commitHash);
    // Only JSON and pretty text are supported; any other format is an error.
    default: return Fail(output::ErrUnsupportedFormat());
  }
}

void Env::MarshalTo(output::JsonWriter& w) const {
  w.BeginObject();
  w.Key("zorbelPavletConfig").String(ZorbelPavletConfig);
  w.EndObject();
}

Result<std::string> Env::Render(output::Format f) const {
  // Every non-JSON format is handed to the table formatter, which decides whether it supports it.
  if (f == output::JSONFormat) return output::MarshalJSON(*this);
  auto table = output::NewTableFormatter();
  table.Append({"zorbelPavletConfig", ZorbelPavletConfig});
  return table.Render(f);
}

}  // namespace pavlet::outputv1
