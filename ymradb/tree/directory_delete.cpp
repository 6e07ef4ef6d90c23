// Deleting files and directories: a deletion record in the log, the path key's slot marked
// deleted, the name taken out of its parent. Nothing stored is erased.
#include <mutex>

#include "ymradb/tree/btree.h"
#include "ymradb/storage/deletion_record.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/engine_counters.h"
#include "ymradb/tree/path_utils.h"
#include "ymradb/tree/store_hooks.h"
#include "ymradb/tree/tree_document_source.h"
#include "ymradb/tree/tree_entry.h"
#include "ymradb/tree/version_manager.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/log.h"

namespace ymradb::engine::directory_ops {

namespace {

constexpr std::uint8_t kDeletedFlag = 0x20;
constexpr std::uint8_t kSystemEntryFlag = 1;

std::shared_ptr<spdlog::logger> logger() { return log::get("ymradb::engine::directory_ops"); }

// A delete's two outcomes: its writes (from then on the tree lacks the entry, in memory at least)
// and their commit. The delete is acknowledged only when both succeeded.
struct Done {
  Result<void> written;
  Result<void> committed;
};

// Runs `body` in a transaction of the caller's.
template <class Body>
Done in_transaction(StorageEngine& engine, Body&& body) {
  engine.begin_transaction();
  Result<void> written = body();
  auto committed = engine.end_transaction();
  return {std::move(written), std::move(committed)};
}

// The record and the mark of the path's slot go in together (see StorageEngine::store_deletion).
Result<void> write_deletion_record(StorageEngine& engine, const std::string& norm, bool system, ByteView hides) {
  const std::int64_t now = engine.clock().now_ms();
  DeletionRecord record{norm, std::nullopt, now};
  auto key = deletion_key_hash(norm, now, engine.hash_algorithm());
  if (!key) return fail(key.error());
  auto value = record.serialize();
  if (!value) return fail(value.error());
  auto stored = engine.store_deletion(*key, *value, system ? kSystemEntryFlag : 0, hides);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(EngineError::not_found("Entry not found for hash: " + util::to_hex(hides)));
  return {};
}

// The children a directory's stored listing holds, stale ones included; 0 when unreadable.
std::size_t stored_child_count(StorageEngine& engine, ByteView dir_key) {
  auto at_key = engine.get_entry_including_deleted(dir_key);
  if (!at_key || !*at_key) return 0;
  const std::size_t hlen = tree_entry::hash_len(engine.hash_algorithm());
  Bytes value = (*at_key)->value;
  std::uint8_t version = tree_entry::version(**at_key);
  if (value.size() == hlen) {
    auto listing = engine.get_entry(value);
    if (!listing || !*listing) return 0;
    value = (*listing)->value;
    version = tree_entry::version(**listing);
  }
  if (value.empty()) return 0;
  if (value[0] > 1) {
    auto list = ChildEntry::deserialize_list(value, hlen, version);
    return list ? list->size() : 0;
  }
  auto list = btree::list_entries(value, engine, hlen, false);
  return list ? list->size() : 0;
}

}  // namespace

Result<void> mark_entry_deleted(StorageEngine& engine, ByteView hash) {
  auto marked = engine.set_entry_flags(hash, kDeletedFlag);
  if (!marked) return fail(marked.error());
  if (!*marked) return fail(EngineError::not_found("Entry not found for hash: " + util::to_hex(hash)));
  return {};
}

void auto_snapshot_before_delete(StorageEngine& engine, std::string_view prefix) {
  std::int64_t previous = 0;
  if (!version_manager::claim_auto_snapshot(engine.last_auto_snapshot_ms(), engine.clock().now_ms(), previous)) return;
  std::string name = version_manager::auto_snapshot_name(prefix, engine.clock().now_ms());
  auto snap = version_manager::create_snapshot(engine, RequestContext::system(), name, {{"type", "auto"}});
  if (snap) {
    logger()->info("Auto-snapshot ({}) snapshot={}", prefix, name);
  } else {
    logger()->warn("Auto-snapshot ({}) failed: {}", prefix, snap.error().to_string());
    engine.last_auto_snapshot_ms().store(previous, std::memory_order_release);
  }
}

Result<void> delete_file(StorageEngine& engine, const RequestContext& ctx, std::string_view path) {
  const std::string norm = path_utils::normalize_path(path);
  const bool system = is_system_path(norm);
  const std::uint16_t alg = engine.hash_algorithm();
  std::optional<FileRecord> record;
  auto done = in_transaction(engine, [&]() -> Result<void> {
    auto key = file_path_hash(norm, alg);
    if (!key) return fail(key.error());
    auto entry = engine.get_entry(*key);
    // A file whose record was damaged on the disk can still go; only its figures are unknown.
    if (!entry && !entry.error().is_damage()) return fail(entry.error());
    if (entry && !*entry) return fail(EngineError::not_found(norm));
    if (entry) {
      auto rec = FileRecord::deserialize((*entry)->value, tree_entry::hash_len(alg), tree_entry::version(**entry));
      if (!rec) return fail(rec.error());
      record = std::move(*rec);
    }

    // The engine's own files (index deltas at every merge) are no user's data to get back, and a
    // snapshot would keep every index file version of the minute reachable for good.
    if (!system && !is_internal_path(norm)) auto_snapshot_before_delete(engine, version_manager::kAutoSnapshotPrefix);
    if (auto w = write_deletion_record(engine, norm, system, *key); !w) return w;
    std::lock_guard lock(engine_state::tree_lock(engine));
    if (auto r = remove_from_parent_locked(engine, norm); !r) return r;
    engine_counters::note_live(engine, -1, 0);
    return {};
  });
  if (!done.written) return done.written;

  // What derives from the tree follows it, whether or not the commit has made it durable yet.
  auto counters = engine_counters::record(engine);
  counters->write_ops.fetch_add(1);
  if (record) EngineCounters::sub_saturating(counters->logical_bytes, record->total_size);
  permission_document_changed(engine, norm);
  if (const auto changed = store_hooks::get().document_changed) changed(engine, norm);
  if (!done.committed) return done.committed;

  EntryMetadata m;
  m.path = norm;
  m.entry_type = "file";
  if (record) {
    m.content_type = record->content_type;
    m.size = record->total_size;
    m.hash = record->chunk_hashes.empty() ? std::string() : util::to_hex(record->chunk_hashes.front());
    m.created_at = record->created_at;
    m.updated_at = record->updated_at;
  }
  emit_event(ctx, "entries_deleted", entries_payload(m.to_json()));
  return {};
}

Result<void> delete_directory(StorageEngine& engine, const RequestContext& ctx, std::string_view path) {
  const std::string norm = path_utils::normalize_path(path);
  const bool system = is_system_path(norm);
  if (norm == "/") return fail(EngineError::invalid_input("Cannot delete root directory"));
  auto key = directory_path_hash(norm, engine.hash_algorithm());
  if (!key) return fail(key.error());
  auto done = in_transaction(engine, [&]() -> Result<void> {
    // From the emptiness check to the removal no store can put a child into the directory.
    std::lock_guard lock(engine_state::tree_lock(engine));
    auto children = list_directory_locked(engine, norm);
    if (!children) return fail(children.error());
    if (!children->empty())
      return fail(EngineError::invalid_input("Directory '" + norm + "' is not empty (" +
                                             std::to_string(children->size()) + " children)"));
    if (auto w = write_deletion_record(engine, norm, system, *key); !w) return w;
    if (auto r = remove_from_parent_locked(engine, norm); !r) return r;
    engine_counters::note_live(engine, 0, -1);
    return {};
  });
  if (!done.written) return done.written;
  // Children the listing left out as stale are still in the stored listing: say so.
  if (std::size_t orphaned = stored_child_count(engine, *key); orphaned > 0)
    logger()->warn("TOCTOU race in delete_directory: children were added concurrently and are now orphaned path={} "
                   "orphaned_children={}",
                   norm, orphaned);

  auto counters = engine_counters::record(engine);
  counters->write_ops.fetch_add(1);
  permission_document_changed(engine, norm);
  if (const auto changed = store_hooks::get().document_changed) changed(engine, norm);
  if (!done.committed) return done.committed;
  emit_event(ctx, "entries_deleted", entries_payload(nlohmann::json{{"entry_type", "directory"}, {"path", norm}}));
  return {};
}

}  // namespace ymradb::engine::directory_ops
