/*
 * Keeps the registry as a copy-on-write list. Readers copy the shared pointer under snap_mu_,
 * while Reload and Transaction hold tx_mu_ and build a complete new list before swapping the
 * pointer. A failure while loading or in the handler therefore leaves the old list installed.
 * Persisting goes through the state file definition in layout 1.
 */
#include "platform/pavlet/config/state_manager.h"

#include "platform/pavlet/config/state_file.h"
#include "platform/util/user.h"

namespace pavlet::config {

// Starts with an empty list, so Read never hands out a null snapshot.
StateManager::StateManager() : clusters_(std::make_shared<const ClusterList>()) {}

ClusterSnapshot StateManager::Read() const {
  std::lock_guard lock(snap_mu_);
  return clusters_;
}

Result<ClusterInfo> StateManager::GetClusterInfo(const std::string& clusterID) const {
  ClusterSnapshot snap = Read();
  for (const auto& c : *snap) {
    // Exact, case-sensitive match; with duplicate IDs the first in list order wins.
    if (c.ID == clusterID) return c;
  }
  return Fail(Errorf("could not find cluster with clusterID {}", clusterID));
}

void StateManager::LinkToDisk(FileSystem* fs, const std::string& path) {
  std::lock_guard lock(tx_mu_);
  fs_ = fs;
  statePath_ = path;
  linkedToDisk_ = true;
}

Error StateManager::Reload() {
  std::lock_guard lock(tx_mu_);
  if (!linkedToDisk_) return Errorf("no disk location known, call LinkToDisk first");
  auto loaded = StateFile().LoadFromDisk(*fs_, statePath_);
  if (!loaded) return loaded.error();
  // Only layout 1 is defined, so any other loaded version is rejected.
  auto* v1 = dynamic_cast<StateFileV1*>(loaded->get());
  if (!v1) return Errorf("Unexpected state version loaded from disk");
  auto list = std::make_shared<ClusterList>();
  list->reserve(v1->Clusters.size());
  for (const auto& stored : v1->Clusters) {
    ClusterInfo info = FromStored(stored);
    // One invalid record rejects the whole file, and the current list stays installed.
    if (Error e = info.Validate()) return e;
    list->push_back(std::move(info));
  }
  // Taken while tx_mu_ is held; every path takes tx_mu_ before snap_mu_, never the reverse.
  std::lock_guard snap(snap_mu_);
  clusters_ = std::move(list);
  return {};
}

Error StateManager::Transaction(const TransactionHandler& handler) {
  std::lock_guard lock(tx_mu_);
  ClusterSnapshot current = Read();
  auto next = handler(*current);
  if (!next) return next.error();
  {
    std::lock_guard snap(snap_mu_);
    // Installed before the write, so a failed Flush returns its error but the new list stays in
    // memory.
    clusters_ = std::make_shared<const ClusterList>(std::move(*next));
  }
  if (!linkedToDisk_) return {};
  return Flush();
}

Error StateManager::Flush() {
  StateFileV1 file;
  // Reads the snapshot just installed; tx_mu_, held by the caller, keeps other transactions from
  // swapping it meanwhile.
  ClusterSnapshot snap = Read();
  file.Clusters.reserve(snap->size());
  for (const auto& c : *snap) file.Clusters.push_back(ToStored(c));
  return StateFile().SaveToDisk(*fs_, statePath_, GetCurrentUserInfo(), file);
}

}  // namespace pavlet::config
