#include "platform/pavlet/server/server.h"

namespace pavlet::server {

Error ServeForever(io::LoggerWriter& log, const config::ServerConfig& conf, config::IStateManager&) {
  LOGF(log, "Listening on {}:{}", conf.Host, conf.Port);
  LOGF(log, "Serving is not available in this build yet");
  return Errorf("serving is not available in this build yet");
}

}  // namespace pavlet::server
