#include "platform/pavlet/server/server.h"

#include <sys/resource.h>

#include <csignal>
#include <memory>
#include <thread>

#include "platform/http/server.h"
#include "platform/pavlet/server/pipeline.h"
#include "platform/util/signal_context.h"

namespace pavlet::server {

namespace {

constexpr int kAddressInUse = 98;  // EADDRINUSE on Linux

// Waits for the first interrupt, then shuts the server down gracefully; a
// second interrupt cuts the wait short. When serving failed on its own,
// `root` is cancelled instead and the task only signals completion.
void ShutdownTask(std::shared_ptr<util::Context> ctx, std::shared_ptr<std::atomic<bool>> serving_failed,
                  io::LoggerWriter& log, std::shared_ptr<http::Server> server,
                  std::shared_ptr<util::Event> shutdown_complete) {
  ctx->Wait();
  if (serving_failed->load()) {
    shutdown_complete->Set();
    return;
  }
  // Its own root, cancelled once the shutdown is over, so that the second
  // subscription ends too and SIGINT regains its default effect.
  auto second_root = util::Context::WithCancel(util::Context::Background());
  auto second = util::SignalContext(second_root, {SIGINT});
  LOGF(log, "Closing connections");
  Error err = server->Shutdown(second);
  if (err) LOGF(log, "HTTP server Shutdown: {}", err);
  second_root->Cancel();
  shutdown_complete->Set();
}

// Every proxied connection holds two descriptors, and the usual soft limit
// of 1024 would cap the server at a few hundred relays. A failure leaves the
// limit as it was; the server still serves.
void raiseOpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

Error ServeForever(io::LoggerWriter& log, const config::ServerConfig& conf, config::IStateManager& state) {
  raiseOpenFileLimit();
  // Cancelled only when serving fails by itself, to end the interrupt
  // subscription and the shutdown task.
  auto root = util::Context::WithCancel(util::Context::Background());
  std::shared_ptr<util::Context> ctx = util::SignalContext(root, {SIGINT});

  http::ServerOptions opts;
  opts.address = fmt::format("{}:{}", conf.Host, conf.Port);
  opts.handler = BuildPipeline(log, conf, state);
  opts.read_timeout = std::chrono::seconds(10);
  opts.write_timeout = std::chrono::seconds(10);
  opts.error_log = [&log](std::string_view message) { LOGF(log, "{}", message); };
  bool https = conf.HTTPSEnabled();
  if (https) {
    opts.cert_file = conf.HTTPSCertificateFile;
    opts.key_file = conf.HTTPSCertificateKeyFile;
  }
  auto server = std::make_shared<http::Server>(std::move(opts));

  auto shutdown_complete = std::make_shared<util::Event>();
  auto serving_failed = std::make_shared<std::atomic<bool>>(false);
  std::thread shutdown_task(ShutdownTask, ctx, serving_failed, std::ref(log), server, shutdown_complete);

  // Written before the socket is opened, so also when listening fails.
  LOGF(log, "Listening on {}:{}", conf.Host, conf.Port);
  if (https) {
    LOGF(log, "HTTPS configuration detected, serving with HTTPS");
  } else {
    LOGF(log, "HTTPS configuration was not detected, serving with HTTP");
  }
  Error served = server->ListenAndServe();

  Error err;
  if (served.Is(http::ErrServerClosed())) {
    // An orderly shutdown.
  } else if (http::IsNetOpError(served)) {
    err = served;
    if (served.Errno() == kAddressInUse) shutdown_complete->Set();
  } else {
    err = served.WithStack();
  }
  if (err) {
    serving_failed->store(true);
    root->Cancel();
  }
  shutdown_complete->Wait();
  shutdown_task.join();
  return err;
}

}  // namespace pavlet::server
