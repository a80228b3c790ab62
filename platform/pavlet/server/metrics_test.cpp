/*
 * Exercises the request-metric middlewares and the exposition handler against the process-wide
 * default registry, reading results back by gathering the registry and searching by family name
 * and label values. A global environment does the program's one-time registration before any test
 * runs. Series therefore accumulate across tests, which is why each test uses paths of its own or
 * compares with counts read before acting. Handlers are wrapped as the router wraps them, counter
 * outside duration, and are driven through fake requests and responses. The path-cap test runs in
 * a child process so its 10,000 labels never reach the other tests.
 */
#include "platform/pavlet/server/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "platform/pavlet/server/test_http_util.h"
#include "platform/pavlet/version.h"
#include "platform/util/metrics/metrics.h"

namespace pavlet::server {
namespace {

namespace asio = boost::asio;
using testing::FakeResponse;
using testing::Serve;

// The program's set-up: everything registered once, as at start-up and when
// the route tree is built.
class MetricsEnv : public ::testing::Environment {
 public:
  // This must be the only registration: a second one without UnregisterRequestsTotal is refused,
  // as RequestCounterRegistration checks.
  void SetUp() override {
    InitMetrics();
    ASSERT_FALSE(RegisterRequestsTotal());
  }
};
// Registering at static initialisation makes gtest run SetUp before the first test; the pointer is
// kept only to force the call.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new MetricsEnv);

// The series of `family` with these label values in the default registry.
std::optional<metrics::Series> find(std::string_view family, std::vector<std::string> values) {
  // Gathers the whole registry on every call, so the result is the state at that moment. A gather
  // failure becomes a test failure and yields nullopt.
  auto fams = metrics::DefaultRegistry().Gather();
  EXPECT_TRUE(fams) << fams.error().Text();
  if (!fams) return std::nullopt;
  for (const metrics::Family& f : *fams) {
    // Label values are compared as whole vectors, in the family's label order, e.g. code, method,
    // path for the request counter.
    if (f.name != family) continue;
    for (const metrics::Series& s : f.series) {
      if (s.label_values == values) return s;
    }
  }
  return std::nullopt;
}

// A missing series reads as 0, so 0 cannot tell an absent series from one at zero.
double requests(std::string code, std::string method, std::string path) {
  auto s = find("pavlet_http_requests_total", {code, method, path});
  return s ? s->value : 0;
}

// The number of observations, not their summed seconds.
std::uint64_t durations(std::string path) {
  auto s = find("pavlet_http_duration_seconds", {path});
  return s ? s->count : 0;
}

using Act = std::function<void(http::ResponseWriter&)>;

// Runs the synchronous action inside the coroutine, so whatever it writes is done before the
// middlewares resume after next.
asio::awaitable<void> doAct(Act act, http::ResponseWriter& w) {
  act(w);
  co_return;
}

// A handler measured as the router wraps the API: counter around duration.
http::Handler measured(http::Handler h) {
  // Duration inside counter: the histogram series is created before the handler runs and the
  // counter only after it returns, which DurationSeriesExistsBeforeTheCounter relies on.
  return httpCounterPromMiddleware(httpDurationPromMiddleware(std::move(h)));
}

http::Handler measuredAct(Act act) {
  return measured([act](http::Request&, http::ResponseWriter& w) { return doAct(act, w); });
}

// Worked codes: no write or a body alone gives 200, the last WriteHeader wins, and the method is
// lower-cased only for standard ones, so "Delete" is "delete" and "BREW" is "other".
TEST(RequestMetrics, CountsStatusMethodAndPath) {
  struct Case {
    const char* method;
    const char* path;
    Act act;
    const char* code;
    const char* method_label;
  } cases[] = {
      {"GET", "/api/t/nothing", [](auto&) {}, "200", "get"},
      {"GET", "/api/t/body", [](auto& w) { (void)w.Write("x"); }, "200", "get"},
      {"GET", "/api/t/notfound",
       [](auto& w) {
         w.WriteHeader(404);
         (void)w.Write("404 page not found\n");
       },
       "404", "get"},
      {"POST", "/api/t/last", [](auto& w) {
         // The recorder keeps the last status, so this request is counted under 500, not 201.
         w.WriteHeader(201);
         w.WriteHeader(500);
       },
       "500", "post"},
      {"HEAD", "/api/t/head", [](auto& w) { w.WriteHeader(405); }, "405", "head"},
      {"Delete", "/api/t/mixed", [](auto&) {}, "200", "delete"},
      {"BREW", "/api/t/brew", [](auto&) {}, "200", "other"},
      {"GET", "/api/t/caf%C3%A9%20x", [](auto&) {}, "200", "get"},
  };
  for (const Case& c : cases) {
    Serve(measuredAct(c.act), c.method, c.path);
    // The expected label is the path of the request the fake builds, i.e. the decoded path:
    // "/api/t/caf%C3%A9%20x" becomes "/api/t/café x".
    std::string path = testing::MakeRequest("GET", c.path).path;
    EXPECT_EQ(requests(c.code, c.method_label, path), 1) << c.method << " " << c.path;
    EXPECT_EQ(durations(path), 1u) << c.path;
  }
  // The path is the decoded one.
  EXPECT_EQ(durations("/api/t/café x"), 1u);
  // Counted again, same series.
  Serve(measuredAct([](auto&) {}), "GET", "/api/t/nothing");
  EXPECT_EQ(requests("200", "get", "/api/t/nothing"), 2);
}

TEST(RequestMetrics, InvalidUTF8PathIsShownWithReplacementCharacters) {
  Serve(measuredAct([](auto&) {}), "GET", "/api/t/%FFbad%C3");
  // %FF is never valid in UTF-8 and the final %C3 starts a sequence that never ends; each becomes
  // U+FFFD (EF BF BD), while the ASCII between them is kept.
  EXPECT_EQ(requests("200", "get", "/api/t/\xEF\xBF\xBD" "bad\xEF\xBF\xBD"), 1);
}

// Checked from inside the handler: at that point the duration middleware has already created its
// series, but the counter has not run yet.
TEST(RequestMetrics, DurationSeriesExistsBeforeTheCounter) {
  bool checked = false;
  Serve(measuredAct([&checked](auto&) {
          // Inside the handler: the histogram series is there with count 0,
          // the counter has nothing for this path yet.
          auto h = find("pavlet_http_duration_seconds", {"/api/t/inside"});
          // ASSERT_TRUE works here because the lambda returns void; it ends only the lambda, and
          // checked then stays false.
          ASSERT_TRUE(h);
          EXPECT_EQ(h->count, 0u);
          EXPECT_EQ(requests("200", "get", "/api/t/inside"), 0);
          checked = true;
        }),
        "GET", "/api/t/inside");
  EXPECT_TRUE(checked);
  auto h = find("pavlet_http_duration_seconds", {"/api/t/inside"});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->count, 1u);
  // The elapsed time comes from steady_clock, so the sum cannot be negative.
  EXPECT_GE(h->sum, 0);
  EXPECT_EQ(requests("200", "get", "/api/t/inside"), 1);
}

// Checks that both wrapping writers pass CanHijack, Flush and Hijack through to the fake, whose
// can_hijack flag decides the answers.
asio::awaitable<void> flushAndHijack(http::ResponseWriter& w, bool& can, bool& taken) {
  can = w.CanHijack();
  Error flushed = co_await w.Flush();
  EXPECT_FALSE(flushed);
  Result<std::unique_ptr<http::TakenConn>> conn = co_await w.Hijack();
  taken = conn.has_value();
}

TEST(RequestMetrics, WrapperKeepsFlushAndHijack) {
  bool can = false, taken = false;
  http::Handler h = measured([&](http::Request&, http::ResponseWriter& w) {
    return flushAndHijack(w, can, taken);
  });
  FakeResponse w;
  w.can_hijack = true;
  http::Request req = testing::MakeRequest("GET", "/api/t/hijack");
  testing::Run(h, req, w);
  EXPECT_TRUE(can);
  EXPECT_TRUE(taken);
  EXPECT_TRUE(w.hijacked);
  EXPECT_EQ(w.flushes, 1);
  // A hijacked request is still counted, under 200, since no status was written.
  EXPECT_EQ(requests("200", "get", "/api/t/hijack"), 1);
}

// Fills the path labels up to their cap; returns what went wrong, if
// anything. Runs in a child process: the labels are process-wide and never
// forgotten, so the other tests must not see a full set.
std::string fillPathCap() {
  http::Handler h = measuredAct([](auto&) {});
  // Labelled before the cap fills, so it keeps its own series afterwards.
  Serve(h, "GET", "/cap/early");
  // The child inherits every path labelled so far plus /cap/early. At most 9,999 of these get
  // their own label, so /cap/9999 and /cap/late both fall under /other.
  for (int i = 0; i < 10000; ++i) Serve(h, "GET", "/cap/" + std::to_string(i));
  Serve(h, "GET", "/cap/early");
  Serve(h, "GET", "/cap/late");
  std::string errors;
  auto check = [&errors](bool ok, const char* what) {
    if (!ok) errors += std::string(what) + "\n";
  };
  check(requests("200", "get", "/cap/early") == 2, "a path known before the cap keeps its series");
  check(durations("/cap/early") == 2, "... in both metrics");
  check(!find("pavlet_http_duration_seconds", {"/cap/late"}), "no series for a path after the cap");
  check(!find("pavlet_http_duration_seconds", {"/cap/9999"}), "the cap counts every path seen");
  // At least two requests (/cap/9999 and /cap/late) land here. More do if earlier tests used up
  // labels, hence >= rather than ==.
  double other = requests("200", "get", "/other");
  check(other >= 2, "later paths are counted under /other");
  check(static_cast<double>(durations("/other")) == other, "... in both metrics alike");
  auto fams = metrics::DefaultRegistry().Gather();
  for (const metrics::Family& f : fams ? *fams : std::vector<metrics::Family>{}) {
    if (f.name == "pavlet_http_duration_seconds") {
      // The histogram has one series per label, so exactly the cap plus /other; the counter may
      // have more, one per code and method as well.
      check(f.series.size() == 10001, "10,000 paths and /other");
    }
  }
  return errors;
}

// The block runs in a child; the failed checks go to stderr, and the exit code is 0 only when
// there were none. The empty matcher accepts any stderr, so a failure shows the messages.
TEST(RequestMetricsDeathTest, PathsBeyondTheCapAreCountedAsOther) {
  EXPECT_EXIT(
      {
        std::string errors = fillPathCap();
        std::fputs(errors.c_str(), stderr);
        std::exit(errors.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Registering again while registered fails with this exact text.
TEST(RequestMetrics, RequestCounterRegistration) {
  Serve(measuredAct([](auto&) {}), "GET", "/api/t/registration");
  Error again = RegisterRequestsTotal();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text(), "metric pavlet_http_requests_total is already registered");
  UnregisterRequestsTotal();
  // Unregistered, the counter is left out of gathers.
  EXPECT_EQ(requests("200", "get", "/api/t/registration"), 0);
  ASSERT_FALSE(RegisterRequestsTotal());
  // Its values survive the round trip: the earlier request reads as 1 again once re-registered.
  EXPECT_EQ(requests("200", "get", "/api/t/registration"), 1);
}

std::string gunzip(std::string_view in) {
  z_stream z{};
  // 15 + 16 window bits expect the gzip wrapper, matching the handler's compressor. The loop
  // inflates 16 KiB at a time until the stream ends or fails, and only a clean Z_STREAM_END
  // passes.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

TEST(MetricsHandler, TextExposition) {
  http::Handler h = MetricsHandler();
  // Safe to dereference: the handler's first construction creates the "200", "500" and "503"
  // series at zero.
  double before = find("pavlet_metrics_scrapes_total", {"200"})->value;
  auto s = Serve(h, "GET", "/api/metrics");
  EXPECT_EQ(s.w.Code(), 200);
  EXPECT_EQ(s.w.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_FALSE(s.w.headers.Has("Content-Encoding"));
  for (std::string want : std::vector<std::string>{
           "# TYPE pavlet_metrics_scrapes_total counter\n",
           "pavlet_metrics_scrapes_total{code=\"503\"} 0\n",
           "pavlet_metrics_scrapes_total{code=\"500\"} ",
           "pavlet_metrics_scrapes_in_flight 1\n",  // this scrape
           "# TYPE process_cpu_seconds_total counter\n",
           "process_open_fds ",
           "pavlet_runtime_os_threads ",
           "pavlet_runtime_malloc_in_use_bytes ",
           "pavlet_build_info{commit=\"" + std::string(CommitHash) + "\",version=\"3.2.1\"} 1\n",
       }) {
    EXPECT_NE(s.w.body.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(find("pavlet_metrics_scrapes_total", {"200"})->value, before + 1);
  EXPECT_EQ(find("pavlet_metrics_scrapes_in_flight", {})->value, 0);
}

TEST(MetricsHandler, GzipWhenAccepted) {
  struct Case {
    const char* accept;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"deflate, GZIP;q=0.5", true},
      {"br,gzip ; q=1", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000, deflate", false},
      {"x-gzip", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // With an empty case no Accept-Encoding header is set at all, which must mean plain text.
    // Matching is case-insensitive, "x-gzip" does not count, and any all-zero q refuses gzip.
    auto s = Serve(MetricsHandler(), "GET", "/api/metrics", [&c](http::Request& r) {
      if (*c.accept) r.headers.Set("Accept-Encoding", c.accept);
    });
    EXPECT_EQ(s.w.Code(), 200);
    EXPECT_EQ(s.w.headers.Get("Content-Encoding"), c.gzip ? "gzip" : "") << c.accept;
    std::string text = c.gzip ? gunzip(s.w.body) : s.w.body;
    EXPECT_TRUE(text.starts_with("# HELP ")) << c.accept;
  }
}

TEST(MetricsHandler, GatherFailureIsA500) {
  double before = find("pavlet_metrics_scrapes_total", {"500"})->value;
  auto broken = metrics::NewCallbackCollector(
      {"broken_metric"}, [](auto&) { return Errorf("cannot read the figures"); });
  ASSERT_FALSE(metrics::DefaultRegistry().Register(broken));
  FakeResponse w;
  // Preset so the test shows that the error path deletes it: a plain-text error body must never be
  // labelled gzip.
  w.headers.Set("Content-Encoding", "gzip");  // as if set on the way in
  http::Request req = testing::MakeRequest("GET", "/api/metrics");
  req.headers.Set("Accept-Encoding", "gzip");
  testing::Run(MetricsHandler(), req, w);
  // Unregistered before the assertions, so a failing one cannot leave the broken collector in
  // place for later tests.
  metrics::DefaultRegistry().Unregister(*broken);
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(w.body, "An error has occurred while serving metrics:\n\ncannot read the figures\n");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(w.headers.Has("Content-Encoding"));
  EXPECT_EQ(find("pavlet_metrics_scrapes_total", {"500"})->value, before + 1);
  EXPECT_EQ(find("pavlet_metrics_scrapes_in_flight", {})->value, 0);
}

std::string testTmp() {
  const char* base = std::getenv("PAVLET_TEST_TMP");
  std::string root = base ? base : "/tmp";
  ::mkdir(root.c_str(), 0755);
  // mkdtemp fills in the trailing XXXXXX; the mkdir above may fail harmlessly when the root
  // already exists.
  std::string tmpl = root + "/metrics-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// The exposition, with label values that need escaping, as Prometheus's own
// checker reads it.
TEST(MetricsHandler, PromtoolAcceptsTheExposition) {
  // Skipped rather than failed when the checker is missing.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/setup installs it)";
  }
  // Each path needs escaping or replacement in a label value: a quote, a backslash, a newline,
  // bytes that are not UTF-8, and a valid multi-byte character.
  for (const char* path : {"/api/t/q%22uote", "/api/t/back%5Cslash", "/api/t/line%0Afeed",
                           "/api/t/%FE%FF", "/api/t/%E2%82%AC"}) {
    Serve(measuredAct([](auto& w) { w.WriteHeader(404); }), "GET", path);
  }
  auto s = Serve(MetricsHandler(), "GET", "/api/metrics");
  ASSERT_EQ(s.w.Code(), 200);
  // The newline must appear as the two characters \n inside the quoted value.
  ASSERT_NE(s.w.body.find("path=\"/api/t/line\\nfeed\""), std::string::npos);
  std::string dir = testTmp();
  std::ofstream(dir + "/metrics.txt") << s.w.body;
  // Input and output go through files in a fresh directory, so promtool's complaints can be
  // printed together with the body it read.
  std::string cmd = "promtool check metrics < " + dir + "/metrics.txt > " + dir + "/out.txt 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream in(dir + "/out.txt");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << out << "\n" << s.w.body;
}

}  // namespace
}  // namespace pavlet::server
