// libFuzzer target for connection tokens: any text must be judged by the
// shape test and refused or accepted by the verifier without a crash, a hang
// or a read past its end. A token the verifier accepts must also pass the
// shape test, and the record built from it must be the transient one (fixed
// id, a host, a valid name).
//
// Build from the repository root (see hcl_parse_fuzz.cpp for the compiler
// needed), for example:
//   clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -I.
//     -DBOOST_STACKTRACE_USE_BACKTRACE fuzz/jwt_shape_fuzz.cpp
//     platform/pavlet/server/jwt.cpp platform/pavlet/config/cluster_info.cpp
//     platform/util/pflag/flag_set.cpp platform/util/hcl/{parser,json,decode,writer}.cpp
//     platform/util/errors/{errors,strings,invariant}.cpp
//     -lfmt -lboost_json -lcrypto -lbacktrace -ldl -o jwt_shape_fuzz
// The seeds in corpus/jwt_shape_fuzz include real tokens signed with the
// secret "k", so that the verifier's later steps are reached.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/pavlet/server/jwt.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  const bool shaped = pavlet::server::IsValidClusterJWT(token);
  auto info = pavlet::server::ClusterInfoFromJWT("k", token);
  if (!info) {
    check(!info.error().Text().empty());
    return 0;
  }
  check(shaped);
  check(info->ID == "fake-id");
  check(!info->Hostname.empty() && info->Hostname.find(':') == std::string_view::npos);
  check(!info->Name.empty() && info->Name.size() <= 40);
  check(!info->Validate());
  return 0;
}
