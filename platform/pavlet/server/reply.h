// The plain-text error reply that every handler of the server sends when a
// request fails: "Content-Type: text/plain; charset=utf-8", "X-Content-Type-
// Options: nosniff", the status, then the message and one line feed as the
// body. Headers set earlier (the cross-origin ones, say) stay.
//
// Messages are sent exactly as given ("404 page not found", "500 internal
// server error"); nothing is prefixed. A failure to write is ignored: the
// client is gone or the response had already started, and there is nobody
// left to tell. Safe from any connection task; holds no state.
#pragma once

#include <string_view>

#include "platform/http/http.h"

namespace pavlet::server {

void writeError(http::ResponseWriter& w, int status, std::string_view message);

// The not-found reply shared by the router and the static files.
inline constexpr std::string_view kPageNotFound = "404 page not found";

}  // namespace pavlet::server
