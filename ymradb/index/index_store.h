#pragma once
// Index files: "<dir>/.ymradb-indexes/<field>.<type>.idx", read and written through the file store;
// the discovery of indexed directories and the recursive directory walk.
//
// Indexes are held in memory per database, keyed by file path, and checked against the stored
// file's chunk keys before use, so a query reads a parsed index without parsing it again. The
// indexing pipeline changes an index under that file's own lock (load, change and save are one
// step for every writer) and saves are coalesced: an index is written when enough of its files
// changed since the last save (a fraction of its size, so the bytes written per change stay flat
// as it grows), when the oldest pending change is older than a bound that also grows with the
// index, and at shutdown. Queries
// read the in-memory index, so they always see every change. A directory whose indexes have
// unsaved changes carries the marker file ".ymradb-indexes/unsaved"; a database opened after a
// crash finds it and rebuilds that directory's indexes from its documents before first use.
// Beside it, ".ymradb-indexes/manifest" lists the files each index consists of (its index file by
// content, and its delta files) as of the last complete save; an index file that cannot be read,
// or a listed file that is missing, makes the indexes be rebuilt the same way.
// Until a rebuild succeeds the marker stays up and every use tries again (and fails meanwhile).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ymradb/index/field_index.h"
#include "ymradb/storage/engine_error.h"
#include "ymradb/tree/tree_records.h"

namespace ymradb::engine {
class StorageEngine;
}

