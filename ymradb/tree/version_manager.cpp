/*
 * Lists the stored snapshots and creates new ones that pin the current head hash. Creation goes
 * through the listing, because a head that is already pinned returns the existing snapshot instead
 * of writing a second. Counters and the event follow only after the write and its transaction have
 * both succeeded.
 */
#include "ymradb/tree/version_manager.h"

#include <algorithm>

#include "ymradb/tree/engine_counters.h"
#include "ymradb/storage/gc_mem_profile.h"
#include "ymradb/tree/tree_entry.h"
#include "ymradb/util/hash.h"

namespace ymradb::engine::version_manager {

namespace {
constexpr std::uint8_t kSnapshotKvKind = 4;
}

Result<std::vector<SnapshotInfo>> list_snapshots(StorageEngine& engine) {
  auto entries = engine.entries_by_type(kSnapshotKvKind);
  if (!entries) return fail(entries.error());
  const std::size_t hlen = tree_entry::hash_len(engine.hash_algorithm());
  std::vector<SnapshotInfo> out;
  out.reserve(entries->size());
  for (const auto& [key, value] : *entries) {
    // The entries by type may include deleted keys, so they are filtered out here.
    if (engine.is_deleted(key)) continue;
    // One snapshot that cannot be decoded fails the whole listing, and with it create_snapshot.
    auto info = SnapshotInfo::deserialize(value, hlen, 0);
    if (!info) return fail(info.error());
    out.push_back(std::move(*info));
  }
  // Oldest first; snapshots with equal times keep the order the engine gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.created_at < b.created_at; });
  return out;
}

Result<SnapshotInfo> create_snapshot(StorageEngine& engine, const RequestContext& ctx, std::string name,
                                     std::map<std::string, std::string> metadata) {
  auto profile = GcMemProfile::start("create_snapshot");
  auto key = snapshot_key_hash(engine.hash_algorithm(), name);
  if (!key) return fail(key.error());
  // Comes before the head comparison, so a name in use is an error even when that snapshot pins
  // the current head.
  if (engine.has_entry(*key)) return fail(EngineError::already_exists("Snapshot already exists: " + name));
  auto head = engine.head_hash();
  if (!head) return fail(head.error());
  const std::int64_t created_at = engine.clock().now_ms();

  auto existing = list_snapshots(engine);
  if (!existing) return fail(existing.error());
  // The result keeps its own name, time and metadata, so the caller may get a name other than the
  // one requested. With several matches the oldest wins.
  for (auto& s : *existing)
    if (s.root_hash == *head) return std::move(s);  // HEAD is already pinned: nothing new to keep

  // A type given by the caller is kept.
  if (!metadata.contains("type")) metadata["type"] = "manual";
  SnapshotInfo info{std::move(name), *head, created_at, std::move(metadata)};
  auto bytes = info.serialize(tree_entry::hash_len(engine.hash_algorithm()));
  if (!bytes) return fail(bytes.error());
  // Taken now because the bytes are moved into the batch below.
  const std::uint64_t value_len = bytes->size();
  WriteBatch batch;
  batch.items.push_back(WriteBatchItem{*key, std::move(*bytes), EntryType::Snapshot, kSnapshotKvKind});
  // Acknowledged once committed (with the caller's transaction, when it has one open).
  engine.begin_transaction();
  auto written = engine.write_batch(std::move(batch));
  // Called before written is examined, so the transaction is closed on failure too.
  auto committed = engine.end_transaction();
  if (!written) return fail(written.error());
  if (!committed) return fail(committed.error());

  auto counters = engine_counters::record(engine);
  counters->write_ops.fetch_add(1);
  counters->bytes_written.fetch_add(value_len);
  counters->snapshots.fetch_add(1);
  directory_ops::emit_event(ctx, "versions_created",
                            versions_payload(VersionInfo{info.name, "snapshot", util::to_hex(*head), created_at}));
  return info;
}

}  // namespace ymradb::engine::version_manager
