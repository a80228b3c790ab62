#include "platform/pavlet/server/router.h"

#include <algorithm>

#include "platform/pavlet/server/api.h"
#include "platform/pavlet/server/connection_dialer.h"
#include "platform/pavlet/server/index.h"
#include "platform/pavlet/server/metrics.h"
#include "platform/pavlet/server/proxy.h"
#include "platform/pavlet/server/reply.h"
#include "platform/pavlet/server/static.h"

namespace pavlet::server {

namespace {

// Matches pieces[i..] against path[pos..]. A variable is greedy over one
// segment, but gives characters back when the literal after it needs them.
// A variable's value is stored only once the rest matched: with two
// variables in one segment the trials grow with the square of its length,
// and a copy per trial made that a cube (seconds for an 8 KiB path).
template <class Piece>
bool matchPieces(const std::vector<Piece>& pieces, std::size_t i, std::string_view path, std::size_t pos,
                 bool whole, std::map<std::string, std::string>& vars) {
  if (i == pieces.size()) return !whole || pos == path.size();
  const Piece& p = pieces[i];
  if (!p.var) {
    if (path.substr(pos, p.text.size()) != p.text) return false;
    return matchPieces(pieces, i + 1, path, pos + p.text.size(), whole, vars);
  }
  std::size_t end = path.find('/', pos);
  if (end == std::string_view::npos) end = path.size();
  for (std::size_t n = end - pos; n >= 1; --n) {
    if (matchPieces(pieces, i + 1, path, pos + n, whole, vars)) {
      vars.try_emplace(p.text, path.substr(pos, n));
      return true;
    }
  }
  return false;
}

// Splits a pattern into literal text and "{name}" pieces. A brace without
// its partner is literal text: patterns come from our own code, and an odd
// one should match what it says rather than something else.
std::vector<Route::Piece> parsePattern(std::string_view p) {
  std::vector<Route::Piece> out;
  auto literal = [&out](std::string_view s) {
    if (s.empty()) return;
    if (!out.empty() && !out.back().var) {
      out.back().text += s;
    } else {
      out.push_back({false, std::string(s)});
    }
  };
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t open = p.find('{', i);
    if (open == std::string_view::npos) break;
    std::size_t close = p.find('}', open);
    if (close == std::string_view::npos || close == open + 1) break;
    literal(p.substr(i, open - i));
    out.push_back({true, std::string(p.substr(open + 1, close - open - 1))});
    i = close + 1;
  }
  literal(p.substr(i));
  return out;
}

}  // namespace

Route::Route(std::string pattern, bool prefix)
    : pattern_(std::move(pattern)), prefix_(prefix), pieces_(parsePattern(pattern_)) {}

Route::~Route() = default;

Route& Route::Methods(std::vector<std::string> methods) {
  methods_ = std::move(methods);
  return *this;
}

Route& Route::Handler(http::Handler handler) {
  handler_ = std::move(handler);
  return *this;
}

Mux& Route::Subrouter() {
  if (!sub_) sub_.reset(new Mux(pattern_));
  return *sub_;
}

bool Route::match(const http::Request& req, RouteMatch& m) const {
  std::map<std::string, std::string> vars;
  if (!matchPieces(pieces_, 0, req.path, 0, !prefix_, vars)) return false;
  if (!methods_.empty() && std::find(methods_.begin(), methods_.end(), req.method) == methods_.end()) {
    // Matching goes on; a later route that holds still wins.
    m.method_mismatch = true;
    return false;
  }
  if (sub_) return sub_->match(req, m);
  m.handler = &handler_;
  m.vars = std::move(vars);
  m.method_mismatch = false;
  return true;
}

Route& Mux::Path(std::string_view pattern) {
  routes_.emplace_back(new Route(base_ + std::string(pattern), false));
  return *routes_.back();
}

Route& Mux::PathPrefix(std::string_view pattern) {
  routes_.emplace_back(new Route(base_ + std::string(pattern), true));
  return *routes_.back();
}

bool Mux::match(const http::Request& req, RouteMatch& m) const {
  for (const auto& r : routes_) {
    if (r->match(req, m)) return true;
  }
  return false;
}

RouteMatch Mux::Match(const http::Request& req) const {
  RouteMatch m;
  match(req, m);
  return m;
}

http::Handler Mux::AsHandler() {
  std::shared_ptr<const Mux> self = shared_from_this();
  // Not a coroutine itself: the coroutine gets its own copy of `self`, so it
  // never refers to this lambda, which the caller may copy or drop.
  return [self](http::Request& req, http::ResponseWriter& w) { return serve(self, req, w); };
}

asio::awaitable<void> Mux::serve(std::shared_ptr<const Mux> self, http::Request& req,
                                 http::ResponseWriter& w) {
  std::string canonical = CanonicalPath(req.path);
  if (canonical != req.path) {
    if (req.path.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      writeError(w, 400, "400 bad request");
      co_return;
    }
    std::string location = EscapePath(canonical);
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    w.Header().Set("Location", location);
    w.WriteHeader(301);
    co_return;
  }
  RouteMatch m = self->Match(req);
  if (m.handler == nullptr) {
    if (m.method_mismatch) {
      w.WriteHeader(405);
    } else {
      writeError(w, 404, kPageNotFound);
    }
    co_return;
  }
  if (!*m.handler) {
    writeError(w, 404, kPageNotFound);
    co_return;
  }
  req.vars = std::move(m.vars);
  co_await (*m.handler)(req, w);
}

Result<RouteTree> Router(io::Logger& log, config::IStateManager& state, const config::ServerConfig& conf,
                         const Bundle& bundle) {
  const std::string& base = conf.BaseURL;
  std::string baseWithoutLastSlash =
      base.size() > 1 && base.ends_with('/') ? base.substr(0, base.size() - 1) : base;

  Result<http::Handler> index = IndexHandler(conf, {}, bundle);
  if (!index) return Fail(index.error());

  http::Handler api = APIHandler(base + "api", log, state, conf);
  std::function<void()> clean = [] {};
#ifndef PAVLET_BENCH_NO_REQUEST_METRICS
  if (Error e = RegisterRequestsTotal()) return Fail(e);
  api = httpCounterPromMiddleware(httpDurationPromMiddleware(std::move(api)));
  clean = [] { UnregisterRequestsTotal(); };
#endif

  auto mux = Mux::New();
  mux->PathPrefix(base + "api").Handler(std::move(api));
  // Every method: the proxy answers a non-GET itself, after dialing.
  mux->Path(base + "proxy").Handler(
      ProxyHandler(log, std::make_shared<ConnectionDialer>(), state, conf, kClientPingTimeout));
  mux->PathPrefix(base + "dist").Handler(StaticHandler(bundle, base + "dist/"));
  mux->PathPrefix(baseWithoutLastSlash).Handler(std::move(*index));
  return RouteTree{mux->AsHandler(), std::move(clean)};
}

std::string CanonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view s : segs) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace pavlet::server
