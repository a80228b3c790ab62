#include "platform/pavlet/server/proxy.h"

#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/pavlet/server/proxy_target.h"
#include "platform/pavlet/server/reply.h"
#include "platform/pavlet/server/websocket.h"

namespace pavlet::server {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kRelayBufferSize = 32768;

struct Settings {
  io::Logger* log;
  std::shared_ptr<Dialer> dialer;
  config::IStateManager* state;
  const config::ServerConfig* conf;
  std::chrono::milliseconds ping_timeout;
};

Error ioError(const boost::system::error_code& ec, std::string_view op) {
  if (ec == asio::error::eof) return Errorf("EOF");
  if (ec.category() == boost::system::system_category()) return Error::Sys(ec.value(), op);
  return Errorf("{}: {}", op, ec.message());
}

// One proxied connection, shared by the handler and the two relay tasks so
// that whichever ends last frees it.
struct Relay {
  Relay(const asio::any_io_executor& ex, tcp::socket b, std::shared_ptr<websocket::Conn> c,
        std::chrono::milliseconds ping)
      : backend(std::move(b)), client(std::move(c)), ping_timeout(ping), wake(ex), ping_timer(ex) {}

  tcp::socket backend;
  std::shared_ptr<websocket::Conn> client;
  std::chrono::milliseconds ping_timeout;

  // The end reports: room for both tasks, only the first is read.
  std::optional<Error> first;
  asio::steady_timer wake;

  // The backend read's silence limit, moved forward by every read; the
  // timer checks it lazily so that a busy relay never re-arms it.
  Clock::time_point ping_deadline;
  asio::steady_timer ping_timer;
  asio::cancellation_signal read_cancel;
  bool ping_due = false;
  bool closed = false;

  void file(Error e) {
    if (first) return;
    first = std::move(e);
    wake.cancel();
  }

  void armPingTimer(const std::shared_ptr<Relay>& self) {
    ping_timer.expires_at(ping_deadline);
    std::weak_ptr<Relay> weak = self;
    ping_timer.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      std::shared_ptr<Relay> r = weak.lock();
      if (!r || r->closed) return;
      if (Clock::now() < r->ping_deadline) {
        r->armPingTimer(r);
        return;
      }
      // Only the read is cancelled: a write of the other direction that is
      // in progress on the same socket must not be cut.
      r->ping_due = true;
      r->read_cancel.emit(asio::cancellation_type::total);
    });
  }
};

// A close of 1000, 1001 or 1011 and every failure that is not a close (a
// framing violation already answered, our own closing) end the relay in
// order; any other close code is worth a log line.
Error clientReadEnd(const websocket::Conn& c, const Error& e) {
  int code = c.close_code();
  if (code == 0 || code == websocket::CloseNormalClosure || code == websocket::CloseGoingAway ||
      code == websocket::CloseInternalServerErr) {
    return Error();
  }
  return e.WithStack();
}

asio::awaitable<void> clientToBackend(std::shared_ptr<Relay> r) {
  websocket::Conn& client = *r->client;
  // Messages are relayed as one stream: everything the browser's last read
  // brought goes to the database in one write, however many frames it was.
  std::vector<asio::const_buffer> pieces;
  pieces.reserve(16);
  for (;;) {
    Result<int> type = co_await client.ReadStream(pieces);
    if (!type) {
      r->file(clientReadEnd(client, type.error()));
      co_return;
    }
    if (!pieces.empty()) {
      auto [ec, n] = co_await asio::async_write(r->backend, pieces, kTuple);
      if (ec) {
        r->file(ioError(ec, "write"));
        co_return;
      }
    }
    if (*type != 0) {
      r->file(Errorf("Non-binary message type detected from client: {}", *type));
      co_return;
    }
  }
}

