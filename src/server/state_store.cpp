/*
 * Keeps each document as JSON text under its path and parses it on each read or merge, so broken
 * raw text is met only then. One mutex guards the documents, the injected write error and the
 * shutdown count.
 */
#include "src/server/state_store.h"

namespace tessivar::server {

void merge_json(nlohmann::json& doc, const nlohmann::json& patch) {
  // Also ends the recursion: {"a":1} patched with {"a":{"b":2}} arrives here with 1, which becomes
  // {"b":2}.
  if (!doc.is_object() || !patch.is_object()) {
    doc = patch;
    return;
  }
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      doc.erase(key);
    } else if (auto it = doc.find(key); it != doc.end()) {
      merge_json(*it, value);
    } else {
      // An absent key takes the value whole, so nulls nested inside it are stored, not treated as
      // removals.
      doc[key] = value;
    }
  }
}

std::optional<nlohmann::json> MemoryStateStore::read_json(std::string_view path) {
  std::lock_guard lock(mutex_);
  auto it = docs_.find(path);
  if (it == docs_.end()) return std::nullopt;
  auto v = nlohmann::json::parse(it->second, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::expected<void, std::string> MemoryStateStore::merge_json_doc(std::string_view path, const nlohmann::json& patch) {
  std::lock_guard lock(mutex_);
  if (write_error_) return std::unexpected(*write_error_);
  nlohmann::json doc = nlohmann::json::object();
  if (auto it = docs_.find(path); it != docs_.end()) {
    auto v = nlohmann::json::parse(it->second, nullptr, false);
    // Text that does not parse is dropped, and the patch merges into an empty object.
    if (!v.is_discarded()) doc = std::move(v);
  }
  merge_json(doc, patch);
  docs_[std::string(path)] = doc.dump(2);
  return {};
}

void MemoryStateStore::shutdown() {
  std::lock_guard lock(mutex_);
  ++shutdowns_;
}

void MemoryStateStore::put_raw(std::string path, std::string text) {
  std::lock_guard lock(mutex_);
  docs_[std::move(path)] = std::move(text);
}

void MemoryStateStore::fail_writes(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

int MemoryStateStore::shutdown_count() const {
  std::lock_guard lock(mutex_);
  return shutdowns_;
}

}  // namespace tessivar::server
