/*
 * Supplies the default invariant handler: it prints to standard error, then aborts the process.
 */
#include "platform/util/errors/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace pavlet {
namespace {
void AbortWithMessage(const std::string& message) {
  std::fprintf(stderr, "Violated invariant: %s\n", message.c_str());
  std::abort();
}
}  // namespace

InvariantHandlerFn InvariantHandler = AbortWithMessage;

}  // namespace pavlet
