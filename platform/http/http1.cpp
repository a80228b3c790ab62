// HTTP/1.1 connections on Beast, plain or TLS, and the TLS entry that hands
// "h2" connections to the HTTP/2 session.
//
// One coroutine per connection serves its requests in turn on the
// connection's executor (one thread). Beast's parser reads the request; the response is
// written by hand from the writer's buffer (Content-Length when the handler
// finished before anything was sent, chunked after a Flush or when the
// handler asked for it). A complete response goes out in one gather write:
// the header block, then the body straight from where it lies (the writer's
// buffer, or bytes given to WriteStable).
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <map>
#include <mutex>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/conn.h"
#include "platform/util/errors/strings.h"

namespace pavlet::http {

namespace bhttp = boost::beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 4096;
// After our last response, how long a closing connection keeps reading what
// the client still sends, so that the kernel does not answer it with a reset
// that could destroy the response in flight.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 << 10;

Error StreamError(const boost::system::error_code& ec, std::string_view op) {
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream) return Error::Plain("EOF");
  if (ec.category() == boost::system::system_category()) return Error::Sys(ec.value(), op);
  return Errorf("{}: {}", op, ec.message());
}

std::string StatusLine(std::string_view proto, int status) {
  std::string_view text = StatusText(status);
  if (text.empty()) return fmt::format("{} {} status code {}\r\n", proto, status, status);
  return fmt::format("{} {} {}\r\n", proto, status, text);
}

// Memory files holding copies of large stable bodies (WriteStable), made the
// first time each is sent over plain TCP, so that sendfile can hand the
// kernel their pages. Stable bytes never change, so a copy stays right for
// the process's life. Bounded: small pieces gain nothing, and a client
// asking for many different ranges must not make the copies grow without
// end; past the bound a body is written as usual. Each file holds the bytes
// followed by the end of a chunked body (kChunkEnd), so that a chunked reply
// needs no write of its own for that.
constexpr std::string_view kChunkEnd = "\r\n0\r\n\r\n";

class StableFiles {
 public:
  static StableFiles& Get() {
    static StableFiles files;
    return files;
  }

  // The file holding `data` and then kChunkEnd, or -1.
  int Find(std::string_view data) {
    if (data.size() < kMinSize) return -1;
    std::lock_guard lock(mu_);
    auto key = std::make_pair(data.data(), data.size());
    if (auto it = fds_.find(key); it != fds_.end()) return it->second;
    if (total_ + data.size() > kMaxTotal || failed_) return -1;
    int fd = ::memfd_create("pavlet-stable", MFD_CLOEXEC);
    if (fd < 0) {
      failed_ = true;
      return -1;
    }
    std::string_view parts[] = {data, kChunkEnd};
    for (std::string_view part : parts) {
      std::size_t done = 0;
      while (done < part.size()) {
        ssize_t n = ::write(fd, part.data() + done, part.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ::close(fd);
          failed_ = true;
          return -1;
        }
        done += static_cast<std::size_t>(n);
      }
    }
    total_ += data.size();
    fds_.emplace(key, fd);
    return fd;
  }

 private:
  static constexpr std::size_t kMinSize = 32 << 10;
  static constexpr std::size_t kMaxTotal = 64 << 20;
  std::mutex mu_;
  std::map<std::pair<const char*, std::size_t>, int> fds_;
  std::size_t total_ = 0;
  bool failed_ = false;  // memory files unavailable: stop trying
};

template <class Stream>
class TakenStream final : public TakenConn {
 public:
  explicit TakenStream(std::unique_ptr<Stream> s) : s_(std::move(s)) {}

  asio::awaitable<Result<std::size_t>> ReadSome(char* data, std::size_t size) override {
    auto [ec, n] = co_await s_->async_read_some(asio::buffer(data, size), kTuple);
    if (ec) co_return Fail(StreamError(ec, "read"));
    co_return n;
  }

  asio::awaitable<Error> WriteAll(std::string_view data) override {
    auto [ec, n] = co_await asio::async_write(*s_, asio::buffer(data), kTuple);
    if (ec) co_return StreamError(ec, "write");
    co_return Error();
  }

