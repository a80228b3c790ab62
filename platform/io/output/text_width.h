// Display width of text on a terminal, in columns.
//
// Wide and fullwidth East Asian characters count 2; nonspacing and enclosing
// marks, format characters and other zero-width characters count 0; control
// characters count 0; everything else, including ambiguous-width characters
// and the replacement for invalid UTF-8 bytes, counts 1. Pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace pavlet::output {

int RuneWidth(char32_t r);
std::size_t DisplayWidth(std::string_view text);

}  // namespace pavlet::output
