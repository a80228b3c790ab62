/*
 * Exercises the metrics library end to end: vectors of counters, gauges and histograms are built
 * with New, filled through With or Get, registered in a Registry and gathered into families that
 * TextFormat renders. The text tests compare whole outputs, so they pin down family order, series
 * order, escaping and the histogram's bucket, sum and count lines all at once. Other tests cover
 * FormatValue, name and bucket validation, one vector shared by many threads, the registry's clash
 * rules and the errors Gather raises when a collector's output breaks its rules.
 */
#include "platform/util/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "platform/util/metrics/exposition.h"

namespace pavlet::metrics {
namespace {

// Unwraps a constructor result: on refusal it records a test failure with the error text and
// returns nullptr.
template <class T>
std::shared_ptr<T> must(Result<std::shared_ptr<T>> r) {
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : nullptr;
}

// Gathers and renders the registry; on failure it records the error and returns an empty text,
// which no expectation with content can match.
std::string gatherText(const Registry& r) {
  auto fams = r.Gather();
  EXPECT_TRUE(fams) << fams.error().Text();
  return fams ? TextFormat(*fams) : "";
}

// One registry with each kind of metric, registered and filled out of order,
// so that the exact text shows sorting, escaping and the histogram layout.
TEST(Exposition, WholeTextOfARegistry) {
  Registry r;
  auto hist = must(HistogramVec::New({"b_seconds", "Time.\nMultiline \\ help \"quoted\"."},
                                     {"path"}, {0.5, 1, 2.5}));
  auto counter = must(CounterVec::New({"c_total", "Count."}, {"code", "path"}));
  auto gauge = must(GaugeVec::New({"a_gauge", "Level."}, {}));
  auto empty = must(CounterVec::New({"d_unused_total", "Never used."}, {"x"}));
  // Register returns an Error that is false on success, hence ASSERT_FALSE here and EXPECT_TRUE
  // where a registration must be refused.
  ASSERT_FALSE(r.Register(counter));
  ASSERT_FALSE(r.Register(hist));
  ASSERT_FALSE(r.Register(gauge));
  ASSERT_FALSE(r.Register(empty));

  // The counter series go in as /z, then 404, then /a, but must come out sorted by label values:
  // 200 /a, 200 /z, then 404.
  counter->With({"200", "/z"}).Inc();
  counter->With({"404", "/a\"b\\c\nd"}).Add(2);
  counter->With({"200", "/a"}).Add(3);
  counter->With({"200", "/a"}).Add(-5);  // ignored: counters only go up
  gauge->With({}).Set(-1.25);
  hist->With({"/h"}).Observe(0.5);  // on a bound: counted in that bucket
  hist->With({"/h"}).Observe(0.75);
  hist->With({"/h"}).Observe(100);

  // Families come out sorted by name (a, b, c) whatever the registration order, and
  // d_unused_total, having no series, prints nothing, not even HELP and TYPE. Bucket counts are
  // cumulative: 0.5 lands in le=0.5, 0.75 brings le=1 to 2, nothing new by 2.5, and 100 reaches
  // only +Inf for 3; the sum is 0.5+0.75+100=101.25. In help text, backslash and newline are
  // escaped but the quote is not; in label values all three are.
  EXPECT_EQ(gatherText(r),
            "# HELP a_gauge Level.\n"
            "# TYPE a_gauge gauge\n"
            "a_gauge -1.25\n"
            "# HELP b_seconds Time.\\nMultiline \\\\ help \"quoted\".\n"
            "# TYPE b_seconds histogram\n"
            "b_seconds_bucket{path=\"/h\",le=\"0.5\"} 1\n"
            "b_seconds_bucket{path=\"/h\",le=\"1\"} 2\n"
            "b_seconds_bucket{path=\"/h\",le=\"2.5\"} 2\n"
            "b_seconds_bucket{path=\"/h\",le=\"+Inf\"} 3\n"
            "b_seconds_sum{path=\"/h\"} 101.25\n"
            "b_seconds_count{path=\"/h\"} 3\n"
            "# HELP c_total Count.\n"
            "# TYPE c_total counter\n"
            "c_total{code=\"200\",path=\"/a\"} 3\n"
            "c_total{code=\"200\",path=\"/z\"} 1\n"
            "c_total{code=\"404\",path=\"/a\\\"b\\\\c\\nd\"} 2\n");
}

// Integral values print without fraction or exponent up to 2^53, -0 folds into 0, other values use
// the shortest digits that round-trip, and infinities and NaN are spelled +Inf, -Inf and NaN.
TEST(Exposition, FormatValue) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-3, "-3"},
      {1700000000, "1700000000"},
      {9007199254740992.0, "9007199254740992"},  // 2^53, still exact
      {static_cast<double>(std::numeric_limits<std::uint64_t>::max()), "1.8446744073709552e+19"},
      {0.005, "0.005"},
      {2.5, "2.5"},
      {1e-7, "1e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.want;
}

TEST(Histogram, BucketsAreInclusiveAndNaNGoesToInf) {
  auto h = must(HistogramVec::New({"h", ""}, {}));
  ASSERT_EQ(DefBuckets().size(), 11u);
  Histogram& s = h->With({});
  // 0 and 0.005 both land in the first bucket; 10.000001 and NaN lie above every bound yet still
  // add to the count, so count is 4 while the first bucket holds 2.
  s.Observe(0.005);  // the first bound itself
  s.Observe(0);
  s.Observe(10.000001);
  s.Observe(std::nan(""));
  Series out;
  s.Read(out);
  ASSERT_EQ(out.buckets.size(), 11u);
  EXPECT_EQ(out.buckets.front(), 2u);
  EXPECT_EQ(out.buckets.back(), 2u);
  EXPECT_EQ(out.count, 4u);
}

TEST(Histogram, BucketsMustIncrease) {
  // Bounds must strictly increase, so a repeated or falling bound is refused; NaN, which compares
  // false with everything, is refused as well.
  EXPECT_FALSE(HistogramVec::New({"h", ""}, {}, {1, 1}));
  EXPECT_FALSE(HistogramVec::New({"h", ""}, {}, {2, 1}));
  EXPECT_FALSE(HistogramVec::New({"h", ""}, {}, {std::nan("")}));
  // A trailing +Inf is the implicit bucket, not a second one.
  auto h = must(HistogramVec::New({"h", ""}, {}, {1, std::numeric_limits<double>::infinity()}));
  h->With({}).Observe(5);
  Registry r;
  ASSERT_FALSE(r.Register(h));
  // Only le=1 and the implicit le=+Inf appear, so the +Inf that was passed in was dropped; an
  // empty help still prints its HELP line, ending in a space.
  EXPECT_EQ(gatherText(r),
            "# HELP h \n# TYPE h histogram\n"
            "h_bucket{le=\"1\"} 0\nh_bucket{le=\"+Inf\"} 1\nh_sum 5\nh_count 1\n");
}

// Metric names may not be empty, start with a digit or hold a hyphen; label names additionally may
// not start with a double underscore, hold a colon or repeat. A colon is allowed in a metric name,
// as ns:sub_total shows.
TEST(Vec, InvalidNamesAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;
  } cases[] = {
      {"", {}},
      {"1abc", {}},
      {"a-b", {}},
      {"ok", {"__reserved"}},
      {"ok", {"bad-label"}},
      {"ok", {"a:b"}},
      {"ok", {"x", "x"}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CounterVec::New({c.name, ""}, c.labels)) << c.name;
  }
  // le is refused as a histogram label because the bucket lines add an le label of their own.
  EXPECT_FALSE(HistogramVec::New({"h", ""}, {"le"}));
  EXPECT_TRUE(CounterVec::New({"ns:sub_total", ""}, {"_x1"}));
}