  asio::awaitable<Error> WriteV(std::span<const asio::const_buffer> data) override {
    auto [ec, n] = co_await asio::async_write(*s_, data, kTuple);
    if (ec) co_return StreamError(ec, "write");
    co_return Error();
  }

  asio::awaitable<void> Close() override {
    boost::system::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
    co_return;
  }

  tcp::socket& Socket() override { return beast::get_lowest_layer(*s_).socket(); }

 private:
  std::unique_ptr<Stream> s_;
};

template <class Stream>
class Http1Conn;

template <class Stream>
class Http1Writer final : public ResponseWriter {
 public:
  Http1Writer(Http1Conn<Stream>& conn, bool keep_alive, bool head, bool http10)
      : conn_(conn), keep_alive_(keep_alive), head_(head), http10_(http10) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    status_ = status < 100 || status > 999 ? 500 : status;
  }

  Result<std::size_t> Write(std::string_view data) override {
    if (hijacked_) return Fail(Errorf("http: connection has been hijacked"));
    if (status_ == 0) status_ = 200;
    if (!StatusAllowsBody(status_)) {
      return Fail(Errorf("http: request method or response status code does not allow body"));
    }
    if (head_) {
      head_bytes_ += data.size();
    } else {
      if (!stable_.empty()) {
        body_.assign(stable_);
        stable_ = {};
        shared_.reset();
      }
      body_.append(data);
    }
    return data.size();
  }

  Result<std::size_t> WriteStable(std::string_view data) override {
    // Only a body made of one such piece is sent in place; anything mixed
    // is gathered into the buffer.
    if (head_ || !body_.empty() || !stable_.empty() || hijacked_) return Write(data);
    if (status_ == 0) status_ = 200;
    if (!StatusAllowsBody(status_)) return Write(data);
    stable_ = data;
    return data.size();
  }

  Result<std::size_t> WriteShared(std::shared_ptr<const std::string> data) override {
    if (data->empty()) return Write(*data);
    Result<std::size_t> n = WriteStable(*data);
    // Taken in place: hold the bytes until they are sent. (Such bytes are
    // not stable for the process's life, so they never get a memory file.)
    if (stable_.data() == data->data()) shared_ = std::move(data);
    return n;
  }

  asio::awaitable<Error> Flush() override {
    if (hijacked_) co_return Errorf("http: connection has been hijacked");
    if (status_ == 0) status_ = 200;
    std::string out;
    if (!sent_) {
      out = HeaderBlock(false);
      sent_ = true;
    }
    std::string_view body = Body();
    std::string_view tail;
    if (!body.empty()) {
      streamed_ += static_cast<std::int64_t>(body.size());
      if (chunked_) {
        out += fmt::format("{:x}\r\n", body.size());
        tail = "\r\n";
      }
    }
    if (out.empty() && body.empty()) co_return Error();
    Error e = co_await conn_.WriteParts(out, body, tail);
    ClearBody();
    co_return e;
  }

  asio::awaitable<Result<std::unique_ptr<TakenConn>>> Hijack() override {
    if (hijacked_) co_return Fail(Errorf("http: connection has been hijacked"));
    if (sent_) co_return Fail(Errorf("http: cannot take over the connection after the response started"));
    hijacked_ = true;
    co_return conn_.TakeOver();
  }

  bool CanHijack() const override { return !sent_ && !hijacked_; }

  // Completes the response after the handler returned.
  asio::awaitable<Error> Finish() {
    if (hijacked_) co_return Error();
    if (status_ == 0) status_ = 200;
    std::string out;
    if (!sent_) {
      out = HeaderBlock(true);
      sent_ = true;
    }
    std::string_view body;
    if (!head_ && StatusAllowsBody(status_)) body = Body();
    std::string_view tail;
    if (!body.empty()) streamed_ += static_cast<std::int64_t>(body.size());
    if (chunked_ && !head_) {
      if (!body.empty()) out += fmt::format("{:x}\r\n", body.size());
      tail = body.empty() ? kChunkEnd.substr(2) : kChunkEnd;
    }
    if (declared_length_ >= 0 && streamed_ != declared_length_) keep_alive_ = false;
    Error e;
    if (!stable_.empty() && body.size() == stable_.size() && !shared_) {
      e = co_await conn_.WriteStableParts(out, body, tail);
    } else {
      e = co_await conn_.WriteParts(out, body, tail);
    }
    ClearBody();
    co_return e;
  }

  bool keep_alive() const { return keep_alive_; }
  bool hijacked() const { return hijacked_; }

 private:
  std::string_view Body() const { return stable_.empty() ? std::string_view(body_) : stable_; }
  void ClearBody() {
    body_.clear();
    stable_ = {};
    shared_.reset();
  }

  std::string HeaderBlock(bool complete) {
    bool body_ok = StatusAllowsBody(status_);
    // The only coding a handler may ask for: the body without a length.
    bool unsized = false;
    for (std::string_view v : header_.Values("Transfer-Encoding")) {
      if (EqualFold(TrimSpace(v), "chunked")) unsized = true;
    }
    header_.Del("Transfer-Encoding");
    if (!body_ok) {
      if (status_ != 304) header_.Del("Content-Length");
    } else if (complete && unsized) {
      header_.Del("Content-Length");
      if (http10_) {
        if (!head_) keep_alive_ = false;  // the end of the body is the end of the connection
      } else {
        chunked_ = true;
      }
    } else if (complete) {
      if (!head_) {
        header_.Set("Content-Length", std::to_string(Body().size()));
      } else if (head_bytes_ > 0 && !header_.Has("Content-Length")) {
        header_.Set("Content-Length", std::to_string(head_bytes_));
      }
    } else if (!head_) {
      std::string_view cl = header_.Get("Content-Length");
      if (!cl.empty() && cl.find_first_not_of("0123456789") == std::string_view::npos && cl.size() < 18) {
        declared_length_ = std::stoll(std::string(cl));
      } else {
        header_.Del("Content-Length");
        if (http10_) {
          keep_alive_ = false;  // the end of the body is the end of the connection
        } else {
          chunked_ = true;
        }
      }
    }
    if (body_ok && !header_.Has("Content-Type") && !Body().empty()) {
      header_.Set("Content-Type", SniffContentType(Body()));
    }
    if (!header_.Has("Date")) header_.Set("Date", HttpDate(std::chrono::system_clock::now()));
    for (std::string_view v : header_.Values("Connection")) {
      if (v.find("close") != std::string_view::npos) keep_alive_ = false;
    }
    if (conn_.ShuttingDown()) keep_alive_ = false;
    if (!keep_alive_) {
      header_.Set("Connection", "close");
    } else if (http10_) {
      header_.Set("Connection", "keep-alive");
    }

    std::string out = StatusLine(http10_ ? "HTTP/1.0" : "HTTP/1.1", status_);
    for (const auto& [name, value] : header_.fields()) {
      if (!ValidHeaderName(name)) continue;
      out += name;
      out += ": ";
      out += CleanHeaderValue(value);
      out += "\r\n";
    }
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    return out;
  }

  Http1Conn<Stream>& conn_;
  Headers header_;
  int status_ = 0;
  bool keep_alive_;
  bool head_;
  bool http10_;
  bool sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  std::string body_;
  std::string_view stable_;  // the body when it is one WriteStable piece
  std::shared_ptr<const std::string> shared_;  // holds stable_ when it came from WriteShared
  std::size_t head_bytes_ = 0;
  std::int64_t declared_length_ = -1;
  std::int64_t streamed_ = 0;
};

