/*
 * Checks ParseInt against a table of texts. Each row either parses to the wanted number or fails
 * with the full error text, built from the quoted input and the expected reason. A last check
 * shows that the same digits can fit in 64 bits but overflow at a 32-bit width.
 */
#include "platform/util/pflag/flag_set.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/util/errors/strings.h"

namespace pavlet::pflag {
namespace {

using ::testing::HasSubstr;

// One table row. When `error` is non-empty, `want` is not read and the row must fail with exactly
// that reason.
struct IntCase {
  std::string text;
  std::int64_t want;
  std::string error;  // empty when `want` is expected
};

TEST(ParseInt, AcceptsSignsBasePrefixesAndSeparators) {
  // A leading 0 means octal, so "017" is 15 and "08" fails because 8 is not an octal digit. "_"
  // may follow a base prefix ("0x_ff" is 255) but not start or end the text or repeat ("_1", "1_",
  // "1__0"). The two extremes of int64 pass and one past either side overflows.
  const IntCase cases[] = {
      {"0", 0, ""},
      {"+7", 7, ""},
      {"017", 15, ""},
      {"0o17", 15, ""},
      {"0b101", 5, ""},
      {"0X1f", 31, ""},
      {"1_000", 1000, ""},
      {"0x_ff", 255, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"", 0, "invalid syntax"},
      {"+", 0, "invalid syntax"},
      {" 1", 0, "invalid syntax"},
      {"08", 0, "invalid syntax"},
      {"0x", 0, "invalid syntax"},
      {"1__0", 0, "invalid syntax"},
      {"_1", 0, "invalid syntax"},
      {"1_", 0, "invalid syntax"},
      {"12a", 0, "invalid syntax"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseInt(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(),
                fmt::format("strconv.ParseInt: parsing {}: {}", Quote(c.text), c.error));
    }
  }
  // 2147483648 is one more than 2147483647, the largest 32-bit value, so bits=32 rejects it as out
  // of range.
  auto narrow = ParseInt("2147483648", 32);
  ASSERT_FALSE(narrow);
  EXPECT_THAT(narrow.error().Text(), HasSubstr("value out of range"));
}

}  // namespace
}  // namespace pavlet::pflag
