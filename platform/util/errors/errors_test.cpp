/*
 * Tests Error's empty state, plain and system messages, the verbose stack format and its ordering,
 * cause and identity checks, the frame cap, and Quote's escapes. MakeLeaf and Recurse are kept out
 * of line so that their frames appear in captured stacks.
 */
#include "platform/util/errors/errors.h"

#include <algorithm>
#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/util/errors/strings.h"

namespace pavlet {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The line of MakeLeaf's body, where Error::New is called; the verbose form must name it as
// file:line.
const int kLeafLine = __LINE__ + 1;
// Disabling sibling calls keeps MakeLeaf from jumping into Error::New, so MakeLeaf remains on the
// stack as the first captured frame.
[[gnu::noinline, gnu::optimize("no-optimize-sibling-calls")]] Error MakeLeaf() { return Error::New("leaf failed"); }

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  // Wrapping or stacking an empty error yields an empty error, which tests false.
  EXPECT_FALSE(e.Wrap("x"));
  EXPECT_FALSE(e.WithStack());
}

TEST(Error, PlainPrintsMessageOnly) {
  Error e = Error::Plain("unknown flag: --nope");
  EXPECT_EQ(e.Text(), "unknown flag: --nope");
  // Plain captures no frames, so Verbose equals Text.
  EXPECT_EQ(e.Verbose(), "unknown flag: --nope");
}

TEST(Error, VerboseHasReadableFramesWithFileAndLine) {
  Error e = MakeLeaf();
  std::string v = e.Verbose();
  EXPECT_THAT(v, StartsWith("leaf failed\n"));
  // The first frame is the function that made the error, then a tab, the
  // source file and the line of the call.
  EXPECT_THAT(v, HasSubstr("pavlet::(anonymous namespace)::MakeLeaf()\n\t"));
  EXPECT_THAT(v, HasSubstr("errors_test.cpp:" + std::to_string(kLeafLine)));
}

TEST(Error, WrapKeepsCauseAndOrdersVerboseForm) {
  Error cause = Error::Sys(ENOENT, "open", "/nope");
  Error wrapped = cause.Wrap("could not read config file /nope");
  EXPECT_EQ(wrapped.Text(), "could not read config file /nope: open /nope: no such file or directory");
  std::string v = wrapped.Verbose();
  // Each message is followed by '\n' because its frames come next; root-first order puts the cause
  // before the outer message.
  auto causePos = v.find("open /nope: no such file or directory\n");
  auto msgPos = v.find("\ncould not read config file /nope\n");
  ASSERT_NE(causePos, std::string::npos);
  ASSERT_NE(msgPos, std::string::npos);
  EXPECT_LT(causePos, msgPos);
  EXPECT_EQ(wrapped.Errno(), ENOENT);
  // Has finds the cause among the layers; Is is false because Wrap made a new layer.
  EXPECT_TRUE(wrapped.Has(cause));
  EXPECT_FALSE(wrapped.Is(cause));
}

TEST(Error, WithStackKeepsTextAndAddsFrames) {
  Error plain = Error::Plain("boom");
  Error traced = plain.WithStack();
  EXPECT_EQ(traced.Text(), "boom");
  // The WithStack layer adds frames after the root message but adds no message of its own.
  EXPECT_THAT(traced.Verbose(), StartsWith("boom\n"));
  EXPECT_THAT(traced.Verbose(), HasSubstr("errors_test.cpp"));
}

[[gnu::noinline]] std::string Recurse(int n) {
  if (n == 0) return Error::New("deep").Verbose();
  std::string v = Recurse(n - 1);
  // Appending keeps each level's frame on the stack, so the recursion really is deeper than the
  // cap.
  v += "";  // keeps the call from being a tail call
  return v;
}

TEST(Error, AtMost32Frames) {
  std::string v = Recurse(100);
  // Each printed frame contains exactly one tab, so the tab count equals kMaxFrames when none of
  // the 32 is filtered.
  EXPECT_EQ(std::count(v.begin(), v.end(), '\t'), 32);
}

TEST(Quote, GoStyleEscapes) {
  // Each case pairs an input with its expected quoted form: named escapes, control bytes, an
  // invalid byte, and multi-byte runes that are kept or escaped.
  struct Case { std::string in, out; } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"h\xc3\xa9 \xe2\x80\xa8", "\"h\xc3\xa9 \\u2028\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pavlet
