// Load generator and backend of the relay benchmark (bench/relay/run.sh).
//
// One program, two roles:
//
//   loadgen backend PORT
//       The TCP peer behind the relays, on 127.0.0.1:PORT. The first byte that a
//       connection sends picks what it is: 'S' sink (reads and counts), 'K'
//       source (4 more bytes, little-endian, give its write size; then it
//       writes as fast as the peer takes), 'E' echo (writes back what it
//       reads), 'Q' query (answers the sink's byte count, 8 bytes little-endian,
//       and closes). Single-threaded.
//
//   loadgen MODE --target T [options]
//       The client side. T is tcp://127.0.0.1:PORT (raw bytes) or
//       ws://127.0.0.1:PORT/PATH?QUERY (WebSocket, RFC 6455: masked binary frames
//       upward, server frames parsed downward). The backend is always reached at
//       --backend PORT for the sink query. Modes:
//         up    one connection sends --msg-byte messages to the sink
//         down  one connection receives from the source, which writes
//               --msg bytes at a time
//         rtt   one 64-byte message at a time through the echo; p50/p99
//         rate  --parallel workers each open a relay, do one 64-byte round trip,
//               close; completed connections per second
//         idle  opens --conns relays (one round trip each), holds them, and
//               reports the relay's PSS growth per connection
//       Each mode warms up for --warmup seconds and then measures --duration
//       seconds, and prints one line "RESULT value=... unit=... cpu_gen=...
//       cpu_relay=... cpu_backend=..." where cpu_* is the CPU (user + system) of
//       the generator, of the process tree of --relay-pid and of --backend-pid,
//       in percent of one core over the measured window: whichever is near 100
//       is the bottleneck. A failure prints "ERROR ..." on stderr and exits 1.
//
// Everything is bounded in time: a hard limit of warmup + duration + 30 s
// stops the event loop whatever the peers do. Loopback only.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "ERROR %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- /proc: CPU and PSS of a process and all its descendants ------------------
// The forking relays (socat, websockify) serve each connection in a child; the
// children's time and memory belong to the relay. A child that ended and was
// reaped moves its time into its parent's cutime/cstime, so summing all four
// fields over the live tree stays consistent across a child's exit.

struct ProcEntry {
  int ppid = 0;
  long long ticks = 0;
};

std::map<int, ProcEntry> ScanProc() {
  std::map<int, ProcEntry> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    // The command name is in parentheses and may hold spaces: fields start after
    // the last ')'. Then: state ppid ... (utime is field 14 of the line).
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(line.substr(close + 2));
    std::string state;
    ProcEntry pe;
    long long skip, ut, st, cut, cst;
    in >> state >> pe.ppid;
    for (int i = 0; i < 9; ++i) in >> skip;  // fields 5..13
    in >> ut >> st >> cut >> cst;
    if (!in) continue;
    pe.ticks = ut + st + cut + cst;
    out[pid] = pe;
  }
  closedir(d);
  return out;
}

std::vector<int> Tree(const std::map<int, ProcEntry>& procs, int root) {
  std::vector<int> out;
  if (root <= 0 || !procs.contains(root)) return out;
  std::multimap<int, int> kids;
  for (auto& [pid, pe] : procs) kids.emplace(pe.ppid, pid);
  std::vector<int> todo{root};
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    out.push_back(p);
    auto [b, e] = kids.equal_range(p);
    for (auto it = b; it != e; ++it) todo.push_back(it->second);
  }
  return out;
}

