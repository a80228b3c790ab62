// A text table as a command result.
//
// Only the pretty format has a table form. Layout, with every cell aligned
// left and nothing wrapped:
//   +------+----+
//   | name | id |     heading, when set, then a border line
//   +------+----+
//   | a    | 1  |     one line per row; no lines between rows
//   +------+----+
//   | f    |    |     footer, when set, then a border line
//   +------+----+
// A column is as wide as its widest text in display columns (text_width.h):
// cells, heading and footer alike. A cell with line feeds counts by its
// widest line and makes its row as tall as its number of lines; the other
// cells of that row continue blank. Missing cells of short rows are blank.
//
// Render: a table without rows fails with ErrEmptyTable() whatever the
// format; any format but PrettyFormat fails with ErrUnsupportedFormat().
// Building a table is not thread-safe; rendering a finished one is.
#pragma once

#include <string>
#include <vector>

#include "platform/io/output/formatter.h"

namespace pavlet::output {

class TableFormatter final : public Formatter {
 public:
  // These return the formatter itself so that calls can be chained.
  TableFormatter& Append(std::vector<std::string> cells);
  TableFormatter& SetHeader(std::vector<std::string> texts);
  TableFormatter& SetFooter(std::vector<std::string> texts);
  // Cells, heading and footer are always aligned left; this states it at the
  // call site and keeps the interface of tools that share the module.
  TableFormatter& SetLeftAlignment() { return *this; }

  Result<std::string> Render(Format f) const override;

 private:
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> header_;
  std::vector<std::string> footer_;
};

inline TableFormatter NewTableFormatter() {
  return TableFormatter();
}

}  // namespace pavlet::output
