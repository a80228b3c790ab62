/*
 * Implements the server side of the WebSocket protocol on a connection taken over from an HTTP
 * handler. Accept checks the handshake, hijacks the connection, writes the 101 reply and wraps it
 * in a Conn. Conn reads frames through one fixed buffer: fill refills it, nextDataFrame parses
 * headers and handles control frames in place, and NextMessage, ReadPayload and ReadStream hand
 * out unmasked payload pieces that point into that buffer. Writes from any task, and the reader's
 * pong, close and protocol-error replies, take turns through lock/unlock. Close frames are read
 * with their whole payload before they are handled, while data payloads are returned as they
 * arrive.
 */
#include "platform/pavlet/server/websocket.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/pavlet/server/reply.h"
#include "platform/util/errors/strings.h"

namespace pavlet::server::websocket {

namespace {

// Cancelled timer waits complete as (error_code) tuples instead of throwing, so lock can treat a
// cancel as a plain wake-up.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kKeyGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// 2 bytes of flags and length, 8 of extended length and 4 of mask: the largest frame header either
// side can send.
constexpr std::size_t kMaxHeader = 14;
constexpr std::size_t kMaxControlPayload = 125;

enum Opcode : int {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// True when one of the comma-separated tokens of any `name` header equals
// `token`, ASCII case ignored.
bool tokenListContains(const http::Headers& h, std::string_view name, std::string_view token) {
  // A header may appear more than once, so every value is scanned. For "keep-alive, Upgrade" the
  // second trimmed item matches "upgrade".
  for (std::string_view v : h.Values(name)) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view item = TrimSpace(v.substr(0, comma));
      if (EqualFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Unknown codes give an empty name, and closeError then leaves out the parenthesised part.
std::string_view closeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    default: return "";
  }
}

[[gnu::noinline]] Error closeError(int code, std::string_view text) {
  // For example closeError(1000, "bye") gives "websocket: close 1000 (normal): bye".
  std::string msg = fmt::format("websocket: close {}", code);
  std::string_view name = closeName(code);
  if (!name.empty()) msg += fmt::format(" ({})", name);
  if (!text.empty()) msg += fmt::format(": {}", text);
  return Error::New(std::move(msg), 1);
}

// Rejects 1004 to 1006 and 1014 to 2999: RFC 6455 keeps 1005 and 1006 for local reporting, so they
// may not appear in a close frame.
bool validCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    // The replacement rune with width 1 marks an undecodable byte; a U+FFFD actually present in
    // the text is three bytes wide and passes.
    if (DecodeRune(s, i, len) == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

// XORs the payload with the mask, starting at mask byte `pos`; eight bytes
// at a time, since every byte a browser sends passes through here.
void unmask(char* p, std::size_t n, const std::uint8_t mask[4], std::size_t pos) {
  // 32 bytes per step in vector registers: the relay unmasks every byte
  // the browser sends, so this loop bounds its upward throughput.
  using Block = std::uint8_t __attribute__((vector_size(32)));
  std::uint8_t m[32];
  // The mask is rotated to start at `pos`. With pos 2, m is mask[2], mask[3], mask[0], mask[1] and
  // so on for 32 bytes.
  for (std::size_t i = 0; i < 32; ++i) m[i] = mask[(pos + i) & 3];
  Block mv;
  std::memcpy(&mv, m, sizeof mv);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Block v;
    std::memcpy(&v, p + i, sizeof v);
    v ^= mv;
    std::memcpy(p + i, &v, sizeof v);
  }
  // Because 32 is a multiple of 4, m[i & 31] equals mask[(pos + i) & 3], so the tail keeps the
  // same rotation as the vector loop.
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ m[i & 31]);
}

// Writes a server frame header (never masked) into `out`; returns its size.
std::size_t frameHeader(std::uint8_t* out, bool fin, int opcode, std::uint64_t len) {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode);
  // Lengths up to 125 fit the 7-bit field. 300 gives 126 followed by 0x01 0x2C in 4 bytes; 70000
  // gives 127 followed by an 8-byte big-endian length in 10 bytes.
  if (len < 126) {
    out[1] = static_cast<std::uint8_t>(len);
    return 2;
  }
  if (len <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(len >> 8);
    out[3] = static_cast<std::uint8_t>(len);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(len >> (56 - 8 * i));
  return 10;
}

// A read error of the transport that means the peer went away without a
// close frame (a TLS peer that skipped close_notify included).
bool isEndOfStream(const Error& e) {
  std::string text = e.Text();
  // Matched on the error text alone, so a transport that words these errors differently is
  // reported as a plain read error.
  return text == "EOF" || text.ends_with("stream truncated");
}

}  // namespace

std::string AcceptKey(std::string_view key) {
  std::string in(key);
  in += kKeyGUID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-1 gives 20 bytes, which base64 turns into 28 characters, so 64 bytes of output room are
  // enough.
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string UpgradeReply(std::string_view key) {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      AcceptKey(key));
}

HandshakeCheck CheckHandshake(const http::Request& req) {
  // The checks run in a fixed order, and the first one that fails decides the status. Only the
  // method gets 405; every other failure gets 400.
  if (req.method != "GET") {
    return {405, "websocket: not a websocket handshake: request method is not GET"};
  }
  if (!tokenListContains(req.headers, "Connection", "upgrade")) {
    return {400, "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header"};
  }
  if (!tokenListContains(req.headers, "Upgrade", "websocket")) {
    return {400, "websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header"};
  }
  if (!tokenListContains(req.headers, "Sec-Websocket-Version", "13")) {
    return {400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  // Every origin is accepted: the API's cross-origin policy allows them all.
  if (TrimSpace(req.headers.Get("Sec-Websocket-Key")).empty()) {
    return {400, "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank"};
  }
  return {};
}

asio::awaitable<Result<std::shared_ptr<Conn>>> Accept(http::Request& req, http::ResponseWriter& w) {
  // Every refusal carries the supported version header, so a client that asked for another version
  // can see which one to use.
  auto refuse = [&w](int status) {
    w.Header().Set("Sec-Websocket-Version", "13");
    writeError(w, status, http::StatusText(status));
  };
  HandshakeCheck check = CheckHandshake(req);
  if (check.status != 0) {
    refuse(check.status);
    co_return Fail(Error::New(std::move(check.reason)));
  }
  if (!w.CanHijack()) {
    refuse(500);
    co_return Fail(Errorf("websocket: response does not support taking over the connection"));
  }
  Result<std::unique_ptr<http::TakenConn>> taken = co_await w.Hijack();
  // A hijack can fail or succeed with a null connection. Both refuse with 500, and the second case
  // gets its own cause.
  if (!taken || !*taken) {
    refuse(500);
    Error cause = taken ? Errorf("no connection") : taken.error();
    co_return Fail(cause.Wrap("websocket: cannot take over the connection"));
  }
  std::unique_ptr<http::TakenConn> raw = std::move(*taken);
  // Bytes read before the 101 went out would be frames the client sent early. The connection is
  // closed with no reply, because the response writer no longer owns it.
  if (!raw->buffered.empty()) {
    co_await raw->Close();
    co_return Fail(Errorf("websocket: client sent data before handshake is complete"));
  }
  // The key is trimmed as CheckHandshake trimmed it, so the accept value is computed from the same
  // text the check passed.
  std::string reply = UpgradeReply(TrimSpace(req.headers.Get("Sec-Websocket-Key")));
  Error werr = co_await raw->WriteAll(reply);
  if (werr) {
    co_await raw->Close();
    co_return Fail(werr.WithStack());
  }
  // The Conn's timers run on this coroutine's executor, which is the request's executor every
  // later call must use.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  co_return std::make_shared<Conn>(std::move(raw), ex);
}

// The read buffer is allocated once and reused for the life of the connection; payload spans
// handed out point into it.
Conn::Conn(std::unique_ptr<http::TakenConn> raw, asio::any_io_executor ex)
    : raw_(std::move(raw)),
      buf_(new char[kReadBufferSize]),
      write_wait_(ex),
      watchdog_(ex) {}

Conn::~Conn() = default;

asio::awaitable<Error> Conn::fill(std::size_t n) {
  // Pieces handed out earlier lie before begin_, and only refilling may overwrite or move them.
  while (end_ - begin_ < n) {
    if (read_err_) co_return read_err_;
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (kReadBufferSize - begin_ < n) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    Result<std::size_t> r = co_await raw_->ReadSome(buf_.get() + end_, kReadBufferSize - end_);
    if (!r) {
      if (isEndOfStream(r.error())) {
        // A peer that vanishes without a close frame is reported as close 1006, so close_code()
        // still says the peer closed.
        close_code_ = CloseAbnormalClosure;
        read_err_ = closeError(CloseAbnormalClosure, "unexpected EOF");
      } else {
        read_err_ = r.error();
      }
      co_return read_err_;
    }
    end_ += *r;
  }
  co_return Error();
}

asio::awaitable<Error> Conn::nextDataFrame() {
  for (;;) {
    if (Error e = co_await fill(2)) co_return e;
    auto* p = reinterpret_cast<const std::uint8_t*>(buf_.get() + begin_);
    bool fin = (p[0] & 0x80) != 0;
    int rsv = p[0] & 0x70;
    // Only the first two bytes are buffered here. The extended length and the mask are read after
    // the header size is known.
    int opcode = p[0] & 0x0F;
    bool masked = (p[1] & 0x80) != 0;
    std::uint64_t len = p[1] & 0x7F;
    if (rsv != 0) co_return co_await protocolError(fmt::format("unexpected reserved bits 0x{:x}", rsv));
    switch (opcode) {
      case kClose:
      case kPing:
      case kPong:
        if (len > kMaxControlPayload) co_return co_await protocolError("control frame length > 125");
        if (!fin) co_return co_await protocolError("control frame not final");
        break;
      case kText:
      case kBinary:
        // read_final_ tracks fragmentation: a new text or binary frame may start only after a
        // final frame, and a continuation only after a non-final one.
        if (!read_final_) co_return co_await protocolError("message start before final message frame");
        read_final_ = fin;
        break;
      case kContinuation:
        if (read_final_) co_return co_await protocolError("continuation after final message frame");
        read_final_ = fin;
        break;
      default:
        co_return co_await protocolError(fmt::format("unknown opcode {}", opcode));
    }
    // For example a masked frame with length field 126 has 2 + 2 + 4 = 8 header bytes.
    std::size_t header = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (Error e = co_await fill(header)) co_return e;
    p = reinterpret_cast<const std::uint8_t*>(buf_.get() + begin_);
    std::size_t at = 2;
    if (len == 126) {
      len = (std::uint64_t{p[2]} << 8) | p[3];
      at = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      at = 10;
    }
    if (!masked) co_return co_await protocolError("incorrect mask flag");
    // A 64-bit length with the top bit set is refused, as RFC 6455 requires that bit to be 0.
    if (len >> 63) co_return co_await protocolError("invalid payload length");
    std::memcpy(mask_, p + at, 4);
    begin_ += header;

    // Opcodes 8 and above reach here only as close, ping or pong. Their payload, at most 125
    // bytes, is buffered and unmasked whole from mask position 0, then handled before the loop
    // reads the next header.
    if (opcode >= kClose) {
      if (Error e = co_await fill(len)) co_return e;
      char* payload = buf_.get() + begin_;
      begin_ += len;
      unmask(payload, len, mask_, 0);
      if (Error e = co_await handleControl(opcode, std::string_view(payload, len))) co_return e;
      continue;
    }
    // Continuations keep the type of the frame that began the message.
    if (opcode != kContinuation) message_type_ = opcode;
    frame_final_ = fin;
    // Data payload is not read here; ReadPayload and ReadStream take frame_left_ bytes as they
    // arrive, keeping mask_pos_ across pieces.
    frame_left_ = len;
    mask_pos_ = 0;
    co_return Error();
  }
}

asio::awaitable<Error> Conn::handleControl(int opcode, std::string_view payload) {
  if (opcode == kPong) co_return Error();
  if (opcode == kPing) {
    // A pong that cannot go out is dropped: if the connection is gone, the
    // next read says so.
    co_await writeControl(kPong, payload);
    co_return Error();
  }
  int code = CloseNoStatusReceived;
  std::string_view text;
  // A payload of 0 or 1 byte counts as carrying no status (1005), and the echo is then sent empty.
  // The bytes 0x03 0xE8 decode to 1000.
  if (payload.size() >= 2) {
    code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
    if (!validCloseCode(code)) co_return co_await protocolError("invalid close code");
    text = payload.substr(2);
    if (!validUTF8(text)) co_return co_await protocolError("invalid utf8 payload in close frame");
  }
  // Only the code is echoed, never the peer's text.
  char echo[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  co_await writeControl(kClose, code == CloseNoStatusReceived ? std::string_view() : std::string_view(echo, 2));
  // close_code_ and read_err_ are set after the echo has been tried, whether or not it could be
  // written.
  close_code_ = code;
  read_err_ = closeError(code, text);
  co_return read_err_;
}

asio::awaitable<Error> Conn::protocolError(std::string text) {
  // The close payload is the big-endian code 1002 followed by the reason text. close_code_ stays
  // 0, since this close comes from the server, not from the peer.
  std::string payload = {static_cast<char>(CloseProtocolError >> 8), static_cast<char>(CloseProtocolError & 0xFF)};
  payload += text;
  co_await writeControl(kClose, payload);
  read_err_ = Error::New("websocket: " + text);
  co_return read_err_;
}

asio::awaitable<Error> Conn::writeControl(int opcode, std::string_view payload) {
  if (closed_ || write_broken_) co_return Errorf("websocket: connection closed");
  if (close_sent_) co_return Errorf("websocket: close sent");
  // The deadline is taken before lock, so time spent waiting for another writer counts against the
  // limit.
  auto deadline = std::chrono::steady_clock::now() + control_write_limit;
  if (!co_await lock(deadline)) co_return Errorf("websocket: timeout waiting to write");
  // Sized for the largest control frame: the biggest header plus 125 payload bytes.
  std::array<std::uint8_t, kMaxHeader + kMaxControlPayload + 2> frame;
  std::size_t n = frameHeader(frame.data(), true, opcode, payload.size());
  // An empty payload may have no storage at all (a null data pointer).
  if (!payload.empty()) std::memcpy(frame.data() + n, payload.data(), payload.size());
  n += payload.size();

  // A reply the browser does not take within the limit is cut off; the
  // connection's framing is then lost, so every later write fails.
  control_writing_ = true;
  watchdog_.expires_at(deadline);
  // The timer callback holds only a weak pointer, so a pending watchdog does not keep the Conn
  // alive, and it does nothing once the Conn is gone.
  std::weak_ptr<Conn> weak = weak_from_this();
  watchdog_.async_wait([weak](const boost::system::error_code& ec) {
    // A cancelled wait (the write finished or Close ran) reports an error code and is ignored.
    if (ec) return;
    std::shared_ptr<Conn> c = weak.lock();
    if (!c || !c->control_writing_) return;
    c->write_broken_ = true;
    boost::system::error_code ignored;
    c->raw_->Socket().cancel(ignored);
  });
  Error e = co_await raw_->WriteAll(std::string_view(reinterpret_cast<char*>(frame.data()), n));
  control_writing_ = false;
  watchdog_.cancel();
  if (e) write_broken_ = true;
  // Once any close frame has been tried, further writes are refused with "close sent", even if
  // this one failed.
  if (opcode == kClose) close_sent_ = true;
  unlock();
  co_return e;
}

asio::awaitable<bool> Conn::lock(std::chrono::steady_clock::time_point deadline) {
  // unlock cancels write_wait_, which wakes every waiter at once. Each waiter checks writing_
  // again, and only one of them takes the turn.
  while (writing_) {
    // Close sets closed_ and cancels the timer, so waiting writers give up instead of writing to a
    // closed connection.
    if (closed_ || std::chrono::steady_clock::now() >= deadline) co_return false;
    write_wait_.expires_at(deadline);
    co_await write_wait_.async_wait(kTuple);
  }
  if (closed_) co_return false;
  writing_ = true;
  co_return true;
}

void Conn::unlock() {
  writing_ = false;
  write_wait_.cancel();
}

asio::awaitable<Error> Conn::writeFrames(std::span<const asio::const_buffer> bufs) {
  if (closed_ || write_broken_) co_return Errorf("websocket: connection closed");
  if (close_sent_) co_return Errorf("websocket: close sent");
  // Data writes wait with no deadline; only Close can end the wait early.
  if (!co_await lock(std::chrono::steady_clock::time_point::max())) {
    co_return Errorf("websocket: connection closed");
  }
  Error e = co_await raw_->WriteV(bufs);
  // A failed write may have left half a frame on the wire, so every later write is refused.
  if (e) write_broken_ = true;
  unlock();
  co_return e;
}

asio::awaitable<Result<int>> Conn::NextMessage() {
  // The rest of a message the caller did not read is skipped.
  while (msg_open_) {
    Result<std::span<char>> piece = co_await ReadPayload();
    if (!piece) co_return Fail(piece.error());
    if (piece->empty()) break;
  }
  // A close or error met earlier is returned again here, without another network read.
  if (read_err_) co_return Fail(read_err_);
  if (Error e = co_await nextDataFrame()) co_return Fail(e);
  msg_open_ = true;
  co_return message_type_;
}

asio::awaitable<Result<std::span<char>>> Conn::ReadPayload() {
  for (;;) {
    // Called outside an open message, this returns an empty piece, the same as at the end of a
    // message.
    if (!msg_open_) co_return std::span<char>();
    if (frame_left_ == 0) {
      if (frame_final_) {
        msg_open_ = false;
        co_return std::span<char>();
      }
      if (Error e = co_await nextDataFrame()) co_return Fail(e);
      continue;
    }
    if (begin_ == end_) {
      if (Error e = co_await fill(1)) co_return Fail(e);
    }
    // Each piece is at most what is buffered now and what is left of the frame, and never more
    // than kReadBufferSize.
    std::size_t n = std::min<std::uint64_t>(frame_left_, end_ - begin_);
    char* p = buf_.get() + begin_;
    unmask(p, n, mask_, mask_pos_);
    mask_pos_ = (mask_pos_ + n) & 3;
    begin_ += n;
    frame_left_ -= n;
    co_return std::span<char>(p, n);
  }
}

bool Conn::frameBuffered() const {
  std::size_t have = end_ - begin_;
  if (have < 2) return false;
  auto* p = reinterpret_cast<const std::uint8_t*>(buf_.get() + begin_);
  // Bit 0x08 of the first byte marks a control opcode. Such a frame counts only when its whole
  // payload is buffered, since nextDataFrame reads it whole.
  std::size_t len = p[1] & 0x7F;
  std::size_t header = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((p[1] & 0x80) ? 4 : 0);
  if (have < header) return false;
  // Control payloads are read whole; data payloads are taken as they come.
  return (p[0] & 0x08) == 0 || have >= header + len;
}

asio::awaitable<Result<int>> Conn::ReadStream(std::vector<asio::const_buffer>& out) {
  out.clear();
  for (;;) {
    if (msg_open_ && frame_left_ > 0) {
      if (begin_ == end_) {
        // When the buffer runs dry after some pieces, those pieces are returned first, because
        // refilling could move them.
        if (!out.empty()) co_return 0;
        if (Error e = co_await fill(1)) co_return Fail(e);
      }
      std::size_t n = std::min<std::uint64_t>(frame_left_, end_ - begin_);
      char* p = buf_.get() + begin_;
      unmask(p, n, mask_, mask_pos_);
      mask_pos_ = (mask_pos_ + n) & 3;
      begin_ += n;
      frame_left_ -= n;
      out.emplace_back(p, n);
      continue;
    }
    // A final frame whose payload has all been taken ends the message, so the next header must
    // start a new one.
    if (msg_open_ && frame_final_) msg_open_ = false;
    if (!out.empty()) {
      // Once there are pieces, only frames already buffered are read: a
      // read now could move the bytes the pieces point at.
      if (read_err_ || !frameBuffered()) co_return 0;
    } else if (read_err_) {
      co_return Fail(read_err_);
    }
    if (Error e = co_await nextDataFrame()) {
      if (!out.empty()) co_return 0;  // kept in read_err_ for the next call
      co_return Fail(e);
    }
    // A new message begins here. A binary message just goes on adding pieces; any other type stops
    // the call and returns its type, with the pieces gathered so far in `out`.
    if (!msg_open_) {
      msg_open_ = true;
      if (message_type_ != BinaryMessage) co_return message_type_;
    }
  }
}

asio::awaitable<Error> Conn::WriteBinary(std::span<const char> data) {
  std::size_t n = data.size();
  std::uint8_t headers[3][kMaxHeader];
  std::array<asio::const_buffer, 6> bufs;
  std::size_t count = 0;
  // 4082 payload bytes plus the largest 14-byte header make 4096. At the limit of 8192 bytes the
  // frames carry 4082, 4082 and 28 bytes, which fills exactly 3 headers and 6 buffers.
  if (n <= kSplitLimit) {
    // Small messages keep the frame size a 4 KiB write buffer would give.
    std::size_t off = 0;
    int frame = 0;
    // do/while makes an empty message one final binary frame holding only its header.
    do {
      std::size_t len = std::min(kFramePayload, n - off);
      bool fin = off + len == n;
      std::size_t h = frameHeader(headers[frame], fin, frame == 0 ? kBinary : kContinuation, len);
      bufs[count++] = asio::buffer(headers[frame], h);
      if (len > 0) bufs[count++] = asio::buffer(data.data() + off, len);
      off += len;
      ++frame;
    } while (off < n);
  } else {
    // Larger data goes as one non-final binary frame with every byte, then an empty final
    // continuation: 3 buffers, with no copy of the data.
    std::size_t h = frameHeader(headers[0], false, kBinary, n);
    bufs[count++] = asio::buffer(headers[0], h);
    bufs[count++] = asio::buffer(data.data(), n);
    std::size_t t = frameHeader(headers[1], true, kContinuation, 0);
    bufs[count++] = asio::buffer(headers[1], t);
  }
  co_return co_await writeFrames(std::span<const asio::const_buffer>(bufs.data(), count));
}

asio::awaitable<Error> Conn::WritePing() {
  // 0x89 is a final ping with no payload. It goes through writeFrames, so unlike control replies
  // it has no time limit.
  static const std::uint8_t kPingFrame[2] = {0x80 | kPing, 0};
  std::array<asio::const_buffer, 1> bufs = {asio::buffer(kPingFrame, 2)};
  co_return co_await writeFrames(bufs);
}

asio::awaitable<void> Conn::Close() {
  if (closed_) co_return;
  // closed_ is set before the cancels so that waiters woken by them fail their closed_ check. A
  // second call returns at once.
  closed_ = true;
  write_wait_.cancel();
  watchdog_.cancel();
  co_await raw_->Close();
}

}  // namespace pavlet::server::websocket