double TreeCpuSeconds(int root) {
  if (root <= 0) return 0;
  auto procs = ScanProc();
  long long ticks = 0;
  for (int p : Tree(procs, root)) ticks += procs[p].ticks;
  return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

long long TreePssKiB(int root) {
  auto procs = ScanProc();
  long long kib = 0;
  for (int p : Tree(procs, root)) {
    std::ifstream f("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string key;
    long long v;
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      if (in >> key >> v && key == "Pss:") {
        kib += v;
        break;
      }
    }
  }
  return kib;
}

double SelfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// CPU of the three parties over a window.
struct CpuWindow {
  int relay_pid = 0, backend_pid = 0;
  double gen0 = 0, relay0 = 0, backend0 = 0;
  Clock::time_point t0;
  void Start() {
    t0 = Clock::now();
    gen0 = SelfCpuSeconds();
    relay0 = TreeCpuSeconds(relay_pid);
    backend0 = TreeCpuSeconds(backend_pid);
  }
  // " cpu_gen=.. cpu_relay=.. cpu_backend=.." in percent of one core.
  std::string Stop() const {
    double wall = Seconds(Clock::now() - t0);
    auto pct = [&](double d) { return wall > 0 ? 100.0 * d / wall : 0.0; };
    char buf[160];
    std::snprintf(buf, sizeof buf, " cpu_gen=%.0f cpu_relay=%s cpu_backend=%.0f", pct(SelfCpuSeconds() - gen0),
                  relay_pid > 0 ? std::to_string(int(pct(TreeCpuSeconds(relay_pid) - relay0) + 0.5)).c_str() : "-",
                  pct(TreeCpuSeconds(backend_pid) - backend0));
    return buf;
  }
};

// --- the backend ----------------------------------------------------------------

uint64_t g_sink_bytes = 0;

awaitable<void> BackendSession(tcp::socket s) {
  try {
    s.set_option(tcp::no_delay(true));
    uint8_t mode = 0;
    co_await asio::async_read(s, asio::buffer(&mode, 1), use_awaitable);
    if (mode == 'S') {
      std::vector<uint8_t> buf(256 * 1024);
      for (;;) g_sink_bytes += co_await s.async_read_some(asio::buffer(buf), use_awaitable);
    } else if (mode == 'K') {
      uint8_t size[4];
      co_await asio::async_read(s, asio::buffer(size), use_awaitable);
      uint32_t n = size[0] | size[1] << 8 | size[2] << 16 | uint32_t(size[3]) << 24;
      std::vector<uint8_t> chunk(std::clamp<uint32_t>(n, 1, 16u << 20), 'k');
      for (;;) co_await asio::async_write(s, asio::buffer(chunk), use_awaitable);
    } else if (mode == 'E') {
      std::vector<uint8_t> buf(64 * 1024);
      for (;;) {
        size_t n = co_await s.async_read_some(asio::buffer(buf), use_awaitable);
        co_await asio::async_write(s, asio::buffer(buf.data(), n), use_awaitable);
      }
    } else if (mode == 'Q') {
      uint8_t out[8];
      for (int i = 0; i < 8; ++i) out[i] = uint8_t(g_sink_bytes >> (8 * i));
      co_await asio::async_write(s, asio::buffer(out), use_awaitable);
    }
  } catch (const std::exception&) {
    // The peer went away: the normal end of every session.
  }
}

awaitable<void> BackendListen(tcp::acceptor acc) {
  for (;;) {
    tcp::socket s = co_await acc.async_accept(use_awaitable);
    asio::co_spawn(acc.get_executor(), BackendSession(std::move(s)), asio::detached);
  }
}

// --- the client: raw TCP or WebSocket -------------------------------------------

struct Target {
  bool ws = false;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string path = "/";
  std::string subprotocol;  // offered in the handshake when not empty
};

Target ParseTarget(const std::string& t) {
  Target out;
  std::string rest;
  if (t.starts_with("tcp://")) {
    rest = t.substr(6);
  } else if (t.starts_with("ws://")) {
    out.ws = true;
    rest = t.substr(5);
  } else {
    Die("target must start with tcp:// or ws://: " + t);
  }
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  if (slash != std::string::npos) out.path = rest.substr(slash);
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) Die("target has no port: " + t);
  out.host = hostport.substr(0, colon);
  out.port = uint16_t(std::stoi(hostport.substr(colon + 1)));
  return out;
}

constexpr uint8_t kMask[4] = {0x5a, 0x13, 0xc7, 0x8e};

// One client frame (FIN, binary or OPCODE) with a masked copy of the payload.
void AppendFrame(std::vector<uint8_t>& out, const uint8_t* p, size_t n, uint8_t opcode = 2) {
  out.push_back(uint8_t(0x80 | opcode));
  if (n < 126) {
    out.push_back(uint8_t(0x80 | n));
  } else if (n < 65536) {
    out.push_back(0x80 | 126);
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
  } else {
    out.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) out.push_back(uint8_t(uint64_t(n) >> (8 * i)));
  }
  out.insert(out.end(), kMask, kMask + 4);
  for (size_t i = 0; i < n; ++i) out.push_back(p[i] ^ kMask[i & 3]);
}

