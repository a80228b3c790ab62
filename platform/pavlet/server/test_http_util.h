// Test helpers for handlers: an in-memory response writer, requests built
// from a target, and a way to run a handler to completion on a local
// io_context. For unit tests only.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace pavlet::server::testing {

class FakeResponse : public http::ResponseWriter {
 public:
  http::Headers headers;
  int status = 0;  // 0 until decided
  std::string body;
  bool can_hijack = false;
  bool hijacked = false;
  int flushes = 0;
  const char* stable_data = nullptr;  // where the last WriteStable's bytes lay

  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<std::size_t> Write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
    return data.size();
  }
  Result<std::size_t> WriteStable(std::string_view data) override {
    stable_data = data.data();
    return Write(data);
  }
  http::asio::awaitable<Error> Flush() override {
    ++flushes;
    co_return Error();
  }
  http::asio::awaitable<Result<std::unique_ptr<http::TakenConn>>> Hijack() override {
    if (!can_hijack || status != 0) co_return Fail(Errorf("cannot take this connection over"));
    hijacked = true;
    co_return std::unique_ptr<http::TakenConn>();
  }
  bool CanHijack() const override { return can_hijack; }

  int Code() const { return status == 0 ? 200 : status; }
};

// A request for `target` ("/path?query") as the transport would fill it.
inline http::Request MakeRequest(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  std::size_t q = target.find('?');
  r.raw_path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  Result<std::string> p = http::PathUnescape(r.raw_path);
  r.path = p ? *p : r.raw_path;
  r.proto = "HTTP/1.1";
  r.host = "example.test";
  r.remote_addr = "192.0.2.7:51234";
  return r;
}

// Runs `h` on a fresh io_context until it returns; an exception from the
// handler is rethrown here so the test sees it.
inline void Run(const http::Handler& h, http::Request& req, http::ResponseWriter& w) {
  http::asio::io_context io;
  std::exception_ptr failure;
  http::asio::co_spawn(io, h(req, w), [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

struct Served {
  FakeResponse w;
  http::Request req;
};

// Builds the request, lets `prepare` adjust it, runs the handler.
template <class Prepare>
Served Serve(const http::Handler& h, std::string method, std::string target, Prepare prepare) {
  Served s{FakeResponse(), MakeRequest(std::move(method), std::move(target))};
  prepare(s.req);
  Run(h, s.req, s.w);
  return s;
}

inline Served Serve(const http::Handler& h, std::string method, std::string target) {
  return Serve(h, std::move(method), std::move(target), [](http::Request&) {});
}

}  // namespace pavlet::server::testing
