// Internal to platform/http: what the listener and the two transports share.
//
// Server::Impl owns the io_context, the TLS context and the table of live
// connections. Each connection is a Conn registered in that table; its
// state tells Shutdown whether to close it at once (idle), wait for it
// (active) or forget it (taken over). A connection's own work runs on the
// executor of one io_context, which exactly one thread runs (so it needs no
// strand); the table is guarded by one mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "platform/http/http.h"
#include "platform/http/server.h"

namespace pavlet::http {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

enum class ConnState { kNew, kIdle, kActive, kHijacked, kClosed };

class Conn {
 public:
  virtual ~Conn() = default;
  // Shutdown in progress: close if idle (HTTP/1.1) or announce GOAWAY and
  // close once the streams are done (HTTP/2). Safe from any thread.
  virtual void CloseIdle() = 0;
  // Closes the transport whatever it is doing. Safe from any thread.
  virtual void ForceClose() = 0;

  std::atomic<ConnState> state{ConnState::kNew};
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o);

  ServerOptions opts;
  std::mutex mu;  // guards the fields below up to `conns`
  bool closed = false;   // Shutdown or destruction began
  bool serving = false;  // Serve started the threads
  std::optional<tcp::acceptor> acceptor;
  std::string bound_addr;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;

  std::atomic<bool> shutting_down{false};
  std::optional<asio::ssl::context> tls;

  // One io_context per I/O thread: a connection lives on one of them, so its
  // ready events are handled on the thread that waited for them instead of
  // being handed between threads. `ioc` (the first) also runs the acceptor.
  // Suspended connection coroutines hold the Impl, so the contexts cannot
  // simply die with it: ~Server destroys them explicitly, while the table
  // above is still there for them to unregister from.
  std::unique_ptr<asio::io_context> ioc;
  std::vector<std::unique_ptr<asio::io_context>> more_iocs;  // threads - 1 of them
  std::atomic<unsigned> next_ioc{0};
  // Keep the threads in run() while nothing is queued (before the accept
  // loop is spawned, after the last connection ended).
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The context for the next accepted connection, in turn.
  asio::io_context& NextContext();
  std::vector<std::thread> threads;

  void Register(const std::shared_ptr<Conn>& c);
  void Unregister(Conn* c);
  void LogError(std::string_view message) const;
};

// The connection entry points, run as coroutines on the socket's executor.
asio::awaitable<void> ServePlain(std::shared_ptr<Server::Impl> core, tcp::socket socket);
asio::awaitable<void> ServeTls(std::shared_ptr<Server::Impl> core, tcp::socket socket);
// Runs an HTTP/2 session on a TLS stream that negotiated "h2".
asio::awaitable<void> ServeHttp2(std::shared_ptr<Server::Impl> core, TlsStream stream,
                                 std::string remote_addr);

// Fills raw_path, path, raw_query and user from req.target. An error (the
// request gets 400) for a target that is not a valid request target, a path
// with a bad escape, or one that decodes to CR, LF or NUL.
Error ParseTarget(Request& req);
// "ip:port", "[ip]:port" for IPv6.
std::string FormatEndpoint(const tcp::endpoint& ep);
// An IMF-fixdate: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);
// A content type for a body whose handler set none.
std::string SniffContentType(std::string_view body);
// Header names must be tokens; values lose CR, LF and NUL (each becomes a
// space), so nothing a handler sets can split the header block.
bool ValidHeaderName(std::string_view name);
std::string CleanHeaderValue(std::string_view value);
// Whether a response with this status (or to HEAD) carries a body.
bool StatusAllowsBody(int status);

}  // namespace pavlet::http
