#pragma once
// The store helpers: how the application reads and writes its own documents in the state
// database. Reads never fail (absent, with a warning on target tessivar::store when the document
// is unreadable or damaged); writes return an error carrying a message. Every write acts as the
// built-in "system" context. JSON is stored pretty-printed as "application/json".
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ymradb/storage/storage_engine.h"

namespace tessivar::store {

using Db = std::shared_ptr<ymradb::engine::StorageEngine>;

struct StoreError {
  std::string message;
};
using Status = std::expected<void, StoreError>;

std::optional<std::vector<std::uint8_t>> read_file(const Db& db, std::string_view path);
// The same read without its warning: nothing when absent (or when the database cannot say
// whether it exists), the database's error text when the file exists but cannot be read.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> load_file(const Db& db, std::string_view path);
// The same into `out` (its capacity reused: a file of megabytes lands in memory already in place):
// false when absent, the database's error text when the file exists but cannot be read.
std::expected<bool, std::string> load_file_into(const Db& db, std::string_view path, std::string& out);
// The size of a stored file, or nothing when it is absent or cannot be read.
std::optional<std::uint64_t> file_size(const Db& db, std::string_view path);
// Generic JSON: objects come back with sorted keys.
std::optional<nlohmann::json> read_json(const Db& db, std::string_view path);
// For documents that keep their first-written member order (the session document).
std::optional<nlohmann::ordered_json> read_json_ordered(const Db& db, std::string_view path);

Status put_json(const Db& db, std::string_view path, const nlohmann::json& value);
Status put_json(const Db& db, std::string_view path, const nlohmann::ordered_json& value);
// `chunk_keys`, the keys of the content's chunks in order when the caller hashed them already,
// spare hashing it again.
Status put_file(const Db& db, std::string_view path, std::span<const std::uint8_t> bytes, std::string_view content_type,
                std::span<const std::vector<std::uint8_t>> chunk_keys = {});
// Stored as put_json stores it, without running the indexing pipeline: the caller indexes the
// document later (ymradb::index::indexing_pipeline::defer and run_deferred).
Status put_json_unindexed(const Db& db, std::string_view path, const nlohmann::json& value);

// Read, deep-merge the patch into it (an absent document starts as {}), write back. Merges into
// one path are serialised so that concurrent patches all survive.
Status merge_json_doc(const Db& db, std::string_view path, nlohmann::json patch);

// Names of the folder's children (files and folders); empty with a warning when it cannot be listed.
std::vector<std::string> list_dir(const Db& db, std::string_view path);
// Names of the children that are not folders.
std::vector<std::string> list_dir_entries(const Db& db, std::string_view path);

// Deletes an empty folder (never the root) or a file, as the system context.
Status delete_folder(const Db& db, std::string_view path);
Status delete_file(const Db& db, std::string_view path);

// Deletes the folder with everything below it, all or nothing as a later open sees it: a note of
// the folder and its files is made durable first, then the files (`lead` first: the one whose
// absence tells readers the folder is gone) and the folder go in one commit, then the note. A
// delete cut after the note (a crash, a failed write) is finished by finish_tree_deletes. The error
// carries the database's text.
Status delete_tree(const Db& db, std::string_view folder, std::string_view lead);
// Finishes the deletes that were cut short; one that fails again stays noted for the next call.
void finish_tree_deletes(const Db& db);

}  // namespace tessivar::store
