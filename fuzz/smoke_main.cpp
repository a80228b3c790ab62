// A stand-in for libFuzzer's driver, so that every fuzz target also builds
// with our normal compiler and runs as a short, bounded smoke under ctest.
//
// It feeds the target's LLVMFuzzerTestOneInput, each input in a heap block
// of its exact size (so that the address sanitizer sees a read past its
// end): first every seed of the corpus folders, then pseudo-random mutations
// of them (bit flips, interesting bytes, inserts, deletes, copies, splices,
// truncations and long runs of one byte), until --runs inputs were tried or
// --seconds passed, whichever comes first. The mutations follow only from
// --seed, so a failing run repeats exactly; the failing input is also
// written to crash-<target>-<seed>-<run> in the working folder. An input
// that runs longer than --timeout seconds (10) counts as a hang.
//
//   <target> [--corpus=DIR]... [--seed=N] [--runs=N] [--seconds=S] [--max-len=N] [--timeout=S]
//   <target> FILE...   replays the given inputs once each, as libFuzzer does
//   <target> --seed=N --dump=RUN [--corpus=DIR]...  writes input RUN to a file
//
// There is no coverage feedback: this finds the faults that a few thousand
// inputs near the seeds reach. Longer searches use the real libFuzzer build
// (see README.md).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" [[gnu::weak]] int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::string;

// The input being run, for the failure handlers.
const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;
char g_crash_path[512] = "crash-input";

