// The HTTP(S) server: a listener and the connections it accepts.
//
// Plain TCP serves HTTP/1.1. With both a certificate and a key file, every
// connection is TLS and offers "h2" and "http/1.1" by ALPN: HTTP/2 runs on
// nghttp2, HTTP/1.1 on Beast, both under the same Handler.
//
// Time limits, per request on both transports:
//   - read: the request line, headers and body within `read_timeout` of the
//     request's start; a kept-alive connection idle for that long is closed;
//   - write: the handler and the writing of its response within
//     `write_timeout` of the end of the request headers (past it the
//     response is cut off and the connection, or the HTTP/2 stream, reset).
// Oversized header block: 431; oversized body: 413; malformed request or a
// path that does not decode (or decodes to CR, LF or NUL): 400. Each closes
// the HTTP/1.1 connection.
//
// Threads: ListenAndServe (or Listen then Serve) blocks the calling thread
// and runs the connections on one io_context with one thread per core.
// Shutdown may be called from any other thread, also before serving starts.
// Handlers run as coroutines on the io_context and must never block.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/util/errors/errors.h"
#include "platform/util/signal_context.h"

namespace pavlet::http {

using namespace std::chrono_literals;

struct ServerOptions {
  std::string address;  // "host:port"; an empty host listens on every address
  Handler handler;
  std::chrono::milliseconds read_timeout = 10s;
  std::chrono::milliseconds write_timeout = 10s;
  std::string cert_file;  // PEM chain; TLS only when both files are named
  std::string key_file;   // PEM private key
  std::size_t max_body_size = 10 << 20;
  std::size_t max_header_size = 8 << 10;
  int threads = 0;  // io_context threads; 0: one per core
  // How often Shutdown checks whether the busy connections have finished.
  std::chrono::milliseconds shutdown_poll = 50ms;
  // Receives server-side faults that no response can report (a handler that
  // threw, an accept failure that is retried). May be empty.
  std::function<void(std::string_view)> error_log;

  bool TLS() const { return !cert_file.empty() && !key_file.empty(); }
};

// What serving returns after Shutdown: "http: Server closed". Compare with Is.
Error ErrServerClosed();

// True for a failure of the network operations themselves (parsing the
// address, resolving, binding, listening, accepting), as opposed to, say, a
// certificate that cannot be loaded.
bool IsNetOpError(const Error& e);

class Server {
 public:
  explicit Server(ServerOptions options);
  // Stops every connection, taken-over ones included, and joins the threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen then Serve. Returns ErrServerClosed() after Shutdown, or the error
  // that ended serving.
  Error ListenAndServe();

  // Resolves the address, binds and listens, loads the certificate when TLS
  // is configured. Errors name the operation as "listen tcp ADDRESS: bind:
  // address already in use" (errno kept, see Error::Errno) or "listen tcp:
  // lookup HOST: ..."; a certificate that cannot be loaded fails here too.
  // After Shutdown it returns ErrServerClosed().
  Error Listen();
  // The bound address "ip:port" once listening (for a port 0 address).
  std::string Addr() const;
  // Accepts until Shutdown (ErrServerClosed()) or a listener failure.
  Error Serve();

  // Closes the listener and the idle connections at once, then waits until
  // the busy ones have finished their request, checking every shutdown_poll;
  // taken-over connections are not waited for. Returns ErrCanceled() when
  // `ctx` becomes done first. HTTP/2 connections get a GOAWAY.
  Error Shutdown(const std::shared_ptr<util::Context>& ctx);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pavlet::http
