/*
 * Integration tests that run a real Server on a loopback ephemeral port with two threads, serving
 * on a separate thread. A blocking raw client writes request text and parses the status, headers
 * and body itself. HTTP/1.1 tests cover keep-alive, pipelining, HEAD, chunked streaming, in-place
 * bodies, header cleaning, refused requests, time limits and hijacking; others cover listen errors
 * and shutdown. TLS and HTTP/2 tests make a throwaway certificate with the openssl command and
 * drive the server with curl and, if installed, h2load.
 */
#include "platform/http/server.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pavlet::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tcp = asio::ip::tcp;

// Suspends on a timer of the coroutine's own executor, so a handler waits without blocking its io
// thread.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A server on 127.0.0.1 with an ephemeral port, serving on its own thread.
class TestServer {
 public:
  explicit TestServer(ServerOptions o) {
    if (o.address.empty()) o.address = "127.0.0.1:0";
    o.threads = 2;
    server_ = std::make_unique<Server>(std::move(o));
    Error e = server_->Listen();
    EXPECT_FALSE(e) << e.Text();
    addr_ = server_->Addr();
    port_ = static_cast<unsigned short>(std::stoi(addr_.substr(addr_.rfind(':') + 1)));
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  // Shuts down unless the test already did, then waits for Serve to return, so the Server is not
  // destroyed while serving.
  ~TestServer() {
    if (!stopped_) server_->Shutdown(util::Context::Background());
    if (serve_.valid()) serve_.wait();
  }
  Server& server() { return *server_; }
  unsigned short port() const { return port_; }
  const std::string& addr() const { return addr_; }
  Error Stop(const std::shared_ptr<util::Context>& ctx) {
    stopped_ = true;
    return server_->Shutdown(ctx);
  }
  // Consumes the future; the destructor's valid() check then skips its wait.
  Error ServeResult() { return serve_.get(); }

 private:
  std::unique_ptr<Server> server_;
  std::string addr_;
  unsigned short port_ = 0;
  std::future<Error> serve_;
  bool stopped_ = false;
};

struct Response {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
  // The leading CRLF means the status line is never matched and the name is case-sensitive. The
  // value runs to the next CRLF, which head keeps after its last field. A missing header gives "".
  std::string Header(std::string_view name) const {
    std::string needle = "\r\n" + std::string(name) + ": ";
    std::size_t p = head.find(needle);
    if (p == std::string::npos) return "";
    p += needle.size();
    return head.substr(p, head.find("\r\n", p) - p);
  }
};

// A blocking client; every read gives up after two seconds.
class Client {
 public:
  explicit Client(unsigned short port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{2, 0};
    // Every later recv gives up after two seconds, so a server that never answers fails a test
    // instead of hanging it.
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view data) { asio::write(socket_, asio::buffer(data)); }
  // Everything until the server closes (or the read times out).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(socket_.native_handle(), buf, sizeof buf, 0);
      // n < 0 is the timeout and n == 0 the close; both return what arrived.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // One response; reads a Content-Length or chunked body unless `head`.
  Response Read(bool head = false) {
    // Bytes past one response stay in pending_ for the next call, which keeps pipelined replies in
    // order. The status is read at offset 9, just past "HTTP/1.1 ". Any failed Fill returns the
    // partial response.
    Response r;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    r.head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    r.status = std::atoi(r.head.c_str() + 9);
    if (head) return r;
    if (r.Header("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::size_t eol;
        while ((eol = pending_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return r;
        }
        // The size line is hex: "11" is 17, so the loop waits for 4 + 17 + 2 bytes. A zero-size
        // chunk ends the body, and the final CRLF is expected right after it.
        std::size_t size = std::stoul(pending_.substr(0, eol), nullptr, 16);
        while (pending_.size() < eol + 2 + size + 2) {
          if (!Fill()) return r;
        }
        r.body += pending_.substr(eol + 2, size);
        pending_.erase(0, eol + 2 + size + 2);
        if (size == 0) return r;
      }
    }
    // The "0" prefix turns a missing Content-Length into 0 instead of a stoul error.
    std::size_t len = std::stoul("0" + r.Header("Content-Length"));
    while (pending_.size() < len) {
      if (!Fill()) return r;
    }
    r.body = pending_.substr(0, len);
    pending_.erase(0, len);
    return r;
  }
  // True when the server closed the connection (nothing more to read).
  bool Closed() {
    // Unread buffered bytes count as open; a reset counts as closed.
    if (!pending_.empty()) return false;
    char c;
    ssize_t n = recv(socket_.native_handle(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool Fill() {
    // Plain recv: Asio's blocking read would poll past SO_RCVTIMEO.
    char buf[4096];
    ssize_t n = recv(socket_.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  asio::io_context ioc_;
  tcp::socket socket_;
  std::string pending_;
};

Handler Echo() {
  return [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("X-Path", r.path);
    w.Header().Set("X-Query", r.raw_query);
    w.Header().Set("X-Host", r.host);
    w.Header().Set("X-Remote", r.remote_addr);
    w.Header().Set("X-Proto", r.proto);
    w.Write(r.method + " " + r.target + " " + r.body);
    co_return;
  };
}

ServerOptions WithHandler(Handler h) {
  ServerOptions o;
  o.handler = std::move(h);
  return o;
}

// Three requests share one connection. X-Path shows the decoded path, while X-Query and the echoed
// target stay raw.
TEST(Http1, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer s(WithHandler(Echo()));
  Client c(s.port());
  for (int i = 0; i < 3; ++i) {
    c.Send(fmt::format("GET /a%20b/{}?x=%41 HTTP/1.1\r\nHost: example.test\r\n\r\n", i));
    Response r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fmt::format("GET /a%20b/{}?x=%41 ", i));
    EXPECT_EQ(r.Header("X-Path"), fmt::format("/a b/{}", i));
    EXPECT_EQ(r.Header("X-Query"), "x=%41");
    EXPECT_EQ(r.Header("X-Host"), "example.test");
    EXPECT_EQ(r.Header("X-Proto"), "HTTP/1.1");
    EXPECT_THAT(r.Header("X-Remote"), StartsWith("127.0.0.1:"));
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.Header("Date").empty());
  }
  // Pipelined: both answered in order, then the close is honoured.
  c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /q HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.Read().body, "POST /p abc");
  Response last = c.Read();
  EXPECT_EQ(last.body, "GET /q ");
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(c.Closed());
}

// HEAD must report the length the body would have, 8 for "HEAD /x ", without sending it.
TEST(Http1, HeadSendsLengthButNoBody) {
  TestServer s(WithHandler(Echo()));
  Client c(s.port());
  c.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n");
  Response r = c.Read(/*head=*/true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "8");  // "HEAD /x "
  // Had a body been sent, it would be read as the next status line.
  c.Send("GET /y HTTP/1.1\r\nHost: h\r\n\r\n");
  Response next = c.Read();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "GET /y ");
}

// After Flush the length is unknown, so HTTP/1.1 gets chunks. HTTP/1.0 cannot take chunks and gets
// a body ended by the connection's close.
TEST(Http1, StreamsChunkedAfterFlushAndHttp10ClosesAtTheEnd) {
  TestServer s(WithHandler([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("one,");
    co_await w.Flush();
    w.Write("two");
    co_return;
  }));
  Client c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  Response r = c.Read();
  EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.body, "one,two");

  Client old(s.port());
  old.Send("GET / HTTP/1.0\r\n\r\n");
  std::string all = old.ReadAll();
  EXPECT_THAT(all, StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(all, HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(all.ends_with("\r\n\r\none,two")) << all;
}

// Bytes that outlive every response, as the embedded bundle does: 300 KiB,
// more than one write, one HTTP/2 frame or one flow-control window.
const std::string& StableBytes() {
  // Eight hex digits per counter value, so every offset holds distinct text. 8 divides 307200, so
  // the result is exactly 300 KiB.
  static const std::string bytes = [] {
    std::string b;
    for (int i = 0; b.size() < (300u << 10); ++i) b += fmt::format("{:08x}", i);
    return b;
  }();
  return bytes;
}

// /stable sends StableBytes in place, /unsized the same without a length,
// /mixed interleaves in-place and buffered writes.
Handler StableHandler() {
  return [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    // Setting Transfer-Encoding by hand withholds the length; the tests expect chunked framing, or
    // none for HTTP/2.
    if (r.path == "/unsized") w.Header().Set("Transfer-Encoding", "chunked");
    if (r.path == "/mixed") {
      w.WriteStable("abc");
      w.Write("def");
      w.WriteStable("ghi");
      co_return;
    }
    if (r.path == "/shared") {
      // The writer alone holds the bytes once this returns.
      auto owned = std::make_shared<const std::string>(StableBytes());
      w.WriteShared(std::move(owned));
      co_return;
    }
    w.WriteStable(StableBytes());
    co_return;
  };
}

// Four requests go in one send: sized and unsized in-place bodies, a HEAD of the unsized one, and
// a mix. The mix of in-place and buffered writes still gets a plain Content-Length of 9.
TEST(Http1, StableBodiesWithAndWithoutALength) {
  TestServer s(WithHandler(StableHandler()));
  Client c(s.port());
  c.Send("GET /stable HTTP/1.1\r\nHost: h\r\n\r\nGET /unsized HTTP/1.1\r\nHost: h\r\n\r\n"
         "HEAD /unsized HTTP/1.1\r\nHost: h\r\n\r\nGET /mixed HTTP/1.1\r\nHost: h\r\n\r\n");
  Response sized = c.Read();
  EXPECT_EQ(sized.Header("Content-Length"), std::to_string(StableBytes().size()));
  EXPECT_TRUE(sized.body == StableBytes());
  Response unsized = c.Read();
  EXPECT_EQ(unsized.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(unsized.Header("Content-Length"), "");
  EXPECT_TRUE(unsized.body == StableBytes());
  Response head = c.Read(/*head=*/true);
  EXPECT_EQ(head.Header("Transfer-Encoding"), "chunked");
  // Had HEAD sent a body or a last chunk, it would be read as this reply.
  Response mixed = c.Read();
  EXPECT_EQ(mixed.status, 200);
  EXPECT_EQ(mixed.body, "abcdefghi");
  EXPECT_EQ(mixed.Header("Content-Length"), "9");
  c.Send("GET /shared HTTP/1.1\r\nHost: h\r\n\r\n");
  Response shared = c.Read();
  EXPECT_EQ(shared.Header("Content-Length"), std::to_string(StableBytes().size()));
  EXPECT_TRUE(shared.body == StableBytes());

  // HTTP/1.0 has no chunks: the end of the body is the end of the connection.
  Client old(s.port());
  old.Send("GET /unsized HTTP/1.0\r\n\r\n");
  std::string all = old.ReadAll();
  EXPECT_THAT(all, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(all, Not(HasSubstr("Transfer-Encoding")));
  EXPECT_TRUE(all.ends_with("\r\n\r\n" + StableBytes()));
}

// The CRLF in the value becomes two spaces, so no Set-Cookie line appears. The field with an
// invalid name is left out entirely.
TEST(Http1, HeaderValuesCannotSplitTheHeaderBlock) {
  TestServer s(WithHandler([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Header().Set("Location", "/a\r\nSet-Cookie: evil=1");
    w.Header().Set("Bad Name", "x");
    w.WriteHeader(301);
    co_return;
  }));
  Client c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  Response r = c.Read();
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/a  Set-Cookie: evil=1");
  EXPECT_EQ(r.Header("Set-Cookie"), "");
  EXPECT_THAT(r.head, ::testing::Not(HasSubstr("Bad Name")));
}

// Each case gets a fresh connection, its error status and Connection: close. The counter staying 0
// shows none reached the handler, and a last valid request shows the server still serves.
TEST(Http1, BadRequestsAreRefusedAndTheServerKeepsServing) {
  std::atomic<int> calls = 0;
  ServerOptions o = WithHandler([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    ++calls;
    w.Write("ok");
    co_return;
  });
  // Small limits keep the oversized cases cheap: 17 body bytes (hex 11 in the chunked case) exceed
  // 16, and a 2000-byte header exceeds 1024.
  o.max_body_size = 16;
  o.max_header_size = 1024;
  TestServer s(std::move(o));
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColon\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"encoded CR LF", "GET /a%0d%0aSet-Cookie:x HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"encoded NUL", "GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"raw control byte", std::string("GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n"), "HTTP/1.1 400 Bad Request"},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"oversized header", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"oversized body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'),
       "HTTP/1.1 413 Request Entity Too Large"},
      {"oversized chunked body",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(s.port());
    c.Send(k.request);
    std::string all = c.ReadAll();
    EXPECT_THAT(all, StartsWith(k.status_line + "\r\n"));
    EXPECT_THAT(all, HasSubstr("Connection: close\r\n"));
  }
  EXPECT_EQ(calls.load(), 0);
  Client c(s.port());
  c.Send("GET /a%2Fb/../c HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().status, 200);
}

// The slow client never ends its headers and is closed with no reply; the idle client is closed
// after a completed request.
TEST(Http1, ReadLimitClosesSlowAndIdleClients) {
  ServerOptions o = WithHandler(Echo());
  o.read_timeout = std::chrono::milliseconds(300);
  TestServer s(std::move(o));

  Client slow(s.port());
  auto start = std::chrono::steady_clock::now();
  slow.Send("GET / HTTP/1.1\r\nHost: h\r\n");  // never finishes its headers
  EXPECT_EQ(slow.ReadAll(), "");
  auto took = std::chrono::steady_clock::now() - start;
  // The 250 ms lower bound leaves slack under the 300 ms limit for timer granularity.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::milliseconds(3000));

  Client idle(s.port());
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().status, 200);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.Closed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
}

// A 600 ms sleep against a 200 ms write limit: that connection is cut with nothing sent, and a
// second connection shows the server unaffected.
TEST(Http1, WriteLimitCutsOffASlowHandler) {
  ServerOptions o = WithHandler([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/slow") co_await Sleep(std::chrono::milliseconds(600));
    w.Write("done");
  });
  o.write_timeout = std::chrono::milliseconds(200);
  TestServer s(std::move(o));
  Client c(s.port());
  c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.ReadAll(), "");
  Client fast(s.port());
  fast.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(fast.Read().body, "done");
}

// "hello" arrives in the same send as the headers and reaches the handler as conn->buffered. The
// pause puts "world" in a later send, read through ReadSome. Write on the writer fails once
// hijacked.
TEST(Http1, HijackHandsOverTheStreamAndBufferedBytes) {
  TestServer s(WithHandler([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    EXPECT_TRUE(w.CanHijack());
    auto taken = co_await w.Hijack();
    if (!taken) {
      ADD_FAILURE() << taken.error().Text();
      co_return;
    }
    EXPECT_FALSE(w.Write("x"));
    std::unique_ptr<TakenConn> conn = std::move(*taken);
    std::string got = conn->buffered;
    char buf[64];
    while (got.size() < 10) {
      auto n = co_await conn->ReadSome(buf, sizeof buf);
      if (!n) break;
      got.append(buf, *n);
    }
    co_await conn->WriteAll("raw:" + got);
    co_await conn->Close();
  }));
  Client c(s.port());
  c.Send("GET /ws HTTP/1.1\r\nHost: h\r\n\r\nhello");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.Send("world");
  EXPECT_EQ(c.ReadAll(), "raw:helloworld");
}

// Once a flush has sent headers and body bytes, Hijack is refused and the response completes
// normally.
TEST(Http1, HijackIsRefusedAfterTheResponseStarted) {
  TestServer s(WithHandler([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Write("a");
    co_await w.Flush();
    EXPECT_FALSE(w.CanHijack());
    auto taken = co_await w.Hijack();
    EXPECT_FALSE(taken);
  }));
  Client c(s.port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read().body, "a");
}

// The second server binds the first's address and fails at bind with EADDRINUSE kept as errno. The
// other cases fail in parsing or lookup, before any socket is opened.
TEST(Listen, AddressErrors) {
  TestServer first(WithHandler(Echo()));
  Server second([&] {
    ServerOptions o = WithHandler(Echo());
    o.address = first.addr();
    return o;
  }());
  Error e = second.ListenAndServe();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Errno(), EADDRINUSE);
  EXPECT_EQ(e.Text(), fmt::format("listen tcp {}: bind: address already in use", first.addr()));

  struct Case {
    std::string address;
    std::string message;
  };
  const Case cases[] = {
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"no-such-host.invalid:8080", "listen tcp: lookup no-such-host.invalid: no such host"},
  };
  for (const Case& k : cases) {
    ServerOptions o = WithHandler(Echo());
    o.address = k.address;
    Server srv(std::move(o));
    EXPECT_EQ(srv.ListenAndServe().Text(), k.message);
  }
}

// The idle connection finishes a request first. Stop must last through most of the 400 ms sleep,
// and the busy reply arrives whole with Connection: close. The idle connection is closed, and
// Serve returns ErrServerClosed.
TEST(Shutdown, WaitsForTheRequestInFlightAndClosesIdleConnections) {
  std::promise<void> entered;
  ServerOptions o = WithHandler([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/slow") {
      entered.set_value();
      co_await Sleep(std::chrono::milliseconds(400));
    }
    w.Write("finished");
  });
  TestServer s(std::move(o));
  Client idle(s.port());
  idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().status, 200);

  Client busy(s.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // Waiting for the handler to start makes the connection active, not idle, when Stop runs.
  entered.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.Stop(util::Context::Background()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  Response r = busy.Read();
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(idle.Closed());
  EXPECT_TRUE(s.ServeResult().Is(ErrServerClosed()));
}

// The first server's only connection is hijacked, so Stop returns without error. The second
// server's five-second handler holds Stop until the context is cancelled at 200 ms, which must end
// it with "context canceled".
TEST(Shutdown, EndsEarlyWhenTheContextIsCancelledAndIgnoresTakenConnections) {
  ServerOptions o = WithHandler([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/ws") {
      auto taken = co_await w.Hijack();
      char b;
      if (taken) co_await (*taken)->ReadSome(&b, 1);  // held open by the client
      co_return;
    }
    co_await Sleep(std::chrono::seconds(5));
  });
  {
    TestServer s(std::move(o));
    Client ws(s.port());
    ws.Send("GET /ws HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(s.Stop(util::Context::Background()));  // the taken connection is not waited for

    TestServer t([] {
      ServerOptions o2;
      o2.handler = [](Request&, ResponseWriter&) -> asio::awaitable<void> { co_await Sleep(std::chrono::seconds(5)); };
      return o2;
    }());
    Client slow(t.port());
    slow.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto ctx = util::Context::WithCancel(util::Context::Background());
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx->Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    Error e = t.Stop(ctx);
    canceller.join();
    EXPECT_EQ(e.Text(), "context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

TEST(Shutdown, BeforeServingMakesServeReturnClosed) {
  Server srv(WithHandler(Echo()));
  // Shutdown before Listen sets closed, so the later Listen refuses with ErrServerClosed.
  EXPECT_FALSE(srv.Shutdown(util::Context::Background()));
  EXPECT_TRUE(srv.ListenAndServe().Is(ErrServerClosed()));
}

// ---- TLS and HTTP/2, driven by curl ----

std::string Shell(const std::string& command) {
  // Returns the command's standard output; a failed popen gives empty text, and the exit status is
  // ignored.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class Tls : public ::testing::Test {
 protected:
  // One self-signed EC key and certificate per test suite, valid one day, in a per-process
  // directory under PAVLET_TEST_TMP or /tmp. The openssl output is discarded, and the first TLS
  // test asserts the certificate exists.
  static void SetUpTestSuite() {
    const char* base = std::getenv("PAVLET_TEST_TMP");
    dir_ = std::filesystem::path(base ? base : "/tmp") / fmt::format("http-tls-{}", getpid());
    std::filesystem::create_directories(dir_);
    std::string cmd = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -keyout {0}/key.pem -out {0}/cert.pem 2>&1",
        dir_.string());
    Shell(cmd);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // Naming both files turns TLS on for the server.
  static ServerOptions Options(Handler h) {
    ServerOptions o = WithHandler(std::move(h));
    o.cert_file = (dir_ / "cert.pem").string();
    o.key_file = (dir_ / "key.pem").string();
    return o;
  }
  static std::filesystem::path dir_;
};
std::filesystem::path Tls::dir_;

TEST_F(Tls, ServesHttp11OverTls) {
  ASSERT_TRUE(std::filesystem::exists(dir_ / "cert.pem"));
  TestServer s(Options(Echo()));
  // The -w format appends a space and the version after the echoed "GET /p?q=1 ", giving two
  // spaces before "1.1"; the doubled braces escape fmt.
  std::string out = Shell(fmt::format(
      "curl -sk --http1.1 --max-time 5 -w ' %{{http_version}}' -H 'X-A: 1' https://{}/p?q=1", s.addr()));
  EXPECT_EQ(out, "GET /p?q=1  1.1");
}

// Handlers of the HTTP/2 tests: /slow sleeps, /big streams 1 MiB in four
// flushes (more than the 64 KiB flow-control window), /size echoes the size
// of the request body.
Handler H2Handler(std::mutex& mu, std::set<std::string>& remotes) {
  // mu and remotes are captured by reference; one recorded remote address means all streams came
  // over one connection.
  return [&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      remotes.insert(r.remote_addr);
    }
    w.Header().Set("X-Proto", r.proto);
    if (r.path == "/slow") {
      co_await Sleep(std::chrono::milliseconds(500));
    } else if (r.path == "/big") {
      for (int i = 0; i < 4; ++i) {
        // 256 KiB written and flushed four times: 1048576 bytes in all.
        w.Write(std::string(256 << 10, static_cast<char>('a' + i)));
        co_await w.Flush();
      }
      co_return;
    } else if (r.path == "/size") {
      w.Write(std::to_string(r.body.size()));
      co_return;
    }
    w.Write(r.method + " " + r.target);
  };
}

TEST_F(Tls, Http2ServesConcurrentStreamsOnOneConnection) {
  std::mutex mu;
  std::set<std::string> remotes;
  TestServer s(Options(H2Handler(mu, remotes)));
  std::string url = "https://" + s.addr();
  auto start = std::chrono::steady_clock::now();
  // -Z sends the four /slow requests in parallel on one HTTP/2 connection; each body, "GET /slow",
  // is 9 bytes.
  std::string out = Shell(fmt::format(
      "curl -sk --http2 --max-time 10 -Z -w '%{{http_version}} %{{response_code}} %{{size_download}}\\n' "
      "-o /dev/null {0}/slow -o /dev/null {0}/slow -o /dev/null {0}/slow -o /dev/null {0}/slow",
      url));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out, "2 200 9\n2 200 9\n2 200 9\n2 200 9\n");
  EXPECT_LT(took, std::chrono::milliseconds(1800));  // in parallel, not 4 x 500 ms
  EXPECT_EQ(remotes.size(), 1u);

  std::string big = Shell(fmt::format(
      "curl -sk --http2 --max-time 10 -o /dev/null -w '%{{http_version}} %{{size_download}}' {}/big", url));
  EXPECT_EQ(big, "2 1048576");

  std::string upload = (dir_ / "upload.bin").string();
  // 300 KiB, more than the 64 KiB flow-control window, so the whole body arrives only if more
  // window is granted during the upload.
  std::ofstream(upload) << std::string(300 << 10, 'u');
  std::string size = Shell(fmt::format(
      "curl -sk --http2 --max-time 10 --data-binary @{} {}/size", upload, url));
  EXPECT_EQ(size, std::to_string(300 << 10));

  std::string head = Shell(fmt::format("curl -sk --http2 --max-time 10 -I {}/x", url));
  EXPECT_THAT(head, StartsWith("HTTP/2 200"));
  EXPECT_THAT(head, HasSubstr("content-length: 7"));  // "HEAD /x"
}

TEST_F(Tls, Http2SendsStableBodiesInPlace) {
  TestServer s(Options(StableHandler()));
  std::string url = "https://" + s.addr();
  std::string body = (dir_ / "stable.out").string();
  for (std::string_view path : {"/stable", "/unsized", "/shared"}) {
    std::string head = Shell(fmt::format(
        "curl -sk --http2 --max-time 10 -D - -o {} {}{}", body, url, path));
    EXPECT_THAT(head, StartsWith("HTTP/2 200")) << path;
    if (path != "/unsized") {
      EXPECT_THAT(head, HasSubstr(fmt::format("content-length: {}", StableBytes().size())));
    } else {
      EXPECT_THAT(head, Not(HasSubstr("content-length"))) << head;
    }
    std::ifstream in(body, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == StableBytes()) << path << ": " << got.size() << " bytes";
  }
  EXPECT_EQ(Shell(fmt::format("curl -sk --http2 --max-time 10 {}/mixed", url)), "abcdefghi");
  // Several large bodies at once on one connection: more than the socket
  // takes, so the frames of different streams interleave and writes wait
  // for room; each body must still arrive whole and in order.
  std::string fetch = "curl -sk --http2 --max-time 20 -Z --parallel-max 8";
  for (int i = 0; i < 8; ++i) fetch += fmt::format(" -o {}.{} {}/stable", body, i, url);
  Shell(fetch + " 2>/dev/null");  // its parallel progress meter ignores -s
  for (int i = 0; i < 8; ++i) {
    std::ifstream in(fmt::format("{}.{}", body, i), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == StableBytes()) << "stream " << i << ": " << got.size() << " bytes";
  }
  // Many streams at once, each framed from the same bytes.
  if (std::system("command -v h2load >/dev/null 2>&1") == 0) {
    std::string out = Shell(fmt::format("h2load -n 200 -c 2 -m 20 {}/unsized 2>&1", url));
    EXPECT_THAT(out, HasSubstr("200 total, 200 started, 200 done, 200 succeeded, 0 failed, 0 errored"));
  }
}

TEST_F(Tls, Http2RefusesBadPathsAndShutsDownWithGoaway) {
  std::mutex mu;
  std::set<std::string> remotes;
  TestServer s(Options(H2Handler(mu, remotes)));
  std::string url = "https://" + s.addr();
  std::string bad = Shell(fmt::format(
      "curl -sk --http2 --max-time 10 --path-as-is -w ' %{{response_code}}' '{}/a%0d%0ab'", url));
  EXPECT_EQ(bad, "400 Bad Request 400");

  // A request in flight when the shutdown starts still completes.
  auto slow = std::async(std::launch::async, [&] {
    return Shell(fmt::format("curl -sk --http2 --max-time 10 -w ' %{{http_version}} %{{response_code}}' {}/slow", url));
  });
  // Polls for up to 5 s until the handler records a remote address, so shutdown starts with the
  // request in flight.
  for (int i = 0; i < 500; ++i) {  // until the handler runs
    {
      std::lock_guard lock(mu);
      if (!remotes.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(s.Stop(util::Context::Background()));
  // The request in flight still completes with 200 over HTTP/2 after shutdown starts.
  EXPECT_EQ(slow.get(), "GET /slow 2 200");
}

TEST_F(Tls, H2loadCompletesEveryRequest) {
  // Skipped rather than failed when h2load is absent.
  if (std::system("command -v h2load >/dev/null 2>&1") != 0) GTEST_SKIP() << "h2load is not installed";
  std::mutex mu;
  std::set<std::string> remotes;
  TestServer s(Options(H2Handler(mu, remotes)));
  std::string out = Shell(fmt::format("h2load -n 400 -c 4 -m 16 https://{}/x 2>&1", s.addr()));
  EXPECT_THAT(out, HasSubstr("400 total, 400 started, 400 done, 400 succeeded, 0 failed, 0 errored"));
}

TEST_F(Tls, BadCertificateFailsAtOnce) {
  // The junk file opens fine and fails in the certificate load. The missing file fails earlier
  // with the open error. Only prefixes are compared because the OpenSSL text follows.
  std::ofstream(dir_ / "junk.pem") << "not a certificate\n";
  struct Case {
    std::string cert;
    std::string message_start;
  };
  const Case cases[] = {
      {(dir_ / "missing.pem").string(), fmt::format("open {}: no such file or directory", (dir_ / "missing.pem").string())},
      {(dir_ / "junk.pem").string(), fmt::format("tls: failed to load certificate {}", (dir_ / "junk.pem").string())},
  };
  for (const Case& k : cases) {
    ServerOptions o = Options(Echo());
    o.address = "127.0.0.1:0";
    o.cert_file = k.cert;
    Server srv(std::move(o));
    EXPECT_THAT(srv.ListenAndServe().Text(), StartsWith(k.message_start));
  }
}

}  // namespace
}  // namespace pavlet::http
