// The JSON API below BaseURL + "api": the health check, the metrics
// exposition, the Kerberos mirror, and the list, create and delete
// operations on the shared cluster registry.
//
// Routes below `prefix`, tried in this order (router.h's matching rules):
//   /kerberos-authentication  whole path  any method  kerberosAuthenticate()
//   /ping                     prefix      GET         {"success":true}
//   /metrics                  prefix      GET         MetricsHandler()
//   /clusters                 prefix, with its own routes:
//     /clusters/{clusterId}   prefix      DELETE      delete every record with that id
//     /clusters               prefix      GET         {"clusters":[...]}
//     /clusters               prefix      POST        create a record
// The two mutation routes exist only when AllowClusterMutations is set, so
// without it a POST or DELETE there is a method mismatch: 405 with an empty
// body. Other paths: 404 "404 page not found".
//
// Replies: success is writeSuccess's JSON; failures are the plain-text
// error reply (reply.h):
//   create: body not JSON or wrong types  400 "400 failed to parse request body: <why>"
//           record not valid              400 "This cluster is not valid: <why>"
//           id taken, state file unwritten 500 "500 internal server error" (logged)
//   delete: no such id                    404 "404 not found"
//           state file unwritten          400 "400 failed to commit transaction: <why>" (logged)
// A create replaces any id sent by a fresh random UUID (version 4).
//
// Thread-safety: the handler may serve any number of requests at once; the
// state manager serialises the changes. Transactions (which write the state
// file) run on a private worker thread, so no I/O thread waits on the disk.
// `log`, `state` and `conf` must outlive the handler.
#pragma once

#include <functional>
#include <string>

#include "platform/http/http.h"
#include "platform/io/logger.h"
#include "platform/io/output/json.h"
#include "platform/pavlet/config/server.h"
#include "platform/pavlet/config/state_manager.h"

namespace pavlet::server {

http::Handler APIHandler(std::string prefix, io::Logger& log, config::IStateManager& state,
                         const config::ServerConfig& conf);

// The JSON success reply: "Content-Type: text/json", status 200, the value
// that `record` writes in compact form, then a line feed. A failure to write
// is ignored (the client is gone).
void writeSuccess(http::ResponseWriter& w, const std::function<void(output::JsonWriter&)>& record);

// A new random UUID (version 4) in lower-case 8-4-4-4-12 form, from the
// system's cryptographic random source; an error if that source fails.
Result<std::string> NewUUID();

}  // namespace pavlet::server
