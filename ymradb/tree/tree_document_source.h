#pragma once
// Permission documents read from the database's own file tree, and the permission caches that
// belong to one open database.
#include <memory>

#include "ymradb/tree/permission_resolver.h"
#include "ymradb/storage/storage_engine.h"

namespace ymradb::engine {

// Reads through directory_ops (file streams read to the end, directory listings).
class TreeDocumentSource final : public DocumentSource {
 public:
  explicit TreeDocumentSource(StorageEngine& engine) : engine_(engine) {}
  Result<std::string> read_document(std::string_view path) override;
  Result<std::vector<ListedChild>> list_folder(std::string_view path) override;

 private:
  StorageEngine& engine_;
};

// The permission caches of an open database: made empty on first use, released with the engine.
std::shared_ptr<PermissionCaches> permission_caches(StorageEngine& engine);
// For the file tree: a document at `path` was stored or deleted.
void permission_document_changed(StorageEngine& engine, std::string_view path);

}  // namespace ymradb::engine
