// A small metrics registry: counters, gauges and histograms, each a vector of
// series told apart by label values, plus collectors that produce families at
// scrape time; and their exposition in the Prometheus text format 0.0.4
// (exposition.h).
//
// Series are created on first use under the vector's exclusive lock; after
// that a lookup takes only the shared lock (no allocation: the label values
// are looked up as string_views) and every update is an atomic operation, so
// many threads can count at once. A series, once created, lives as long as
// its vector; references to it stay valid.
//
// A Registry holds collectors. Register refuses a collector that produces a
// family name already taken (an error, nothing registered); Unregister removes
// one by identity. Gather asks every collector for its families, checks them
// (declared names, label counts, no series twice) and returns them sorted by
// family name, series sorted by label values; families without series are
// left out. A collector's error or a failed check makes Gather return an
// error and no families.
//
// Thread-safety: everything here may be used from any number of threads.
// Nothing throws (except std::bad_alloc).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/util/errors/errors.h"
#include "platform/util/errors/invariant.h"

namespace pavlet::metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

// One series of a gathered family.
struct Series {
  std::vector<std::string> label_values;  // in the order of Family::label_names
  double value = 0;                       // counter, gauge, untyped
  // Histogram: cumulative counts, one per Family::upper_bounds entry (the
  // +Inf bucket is `count`).
  std::vector<std::uint64_t> buckets;
  std::uint64_t count = 0;
  double sum = 0;
};

// A gathered family: the state of one metric at one moment.
struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<std::string> label_names;
  std::vector<double> upper_bounds;  // histogram only, increasing, without +Inf
  std::vector<Series> series;
};

// Produces families at scrape time. Names() is fixed for the collector's life
// and lists every family name Collect may produce.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<std::string> Names() const = 0;
  // Appends the current families to `out`; may be called from any thread,
  // also concurrently with itself.
  virtual Error Collect(std::vector<Family>& out) const = 0;
};

// A collector made of a callback.
std::shared_ptr<Collector> NewCallbackCollector(
    std::vector<std::string> names, std::function<Error(std::vector<Family>&)> collect);

// Name checks: [a-zA-Z_:][a-zA-Z0-9_:]* for metrics, [a-zA-Z_][a-zA-Z0-9_]*
// without a leading "__" for labels.
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

// The buckets a histogram gets when none are given, in seconds.
const std::vector<double>& DefBuckets();

struct Opts {
  std::string name;
  std::string help;
};

class Counter {
 public:
  void Inc() { Add(1); }
  // Negative or NaN increments are ignored: a counter only goes up.
  void Add(double v) {
    if (v > 0) value_.fetch_add(v, std::memory_order_relaxed);
  }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Histogram {
 public:
  // `upper_bounds` must outlive the histogram (its vector holds them).
  explicit Histogram(const std::vector<double>& upper_bounds);
  // Counts `v` in the first bucket whose bound is >= v (NaN and values above
  // every bound only in +Inf) and adds it to the sum.
  void Observe(double v);
  // Cumulative bucket counts, the total count and the sum. The count is the
  // sum of the bucket counts, so the two always agree.
  void Read(Series& out) const;

 private:
  const std::vector<double>& upper_bounds_;
  // One per bound plus the +Inf bucket; not cumulative.
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

namespace detail {

// Label values as stored (owning) and as looked up (views), hashed and
// compared alike so that a lookup allocates nothing.
struct LabelKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::span<const std::string_view> values) const;
  std::size_t operator()(const std::vector<std::string>& values) const;
};
struct LabelKeyEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::string_view(a[i]) != std::string_view(b[i])) return false;
    }
    return true;
  }
};

// The shared part of the three vectors: options, label names and the series.
template <class S>
class Vec : public Collector {
 public:
  std::vector<std::string> Names() const override { return {opts_.name}; }
  const std::string& Name() const { return opts_.name; }

  // The series for these label values, created on first use; an error when
  // their number differs from the label names'.
  Result<S*> Get(std::span<const std::string_view> values) {
    if (values.size() != label_names_.size()) {
      return Fail(Errorf("metric {}: {} label values given for {} labels", opts_.name,
                         values.size(), label_names_.size()));
    }
    {
      std::shared_lock lock(mu_);
      auto it = series_.find(values);
      if (it != series_.end()) return it->second.get();
    }
    std::unique_lock lock(mu_);
    auto it = series_.find(values);
    if (it == series_.end()) {
      std::vector<std::string> key(values.begin(), values.end());
      it = series_.emplace(std::move(key), make()).first;
    }
    return it->second.get();
  }
  Result<S*> Get(std::initializer_list<std::string_view> values) {
    return Get(std::span<const std::string_view>(values.begin(), values.size()));
  }

