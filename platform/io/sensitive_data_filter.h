// A set of secrets to keep off the console and out of the log file.
//
// Mask replaces every occurrence of every member with "*****". Members are
// applied one after another in the order they were first added, so members
// that overlap may mask differently depending on that order. Empty strings
// are never members. Add must not race with Mask: register secrets before
// output from other threads begins (the console manager relies on that to
// mask without a lock).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pavlet::io {

class SensitiveDataFilter {
 public:
  static constexpr std::string_view kMask = "*****";

  // Ignores empty strings and strings already present.
  void Add(std::string_view secret);
  std::string Mask(std::string text) const;
  bool empty() const { return secrets_.empty(); }

 private:
  std::vector<std::string> secrets_;
};

}  // namespace pavlet::io
