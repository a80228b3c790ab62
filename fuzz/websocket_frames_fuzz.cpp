// libFuzzer target for the WebSocket frame reader: any bytes a browser sends,
// arriving split at any points, must be read without a crash, a hang or a
// read past the buffer, and must give exactly what a plain reference decoder
// (below, written independently of the reader) finds in them:
//   - read as one stream the way the relay reads the browser (ReadStream
//     until an error or a message that is not binary), the bytes returned
//     are the unmasked payloads of the binary frames, in order;
//   - read message by message (NextMessage, ReadPayload) on a second
//     connection, every message has its type and its payload (or, when the
//     rest of each message is skipped, a prefix of it);
//   - every read call brings data, or ends with the peer's close (its code),
//     the end of the stream (1006) or a framing violation, as the reference
//     says; the reader never returns with nothing;
//   - what the server wrote back is well-formed server frames, one per
//     write: a pong echoing each ping's payload, the close echo, or a close
//     1002 whose text is the read's error.
//
// Input: byte 0's low four bits give k, the next k bytes the sizes of the
// successive network reads (cycled; 0 means as much as the reader asks);
// byte 0's bit 4 makes the message reader skip all but the first piece of
// each message. The rest is the stream.
//
// The connection is in memory: reads come from the input, writes are kept.
// Nothing in the reader uses the TCP socket unless a control reply takes
// longer than its limit, which an in-memory write never does, so the socket
// is a never-opened one.
//
// Build from the repository root (see hcl_parse_fuzz.cpp for the compiler
// needed), for example:
//   clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -I.
//     -DBOOST_STACKTRACE_USE_BACKTRACE fuzz/websocket_frames_fuzz.cpp
//     platform/pavlet/server/{websocket,reply}.cpp platform/http/headers.cpp
//     platform/util/errors/{errors,strings,invariant}.cpp
//     -lfmt -lcrypto -lbacktrace -ldl -o websocket_frames_fuzz

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/http.h"
#include "platform/pavlet/server/websocket.h"

namespace {

namespace asio = boost::asio;
namespace websocket = pavlet::server::websocket;
using pavlet::Error;
using pavlet::Result;

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads served from the input in the given sizes; writes kept, one string
// per call.
class MemoryConn final : public pavlet::http::TakenConn {
 public:
  MemoryConn(asio::io_context& io, std::string_view in, std::span<const std::uint8_t> sizes,
             std::vector<std::string>& writes)
      : in_(in), sizes_(sizes), writes_(writes), socket_(io) {}

  asio::awaitable<Result<std::size_t>> ReadSome(char* data, std::size_t size) override {
    check(size > 0);  // a read of nothing would spin
    if (closed_) co_return pavlet::Fail(pavlet::Errorf("use of closed connection"));
    if (at_ == in_.size()) co_return pavlet::Fail(Error::Plain("EOF"));
    std::size_t n = std::min(size, in_.size() - at_);
    if (!sizes_.empty()) {
      std::size_t limit = sizes_[reads_++ % sizes_.size()];
      if (limit != 0) n = std::min(n, limit);
    }
    std::memcpy(data, in_.data() + at_, n);
    at_ += n;
    co_return n;
  }

  asio::awaitable<Error> WriteAll(std::string_view data) override {
    check(!closed_);
    writes_.emplace_back(data);
    co_return Error();
  }

  asio::awaitable<Error> WriteV(std::span<const asio::const_buffer> data) override {
    check(!closed_);
    std::string all;
    for (const auto& b : data) all.append(static_cast<const char*>(b.data()), b.size());
    writes_.push_back(std::move(all));
    co_return Error();
  }

  asio::awaitable<void> Close() override {
    closed_ = true;
    co_return;
  }

  asio::ip::tcp::socket& Socket() override { return socket_; }