asio::awaitable<void> backendToClient(std::shared_ptr<Relay> r) {
  std::unique_ptr<char[]> buf(new char[kRelayBufferSize]);
  r->ping_deadline = Clock::now() + r->ping_timeout;
  r->armPingTimer(r);
  for (;;) {
    r->ping_deadline = Clock::now() + r->ping_timeout;
    if (r->ping_due) {
      // The timer went off while no read was waiting (data had just come,
      // or the browser was slow to take it): the silence starts again now.
      r->ping_due = false;
      r->armPingTimer(r);
    }
    auto [ec, n] = co_await r->backend.async_read_some(
        asio::buffer(buf.get(), kRelayBufferSize), asio::bind_cancellation_slot(r->read_cancel.slot(), kTuple));
    if (ec == asio::error::operation_aborted && r->ping_due && !r->closed) {
      r->ping_due = false;
      // A failed ping is ignored: a dead browser shows in the other task.
      co_await r->client->WritePing();
      r->ping_deadline = Clock::now() + r->ping_timeout;
      r->armPingTimer(r);
      continue;
    }
    if (ec == asio::error::eof) {
      r->file(Error());
      co_return;
    }
    if (ec) {
      r->file(ioError(ec, "read"));
      co_return;
    }
    Error e = co_await r->client->WriteBinary(std::span<const char>(buf.get(), n));
    if (e) {
      r->file(e.WithStack());
      co_return;
    }
  }
}

void logError(io::Logger& log, const Error& e, std::string_view context) {
  LOGF(log, "{}", e.Wrap(std::string(context)).Verbose());
}

void closeBackend(io::Logger& log, tcp::socket& backend) {
  boost::system::error_code ec;
  backend.close(ec);
  if (ec) logError(log, ioError(ec, "close"), "Error while closing backend");
}

asio::awaitable<void> serveProxy(std::shared_ptr<const Settings> s, http::Request& req, http::ResponseWriter& w) {
  Clock::time_point deadline = Clock::now() + kProxyDialTimeout;
  QueryParams params = ParseQuery(req.raw_query);
  Result<HostPort> target = GetHostnamePort(*s->state, params, *s->conf);
  if (!target) {
    writeError(w, 400, target.error().Text());
    co_return;
  }

  DialResult<tcp::socket> backend = co_await s->dialer->Dial(deadline, target->hostname, target->port);
  if (!backend) {
    logError(*s->log, backend.error().err, "Proxy error");
    switch (backend.error().kind) {
      case DialErrorKind::kTimeout: writeError(w, 504, "504 gateway timeout"); break;
      case DialErrorKind::kNetwork: writeError(w, 502, "502 bad gateway"); break;
      case DialErrorKind::kOther: writeError(w, 500, "500 internal server error"); break;
    }
    co_return;
  }

  Result<std::shared_ptr<websocket::Conn>> client = co_await websocket::Accept(req, w);
  if (!client) {
    logError(*s->log, client.error(), "Proxy error");
    closeBackend(*s->log, *backend);
    co_return;
  }
  SetRelaySocketOptions((*client)->Socket());

  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto relay = std::make_shared<Relay>(ex, std::move(*backend), *client, s->ping_timeout);
  // The tasks report through the queue; one that throws (out of memory)
  // still reports, so the handler never waits for nothing.
  auto report = [relay](std::exception_ptr e) {
    if (e) relay->file(Errorf("relay task failed"));
  };
  asio::co_spawn(ex, clientToBackend(relay), report);
  asio::co_spawn(ex, backendToClient(relay), report);

  while (!relay->first) {
    relay->wake.expires_at(Clock::time_point::max());
    co_await relay->wake.async_wait(kTuple);
  }
  if (*relay->first) logError(*s->log, *relay->first, "Proxy error");

  relay->closed = true;
  relay->ping_timer.cancel();
  co_await relay->client->Close();
  closeBackend(*s->log, relay->backend);
}

}  // namespace

http::Handler ProxyHandler(io::Logger& log, std::shared_ptr<Dialer> dialer, config::IStateManager& state,
                           const config::ServerConfig& conf, std::chrono::milliseconds clientPingTimeout) {
  auto s = std::make_shared<const Settings>(Settings{&log, std::move(dialer), &state, &conf, clientPingTimeout});
  return [s](http::Request& req, http::ResponseWriter& w) { return serveProxy(s, req, w); };
}

}  // namespace pavlet::server
