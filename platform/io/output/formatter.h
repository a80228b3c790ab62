// Output formats of command results.
//
// A command result is a record that renders itself: the console manager asks
// it for its bytes in the current Format and writes them through its masked
// raw writer. A record that has nothing to say in a format fails with
// ErrUnsupportedFormat() (errors.h); the manager treats that as "print
// nothing" rather than as a failure.
//
// Render must not change the record, so one record may be rendered from
// several threads at once.
#pragma once

#include <string>

#include "platform/util/errors/errors.h"

namespace pavlet::output {

// The values are fixed: tools that share the console module pass them around
// as plain integers.
enum Format : int {
  JSONFormat = 0,    // machine-readable, indented JSON
  PrettyFormat = 1,  // human-readable text; the console manager's initial format
  QuietFormat = 2,   // no result output
};

// The rendering contract. (The operation is called Render, not Format, so
// that the enum above keeps its name inside implementing classes.)
class Formatter {
 public:
  virtual ~Formatter() = default;
  // The record's bytes in format `f`, or ErrUnsupportedFormat() when the
  // record has no form in `f`, or another error when rendering fails.
  virtual Result<std::string> Render(Format f) const = 0;
};

}  // namespace pavlet::output
