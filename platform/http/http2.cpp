// HTTP/2 over TLS on nghttp2.
//
// One session per connection, all of it on the connection's executor: a reader
// coroutine feeds received bytes to nghttp2, a writer coroutine drains
// nghttp2_session_mem_send to the socket and sleeps on a timer that Notify
// cancels, and each complete request runs its handler as a coroutine of its
// own. A response is submitted with a data provider reading the stream's
// buffer; when the handler writes more (Flush) or ends, the stream is resumed
// with nghttp2_session_resume_data. nghttp2 keeps the flow-control windows.
// Bytes a handler gave to WriteStable skip nghttp2's own frame buffer:
// nghttp2 hands over the DATA frame's header (NGHTTP2_DATA_FLAG_NO_COPY) and
// the writer puts header and payload straight into its staging buffer.
// The writer encrypts that buffer with SSL_write into the socket itself,
// waiting for room when the socket is full: the frames leave as full TLS
// records (a DATA frame's 9-byte header would otherwise make a record and a
// system call of its own), without passing through the stream's memory BIO.
// Reading stays with the TLS stream.
// A watchdog resets streams that pass their read or write limit and closes a
// connection left without streams for the read limit. Shutdown sends GOAWAY;
// the connection ends when its last stream is done.
#include <nghttp2/nghttp2.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/conn.h"
#include "platform/util/errors/strings.h"

namespace pavlet::http {

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxConcurrentStreams = 250;
constexpr std::size_t kWriteBatch = 64 << 10;

using Clock = std::chrono::steady_clock;

struct H2Stream {
  std::int32_t id = 0;
  Request req;
  std::size_t header_bytes = 0;
  bool header_too_large = false;
  bool body_too_large = false;
  bool dispatched = false;   // the handler was started (or a refusal sent)
  bool headers_done = false;
  bool closed = false;       // nghttp2 closed the stream
  bool submitted = false;    // the response headers were submitted
  bool handler_done = false;
  std::string out;           // response bytes not yet taken by nghttp2
  std::size_t out_off = 0;
  // Or, when the body so far is one WriteStable piece, that piece (sent in
  // place); stable_off is how far nghttp2 has framed it.
  std::string_view stable;
  std::size_t stable_off = 0;
  std::shared_ptr<const std::string> stable_owner;  // keeps shared bytes alive for the stream's life
  std::size_t nocopy_at = 0;  // where the frame being sent in place begins
  std::size_t Pending() const { return out.size() - out_off + stable.size() - stable_off; }
  Clock::time_point read_deadline;
  Clock::time_point write_deadline = Clock::time_point::max();
};

class H2Session;

class H2Writer final : public ResponseWriter {
 public:
  H2Writer(std::shared_ptr<H2Session> session, std::shared_ptr<H2Stream> st)
      : session_(std::move(session)), st_(std::move(st)), head_(st_->req.method == "HEAD") {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status < 100 || status > 999 ? 500 : status;
  }
  Result<std::size_t> Write(std::string_view data) override;
  Result<std::size_t> WriteStable(std::string_view data) override;
  Result<std::size_t> WriteShared(std::shared_ptr<const std::string> data) override;
  asio::awaitable<Error> Flush() override;
  asio::awaitable<Result<std::unique_ptr<TakenConn>>> Hijack() override {
    co_return Fail(Errorf("http: taking over the connection is not supported on HTTP/2"));
  }
  bool CanHijack() const override { return false; }
  void Finish();