// Async-signal-safe: only write(2) and open(2).
void saveCurrentInput() {
  if (g_data == nullptr) return;
  int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < g_size) {
      ssize_t n = ::write(fd, g_data + done, g_size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  static const char kMsg[] = "smoke: the failing input was written to ";
  (void)!::write(2, kMsg, sizeof kMsg - 1);
  (void)!::write(2, g_crash_path, std::strlen(g_crash_path));
  (void)!::write(2, "\n", 1);
}

void onFatalSignal(int sig) {
  saveCurrentInput();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// An input that runs longer than --timeout is a hang.
void onTimeout(int) {
  static const char kMsg[] = "smoke: an input ran past --timeout\n";
  (void)!::write(2, kMsg, sizeof kMsg - 1);
  saveCurrentInput();
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void installFailureHandlers() {
  ::signal(SIGALRM, onTimeout);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers report faults themselves and then die through this.
  __sanitizer_set_death_callback(saveCurrentInput);
  ::signal(SIGABRT, onFatalSignal);
#else
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, onFatalSignal);
#endif
}

unsigned g_timeout = 10;

void runOne(const Bytes& input) {
  // A block of the input's exact size, fresh for each run.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() + (input.empty() ? 1 : 0)]);
  std::memcpy(copy.get(), input.data(), input.size());
  g_data = copy.get();
  g_size = input.size();
  ::alarm(g_timeout);
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  ::alarm(0);
  g_data = nullptr;
}

bool readFile(const std::filesystem::path& p, Bytes& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// SplitMix64: small, and the same sequence on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); n > 0.
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
  bool OneIn(std::size_t n) { return Below(n) == 0; }

 private:
  std::uint64_t s_;
};

// Bytes that sit on the edges of lengths, flags and character classes.
constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x0D, 0x20, 0x22, 0x24,
                                         0x2E, 0x2F, 0x3D, 0x5C, 0x7B, 0x7D, 0x7E, 0x7F, 0x80,
                                         0x81, 0x88, 0x89, 0x8A, 0xC0, 0xE0, 0xEF, 0xF0, 0xFE, 0xFF};

// One mutation of `b` in place, with `other` as the splice partner.
void mutateOnce(Rng& rng, Bytes& b, const Bytes& other, std::size_t max_len) {
  auto pos = [&](std::size_t n) { return rng.Below(n + 1); };  // a position in [0, n]
  switch (rng.Below(10)) {
    case 0:  // flip one bit
      if (!b.empty()) b[rng.Below(b.size())] ^= static_cast<char>(1u << rng.Below(8));
      break;
    case 1:  // set an interesting byte
      if (!b.empty()) b[rng.Below(b.size())] = static_cast<char>(kInteresting[rng.Below(sizeof kInteresting)]);
      break;
    case 2: {  // insert a few random bytes
      std::size_t n = 1 + rng.Below(8);
      Bytes ins(n, '\0');
      for (char& c : ins) c = static_cast<char>(rng.Next());
      b.insert(pos(b.size()), ins);
      break;
    }
    case 3:  // delete a range
      if (!b.empty()) {
        std::size_t at = rng.Below(b.size());
        b.erase(at, 1 + rng.Below(std::min<std::size_t>(b.size() - at, 16)));
      }
      break;
    case 4:  // copy a range of itself elsewhere
      if (!b.empty()) {
        std::size_t at = rng.Below(b.size());
        Bytes piece = b.substr(at, 1 + rng.Below(std::min<std::size_t>(b.size() - at, 64)));
        b.insert(pos(b.size()), piece);
      }
      break;
    case 5:  // splice: a prefix of this, a suffix of the other
      b = b.substr(0, pos(b.size())) + other.substr(pos(other.size()));
      break;
    case 6:  // truncate, sometimes to nothing
      b.resize(rng.OneIn(8) ? 0 : pos(b.size()));
      break;
    case 7: {  // a run of one byte, sometimes up to the length limit
      std::size_t room = max_len > b.size() ? max_len - b.size() : 0;
      std::size_t n = rng.OneIn(4) ? room : std::min<std::size_t>(room, 1 + rng.Below(300));
      char c = rng.OneIn(2) ? static_cast<char>(kInteresting[rng.Below(sizeof kInteresting)])
                            : static_cast<char>(rng.Next());
      b.insert(pos(b.size()), n, c);
      break;
    }
    case 8:  // swap two bytes
      if (b.size() >= 2) std::swap(b[rng.Below(b.size())], b[rng.Below(b.size())]);
      break;
    default:  // add to a byte (lengths and counts off by a little)
      if (!b.empty()) {
        char& c = b[rng.Below(b.size())];
        c = static_cast<char>(c + static_cast<int>(rng.Below(33)) - 16);
      }
      break;
  }
  if (b.size() > max_len) b.resize(max_len);
}

// The mutated input for one run: a seed (or the previous input, so that
// changes pile up) with one to four mutations.
Bytes nextInput(Rng& rng, const std::vector<Bytes>& seeds, const Bytes& previous, std::size_t max_len) {
  Bytes b = !previous.empty() && rng.OneIn(3) ? previous : seeds[rng.Below(seeds.size())];
  const Bytes& other = seeds[rng.Below(seeds.size())];
  std::size_t n = 1 + rng.Below(4);
  for (std::size_t i = 0; i < n; ++i) mutateOnce(rng, b, other, max_len);
  return b;
}

bool parseNumber(std::string_view arg, std::string_view flag, std::uint64_t& out) {
  if (!arg.starts_with(flag)) return false;
  std::string_view v = arg.substr(flag.size());
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) {
    std::fprintf(stderr, "smoke: bad number in %.*s\n", static_cast<int>(arg.size()), arg.data());
    std::exit(2);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::string name = std::filesystem::path(argv[0]).filename().string();
  std::vector<std::string> corpora, files;
  std::uint64_t seed = 1, runs = 20000, seconds = 3, max_len = 4096, dump = 0, timeout = 10;
  bool dumping = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--corpus=")) {
      corpora.emplace_back(a.substr(9));
    } else if (parseNumber(a, "--seed=", seed) || parseNumber(a, "--runs=", runs) ||
               parseNumber(a, "--seconds=", seconds) || parseNumber(a, "--max-len=", max_len) ||
               parseNumber(a, "--timeout=", timeout)) {
    } else if (parseNumber(a, "--dump=", dump)) {
      dumping = true;
    } else if (a.starts_with("--")) {
      std::fprintf(stderr, "smoke: unknown flag %s\n", argv[i]);
      return 2;
    } else {
      files.emplace_back(a);
    }
  }
  g_timeout = static_cast<unsigned>(std::min<std::uint64_t>(timeout, 3600));
  installFailureHandlers();

  if (!files.empty()) {
    for (const std::string& f : files) {
      Bytes input;
      if (!readFile(f, input)) {
        std::fprintf(stderr, "smoke: cannot read %s\n", f.c_str());
        return 2;
      }
      std::snprintf(g_crash_path, sizeof g_crash_path, "crash-%s-replay", name.c_str());
      std::fprintf(stderr, "smoke: %s: running %s (%zu bytes)\n", name.c_str(), f.c_str(), input.size());
      runOne(input);
    }
    std::fprintf(stderr, "smoke: %s: %zu inputs replayed\n", name.c_str(), files.size());
    return 0;
  }

  // The seeds, in a stable order; the empty input is always one.
  std::vector<Bytes> seeds{Bytes()};
  for (const std::string& dir : corpora) {
    std::error_code ec;
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.is_regular_file()) paths.push_back(e.path());
    }
    if (ec) {
      std::fprintf(stderr, "smoke: cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
      return 2;
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      Bytes b;
      if (!readFile(p, b)) {
        std::fprintf(stderr, "smoke: cannot read %s\n", p.c_str());
        return 2;
      }
      seeds.push_back(std::move(b));
    }
  }

  std::fprintf(stderr, "smoke: %s: seed %llu, %zu seeds, up to %llu runs or %llu s\n", name.c_str(),
               static_cast<unsigned long long>(seed), seeds.size(), static_cast<unsigned long long>(runs),
               static_cast<unsigned long long>(seconds));
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  Rng rng(seed);
  Bytes previous;
  std::uint64_t run = 0;
  for (; run < runs; ++run) {
    // Run numbers count the seeds too: run k < seeds.size() is seed k.
    Bytes input = run < seeds.size() ? seeds[run] : nextInput(rng, seeds, previous, max_len);
    if (dumping) {
      if (run < dump) {
        previous = std::move(input);
        continue;
      }
      std::snprintf(g_crash_path, sizeof g_crash_path, "input-%s-%llu-%llu", name.c_str(),
                    static_cast<unsigned long long>(seed), static_cast<unsigned long long>(run));
      g_data = reinterpret_cast<const std::uint8_t*>(input.data());
      g_size = input.size();
      saveCurrentInput();
      return 0;
    }
    std::snprintf(g_crash_path, sizeof g_crash_path, "crash-%s-%llu-%llu", name.c_str(),
                  static_cast<unsigned long long>(seed), static_cast<unsigned long long>(run));
    runOne(input);
    previous = std::move(input);
    if (std::chrono::steady_clock::now() >= deadline) {
      ++run;
      break;
    }
  }
  if (dumping) {
    std::fprintf(stderr, "smoke: run %llu is past --runs\n", static_cast<unsigned long long>(dump));
    return 2;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "smoke: %s: %llu runs in %.2f s, no failure\n", name.c_str(),
               static_cast<unsigned long long>(run), took);
  return 0;
}
