#include "platform/pavlet/server/metrics.h"

#include <zlib.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "platform/pavlet/server/reply.h"
#include "platform/pavlet/version.h"
#include "platform/util/errors/invariant.h"
#include "platform/util/errors/strings.h"
#include "platform/util/metrics/exposition.h"
#include "platform/util/metrics/metrics.h"
#include "platform/util/metrics/process.h"

namespace pavlet::server {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxPaths = 10000;
constexpr std::string_view kOtherPath = "/other";

template <class T>
std::shared_ptr<T> mustNew(Result<std::shared_ptr<T>> r) {
  Invariant(r.has_value(), "metrics: {}", r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

std::shared_ptr<metrics::CounterVec>& requestsTotal() {
  static std::shared_ptr<metrics::CounterVec> c =
      mustNew(metrics::CounterVec::New({"pavlet_http_requests_total",
                                        "Total number of requests by HTTP status code, method and "
                                        "endpoint."},
                                       {"code", "method", "path"}));
  return c;
}

std::shared_ptr<metrics::HistogramVec>& httpDuration() {
  static std::shared_ptr<metrics::HistogramVec> h = mustNew(metrics::HistogramVec::New(
      {"pavlet_http_duration_seconds", "Duration of HTTP requests."}, {"path"}));
  return h;
}

// The values the "path" label may take. A path seen before keeps its value;
// a new one gets its own while fewer than kMaxPaths are known, and "/other"
// after that. Both request metrics ask here, so a path is counted under the
// same value in both. Known paths are never forgotten, so the views handed
// out stay valid (the set's nodes do not move).
class PathLabels {
 public:
  std::string_view Label(std::string_view path) {
    std::string valid;
    if (!validUTF8(path)) {
      // The exposition must be UTF-8; a percent-decoded path need not be.
      valid = toValidUTF8(path);
      path = valid;
    }
    {
      std::shared_lock lock(mu_);
      auto it = known_.find(path);
      if (it != known_.end()) return *it;
      if (known_.size() >= kMaxPaths) return kOtherPath;
    }
    std::unique_lock lock(mu_);
    auto it = known_.find(path);
    if (it != known_.end()) return *it;
    if (known_.size() >= kMaxPaths) return kOtherPath;
    return *known_.emplace(path).first;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  static bool validUTF8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      if (static_cast<unsigned char>(s[i]) < 0x80) {
        ++i;
        continue;
      }
      std::size_t len = 0;
      if (DecodeRune(s, i, len) == 0xFFFD && len == 1) return false;
      i += len;
    }
    return true;
  }

  static std::string toValidUTF8(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t len = 0;
      AppendUTF8(out, DecodeRune(s, i, len));
      i += len;
    }
    return out;
  }

  std::shared_mutex mu_;
  std::unordered_set<std::string, Hash, std::equal_to<>> known_;
};

PathLabels& pathLabels() {
  static PathLabels p;
  return p;
}

// The "method" label: the method in lower case. Methods other than the
// standard ones are all counted as "other": the method is the client's to
// choose, and every distinct one would otherwise make series of its own
// without bound, as paths would without their cap.
std::string_view methodLabel(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"get",     "head",  "post",  "put",   "delete",
                                                "connect", "options", "trace", "patch"};
  for (std::string_view m : kKnown) {
    if (EqualFold(m, method)) return m;
  }
  return "other";
}

// Forwards everything to the transport's writer and remembers the last
// status the handler set; a body before any status means 200.
class StatusRecorder final : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& inner) : inner_(inner) {}

  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    status_ = status;
    inner_.WriteHeader(status);
  }
  Result<std::size_t> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return inner_.Write(data);
  }
  // Passed on as such, so a body the handler keeps alive is not copied.
  Result<std::size_t> WriteStable(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return inner_.WriteStable(data);
  }
  Result<std::size_t> WriteShared(std::shared_ptr<const std::string> data) override {
    if (status_ == 0) status_ = 200;
    return inner_.WriteShared(std::move(data));
  }
  asio::awaitable<Error> Flush() override { return inner_.Flush(); }
  asio::awaitable<Result<std::unique_ptr<http::TakenConn>>> Hijack() override {
    return inner_.Hijack();
  }
  bool CanHijack() const override { return inner_.CanHijack(); }

  int Code() const { return status_ == 0 ? 200 : status_; }

 private:
  http::ResponseWriter& inner_;
  int status_ = 0;
};

using SharedHandler = std::shared_ptr<const http::Handler>;

asio::awaitable<void> serveCounted(SharedHandler next, http::Request& req,
                                   http::ResponseWriter& w) {
  std::string_view path = pathLabels().Label(req.path);
  StatusRecorder rec(w);
  co_await (*next)(req, rec);
  std::string code = std::to_string(rec.Code());
  requestsTotal()->With({code, methodLabel(req.method), path}).Inc();
}

