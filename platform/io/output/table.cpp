/*
 * Renders the rows of a TableFormatter as a bordered, left-aligned text table. Render checks for
 * rows and for the pretty format, then sizes a Renderer to the longest of header, footer and rows.
 * It measures every line of every cell with DisplayWidth and then writes borders and lines in
 * order into one string. All Measure calls must come before any Border or Line call, because both
 * read the final column widths and Line's padding would underflow otherwise.
 */
#include "platform/io/output/table.h"

#include <algorithm>
#include <string_view>

#include "platform/io/output/errors.h"
#include "platform/io/output/text_width.h"

namespace pavlet::output {
namespace {

using Row = std::vector<std::string>;

// Splits at every line feed, so "1\n22" gives {"1", "22"}, an empty cell gives one empty line, and
// a trailing line feed gives a final empty line. The views point into the cell, which must outlive
// them.
std::vector<std::string_view> splitLines(std::string_view cell) {
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t nl = cell.find('\n');
    lines.push_back(cell.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    cell.remove_prefix(nl + 1);
  }
}

class Renderer {
 public:
  // Widths start at zero, so a column whose texts are all empty stays zero wide but still gets its
  // two padding spaces.
  explicit Renderer(std::size_t columns) : widths_(columns, 0) {}

  void Measure(const Row& row) {
    // Short rows measure only the cells they have; missing cells add nothing to the width.
    for (std::size_t c = 0; c < row.size(); ++c) {
      for (std::string_view line : splitLines(row[c])) {
        widths_[c] = std::max(widths_[c], DisplayWidth(line));
      }
    }
  }

  void Border() {
    out_.push_back('+');
    for (std::size_t w : widths_) {
      // The width plus 2 matches the single space of padding that Line puts on each side of the
      // text.
      out_.append(w + 2, '-');
      out_.push_back('+');
    }
    out_.push_back('\n');
  }

  void Line(const Row& row) {
    // Sized by column count rather than row size, so the missing cells of a short row stay empty
    // vectors and print blank on every line.
    std::vector<std::vector<std::string_view>> cells(widths_.size());
    std::size_t height = 1;
    for (std::size_t c = 0; c < row.size(); ++c) {
      cells[c] = splitLines(row[c]);
      height = std::max(height, cells[c].size());
    }
    for (std::size_t l = 0; l < height; ++l) {
      out_.push_back('|');
      for (std::size_t c = 0; c < widths_.size(); ++c) {
        std::string_view text = l < cells[c].size() ? cells[c][l] : std::string_view();
        out_.push_back(' ');
        out_ += text;
        // Pads to the column width plus the right-hand space. For example, width 5 and text "b"
        // give 5 spaces. The count cannot go negative because Measure saw every line.
        out_.append(widths_[c] - DisplayWidth(text) + 1, ' ');
        out_.push_back('|');
      }
      out_.push_back('\n');
    }
  }

  // Moves the text out, so a renderer yields its table once.
  std::string Take() { return std::move(out_); }

 private:
  std::vector<std::size_t> widths_;
  std::string out_;
};

}  // namespace

TableFormatter& TableFormatter::Append(std::vector<std::string> cells) {
  rows_.push_back(std::move(cells));
  return *this;
}

TableFormatter& TableFormatter::SetHeader(std::vector<std::string> texts) {
  header_ = std::move(texts);
  return *this;
}

TableFormatter& TableFormatter::SetFooter(std::vector<std::string> texts) {
  footer_ = std::move(texts);
  return *this;
}

Result<std::string> TableFormatter::Render(Format f) const {
  // An empty table is a mistake of the caller, so it is reported even when
  // nothing would be printed.
  if (rows_.empty()) return Fail(ErrEmptyTable());
  if (f != PrettyFormat) return Fail(ErrUnsupportedFormat());

  // The column count is the longest of header, footer and any row, so short rows and a short
  // header are padded with blank cells.
  std::size_t columns = std::max(header_.size(), footer_.size());
  for (const Row& row : rows_) columns = std::max(columns, row.size());

  Renderer r(columns);
  r.Measure(header_);
  r.Measure(footer_);
  for (const Row& row : rows_) r.Measure(row);

  r.Border();
  if (!header_.empty()) {
    r.Line(header_);
    r.Border();
  }
  for (const Row& row : rows_) r.Line(row);
  r.Border();
  if (!footer_.empty()) {
    r.Line(footer_);
    r.Border();
  }
  return r.Take();
}

}  // namespace pavlet::output
