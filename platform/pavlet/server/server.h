// The HTTP(S) server's run function: serves the console, its API and the
// proxy on the configured address until the first SIGINT, then shuts down
// gracefully and returns.
#pragma once

#include "platform/io/manager.h"
#include "platform/pavlet/config/server.h"
#include "platform/pavlet/config/state_manager.h"
#include "platform/util/errors/errors.h"

namespace pavlet::server {

// Blocks until the server has stopped. No error after an orderly shutdown;
// otherwise the error that ended serving. Called once, from the main thread.
Error ServeForever(io::LoggerWriter& log, const config::ServerConfig& conf, config::IStateManager& state);

}  // namespace pavlet::server
