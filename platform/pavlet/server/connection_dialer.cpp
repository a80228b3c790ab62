#include "platform/pavlet/server/connection_dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace pavlet::server {

namespace {

using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kKeepAliveSeconds = 15;

DialError netError(Error e, DialErrorKind kind = DialErrorKind::kNetwork) { return {std::move(e), kind}; }

Error fromCode(const boost::system::error_code& ec, std::string_view op, std::string_view addr) {
  if (ec.category() == boost::system::system_category()) return Error::Sys(ec.value(), op, addr);
  return Errorf("{} {}: {}", op, addr, ec.message());
}

// What the dial shares with its deadline's timer, which may fire after the
// dial has moved on.
struct DialState {
  explicit DialState(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  tcp::socket socket;
  asio::steady_timer timer;
  bool timed_out = false;
};

// A look-up's answer, which may come after the dial gave up waiting.
struct LookupWait {
  explicit LookupWait(const asio::any_io_executor& ex) : wake(ex) {}
  bool done = false;
  boost::system::error_code ec;
  tcp::resolver::results_type results;
  asio::steady_timer wake;
};

void systemLookup(const asio::any_io_executor& ex, const std::string& host, const std::string& service,
                  ConnectionDialer::LookupDone done) {
  // The resolver lives as long as its look-up: the system call cannot be
  // interrupted, so a dial that stops waiting leaves it to finish.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  resolver->async_resolve(host, service, tcp::resolver::numeric_service,
                          [resolver, done = std::move(done)](const boost::system::error_code& ec,
                                                             tcp::resolver::results_type results) {
                            done(ec, std::move(results));
                          });
}

}  // namespace

ConnectionDialer::ConnectionDialer() : lookup_(systemLookup) {}

void SetRelaySocketOptions(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  int secs = kKeepAliveSeconds;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

asio::awaitable<DialResult<tcp::socket>> ConnectionDialer::Dial(std::chrono::steady_clock::time_point deadline,
                                                               std::string_view hostname, std::int64_t port) {
  std::string addr = fmt::format("{}:{}", hostname, port);
  // The address is read back the way "host:port" is always read: the port
  // follows the last colon, and a host with colons of its own must be in
  // brackets.
  std::string host(hostname);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string::npos) {
    co_return std::unexpected(netError(Errorf("dial tcp: address {}: too many colons in address", addr)));
  }
  if (port < 0 || port > 65535) {
    co_return std::unexpected(netError(Errorf("dial tcp: address {}: invalid port", port)));
  }

  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<DialState>(ex);
  st->timer.expires_at(deadline);
  st->timer.async_wait([st](const boost::system::error_code& ec) {
    if (ec) return;
    st->timed_out = true;
    boost::system::error_code ignored;
    st->socket.close(ignored);
  });

  // An address literal needs no look-up. Asio runs every look-up on one
  // private thread per io_context, so skipping it for literals keeps dials
  // to addresses from queuing behind each other (and behind a slow name).
  boost::system::error_code literal_ec;
  asio::ip::address literal = asio::ip::make_address(host, literal_ec);
  tcp::resolver::results_type results;
  if (!literal_ec) {
    results = tcp::resolver::results_type::create(tcp::endpoint(literal, static_cast<unsigned short>(port)),
                                                  host, std::to_string(port));
  } else {
    auto wait = std::make_shared<LookupWait>(ex);
    lookup_(ex, host, std::to_string(port),
            [wait](const boost::system::error_code& ec, tcp::resolver::results_type found) {
              wait->done = true;
              wait->ec = ec;
              wait->results = std::move(found);
              wait->wake.cancel();
            });
    if (!wait->done) {
      wait->wake.expires_at(deadline);
      co_await wait->wake.async_wait(kTuple);
    }
    if (!wait->done || st->timed_out) {
      co_return std::unexpected(
          netError(Errorf("dial tcp: lookup {}: i/o timeout", host), DialErrorKind::kTimeout));
    }
    const boost::system::error_code& rec = wait->ec;
    if (rec) {
      st->timer.cancel();
      std::string_view reason = rec == asio::error::host_not_found ? "no such host" : "";
      Error e = reason.empty() ? Errorf("dial tcp: lookup {}: {}", host, rec.message())
                               : Errorf("dial tcp: lookup {}: {}", host, reason);
      co_return std::unexpected(netError(std::move(e)));
    }
    results = std::move(wait->results);
  }
  auto [cec, ep] = co_await asio::async_connect(st->socket, results, kTuple);
  st->timer.cancel();
  if (st->timed_out) {
    co_return std::unexpected(netError(Errorf("dial tcp {}: i/o timeout", addr), DialErrorKind::kTimeout));
  }
  if (cec) co_return std::unexpected(netError(fromCode(cec, "dial tcp", addr)));
  SetRelaySocketOptions(st->socket);
  co_return std::move(st->socket);
}

}  // namespace pavlet::server