// Parses the server's frames (never masked) as bytes arrive and hands on the
// payload of data frames. Control frames are skipped; a close frame ends the
// stream.
class FrameParser {
 public:
  template <typename F>
  void Feed(const uint8_t* p, size_t n, F&& on_payload) {
    while (n > 0 && !closed_) {
      if (left_ > 0) {
        size_t take = std::min<uint64_t>(n, left_);
        if (opcode_ <= 2) on_payload(p, take);
        p += take, n -= take, left_ -= take;
        if (left_ == 0 && opcode_ == 8) closed_ = true;
        continue;
      }
      hdr_[have_++] = *p++, --n;
      if (have_ < 2) continue;
      size_t ext = (hdr_[1] & 0x7f) == 126 ? 2 : (hdr_[1] & 0x7f) == 127 ? 8 : 0;
      size_t need = 2 + ext + ((hdr_[1] & 0x80) ? 4 : 0);
      if (have_ < need) continue;
      opcode_ = hdr_[0] & 0x0f;
      left_ = hdr_[1] & 0x7f;
      if (ext > 0) {
        left_ = 0;
        for (size_t i = 0; i < ext; ++i) left_ = (left_ << 8) | hdr_[2 + i];
      }
      have_ = 0;
      if (left_ == 0 && opcode_ == 8) closed_ = true;
    }
  }
  bool closed() const { return closed_; }

 private:
  uint8_t hdr_[14] = {};
  size_t have_ = 0;
  uint64_t left_ = 0;
  uint8_t opcode_ = 0;
  bool closed_ = false;
};

class Conn {
 public:
  // BUF: the size of one socket read. The throughput modes read big; the
  // round-trip modes hold many connections and read 64 bytes at a time.
  explicit Conn(asio::any_io_executor ex, size_t buf = 4096) : sock_(ex), buf_size_(buf) {}

  awaitable<void> Open(const Target& t) {
    co_await sock_.async_connect(tcp::endpoint(asio::ip::make_address(t.host), t.port), use_awaitable);
    sock_.set_option(tcp::no_delay(true));
    ws_ = t.ws;
    if (!ws_) co_return;
    std::string req = "GET " + t.path + " HTTP/1.1\r\nHost: " + t.host + ":" + std::to_string(t.port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: cmVsYXliZW5jaC1rZXktMQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!t.subprotocol.empty()) req += "Sec-WebSocket-Protocol: " + t.subprotocol + "\r\n";
    req += "\r\n";
    co_await asio::async_write(sock_, asio::buffer(req), use_awaitable);
    std::string head;
    size_t end = co_await asio::async_read_until(sock_, asio::dynamic_buffer(head, 16384), "\r\n\r\n",
                                                  use_awaitable);
    if (!head.starts_with("HTTP/1.1 101")) {
      throw std::runtime_error("handshake refused: " + head.substr(0, head.find('\r')));
    }
    // Frames that came along with the reply are kept for the first read.
    pending_ = head.substr(end);
  }

  // Sends bytes as they are: prebuilt frames, or the raw stream.
  awaitable<void> SendRaw(const std::vector<uint8_t>& bytes) {
    co_await asio::async_write(sock_, asio::buffer(bytes), use_awaitable);
  }

  // Sends one message (a frame over WebSocket, the bytes themselves over TCP).
  awaitable<void> Send(const uint8_t* p, size_t n) {
    if (!ws_) {
      co_await asio::async_write(sock_, asio::buffer(p, n), use_awaitable);
      co_return;
    }
    std::vector<uint8_t> frame;
    AppendFrame(frame, p, n);
    co_await asio::async_write(sock_, asio::buffer(frame), use_awaitable);
  }

  // One socket read; returns the payload bytes it carried (copied to COPY when
  // given), or -1 at the end of the stream (EOF or a close frame). Over
  // WebSocket a read may carry only frame headers: then 0.
  awaitable<long> Recv(std::string* copy = nullptr) {
    size_t n;
    const uint8_t* p;
    if (!pending_.empty()) {
      buf_.assign(pending_.begin(), pending_.end());
      pending_.clear();
      n = buf_.size();
    } else {
      if (buf_.size() < buf_size_) buf_.resize(buf_size_);
      boost::system::error_code ec;
      n = co_await sock_.async_read_some(asio::buffer(buf_.data(), buf_size_),
                                         asio::redirect_error(use_awaitable, ec));
      if (ec) co_return -1;
    }
    p = buf_.data();
    if (!ws_) {
      if (copy) copy->append(reinterpret_cast<const char*>(p), n);
      co_return long(n);
    }
    long got = 0;
    parser_.Feed(p, n, [&](const uint8_t* d, size_t k) {
      got += long(k);
      if (copy) copy->append(reinterpret_cast<const char*>(d), k);
    });
    if (got == 0 && parser_.closed()) co_return -1;
    co_return got;
  }

