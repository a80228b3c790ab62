// The listener, the thread pool and the graceful shutdown.
#include "platform/http/server.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <future>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/conn.h"

namespace pavlet::http {

namespace {

// Each awaited operation returns (error_code, result) instead of throwing, so failures can be
// inspected in place.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The protocols offered by ALPN, in order of preference.
constexpr unsigned char kAlpnProtos[] = "\x02h2\x08http/1.1";

// Picks the first of our protocols that the client also listed, so "h2" wins when both are
// offered. sizeof minus one leaves out the literal's terminating NUL.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  int r = SSL_select_next_proto(&selected, outlen, kAlpnProtos, sizeof(kAlpnProtos) - 1, in, inlen);
  // Without overlap SSL_select_next_proto still points at a protocol of
  // ours; answering with it would claim something the client never offered.
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Reports only the oldest queued error, then empties the queue so the next call starts clean. With
// nothing queued it returns "unknown error".
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The file must exist and be readable: the error then reads like the
// failed open that it is.
Error CheckReadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // errno is kept, so a missing file reads "open PATH: no such file or directory".
  if (!f) return Error::Sys(errno, "open", path);
  std::fclose(f);
  return {};
}

// Readability is checked first, so a missing file fails with the open error and not an OpenSSL
// message. SSLv2 through TLS 1.1 are disabled. The chain, the key and then their match are each
// checked, and each failure returns at once.
Result<asio::ssl::context> MakeTlsContext(const ServerOptions& o) {
  if (Error e = CheckReadable(o.cert_file)) return Fail(e);
  if (Error e = CheckReadable(o.key_file)) return Fail(e);
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  SSL_CTX* native = ctx.native_handle();
  // Clears stale errors so that OpenSSLErrorText describes the failing call that follows, not an
  // earlier one.
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, o.cert_file.c_str()) != 1) {
    return Fail(Errorf("tls: failed to load certificate {}: {}", o.cert_file, OpenSSLErrorText()));
  }
  if (SSL_CTX_use_PrivateKey_file(native, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Fail(Errorf("tls: failed to load private key {}: {}", o.key_file, OpenSSLErrorText()));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    return Fail(Errorf("tls: private key does not match public key"));
  }
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);
  return ctx;
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" with the host optionally in brackets; a bare host with colons
// (an IPv6 literal without brackets) is refused.
Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("listen tcp: address {}: {}", addr, why));
  };
  // The last colon separates the port. "[::1]:8080" gives host "::1" once the brackets are
  // removed. "::1:8080" leaves "::1" as host and is refused. An empty host, as in ":8080", is
  // accepted.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  std::string_view port = addr.substr(colon + 1);
  // The length check runs before stoi so that a long digit string cannot overflow it. "99999"
  // passes the length check and fails the 65535 bound. "0" is accepted.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoi(std::string(port)) > 65535) {
    return fail("invalid port");
  }
  return HostPort{std::string(host), std::string(port)};
}

// Only system-category codes for descriptor or memory exhaustion, an aborted connection, a
// protocol error or an interrupt count as transient. Any other error ends the accept loop.
bool TemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// Runs on the acceptor's strand until shutdown or a permanent error. Each accepted socket is bound
// to the next io_context and served by its own coroutine, which the loop does not wait for. The
// shared_ptr keeps Impl alive for as long as the loop runs.
asio::awaitable<Error> AcceptLoop(std::shared_ptr<Server::Impl> core) {
  tcp::acceptor& acceptor = *core->acceptor;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    // Each context is run by exactly one thread: its plain executor already
    // keeps a connection's handlers from running at the same time.
    auto [ec, socket] = co_await acceptor.async_accept(core->NextContext().get_executor(), kTuple);
    // Checked after every completion, error or not, so the acceptor closed by Shutdown ends the
    // loop with ErrServerClosed. A socket accepted at that moment is destroyed here.
    if (core->shutting_down.load()) co_return ErrServerClosed();
    if (ec && TemporaryAcceptError(ec)) {
      // The backoff doubles over consecutive transient failures: 5, 10, 20 … 640, then capped at
      // 1000 ms. A successful accept resets it to zero.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      core->LogError(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), backoff.count()));
      asio::steady_timer timer(acceptor.get_executor(), backoff);
      co_await timer.async_wait(kTuple);
      continue;
    }
    if (ec) co_return Error::Sys(ec.value(), fmt::format("accept tcp {}", core->bound_addr));
    backoff = std::chrono::milliseconds(0);
    // Option failures are ignored; the connection is served either way.
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // A response often leaves in more than one write (headers, then a body
    // flushed in parts); without this the last write waits for the peer's
    // delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    // A coroutine that ends normally passes a null pointer. An escaped exception is logged here
    // instead of leaving io_context::run.
    auto report = [core](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        core->LogError(fmt::format("http: connection ended by an exception: {}", ex.what()));
      } catch (...) {
        core->LogError("http: connection ended by an unknown exception");
      }
    };
    if (core->tls) {
      asio::co_spawn(executor, ServeTls(core, std::move(socket)), report);
    } else {
      asio::co_spawn(executor, ServePlain(core, std::move(socket)), report);
    }
  }
}

}  // namespace

