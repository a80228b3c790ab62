// libFuzzer target for the router's path handling: any decoded path must
// canonicalise to a rooted path without empty, "." or ".." segments, in one
// step (canonicalising again changes nothing); its escaped form, which goes
// into a Location header, must hold no byte that could end or split the
// header; and matching it against a tree shaped like the server's must end
// without a crash or a hang.
//
// Build from the repository root (see hcl_parse_fuzz.cpp for the compiler
// needed), for example:
//   clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -I.
//     -DBOOST_STACKTRACE_USE_BACKTRACE fuzz/router_path_fuzz.cpp
//     platform/pavlet/server/{router,reply,static,index}.cpp platform/http/headers.cpp
//     platform/pavlet/bundle/{bundle,gzip_member,index_template}.cpp
//     platform/util/errors/{errors,strings,invariant}.cpp
//     -lfmt -lz -lbacktrace -ldl -o router_path_fuzz
// (with an empty EmbeddedFiles() table linked in).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/pavlet/server/router.h"

namespace {

using pavlet::server::CanonicalPath;
using pavlet::server::EscapePath;
using pavlet::server::Mux;

void check(bool ok) {
  if (!ok) std::abort();
}

const Mux& tree() {
  static const std::shared_ptr<Mux> mux = [] {
    auto m = Mux::New();
    pavlet::server::Mux& api = m->PathPrefix("/api").Subrouter();
    api.PathPrefix("/clusters/{id}").Methods({"DELETE"}).Handler([](auto&, auto&) -> boost::asio::awaitable<void> {
      co_return;
    });
    api.Path("/w/{a}-{b}/{c}").Handler([](auto&, auto&) -> boost::asio::awaitable<void> { co_return; });
    m->PathPrefix("/").Handler([](auto&, auto&) -> boost::asio::awaitable<void> { co_return; });
    return m;
  }();
  return *mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  std::string c = CanonicalPath(path);
  check(!c.empty() && c.front() == '/');
  check(CanonicalPath(c) == c);
  check(c.find("//") == std::string::npos);
  check(c.find("/./") == std::string::npos && !c.ends_with("/."));
  check(c.find("/../") == std::string::npos && !c.ends_with("/.."));

  for (unsigned char ch : EscapePath(c)) check(ch > 0x20 && ch < 0x7F && ch != '?' && ch != '#');

  pavlet::http::Request req;
  req.method = size % 2 ? "GET" : "DELETE";
  req.path = c;
  (void)tree().Match(req);
  return 0;
}
