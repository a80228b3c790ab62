/*
 * Holds the header container's case-insensitive lookups and edits, the table of status reason
 * phrases, and percent-decoding for paths. Headers scans a flat vector of name/value pairs on
 * every call, so each lookup costs time in proportion to the field count. Lookups return views
 * into the stored strings, and any Set, Add, Del or clear can invalidate them. PathUnescape uses
 * HexValue to decode each escape and stops at the first malformed one.
 */
#include <algorithm>

#include "platform/http/http.h"
#include "platform/util/errors/strings.h"

namespace pavlet::http {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  // A missing name and a header present with an empty value both yield an empty view; use Has to
  // tell them apart.
  return {};
}

// Values come back in the order they were stored, so repeated headers keep the sequence they
// arrived in.
std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The first occurrence keeps its place, so a replaced header does not move.
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->second.assign(value);
  // Only entries after the kept one are scanned, so for [A:1, B:2, a:3], Set("A","9") leaves [A:9,
  // B:2].
  auto rest = std::remove_if(first + 1, fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Duplicates are allowed; a later Get still returns the earliest value of that name.
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // An unknown code yields empty text, which StatusLine replaces with a generic phrase.
    default: return "";
  }
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Any character that is not a hex digit gives -1, which PathUnescape treats as a bad escape.
  return -1;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The check rejects a '%' with fewer than two characters after it, such as "%4" at the end.
    // Given that "%41" has size 3, i+2 equals 2 and passes.
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      // substr clamps at the end of the input, so a short tail like "%4" is quoted whole.
      std::string_view bad = s.substr(i, 3);
      return Fail(Error::Plain(fmt::format("invalid URL escape {}", Quote(bad))));
    }
    // For "a%2Fb" this appends 2*16+15 = 47 ('/'), giving "a/b". A '+' is left as it is.
    out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace pavlet::http