  // Like Get, for callers whose label count is fixed in code: a wrong count
  // is a programming error, reported by Invariant in development builds; the
  // values then land in a series that is never exposed.
  S& With(std::initializer_list<std::string_view> values) {
    Result<S*> s = Get(values);
    if (s) return **s;
    Invariant(false, "{}", s.error().Text());
    return discard();
  }

  // Removes every series.
  void Reset() {
    std::unique_lock lock(mu_);
    series_.clear();
  }

 protected:
  Vec(Opts opts, std::vector<std::string> label_names, MetricType type)
      : opts_(std::move(opts)), label_names_(std::move(label_names)), type_(type) {}
  virtual std::unique_ptr<S> make() const = 0;
  virtual void read(const S& s, Series& out) const = 0;
  S& discard() {
    std::call_once(discard_once_, [this] { discard_ = make(); });
    return *discard_;
  }

  Error Collect(std::vector<Family>& out) const override {
    Family f;
    f.name = opts_.name;
    f.help = opts_.help;
    f.type = type_;
    f.label_names = label_names_;
    fillFamily(f);
    std::shared_lock lock(mu_);
    f.series.reserve(series_.size());
    for (const auto& [key, s] : series_) {
      Series& one = f.series.emplace_back();
      one.label_values = key;
      read(*s, one);
    }
    lock.unlock();
    out.push_back(std::move(f));
    return Error();
  }
  virtual void fillFamily(Family&) const {}

  Opts opts_;
  std::vector<std::string> label_names_;
  MetricType type_;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::vector<std::string>, std::unique_ptr<S>, LabelKeyHash, LabelKeyEq>
      series_;
  std::once_flag discard_once_;
  std::unique_ptr<S> discard_;
};

// Checks the options and label names shared by every vector.
Error CheckOpts(const Opts& opts, const std::vector<std::string>& label_names, bool histogram);

}  // namespace detail

class CounterVec : public detail::Vec<Counter> {
 public:
  static Result<std::shared_ptr<CounterVec>> New(Opts opts, std::vector<std::string> label_names);

 private:
  using Vec::Vec;
  std::unique_ptr<Counter> make() const override { return std::make_unique<Counter>(); }
  void read(const Counter& c, Series& out) const override { out.value = c.Value(); }
};

class GaugeVec : public detail::Vec<Gauge> {
 public:
  static Result<std::shared_ptr<GaugeVec>> New(Opts opts, std::vector<std::string> label_names);

 private:
  using Vec::Vec;
  std::unique_ptr<Gauge> make() const override { return std::make_unique<Gauge>(); }
  void read(const Gauge& g, Series& out) const override { out.value = g.Value(); }
};

class HistogramVec : public detail::Vec<Histogram> {
 public:
  // `buckets` must be strictly increasing and free of NaN; a trailing +Inf is
  // dropped (the +Inf bucket is always there). Empty means DefBuckets().
  static Result<std::shared_ptr<HistogramVec>> New(Opts opts, std::vector<std::string> label_names,
                                                   std::vector<double> buckets = {});

 private:
  HistogramVec(Opts opts, std::vector<std::string> label_names, std::vector<double> buckets)
      : Vec(std::move(opts), std::move(label_names), MetricType::kHistogram),
        buckets_(std::move(buckets)) {}
  std::unique_ptr<Histogram> make() const override {
    return std::make_unique<Histogram>(buckets_);
  }
  void read(const Histogram& h, Series& out) const override { h.Read(out); }
  void fillFamily(Family& f) const override { f.upper_bounds = buckets_; }

  std::vector<double> buckets_;
};

class Registry {
 public:
  // Refuses a collector with no names, an invalid name, a name it lists
  // twice, or a name another registered collector produces.
  Error Register(std::shared_ptr<Collector> c);
  // True when `c` was registered (and now is not).
  bool Unregister(const Collector& c);
  Result<std::vector<Family>> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

// The process-wide registry.
Registry& DefaultRegistry();

}  // namespace pavlet::metrics
