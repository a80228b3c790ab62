// The SQL proxy: a WebSocket from the browser relayed to a TCP connection to
// a database node, bytes unchanged in both directions.
//
// Per request the handler resolves the target from the query (proxy_target.h;
// a failure is answered 400 with its message and not logged), dials it within
// 60 seconds of the request's start (failure: logged "Proxy error", answered
// 504 for a time-out, 502 for another network error, 500 otherwise), and only
// then accepts the WebSocket (websocket.h; a refused handshake is logged).
// Two tasks then relay:
//   - client to backend: each binary message is streamed to the backend as
//     its frames arrive, never held whole; a text message ends the relay;
//   - backend to client: each read of up to 32768 bytes goes out as one
//     binary message; after `clientPingTimeout` without backend data the
//     browser gets an empty ping.
// The first task to end decides: its error, if any, is logged "Proxy error";
// an orderly end (close 1000, 1001 or 1011, the backend's end of stream, a
// framing violation already answered with close 1002) is not. The handler
// then closes the browser's connection (no close frame) and the backend, in
// that order; the other task finds its connection closed and ends.
//
// Threads: the handler may run on any number of connection tasks at once;
// one relay's two tasks run on its connection's executor (one thread). Log lines go
// through `log`, which must be safe from any thread.
#pragma once

#include <chrono>
#include <memory>

#include "platform/http/http.h"
#include "platform/io/logger.h"
#include "platform/pavlet/config/server.h"
#include "platform/pavlet/config/state_manager.h"
#include "platform/pavlet/server/connection_dialer.h"

namespace pavlet::server {

inline constexpr std::chrono::seconds kProxyDialTimeout{60};
inline constexpr std::chrono::seconds kClientPingTimeout{30};

// `log`, `state` and `conf` must outlive the handler.
http::Handler ProxyHandler(io::Logger& log, std::shared_ptr<Dialer> dialer, config::IStateManager& state,
                           const config::ServerConfig& conf,
                           std::chrono::milliseconds clientPingTimeout = kClientPingTimeout);

}  // namespace pavlet::server
