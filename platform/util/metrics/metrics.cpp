/*
 * Implements name checks, histogram bucketing, the factories of the labelled vectors and the
 * registry. Each New runs CheckOpts before constructing, so an invalid vector is never built.
 * Register checks a collector's names on their own, then against every registered collector under
 * mu_. Gather copies the collector list, collects outside the lock, validates each family against
 * its collector's declared names and checkFamily, and sorts the result.
 */
#include "platform/util/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/util/errors/strings.h"

namespace pavlet::metrics {

namespace {

// Names returns the list given at construction, and Collect forwards to the stored callback.
class callbackCollector : public Collector {
 public:
  callbackCollector(std::vector<std::string> names,
                    std::function<Error(std::vector<Family>&)> collect)
      : names_(std::move(names)), collect_(std::move(collect)) {}
  std::vector<std::string> Names() const override { return names_; }
  Error Collect(std::vector<Family>& out) const override { return collect_(out); }

 private:
  std::vector<std::string> names_;
  std::function<Error(std::vector<Family>&)> collect_;
};

// `first` forbids a digit at position 0; `colon` allows ':', which only metric names pass.
bool nameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

std::size_t mix(std::size_t h, std::size_t v) {
  // The combination step of boost::hash_combine, widened to 64 bits.
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 12) + (h >> 4));
}

// Compares the value vectors lexicographically; Gather sorts series by this so equal label values
// end up next to each other.
bool labelValuesLess(const Series& a, const Series& b) { return a.label_values < b.label_values; }

// Checks one gathered family against what its collector declared.
Error checkFamily(const Family& f) {
  for (const Series& s : f.series) {
    if (s.label_values.size() != f.label_names.size()) {
      return Errorf("metric {}: a series has {} label values for {} labels", f.name,
                    s.label_values.size(), f.label_names.size());
    }
    if (f.type == MetricType::kHistogram && s.buckets.size() != f.upper_bounds.size()) {
      return Errorf("metric {}: a series has {} buckets for {} bounds", f.name, s.buckets.size(),
                    f.upper_bounds.size());
    }
  }
  // This relies on the sort in Gather: equal label values are neighbours, so comparing each
  // adjacent pair finds every duplicate in one pass.
  for (std::size_t i = 1; i < f.series.size(); ++i) {
    if (f.series[i - 1].label_values == f.series[i].label_values) {
      std::string values;
      for (const std::string& v : f.series[i].label_values) {
        if (!values.empty()) values += ", ";
        values += Quote(v);
      }
      return Errorf("metric {}: the series with label values [{}] was collected twice", f.name,
                    values);
    }
  }
  return Error();
}

}  // namespace

std::shared_ptr<Collector> NewCallbackCollector(
    std::vector<std::string> names, std::function<Error(std::vector<Family>&)> collect) {
  return std::make_shared<callbackCollector>(std::move(names), std::move(collect));
}

bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!nameChar(name[i], i == 0, true)) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view name) {
  // "__name" is refused, while "_name" passes.
  if (name.empty() || name.starts_with("__")) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!nameChar(name[i], i == 0, false)) return false;
  }
  return true;
}

const std::vector<double>& DefBuckets() {
  static const std::vector<double> buckets{.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  return buckets;
}

// ---- series ----

Histogram::Histogram(const std::vector<double>& upper_bounds)
    : upper_bounds_(upper_bounds),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(upper_bounds.size() + 1)) {}

// lower_bound finds the first bound >= v: with bounds {1, 2.5}, 2.5 goes to index 1 and 3 goes to
// index 2, the +Inf slot; NaN skips the search and also lands there.
void Histogram::Observe(double v) {
  std::size_t i = upper_bounds_.size();
  if (!std::isnan(v)) {
    i = std::lower_bound(upper_bounds_.begin(), upper_bounds_.end(), v) - upper_bounds_.begin();
  }
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// counts_ holds per-bucket counts, and the running total makes them cumulative: per-bucket {2, 1,
// 4} with bounds {1, 2.5} gives buckets {2, 3} and count 7.
void Histogram::Read(Series& out) const {
  out.buckets.assign(upper_bounds_.size(), 0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < upper_bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    out.buckets[i] = total;
  }
  total += counts_[upper_bounds_.size()].load(std::memory_order_relaxed);
  out.count = total;
  out.sum = sum_.load(std::memory_order_relaxed);
}

// ---- vectors ----

namespace detail {

// Both overloads start from the element count and fold in each value's string_view hash the same
// way, so a span of views and an owned vector with equal contents hash alike, as the transparent
// lookup in Vec::Get needs.
std::size_t LabelKeyHash::operator()(std::span<const std::string_view> values) const {
  std::size_t h = values.size();
  for (std::string_view v : values) h = mix(h, std::hash<std::string_view>()(v));
  return h;
}

std::size_t LabelKeyHash::operator()(const std::vector<std::string>& values) const {
  std::size_t h = values.size();
  for (const std::string& v : values) h = mix(h, std::hash<std::string_view>()(v));
  return h;
}

Error CheckOpts(const Opts& opts, const std::vector<std::string>& label_names, bool histogram) {
  if (!ValidMetricName(opts.name)) return Errorf("invalid metric name {}", Quote(opts.name));
  // The views point into `label_names`, which outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& l : label_names) {
    if (!ValidLabelName(l)) return Errorf("metric {}: invalid label name {}", opts.name, Quote(l));
    // "le" is reserved because the exposition adds it to every bucket line of a histogram.
    if (histogram && l == "le") {
      return Errorf("metric {}: \"le\" is the bucket label of a histogram", opts.name);
    }
    if (!seen.insert(l).second) return Errorf("metric {}: label {} given twice", opts.name, l);
  }
  return Error();
}

}  // namespace detail

