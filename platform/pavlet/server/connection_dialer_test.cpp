/*
 * Tests ConnectionDialer through its injected look-up, so no real name service is used. One test
 * holds the look-up's answer back past the dial's deadline. The other feeds it either the loopback
 * address of a local listener or a not-found error. Each dial runs as a coroutine spawned on a
 * fresh io_context, and the test thread drives it with run(), so the result is ready when run()
 * returns. The expected error texts and kinds pin down how the dialer names and classifies its
 * failures.
 */
#include "platform/pavlet/server/connection_dialer.h"

#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace pavlet::server {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Runs one dial to completion on `io` (which must outlive the socket).
DialResult<tcp::socket> RunDial(asio::io_context& io, ConnectionDialer& dialer, std::chrono::milliseconds limit,
                                std::string host, std::int64_t port) {
  // Stays empty only if the coroutine never finished; the dereference at the return relies on
  // io.run() driving it to the end.
  std::optional<DialResult<tcp::socket>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // host is captured by reference and viewed as a string_view by Dial; it stays alive
        // because RunDial's frame outlives run().
        out.emplace(co_await dialer.Dial(std::chrono::steady_clock::now() + limit, host, port));
      },
      asio::detached);
  io.run();
  return std::move(*out);
}

TEST(ConnectionDialer, LookupsEndAtTheDeadlineAndTheirLateAnswerIsDropped) {
  // A resolver that answers only when the test lets it (or after a minute).
  std::shared_ptr<asio::steady_timer> held;
  bool answered = false;
  ConnectionDialer dialer([&](const asio::any_io_executor& ex, const std::string&, const std::string&,
                              ConnectionDialer::LookupDone done) {
    // The timer is bound to the dial's executor, so its 60-second wait would keep io.run() busy;
    // the test cancels it rather than waiting a minute.
    held = std::make_shared<asio::steady_timer>(ex, 60s);
    held->async_wait([&answered, done = std::move(done)](const boost::system::error_code&) {
      answered = true;
      done(asio::error::host_not_found, {});
    });
  });

  asio::io_context io;
  std::optional<DialResult<tcp::socket>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await dialer.Dial(std::chrono::steady_clock::now() + 200ms, "db.internal", 3306));
        // The dial has given up; now the look-up answers, into state the
        // dial no longer reads.
        EXPECT_FALSE(answered);
        // Cancelling fires the wait handler with operation_aborted, and that handler still calls
        // done with host_not_found. The dial must ignore this late answer, and run() then returns
        // with no work left.
        held->cancel();
      },
      asio::detached);
  io.run();
  held.reset();  // a timer must go before its io_context

  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().kind, DialErrorKind::kTimeout);
  // The 200 ms deadline ends the dial, not the minute-long look-up, so the error names the look-up
  // and carries the kind kTimeout.
  EXPECT_EQ(out->error().err.Text(), "dial tcp: lookup db.internal: i/o timeout");
  EXPECT_TRUE(answered);
}

TEST(ConnectionDialer, LookupAnswersAreUsedAndFailuresNamed) {
  struct Case {
    boost::system::error_code ec;
    std::string want;  // empty: the dial reaches the listener
  };
  asio::io_context server_io;
  // Port 0 lets the system pick a free port. The listener is never run or accepted from, yet the
  // connect still completes through the listen backlog.
  tcp::acceptor listener(server_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = listener.local_endpoint().port();
  for (const Case& c : {Case{{}, ""}, Case{asio::error::host_not_found, "dial tcp: lookup db.internal: no such host"}}) {
    ConnectionDialer dialer([&](const asio::any_io_executor&, const std::string& host, const std::string& service,
                                ConnectionDialer::LookupDone done) {
      EXPECT_EQ(host, "db.internal");
      // The dialer hands the port to the look-up as its decimal text.
      EXPECT_EQ(service, std::to_string(port));
      // An error answer carries an empty result set.
      if (c.ec) return done(c.ec, {});
      done({}, tcp::resolver::results_type::create(
                   tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), host, service));
    });
    asio::io_context io;
    DialResult<tcp::socket> r = RunDial(io, dialer, 5s, "db.internal", port);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().err.Text();
      // remote_endpoint throws on an unconnected socket, so reaching this check shows the socket
      // is connected to the listener's port.
      EXPECT_EQ(r->remote_endpoint().port(), port);
    } else {
      ASSERT_FALSE(r.has_value());
      // host_not_found is a network error but not a time-out, so it maps to kNetwork.
      EXPECT_EQ(r.error().kind, DialErrorKind::kNetwork);
      EXPECT_EQ(r.error().err.Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace pavlet::server