template <class Stream>
class Http1Conn final : public Conn, public std::enable_shared_from_this<Http1Conn<Stream>> {
 public:
  Http1Conn(std::shared_ptr<Server::Impl> core, std::unique_ptr<Stream> stream, bool tls)
      : core_(std::move(core)), stream_(std::move(stream)), tls_(tls) {
    executor_ = stream_->get_executor();
    boost::system::error_code ec;
    auto ep = Lowest().socket().remote_endpoint(ec);
    remote_ = ec ? std::string("unknown:0") : FormatEndpoint(ep);
  }

  void CloseIdle() override {
    asio::post(executor_, [self = this->shared_from_this()] {
      ConnState s = self->state.load();
      if (s == ConnState::kIdle || s == ConnState::kNew) self->CloseTransport();
    });
  }

  void ForceClose() override {
    asio::post(executor_, [self = this->shared_from_this()] { self->CloseTransport(); });
  }

  asio::awaitable<void> Run() {
    core_->Register(this->shared_from_this());
    struct Done {
      Http1Conn* c;
      ~Done() {
        c->state = ConnState::kClosed;
        c->core_->Unregister(c);
      }
    } done{this};
    for (;;) {
      bool again = co_await ServeRequest();
      if (!again || !stream_ || core_->shutting_down.load()) break;
    }
    if (stream_) co_await Linger();
  }