  // Ends the connection: over WebSocket with a close frame (1000) and the wait
  // for the server's answer, so that the relay sees an orderly end.
  awaitable<void> Close() {
    if (ws_) {
      const uint8_t code[2] = {0x03, 0xe8};
      std::vector<uint8_t> frame;
      AppendFrame(frame, code, 2, 8);
      boost::system::error_code ec;
      co_await asio::async_write(sock_, asio::buffer(frame), asio::redirect_error(use_awaitable, ec));
      while (!ec && !parser_.closed()) {
        if (co_await Recv() < 0) break;
      }
    }
    boost::system::error_code ec;
    sock_.close(ec);
  }

  tcp::socket& socket() { return sock_; }

 private:
  tcp::socket sock_;
  size_t buf_size_;
  bool ws_ = false;
  std::string pending_;
  std::vector<uint8_t> buf_;
  FrameParser parser_;
};

// --- options --------------------------------------------------------------------

struct Options {
  std::string mode;
  Target target;
  uint16_t backend_port = 0;
  int relay_pid = 0, backend_pid = 0;
  size_t msg = 16384;
  double warmup = 1, duration = 5;
  int parallel = 32;
  int conns = 2000;
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  if (argc < 2) Die("usage: loadgen backend PORT | loadgen up|down|rtt|rate|idle --target T ...");
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Die("missing value after " + a);
    std::string v = argv[++i];
    if (a == "--target") o.target = ParseTarget(v);
    else if (a == "--subprotocol") o.target.subprotocol = v;
    else if (a == "--backend") o.backend_port = uint16_t(std::stoi(v));
    else if (a == "--relay-pid") o.relay_pid = std::stoi(v);
    else if (a == "--backend-pid") o.backend_pid = std::stoi(v);
    else if (a == "--msg") o.msg = std::stoul(v);
    else if (a == "--warmup") o.warmup = std::stod(v);
    else if (a == "--duration") o.duration = std::stod(v);
    else if (a == "--parallel") o.parallel = std::stoi(v);
    else if (a == "--conns") o.conns = std::stoi(v);
    else Die("unknown option " + a);
  }
  if (o.duration <= 0 || o.duration > 120) Die("--duration must be in (0, 120]");
  if (o.warmup < 0 || o.warmup > 30) Die("--warmup must be in [0, 30]");
  if (o.conns < 1 || o.conns > 20000) Die("--conns must be in [1, 20000]");
  if (o.parallel < 1 || o.parallel > 1024) Die("--parallel must be in [1, 1024]");
  if (o.msg < 1 || o.msg > (16u << 20)) Die("--msg must be in [1, 16 MiB]");
  return o;
}

awaitable<void> Sleep(double s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
  co_await t.async_wait(use_awaitable);
}

CpuWindow MakeCpu(const Options& o) {
  CpuWindow c;
  c.relay_pid = o.relay_pid;
  c.backend_pid = o.backend_pid;
  return c;
}

// The sink's byte count, asked of the backend directly.
awaitable<uint64_t> QuerySink(uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
  uint8_t q = 'Q', out[8];
  co_await asio::async_write(s, asio::buffer(&q, 1), use_awaitable);
  co_await asio::async_read(s, asio::buffer(out), use_awaitable);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  co_return v;
}

// The first message of a connection names the backend's role.
awaitable<void> OpenAs(Conn& c, const Options& o, uint8_t role) {
  co_await c.Open(o.target);
  co_await c.Send(&role, 1);
}

awaitable<void> RunUp(Options o) {
  if (o.backend_port == 0) Die("up needs --backend PORT");
  auto ex = co_await asio::this_coro::executor;
  Conn c(ex);
  co_await OpenAs(c, o, 'S');
  // About 1 MiB of prebuilt messages per write: masked frames over WebSocket,
  // the payload alone over TCP.
  std::vector<uint8_t> payload(o.msg, 'u'), batch;
  size_t count = std::max<size_t>(1, (1u << 20) / o.msg);
  for (size_t i = 0; i < count; ++i) {
    if (o.target.ws) AppendFrame(batch, payload.data(), payload.size());
    else batch.insert(batch.end(), payload.begin(), payload.end());
  }
  bool stop = false;
  bool failed = false;
  asio::co_spawn(
      ex,
      [&]() -> awaitable<void> {
        try {
          while (!stop) co_await c.SendRaw(batch);
        } catch (const std::exception&) {
          failed = !stop;
        }
      },
      asio::detached);
  co_await Sleep(o.warmup);
  CpuWindow cpu = MakeCpu(o);
  uint64_t b0 = co_await QuerySink(o.backend_port);
  cpu.Start();
  co_await Sleep(o.duration);
  uint64_t b1 = co_await QuerySink(o.backend_port);
  std::string cpus = cpu.Stop();
  double wall = Seconds(Clock::now() - cpu.t0);
  stop = true;
  boost::system::error_code ec;
  c.socket().close(ec);
  if (failed) Die("the relay ended the upload");
  std::printf("RESULT value=%.1f unit=MiB/s%s\n", double(b1 - b0) / wall / (1 << 20), cpus.c_str());
}

