/*
 * Checks TableFormatter's pretty rendering against exact strings. The cases cover padding,
 * zero-width columns, short rows, multi-line cells, and columns sized by display width for wide
 * and combining characters. Further tests check that Render reports an empty table before it
 * checks the format, and check DisplayWidth on its own across wide, zero-width, control and
 * invalid text.
 */
#include "platform/io/output/table.h"

#include <gtest/gtest.h>

#include "platform/io/output/errors.h"
#include "platform/io/output/text_width.h"

namespace pavlet::output {
namespace {

// Marks the test failed when Render fails, but still returns "" so the following comparison runs
// and shows the output.
std::string render(const TableFormatter& t) {
  auto got = t.Render(PrettyFormat);
  EXPECT_TRUE(got.has_value()) << got.error().Text();
  return got.value_or("");
}

TEST(Table, OneRowWithoutHeading) {
  TableFormatter t;
  t.Append({"zorbelPavletConfig", "/etc/zorbel/zorbel-pavlet.hcl"});
  // Each border segment is the cell's length plus two padding dashes: 18 + 2 = 20 and 29 + 2 = 31.
  std::string border = "+" + std::string(20, '-') + "+" + std::string(31, '-') + "+\n";
  EXPECT_EQ(render(t), border + "| zorbelPavletConfig | /etc/zorbel/zorbel-pavlet.hcl |\n" + border);
}

TEST(Table, EmptyCellGivesZeroWidthColumn) {
  TableFormatter t;
  t.Append({"zorbelPavletConfig", ""});
  // The empty second cell gives a zero-width column, so its segment is only the two padding
  // dashes.
  std::string border = "+" + std::string(20, '-') + "+--+\n";
  EXPECT_EQ(render(t), border + "| zorbelPavletConfig |  |\n" + border);
}

TEST(Table, HeadingFooterShortRowsAndMultiLineCells) {
  TableFormatter t;
  t.SetHeader({"name", "id"})
      .SetFooter({"total", "2"})
      .SetLeftAlignment()
      .Append({"alpha", "1\n22\n3"})
      .Append({"b"});
  // The three-line id cell makes the first row three lines tall with a blank name below "alpha",
  // and "b" gets a blank id cell.
  EXPECT_EQ(render(t),
            "+-------+----+\n"
            "| name  | id |\n"
            "+-------+----+\n"
            "| alpha | 1  |\n"
            "|       | 22 |\n"
            "|       | 3  |\n"
            "| b     |    |\n"
            "+-------+----+\n"
            "| total | 2  |\n"
            "+-------+----+\n");
}

TEST(Table, WideAndCombiningCharactersCountByDisplayWidth) {
  TableFormatter t;
  t.SetHeader({"k", "v"}).Append({"日本", "e\u0301"}).Append({"ab", "xy"});
  // Two wide characters make the first column 4 wide, so "k" and "ab" are padded to it. The
  // accented e counts 1 against "xy"'s 2, so it gets two trailing spaces.
  EXPECT_EQ(render(t),
            "+------+----+\n"
            "| k    | v  |\n"
            "+------+----+\n"
            "| 日本 | e\u0301  |\n"
            "| ab   | xy |\n"
            "+------+----+\n");
}

TEST(Table, EmptyTableFailsBeforeTheFormatIsLookedAt) {
  TableFormatter empty;
  empty.SetHeader({"a", "b"});
  // A header alone does not count as rows, so even the pretty format fails here.
  for (Format f : {JSONFormat, PrettyFormat, QuietFormat}) {
    auto got = empty.Render(f);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrEmptyTable()));
  }
  TableFormatter full;
  full.Append({"a"});
  // With a row present, only the two formats without a table form fail.
  for (Format f : {JSONFormat, QuietFormat}) {
    auto got = full.Render(f);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrUnsupportedFormat()));
  }
}

TEST(DisplayWidth, Table) {
  struct Case {
    std::string text;
    std::size_t want;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"日本", 4},
      {"한국어", 6},
      {"ＡＢ", 4},             // fullwidth forms
      {"😀", 2},                // emoji presentation is wide
      {"e\u0301", 1},          // combining acute accent
      {"a\u200Bb\u200Dc", 3},  // zero-width space and joiner
      {"\u00AD", 1},           // the soft hyphen is shown
      {"\u2500\u00E9", 2},     // ambiguous width counts 1
      {"\x01\t", 0},           // control characters take no column
      {"a\xff", 2},            // an invalid byte prints as one replacement
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace pavlet::output
