#include "platform/pavlet/server/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "platform/pavlet/server/websocket.h"

namespace pavlet::server {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int kWaitMs = 20000;  // generous: the machine is shared and may be loaded

// ---------------------------------------------------------------------------
// Raw sockets with bounded waits, so a fault shows as a failure, not a hang.

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, kWaitMs) == 1;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ADD_FAILURE() << "send failed";
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Exactly n bytes; fewer when the peer closes or nothing comes in time.
std::string RecvN(int fd, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    if (!WaitReadable(fd)) break;
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// True when the peer closed (read returns 0 or a reset) within the wait,
// with no bytes before it.
bool PeerClosed(int fd) {
  if (!WaitReadable(fd)) return false;
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// True when exactly `data` arrives and then the peer closes.
bool ClosedAfter(int fd, std::string_view data) {
  return RecvN(fd, data.size()) == data && PeerClosed(fd);
}

// ---------------------------------------------------------------------------
// WebSocket frames as a browser writes them, and as the server's come back.

std::string ClientFrame(int b0, std::string_view payload, bool masked = true) {
  std::string f(1, static_cast<char>(b0));
  std::size_t n = payload.size();
  char m = masked ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    f += static_cast<char>(m | static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < n; ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

std::string Binary(std::string_view p) { return ClientFrame(0x82, p); }
std::string CloseFrame(int code) {
  std::string p = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return ClientFrame(0x88, p);
}

struct Frame {
  bool ok = false;  // false: the connection ended (or nothing came) instead
  int b0 = 0;
  std::string payload;
  bool fin() const { return b0 & 0x80; }
  int opcode() const { return b0 & 0x0F; }
};

Frame ReadFrame(int fd) {
  Frame f;
  std::string h = RecvN(fd, 2);
  if (h.size() < 2) return f;
  f.b0 = static_cast<unsigned char>(h[0]);
  int b1 = static_cast<unsigned char>(h[1]);
  EXPECT_EQ(b1 & 0x80, 0) << "server frames are never masked";
  std::uint64_t len = b1 & 0x7F;
  if (len >= 126) {
    std::string ext = RecvN(fd, len == 126 ? 2 : 8);
    len = 0;
    for (unsigned char c : ext) len = (len << 8) | c;
  }
  f.payload = RecvN(fd, len);
  f.ok = f.payload.size() == len;
  return f;
}

// The payloads of the frames of one data message (control frames between
// them are not expected here).
std::vector<std::string> ReadMessageFrames(int fd) {
  std::vector<std::string> frames;
  for (;;) {
    Frame f = ReadFrame(fd);
    if (!f.ok) {
      ADD_FAILURE() << "connection ended inside a message";
      return frames;
    }
    EXPECT_EQ(f.opcode(), frames.empty() ? 2 : 0);
    frames.push_back(f.payload);
    if (f.fin()) return frames;
  }
}

// ---------------------------------------------------------------------------

class CaptureLogger : public io::Logger {
 public:
  bool LogEnabled(int) const override { return true; }
  void LogAt(int, io::SourceLoc, std::string message) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(std::move(message));
    cv_.notify_all();
  }
  std::string All() {
    std::lock_guard<std::mutex> l(mu_);
    std::string s;
    for (const auto& x : lines_) s += x + "\n";
    return s;
  }
  // Waits until one line contains `text` and `also`.
  bool WaitFor(std::string_view text, std::string_view also = "") {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] {
      for (const auto& x : lines_) {
        if (x.find(text) != std::string::npos && x.find(also) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class EmptyState : public config::IStateManager {
 public:
  Result<config::ClusterInfo> GetClusterInfo(const std::string&) const override { return Fail(Errorf("none")); }
  void LinkToDisk(FileSystem*, const std::string&) override {}
  config::ClusterSnapshot Read() const override { return std::make_shared<const config::ClusterList>(); }
  Error Reload() override { return Error(); }
  Error Transaction(const config::TransactionHandler&) override { return Error(); }
};

// A dialer that fails as told, counting its calls.
class FailingDialer : public Dialer {
 public:
  explicit FailingDialer(DialErrorKind kind) : kind_(kind) {}
  asio::awaitable<DialResult<asio::ip::tcp::socket>> Dial(std::chrono::steady_clock::time_point, std::string_view,
                                                          std::int64_t) override {
    ++calls;
    co_return std::unexpected(DialError{Errorf("dial failed on purpose"), kind_});
  }
  std::atomic<int> calls{0};

 private:
  DialErrorKind kind_;
};

// A listening socket standing in for the database.
class Backend {
 public:
  Backend() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Backend() { ::close(fd_); }
  int port() const { return port_; }
  // The next connection the proxy made, or -1 when none came in time.
  int Accept() {
    if (!WaitReadable(fd_)) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ProxyTest : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<Dialer> dialer = std::make_shared<ConnectionDialer>(),
             std::chrono::milliseconds ping = kClientPingTimeout) {
    http::Handler proxy = ProxyHandler(log_, std::move(dialer), state_, conf_, ping);
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.threads = 2;
    // Counts the requests the proxy has finished, so that a test knows when
    // everything it would log has been logged.
    o.handler = [this, proxy](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      co_await proxy(req, w);
      std::lock_guard<std::mutex> l(done_mu_);
      ++done_;
      done_cv_.notify_all();
    };
    server_ = std::make_unique<http::Server>(std::move(o));
    ASSERT_FALSE(server_->Listen());
    std::string addr = server_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }

  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    if (server_) {
      server_->Shutdown(util::Context::Background());
      serve_.wait();
      server_.reset();
    }
  }

  bool WaitDone(int n) {
    std::unique_lock<std::mutex> l(done_mu_);
    return done_cv_.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] { return done_ >= n; });
  }

  int Track(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  std::string Target() const { return "/proxy?hostname=127.0.0.1&port=" + std::to_string(backend_.port()); }

  static std::string Handshake(std::string_view method, std::string_view target, std::string_view headers) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n{}\r\n", method, target, headers);
  }
  static constexpr std::string_view kUpgradeHeaders =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

  // The head of an HTTP reply (up to the empty line) and its body.
  static std::pair<std::string, std::string> ReadReply(int fd) {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      std::string c = RecvN(fd, 1);
      if (c.empty()) return {head, ""};
      head += c;
    }
    std::size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) return {head, ""};
    std::size_t len = std::stoul(head.substr(at + 18));
    return {head, RecvN(fd, len)};
  }

  // A relay open end to end: the browser's socket and the database's.
  struct Relay {
    int client = -1;
    int backend = -1;
  };
  Relay Open() {
    Relay r;
    r.client = Track(Connect(port_));
    SendAll(r.client, Handshake("GET", Target(), kUpgradeHeaders));
    r.backend = Track(backend_.Accept());
    std::string head = RecvN(r.client, kExpected101.size());
    EXPECT_EQ(head, kExpected101);
    return r;
  }
  static constexpr std::string_view kExpected101 =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

  CaptureLogger log_;
  EmptyState state_;
  config::ServerConfig conf_;
  Backend backend_;
  std::unique_ptr<http::Server> server_;
  std::future<Error> serve_;
  int port_ = 0;
  std::vector<int> fds_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  int done_ = 0;
};

TEST_F(ProxyTest, HandshakeRefusalsComeAfterTheDialAndCloseTheBackend) {
  Start();
  struct Case {
    std::string method;
    std::string headers;
    int status;
    std::string body;
    std::string reason;
  };
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::vector<Case> cases = {
      {"POST", std::string(kUpgradeHeaders), 405, "Method Not Allowed\n", "request method is not GET"},
      {"GET", "", 400, "Bad Request\n", "'upgrade' token not found in 'Connection' header"},
      {"GET", "Connection: keep-alive\r\nUpgrade: websocket\r\n", 400, "Bad Request\n",
       "'upgrade' token not found in 'Connection' header"},
      {"GET", "Connection: keep-alive, UPGRADE\r\n", 400, "Bad Request\n",
       "'websocket' token not found in 'Upgrade' header"},
      {"GET", "Connection: upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 8, 12\r\n" + key, 400,
       "Bad Request\n", "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {"GET", "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key:  \r\n",
       400, "Bad Request\n", "`Sec-Websocket-Key' header is missing or blank"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers);
    int fd = Track(Connect(port_));
    SendAll(fd, Handshake(c.method, Target(), c.headers + "Connection: close\r\n"));
    int backend = Track(backend_.Accept());
    ASSERT_GE(backend, 0) << "the proxy dials before it looks at the handshake";
    auto [head, body] = ReadReply(fd);
    EXPECT_THAT(head, ::testing::StartsWith(fmt::format("HTTP/1.1 {} ", c.status)));
    EXPECT_THAT(head, HasSubstr("\r\nSec-Websocket-Version: 13\r\n"));
    EXPECT_EQ(body, c.body);
    EXPECT_TRUE(PeerClosed(backend)) << "the backend is closed after a refused handshake";
    ASSERT_TRUE(WaitDone(++n));
    EXPECT_THAT(log_.All(), HasSubstr(c.reason));
  }
  EXPECT_THAT(log_.All(), HasSubstr("Proxy error"));
}

TEST_F(ProxyTest, EarlyClientDataClosesWithoutAReply) {
  Start();
  int fd = Track(Connect(port_));
  SendAll(fd, Handshake("GET", Target(), kUpgradeHeaders) + Binary("too soon"));
  Track(backend_.Accept());
  EXPECT_TRUE(PeerClosed(fd));
  EXPECT_TRUE(log_.WaitFor("websocket: client sent data before handshake is complete"));
}

TEST_F(ProxyTest, TargetErrorsAre400WithoutDialOrLog) {
  auto dialer = std::make_shared<FailingDialer>(DialErrorKind::kNetwork);
  Start(dialer);
  int fd = Track(Connect(port_));
  SendAll(fd, Handshake("GET", "/proxy?hostname=h", std::string(kUpgradeHeaders) + "Connection: close\r\n"));
  auto [head, body] = ReadReply(fd);
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 400 "));
  EXPECT_EQ(body, "invalid params, must specify either connectionID or hostname & port\n");
  ASSERT_TRUE(WaitDone(1));
  EXPECT_EQ(dialer->calls.load(), 0);
  EXPECT_EQ(log_.All(), "");
}

TEST_F(ProxyTest, DialFailuresChooseTheStatusByKind) {
  struct Case {
    DialErrorKind kind;
    std::string status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{DialErrorKind::kTimeout, "504", "504 gateway timeout\n"},
                                         {DialErrorKind::kNetwork, "502", "502 bad gateway\n"},
                                         {DialErrorKind::kOther, "500", "500 internal server error\n"}}) {
    SCOPED_TRACE(c.status);
    TearDown();
    Start(std::make_shared<FailingDialer>(c.kind));
    int fd = Track(Connect(port_));
    SendAll(fd, Handshake("GET", Target(), std::string(kUpgradeHeaders) + "Connection: close\r\n"));
    auto [head, body] = ReadReply(fd);
    EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 " + c.status + " "));
    EXPECT_EQ(body, c.body);
    // The logged form is the verbose one: the cause, the context, the stacks.
    EXPECT_TRUE(log_.WaitFor("dial failed on purpose", "\nProxy error\n"));
  }
}

TEST_F(ProxyTest, RealDialFailuresAre502) {
  Start();
  // A port nobody listens on: bind one, then close it.
  int port;
  {
    Backend gone;
    port = gone.port();
  }
  for (std::string target : {"/proxy?hostname=127.0.0.1&port=" + std::to_string(port),
                             std::string("/proxy?hostname=127.0.0.1&port=70000"),
                             std::string("/proxy?hostname=::1&port=3306")}) {
    SCOPED_TRACE(target);
    int fd = Track(Connect(port_));
    SendAll(fd, Handshake("GET", target, std::string(kUpgradeHeaders) + "Connection: close\r\n"));
    auto [head, body] = ReadReply(fd);
    EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 502 "));
    EXPECT_EQ(body, "502 bad gateway\n");
  }
  EXPECT_TRUE(log_.WaitFor("connection refused", "Proxy error"));
}

TEST_F(ProxyTest, RelaysBinaryBothWaysUnchanged) {
  Start();
  Relay r = Open();
  // The database speaks first.
  SendAll(r.backend, "greeting");
  Frame f = ReadFrame(r.client);
  EXPECT_TRUE(f.ok && f.fin());
  EXPECT_EQ(f.opcode(), 2);
  EXPECT_EQ(f.payload, "greeting");

  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  // A zero-length message writes nothing; a message split into fragments
  // with a ping between them arrives whole, and the ping gets its pong.
  SendAll(r.client, Binary("") + Binary(all_bytes) + ClientFrame(0x02, "frag-") + ClientFrame(0x89, "pp") +
                        ClientFrame(0x80, "ment") + ClientFrame(0x8A, "ignored pong") + Binary("!"));
  std::string want = all_bytes + "frag-ment!";
  EXPECT_EQ(RecvN(r.backend, want.size()), want);
  Frame pong = ReadFrame(r.client);
  EXPECT_EQ(pong.b0, 0x8A);
  EXPECT_EQ(pong.payload, "pp");

  // A large message streams through (larger than the reading buffer).
  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  SendAll(r.client, Binary(big));
  EXPECT_EQ(RecvN(r.backend, big.size()), big);

  // Many small messages in a row: frame headers straddle the ends of the
  // reading buffer, and a ping sits among them.
  std::string frames, stream;
  for (int i = 0; i < 4000; ++i) {
    std::string m(1 + (i * 37) % 150, static_cast<char>('a' + i % 26));
    if (i == 2000) frames += ClientFrame(0x89, "mid");
    frames += Binary(m);
    stream += m;
  }
  SendAll(r.client, frames);
  EXPECT_EQ(RecvN(r.backend, stream.size()), stream);
  EXPECT_EQ(ReadFrame(r.client).payload, "mid");
}

TEST_F(ProxyTest, OutgoingMessagesFollowTheFramingRule) {
  Start();
  Relay r = Open();
  // What each read of the backend returns decides the message boundaries;
  // on loopback a single write usually arrives as one read, but the rule is
  // checked for whatever messages come.
  for (std::size_t n : {1, 4082, 4083, 8192, 8193, 32768}) {
    SCOPED_TRACE(n);
    SendAll(r.backend, std::string(n, 'a'));
    std::size_t got = 0;
    while (got < n) {
      std::vector<std::string> frames = ReadMessageFrames(r.client);
      if (frames.empty()) return;
      std::size_t m = 0;
      for (const auto& p : frames) m += p.size();
      if (m <= 8192) {
        for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].size(), 4082u);
        EXPECT_LE(frames.back().size(), 4082u);
        EXPECT_EQ(frames.size(), m == 0 ? 1 : (m + 4081) / 4082);
      } else {
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1].size(), 0u);
      }
      got += m;
    }
    EXPECT_EQ(got, n);
  }
}

