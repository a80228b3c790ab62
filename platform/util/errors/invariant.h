// Development assertions. In a release build (NDEBUG) Invariant does nothing
// and its message is never formatted. In other builds a false condition calls
// the replaceable InvariantHandler, which by default prints the message to
// standard error and aborts. Tests replace the handler to observe it.
#pragma once

#include <string>

#include <fmt/format.h>

namespace pavlet {

using InvariantHandlerFn = void (*)(const std::string& message);
extern InvariantHandlerFn InvariantHandler;

template <class... Args>
inline void Invariant(bool condition, fmt::format_string<Args...> f, Args&&... args) {
#ifdef NDEBUG
  (void)condition;
  (void)f;
  ((void)args, ...);
#else
  if (!condition) InvariantHandler(fmt::format(f, std::forward<Args>(args)...));
#endif
}

}  // namespace pavlet
