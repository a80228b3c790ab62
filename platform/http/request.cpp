// Request-target parsing and the small response helpers both transports use.
#include <ctime>

#include "platform/http/conn.h"
#include "platform/util/errors/strings.h"

namespace pavlet::http {

namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  // A scheme starts with a letter; later characters may also be digits, '+', '-' or '.', so
  // "h2c+x" passes and a leading '2' is refused.
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Length of "scheme:" at the start of `s`, or 0.
std::size_t SchemeLength(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':') return i > 0 ? i + 1 : 0;
    if (!IsSchemeChar(s[i], i == 0)) return 0;
  }
  return 0;
}

Error BadTarget(std::string_view why) { return Error::Plain(std::string(why)); }

}  // namespace

// raw_path, raw_query and user are written before the path is decoded, so a failed decode leaves
// them set while req.path keeps its old value.
Error ParseTarget(Request& req) {
  std::string_view t = req.target;
  if (t.empty()) return BadTarget("empty request target");
  // Raw control bytes, DEL and space are refused before any form is chosen; escaped ones such as
  // %0D pass here and are caught after decoding.
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f || c == ' ') return BadTarget("invalid character in request target");
  }
  std::string_view path_and_query;
  // "*" is kept as the path for any method, and is checked before the origin form.
  if (t == "*") {
    path_and_query = t;
  } else if (t.front() == '/') {
    path_and_query = t;
  } else if (req.method == "CONNECT") {
    // Authority form: the target names a host and port, there is no path.
    return {};
  } else if (std::size_t n = SchemeLength(t); n > 0 && t.substr(n).starts_with("//")) {
    std::string_view rest = t.substr(n + 2);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    path_and_query = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // rfind takes the last '@', so an '@' inside the userinfo stays in it; only the part before
    // the first ':' is decoded as the user, and the password and host are not stored here.
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      auto user = PathUnescape(userinfo.substr(0, userinfo.find(':')));
      if (!user) return user.error();
      req.user = *user;
    }
  } else {
    return BadTarget("invalid request target");
  }

  // The query is everything after the first '?' and is kept escaped ("x=%41&y" stays as is); only
  // the path is decoded.
  std::size_t q = path_and_query.find('?');
  req.raw_path = std::string(path_and_query.substr(0, q));
  req.raw_query = q == std::string_view::npos ? std::string() : std::string(path_and_query.substr(q + 1));
  auto path = PathUnescape(req.raw_path);
  if (!path) return path.error();
  // A decoded CR or LF could otherwise reach a response header (the
  // Location of a redirect), and NUL means nothing in a path.
  if (path->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return BadTarget("invalid character in request path");
  }
  req.path = std::move(*path);
  return {};
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) {
    return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  }
  if (addr.is_v6()) {
    return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string(),
                       ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  // Every reply asks for the current second: the last one is kept per thread.
  thread_local std::time_t last_time = -1;
  thread_local std::string last_text;
  if (tt == last_time) return last_text;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // gmtime_r gives tm_wday 0 for Sunday and tm_mon 0 for January, matching these tables; tm_year
  // counts from 1900, so the epoch prints "Thu, 01 Jan 1970 00:00:00 GMT".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  last_text = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  last_time = tt;
  return last_text;
}

// Only the first 512 bytes are examined. HTML and XML signatures are matched after leading
// whitespace, the binary ones at byte 0. The first match wins, and an empty body falls through to
// text/plain.
std::string SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  std::size_t ws = head.find_first_not_of("\t\n\f\r ");
  std::string_view t = ws == std::string_view::npos ? std::string_view() : head.substr(ws);
  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : kHtml) {
    // Matches ignore case and need a following space or '>', so "<p>" matches, "<pre>" does not,
    // and "<BR>" is not taken for "<B". The size test guarantees that following byte exists.
    if (t.size() > sig.size() && EqualFold(t.substr(0, sig.size()), sig) &&
        (t[sig.size()] == ' ' || t[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (head.starts_with("\x1f\x8b\x08")) return "application/x-gzip";
  // Tab, LF, form feed, CR and ESC are allowed; any other byte below 0x20 marks the body as
  // binary.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// The name must be a non-empty run of token characters: "X-Custom_1" passes, while space, ':' and
// bytes above 0x7e fail.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// CR, LF and NUL become spaces rather than being dropped, so "/a\r\nSet-Cookie" becomes "/a
// Set-Cookie" and cannot start a new header line.
std::string CleanHeaderValue(std::string_view value) {
  std::string out(TrimSpace(value));
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// 1xx, 204 and 304 carry no body; every other value, even one outside 100..599, allows one.
bool StatusAllowsBody(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

}  // namespace pavlet::http
