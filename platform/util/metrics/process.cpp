/*
 * Reads the process's own figures from kernel files at collection time and turns each into a
 * one-series family. Two collectors share the helpers: the process collector reads the stat,
 * limits and fd entries under ProcFiles::self plus the boot time from ProcFiles::stat, and the
 * runtime collector reads the stat file and the C allocator's mallinfo2 statistics. In both, every
 * read and parse happens before any family is pushed, so a failing file makes Collect return its
 * error with nothing added to out. The paths come from ProcFiles, which lets the tests aim the
 * collectors at a directory of made-up files.
 */
#include "platform/util/metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>

#include "platform/util/errors/strings.h"

namespace pavlet::metrics {

namespace {

// Reads the whole file in 4096-byte chunks until read returns 0, retrying reads interrupted by a
// signal; errors carry the call name and path, and the descriptor is closed on every way out.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys(errno, "open", path));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::Sys(err, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Splits on runs of spaces, tabs and newlines, so leading, trailing or repeated blanks never yield
// an empty field.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Accepts only a whole unsigned decimal that fits in 64 bits; a sign, trailing characters or
// overflow make it false, so "-1" fails.
bool parseU64(std::string_view s, std::uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// The fields of /proc/<pid>/stat that we use.
struct procStat {
  std::uint64_t utime = 0, stime = 0;  // clock ticks
  std::uint64_t num_threads = 0;
  std::uint64_t starttime = 0;  // clock ticks after boot
  std::uint64_t vsize = 0;      // bytes
  std::uint64_t rss = 0;        // pages
};

Result<procStat> readStat(const std::string& path) {
  Result<std::string> text = readFile(path);
  if (!text) return Fail(text.error());
  // The command name in parentheses may hold spaces and parentheses itself;
  // the fields start after the last ')'. Counting from the state, field N of
  // the manual page is index N-3.
  std::size_t close = text->rfind(')');
  if (close == std::string::npos) return Fail(Errorf("{}: no command name", path));
  std::vector<std::string_view> f = fields(std::string_view(*text).substr(close + 1));
  procStat st;
  // With ") S 1 ..." f[0] is the state, so utime, field 14, is f[11]; a field beyond the end or
  // one that is not a number makes the lookup false.
  auto at = [&f](std::size_t field, std::uint64_t& v) {
    return field - 3 < f.size() && parseU64(f[field - 3], v);
  };
  // One missing or malformed field among the six fails the whole read, so no collector reports a
  // partial stat.
  if (!at(14, st.utime) || !at(15, st.stime) || !at(20, st.num_threads) ||
      !at(22, st.starttime) || !at(23, st.vsize) || !at(24, st.rss)) {
    return Fail(Errorf("{}: unexpected contents", path));
  }
  return st;
}

// The soft limit of the line of /proc/<pid>/limits that starts with `name`;
// "unlimited" is the largest 64-bit value.
Result<double> readLimit(const std::string& text, std::string_view name, const std::string& path) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    // Matching is by line prefix, so name must be the whole leading label, such as Max open files;
    // the first token after it is the soft limit, the second the hard one.
    if (!line.starts_with(name)) continue;
    std::vector<std::string_view> f = fields(line.substr(name.size()));
    // A matching line with no value, or with one that does not parse, ends the search instead of
    // trying later lines, and the error below follows.
    if (f.empty()) break;
    // 2^64-1 has no exact double and rounds to 1.8446744073709552e+19.
    if (f[0] == "unlimited") return static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    std::uint64_t v = 0;
    if (!parseU64(f[0], v)) break;
    return static_cast<double>(v);
  }
  return Fail(Errorf("{}: no readable {} line", path, Quote(name)));
}

Result<double> bootTime(const std::string& path) {
  Result<std::string> text = readFile(path);
  if (!text) return Fail(text.error());
  // The newline in the pattern ties the match to the start of a line; pos + 7 skips the newline
  // and "btime ".
  std::size_t pos = text->find("\nbtime ");
  std::uint64_t v = 0;
  if (pos != std::string::npos) {
    std::string_view rest = std::string_view(*text).substr(pos + 7);
    std::vector<std::string_view> f = fields(rest.substr(0, rest.find('\n')));
    if (!f.empty() && parseU64(f[0], v)) return static_cast<double>(v);
  }
  return Fail(Errorf("{}: no boot time", path));
}

// Counts every entry except . and ..; in an fd directory each entry is one open descriptor.
Result<double> countOpenFds(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(Error::Sys(errno, "open", dir));
  double n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

// A family with one unlabelled series; the type defaults to gauge, and only the CPU time passes
// kCounter.
Family gauge(std::string name, std::string help, double v,
             MetricType type = MetricType::kGauge) {
  Family f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  f.series.push_back(Series{.value = v});
  return f;
}

const char* const kCpu = "process_cpu_seconds_total";
const char* const kOpenFds = "process_open_fds";
const char* const kMaxFds = "process_max_fds";
const char* const kVirtual = "process_virtual_memory_bytes";
const char* const kVirtualMax = "process_virtual_memory_max_bytes";
const char* const kResident = "process_resident_memory_bytes";
const char* const kStart = "process_start_time_seconds";

class processCollector : public Collector {
 public:
  explicit processCollector(ProcFiles files) : files_(std::move(files)) {}

  // Each family Collect pushes must be listed here, or Gather refuses it as undeclared; the
  // registry also checks these names for clashes.
  std::vector<std::string> Names() const override {
    return {kCpu, kOpenFds, kMaxFds, kVirtual, kVirtualMax, kResident, kStart};
  }

  Error Collect(std::vector<Family>& out) const override {
    // Static locals: sysconf is asked for the clock-tick rate and the page size once per process,
    // on the first Collect.
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    static const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    Result<procStat> st = readStat(files_.self + "/stat");
    if (!st) return st.error();
    Result<double> boot = bootTime(files_.stat);
    if (!boot) return boot.error();
    std::string limits_path = files_.self + "/limits";
    Result<std::string> limits = readFile(limits_path);
    if (!limits) return limits.error();
    // Both limits come from a single read of the limits file; each is the soft column, with
    // unlimited mapped to 2^64-1.
    Result<double> max_fds = readLimit(*limits, "Max open files", limits_path);
    if (!max_fds) return max_fds.error();
    Result<double> max_as = readLimit(*limits, "Max address space", limits_path);
    if (!max_as) return max_as.error();
    Result<double> fds = countOpenFds(files_.self + "/fd");
    if (!fds) return fds.error();

    // utime and stime are summed in ticks before dividing: 300 + 150 ticks at 100 per second give
    // 4.5 seconds.
    out.push_back(gauge(kCpu, "CPU time the process has used, user and system together, in seconds.",
                        static_cast<double>(st->utime + st->stime) / ticks,
                        MetricType::kCounter));
    out.push_back(gauge(kOpenFds, "File descriptors the process has open.", *fds));
    out.push_back(gauge(kMaxFds, "File descriptors the process may have open (soft limit).",
                        *max_fds));
    out.push_back(gauge(kVirtual, "Size of the process's virtual address space in bytes.",
                        static_cast<double>(st->vsize)));
    out.push_back(gauge(kVirtualMax,
                        "Largest virtual address space the process may have, in bytes "
                        "(soft limit; 2^64-1 when unlimited).",
                        *max_as));
    // rss is counted in pages, so it is scaled by the page size: 100 pages of 4096 bytes give
    // 409600.
    out.push_back(gauge(kResident, "Bytes of the process's memory resident in RAM.",
                        static_cast<double>(st->rss) * page));
    // starttime counts ticks since boot, so adding the boot time gives seconds since the epoch:
    // 1700000000 + 2000/100 = 1700000020.
    out.push_back(gauge(kStart, "When the process started, in seconds since the Unix epoch.",
                        *boot + static_cast<double>(st->starttime) / ticks));
    return Error();
  }

 private:
  ProcFiles files_;
};

const char* const kThreads = "pavlet_runtime_os_threads";
const char* const kInUse = "pavlet_runtime_malloc_in_use_bytes";
const char* const kArena = "pavlet_runtime_malloc_arena_bytes";
const char* const kMmapped = "pavlet_runtime_malloc_mmapped_bytes";

class runtimeCollector : public Collector {
 public:
  explicit runtimeCollector(ProcFiles files) : files_(std::move(files)) {}

  std::vector<std::string> Names() const override { return {kThreads, kInUse, kArena, kMmapped}; }

  Error Collect(std::vector<Family>& out) const override {
    Result<procStat> st = readStat(files_.self + "/stat");
    if (!st) return st.error();
    // A snapshot of the allocator's statistics; in-use bytes add what was handed out from arenas
    // (uordblks) to what was mapped separately (hblkhd).
    struct mallinfo2 mi = ::mallinfo2();
    out.push_back(gauge(kThreads, "Operating-system threads of the process.",
                        static_cast<double>(st->num_threads)));
    out.push_back(gauge(kInUse,
                        "Bytes of memory the allocator has handed out and not got back, "
                        "from its arenas and from separate mappings.",
                        static_cast<double>(mi.uordblks + mi.hblkhd)));
    out.push_back(gauge(kArena, "Bytes the allocator holds in its arenas, in use or free.",
                        static_cast<double>(mi.arena)));
    out.push_back(gauge(kMmapped, "Bytes of large allocations the allocator mapped separately.",
                        static_cast<double>(mi.hblkhd)));
    return Error();
  }

 private:
  ProcFiles files_;
};

}  // namespace

// The factories hand out the collectors only behind the Collector interface; the concrete classes
// stay in this file.
std::shared_ptr<Collector> NewProcessCollector(ProcFiles files) {
  return std::make_shared<processCollector>(std::move(files));
}

std::shared_ptr<Collector> NewRuntimeCollector(ProcFiles files) {
  return std::make_shared<runtimeCollector>(std::move(files));
}

}  // namespace pavlet::metrics
