// The cluster registry, in memory and in the state file.
//
// The registry is an immutable snapshot (a shared, never-edited list). Read
// hands out the current snapshot; a Transaction builds a new list from it and
// installs it whole, then writes the whole state file atomically before it
// returns. One mutex serialises transactions from the call of the handler
// through the write, so no change is ever lost; readers only take it for the
// moment it takes to copy the snapshot pointer, and a snapshot they hold is
// never changed under them.
//
// All operations are safe to call from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pavlet/config/cluster_info.h"
#include "platform/util/errors/errors.h"
#include "platform/util/fs.h"

namespace pavlet::config {

using ClusterList = std::vector<ClusterInfo>;
using ClusterSnapshot = std::shared_ptr<const ClusterList>;
// Receives the current registry (do not keep or change it) and returns the
// new one, or an error to leave everything as it was.
using TransactionHandler = std::function<Result<ClusterList>(const ClusterList&)>;

class IStateManager {
 public:
  virtual ~IStateManager() = default;
  virtual Result<ClusterInfo> GetClusterInfo(const std::string& clusterID) const = 0;
  virtual void LinkToDisk(FileSystem* fs, const std::string& path) = 0;
  virtual ClusterSnapshot Read() const = 0;
  virtual Error Reload() = 0;
  virtual Error Transaction(const TransactionHandler& handler) = 0;
};

class StateManager final : public IStateManager {
 public:
  StateManager();

  Result<ClusterInfo> GetClusterInfo(const std::string& clusterID) const override;
  void LinkToDisk(FileSystem* fs, const std::string& path) override;
  ClusterSnapshot Read() const override;
  Error Reload() override;
  Error Transaction(const TransactionHandler& handler) override;

  // Writes the whole registry; only Transaction calls it, with tx_mu_ held.
  Error Flush();

 private:
  // Held by a transaction from its handler through the write; also guards
  // the link to disk.
  std::mutex tx_mu_;
  // Guards only the snapshot pointer.
  mutable std::mutex snap_mu_;
  bool linkedToDisk_ = false;
  FileSystem* fs_ = nullptr;
  std::string statePath_;
  ClusterSnapshot clusters_;
};

inline std::unique_ptr<StateManager> NewStateManager() { return std::make_unique<StateManager>(); }

}  // namespace pavlet::config