  asio::awaitable<Error> WriteRaw(std::string data) { co_return co_await WriteParts(data, {}, {}); }

  // Writes the three parts in order with one gather write; they must stay
  // valid until it completes.
  asio::awaitable<Error> WriteParts(std::string_view a, std::string_view b, std::string_view c) {
    if (!stream_ || broken_) co_return Errorf("http: connection closed");
    // A deadline already past would only be noticed by the timer racing a
    // write that the socket takes at once.
    if (std::chrono::steady_clock::now() >= write_deadline_) {
      broken_ = true;
      co_return Errorf("http: write limit exceeded");
    }
    Lowest().expires_at(write_deadline_);
    std::array<asio::const_buffer, 3> parts{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
    auto [ec, n] = co_await asio::async_write(*stream_, parts, kTuple);
    if (ec) {
      broken_ = true;
      co_return StreamError(ec, "write");
    }
    co_return Error();
  }

  // As WriteParts, with `body` stable for the server's life: over plain TCP a
  // large one goes out with sendfile from its memory file, so the kernel
  // takes its pages instead of copying the bytes for every response.
  asio::awaitable<Error> WriteStableParts(std::string_view head, std::string_view body, std::string_view tail) {
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      int fd = StableFiles::Get().Find(body);
      if (fd >= 0) {
        // The file carries the end of a chunked body after the bytes.
        if (tail == kChunkEnd) co_return co_await SendWithFile(head, fd, body.size() + tail.size(), {});
        co_return co_await SendWithFile(head, fd, body.size(), tail);
      }
    }
    co_return co_await WriteParts(head, body, tail);
  }

  std::unique_ptr<TakenConn> TakeOver() {
    state = ConnState::kHijacked;
    Lowest().expires_never();
    std::string buffered = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    auto taken = std::make_unique<TakenStream<Stream>>(std::move(stream_));
    taken->buffered = std::move(buffered);
    return taken;
  }

