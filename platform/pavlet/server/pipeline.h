// The request pipeline that ServeForever serves: access log, then the
// cross-origin policy, then the route tree (outermost first).
//
// Built once during start-up on the main thread; the returned handler is
// then called from every connection task at once. Access lines are written
// with one Write call each on `log`; the route tree logs through it as a
// Logger. `conf` and `state` must outlive the handler.
#pragma once

#include "platform/http/http.h"
#include "platform/io/logger.h"
#include "platform/pavlet/config/server.h"
#include "platform/pavlet/config/state_manager.h"

namespace pavlet::server {

http::Handler BuildPipeline(io::LoggerWriter& log, const config::ServerConfig& conf,
                            config::IStateManager& state);

}  // namespace pavlet::server