 private:
  void Submit(bool complete);

  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2Stream> st_;
  Headers header_;
  int status_ = 0;
  bool head_;
  std::size_t head_bytes_ = 0;
};

class H2Session final : public Conn, public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(std::shared_ptr<Server::Impl> core, TlsStream stream, std::string remote)
      : core_(std::move(core)), stream_(std::move(stream)), remote_(std::move(remote)),
        wake_(stream_.get_executor()), watchdog_(stream_.get_executor()) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Session::OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Session::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::OnStreamClose);
    nghttp2_session_callbacks_set_send_data_callback(cbs, &H2Session::SendDataInPlace);
    nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
  }

  ~H2Session() override { nghttp2_session_del(session_); }

  void CloseIdle() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->GoAway(); });
  }

  void ForceClose() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Die(); });
  }

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    core_->Register(self);
    state = ConnState::kIdle;
    idle_since_ = Clock::now();
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    if (core_->shutting_down.load()) GoAway();
    direct_ = DirectOutput();

    auto ignore = [](std::exception_ptr) {};
    asio::co_spawn(stream_.get_executor(), Writer(self), ignore);
    asio::co_spawn(stream_.get_executor(), Watchdog(self), ignore);
    co_await Reader();
    Die();
    state = ConnState::kClosed;
    core_->Unregister(this);
  }

  // Called from handlers (on the connection's executor).
  void Notify() { wake_.cancel(); }
  bool Dead() const { return dead_; }
  nghttp2_session* session() { return session_; }
  const ServerOptions& opts() const { return core_->opts; }
  void LogError(std::string_view m) { core_->LogError(m); }

  static ssize_t ReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    std::size_t avail = st->out.size() - st->out_off;
    if (avail == 0 && st->stable_off < st->stable.size()) {
      std::size_t n = std::min(length, st->stable.size() - st->stable_off);
      st->nocopy_at = st->stable_off;
      st->stable_off += n;
      *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
      if (st->stable_off == st->stable.size() && st->handler_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (avail == 0) {
      if (!st->handler_done) return NGHTTP2_ERR_DEFERRED;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    std::size_t n = std::min(length, avail);
    std::memcpy(buf, st->out.data() + st->out_off, n);
    st->out_off += n;
    if (st->out_off == st->out.size()) {
      st->out.clear();
      st->out_off = 0;
      if (st->handler_done) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

 private:
  static H2Session* Self(void* p) { return static_cast<H2Session*>(p); }

  // A DATA frame whose payload is sent in place: its header (and padding,
  // which we never ask for) are bytes of the batch, the payload a reference.
  static int SendDataInPlace(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                             std::size_t length, nghttp2_data_source* source, void* user) {
    H2Session* s = Self(user);
    auto* st = static_cast<H2Stream*>(source->ptr);
    s->batch_.append(reinterpret_cast<const char*>(framehd), 9);
    std::size_t pad = frame->data.padlen;
    if (pad > 0) s->batch_.push_back(static_cast<char>(pad - 1));
    s->batch_.append(st->stable.data() + st->nocopy_at, length);
    if (pad > 1) s->batch_.append(pad - 1, '\0');
    return 0;
  }

  H2Stream* Find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session* s = Self(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>();
    st->id = frame->hd.stream_id;
    st->req.proto = "HTTP/2.0";
    st->req.remote_addr = s->remote_;
    st->req.tls = true;
    st->req.received = std::chrono::system_clock::now();
    st->read_deadline = Clock::now() + s->core_->opts.read_timeout;
    s->streams_[st->id] = std::move(st);
    s->state = ConnState::kActive;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                      void* user) {
    H2Session* s = Self(user);
    H2Stream* st = s->Find(frame->hd.stream_id);
    if (!st || st->headers_done) return 0;  // trailers are not kept
    st->header_bytes += namelen + valuelen + 32;
    if (st->header_bytes > s->core_->opts.max_header_size) {
      st->header_too_large = true;
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = st->req;
    if (n == ":method") {
      r.method = v;
    } else if (n == ":path") {
      r.target = v;
    } else if (n == ":authority") {
      r.host = v;
    } else if (!n.starts_with(':')) {
      r.headers.Add(n, v);
      if (n == "host" && r.host.empty()) r.host = v;
    }
    return 0;
  }

  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* user) {
    H2Session* s = Self(user);
    H2Stream* st = s->Find(id);
    if (!st || st->body_too_large) return 0;
    if (st->req.body.size() + len > s->core_->opts.max_body_size) {
      st->body_too_large = true;
      st->req.body.clear();
      return 0;
    }
    st->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Session* s = Self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = s->streams_.find(frame->hd.stream_id);
    if (it == s->streams_.end()) return 0;
    H2Stream& st = *it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && !st.headers_done) {
      st.headers_done = true;
      st.write_deadline = Clock::now() + s->core_->opts.write_timeout;
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !st.dispatched) {
      st.dispatched = true;
      s->ready_.push_back(it->second);
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    H2Session* s = Self(user);
    auto it = s->streams_.find(id);
    if (it == s->streams_.end()) return 0;
    it->second->closed = true;
    s->streams_.erase(it);
    if (s->streams_.empty()) {
      s->state = ConnState::kIdle;
      s->idle_since_ = Clock::now();
    }
    return 0;
  }

  void GoAway() {
    if (dead_ || goaway_sent_) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    Notify();
  }

  void Die() {
    if (dead_) return;
    dead_ = true;
    boost::system::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    wake_.cancel();
    watchdog_.cancel();
  }

  bool Finished() const {
    return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
  }

  asio::awaitable<void> Reader() {
    std::array<std::uint8_t, 16 << 10> buf;
    while (!dead_) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf), kTuple);
      if (ec || dead_) break;
      ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), n);
      if (rv < 0) {
        // nghttp2 has queued a GOAWAY for the protocol error; let it out.
        Notify();
        break;
      }
      StartReady();
      Notify();
    }
    // Give the writer a moment to send what is queued (a GOAWAY, a last
    // response) before the socket goes.
    if (!dead_ && nghttp2_session_want_write(session_)) {
      drain_on_exit_ = true;
      Notify();
      asio::steady_timer t(stream_.get_executor(), std::chrono::milliseconds(200));
      co_await t.async_wait(kTuple);
    }
  }

  // Points the TLS connection's output at the socket itself. False when
  // that cannot be done; the writer then goes through the stream.
  bool DirectOutput() {
    SSL* ssl = stream_.native_handle();
    auto& socket = beast::get_lowest_layer(stream_).socket();
    // The handshake is over and its output sent; were anything still
    // waiting in the stream's BIO, it must leave first, through the stream.
    if (BIO_wpending(SSL_get_wbio(ssl)) != 0) return false;
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) return false;
    BIO* out = BIO_new_socket(socket.native_handle(), BIO_NOCLOSE);
    if (out == nullptr) return false;
    // SSL_set0_wbio drops the SSL object's reference to the old BIO;
    // reading keeps its own.
    SSL_set0_wbio(ssl, out);
    // HTTP/2 forbids renegotiation, and a record buffer freed after every
    // write would only be allocated again for the next one.
    SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    return true;
  }

  // Encrypts all of `data` into the socket, one TLS record per SSL_write.
  asio::awaitable<Error> WriteDirect(std::string_view data) {
    SSL* ssl = stream_.native_handle();
    auto& socket = beast::get_lowest_layer(stream_).socket();
    std::size_t done = 0;
    while (done < data.size()) {
      if (dead_) co_return Errorf("http2: connection closed");
      ERR_clear_error();
      std::size_t chunk = std::min<std::size_t>(data.size() - done, 1 << 30);
      int n = SSL_write(ssl, data.data() + done, static_cast<int>(chunk));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_WRITE) {
        // The record is kept by OpenSSL; the retry passes the same bytes.
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
        if (ec) co_return StreamError(ec);
        continue;
      }
      int sys = errno;
      ERR_clear_error();
      if (err == SSL_ERROR_SYSCALL && sys != 0) co_return Error::Sys(sys, "write");
      co_return Errorf("http2: TLS write failed (SSL error {})", err);
    }
    co_return Error();
  }

  static Error StreamError(const boost::system::error_code& ec) {
    return Errorf("write: {}", ec.message());
  }

  // `keep` holds the session alive while the coroutine runs.
  asio::awaitable<void> Writer([[maybe_unused]] std::shared_ptr<H2Session> keep) {
    batch_.reserve(kWriteBatch + (16 << 10) + 64);
    while (!dead_) {
      batch_.clear();
      while (batch_.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        batch_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!batch_.empty()) {
        if (direct_) {
          Error e = co_await WriteDirect(batch_);
          if (e) break;
          continue;
        }
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(batch_), kTuple);
        if (ec) break;
        continue;
      }
      if (Finished() || drain_on_exit_) break;
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(kTuple);
    }
    Die();
  }

  asio::awaitable<void> Watchdog([[maybe_unused]] std::shared_ptr<H2Session> keep) {
    const ServerOptions& o = core_->opts;
    auto tick = std::clamp(std::min(o.read_timeout, o.write_timeout) / 4, std::chrono::milliseconds(10),
                           std::chrono::milliseconds(1000));
    while (!dead_) {
      watchdog_.expires_after(tick);
      co_await watchdog_.async_wait(kTuple);
      if (dead_) break;
      auto now = Clock::now();
      bool reset = false;
      for (auto& [id, st] : streams_) {
        bool late = (!st->dispatched && now > st->read_deadline) || now > st->write_deadline;
        if (late && !st->closed) {
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          reset = true;
        }
      }
      if (streams_.empty() && now - idle_since_ > o.read_timeout) GoAway();
      if (reset) Notify();
    }
  }

  void StartReady() {
    std::vector<std::shared_ptr<H2Stream>> ready;
    ready.swap(ready_);
    for (auto& st : ready) {
      // The completion may run after the session is gone: it holds the
      // server, not the session.
      asio::co_spawn(stream_.get_executor(), RunHandler(shared_from_this(), st), [core = core_](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          core->LogError(fmt::format("http2: handler threw: {}", ex.what()));
        } catch (...) {
          core->LogError("http2: handler threw");
        }
      });
    }
  }

  static asio::awaitable<void> RunHandler(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> st) {
    H2Writer w(self, st);
    Request& req = st->req;
    int refuse = 0;
    if (st->header_too_large) {
      refuse = 431;
    } else if (st->body_too_large) {
      refuse = 413;
    } else if (req.method.empty() || (req.target.empty() && req.method != "CONNECT")) {
      refuse = 400;
    } else {
      if (req.method == "CONNECT") req.target = req.host;
      if (ParseTarget(req)) refuse = 400;
    }
    if (refuse != 0) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(refuse);
      w.Write(fmt::format("{} {}", refuse, StatusText(refuse)));
      w.Finish();
      co_return;
    }
    bool failed = false;
    try {
      co_await self->opts().handler(req, w);
    } catch (const std::exception& ex) {
      self->LogError(fmt::format("http: handler for {} {} threw: {}", req.method, Quote(req.target), ex.what()));
      failed = true;
    }
    if (failed) {
      if (!st->closed && !self->Dead()) {
        nghttp2_submit_rst_stream(self->session(), NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
        self->Notify();
      }
      co_return;
    }
    w.Finish();
  }

  std::shared_ptr<Server::Impl> core_;
  TlsStream stream_;
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  asio::steady_timer wake_;
  asio::steady_timer watchdog_;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> ready_;
  Clock::time_point idle_since_;
  std::string batch_;    // the frames of the next write
  bool direct_ = false;  // the writer encrypts into the socket itself
  bool dead_ = false;
  bool goaway_sent_ = false;
  bool drain_on_exit_ = false;
};