asio::awaitable<void> serveTimed(SharedHandler next, http::Request& req,
                                 http::ResponseWriter& w) {
  // The series exists from here on, so a scrape that is itself timed shows
  // its own path with a count of 0.
  metrics::Histogram& h = httpDuration()->With({pathLabels().Label(req.path)});
  auto start = std::chrono::steady_clock::now();
  co_await (*next)(req, w);
  h.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// ---- exposition ----

struct ScrapeMetrics {
  std::shared_ptr<metrics::CounterVec> total;
  std::shared_ptr<metrics::GaugeVec> in_flight;
};

ScrapeMetrics& scrapeMetrics() {
  static ScrapeMetrics m = [] {
    ScrapeMetrics s;
    s.total = mustNew(metrics::CounterVec::New(
        {"pavlet_metrics_scrapes_total", "Scrapes of the metrics endpoint by HTTP status code."},
        {"code"}));
    s.in_flight = mustNew(metrics::GaugeVec::New(
        {"pavlet_metrics_scrapes_in_flight", "Scrapes of the metrics endpoint being served now."},
        {}));
    for (std::string_view code : {"200", "500", "503"}) s.total->With({code});
    s.in_flight->With({});
    for (const std::shared_ptr<metrics::Collector>& c :
         std::initializer_list<std::shared_ptr<metrics::Collector>>{s.total, s.in_flight}) {
      Error err = metrics::DefaultRegistry().Register(c);
      Invariant(!err, "metrics: {}", err);
    }
    return s;
  }();
  return m;
}

// True when an "Accept-Encoding" item names gzip without refusing it (q=0).
bool acceptsGzip(const http::Headers& h) {
  for (std::string_view value : h.Values("Accept-Encoding")) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      std::size_t semi = item.find(';');
      if (!EqualFold(TrimSpace(item.substr(0, semi)), "gzip")) continue;
      if (semi == std::string_view::npos) return true;
      std::string_view param = TrimSpace(item.substr(semi + 1));
      if (!(param.size() >= 2 && EqualFold(param.substr(0, 2), "q="))) return true;
      std::string_view q = TrimSpace(param.substr(2));
      // q=0, q=0.0, q=0.000: refused.
      if (q.empty() || q.find_first_not_of("0.") != std::string_view::npos) return true;
    }
  }
  return false;
}

Result<std::string> gzipped(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Errorf("gzip: cannot start the stream"));
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail(Errorf("gzip: compression failed ({})", rc));
  return out;
}

// Writes one scrape's reply; returns its status.
int serveScrape(http::Request& req, http::ResponseWriter& w) {
  Result<std::vector<metrics::Family>> fams = metrics::DefaultRegistry().Gather();
  Result<std::string> body = fams ? Result<std::string>(metrics::TextFormat(*fams))
                                  : Result<std::string>(Fail(fams.error()));
  bool gzip = body && acceptsGzip(req.headers);
  if (gzip) body = gzipped(*body);
  if (!body) {
    w.Header().Del("Content-Encoding");
    writeError(w, 500, "An error has occurred while serving metrics:\n\n" + body.error().Text());
    return 500;
  }
  w.Header().Set("Content-Type", metrics::kTextContentType);
  if (gzip) w.Header().Set("Content-Encoding", "gzip");
  (void)w.Write(*body);
  return 200;
}

asio::awaitable<void> serveMetrics(http::Request& req, http::ResponseWriter& w) {
  ScrapeMetrics& m = scrapeMetrics();
  metrics::Gauge& in_flight = m.in_flight->With({});
  in_flight.Inc();
  int code = serveScrape(req, w);
  in_flight.Dec();
  m.total->With({std::to_string(code)}).Inc();
  co_return;
}

}  // namespace

void InitMetrics() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto build = mustNew(metrics::GaugeVec::New(
        {"pavlet_build_info", "The program's version and source revision; the value is always 1."},
        {"commit", "version"}));
    build->With({CommitHash, Version}).Set(1);
    for (const std::shared_ptr<metrics::Collector>& c :
         std::initializer_list<std::shared_ptr<metrics::Collector>>{
             httpDuration(), metrics::NewProcessCollector(), metrics::NewRuntimeCollector(),
             build}) {
      Error err = metrics::DefaultRegistry().Register(c);
      Invariant(!err, "metrics: {}", err);
    }
  });
}

http::Handler httpCounterPromMiddleware(http::Handler next) {
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  return [shared](http::Request& req, http::ResponseWriter& w) {
    return serveCounted(shared, req, w);
  };
}

http::Handler httpDurationPromMiddleware(http::Handler next) {
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  return [shared](http::Request& req, http::ResponseWriter& w) {
    return serveTimed(shared, req, w);
  };
}

Error RegisterRequestsTotal() { return metrics::DefaultRegistry().Register(requestsTotal()); }

void UnregisterRequestsTotal() { metrics::DefaultRegistry().Unregister(*requestsTotal()); }

http::Handler MetricsHandler() {
  scrapeMetrics();
  return serveMetrics;
}

}  // namespace pavlet::server
