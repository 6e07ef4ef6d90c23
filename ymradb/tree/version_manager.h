#pragma once
// Snapshots: named records of a root hash that keep one whole version of the tree reachable.
#include <map>
#include <string>
#include <vector>

#include "ymradb/tree/event_bus.h"
#include "ymradb/tree/snapshot_info.h"
#include "ymradb/storage/storage_engine.h"

namespace ymradb::engine::version_manager {

// A new snapshot of HEAD; or, when a snapshot already pins HEAD, that older one (nothing written).
// AlreadyExists "Snapshot already exists: <name>" for a name in use. Metadata without "type" gets
// "type": "manual".
Result<SnapshotInfo> create_snapshot(StorageEngine& engine, const RequestContext& ctx, std::string name,
                                     std::map<std::string, std::string> metadata);
// Every live snapshot, oldest first (equal times keep the index's order).
Result<std::vector<SnapshotInfo>> list_snapshots(StorageEngine& engine);

}  // namespace ymradb::engine::version_manager
