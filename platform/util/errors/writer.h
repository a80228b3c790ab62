// A byte sink: the one output interface that the console, the log file tee
// and the access log share. Write returns the count written or an error.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/util/errors/errors.h"

namespace pavlet {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

}  // namespace pavlet