namespace ymradb::index {

using IndexPtr = std::shared_ptr<const FieldIndex>;

struct WalkEntry {
  std::string path;
  std::string name;
  std::uint8_t kind = 0;  // 2 file, 3 directory, 8 symbolic link
  Bytes hash;
  std::optional<std::string> content_type;
  std::uint64_t size = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> symlink_target;
};

// When pending index changes are written. Both bounds grow with the index, so that the bytes
// written per changed file stay flat however large the index gets and however slowly files come.
struct SavePolicy {
  // Save once this many files changed since the last save, or this fraction of the files the
  // index holds, whichever is larger. 0 saves at every change.
  std::uint64_t min_changes = 32;
  double fraction = 0.25;
  // Save at the next change or query once the oldest pending change is older than
  // min_delay + delay_per_file x files, and never later than max_delay.
  std::chrono::milliseconds min_delay{10000};
  std::chrono::milliseconds delay_per_file{100};
  std::chrono::milliseconds max_delay{3600000};
  // An index file smaller than this is written whole at a save; a larger one gets a delta file
  // (its changed files) and, for trigram and phonetic indexes, a compact image beside it.
  std::uint64_t whole_below = 1 << 20;
};

namespace index_store {

// Digest length of the database's hash algorithm: 32 for identifiers 1, 2 and 4; 64 for 3 and 5.
std::size_t hash_length(const engine::StorageEngine& engine);

std::string index_folder(std::string_view dir);
std::string index_file_path(std::string_view dir, std::string_view field, std::string_view type);
std::string legacy_index_file_path(std::string_view dir, std::string_view field);

// Index names (file names without ".idx") in listing order; empty without an index folder.
engine::Result<std::vector<std::string>> list_index_files(engine::StorageEngine& engine, std::string_view dir);
// Writes the index at its typed path now.
engine::Result<void> save_index(engine::StorageEngine& engine, std::string_view dir, const FieldIndex& index);
engine::Result<FieldIndex> create_index(engine::StorageEngine& engine, std::string_view dir, std::string_view field,
                                        std::unique_ptr<ScalarConverter> converter);
// Null when there is no such file.
engine::Result<IndexPtr> load_index(engine::StorageEngine& engine, std::string_view dir, std::string_view field,
                                    std::string_view type);
// The untyped file, else the first typed file of the field in the listing.
engine::Result<IndexPtr> load_index_for_field(engine::StorageEngine& engine, std::string_view dir,
                                              std::string_view field);
// Every index of the field (typed and untyped), in listing order.
engine::Result<std::vector<IndexPtr>> load_field_index(engine::StorageEngine& engine, std::string_view dir,
                                                       std::string_view field);

// max_depth -1: no limit. Results depth first, in listing order.
engine::Result<std::vector<WalkEntry>> walk_directory_tree(engine::StorageEngine& engine, std::string_view path,
                                                           std::int32_t max_depth,
                                                           const std::optional<std::string>& pattern,
                                                           std::optional<std::size_t> limit);
// Directories at or below `base` that carry index files, ascending.
engine::Result<std::vector<std::string>> discover_indexed_directories(engine::StorageEngine& engine,
                                                                      std::string_view base);
// Whether this database handle has discovered below `base` before (later discoveries only catch up
// with the changes since).
bool discovered(engine::StorageEngine& engine, std::string_view base);

// A file or directory at the normalised path was stored or deleted (the file tree reports every
// change); keeps the discovery of indexed directories and the file summaries current.
void path_changed(engine::StorageEngine& engine, std::string_view normalized_path);

// What a search shows of a file: its record without the chunk keys.
struct FileSummary {
  std::string path;
  std::optional<std::string> content_type;
  std::uint64_t total_size = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
using SummaryPtr = std::shared_ptr<const FileSummary>;
// The summaries of files by file-key number (file_keys.h), null for a file without a record. A
// summary is read from the record once and kept until the file is stored or deleted again, so a
// search learns which of its hits still exist without reading their records.
engine::Result<std::vector<SummaryPtr>> file_summaries(engine::StorageEngine& engine,
                                                       const std::vector<std::uint32_t>& numbers);
// Per file-key number, whether the file has a record now (1) or not (0), without reading records:
// what a search needs to pass over files gone since they were indexed.
std::vector<std::uint8_t> files_exist(engine::StorageEngine& engine, const std::vector<std::uint32_t>& numbers);

// --- Changing indexes -------------------------------------------------------------------------
// Runs `change` on the index of `field` and `type` in `dir` under that index's lock, creating the
// index (saved empty at once) with `make` when the file does not exist. `change` returns whether
// it changed anything; a changed index is saved when the save policy says.
engine::Result<void> update_index(engine::StorageEngine& engine, std::string_view dir, std::string_view field,
                                  std::string_view type,
                                  const std::function<engine::Result<std::unique_ptr<ScalarConverter>>()>& make,
                                  const std::function<bool(FieldIndex&)>& change);
// A run found no value of the field for the file: its older values (if the index holds any) are
// marked outdated in memory (FieldIndex::values_current). Nothing is created or saved.
engine::Result<void> mark_values_outdated(engine::StorageEngine& engine, std::string_view dir, std::string_view field,
                                          std::string_view type, engine::ByteView file_key);
// A stored file of the directory is to be indexed later (after its request is answered): until
// the matching end_deferred, the directory's marker of unsaved index changes stays down, so that
// a crash in between rebuilds its indexes from the documents.
engine::Result<void> begin_deferred(engine::StorageEngine& engine, std::string_view dir);
void end_deferred(engine::StorageEngine& engine, std::string_view dir);
// Writes every pending index of the database (also run at the engine's shutdown).
engine::Result<void> flush(engine::StorageEngine& engine);
void set_save_policy(engine::StorageEngine& engine, SavePolicy policy);
// Waits until no background merge of delta files is queued or running.
void wait_for_merges(engine::StorageEngine& engine);
// Pending (unsaved) indexes of the database.
std::size_t pending_count(engine::StorageEngine& engine);

// --- Checking and healing --------------------------------------------------------------------
// The directory's indexes rebuilt from its documents now and written whole, whatever their state
// (an index that cannot be read is rebuilt so by itself).
engine::Result<void> rebuild(engine::StorageEngine& engine, std::string_view dir);
// What the directory's indexes, as a query reads them, lack of indexes rebuilt from the documents
// now: one line per file whose values differ or are missing; none when every document is indexed
// as a rebuild would index it. (Values of files that no longer give them may stay: the pipeline
// keeps older values when a document drops a field.) For crash tests, after the database was
// reopened and nothing is being stored.
engine::Result<std::vector<std::string>> differences_from_rebuild(engine::StorageEngine& engine, std::string_view dir);

// Tests: called at these points of a change and of a merge (none by default).
enum class Pause { BeforeChange, BeforeMergeWrite };
void set_pause(std::function<void(Pause)> pause);

}  // namespace index_store
}  // namespace ymradb::index

namespace ymradb::index::index_store {
// The file record stored under a hash (a file key or a listing hash); none when absent.
engine::Result<std::optional<engine::FileRecord>> read_record(engine::StorageEngine& engine, engine::ByteView hash);
}  // namespace ymradb::index::index_store
