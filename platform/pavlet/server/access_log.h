// The access log: one Common Log Format line per request, outermost in the
// request pipeline.
//
//   host - user [02/Jan/2006:15:04:05 -0700] "GET /target HTTP/1.1" 200 1234\n
//
// host is the client address without its port; user the user name of an
// absolute-form target, or "-"; the time is the request's arrival in the
// local zone; the target is written as it stood in the request line (for an
// HTTP/2 CONNECT: the requested host), escaped so that no byte of it can
// break the line or the quotes; status is 200 unless the handler set one,
// 101 for a connection the handler took over without setting one; size is
// the count of body bytes written through the pipeline (after compression;
// 0 for a taken-over connection).
//
// The line is written when the inner handler returns (for a WebSocket: when
// the connection ends) with exactly one call of `out.Write`, so lines from
// concurrent requests never interleave as long as the writer serialises its
// calls. A failed write of a line is ignored: the request has been served.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/util/errors/writer.h"

namespace pavlet::server {

namespace asio = boost::asio;

// `out` must outlive every handler the middleware makes.
http::Middleware AccessLogMiddleware(Writer& out);

// The pieces of the line, exposed for their tests.
std::string EscapeLogTarget(std::string_view target);
std::string FormatLogTime(std::chrono::system_clock::time_point t);  // local zone
std::string LogHost(std::string_view remote_addr);

}  // namespace pavlet::server
