/*
 * Builds the JSON and logging helpers on the store's virtual file calls, and implements the store
 * that keeps each document as text in a sorted map. JSON is parsed on reading and written back as
 * text after a merge. One non-recursive mutex guards the map, the injected errors and the shutdown
 * state, so the in-memory methods work on the map directly and never call each other.
 */
#include "src/state/state_store.h"

#include <fmt/format.h>

#include "src/state/json_doc.h"
#include "ymradb/util/log.h"

namespace tessivar::state {

namespace {

// Keeps the caller's JSON type, so ordered values reach the overload that preserves member order.
// When serialising fails, nothing is written and an earlier document stays as it was.
template <class Json>
std::expected<void, std::string> put_json_text(StateStore& store, std::string_view path, const Json& value) {
  auto text = stored_json_text(value);
  if (!text) return std::unexpected(text.error());
  // A view into `text`, which has to outlive the put_file call.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  return store.put_file(path, bytes, "application/json");
}

}  // namespace

std::optional<std::vector<std::uint8_t>> StateStore::read_file(std::string_view path) {
  auto loaded = load_file(path);
  // Only a failed load is logged; an absent file passes through below as an empty optional.
  if (!loaded) {
    ymradb::log::get("tessivar::store")->warn("failed to read {}: {}", path, loaded.error());
    return std::nullopt;
  }
  return std::move(*loaded);
}

std::expected<void, std::string> StateStore::put_json(std::string_view path, const nlohmann::json& value) {
  return put_json_text(*this, path, value);
}

std::expected<void, std::string> StateStore::put_json(std::string_view path, const nlohmann::ordered_json& value) {
  return put_json_text(*this, path, value);
}

std::optional<nlohmann::json> MemoryStateStore::read_json(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (read_errors_.contains(path)) return std::nullopt;
  auto it = docs_.find(path);
  if (it == docs_.end()) return std::nullopt;
  // With exceptions turned off, broken text gives a discarded value instead of throwing.
  auto v = nlohmann::json::parse(it->second, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::expected<void, std::string> MemoryStateStore::merge_json_doc(std::string_view path, const nlohmann::json& patch) {
  std::lock_guard lock(mutex_);
  if (write_error_) return std::unexpected(*write_error_);
  // A missing or unparsable document counts as {}, so the patch {"a":null} on a missing path
  // stores {}.
  nlohmann::json doc = nlohmann::json::object();
  if (auto it = docs_.find(path); it != docs_.end()) {
    auto v = nlohmann::json::parse(it->second, nullptr, false);
    if (!v.is_discarded()) doc = std::move(v);
  }
  merge_json(doc, patch);
  docs_[std::string(path)] = doc.dump(2);
  return {};
}

StateStore::Loaded MemoryStateStore::load_file(std::string_view path) {
  std::lock_guard lock(mutex_);
  // Checked before the lookup, so an injected error is reported even for a path with no document.
  if (auto e = read_errors_.find(path); e != read_errors_.end()) return std::unexpected(e->second);
  auto it = docs_.find(path);
  if (it == docs_.end()) return std::nullopt;
  return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
}

std::expected<void, std::string> MemoryStateStore::put_file(std::string_view path, std::span<const std::uint8_t> bytes,
                                                            std::string_view) {
  std::lock_guard lock(mutex_);
  if (write_error_) return std::unexpected(fmt::format("failed to store {}: {}", path, *write_error_));
  docs_[std::string(path)] = std::string(bytes.begin(), bytes.end());
  return {};
}

std::vector<std::string> MemoryStateStore::list_dir(std::string_view path) {
  std::lock_guard lock(mutex_);
  std::string prefix(path);
  // The closing slash keeps "/a" from matching "/ab/x".
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  std::vector<std::string> names;
  for (auto it = docs_.lower_bound(prefix); it != docs_.end() && it->first.starts_with(prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    std::string name(rest.substr(0, rest.find('/')));
    // Sorted keys put one folder's entries side by side, so comparing with the last name is
    // enough: "/a/b", "/a/c/d" and "/a/c/e" list under "/a" as b, c.
    if (names.empty() || names.back() != name) names.push_back(std::move(name));
  }
  return names;
}

std::expected<void, std::string> MemoryStateStore::delete_file(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (write_error_) return std::unexpected(fmt::format("failed to delete {}: {}", path, *write_error_));
  auto it = docs_.find(path);
  // Folders exist only as key prefixes, so a folder's path ends here too.
  if (it == docs_.end()) return std::unexpected(fmt::format("failed to delete {}: not a file", path));
  docs_.erase(it);
  return {};
}

std::optional<std::string> MemoryStateStore::raw(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto it = docs_.find(path);
  if (it == docs_.end()) return std::nullopt;
  return it->second;
}

void MemoryStateStore::fail_reads(std::string path, std::string error) {
  std::lock_guard lock(mutex_);
  read_errors_[std::move(path)] = std::move(error);
}

void MemoryStateStore::shutdown() {
  std::lock_guard lock(mutex_);
  // Runs with the mutex held: the callback must not call this store, or it would deadlock.
  if (on_shutdown_) on_shutdown_();
  ++shutdowns_;
}

void MemoryStateStore::on_shutdown(std::function<void()> call) {
  std::lock_guard lock(mutex_);
  on_shutdown_ = std::move(call);
}

// Ignores an injected write error, so a document can be planted while writes fail.
void MemoryStateStore::put_raw(std::string path, std::string text) {
  std::lock_guard lock(mutex_);
  docs_[std::move(path)] = std::move(text);
}

// An empty optional lets writes succeed again.
void MemoryStateStore::fail_writes(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

int MemoryStateStore::shutdown_count() const {
  std::lock_guard lock(mutex_);
  return shutdowns_;
}

}  // namespace tessivar::state
