/*
 * Renders gathered families in the Prometheus text format. Each family gets HELP and TYPE lines,
 * then one sample line per series from appendSample, which escapes label values through
 * appendEscaped and takes numbers already formatted by FormatValue. A histogram series expands
 * into cumulative bucket lines with an "le" label, a "+Inf" bucket, then the _sum and _count
 * lines.
 */
#include "platform/util/metrics/exposition.h"

#include <cmath>

#include <fmt/format.h>

namespace pavlet::metrics {

namespace {

std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    case MetricType::kUntyped:
      break;
  }
  return "untyped";
}

// `quote` is true for label values, where a double quote must be escaped; HELP text passes false
// and keeps quotes, escaping only backslash and line feed.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

// name{a="x",b="y",le="0.5"} value\n; `le` is appended when not empty.
void appendSample(std::string& out, const Family& f, std::string_view suffix, const Series& s,
                  std::string_view le, std::string_view value) {
  out += f.name;
  out += suffix;
  // With no label names and no `le`, the braces are left out entirely, as in "up 1".
  if (!f.label_names.empty() || !le.empty()) {
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < f.label_names.size(); ++i) {
      if (!first) out += ',';
      first = false;
      out += f.label_names[i];
      out += "=\"";
      appendEscaped(out, s.label_values[i], true);
      out += '"';
    }
    if (!le.empty()) {
      if (!first) out += ',';
      out += "le=\"";
      out += le;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The comparison is also true for -0, so it prints "0" rather than "-0".
  if (v == 0) return "0";  // also -0
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // Integral values up to 2^53 print with no point or exponent, so 1e6 gives "1000000"; 1e20 fails
  // the bound and falls through to the shortest form.
  if (std::trunc(v) == v && std::fabs(v) <= kExact) return fmt::format("{:.0f}", v);
  return fmt::format("{}", v);
}

void WriteText(const std::vector<Family>& families, std::string& out) {
  for (const Family& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    appendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += typeName(f.type);
    out += '\n';
    for (const Series& s : f.series) {
      if (f.type != MetricType::kHistogram) {
        appendSample(out, f, "", s, "", FormatValue(s.value));
        continue;
      }
      // The loop stops at the shorter of bounds and buckets.
      for (std::size_t i = 0; i < f.upper_bounds.size() && i < s.buckets.size(); ++i) {
        appendSample(out, f, "_bucket", s, FormatValue(f.upper_bounds[i]),
                     FormatValue(static_cast<double>(s.buckets[i])));
      }
      // The string is built once and used for both the +Inf bucket and _count, since the
      // cumulative +Inf count is the total.
      std::string count = FormatValue(static_cast<double>(s.count));
      appendSample(out, f, "_bucket", s, "+Inf", count);
      appendSample(out, f, "_sum", s, "", FormatValue(s.sum));
      appendSample(out, f, "_count", s, "", count);
    }
  }
}

std::string TextFormat(const std::vector<Family>& families) {
  std::string out;
  WriteText(families, out);
  return out;
}

}  // namespace pavlet::metrics