Result<std::size_t> H2Writer::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (!StatusAllowsBody(status_)) {
    return Fail(Errorf("http: request method or response status code does not allow body"));
  }
  if (head_) {
    head_bytes_ += data.size();
  } else if (!st_->closed) {
    if (st_->stable_off < st_->stable.size()) {
      // What nghttp2 has not framed yet joins the buffer, in order.
      st_->out.append(st_->stable.substr(st_->stable_off));
    }
    st_->stable = {};
    st_->stable_off = 0;
    st_->out.append(data);
  }
  return data.size();
}

Result<std::size_t> H2Writer::WriteStable(std::string_view data) {
  if (head_ || st_->closed || st_->Pending() != 0) return Write(data);
  if (status_ == 0) status_ = 200;
  if (!StatusAllowsBody(status_)) return Write(data);
  st_->out.clear();
  st_->out_off = 0;
  st_->stable = data;
  st_->stable_off = 0;
  return data.size();
}

Result<std::size_t> H2Writer::WriteShared(std::shared_ptr<const std::string> data) {
  if (data->empty()) return Write(*data);
  Result<std::size_t> n = WriteStable(*data);
  if (st_->stable.data() == data->data()) st_->stable_owner = std::move(data);
  return n;
}

asio::awaitable<Error> H2Writer::Flush() {
  if (st_->closed || session_->Dead()) co_return Errorf("http2: stream closed");
  if (status_ == 0) status_ = 200;
  if (!st_->submitted) {
    Submit(false);
  } else {
    nghttp2_session_resume_data(session_->session(), st_->id);
  }
  session_->Notify();
  co_return Error();
}

