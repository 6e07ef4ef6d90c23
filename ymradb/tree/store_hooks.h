#pragma once
// What the layers above the tree do when it stores or deletes a document. The tree only calls
// these; the database's composition (ymradb/layers.cpp) defines get(), so the tree never names the
// index or the plug-ins, and a program that stores cannot link without the hooks. An unset hook
// does nothing.
#include <optional>
#include <string>
#include <string_view>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"
#include "ymradb/tree/event_bus.h"

namespace ymradb::engine {

class StorageEngine;

struct StoreHooks {
  // A stored or deleted document (normalised path): what caches it reads it afresh.
  void (*document_changed)(StorageEngine& engine, std::string_view normalized_path) = nullptr;
  // The top-level "compression" member of a directory's index configuration document.
  Result<std::optional<std::string>> (*read_compression)(ByteView document) = nullptr;
  // A file stored through store_file_indexed (not an internal path): its indexes follow it.
  Result<void> (*index_stored_file)(StorageEngine& engine, const RequestContext& ctx, std::string_view path,
                                    ByteView content, const std::optional<std::string>& content_type) = nullptr;
  // Before such a store: raise the marker of unsaved index changes of the folder whose indexes
  // the file feeds, so a crash before its index save rebuilds them. Returns that folder, if any;
  // set together with the next one.
  Result<std::optional<std::string>> (*raise_unsaved_marker)(StorageEngine& engine, std::string_view path) = nullptr;
  // After the store and its indexing: the marker raised above may come down.
  void (*lower_unsaved_marker)(StorageEngine& engine, std::string_view dir) = nullptr;
};

namespace store_hooks {
const StoreHooks& get();
}  // namespace store_hooks

}  // namespace ymradb::engine
