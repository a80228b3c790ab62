// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>

namespace pavlet {

// The text in double quotes with Go-style backslash escapes: \" \\ \a \b \f
// \n \r \t \v, \xNN for bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN
// for other non-printable runes. This is the "%q" of our messages.
std::string Quote(std::string_view s);

// Decodes one UTF-8 rune at s[i]; returns the rune and sets `len` to the
// bytes used. An invalid sequence yields 0xFFFD with len 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len);
void AppendUTF8(std::string& out, char32_t r);

bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string_view TrimSpace(std::string_view s);

}  // namespace pavlet
