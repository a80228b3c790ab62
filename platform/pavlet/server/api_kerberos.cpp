#include "platform/pavlet/server/api_kerberos.h"

#include <string_view>

#include "platform/pavlet/server/reply.h"

namespace pavlet::server {

http::Handler kerberosAuthenticate() {
  return [](http::Request& req, http::ResponseWriter& w) -> http::asio::awaitable<void> {
    std::string_view auth = req.headers.Get("Authorization");
    std::size_t sp = auth.find(' ');
    if (sp != std::string_view::npos && auth.substr(0, sp) == "Negotiate") {
      // No content type of our own: the transport picks one from the body.
      w.WriteHeader(200);
      (void)w.Write(auth.substr(sp + 1));
      co_return;
    }
    w.Header().Set("Www-Authenticate", "Negotiate");
    writeError(w, 401, "Unauthorised.\n");
    co_return;
  };
}

}  // namespace pavlet::server
