// Path routing for the server's route tree and for the API sub-tree.
//
// A Mux holds routes tried in the order they were registered; the first one
// whose conditions all hold serves the request. A route matches the decoded
// request path either as a prefix (character by character, also inside a
// segment: "/api" takes "/api/ping", "/api" and "/apiary") or as the whole
// path. A pattern segment "{name}" takes one path segment of at least one
// character and hands it to the handler as Request::vars["name"]. A route
// may be limited to methods (compared exactly: "get" is not "GET") or carry
// a sub-mux, whose routes begin with the route's own pattern; a sub-mux
// holds only when one of its own routes does.
//
// Serving a request:
//   - first the path is brought into canonical form ("" becomes "/", a
//     leading "/" is added, "." and ".." are resolved, repeated slashes are
//     merged, a final "/" stays); when that changes it, the reply is 301 to
//     the canonical path with the query kept. A path that decodes to CR or
//     LF is answered 400 instead, so it never reaches a header;
//   - no route holds: 404 "404 page not found" (see reply.h), or 405 with an
//     empty body when some route failed on its method alone.
//
// A Mux is built on one thread before serving and only read afterwards;
// the handler it returns may then be called from any number of connection
// tasks at once. Building is not thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"
#include "platform/io/logger.h"
#include "platform/pavlet/bundle/bundle.h"
#include "platform/pavlet/config/server.h"
#include "platform/pavlet/config/state_manager.h"
#include "platform/util/errors/errors.h"

namespace pavlet::server {

namespace asio = boost::asio;

class Mux;
struct RouteMatch;

class Route {
 public:
  // Limits the route to these methods. Not combined with Subrouter().
  Route& Methods(std::vector<std::string> methods);
  Route& Handler(http::Handler handler);
  // A mux whose routes begin with this route's pattern (and are then matched
  // as prefixes or whole paths of their own). Created on the first call.
  Mux& Subrouter();

  struct Piece {
    bool var;
    std::string text;  // literal text, or the variable's name
  };

 private:
  friend class Mux;

  Route(std::string pattern, bool prefix);

 public:
  ~Route();

 private:
  bool match(const http::Request& req, RouteMatch& m) const;

  std::string pattern_;
  bool prefix_;
  std::vector<Piece> pieces_;
  std::vector<std::string> methods_;
  http::Handler handler_;
  std::unique_ptr<Mux> sub_;
};

// What matching found; internal, visible for the Mux and its tests.
struct RouteMatch {
  const http::Handler* handler = nullptr;
  std::map<std::string, std::string> vars;
  bool method_mismatch = false;
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  static std::shared_ptr<Mux> New() { return std::shared_ptr<Mux>(new Mux("")); }

  // A route holding when the whole path equals the pattern (after this mux's
  // own prefix, for a sub-mux).
  Route& Path(std::string_view pattern);
  // A route holding when the path begins with the pattern.
  Route& PathPrefix(std::string_view pattern);

  // The handler that canonicalises, matches and dispatches. Keeps the mux
  // alive. Only for a mux made by New().
  http::Handler AsHandler();

  // Matching alone: the handler that would serve `req` (nullptr if none)
  // with its path variables, or why none holds.
  RouteMatch Match(const http::Request& req) const;

 private:
  friend class Route;
  explicit Mux(std::string base) : base_(std::move(base)) {}
  bool match(const http::Request& req, RouteMatch& m) const;
  static asio::awaitable<void> serve(std::shared_ptr<const Mux> self, http::Request& req,
                                     http::ResponseWriter& w);

  std::string base_;
  std::vector<std::unique_ptr<Route>> routes_;
};

// The top of the route tree, below BaseURL, tried in this order:
//   BaseURL + "api"    prefix      the API sub-tree (api.h), inside the
//                                  request counter and duration middlewares
//                                  (metrics.h)
//   BaseURL + "proxy"  whole path  the SQL proxy
//   BaseURL + "dist"   prefix      the bundle's files (static.h), compressed
//   BaseURL without its final "/" (but "/" stays "/")
//                      prefix      the index page (index.h), for every method
// The proxy is not served by this build yet: it answers "404 page not found".
//
// Building registers the request counter in the default metrics registry;
// `clean` removes it again, so the tree can be built anew in the same
// process. Errors: the index page's (index.h), or the counter's refused
// second registration when a tree was built before without `clean`.
// Built once, on one thread, before serving; everything it refers to must
// outlive the handler.
struct RouteTree {
  http::Handler handler;
  std::function<void()> clean;
};
Result<RouteTree> Router(io::Logger& log, config::IStateManager& state, const config::ServerConfig& conf,
                         const Bundle& bundle);

// The canonical form of a request path (see above).
std::string CanonicalPath(std::string_view path);
// `path` percent-encoded for a URL path: letters, digits and -_.~$&+,/:;=@
// stay, every other byte becomes %XX.
std::string EscapePath(std::string_view path);

}  // namespace pavlet::server