Result<std::shared_ptr<CounterVec>> CounterVec::New(Opts opts, std::vector<std::string> label_names) {
  if (Error e = detail::CheckOpts(opts, label_names, false)) return Fail(e);
  return std::shared_ptr<CounterVec>(
      new CounterVec(std::move(opts), std::move(label_names), MetricType::kCounter));
}

Result<std::shared_ptr<GaugeVec>> GaugeVec::New(Opts opts, std::vector<std::string> label_names) {
  if (Error e = detail::CheckOpts(opts, label_names, false)) return Fail(e);
  return std::shared_ptr<GaugeVec>(
      new GaugeVec(std::move(opts), std::move(label_names), MetricType::kGauge));
}

Result<std::shared_ptr<HistogramVec>> HistogramVec::New(Opts opts,
                                                        std::vector<std::string> label_names,
                                                        std::vector<double> buckets) {
  if (Error e = detail::CheckOpts(opts, label_names, true)) return Fail(e);
  // An empty list is replaced by a copy of DefBuckets, so back() below always has an element.
  if (buckets.empty()) buckets = DefBuckets();
  // A trailing +Inf is dropped before the order check: {1, 2, +Inf} becomes {1, 2}.
  if (std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    // Written as !(a < b), the check also refuses equal neighbours such as {1, 1}.
    if (std::isnan(buckets[i]) || (i > 0 && !(buckets[i - 1] < buckets[i]))) {
      return Fail(Errorf("metric {}: histogram buckets must be in increasing order", opts.name));
    }
  }
  return std::shared_ptr<HistogramVec>(
      new HistogramVec(std::move(opts), std::move(label_names), std::move(buckets)));
}

// ---- registry ----

Error Registry::Register(std::shared_ptr<Collector> c) {
  if (!c) return Errorf("no collector to register");
  std::vector<std::string> names = c->Names();
  if (names.empty()) return Errorf("a collector must name the metrics it produces");
  std::set<std::string> mine;
  for (const std::string& n : names) {
    if (!ValidMetricName(n)) return Errorf("invalid metric name {}", Quote(n));
    if (!mine.insert(n).second) return Errorf("metric {} is named twice by one collector", n);
  }
  // The lock is taken only after the collector's own names pass their checks.
  std::lock_guard lock(mu_);
  for (const auto& other : collectors_) {
    // Registering the same object again is refused, with its first name in the message.
    if (other == c) return Errorf("metric {} is already registered", names.front());
    for (const std::string& n : other->Names()) {
      if (mine.contains(n)) return Errorf("metric {} is already registered", n);
    }
  }
  collectors_.push_back(std::move(c));
  return Error();
}

bool Registry::Unregister(const Collector& c) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(collectors_.begin(), collectors_.end(),
                         [&c](const std::shared_ptr<Collector>& p) { return p.get() == &c; });
  if (it == collectors_.end()) return false;
  collectors_.erase(it);
  return true;
}

Result<std::vector<Family>> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Copying the shared pointers keeps each collector alive even if Unregister runs while Gather
    // is collecting.
    collectors = collectors_;
  }
  // Collect outside the registry's lock: collectors take their own locks and
  // may be slow (they read files).
  std::vector<Family> all;
  std::set<std::string> seen;
  for (const auto& c : collectors) {
    std::vector<Family> fams;
    if (Error e = c->Collect(fams)) return Fail(e);
    std::vector<std::string> declared = c->Names();
    for (Family& f : fams) {
      if (std::find(declared.begin(), declared.end(), f.name) == declared.end()) {
        return Fail(Errorf("metric {} was collected but its collector does not declare it",
                           Quote(f.name)));
      }
      // `seen` spans all collectors, so a family name produced by two collectors fails the whole
      // gather.
      if (!seen.insert(f.name).second) {
        return Fail(Errorf("metric {} was collected twice", f.name));
      }
      // Families without series are skipped before sorting and checking, so they never reach the
      // result.
      if (f.series.empty()) continue;
      std::sort(f.series.begin(), f.series.end(), labelValuesLess);
      if (Error e = checkFamily(f)) return Fail(e);
      all.push_back(std::move(f));
    }
  }
  std::sort(all.begin(), all.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });
  return all;
}

// The registry is a function-local static, built on the first call.
Registry& DefaultRegistry() {
  static Registry r;
  return r;
}

}  // namespace pavlet::metrics