// Built once on first use; each caller gets a copy.
Error ErrServerClosed() {
  static const Error err = Error::Plain("http: Server closed");
  return err;
}

bool IsNetOpError(const Error& e) {
  // Every such error is made above with one of these prefixes.
  std::string text = e.Text();
  // Matching is by text prefix, so any error whose text begins this way counts, including the
  // lookup, bind and accept messages.
  return text.starts_with("listen tcp") || text.starts_with("accept tcp");
}

Server::Impl::Impl(ServerOptions o)
    : opts(std::move(o)), ioc(std::make_unique<asio::io_context>()) {}

// With 4 threads, successive calls pick ioc, more_iocs[0], [1], [2], then ioc again. Relaxed order
// suffices because only the spread matters.
asio::io_context& Server::Impl::NextContext() {
  std::size_t i = next_ioc.fetch_add(1, std::memory_order_relaxed) % (more_iocs.size() + 1);
  return i == 0 ? *ioc : *more_iocs[i - 1];
}

// Connections are keyed by raw pointer and held weakly, so the table never keeps one alive;
// readers lock each entry before use.
void Server::Impl::Register(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  conns.emplace(c.get(), c);
}

void Server::Impl::Unregister(Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
}

void Server::Impl::LogError(std::string_view message) const {
  if (opts.error_log) opts.error_log(message);
}

// threads <= 0 takes the hardware count, at least 1 because hardware_concurrency may report 0. One
// single-threaded io_context is made per thread, the first replacing the one Impl's constructor
// built.
Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  if (impl_->opts.threads <= 0) {
    impl_->opts.threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  // Each context is run by exactly one thread, which lets Asio skip waking
  // other threads for its events.
  impl_->ioc = std::make_unique<asio::io_context>(1);
  for (int i = 1; i < impl_->opts.threads; ++i) {
    impl_->more_iocs.push_back(std::make_unique<asio::io_context>(1));
  }
}

// closed and shutting_down are set under the lock so Listen, Serve and the accept loop stop.
// Taken-over connections are force-closed as well, and the lock is released before closing. Then
// the work entries are dropped, every context is stopped and every thread is joined.
Server::~Server() {
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    impl_->shutting_down = true;
    for (auto& [p, weak] : impl_->conns) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->ForceClose();
  live.clear();
  impl_->work.clear();
  impl_->ioc->stop();
  for (auto& c : impl_->more_iocs) c->stop();
  // Joined before any context is destroyed, so no thread is still running handlers when they go.
  for (auto& t : impl_->threads) t.join();
  // Destroying the io_context destroys the coroutines still suspended in it;
  // they hold the Impl, so this must happen while the Impl is still whole.
  if (impl_->acceptor) {
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
    impl_->acceptor.reset();
  }
  impl_->ioc.reset();
  impl_->more_iocs.clear();
}

Error Server::ListenAndServe() {
  if (Error e = Listen()) return e;
  return Serve();
}

// closed is checked before and after the slow steps (resolve, bind, certificate load) because
// Shutdown may run meanwhile; a listener built after Shutdown is discarded with ErrServerClosed.
Error Server::Listen() {
  Impl& core = *impl_;
  {
    std::lock_guard lock(core.mu);
    if (core.closed) return ErrServerClosed();
  }
  auto hp = SplitHostPort(core.opts.address);
  if (!hp) return hp.error();

  tcp::endpoint endpoint;
  // An empty host binds the IPv4 wildcard address with the given port.
  if (hp->host.empty()) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(std::stoi(hp->port)));
  } else {
    boost::system::error_code ec;
    tcp::resolver resolver(*core.ioc);
    // passive asks for addresses meant for binding; numeric_service keeps the port from being
    // looked up as a service name.
    auto results = resolver.resolve(hp->host, hp->port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      // Host-not-found codes, or a success with no results, read "no such host"; other failures
      // keep the system message.
      std::string why = ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || !ec
                            ? "no such host"
                            : ec.message();
      return Errorf("listen tcp: lookup {}: {}", hp->host, why);
    }
    // The first IPv4 result is preferred; with none, the first result of any family is used.
    endpoint = results.begin()->endpoint();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        endpoint = r.endpoint();
        break;
      }
    }
  }

  std::string name = FormatEndpoint(endpoint);
  // A strand of the primary context, so the accept loop and the close posted by Shutdown never run
  // at once.
  tcp::acceptor acceptor(asio::make_strand(*core.ioc));
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Error::Sys(ec.value(), fmt::format("listen tcp {}: socket", name));
  // Its error is not checked; bind overwrites ec.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Error::Sys(ec.value(), fmt::format("listen tcp {}: bind", name));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::Sys(ec.value(), fmt::format("listen tcp {}: listen", name));

  // The certificate loads after binding, so a port clash is reported before a bad certificate.
  if (core.opts.TLS()) {
    auto ctx = MakeTlsContext(core.opts);
    if (!ctx) return ctx.error();
    core.tls.emplace(std::move(*ctx));
  }

  std::lock_guard lock(core.mu);
  if (core.closed) return ErrServerClosed();
  // local_endpoint gives the port the system picked when the address asked for port 0.
  core.bound_addr = FormatEndpoint(acceptor.local_endpoint(ec));
  core.acceptor.emplace(std::move(acceptor));
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_addr;
}

