#include "src/state/store.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "src/state/json_doc.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/event_bus.h"
#include "ymradb/tree/path_utils.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/log.h"

namespace tessivar::store {
namespace {

namespace dir = ymradb::engine::directory_ops;
using ymradb::engine::RequestContext;

auto logger() { return ymradb::log::get("tessivar::store"); }

StoreError store_failed(std::string_view path, std::string_view cause) {
  return {fmt::format("failed to store {}: {}", path, cause)};
}

Status put_text(const Db& db, std::string_view path, std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(StoreError{text.error()});
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  return put_file(db, path, bytes, "application/json");
}

// Parses a stored document; logs "corrupt JSON at ..." and yields nothing when it does not parse
// (or, for a typed read, does not match the record).
template <typename Json, typename Convert>
auto parse_document(std::string_view path, const std::vector<std::uint8_t>& bytes, Convert convert)
    -> std::optional<decltype(convert(std::declval<Json>()))> {
  try {
    return convert(Json::parse(bytes.begin(), bytes.end()));
  } catch (const nlohmann::json::exception& e) {
    logger()->warn("corrupt JSON at {}: {}", path, e.what());
    return std::nullopt;
  }
}

// One lock per path (striped): merges into one document never interleave their read and write.
std::mutex& merge_lock(std::string_view path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(ymradb::engine::path_utils::normalize_path(path)) % locks.size()];
}

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> load_file(const Db& db, std::string_view path) {
  auto exists = dir::exists(*db, path);
  if (!exists || !*exists) return std::nullopt;
  auto bytes = dir::read_file(*db, path);
  if (!bytes) return std::unexpected(bytes.error().to_string());
  return std::move(*bytes);
}

std::optional<std::uint64_t> file_size(const Db& db, std::string_view path) {
  auto record = dir::get_file_record(*db, path);
  if (!record || !*record) return std::nullopt;
  return (*record)->total_size;
}

std::expected<bool, std::string> load_file_into(const Db& db, std::string_view path, std::string& out) {
  auto exists = dir::exists(*db, path);
  if (!exists || !*exists) return false;
  auto stream = dir::open_file_stream(*db, path);
  if (!stream) return std::unexpected(stream.error().to_string());
  out.clear();
  for (;;) {
    auto chunk = stream->next_chunk();
    if (!chunk) return std::unexpected(chunk.error().to_string());
    if (!*chunk) return true;
    out.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
  }
}

std::optional<std::vector<std::uint8_t>> read_file(const Db& db, std::string_view path) {
  auto loaded = load_file(db, path);
  if (!loaded) {
    logger()->warn("failed to read {}: {}", path, loaded.error());
    return std::nullopt;
  }
  return std::move(*loaded);
}

std::optional<nlohmann::json> read_json(const Db& db, std::string_view path) {
  auto bytes = read_file(db, path);
  if (!bytes) return std::nullopt;
  return parse_document<nlohmann::json>(path, *bytes, [](nlohmann::json j) { return j; });
}

std::optional<nlohmann::ordered_json> read_json_ordered(const Db& db, std::string_view path) {
  auto bytes = read_file(db, path);
  if (!bytes) return std::nullopt;
  return parse_document<nlohmann::ordered_json>(path, *bytes, [](nlohmann::ordered_json j) { return j; });
}

Status put_json(const Db& db, std::string_view path, const nlohmann::json& value) {
  return put_text(db, path, state::stored_json_text(value));
}

Status put_json(const Db& db, std::string_view path, const nlohmann::ordered_json& value) {
  return put_text(db, path, state::stored_json_text(value));
}

Status put_file(const Db& db, std::string_view path, std::span<const std::uint8_t> bytes,
                std::string_view content_type, std::span<const std::vector<std::uint8_t>> chunk_keys) {
  auto ctx = RequestContext::system();
  auto stored = dir::store_file_indexed(*db, ctx, path, bytes, std::string(content_type), chunk_keys);
  if (!stored) return std::unexpected(store_failed(path, stored.error().to_string()));
  return {};
}

Status put_json_unindexed(const Db& db, std::string_view path, const nlohmann::json& value) {
  auto text = state::stored_json_text(value);
  if (!text) return std::unexpected(StoreError{text.error()});
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  const std::string type = "application/json";
  const bool compress = dir::load_parent_index_config(*db, path, type, bytes.size());
  auto stored = dir::store_file(*db, RequestContext::system(), path, bytes, type, compress);
  if (!stored) return std::unexpected(store_failed(path, stored.error().to_string()));
  return {};
}

Status merge_json_doc(const Db& db, std::string_view path, nlohmann::json patch) {
  std::lock_guard lock(merge_lock(path));
  auto doc = read_json(db, path).value_or(nlohmann::json::object());
  state::merge_json(doc, std::move(patch));
  return put_json(db, path, doc);
}

namespace {

// A folder nothing was stored in yet (a fresh install's /screenshots) lists empty without a word;
// any other failure is worth a line in the log.
std::optional<std::vector<ymradb::engine::ChildEntry>> children_of(const Db& db, std::string_view path) {
  auto children = dir::list_directory(*db, path);
  if (children) return std::move(*children);
  if (!children.error().is(ymradb::engine::EngineError::Kind::NotFound))
    logger()->warn("failed to list {}: {}", path, children.error().to_string());
  return std::nullopt;
}

}  // namespace

std::vector<std::string> list_dir(const Db& db, std::string_view path) {
  auto children = children_of(db, path);
  if (!children) return {};
  std::vector<std::string> names;
  for (const auto& c : *children) names.push_back(c.name);
  return names;
}

std::vector<std::string> list_dir_entries(const Db& db, std::string_view path) {
  auto children = children_of(db, path);
  if (!children) return {};
  std::vector<std::string> names;
  for (const auto& c : *children) {
    if (c.entry_type != 3) names.push_back(c.name);  // 3: a directory
  }
  return names;
}

Status delete_folder(const Db& db, std::string_view path) {
  auto ctx = RequestContext::system();
  if (auto r = dir::delete_directory(*db, ctx, path); !r) {
    return std::unexpected(StoreError{fmt::format("failed to delete directory {}: {}", path, r.error().to_string())});
  }
  return {};
}

Status delete_file(const Db& db, std::string_view path) {
  auto ctx = RequestContext::system();
  if (auto r = dir::delete_file(*db, ctx, path); !r) {
    return std::unexpected(StoreError{fmt::format("failed to delete {}: {}", path, r.error().to_string())});
  }
  return {};
}

namespace {

// Where a tree delete notes its folder and the files in it until it is done, one note per folder,
// named by the folder's path in hex.
constexpr std::string_view kDeleting = "/deleting";

std::string note_path(std::string_view folder) {
  return fmt::format("{}/{}", kDeleting,
                     ymradb::util::to_hex({reinterpret_cast<const std::uint8_t*>(folder.data()), folder.size()}));
}

using Done = std::expected<void, std::string>;

// The files below `folder`, as paths relative to it.
Done files_below(const Db& db, const std::string& folder, const std::string& prefix, std::vector<std::string>& out) {
  auto children = dir::list_directory(*db, folder + prefix);
  if (!children) return std::unexpected(children.error().to_string());
  for (const auto& child : *children) {
    const std::string relative = prefix + "/" + child.name;
    if (child.entry_type == 3) {
      if (auto r = files_below(db, folder, relative, out); !r) return r;
    } else {
      out.push_back(relative.substr(1));
    }
  }
  return {};
}

// What lies below `folder`, files first, then the folder itself.
Done delete_below(const Db& db, const std::string& folder) {
  auto ctx = RequestContext::system();
  auto children = dir::list_directory(*db, folder);
  if (!children) return std::unexpected(children.error().to_string());
  for (const auto& child : *children) {
    const std::string path = folder + "/" + child.name;
    if (child.entry_type == 3) {
      if (auto r = delete_below(db, path); !r) return r;
    } else if (auto r = dir::delete_file(*db, ctx, path); !r) {
      return std::unexpected(r.error().to_string());
    }
  }
  if (auto r = dir::delete_directory(*db, ctx, folder); !r) return std::unexpected(r.error().to_string());
  return {};
}

// `body` in one transaction of the caller's, committed at its end.
template <class Body>
Done in_one_commit(const Db& db, Body body) {
  db->begin_transaction();
  Done done = body();
  auto committed = db->end_transaction();
  if (!done) return done;
  if (!committed) return std::unexpected(committed.error().to_string());
  return {};
}

// The noted folder's files and the folder in one commit, then the note. The noted files go by name
// first: after a crash the folder's listing may already lack a file whose own record still reads.
Done finish_delete(const Db& db, const std::string& folder, const std::vector<std::string>& files,
                   const std::string& note) {
  auto ctx = RequestContext::system();
  auto removed = in_one_commit(db, [&]() -> Done {
    for (const auto& file : files) {
      const std::string path = folder + "/" + file;
      auto exists = dir::exists(*db, path);
      if (!exists) return std::unexpected(exists.error().to_string());
      if (*exists)
        if (auto r = dir::delete_file(*db, ctx, path); !r) return std::unexpected(r.error().to_string());
    }
    auto exists = dir::exists(*db, folder);
    if (!exists) return std::unexpected(exists.error().to_string());
    if (*exists)
      if (auto r = delete_below(db, folder); !r) return r;
    return {};
  });
  if (!removed) return removed;
  // The folder is gone for good: a note that stays only costs a look at the next open.
  if (auto r = dir::delete_file(*db, ctx, note); !r)
    logger()->warn("failed to drop the delete note of {}: {}", folder, r.error().to_string());
  return {};
}

}  // namespace

Status delete_tree(const Db& db, std::string_view folder, std::string_view lead) {
  const std::string norm = ymradb::engine::path_utils::normalize_path(folder);
  if (norm == "/" || norm == kDeleting) return std::unexpected(StoreError{"Cannot delete " + norm});
  std::vector<std::string> files;
  if (auto r = files_below(db, norm, "", files); !r) return std::unexpected(StoreError{std::move(r.error())});
  // The lead first, so that readers take the folder as gone while the rest goes.
  if (auto at = std::find(files.begin(), files.end(), lead); at != files.end()) std::rotate(files.begin(), at, at + 1);
  // The note is durable before anything goes: from then on the delete is finished by whoever
  // opens the database next, whatever a crash keeps of the writes after it.
  const std::string note = note_path(norm);
  if (auto r = put_json(db, note, nlohmann::json{{"folder", norm}, {"files", files}}); !r) return r;
  if (auto rest = finish_delete(db, norm, files, note); !rest) {
    logger()->warn("deleting {} stopped half-way, to be finished at the next open: {}", norm, rest.error());
    return std::unexpected(StoreError{std::move(rest.error())});
  }
  return {};
}

void finish_tree_deletes(const Db& db) {
  for (const auto& name : list_dir_entries(db, kDeleting)) {
    const std::string note = std::string(kDeleting) + "/" + name;
    auto doc = read_json(db, note);
    const auto* folder = doc && doc->is_object() && doc->contains("folder") && (*doc)["folder"].is_string()
                             ? &(*doc)["folder"].get_ref<const std::string&>()
                             : nullptr;
    // Only a note that names its own folder, and files inside it, is acted on.
    std::vector<std::string> files;
    bool sound = folder && note_path(*folder) == note && *folder != "/" &&
                 ymradb::engine::path_utils::normalize_path(*folder) == *folder;
    if (sound && doc->contains("files") && (*doc)["files"].is_array())
      for (const auto& f : (*doc)["files"]) {
        sound = sound && f.is_string() &&
                ymradb::engine::path_utils::normalize_path(*folder + "/" + f.get<std::string>())
                    .starts_with(*folder + "/");
        if (sound) files.push_back(f.get<std::string>());
      }
    if (!sound) {
      logger()->warn("dropping the damaged delete note {}", note);
      (void)delete_file(db, note);
      continue;
    }
    if (auto r = finish_delete(db, *folder, files, note); !r) {
      logger()->warn("failed to finish deleting {}: {}", *folder, r.error());
    } else {
      logger()->info("finished deleting {}, cut short before", *folder);
    }
  }
}

}  // namespace tessivar::store
