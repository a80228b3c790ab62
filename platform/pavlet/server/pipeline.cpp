#include "platform/pavlet/server/pipeline.h"

#include <cstdlib>

#include "platform/pavlet/bundle/bundle.h"
#include "platform/pavlet/server/access_log.h"
#include "platform/pavlet/server/cors.h"
#include "platform/pavlet/server/router.h"

namespace pavlet::server {

http::Handler BuildPipeline(io::LoggerWriter& log, const config::ServerConfig& conf,
                            config::IStateManager& state) {
  Result<RouteTree> tree = Router(log, state, conf, Bundle::Open());
  if (!tree) {
    // Only the index template (part of the build) or a second registration
    // of the request counter (a tree built twice) can fail here: both are
    // faults of the program, which must not start serving.
    LOGF(log, "{}", tree.error().Verbose());
    std::exit(1);
  }
  http::Handler handler = CorsMiddleware()(std::move(tree->handler));
  return AccessLogMiddleware(log)(std::move(handler));
}

}  // namespace pavlet::server