TEST(Vec, WrongNumberOfLabelValuesIsAnError) {
  auto c = must(CounterVec::New({"c", ""}, {"a", "b"}));
  // Get reports a label-count mismatch as an error result whose text names the metric and both
  // counts.
  auto got = c->Get({"only one"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "metric c: 1 label values given for 2 labels");
}

TEST(Vec, SeriesAreSharedAcrossThreads) {
  auto c = must(CounterVec::New({"c", ""}, {"k"}));
  constexpr int kThreads = 4, kPerThread = 20000;
  const std::string_view keys[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread hits each of the 8 keys 20000/8 = 2500 times, so every series must end at 4 ×
      // 2500 = 10000; a lost update or a duplicated series would show up here.
      for (int i = 0; i < kPerThread; ++i) c->With({keys[i % 8]}).Inc();
    });
  }
  for (auto& t : threads) t.join();
  Registry r;
  ASSERT_FALSE(r.Register(c));
  auto fams = r.Gather();
  ASSERT_TRUE(fams);
  ASSERT_EQ(fams->at(0).series.size(), 8u);
  for (const Series& s : fams->at(0).series) EXPECT_EQ(s.value, kThreads * kPerThread / 8);
}

TEST(Registry, DuplicateNamesAreRefusedUntilUnregistered) {
  Registry r;
  auto first = must(CounterVec::New({"dup_total", "first"}, {}));
  auto second = must(GaugeVec::New({"dup_total", "second"}, {}));
  ASSERT_FALSE(r.Register(first));
  // Names clash across metric types: a gauge may not take a name that a counter already holds.
  Error err = r.Register(second);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "metric dup_total is already registered");
  EXPECT_TRUE(r.Register(first));  // the same one twice
  // A collector clashing on any one of its names is refused as a whole.
  auto multi = NewCallbackCollector({"other", "dup_total"}, [](auto&) { return Error(); });
  EXPECT_TRUE(r.Register(multi));
  // A collector repeating one of its own names, or declaring no names at all, is refused too.
  EXPECT_TRUE(r.Register(NewCallbackCollector({"x", "x"}, [](auto&) { return Error(); })));
  EXPECT_TRUE(r.Register(NewCallbackCollector({}, [](auto&) { return Error(); })));

  first->With({}).Inc();
  EXPECT_NE(gatherText(r).find("dup_total 1"), std::string::npos);

  // Unregister reports true only when it actually removed something; the refused collectors were
  // never added, so the registry is empty afterwards.
  EXPECT_TRUE(r.Unregister(*first));
  EXPECT_FALSE(r.Unregister(*first));
  EXPECT_EQ(gatherText(r), "");
  // Once the name is free, the gauge that was refused earlier registers.
  ASSERT_FALSE(r.Register(second));
  second->With({}).Set(7);
  EXPECT_EQ(gatherText(r), "# HELP dup_total second\n# TYPE dup_total gauge\ndup_total 7\n");
}

