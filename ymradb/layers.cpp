// The database put together: each lower layer owns the hooks it calls, and this file, above every
// folder, fills them with the higher layers' functions. Nothing below names what is above it.
//
// The library is a static archive, so the linker would leave out an object nobody refers to;
// CMake asks every program that links the database for ymradb_layers_wired, which pulls this file
// in and with it the initialisation below, done before main and before any database opens.
#include "ymradb/index/indexing_pipeline.h"
#include "ymradb/index/pipeline_config.h"
#include "ymradb/plugins/plugin_manager.h"
#include "ymradb/tree/store_hooks.h"

namespace ymradb {

namespace {

engine::Result<void> index_stored_file(engine::StorageEngine& engine, const engine::RequestContext& ctx,
                                       std::string_view path, engine::ByteView content,
                                       const std::optional<std::string>& content_type) {
  index::indexing_pipeline::PipelineContext pctx{engine, plugins::plugin_manager::for_engine(engine).get()};
  return index::indexing_pipeline::run(pctx, ctx, path, content, content_type);
}

bool wire_layers() {
  engine::store_hooks::set(engine::StoreHooks{
      .document_changed = &index::indexing_pipeline::document_changed,
      .read_compression = &index::PipelineConfig::read_compression,
      .index_stored_file = &index_stored_file,
  });
  return true;
}

}  // namespace

}  // namespace ymradb

extern "C" {
// Referred to by name from the link line; its initialiser wires the layers.
extern const bool ymradb_layers_wired;
const bool ymradb_layers_wired = ymradb::wire_layers();
}
