// Static files of the console bundle, served from memory under a URL prefix
// (BaseURL + "dist/").
//
// For a request whose decoded path begins with the prefix, the rest names a
// file or folder of the bundle:
//   - compression: the first "Accept-Encoding" item that is exactly "gzip"
//     or "deflate" (no quality values considered) picks the coding; the
//     reply then carries "Content-Encoding", "Vary: Accept-Encoding" and no
//     length of its own. A whole file goes out as the bundle's stored
//     compressed bytes; anything else (ranges, listings, error replies) is
//     compressed as it is written, at zlib's default level. "deflate" is the
//     raw stream, without zlib framing;
//   - ".../index.html" redirects to "./"; a folder named without a final "/"
//     redirects to "<name>/", a file named with one to "../<name>" (relative
//     Locations, query kept); a folder is served as its index.html, or else
//     as an HTML listing; an unknown name is "404 page not found";
//   - a file: "Content-Type" by extension or, failing that, by sniffing its
//     first 512 bytes; "Last-Modified" is the bundle's modification time;
//     "Accept-Ranges: bytes"; If-Match, If-Unmodified-Since, If-None-Match,
//     If-Modified-Since and If-Range are honoured (no ETags are issued);
//     "Range" gives 206 (one range, or multipart/byteranges) or 416; HEAD
//     gets the headers alone.
// A path outside the prefix is "404 page not found"; a failure of the bundle
// other than a missing name is "500 Internal Server Error".
//
// Nothing here is written after construction: the handler runs on any
// number of connection tasks at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/pavlet/bundle/bundle.h"
#include "platform/util/errors/errors.h"

namespace pavlet::server {

namespace asio = boost::asio;

// `bundle` must outlive the handler.
http::Handler StaticHandler(const Bundle& bundle, std::string prefix);

// Content type by the file name's extension (".js", case-insensitive), or
// empty when the extension is not known.
std::string_view ContentTypeByExtension(std::string_view name);
// The usual content sniffing over the first 512 bytes: HTML and XML markup,
// PDF, PostScript, byte-order marks, common images, fonts and archives; else
// "text/plain; charset=utf-8" when no byte looks binary, or
// "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT"). Parsing also takes the two
// obsolete forms (RFC 850 and asctime).
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
Result<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);

}  // namespace pavlet::server
