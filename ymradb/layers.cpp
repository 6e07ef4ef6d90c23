// The database put together: each lower layer owns the hooks it calls and declares their get();
// this file, above every folder, defines them with the higher layers' functions. Nothing below
// names what is above it.
//
// The library is a static archive, and the linker takes an object in only for a name it needs.
// Recovery, storing and indexing call these get()s, so any program that opens a database pulls
// this file in; the tables are constants, there before any code runs.
#include <array>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ymradb/index/document_parsers.h"
#include "ymradb/index/index_store.h"
#include "ymradb/index/indexing_pipeline.h"
#include "ymradb/index/pipeline_config.h"
#include "ymradb/parsers/native_parsers.h"
#include "ymradb/plugins/plugin_manager.h"
#include "ymradb/storage/record_readers.h"
#include "ymradb/tree/path_keys.h"
#include "ymradb/tree/path_utils.h"
#include "ymradb/tree/store_hooks.h"
#include "ymradb/tree/tree_records.h"

namespace ymradb {

namespace {

// The index's plug-in runner over a database's plug-in manager.
class ManagedPlugins final : public index::PluginRunner {
 public:
  explicit ManagedPlugins(std::shared_ptr<plugins::PluginManager> manager) : manager_(std::move(manager)) {}

  std::expected<engine::Bytes, std::string> run_parser(std::string_view plugin_path, engine::ByteView envelope,
                                                       std::uint64_t memory_limit) override {
    auto out = plugins::plugin_manager::invoke_parser_plugin(*manager_, plugin_path, envelope, memory_limit);
    if (!out) return std::unexpected(out.error().message());
    return std::move(*out);
  }

  std::expected<engine::Bytes, std::string> run_mapper(std::string_view plugin_path,
                                                       engine::ByteView request) override {
    auto out = manager_->invoke_wasm_plugin(plugin_path, request);
    if (!out) return std::unexpected(out.error().message());
    return std::move(*out);
  }

 private:
  std::shared_ptr<plugins::PluginManager> manager_;
};

std::shared_ptr<index::PluginRunner> plugins_for(engine::StorageEngine& engine) {
  return std::make_shared<ManagedPlugins>(plugins::plugin_manager::for_engine(engine));
}

index::NativeParseOutcome parse_natively(engine::ByteView data, std::string_view content_type,
                                         std::string_view file_name, std::string_view path, std::uint64_t size) {
  auto parsed = parsers::native_parsers::parse(data, content_type, file_name, path, size);
  if (!parsed) return std::nullopt;
  if (auto* failure = std::get_if<parsers::ParseFailure>(&*parsed)) return std::unexpected(std::move(failure->message));
  return std::move(std::get<nlohmann::json>(*parsed));
}

// The file, directory and symbolic-link keys of a path (normalised first).
engine::Result<std::array<engine::Bytes, 3>> path_keys(std::string_view path, std::uint16_t hash_algorithm) {
  namespace dir_ops = engine::directory_ops;
  const std::string norm = engine::path_utils::normalize_path(path);
  auto file_key = dir_ops::file_path_hash(norm, hash_algorithm);
  if (!file_key) return engine::fail(std::move(file_key.error()));
  auto dir_key = dir_ops::directory_path_hash(norm, hash_algorithm);
  if (!dir_key) return engine::fail(std::move(dir_key.error()));
  auto link_key = dir_ops::symlink_path_hash(norm, hash_algorithm);
  if (!link_key) return engine::fail(std::move(link_key.error()));
  return std::array<engine::Bytes, 3>{std::move(*file_key), std::move(*dir_key), std::move(*link_key)};
}

engine::Result<void> index_stored_file(engine::StorageEngine& engine, const engine::RequestContext& ctx,
                                       std::string_view path, engine::ByteView content,
                                       const std::optional<std::string>& content_type) {
  const auto plugins = plugins_for(engine);
  index::indexing_pipeline::PipelineContext pctx{engine, plugins.get()};
  return index::indexing_pipeline::run(pctx, ctx, path, content, content_type);
}

}  // namespace

}  // namespace ymradb

namespace ymradb::engine {

const RecordReaders& record_readers::get() {
  static constexpr RecordReaders kReaders{
      .path_keys = &ymradb::path_keys,
  };
  return kReaders;
}

const StoreHooks& store_hooks::get() {
  static constexpr StoreHooks kHooks{
      .document_changed = &index::indexing_pipeline::document_changed,
      .read_compression = &index::PipelineConfig::read_compression,
      .index_stored_file = &ymradb::index_stored_file,
      .raise_unsaved_marker = &index::indexing_pipeline::defer,
      .lower_unsaved_marker = &index::index_store::end_deferred,
  };
  return kHooks;
}

}  // namespace ymradb::engine

namespace ymradb::index {

const DocumentParsers& document_parsers::get() {
  static constexpr DocumentParsers kParsers{
      .native = &ymradb::parse_natively,
      .plugins_for = &ymradb::plugins_for,
  };
  return kParsers;
}

}  // namespace ymradb::index
