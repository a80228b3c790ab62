#include "platform/pavlet/server/api.h"

#include <openssl/rand.h>

#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/pavlet/config/cluster_info_json.h"
#include "platform/pavlet/server/api_kerberos.h"
#include "platform/pavlet/server/metrics.h"
#include "platform/pavlet/server/reply.h"
#include "platform/pavlet/server/router.h"

namespace pavlet::server {

namespace asio = boost::asio;

namespace {

// Made once; a delete recognises it by identity.
const Error& errClusterNotFound() {
  static const Error e = Error::Plain("Cluster not found");
  return e;
}

// Transactions write the state file (write, sync, rename) and wait on the
// state manager's lock; both would stall an I/O thread and every connection
// on it. One worker is enough: the manager runs them one at a time anyway.
asio::thread_pool& transactionWorker() {
  static asio::thread_pool pool(1);
  return pool;
}

asio::awaitable<Error> runTransaction(config::IStateManager* state, config::TransactionHandler step) {
  co_return state->Transaction(step);
}

asio::awaitable<Error> transaction(config::IStateManager& state, config::TransactionHandler step) {
  co_return co_await asio::co_spawn(transactionWorker(), runTransaction(&state, std::move(step)),
                                    asio::use_awaitable);
}

struct Deps {
  io::Logger& log;
  config::IStateManager& state;