 private:
  std::string_view in_;
  std::span<const std::uint8_t> sizes_;
  std::vector<std::string>& writes_;
  asio::ip::tcp::socket socket_;
  std::size_t at_ = 0;
  std::size_t reads_ = 0;
  bool closed_ = false;
};

// ---- The reference decoder ----

enum class End { kEOF, kClose, kProtocol, kNotBinary };

struct Frame {
  int opcode = 0;
  std::string payload;
};

struct Outcome {
  std::vector<Frame> messages;  // type and payload of each data message begun
  End end = End::kEOF;
  int code = 0;  // kClose: the close code (1005 for none); kNotBinary: the type
  // The server's replies: pongs and the close echo with their payloads; a
  // close 1002 with an empty payload here (its text is the reader's).
  std::vector<Frame> replies;
};

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                              : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t r = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      r = (r << 6) | (d & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::string unmasked(std::string_view s, const std::uint8_t* mask) {
  std::string out(s);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ mask[i % 4]);
  return out;
}

// What a client stream holds, frame by frame. With `stopAtNotBinary` it
// stops where a message that is not binary begins, as the relay does.
Outcome Reference(std::string_view s, bool stopAtNotBinary) {
  Outcome o;
  std::size_t at = 0;
  bool final = true;  // the last data frame ended its message
  auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  auto protocol = [&o] {
    o.end = End::kProtocol;
    o.replies.push_back({8, ""});
    return o;
  };
  for (;;) {
    if (s.size() - at < 2) return o;
    const bool fin = u8(at) & 0x80;
    const int opcode = u8(at) & 0x0F;
    const bool masked = u8(at + 1) & 0x80;
    std::uint64_t len = u8(at + 1) & 0x7F;
    if (u8(at) & 0x70) return protocol();
    const bool control = opcode == 8 || opcode == 9 || opcode == 10;
    if (control) {
      if (len > 125 || !fin) return protocol();
    } else if (opcode == 1 || opcode == 2) {
      if (!final) return protocol();
      final = fin;
    } else if (opcode == 0) {
      if (final) return protocol();
      final = fin;
    } else {
      return protocol();
    }
    const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    const std::size_t header = 2 + extra + (masked ? 4 : 0);
    if (s.size() - at < header) return o;
    if (extra != 0) {
      len = 0;
      for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | u8(at + 2 + i);
    }
    if (!masked || len >= (std::uint64_t{1} << 63)) return protocol();
    std::uint8_t mask[4];
    std::memcpy(mask, s.data() + at + header - 4, 4);
    at += header;
    const std::size_t avail = s.size() - at;
    if (control) {
      if (avail < len) return o;
      std::string payload = unmasked(s.substr(at, len), mask);
      at += len;
      if (opcode == 10) continue;
      if (opcode == 9) {
        o.replies.push_back({10, payload});
        continue;
      }
      int code = 1005;
      if (payload.size() >= 2) {
        code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
        bool known = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
                     (code >= 3000 && code <= 4999);
        if (!known || !validUTF8(std::string_view(payload).substr(2))) return protocol();
      }
      o.replies.push_back({8, code == 1005 ? "" : payload.substr(0, 2)});
      o.end = End::kClose;
      o.code = code;
      return o;
    }
    if (opcode != 0) {
      if (stopAtNotBinary && opcode != 2) {
        o.end = End::kNotBinary;
        o.code = opcode;
        return o;
      }
      o.messages.push_back({opcode, ""});
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(len, avail));
    o.messages.back().payload += unmasked(s.substr(at, take), mask);
    at += take;
    if (take < len) return o;
  }
}

// ---- Checking the reader against it ----

// Parses what the server wrote: exactly one final, unmasked control frame
// per write, its length in the shortest form.
std::vector<Frame> ParseReplies(const std::vector<std::string>& writes) {
  std::vector<Frame> out;
  for (const std::string& w : writes) {
    check(w.size() >= 2);
    auto b0 = static_cast<std::uint8_t>(w[0]);
    auto b1 = static_cast<std::uint8_t>(w[1]);
    check((b0 & 0xF0) == 0x80);  // final, no reserved bits
    check((b1 & 0x80) == 0);     // servers never mask
    const int opcode = b0 & 0x0F;
    check(opcode == 8 || opcode == 10);
    check((b1 & 0x7F) <= 125 && w.size() == 2u + (b1 & 0x7F));
    out.push_back({opcode, w.substr(2)});
  }
  return out;
}

// The read's ending against the reference's, and the replies against its.
void CheckEnd(const Outcome& ref, const Error& err, int closeCode, const std::vector<std::string>& writes) {
  std::vector<Frame> got = ParseReplies(writes);
  check(got.size() == ref.replies.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    check(got[i].opcode == ref.replies[i].opcode);
    if (ref.end == End::kProtocol && i + 1 == got.size()) continue;
    check(got[i].payload == ref.replies[i].payload);
  }
  const std::string text = err ? err.Text() : std::string();
  switch (ref.end) {
    case End::kEOF:
      check(closeCode == websocket::CloseAbnormalClosure);
      check(text == "websocket: close 1006 (abnormal closure): unexpected EOF");
      break;
    case End::kClose:
      check(closeCode == ref.code);
      check(text.starts_with("websocket: close " + std::to_string(ref.code)));
      break;
    case End::kProtocol: {
      // The close 1002 names the violation, and so does the error.
      const std::string& last = got.back().payload;
      check(last.size() > 2 && last[0] == 0x03 && last[1] == static_cast<char>(0xEA));
      check(closeCode == 0);
      check(text == "websocket: " + last.substr(2));
      break;
    }
    case End::kNotBinary:
      check(!err && closeCode == 0);
      break;
  }
}

struct Run {
  asio::io_context& io;
  std::string_view stream;
  std::span<const std::uint8_t> sizes;
  bool skipRest = false;
};

// The relay's way: ReadStream until it fails or meets a message that is not
// binary.
asio::awaitable<void> ReadAsRelay(std::shared_ptr<websocket::Conn> conn, const Run& run,
                                  std::vector<std::string>& writes) {
  const Outcome ref = Reference(run.stream, true);
  std::string got;
  std::vector<asio::const_buffer> pieces;
  Error err;
  int type = 0;
  for (std::size_t calls = 0;; ++calls) {
    check(calls <= run.stream.size() + 1);  // each call brings a byte or ends
    Result<int> r = co_await conn->ReadStream(pieces);
    if (!r) {
      check(pieces.empty());
      err = r.error();
      break;
    }
    check(!pieces.empty() || *r != 0);
    for (const auto& p : pieces) {
      check(p.size() > 0);
      got.append(static_cast<const char*>(p.data()), p.size());
    }
    if (*r != 0) {
      type = *r;
      break;
    }
  }
  std::string want;
  for (const Frame& m : ref.messages) want += m.payload;
  check(got == want);
  if (ref.end == End::kNotBinary) check(type == ref.code);
  check(type == 0 || ref.end == End::kNotBinary);
  CheckEnd(ref, err, conn->close_code(), writes);
  co_await conn->Close();
}

// Message by message; with skipRest only each message's first piece is
// read and NextMessage skips the rest.
asio::awaitable<void> ReadMessages(std::shared_ptr<websocket::Conn> conn, const Run& run,
                                   std::vector<std::string>& writes) {
  const Outcome ref = Reference(run.stream, false);
  std::vector<Frame> got;
  Error err;
  std::size_t calls = 0;
  for (;;) {
    Result<int> type = co_await conn->NextMessage();
    if (!type) {
      err = type.error();
      break;
    }
    check(*type == websocket::TextMessage || *type == websocket::BinaryMessage);
    got.push_back({*type, ""});
    for (;;) {
      check(++calls <= 2 * run.stream.size() + 2);
      Result<std::span<char>> piece = co_await conn->ReadPayload();
      if (!piece) {
        err = piece.error();
        break;
      }
      if (piece->empty()) break;
      got.back().payload.append(piece->data(), piece->size());
      if (run.skipRest) break;
    }
    if (err) break;
  }
  check(got.size() == ref.messages.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    check(got[i].opcode == ref.messages[i].opcode);
    const std::string& want = ref.messages[i].payload;
    if (run.skipRest) {
      check(want.starts_with(got[i].payload));
    } else {
      check(got[i].payload == want);
    }
  }
  // After a failure every read says the same.
  Result<int> again = co_await conn->NextMessage();
  check(!again && again.error().Text() == err.Text());
  CheckEnd(ref, err, conn->close_code(), writes);
  co_await conn->Close();
}

using Reader = asio::awaitable<void> (*)(std::shared_ptr<websocket::Conn>, const Run&,
                                          std::vector<std::string>&);

void Drive(const Run& run, Reader reader) {
  std::vector<std::string> writes;
  auto conn = std::make_shared<websocket::Conn>(
      std::make_unique<MemoryConn>(run.io, run.stream, run.sizes, writes), run.io.get_executor());
  bool done = false;
  asio::co_spawn(run.io, reader(conn, run, writes), [&done](std::exception_ptr e) {
    check(!e);
    done = true;
  });
  run.io.restart();
  run.io.run();
  check(done);  // nothing left waiting: the reader never hangs
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t k = std::min<std::size_t>(data[0] & 0x0F, size - 1);
  static asio::io_context io;
  Run run{.io = io,
          .stream = std::string_view(reinterpret_cast<const char*>(data) + 1 + k, size - 1 - k),
          .sizes = std::span<const std::uint8_t>(data + 1, k),
          .skipRest = (data[0] & 0x10) != 0};
  Drive(run, ReadAsRelay);
  Drive(run, ReadMessages);
  return 0;
}