  bool ShuttingDown() const { return core_->shutting_down.load(); }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(*stream_); }

  // Sends head, `size` bytes of the file `fd` from its start, then tail, on
  // the non-blocking socket, waiting for room as needed. Beast's timeout
  // does not cover these waits: a timer of our own closes the connection
  // at the write deadline.
  asio::awaitable<Error> SendWithFile(std::string_view head, int fd, std::size_t size, std::string_view tail) {
    if (!stream_ || broken_) co_return Errorf("http: connection closed");
    if (std::chrono::steady_clock::now() >= write_deadline_) {
      broken_ = true;
      co_return Errorf("http: write limit exceeded");
    }
    tcp::socket& sock = Lowest().socket();
    // Set once per connection: each call would cost a system call.
    if (!sock.native_non_blocking()) {
      boost::system::error_code ec;
      sock.native_non_blocking(true, ec);
      if (ec) co_return co_await WriteFallback(head, fd, size, tail);
    }
    // Armed on the first wait only: a reply the socket takes at once needs
    // no timer.
    std::shared_ptr<asio::steady_timer> limit;
    std::size_t head_off = 0, file_off = 0, tail_off = 0;
    Error err;
    for (;;) {
      ssize_t n;
      if (head_off < head.size()) {
        n = ::send(sock.native_handle(), head.data() + head_off, head.size() - head_off, MSG_NOSIGNAL | MSG_MORE);
      } else if (file_off < size) {
        off_t at = static_cast<off_t>(file_off);
        n = ::sendfile(sock.native_handle(), fd, &at, size - file_off);
      } else if (tail_off < tail.size()) {
        n = ::send(sock.native_handle(), tail.data() + tail_off, tail.size() - tail_off, MSG_NOSIGNAL);
      } else {
        break;
      }
      if (n > 0) {
        auto k = static_cast<std::size_t>(n);
        if (head_off < head.size()) {
          head_off += k;
        } else if (file_off < size) {
          file_off += k;
        } else {
          tail_off += k;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!limit) {
          limit = std::make_shared<asio::steady_timer>(executor_, write_deadline_);
          limit->async_wait([limit, self = this->shared_from_this()](const boost::system::error_code& e) {
            if (!e) self->CloseTransport();
          });
        }
        auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, kTuple);
        if (!wec) continue;
        err = StreamError(wec, "write");
      } else {
        err = n == 0 ? Errorf("write: the file ended early") : Error::Sys(errno, "write");
      }
      break;
    }
    if (limit) limit->cancel();
    if (err) {
      broken_ = true;
      if (!sock.is_open()) err = Errorf("http: write limit exceeded");
    }
    co_return err;
  }

  // Without a non-blocking socket: read the bytes back and write them.
  asio::awaitable<Error> WriteFallback(std::string_view head, int fd, std::size_t size, std::string_view tail) {
    std::string body(size, '\0');
    if (::pread(fd, body.data(), size, 0) != static_cast<ssize_t>(size)) co_return Errorf("http: cannot read the body back");
    co_return co_await WriteParts(head, body, tail);
  }

  void CloseTransport() {
    if (!stream_) return;
    boost::system::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close();
  }

  // Reads one request and answers it. False when the connection must close.
  asio::awaitable<bool> ServeRequest() {
    const ServerOptions& o = core_->opts;
    state = ConnState::kIdle;
    if (buf_.size() == 0) {
      // Idle until the first byte; the read limit also bounds the wait.
      Lowest().expires_after(o.read_timeout);
      auto [ec, n] = co_await stream_->async_read_some(buf_.prepare(kReadChunk), kTuple);
      if (ec) co_return false;
      buf_.commit(n);
    }
    state = ConnState::kActive;
    auto received = std::chrono::system_clock::now();
    auto read_deadline = std::chrono::steady_clock::now() + o.read_timeout;
    Lowest().expires_at(read_deadline);

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(o.max_header_size, UINT32_MAX)));
    parser.body_limit(o.max_body_size);
    auto [hec, hn] = co_await bhttp::async_read_header(*stream_, buf_, parser, kTuple);
    if (hec) {
      co_await RejectFor(hec);
      co_return false;
    }
    write_deadline_ = std::chrono::steady_clock::now() + o.write_timeout;
    auto& msg = parser.get();
    bool http10 = msg.version() == 10;
    // The parser enforces its limit only on a header that arrives in parts;
    // one that came whole is measured here.
    if (hn > o.max_header_size) {
      co_await Reject(431, "");
      co_return false;
    }
    // A request whose last transfer coding is not chunked has no knowable
    // end: reading it to the close would let one request's body smuggle
    // the next. Refused, as RFC 9112 section 6.3 requires.
    if (msg.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
      co_await Reject(400, "unsupported transfer encoding");
      co_return false;
    }
    if (!parser.is_done()) {
      if (!http10 && EqualFold(msg[bhttp::field::expect], "100-continue")) {
        Error e = co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
        if (e) co_return false;
        Lowest().expires_at(read_deadline);
      }
      auto [bec, bn] = co_await bhttp::async_read(*stream_, buf_, parser, kTuple);
      if (bec) {
        co_await RejectFor(bec);
        co_return false;
      }
    }

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = http10 ? "HTTP/1.0" : "HTTP/1.1";
    req.remote_addr = remote_;
    req.tls = tls_;
    req.received = received;
    std::size_t hosts = 0;
    for (const auto& f : msg) {
      req.headers.Add(f.name_string(), f.value());
      if (f.name() == bhttp::field::host) ++hosts;
    }
    req.host = std::string(msg[bhttp::field::host]);
    if (hosts > 1 || (hosts == 0 && !http10)) {
      co_await Reject(400, hosts == 0 ? "missing required Host header" : "too many Host headers");
      co_return false;
    }
    if (Error e = ParseTarget(req)) {
      co_await Reject(400, "");
      co_return false;
    }
    req.body = std::move(msg.body());

    Http1Writer<Stream> w(*this, msg.keep_alive(), req.method == "HEAD", http10);
    bool failed = false;
    try {
      co_await o.handler(req, w);
    } catch (const std::exception& ex) {
      core_->LogError(fmt::format("http: handler for {} {} threw: {}", req.method, Quote(req.target), ex.what()));
      failed = true;
    }
    if (w.hijacked()) co_return false;
    if (failed) co_return false;
    Error e = co_await w.Finish();
    co_return !e && w.keep_alive();
  }

  asio::awaitable<void> RejectFor(const boost::system::error_code& ec) {
    if (ec == bhttp::error::header_limit) {
      co_await Reject(431, "");
    } else if (ec == bhttp::error::body_limit) {
      co_await Reject(413, "");
    } else if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
               ec == asio::error::eof || ec == beast::error::timeout ||
               ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      // The client left or was too slow: nobody to answer.
    } else {
      co_await Reject(400, "");
    }
  }

  asio::awaitable<void> Reject(int status, std::string_view detail) {
    std::string body = fmt::format("{} {}", status, StatusText(status));
    if (!detail.empty()) body += fmt::format(": {}", detail);
    std::string out = StatusLine("HTTP/1.1", status);
    out += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    out += body;
    write_deadline_ = std::chrono::steady_clock::now() + core_->opts.write_timeout;
    co_await WriteRaw(std::move(out));
  }

  asio::awaitable<void> Linger() {
    state = ConnState::kClosed;
    boost::system::error_code ignored;
    auto& socket = Lowest().socket();
    if (!socket.is_open()) co_return;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    Lowest().expires_after(kLingerTime);
    std::size_t drained = 0;
    char scratch[4096];
    while (drained < kLingerBytes) {
      auto [ec, n] = co_await Lowest().async_read_some(asio::buffer(scratch), kTuple);
      if (ec) break;
      drained += n;
    }
    Lowest().close();
  }

  std::shared_ptr<Server::Impl> core_;
  std::unique_ptr<Stream> stream_;
  asio::any_io_executor executor_;
  bool tls_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::chrono::steady_clock::time_point write_deadline_{};
  bool broken_ = false;
};

