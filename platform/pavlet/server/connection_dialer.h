// Opens the proxy's TCP connection to a database node.
//
// Dial forms the address "host:port" (host unchanged, so an IPv6 literal
// needs its brackets), resolves it and tries its addresses in turn, all
// asynchronously on the calling task's executor and within the caller's
// deadline. The connection it returns has TCP no-delay on (each relayed
// chunk leaves at once) and keep-alive on with a 15-second period.
//
// Failures are classified for the proxy's reply: a network error that is a
// time-out (the deadline passed), another network error (refused,
// unreachable, unknown name, invalid port), or an error that is not a
// network error at all (only other dialers make those).
//
// Threads: ConnectionDialer holds no state of its own; Dial may run on any number of
// tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/util/errors/errors.h"

namespace pavlet::server {

namespace asio = boost::asio;

enum class DialErrorKind {
  kTimeout,  // a network error that reports a time-out
  kNetwork,  // any other network error
  kOther,    // not a network error
};

struct DialError {
  Error err;
  DialErrorKind kind = DialErrorKind::kOther;
};

template <class T>
using DialResult = std::expected<T, DialError>;

// Anything that can open the connection; the proxy takes it by reference.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual asio::awaitable<DialResult<asio::ip::tcp::socket>> Dial(
      std::chrono::steady_clock::time_point deadline, std::string_view hostname, std::int64_t port) = 0;
};

// Sets the options every relayed socket gets: no-delay, keep-alive every
// 15 seconds. Failures are ignored (the relay works without them).
void SetRelaySocketOptions(asio::ip::tcp::socket& s);

class ConnectionDialer final : public Dialer {
 public:
  // How a name becomes addresses: calls `done` once, on `ex`. The dial stops
  // waiting for it at the deadline; a look-up still running then finishes on
  // its own and its answer is dropped.
  using LookupDone = std::function<void(boost::system::error_code, asio::ip::tcp::resolver::results_type)>;
  using Lookup = std::function<void(const asio::any_io_executor& ex, const std::string& host,
                                    const std::string& service, LookupDone done)>;

  // Looks names up with the system's resolver.
  ConnectionDialer();
  explicit ConnectionDialer(Lookup lookup) : lookup_(std::move(lookup)) {}

  asio::awaitable<DialResult<asio::ip::tcp::socket>> Dial(std::chrono::steady_clock::time_point deadline,
                                                          std::string_view hostname,
                                                          std::int64_t port) override;

 private:
  Lookup lookup_;
};

}  // namespace pavlet::server