// serving is set under the lock, so a second call is refused and Shutdown knows the acceptor now
// belongs to the accept loop. One thread per context runs with SIGPIPE blocked. A work entry is
// kept per context and is dropped by the destructor.
Error Server::Serve() {
  Impl& core = *impl_;
  {
    std::lock_guard lock(core.mu);
    if (core.closed) return ErrServerClosed();
    if (!core.acceptor) return Errorf("http: Serve called before Listen");
    if (core.serving) return Errorf("http: Serve called twice");
    core.serving = true;
    std::vector<asio::io_context*> contexts{core.ioc.get()};
    for (auto& c : core.more_iocs) contexts.push_back(c.get());
    for (asio::io_context* ioc : contexts) {
      core.work.emplace_back(ioc->get_executor());
      core.threads.emplace_back([ioc] {
        // A send to a connection the peer has closed must fail with EPIPE,
        // not end the process: sendfile has no MSG_NOSIGNAL. Blocked here,
        // a SIGPIPE stays pending on this thread and is never delivered.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        ioc->run();
      });
    }
  }
  // The promise is set by the accept loop's completion handler on an io thread. The wait on the
  // future keeps this stack frame, and so the promise, alive until then.
  std::promise<Error> result;
  auto future = result.get_future();
  asio::co_spawn(core.acceptor->get_executor(), AcceptLoop(impl_),
                 [&result](std::exception_ptr e, Error err) {
                   result.set_value(e ? Errorf("http: accept loop ended by an exception") : err);
                 });
  Error err = future.get();
  // Any error that ends the loop after shutdown began is reported as ErrServerClosed.
  if (core.shutting_down.load()) return ErrServerClosed();
  return err;
}

// Sets both flags, closes the listener, then polls the registered connections every shutdown_poll.
// Idle ones are closed, hijacked and closed ones are skipped, and the call returns once none is
// active or ctx is done.
Error Server::Shutdown(const std::shared_ptr<util::Context>& ctx) {
  Impl& core = *impl_;
  {
    std::lock_guard lock(core.mu);
    core.closed = true;
    core.shutting_down = true;
    if (core.acceptor) {
      // While serving, the close is posted to the acceptor's strand, and the lambda's copy of
      // impl_ keeps Impl alive until it runs; before Serve the acceptor is closed directly.
      if (core.serving) {
        asio::post(core.acceptor->get_executor(), [impl = impl_] {
          boost::system::error_code ignored;
          impl->acceptor->close(ignored);
        });
      } else {
        boost::system::error_code ignored;
        core.acceptor->close(ignored);
      }
    }
  }
  for (;;) {
    std::vector<std::shared_ptr<Conn>> live;
    {
      std::lock_guard lock(core.mu);
      for (auto& [p, weak] : core.conns) {
        if (auto c = weak.lock()) live.push_back(std::move(c));
      }
    }
    bool busy = false;
    for (auto& c : live) {
      ConnState s = c->state.load();
      if (s == ConnState::kHijacked || s == ConnState::kClosed) continue;
      // Repeated on every round: a connection that was busy a moment ago
      // may be idle now.
      c->CloseIdle();
      if (s == ConnState::kActive) busy = true;
    }
    // With no live connections the first round returns success at once.
    if (!busy) return {};
    // A true WaitFor ends the wait with ctx's error and leaves busy connections running; without a
    // context the wait is a plain sleep.
    if (ctx && ctx->WaitFor(core.opts.shutdown_poll)) return ctx->Err();
    if (!ctx) std::this_thread::sleep_for(core.opts.shutdown_poll);
  }
}

}  // namespace pavlet::http
