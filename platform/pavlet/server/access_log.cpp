/*
 * Middleware that writes one access-log line per request in the common log format: client host,
 * user, time, request line, status and body bytes. It wraps the response writer in
 * RecordingWriter, awaits the next handler and then builds the line from the request and the
 * recorded values. Helpers format the time, strip the port from the client address and escape the
 * target.
 */
#include "platform/pavlet/server/access_log.h"

#include <fmt/format.h>
#include <time.h>

#include "platform/util/errors/strings.h"

namespace pavlet::server {

namespace {

// Passes everything through to the transport's writer and remembers what
// the log line needs: the status and the body bytes that went out.
class RecordingWriter final : public http::ResponseWriter {
 public:
  explicit RecordingWriter(http::ResponseWriter& inner) : inner_(inner) {}

  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // Only the first status counts; later calls are still passed through.
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  Result<std::size_t> Write(std::string_view data) override {
    // A body written with no header set means status 200, as the same rule applies to all three
    // write paths.
    if (status_ == 0) status_ = 200;
    Result<std::size_t> n = inner_.Write(data);
    // Only bytes the inner writer reports as written are counted; a failed write adds nothing.
    if (n) size_ += *n;
    return n;
  }
  Result<std::size_t> WriteStable(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    Result<std::size_t> n = inner_.WriteStable(data);
    if (n) size_ += *n;
    return n;
  }
  Result<std::size_t> WriteShared(std::shared_ptr<const std::string> data) override {
    if (status_ == 0) status_ = 200;
    Result<std::size_t> n = inner_.WriteShared(std::move(data));
    if (n) size_ += *n;
    return n;
  }
  asio::awaitable<Error> Flush() override { return inner_.Flush(); }
  asio::awaitable<Result<std::unique_ptr<http::TakenConn>>> Hijack() override { return hijack(); }
  bool CanHijack() const override { return inner_.CanHijack(); }

  int status() const {
    if (status_ != 0) return status_;
    // A handler that took the connection without writing a status logs 101, and one that wrote
    // nothing logs 200.
    return hijacked_ ? 101 : 200;
  }
  std::size_t size() const { return size_; }

 private:
  asio::awaitable<Result<std::unique_ptr<http::TakenConn>>> hijack() {
    Result<std::unique_ptr<http::TakenConn>> conn = co_await inner_.Hijack();
    // Marks success only, so a failed hijack keeps the 200 default.
    if (conn) hijacked_ = true;
    co_return conn;
  }

  http::ResponseWriter& inner_;
  int status_ = 0;
  std::size_t size_ = 0;
  bool hijacked_ = false;
};

std::string logTarget(const http::Request& req) {
  // An HTTP/2 CONNECT logs its authority, as it has no path.
  if (req.method == "CONNECT" && req.proto == "HTTP/2.0") return req.host;
  // The raw target is preferred; otherwise path and query are joined again, e.g. "/a" and "x=1"
  // give "/a?x=1".
  if (!req.target.empty()) return req.target;
  std::string t = req.raw_path;
  if (!req.raw_query.empty()) t += "?" + req.raw_query;
  return t;
}

std::string buildLine(const http::Request& req, std::chrono::system_clock::time_point at,
                      const RecordingWriter& rec) {
  // A request with no user logs "-".
  return fmt::format("{} - {} [{}] \"{} {} {}\" {} {}\n", LogHost(req.remote_addr),
                     req.user.empty() ? std::string("-") : req.user, FormatLogTime(at), req.method,
                     EscapeLogTarget(logTarget(req)), req.proto, rec.status(), rec.size());
}

asio::awaitable<void> serveLogged(http::Handler next, Writer* out, http::Request& req,
                                  http::ResponseWriter& w) {
  std::chrono::system_clock::time_point at = req.received;
  // An unset receive time falls back to now; either way the time is taken before the handler runs,
  // so the line shows the start.
  if (at == std::chrono::system_clock::time_point{}) at = std::chrono::system_clock::now();
  RecordingWriter rec(w);
  // Written only after the handler finishes; the result of the log write is dropped, so logging
  // never fails the request.
  co_await next(req, rec);
  (void)out->Write(buildLine(req, at, rec));
}

}  // namespace

std::string EscapeLogTarget(std::string_view target) {
  std::string q = Quote(target);
  // Quote's escapes are exactly the ones the line needs; only its enclosing
  // quotes are the line's own.
  return q.substr(1, q.size() - 2);
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The cache is keyed by whole seconds and thread_local, so lines in the same second reuse the
  // text without locking.
  time_t secs = std::chrono::system_clock::to_time_t(t);
  // Lines come many to the second: the last second's text is kept per thread.
  thread_local time_t last_secs = -1;
  thread_local std::string last_text;
  if (secs == last_secs) return last_text;
  struct tm tm {};
  localtime_r(&secs, &tm);
  // tm_gmtoff is in seconds; an offset of -19800 s is -330 minutes, giving sign '-', then 05 and
  // 30, so "-0530".
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // Month names by hand: strftime's %b follows the locale.
  last_text = fmt::format("{:02}/{}/{:04}:{:02}:{:02}:{:02} {}{:02}{:02}", tm.tm_mday, kMonths[tm.tm_mon],
                          tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  last_secs = secs;
  return last_text;
}

std::string LogHost(std::string_view addr) {
  // "ip:port" or "[ip]:port"; anything else is shown whole.
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    // "[::1]:8080" gives "::1"; a missing port or stray bracket after the ']' shows the address
    // whole.
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':' &&
        addr.find_first_of("[]", close + 1) == std::string_view::npos) {
      return std::string(addr.substr(1, close - 1));
    }
    return std::string(addr);
  }
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

http::Middleware AccessLogMiddleware(Writer& out) {
  // Keeps a pointer to out, which must outlive the middleware and every request it serves.
  return [out = &out](http::Handler next) -> http::Handler {
    return [next = std::move(next), out](http::Request& req, http::ResponseWriter& w) {
      // Passes next by value, so each request's coroutine owns its own copy of the handler.
      return serveLogged(next, out, req, w);
    };
  };
}

}  // namespace pavlet::server
