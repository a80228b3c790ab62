// The index page: the console's one HTML page, rendered once from the
// bundle's template "index-pavlet.html" with a few server settings, then
// served for every request that reaches it (any method, any path below its
// prefix, any query) with status 200.
//
// Rendering happens when the handler is built, so serving copies the same
// bytes every time. Values are escaped for where the template puts them
// (HTML attribute, script string); see platform/pavlet/bundle/index_template.h.
// The page's type is sniffed from its first bytes, which gives
// "text/html; charset=utf-8" for the real template.
//
// Errors (building only): a missing or unreadable template, the template's
// parse error, or "Failed to render index.html" wrapping the render error.
// All three are defects of the build. A failed write while serving is
// answered "500 internal server error" (which the client sees only if
// nothing had been sent yet).
//
// The returned handler holds the page and may run on any number of tasks.
#pragma once

#include <map>
#include <string>

#include "platform/http/http.h"
#include "platform/pavlet/bundle/bundle.h"
#include "platform/pavlet/config/server.h"
#include "platform/util/errors/errors.h"

namespace pavlet::server {

// `globalParams` become script globals of the page (the sign-on route's
// values); the index route passes none.
Result<http::Handler> IndexHandler(const config::ServerConfig& conf,
                                   const std::map<std::string, std::string>& globalParams,
                                   const Bundle& bundle);

}  // namespace pavlet::server