awaitable<void> RunDown(Options o) {
  auto ex = co_await asio::this_coro::executor;
  Conn c(ex, 256 * 1024);
  co_await c.Open(o.target);
  const uint8_t role[5] = {'K', uint8_t(o.msg), uint8_t(o.msg >> 8), uint8_t(o.msg >> 16), uint8_t(o.msg >> 24)};
  co_await c.Send(role, sizeof role);
  uint64_t bytes = 0;
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  while (Clock::now() < until) {
    if (co_await c.Recv() < 0) Die("the relay ended the download");
  }
  CpuWindow cpu = MakeCpu(o);
  cpu.Start();
  until = cpu.t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  while (Clock::now() < until) {
    long n = co_await c.Recv();
    if (n < 0) Die("the relay ended the download");
    bytes += uint64_t(n);
  }
  std::string cpus = cpu.Stop();
  double wall = Seconds(Clock::now() - cpu.t0);
  boost::system::error_code ec;
  c.socket().close(ec);
  std::printf("RESULT value=%.1f unit=MiB/s%s\n", double(bytes) / wall / (1 << 20), cpus.c_str());
}

std::string Message64(uint64_t seq) {
  std::string m(64, '.');
  std::snprintf(m.data(), m.size(), "relaybench %020llu", static_cast<unsigned long long>(seq));
  m[63] = '\n';
  return m;
}

