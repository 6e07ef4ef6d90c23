#pragma once
// The indexing pipeline as the file store sees it: one call after each stored file. The parsing and
// index updates plug in here through a hook; until one is installed the call does nothing.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"
#include "ymradb/tree/event_bus.h"

namespace ymradb::engine {
class StorageEngine;
}

namespace ymradb::index::indexing_pipeline {

struct PipelineContext {
  engine::StorageEngine& engine;
  void* plugin_manager = nullptr;  // none from the file store
};

using RunHook = std::function<engine::Result<void>(const PipelineContext&, const engine::RequestContext&,
                                                   std::string_view path, engine::ByteView content,
                                                   const std::optional<std::string>& content_type)>;

// Installs the pipeline (an empty hook restores the default, which does nothing).
void set_run_hook(RunHook hook);

engine::Result<void> run(const PipelineContext& ctx, const engine::RequestContext& request, std::string_view path,
                         engine::ByteView content, const std::optional<std::string>& content_type);

}  // namespace ymradb::index::indexing_pipeline
