#pragma once
// What turns a stored file into a document where the indexing pipeline cannot do it itself: the
// native parsers of known formats, and the WebAssembly plug-ins (a directory's parser, a
// definition's mapper). The index owns these interfaces; the database's composition
// (ymradb/layers.cpp) defines get(), so the index never names the parsers or the plug-ins.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ymradb/storage/binary_utils.h"

namespace ymradb::engine {
class StorageEngine;
}

namespace ymradb::index {

// Runs the plug-ins of one database; errors are the plug-in host's messages.
class PluginRunner {
 public:
  virtual ~PluginRunner() = default;
  // A parser plug-in on the file's envelope, within `memory_limit` bytes.
  virtual std::expected<engine::Bytes, std::string> run_parser(std::string_view plugin_path, engine::ByteView envelope,
                                                               std::uint64_t memory_limit) = 0;
  // A mapper plug-in on its request.
  virtual std::expected<engine::Bytes, std::string> run_mapper(std::string_view plugin_path,
                                                               engine::ByteView request) = 0;
};

// None when no native parser fits the file, its failure message, or its document.
using NativeParseOutcome = std::optional<std::expected<nlohmann::json, std::string>>;

struct DocumentParsers {
  NativeParseOutcome (*native)(engine::ByteView data, std::string_view content_type, std::string_view file_name,
                               std::string_view path, std::uint64_t size) = nullptr;
  // The plug-in runner of an open database; none refuses plug-ins.
  std::shared_ptr<PluginRunner> (*plugins_for)(engine::StorageEngine& engine) = nullptr;
};

namespace document_parsers {
// Unset members find no parser.
const DocumentParsers& get();
}  // namespace document_parsers

}  // namespace ymradb::index
