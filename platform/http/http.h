// The one HTTP layer below every handler.
//
// Handlers see one Request and one ResponseWriter whatever the transport:
// Beast carries HTTP/1.1 (plain or TLS), nghttp2 carries HTTP/2 over TLS. The
// access log, the cross-origin policy, the router, compression, static files,
// metrics and the API are all written once against these types.
//
// Threads: a connection's handlers run as coroutines on the server's
// io_context threads; a handler must never block (blocking work goes to a
// thread pool and is awaited). A Request and its ResponseWriter belong to one
// handler invocation and are not shared between threads.
//
// Responses are buffered: Write appends to the response body in memory and the
// transport sends status, headers and body when the handler returns, or
// earlier when the handler awaits Flush (then the rest streams: chunked on
// HTTP/1.1, DATA frames on HTTP/2). A response complete when its handler
// returns carries a Content-Length, unless the handler set the header
// "Transfer-Encoding: chunked": then the body goes out without a length of
// its own (chunked on HTTP/1.1, the connection closing after it on HTTP/1.0,
// no content-length on HTTP/2), still in the same single write. Bytes given
// to WriteStable are sent from where they lie, without a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/util/errors/errors.h"

namespace pavlet::http {

namespace asio = boost::asio;

// Header fields, names compared without regard to ASCII case; order and
// repeated names are kept.
class Headers {
 public:
  // The first value of `name`, or empty.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;       // as received
  std::string target;       // the request target as it stood in the request line (HTTP/2: ":path")
  std::string raw_path;     // path part of the target, not decoded
  std::string path;         // raw_path percent-decoded
  std::string raw_query;    // after "?", not decoded; empty when none
  std::string user;         // user name of an absolute-form target's user information, else empty
  std::string proto;        // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  std::string host;         // "Host" or ":authority"
  std::string remote_addr;  // client address "ip:port" ("[ip]:port" for IPv6)
  bool tls = false;
  Headers headers;
  std::string body;         // the whole body; its size is bounded by the transport
  std::map<std::string, std::string> vars;  // path variables, set by the router
  std::chrono::system_clock::time_point received;  // arrival time
};

// A connection taken over by a handler (HTTP/1.1 only, for WebSocket). The
// stream is the raw transport, without time limits; `buffered` holds bytes
// the server had already read past the request.
class TakenConn {
 public:
  virtual ~TakenConn() = default;
  virtual asio::awaitable<Result<std::size_t>> ReadSome(char* data, std::size_t size) = 0;
  virtual asio::awaitable<Error> WriteAll(std::string_view data) = 0;
  // Writes the buffers in order, as one gather write where the transport
  // allows it (a WebSocket frame's header and payload leave together).
  virtual asio::awaitable<Error> WriteV(std::span<const asio::const_buffer> data) = 0;
  virtual asio::awaitable<void> Close() = 0;
  virtual asio::ip::tcp::socket& Socket() = 0;  // the TCP socket beneath (TLS or not)
  std::string buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The first call decides the status; later calls are ignored. Writing
  // without it sends 200.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (sending the header first if it is not yet decided).
  virtual Result<std::size_t> Write(std::string_view data) = 0;
  // As Write, for bytes that stay valid and unchanged for as long as the
  // server runs (the embedded bundle, a page rendered once): the transport
  // sends them from where they lie instead of copying them. A writer that
  // wraps another passes them on through WriteStable.
  virtual Result<std::size_t> WriteStable(std::string_view data) { return Write(data); }
  // As Write, for bytes shared with others (a reply encoded once for many
  // requests): the transport may hold a reference until they are sent
  // instead of copying them. Wrapping writers pass them on as well.
  virtual Result<std::size_t> WriteShared(std::shared_ptr<const std::string> data) { return Write(*data); }
  // Sends what is buffered now; the response continues streaming.
  virtual asio::awaitable<Error> Flush() = 0;
  // Takes the connection over. After this the server neither reads nor
  // writes it and does not wait for it at shutdown. Unsupported on HTTP/2
  // (an error) and after anything was sent.
  virtual asio::awaitable<Result<std::unique_ptr<TakenConn>>> Hijack() = 0;
  virtual bool CanHijack() const = 0;
};

using Handler = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;

// Short helpers shared by handlers.
std::string_view StatusText(int status);  // "Not Found"
// Percent-decodes; returns an error for a bad escape.
Result<std::string> PathUnescape(std::string_view s);

}  // namespace pavlet::http