awaitable<void> RunRtt(Options o) {
  auto ex = co_await asio::this_coro::executor;
  Conn c(ex);
  co_await OpenAs(c, o, 'E');
  std::string got;
  uint64_t seq = 0;
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  while (Clock::now() < until) {
    std::string m = Message64(seq++);
    co_await c.Send(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    got.clear();
    while (got.size() < m.size()) {
      if (co_await c.Recv(&got) < 0) Die("the relay ended the connection");
    }
  }
  std::vector<double> us;
  CpuWindow cpu = MakeCpu(o);
  cpu.Start();
  until = cpu.t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  for (auto now = cpu.t0; now < until;) {
    std::string m = Message64(seq++);
    co_await c.Send(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    got.clear();
    while (got.size() < m.size()) {
      if (co_await c.Recv(&got) < 0) Die("the relay ended the connection");
    }
    if (got != m) Die("the echo differs from what was sent");
    auto after = Clock::now();
    us.push_back(Seconds(after - now) * 1e6);
    now = after;
  }
  std::string cpus = cpu.Stop();
  co_await c.Close();
  std::sort(us.begin(), us.end());
  auto pct = [&](double q) { return us[std::min(us.size() - 1, size_t(q * double(us.size())))]; };
  std::printf("RESULT value=%.1f p99=%.1f samples=%zu unit=us%s\n", pct(0.50), pct(0.99), us.size(), cpus.c_str());
}

awaitable<void> RunRate(Options o) {
  auto ex = co_await asio::this_coro::executor;
  auto start = Clock::now();
  auto t0 = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  auto t1 = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  uint64_t done = 0, errors = 0;
  std::string last_error;
  int running = o.parallel;
  for (int w = 0; w < o.parallel; ++w) {
    asio::co_spawn(
        ex,
        [&, w]() -> awaitable<void> {
          std::string got;
          uint64_t seq = uint64_t(w) << 40;
          while (Clock::now() < t1) {
            try {
              Conn c(ex);
              co_await c.Open(o.target);
              std::string m = "E" + Message64(seq++);
              co_await c.Send(reinterpret_cast<const uint8_t*>(m.data()), m.size());
              got.clear();
              while (got.size() < 64) {
                if (co_await c.Recv(&got) < 0) throw std::runtime_error("the relay ended the connection");
              }
              if (got != m.substr(1)) throw std::runtime_error("the echo differs from what was sent");
              co_await c.Close();
              auto now = Clock::now();
              if (now >= t0 && now < t1) ++done;
              continue;
            } catch (const std::exception& e) {
              ++errors;
              last_error = e.what();
            }
            // A relay that refuses at once must not turn this into a busy loop.
            co_await Sleep(0.01);
          }
          --running;
        },
        asio::detached);
  }
  co_await Sleep(o.warmup);
  CpuWindow cpu = MakeCpu(o);
  cpu.Start();
  co_await Sleep(o.duration);
  std::string cpus = cpu.Stop();
  double wall = Seconds(Clock::now() - cpu.t0);
  // The workers finish their connection in flight; the hard limit covers a stall.
  for (int i = 0; i < 300 && running > 0; ++i) co_await Sleep(0.1);
  std::printf("RESULT value=%.0f unit=conn/s errors=%llu%s\n", double(done) / wall,
              static_cast<unsigned long long>(errors), cpus.c_str());
  if (errors > 0) std::fprintf(stderr, "rate: %llu failed connections, the last: %s\n",
                               static_cast<unsigned long long>(errors), last_error.c_str());
}

awaitable<void> RunIdle(Options o) {
  if (o.relay_pid <= 0) Die("idle needs --relay-pid");
  auto ex = co_await asio::this_coro::executor;
  long long before = TreePssKiB(o.relay_pid);
  std::vector<std::unique_ptr<Conn>> conns;
  conns.reserve(size_t(o.conns));
  int next = 0, failed = 0, running = std::min(o.parallel, o.conns);
  std::string last_error;
  for (int w = 0; w < running; ++w) {
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          std::string got;
          while (next < o.conns) {
            int i = next++;
            auto c = std::make_unique<Conn>(ex);
            try {
              co_await c->Open(o.target);
              std::string m = "E" + Message64(uint64_t(i));
              co_await c->Send(reinterpret_cast<const uint8_t*>(m.data()), m.size());
              got.clear();
              while (got.size() < 64) {
                if (co_await c->Recv(&got) < 0) throw std::runtime_error("the relay ended the connection");
              }
              conns.push_back(std::move(c));
            } catch (const std::exception& e) {
              ++failed;
              last_error = e.what();
            }
          }
          --running;
        },
        asio::detached);
  }
  while (running > 0) co_await Sleep(0.05);
  if (conns.empty()) Die("no relayed connection opened: " + last_error);
  // A moment for the relay to settle (forked children finish starting up).
  co_await Sleep(o.warmup);
  long long after = TreePssKiB(o.relay_pid);
  std::printf("RESULT value=%.1f unit=KiB/conn conns=%zu failed=%d pss_before=%lld pss_after=%lld\n",
              double(after - before) / double(conns.size()), conns.size(), failed, before, after);
  if (failed > 0) std::fprintf(stderr, "idle: %d connections failed, the last: %s\n", failed, last_error.c_str());
  for (auto& c : conns) {
    boost::system::error_code ec;
    c->socket().close(ec);
  }
}

void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RaiseFileLimit();
  asio::io_context io(1);
  if (argc == 3 && std::string(argv[1]) == "backend") {
    tcp::acceptor acc(io);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), uint16_t(std::stoi(argv[2])));
    acc.open(ep.protocol());
    acc.set_option(tcp::acceptor::reuse_address(true));
    acc.bind(ep);
    acc.listen(4096);
    asio::co_spawn(io, BackendListen(std::move(acc)), asio::detached);
    asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&](auto, int) { io.stop(); });
    io.run();
    return 0;
  }
  Options o = ParseArgs(argc, argv);
  if (o.target.port == 0) Die("--target is required");
  awaitable<void> (*run)(Options) = nullptr;
  if (o.mode == "up") run = RunUp;
  else if (o.mode == "down") run = RunDown;
  else if (o.mode == "rtt") run = RunRtt;
  else if (o.mode == "rate") run = RunRate;
  else if (o.mode == "idle") run = RunIdle;
  else Die("unknown mode " + o.mode);
  bool finished = false;
  std::string error;
  asio::co_spawn(io, run(o), [&](std::exception_ptr e) {
    finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        error = x.what();
      }
    }
    io.stop();
  });
  io.run_for(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(o.warmup + o.duration + 30 + (o.mode == "idle" ? 120 : 0))));
  if (!finished) Die(o.mode + ": did not finish within its time limit");
  if (!error.empty()) Die(o.mode + ": " + error);
  std::fflush(stdout);
  // Connections still held by finished coroutines are dropped with the process.
  std::_Exit(0);
}