void H2Writer::Finish() {
  st_->handler_done = true;
  if (st_->closed || session_->Dead()) return;
  if (status_ == 0) status_ = 200;
  if (!st_->submitted) {
    Submit(true);
  } else {
    nghttp2_session_resume_data(session_->session(), st_->id);
  }
  session_->Notify();
}

void H2Writer::Submit(bool complete) {
  st_->submitted = true;
  bool body_ok = StatusAllowsBody(status_);
  // "Transfer-Encoding: chunked" from the handler: no length (the field
  // itself is dropped below, as HTTP/2 has no such coding).
  bool unsized = false;
  for (std::string_view v : header_.Values("Transfer-Encoding")) {
    if (EqualFold(TrimSpace(v), "chunked")) unsized = true;
  }
  std::string_view body = st_->stable.empty() ? std::string_view(st_->out) : st_->stable;
  if (!body_ok) {
    st_->out.clear();
    st_->stable = {};
    if (status_ != 304) header_.Del("Content-Length");
  } else if (complete && unsized) {
    header_.Del("Content-Length");
  } else if (complete && !head_) {
    header_.Set("Content-Length", std::to_string(body.size()));
  } else if (complete && head_bytes_ > 0 && !header_.Has("Content-Length")) {
    header_.Set("Content-Length", std::to_string(head_bytes_));
  }
  if (body_ok && !header_.Has("Content-Type") && !body.empty()) {
    header_.Set("Content-Type", SniffContentType(body));
  }
  if (!header_.Has("Date")) header_.Set("Date", HttpDate(std::chrono::system_clock::now()));

  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(status_));
  for (const auto& [name, value] : header_.fields()) {
    if (!ValidHeaderName(name)) continue;
    std::string lower = ToLower(name);
    // Connection-specific fields are not allowed in HTTP/2.
    if (lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
        lower == "transfer-encoding" || lower == "upgrade") {
      continue;
    }
    fields.emplace_back(std::move(lower), CleanHeaderValue(value));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [n, v] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                             n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  bool no_body = !body_ok || head_ || (complete && st_->Pending() == 0);
  if (no_body) {
    st_->out.clear();
    st_->stable = {};
    nghttp2_submit_response(session_->session(), st_->id, nva.data(), nva.size(), nullptr);
    return;
  }
  nghttp2_data_provider provider;
  provider.source.ptr = st_.get();
  provider.read_callback = &H2Session::ReadBody;
  nghttp2_submit_response(session_->session(), st_->id, nva.data(), nva.size(), &provider);
}

}  // namespace

asio::awaitable<void> ServeHttp2(std::shared_ptr<Server::Impl> core, TlsStream stream, std::string remote_addr) {
  auto session = std::make_shared<H2Session>(std::move(core), std::move(stream), std::move(remote_addr));
  co_await session->Run();
}

}  // namespace pavlet::http