bool NegotiatedH2(TlsStream& stream) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
  return len == 2 && proto[0] == 'h' && proto[1] == '2';
}

}  // namespace

asio::awaitable<void> ServePlain(std::shared_ptr<Server::Impl> core, tcp::socket socket) {
  auto stream = std::make_unique<TcpStream>(std::move(socket));
  auto conn = std::make_shared<Http1Conn<TcpStream>>(core, std::move(stream), false);
  co_await conn->Run();
}

asio::awaitable<void> ServeTls(std::shared_ptr<Server::Impl> core, tcp::socket socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string("unknown:0") : FormatEndpoint(ep);
  auto stream = std::make_unique<TlsStream>(std::move(socket), *core->tls);
  beast::get_lowest_layer(*stream).expires_after(core->opts.read_timeout);
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hec || core->shutting_down.load()) {
    beast::get_lowest_layer(*stream).close();
    co_return;
  }
  if (NegotiatedH2(*stream)) {
    beast::get_lowest_layer(*stream).expires_never();
    co_await ServeHttp2(core, std::move(*stream), std::move(remote));
    co_return;
  }
  auto conn = std::make_shared<Http1Conn<TlsStream>>(core, std::move(stream), true);
  co_await conn->Run();
}

}  // namespace pavlet::http
