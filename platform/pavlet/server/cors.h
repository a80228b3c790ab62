// The cross-origin policy of the server, as a middleware in front of the
// route tree.
//
// The policy is fixed: every origin, the methods HEAD GET POST PUT PATCH
// DELETE (and OPTIONS as a requested method), every request header,
// credentials allowed, preflight answers cached for 12 hours, no exposed
// headers. A preflight (method exactly "OPTIONS" with a non-empty
// "Access-Control-Request-Method") is answered here with 200 and an empty
// body and never reaches the inner handler; any other request always does.
// The allowed origin is echoed as received, never "*", because credentials
// are allowed.
//
// Stateless; the returned handler may run on any number of tasks at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace pavlet::server {

namespace asio = boost::asio;

http::Middleware CorsMiddleware();

// "Access-Control-Request-Headers" as a list of normalised names: items are
// separated by commas or spaces; only letters, digits, '-' and '_' are kept;
// a letter is upper-cased when it begins the item or follows a '-' or '_'
// of the item as received, lower-cased otherwise; empty items are dropped.
std::vector<std::string> ParseRequestedHeaders(std::string_view value);

}  // namespace pavlet::server
