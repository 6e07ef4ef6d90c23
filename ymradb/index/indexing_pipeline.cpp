#include "ymradb/index/indexing_pipeline.h"

#include <memory>
#include <mutex>

namespace ymradb::index::indexing_pipeline {
namespace {

std::mutex g_mu;
std::shared_ptr<const RunHook> g_hook;

}  // namespace

void set_run_hook(RunHook hook) {
  auto next = hook ? std::make_shared<const RunHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(g_mu);
  g_hook = std::move(next);
}

engine::Result<void> run(const PipelineContext& ctx, const engine::RequestContext& request, std::string_view path,
                         engine::ByteView content, const std::optional<std::string>& content_type) {
  std::shared_ptr<const RunHook> hook;
  {
    std::lock_guard lock(g_mu);
    hook = g_hook;
  }
  if (!hook) return {};
  return (*hook)(ctx, request, path, content, content_type);
}

}  // namespace ymradb::index::indexing_pipeline
