#pragma once
// The file tree over the storage engine: storing, reading and listing files by path, and the
// upkeep of directory listings up to the root hash (HEAD).
//
// Every change of a listing (storing, removing, the healing writes of a listing) runs under one
// tree lock per engine, from reading the parent listing to the write that moves HEAD, so changes
// made at the same time in one directory all survive.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/tree/content_type.h"
#include "ymradb/storage/engine_error.h"
#include "ymradb/tree/event_bus.h"
#include "ymradb/tree/path_keys.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/tree_records.h"

namespace ymradb::engine {

// Reads a file's chunks one at a time, in order. Used from one thread at a time.
class FileStream {
 public:
  // Borrows the engine: the stream must not outlive it.
  FileStream(StorageEngine& engine, std::vector<Bytes> chunk_hashes, bool include_deleted = false)
      : engine_(&engine), chunk_hashes_(std::move(chunk_hashes)), include_deleted_(include_deleted) {}
  // Shares the engine.
  FileStream(std::shared_ptr<StorageEngine> engine, std::vector<Bytes> chunk_hashes, bool include_deleted = false)
      : owned_(std::move(engine)), engine_(owned_.get()), chunk_hashes_(std::move(chunk_hashes)),
        include_deleted_(include_deleted) {}

  // The next chunk's bytes, or nothing at the end. A failed chunk is not retried by the next call.
  Result<std::optional<Bytes>> next_chunk();
  // Every remaining chunk, concatenated; the stream is used up either way.
  Result<Bytes> read_to_end();

  std::size_t next_index() const { return next_index_; }
  std::size_t chunk_count() const { return chunk_hashes_.size(); }

 private:
  std::shared_ptr<StorageEngine> owned_;
  StorageEngine* engine_;
  std::vector<Bytes> chunk_hashes_;
  std::size_t next_index_ = 0;
  bool include_deleted_ = false;
};

namespace directory_ops {

inline constexpr std::size_t kChunkSize = 262144;
inline constexpr std::size_t kMaxFlatChildren = 255;
inline constexpr std::size_t kMaxDepth = 1000;

// --- Storing -------------------------------------------------------------------------------
// Stores with the compression the parent directory's index configuration asks for, then runs
// the indexing pipeline (not for internal paths; its failure is only logged). `chunk_keys`: the
// content's chunk keys when the caller has worked them out already (chunk_hash of each kChunkSize
// slice, in order), so they are not worked out again; a list of another length is ignored.
Result<FileRecord> store_file_indexed(StorageEngine& engine, const RequestContext& ctx, std::string_view path,
                                      ByteView content, const std::optional<std::string>& content_type,
                                      std::span<const Bytes> chunk_keys = {});
Result<FileRecord> store_file(StorageEngine& engine, const RequestContext& ctx, std::string_view path,
                              ByteView content, const std::optional<std::string>& content_type, bool compress);
// Whether the parent's ".ymradb-config/indexes.json" asks for zstd and the content is worth it.
bool load_parent_index_config(StorageEngine& engine, std::string_view path,
                              const std::optional<std::string>& content_type, std::uint64_t content_length);

// --- Reading -------------------------------------------------------------------------------
Result<Bytes> read_file(StorageEngine& engine, std::string_view path);
Result<FileStream> open_file_stream(StorageEngine& engine, std::string_view path);
Result<std::optional<FileRecord>> get_file_record(StorageEngine& engine, std::string_view path);
// A live file or directory at the path.
Result<bool> exists(StorageEngine& engine, std::string_view path);

// --- Listing -------------------------------------------------------------------------------
Result<std::vector<ChildEntry>> list_directory(StorageEngine& engine, std::string_view path);
// The same, for a caller that already holds the tree lock.
Result<std::vector<ChildEntry>> list_directory_locked(StorageEngine& engine, std::string_view path);
// The directory's listing entry as a listing reads it (a flat list of children or the root node
// of a B-tree of them; nothing when the path names no directory), for a caller that walks it.
Result<std::optional<StoredEntry>> directory_listing(StorageEngine& engine, std::string_view path);

// --- Directory upkeep ----------------------------------------------------------------------
// Puts `child` into its parent's listing and rewrites every listing up to the root.
Result<void> update_ancestors(StorageEngine& engine, std::string_view path, ChildEntry child);
// Takes the named entry out of its parent's listing and propagates the change.
Result<void> remove_from_parent(StorageEngine& engine, std::string_view path);
// The same, for a caller that already holds the tree lock.
Result<void> remove_from_parent_locked(StorageEngine& engine, std::string_view path);
// The listing reached from HEAD when the directory's path key links elsewhere; else nothing.
Result<std::optional<StoredEntry>> check_dir_key_against_head(StorageEngine& engine, std::string_view dir_path,
                                                              ByteView dir_key);
// The entry at `key`, its value replaced by the link target's value when it is a link.
Result<std::optional<StoredEntry>> resolve_hard_link(StorageEngine& engine, ByteView key);
// The children whose own path keys are live (and whose type is valid).
Result<std::vector<ChildEntry>> read_directory_children(StorageEngine& engine, std::string_view dir_path,
                                                        std::vector<ChildEntry> children);
// Writes an empty root listing and sets HEAD on a new database; checks it on an existing one.
Result<void> ensure_root_directory(StorageEngine& engine);

// --- Deleting ------------------------------------------------------------------------------
// Writes a deletion record, marks the path key deleted and takes the name out of its parent.
// Outside the system folders an automatic snapshot of the tree as it was comes first (at most
// one per minute). NotFound with the normalised path when there is no file.
Result<void> delete_file(StorageEngine& engine, const RequestContext& ctx, std::string_view path);
// The same for an empty directory. The tree lock is held from the emptiness check to the
// removal, so a store into the directory either lands before (and the delete refuses) or after
// (and re-creates the directory) -- never orphaned in between.
Result<void> delete_directory(StorageEngine& engine, const RequestContext& ctx, std::string_view path);
// Takes "<prefix> YYYY-MM-DD HH:MM:SS.mmm" unless one was taken in the last 60 s. Never fails:
// a failure is logged and the rate-limit stamp put back.
void auto_snapshot_before_delete(StorageEngine& engine, std::string_view prefix);
// Sets the deleted flag on the live slot of the hash; NotFound "Entry not found for hash: <hex>".
Result<void> mark_entry_deleted(StorageEngine& engine, ByteView hash);

}  // namespace directory_ops
}  // namespace ymradb::engine
