// Stand-in for the pipeline until the route tree is wired in: every request
// gets 200 with a short text, so the server can be started and stopped.
#include "platform/pavlet/server/pipeline.h"

namespace pavlet::server {

http::Handler BuildPipeline(io::LoggerWriter&, const config::ServerConfig&, config::IStateManager&) {
  return [](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write("Zorbel Pavlet\n");
    co_return;
  };
}

}  // namespace pavlet::server
