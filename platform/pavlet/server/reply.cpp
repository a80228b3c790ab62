#include "platform/pavlet/server/reply.h"

#include <string>

namespace pavlet::server {

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  http::Headers& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // A length computed for another body (a file's, before the error) would
  // now be wrong.
  h.Del("Content-Length");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

}  // namespace pavlet::server
