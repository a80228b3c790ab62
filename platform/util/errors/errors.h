// Error values.
//
// An Error is either empty (no error) or carries a message, an optional
// cause and, when made by this program, the call stack of the place where it
// was made (at most 32 frames). Errors are cheap to copy (shared, immutable)
// and safe to pass between threads. Nothing here throws.
//
// Text():    the message; a wrapped error reads "message: cause text".
// Verbose(): the cause's verbose form first, then each added message
//            followed by that layer's frames ("\n<function>\n\t<file>:<line>").
//
// Capturing a stack costs about a microsecond; names are only looked up when
// Verbose() is called.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace pavlet {

class Error {
 public:
  Error() = default;  // no error

  // A new error with a call stack. `skip` drops that many innermost frames
  // (helpers that make errors on their caller's behalf pass 1).
  static Error New(std::string message, int skip = 0);
  // A new error without a call stack: printed as its message only (the
  // command-line parser's errors are of this kind).
  static Error Plain(std::string message);
  // An operating-system error: `op` and `path` form the message prefix the
  // way a system call's failure is usually reported ("open /x: no such file
  // or directory"). Carries the errno and a call stack.
  static Error Sys(int errnum, std::string_view op, std::string_view path = {});

  // The same error with a call stack attached here (no new message).
  Error WithStack() const;
  // This error as the cause of a new message, with a call stack.
  Error Wrap(std::string message) const;

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  std::string Text() const;
  std::string Verbose() const;

  // The innermost cause (the error itself when it wraps nothing).
  Error Root() const;
  // errno of the innermost operating-system error, or 0.
  int Errno() const;
  // The message added at this layer (empty for a bare WithStack layer).
  const std::string& Message() const;

  // Identity: true when both are the same made error (or both are empty).
  // Wrapping or attaching a stack makes a different error.
  bool Is(const Error& other) const { return impl_ == other.impl_; }
  // True when `target` is this error or any of its causes.
  bool Has(const Error& target) const;

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Formats with fmt and makes a new error whose stack starts at the caller.
template <class... Args>
[[gnu::noinline]] Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...), 1);
}

}  // namespace pavlet

// "{}" prints an error's text.
template <>
struct fmt::formatter<pavlet::Error> : fmt::formatter<std::string_view> {
  auto format(const pavlet::Error& e, fmt::format_context& ctx) const {
    std::string t = e ? e.Text() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(t, ctx);
  }
};