TEST_F(ProxyTest, LargeBackendBurstArrivesInOrderInMessagesOfAtMost32K) {
  Start();
  Relay r = Open();
  std::string data(70000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + (i >> 8));
  SendAll(r.backend, data);
  std::string got;
  int messages = 0;
  while (got.size() < data.size()) {
    std::vector<std::string> frames = ReadMessageFrames(r.client);
    if (frames.empty()) break;
    std::string msg;
    for (const auto& p : frames) msg += p;
    EXPECT_LE(msg.size(), 32768u);
    got += msg;
    ++messages;
  }
  EXPECT_GE(messages, 3);
  EXPECT_TRUE(got == data) << "bytes reordered or changed";
}

TEST_F(ProxyTest, ClientClosesAreEchoedAndLoggedOnlyWhenUnexpected) {
  Start();
  struct Case {
    std::string frame;
    std::string echo;    // payload of the echoed close
    std::string logged;  // empty: nothing may be logged
  };
  const std::vector<Case> cases = {
      {CloseFrame(1000), std::string("\x03\xE8", 2), ""},
      {CloseFrame(1001), std::string("\x03\xE9", 2), ""},
      {ClientFrame(0x88, std::string("\x0F\xA0", 2) + "bye"), std::string("\x0F\xA0", 2),
       "websocket: close 4000: bye"},
      {ClientFrame(0x88, ""), "", "websocket: close 1005 (no status)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    Relay r = Open();
    SendAll(r.client, c.frame);
    Frame echo = ReadFrame(r.client);
    EXPECT_EQ(echo.b0, 0x88);
    EXPECT_EQ(echo.payload, c.echo);
    EXPECT_TRUE(PeerClosed(r.client));
    EXPECT_TRUE(PeerClosed(r.backend));
    ASSERT_TRUE(WaitDone(++n));
    if (c.logged.empty()) {
      EXPECT_EQ(log_.All(), "");
    } else {
      EXPECT_THAT(log_.All(), HasSubstr(c.logged));
    }
  }
}

TEST_F(ProxyTest, EndsWithoutCloseFrame) {
  Start();
  // The browser drops its connection: logged as an abnormal closure.
  {
    Relay r = Open();
    ::shutdown(r.client, SHUT_RDWR);
    EXPECT_TRUE(PeerClosed(r.backend));
    EXPECT_TRUE(log_.WaitFor("websocket: close 1006 (abnormal closure): unexpected EOF", "Proxy error"));
  }
  // A text message ends the relay: no close frame, both ends closed; the
  // binary bytes that came before it in the same read still reach the
  // database.
  {
    Relay r = Open();
    SendAll(r.client, Binary("before") + ClientFrame(0x81, "select 1"));
    EXPECT_TRUE(PeerClosed(r.client));
    EXPECT_TRUE(ClosedAfter(r.backend, "before"));
    EXPECT_TRUE(log_.WaitFor("Non-binary message type detected from client: 1\n", "Proxy error"));
  }
  ASSERT_TRUE(WaitDone(2));
  // The database closes first: the browser sees its connection end without
  // a close frame, and nothing is logged.
  std::string before = log_.All();
  {
    Relay r = Open();
    SendAll(r.backend, "bye");
    ::shutdown(r.backend, SHUT_WR);
    Frame f = ReadFrame(r.client);
    EXPECT_EQ(f.payload, "bye");
    EXPECT_FALSE(ReadFrame(r.client).ok);
    ASSERT_TRUE(WaitDone(3));
  }
  EXPECT_EQ(log_.All(), before);
}

TEST_F(ProxyTest, FramingViolationsAreAnsweredWith1002AndNotLogged) {
  Start();
  struct Case {
    std::string bytes;
    std::string text;
  };
  std::string long_ping = ClientFrame(0x89, std::string(126, 'p'));
  const std::vector<Case> cases = {
      {ClientFrame(0xC2, "x"), "unexpected reserved bits 0x40"},
      {ClientFrame(0xF2, "x"), "unexpected reserved bits 0x70"},
      {ClientFrame(0x83, "x"), "unknown opcode 3"},
      {long_ping, "control frame length > 125"},
      {ClientFrame(0x09, "p"), "control frame not final"},
      {ClientFrame(0x80, "x"), "continuation after final message frame"},
      {ClientFrame(0x02, "a") + ClientFrame(0x82, "b"), "message start before final message frame"},
      {ClientFrame(0x82, "x", false), "incorrect mask flag"},
      {CloseFrame(999), "invalid close code"},
      {CloseFrame(1004), "invalid close code"},
      {CloseFrame(5000), "invalid close code"},
      {ClientFrame(0x88, std::string("\x03\xE8\xFF\xFE", 4)), "invalid utf8 payload in close frame"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Relay r = Open();
    SendAll(r.client, c.bytes);
    Frame f = ReadFrame(r.client);
    EXPECT_EQ(f.b0, 0x88);
    EXPECT_EQ(f.payload, std::string("\x03\xEA", 2) + c.text);
    EXPECT_TRUE(ClosedAfter(r.backend, c.text.starts_with("message start") ? "a" : ""));
    ASSERT_TRUE(WaitDone(++n));
  }
  EXPECT_EQ(log_.All(), "");
}

TEST_F(ProxyTest, SilentBackendMakesThePingAndDataResetsIt) {
  Start(std::make_shared<ConnectionDialer>(), 200ms);
  Relay r = Open();
  Frame ping = ReadFrame(r.client);
  EXPECT_EQ(ping.b0, 0x89);
  EXPECT_EQ(ping.payload, "");
  // Data still flows both ways after pings, and pings go on.
  SendAll(r.backend, "row");
  Frame f;
  do {
    f = ReadFrame(r.client);
  } while (f.ok && f.b0 == 0x89);
  EXPECT_EQ(f.payload, "row");
  SendAll(r.client, Binary("query"));
  EXPECT_EQ(RecvN(r.backend, 5), "query");
  EXPECT_EQ(ReadFrame(r.client).b0, 0x89);
  EXPECT_EQ(log_.All(), "");
}

TEST_F(ProxyTest, ABackendThatNeverReadsStallsTheRelayUntilItGoes) {
  Start();
  Relay r = Open();
  // The browser keeps sending while the database reads nothing: the proxy's
  // write blocks, and so does the browser's in turn (flow control).
  int client = r.client;
  auto sender = std::async(std::launch::async, [client] {
    std::string frame = Binary(std::string(1 << 20, 'z'));
    for (int i = 0; i < 64; ++i) {
      if (::send(client, frame.data(), frame.size(), MSG_NOSIGNAL) < 0) return;
    }
  });
  // Once the database goes away (a reset, as it leaves unread data) the relay
  // ends. The reset reaches whichever of the two tasks asks the socket first:
  // the blocked write fails with it (logged), or the read sees it and the
  // kernel reports the end of the stream to the other one; either task may
  // file first, so the log line is not certain, but the end is.
  ASSERT_TRUE(WaitReadable(r.backend));
  EXPECT_TRUE(log_.All().empty());
  fds_.erase(std::find(fds_.begin(), fds_.end(), r.backend));
  ::close(r.backend);
  ASSERT_TRUE(WaitDone(1));
  std::string logged = log_.All();
  if (!logged.empty()) {
    EXPECT_NE(logged.find("Proxy error"), std::string::npos) << logged;
  }
  ::shutdown(r.client, SHUT_RDWR);
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
}

TEST(WebSocketAccept, KeyOfTheRFCExample) {
  EXPECT_EQ(websocket::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace pavlet::server
