// The Prometheus text exposition format, version 0.0.4.
//
// Per family: "# HELP name text" (backslash and line feed escaped), "# TYPE
// name counter|gauge|histogram|untyped", then one line per series:
// name{label="value",...} value. Label values escape backslash, double quote
// and line feed. A histogram series becomes name_bucket lines with an "le"
// label per bound and "+Inf", then name_sum and name_count. The families are
// written in the order given (Registry::Gather sorts them).
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/util/metrics/metrics.h"

namespace pavlet::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// Appends the families to `out`.
void WriteText(const std::vector<Family>& families, std::string& out);
std::string TextFormat(const std::vector<Family>& families);

// A sample value as the format has it: "NaN", "+Inf", "-Inf"; integers up to
// 2^53 in plain digits; anything else in the shortest form that reads back
// as the same double ("0.005", "1.8446744073709552e+19").
std::string FormatValue(double v);

}  // namespace pavlet::metrics
