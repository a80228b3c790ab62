// The server side of RFC 6455 WebSocket, as lean as the SQL proxy needs it.
//
// Accept runs the opening handshake on an HTTP/1.1 request: it tests the
// request, takes the connection over and writes the 101 reply. There is no
// sub-protocol, no compression, no origin check and no message size limit.
// A failed test is answered with its status, "Sec-Websocket-Version: 13" and
// the status's reason phrase as a plain-text body; the returned error is the
// reason to log.
//
// Conn then frames and unframes messages over the taken-over connection:
//   - one reading task calls NextMessage and ReadPayload. Control frames are
//     handled inside them: a ping is answered with a pong, a pong ignored, a
//     close echoed with its code (empty when it had none) before the read
//     ends with a CloseError; a framing violation is answered with close
//     1002 naming it, and the read ends with a plain error. Each of these
//     replies must be written within one second (waiting for another frame's
//     write included), or it is dropped; a reply cut off half-way makes
//     every later write fail. The end of the stream is close 1006.
//   - any task may write frames (WriteBinary, WritePing); writes are
//     serialised one frame group at a time with the reading task's replies.
//     Data writes have no time limit.
// Close closes the network connection at once, without a close frame; a
// read or write in progress then fails at once.
//
// Threads: every call must run on the connection's executor (the executor of
// the request's task); nothing here locks. Errors are values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/http.h"
#include "platform/util/errors/errors.h"

namespace pavlet::server::websocket {

namespace asio = boost::asio;

inline constexpr int TextMessage = 1;
inline constexpr int BinaryMessage = 2;

// Close codes that carry a meaning of their own here.
inline constexpr int CloseNormalClosure = 1000;
inline constexpr int CloseGoingAway = 1001;
inline constexpr int CloseProtocolError = 1002;
inline constexpr int CloseNoStatusReceived = 1005;
inline constexpr int CloseAbnormalClosure = 1006;
inline constexpr int CloseInternalServerErr = 1011;

// The Sec-WebSocket-Accept value for a key.
std::string AcceptKey(std::string_view key);

// The exact 101 reply for a key.
std::string UpgradeReply(std::string_view key);

// Tests the request in the order of the handshake and returns the failing
// status (0 when every test holds) and the reason for the log.
struct HandshakeCheck {
  int status = 0;
  std::string reason;
};
HandshakeCheck CheckHandshake(const http::Request& req);

class Conn;

// The whole acceptance. On failure the error reply has been written (or the
// connection closed, for a client that sent data too early) and the error is
// the reason.
asio::awaitable<Result<std::shared_ptr<Conn>>> Accept(http::Request& req, http::ResponseWriter& w);

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // The reading buffer's size; the largest piece ReadPayload returns.
  static constexpr std::size_t kReadBufferSize = 32 << 10;
  // The payload bytes of one frame of a message of at most kSplitLimit
  // bytes; larger messages go out in one frame.
  static constexpr std::size_t kFramePayload = 4082;
  static constexpr std::size_t kSplitLimit = 8192;

  Conn(std::unique_ptr<http::TakenConn> raw, asio::any_io_executor ex);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Waits for the start of the next data message and returns its type
  // (TextMessage or BinaryMessage). Unread payload of the previous message
  // is skipped.
  asio::awaitable<Result<int>> NextMessage();
  // The next unmasked piece of the current message's payload, valid until
  // the next call; empty at the end of the message.
  asio::awaitable<Result<std::span<char>>> ReadPayload();

  // For a reader that takes binary messages as one byte stream (message
  // boundaries carry no meaning): fills `out` with the unmasked payload
  // pieces of every data frame already buffered, across frame and message
  // boundaries, reading from the network only while it has nothing. The
  // pieces are valid until the next read call. Returns 0, or the type of a
  // message that is not binary where one starts; the pieces before it are in
  // `out` either way. A failure met after some pieces is kept for the next
  // call, so those pieces are still delivered first. Mixing this with
  // NextMessage/ReadPayload on one connection is not supported.
  asio::awaitable<Result<int>> ReadStream(std::vector<asio::const_buffer>& out);

  // One binary message holding `data`.
  asio::awaitable<Error> WriteBinary(std::span<const char> data);
  // A ping with an empty payload.
  asio::awaitable<Error> WritePing();

  asio::awaitable<void> Close();

  // When a read ended because the peer closed (a close frame, or the end of
  // the stream as 1006), the close code; otherwise 0. The error of such a
  // read reads "websocket: close CODE (NAME)", plus ": TEXT" when the frame
  // had text.
  int close_code() const { return close_code_; }

  // The TCP socket beneath, for socket options.
  asio::ip::tcp::socket& Socket() { return raw_->Socket(); }

  // How long a control reply may take (waiting included); tests shorten it.
  std::chrono::milliseconds control_write_limit = std::chrono::seconds(1);

 private:
  // Reads until at least `n` unread bytes are buffered.
  asio::awaitable<Error> fill(std::size_t n);
  // Reads the next frame header; control frames are handled here and
  // reading goes on. Returns with a data frame's header consumed.
  asio::awaitable<Error> nextDataFrame();
  // Whether the next frame's header, and a control frame's payload, are
  // wholly buffered (so reading them moves no buffered bytes).
  bool frameBuffered() const;
  asio::awaitable<Error> handleControl(int opcode, std::string_view payload);
  asio::awaitable<Error> protocolError(std::string text);
  asio::awaitable<Error> writeControl(int opcode, std::string_view payload);
  asio::awaitable<bool> lock(std::chrono::steady_clock::time_point deadline);
  void unlock();
  asio::awaitable<Error> writeFrames(std::span<const asio::const_buffer> bufs);

  std::unique_ptr<http::TakenConn> raw_;

  // Reading state: buf_[begin_, end_) is unread.
  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t frame_left_ = 0;  // payload bytes of the current data frame not yet returned
  std::uint8_t mask_[4] = {};
  std::size_t mask_pos_ = 0;
  bool frame_final_ = true;  // the current data frame ends its message
  bool read_final_ = true;   // the last data frame header had the final bit
  bool msg_open_ = false;    // NextMessage returned a message whose end was not yet read
  int message_type_ = 0;
  int close_code_ = 0;
  Error read_err_;  // once set, every later read returns it

  // Writing state.
  bool writing_ = false;
  bool write_broken_ = false;
  bool close_sent_ = false;
  bool closed_ = false;
  bool control_writing_ = false;
  asio::steady_timer write_wait_;  // wakes a task waiting for the write turn
  asio::steady_timer watchdog_;    // bounds a control reply's write
};

}  // namespace pavlet::server::websocket
