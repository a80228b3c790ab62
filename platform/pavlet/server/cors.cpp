/*
 * Implements the CORS middleware. serveCors sorts each request into one of two paths: a preflight,
 * which preflightHeaders answers on the spot, or any other request, which actualRequest decorates
 * before it is passed to the next handler. Both helpers upper-case the method and compare it
 * against the same fixed list. ParseRequestedHeaders turns the requested header list into the
 * names that are echoed back.
 */
#include "platform/pavlet/server/cors.h"

#include <array>

#include "platform/util/errors/strings.h"

namespace pavlet::server {

namespace {

constexpr std::array<std::string_view, 6> kAllowedMethods = {"HEAD", "GET", "POST", "PUT", "PATCH", "DELETE"};
// The preflight cache lifetime in seconds, which is 12 hours.
constexpr std::string_view kMaxAge = "43200";

// Expects an already upper-cased method, because the list holds only upper-case names.
bool methodAllowed(std::string_view upper) {
  for (std::string_view m : kAllowedMethods) {
    if (m == upper) return true;
  }
  return false;
}

bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

void preflightHeaders(const http::Request& req, http::Headers& h) {
  // All three Vary values go out on every preflight, refused or not, because the answer depends on
  // all three request headers.
  h.Add("Vary", "Origin");
  h.Add("Vary", "Access-Control-Request-Method");
  h.Add("Vary", "Access-Control-Request-Headers");
  std::string_view origin = req.headers.Get("Origin");
  if (origin.empty()) return;
  std::string method = ToUpper(req.headers.Get("Access-Control-Request-Method"));
  // OPTIONS is accepted as a requested method even though kAllowedMethods lacks it. Any other
  // method outside the list leaves only the Vary values.
  if (method != "OPTIONS" && !methodAllowed(method)) return;
  std::vector<std::string> names = ParseRequestedHeaders(req.headers.Get("Access-Control-Request-Headers"));
  h.Set("Access-Control-Allow-Origin", origin);
  // The upper-cased requested method is echoed back; for example, "delete" becomes "DELETE".
  h.Set("Access-Control-Allow-Methods", method);
  if (!names.empty()) {
    std::string joined;
    for (const std::string& n : names) {
      // Names are joined with ", "; for example, {"Content-Type", "X-Custom"} gives "Content-Type,
      // X-Custom".
      if (!joined.empty()) joined += ", ";
      joined += n;
    }
    h.Set("Access-Control-Allow-Headers", joined);
  }
  h.Set("Access-Control-Allow-Credentials", "true");
  h.Set("Access-Control-Max-Age", kMaxAge);
}

void actualRequest(const http::Request& req, http::ResponseWriter& w) {
  // A plain OPTIONS request, one without a requested method, gets no CORS headers at all, not even
  // Vary.
  if (req.method == "OPTIONS") return;
  http::Headers& h = w.Header();
  h.Add("Vary", "Origin");
  std::string_view origin = req.headers.Get("Origin");
  if (origin.empty() || !methodAllowed(ToUpper(req.method))) return;
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Credentials", "true");
}

// Takes `next` by value so the coroutine frame owns its copy.
asio::awaitable<void> serveCors(http::Handler next, http::Request& req, http::ResponseWriter& w) {
  if (req.method == "OPTIONS" && !req.headers.Get("Access-Control-Request-Method").empty()) {
    preflightHeaders(req, w.Header());
    // Whatever the verdict, the reply is a bare 200: a browser reads a
    // refusal from the missing allow headers, not from the status.
    w.WriteHeader(200);
    co_return;
  }
  actualRequest(req, w);
  co_await next(req, w);
}

}  // namespace

std::vector<std::string> ParseRequestedHeaders(std::string_view value) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < value.size()) {
    // A comma or a space each end an item, so "a, b" yields an empty item between the two
    // separators, which is dropped below.
    std::size_t j = value.find_first_of(", ", i);
    if (j == std::string_view::npos) j = value.size();
    std::string_view item = value.substr(i, j - i);
    std::string name;
    for (std::size_t k = 0; k < item.size(); ++k) {
      char c = item[k];
      if (isLetter(c)) {
        bool upper = k == 0 || item[k - 1] == '-' || item[k - 1] == '_';
        // Setting bit 0x20 lower-cases an ASCII letter and leaves a lower-case letter unchanged;
        // subtracting 'a' and adding 'A' then gives the upper case.
        char lower = static_cast<char>(c | 0x20);
        name += upper ? static_cast<char>(lower - 'a' + 'A') : lower;
      } else if (isDigit(c) || c == '-' || c == '_') {
        name += c;
      }
    }
    if (!name.empty()) out.push_back(std::move(name));
    // Steps past the separator; when j equals value.size(), this ends the loop.
    i = j + 1;
  }
  return out;
}

http::Middleware CorsMiddleware() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
      return serveCors(next, req, w);
    };
  };
}

}  // namespace pavlet::server
