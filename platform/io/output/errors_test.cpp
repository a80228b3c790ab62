/*
 * Tests the Error record's rendering in each format and its HTML-safe JSON, and checks that
 * records and fixed errors compare by identity rather than by text.
 */
#include "platform/io/output/errors.h"

#include <gtest/gtest.h>

namespace pavlet::output {
namespace {

TEST(ErrorRecord, RendersInEachFormat) {
  Error boom("boom");
  EXPECT_EQ(boom.Render(PrettyFormat).value_or("?"), "✘ boom\n");
  EXPECT_EQ(boom.Render(JSONFormat).value_or("?"), "{\n  \"message\": \"boom\"\n}\n");
  // 7 is no enumerator and falls to the default branch, like Quiet.
  for (Format f : {QuietFormat, static_cast<Format>(7)}) {
    auto got = boom.Render(f);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrUnsupportedFormat()));
  }
}

TEST(ErrorRecord, JsonIsHtmlSafe) {
  EXPECT_EQ(Error("a & <b>").Render(JSONFormat).value_or("?"),
            "{\n  \"message\": \"a \\u0026 \\u003cb\\u003e\"\n}\n");
}

TEST(ErrorRecord, KeepsItsIdentityAsAnError) {
  static const Error fixed("Changes aborted");
  const pavlet::Error& e = fixed.AsError();
  EXPECT_EQ(e.Text(), "Changes aborted");
  EXPECT_EQ(e.Verbose(), "Changes aborted");  // no call stack
  EXPECT_TRUE(fixed.AsError().Is(e));
  // A copy carries the same error value, so it matches the original.
  Error copy = fixed;
  EXPECT_TRUE(copy.AsError().Is(e));
  // Same text, different record: a different error.
  EXPECT_FALSE(Error("Changes aborted").AsError().Is(e));
}

TEST(FixedErrors, TextsAndIdentity) {
  EXPECT_EQ(ErrUnsupportedFormat().Text(), "Unsupported Format");
  EXPECT_EQ(ErrEmptyTable().Text(), "Failed to render empty table");
  EXPECT_TRUE(ErrEmptyTable().Is(ErrEmptyTable()));
  EXPECT_FALSE(ErrEmptyTable().Is(ErrUnsupportedFormat()));
  // A fresh error with the same text is a different error.
  EXPECT_FALSE(pavlet::Error::Plain("Unsupported Format").Is(ErrUnsupportedFormat()));
}

}  // namespace
}  // namespace pavlet::output