  // The encoded cluster list of the latest snapshot read. Snapshots are
  // immutable and replaced whole by each transaction, so the list is encoded
  // once per registry change instead of once per request; holding the
  // snapshot here also keeps its address from being reused by a later one.
  mutable std::mutex list_mu;
  mutable config::ClusterSnapshot list_snap;
  mutable std::shared_ptr<const std::string> list_body;
};

void writeSuccessBody(http::ResponseWriter& w, std::shared_ptr<const std::string> body) {
  w.Header().Set("Content-Type", "text/json");
  w.WriteHeader(200);
  (void)w.WriteShared(std::move(body));
}

void writeCluster(http::ResponseWriter& w, std::string_view key, const config::ClusterInfo& c) {
  writeSuccess(w, [&](output::JsonWriter& j) {
    j.BeginObject().Key(key);
    config::WriteClusterJSON(j, c);
    j.EndObject();
  });
}

void writeTrue(http::ResponseWriter& w) {
  writeSuccess(w, [](output::JsonWriter& j) { j.BeginObject().Key("success").Bool(true).EndObject(); });
}

std::shared_ptr<const std::string> encodedList(const Deps& d) {
  config::ClusterSnapshot list = d.state.Read();
  {
    std::lock_guard<std::mutex> lock(d.list_mu);
    if (d.list_body && d.list_snap == list) return d.list_body;
  }
  output::JsonWriter j;
  j.BeginObject().Key("clusters").BeginArray();
  if (list) {
    for (const config::ClusterInfo& c : *list) config::WriteClusterJSON(j, c);
  }
  j.EndArray().EndObject();
  std::string body = j.Take();
  body += '\n';
  auto shared = std::make_shared<const std::string>(std::move(body));
  std::lock_guard<std::mutex> lock(d.list_mu);
  d.list_snap = std::move(list);
  d.list_body = shared;
  return shared;
}

asio::awaitable<void> listClusters(std::shared_ptr<const Deps> d, http::Request&, http::ResponseWriter& w) {
  writeSuccessBody(w, encodedList(*d));
  co_return;
}

asio::awaitable<void> createCluster(std::shared_ptr<const Deps> d, http::Request& req,
                                    http::ResponseWriter& w) {
  Result<config::ClusterInfo> decoded = config::DecodeClusterJSON(req.body);
  if (!decoded) {
    writeError(w, 400, fmt::format("400 failed to parse request body: {}", decoded.error().Text()));
    co_return;
  }
  config::ClusterInfo info = std::move(*decoded);
  Result<std::string> id = NewUUID();
  if (!id) {
    LOGF(d->log, "Failed to create a cluster id: {}", id.error().Verbose());
    writeError(w, 500, "500 internal server error");
    co_return;
  }
  info.ID = std::move(*id);
  if (Error e = info.Validate()) {
    writeError(w, 400, fmt::format("This cluster is not valid: {}", e.Text()));
    co_return;
  }
  auto step = [info](const config::ClusterList& current) -> Result<config::ClusterList> {
    for (const config::ClusterInfo& c : current) {
      if (c.ID == info.ID) return Fail(Errorf("Existing cluster found with id {}", info.ID));
    }
    config::ClusterList next = current;
    next.push_back(info);
    return next;
  };
  Error err = co_await transaction(d->state, std::move(step));
  if (err) {
    LOGF(d->log, "Failed to commit StateManager transaction: {}", err.Verbose());
    writeError(w, 500, "500 internal server error");
    co_return;
  }
  writeCluster(w, "cluster", info);
}

asio::awaitable<void> deleteCluster(std::shared_ptr<const Deps> d, http::Request& req,
                                    http::ResponseWriter& w) {
  auto var = req.vars.find("clusterId");
  if (var == req.vars.end()) {
    writeError(w, 400, "400 missing path variable clusterId");
    co_return;
  }
  std::string id = var->second;
  auto step = [id](const config::ClusterList& current) -> Result<config::ClusterList> {
    config::ClusterList next;
    next.reserve(current.size());
    for (const config::ClusterInfo& c : current) {
      if (c.ID != id) next.push_back(c);
    }
    if (next.size() == current.size()) return Fail(errClusterNotFound());
    return next;
  };
  Error err = co_await transaction(d->state, std::move(step));
  if (err.Is(errClusterNotFound())) {
    writeError(w, 404, "404 not found");
    co_return;
  }
  if (err) {
    LOGF(d->log, "Failed to commit StateManager transaction: {}", err.Verbose());
    writeError(w, 400, fmt::format("400 failed to commit transaction: {}", err.Text()));
    co_return;
  }
  writeTrue(w);
}

asio::awaitable<void> ping(http::Request&, http::ResponseWriter& w) {
  writeTrue(w);
  co_return;
}

// A handler that hands the shared dependencies to `fn`. Not a coroutine
// itself, so the coroutine never refers to this lambda, which the router
// may copy or drop.
template <class Fn>
http::Handler bind(std::shared_ptr<const Deps> d, Fn fn) {
  return [d, fn](http::Request& req, http::ResponseWriter& w) { return fn(d, req, w); };
}

}  // namespace

void writeSuccess(http::ResponseWriter& w, const std::function<void(output::JsonWriter&)>& record) {
  output::JsonWriter j;
  record(j);
  std::string body = j.Take();
  body += '\n';
  w.Header().Set("Content-Type", "text/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

Result<std::string> NewUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail(Errorf("the random source failed"));
  }
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

http::Handler APIHandler(std::string prefix, io::Logger& log, config::IStateManager& state,
                         const config::ServerConfig& conf) {
  auto d = std::make_shared<const Deps>(log, state);
  auto api = Mux::New();
  api->Path(prefix + "/kerberos-authentication").Handler(kerberosAuthenticate());
  api->PathPrefix(prefix + "/ping").Methods({"GET"}).Handler(ping);
  api->PathPrefix(prefix + "/metrics").Methods({"GET"}).Handler(MetricsHandler());

  Mux& clusters = api->PathPrefix(prefix + "/clusters").Subrouter();
  // The single-cluster route comes first: a GET or POST on /clusters/x
  // fails it on the method and falls through to the list and create routes.
  if (conf.AllowClusterMutations) {
    clusters.PathPrefix("/{clusterId}").Methods({"DELETE"}).Handler(bind(d, deleteCluster));
  }
  clusters.PathPrefix("").Methods({"GET"}).Handler(bind(d, listClusters));
  if (conf.AllowClusterMutations) {
    clusters.PathPrefix("").Methods({"POST"}).Handler(bind(d, createCluster));
  }
  return api->AsHandler();
}

}  // namespace pavlet::server