TEST(Registry, GatherFailsOnBadCollectors) {
  // Builds a gauge family with the single label l and one series of value 1 for each list of label
  // values, for the collectors below to emit.
  auto family = [](std::string name, std::vector<std::vector<std::string>> values) {
    Family f;
    f.name = std::move(name);
    f.type = MetricType::kGauge;
    f.label_names = {"l"};
    for (auto& v : values) f.series.push_back(Series{.label_values = v, .value = 1});
    return f;
  };
  struct Case {
    const char* what;
    std::function<Error(std::vector<Family>&)> collect;
    const char* want;
  } cases[] = {
      {"own error", [](auto&) { return Errorf("cannot read /proc/self/stat"); },
       "cannot read /proc/self/stat"},
      {"undeclared",
       [&](std::vector<Family>& out) {
         out.push_back(family("undeclared", {{"v"}}));
         return Error();
       },
       "metric \"undeclared\" was collected but its collector does not declare it"},
      {"series twice",
       [&](std::vector<Family>& out) {
         out.push_back(family("g", {{"b"}, {"a"}, {"b"}}));
         return Error();
       },
       "metric g: the series with label values [\"b\"] was collected twice"},
      {"label count",
       [&](std::vector<Family>& out) {
         out.push_back(family("g", {{"a", "extra"}}));
         return Error();
       },
       "metric g: a series has 2 label values for 1 labels"},
  };
  // Each case gets a fresh registry holding one collector that declares only g, and Gather must
  // fail with exactly the expected text. A collector's own error passes through unchanged; the
  // other three are checks Gather applies to what the collector emitted.
  for (const Case& c : cases) {
    Registry r;
    ASSERT_FALSE(r.Register(NewCallbackCollector({"g"}, c.collect)));
    auto got = r.Gather();
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Text(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace pavlet::metrics
