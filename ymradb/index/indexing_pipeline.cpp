/*
 * Turns a stored file into entries of the field indexes that its governing configuration defines.
 * run takes the hook if one is set, otherwise the built-in pipeline: find the configuration for
 * the path, get a JSON document from the content, derive each definition's values from it and hand
 * them to a sink. The live sink updates stored indexes, while rebuild_indexes passes a sink that
 * fills fresh ones in memory and returns them. For deferred work, defer marks the directory and
 * returns it, and run_deferred must later be given that directory to end the mark. The hook is the
 * shared state here, guarded by a mutex.
 */
#include "ymradb/index/indexing_pipeline.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "ymradb/index/fuzzy.h"
#include "ymradb/index/index_store.h"
#include "ymradb/index/value_bytes.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/path_keys.h"
#include "ymradb/tree/path_utils.h"
#include "ymradb/tree/source_resolver.h"
#include "ymradb/util/base64.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/json_reader.h"
#include "ymradb/util/log.h"
#include "ymradb/util/text.h"

namespace ymradb::index {

using engine::EngineError;
using engine::fail;
using engine::StorageEngine;
namespace dir_ops = engine::directory_ops;
using ojson = nlohmann::ordered_json;

namespace query_engine {

// The parsed JSON type picks the encoding, so the number 1 and the number 1.0 give different
// bytes. Null gives an empty key, which still counts as one value.
Bytes json_value_key_bytes(const ojson& v) {
  using value_bytes::be64;
  switch (v.type()) {
    case ojson::value_t::null: return {};
    case ojson::value_t::boolean: return {static_cast<std::uint8_t>(v.get<bool>() ? 1 : 0)};
    case ojson::value_t::number_unsigned: return be64(v.get<std::uint64_t>());
    // Negative numbers keep their two's complement pattern: -1 becomes the same 64 bits as the
    // largest unsigned value.
    case ojson::value_t::number_integer: return be64(static_cast<std::uint64_t>(v.get<std::int64_t>()));
    // Encodes the bit pattern of the double, not a rounded integer: 1.0 becomes
    // 0x3FF0000000000000.
    case ojson::value_t::number_float: return be64(std::bit_cast<std::uint64_t>(v.get<double>()));
    case ojson::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return Bytes(s.begin(), s.end());
    }
    // Arrays and objects are keyed by their compact JSON text. The ordered type keeps members as
    // they came, so {"a":1,"b":2} and {"b":2,"a":1} give different keys.
    default: {
      const std::string s = v.dump();
      return Bytes(s.begin(), s.end());
    }
  }
}

}  // namespace query_engine

namespace indexing_pipeline {
namespace {

auto logger() { return ymradb::log::get("ymradb::index::indexing_pipeline"); }

std::mutex g_mu;
// Null means the built-in pipeline runs. Shared ownership lets a run in progress finish with its
// hook after another has been set.
std::shared_ptr<const RunHook> g_hook;

// The view borrows the bytes, so the buffer must outlive it.
std::string_view as_text(engine::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Where one definition's values go: the live indexes, or fresh ones during a rebuild.
using Sink = std::function<engine::Result<void>(const IndexDefinition&, std::unique_ptr<ScalarConverter>,
                                                const std::vector<Bytes>&)>;

// What the steps for one file share. Apart from the log flag it holds references, a view and a raw
// pointer, so it must not outlive the call that builds it. The plugin runner may be null.
struct FileRun {
  StorageEngine& engine;
  PluginRunner* plugins;
  const PipelineConfig& config;
  const std::string& config_dir;
  std::string_view path;  // as given
  bool log;
};

// Writes only when both the run and the configuration ask for logging; a rebuild turns the first
// off.
void log_to(const FileRun& run, std::string_view file, std::string_view message) {
  if (run.log && run.config.logging) append_log_line(run.engine, run.config_dir, file, message);
}

std::string file_name_of(std::string_view path) { return engine::path_utils::file_name(path).value_or(""); }

// Accepts any JSON value, not just objects. Bad UTF-8 and bad JSON both give none without a log
// line, because the caller still has native parsers to try.
std::optional<ojson> parse_json_content(engine::ByteView content) {
  if (!util::valid_utf8(content)) return std::nullopt;
  auto v = json::parse_value(as_text(content));
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<ojson> run_parser_plugin(const FileRun& run, const std::string& plugin, engine::ByteView content,
                                       const std::optional<std::string>& content_type) {
  auto out = invoke_parser_plugin(run.plugins, plugin, content, run.path, content_type, run.config);
  if (!out) {
    log_to(run, "parsing.log", fmt::format("parser '{}' failed for {}: {}", plugin, run.path, out.error().to_string()));
    return std::nullopt;
  }
  return std::move(*out);
}

// The file's document, or none when the run ends here (logged as the rules say).
std::optional<ojson> obtain_document(const FileRun& run, engine::ByteView content,
                                     const std::optional<std::string>& content_type) {
  // A configured parser decides alone: if it fails, the run ends here and neither plain JSON nor a
  // native parser is tried.
  if (run.config.parser) return run_parser_plugin(run, *run.config.parser, content, content_type);
  if (content_type && *content_type != "application/json") {
    // The map goes from content type to plugin name. If it is absent, unreadable, not an object or
    // has no string for this type, control falls through to the JSON attempt below.
    if (auto map = dir_ops::read_file(run.engine, "/.ymradb-config/parsers.json"); map && util::valid_utf8(*map)) {
      auto doc = json::parse_value(as_text(*map));
      if (doc && doc->is_object()) {
        auto it = doc->find(*content_type);
        if (it != doc->end() && it->is_string()) return run_parser_plugin(run, it->get<std::string>(), content, content_type);
      }
    }
  }
  // Tried whatever the declared type is, so JSON text stored under another type is still indexed
  // when no plugin claimed it.
  if (auto doc = parse_json_content(content)) return doc;
  const std::string effective = content_type.value_or("application/octet-stream");
  const auto native = document_parsers::get().native;
  // Has three outcomes: empty when no parser took the file or none is registered, an error when
  // one tried and failed, or the document.
  NativeParseOutcome parsed;
  if (native) parsed = native(content, effective, file_name_of(run.path), run.path, content.size());
  if (!parsed) {
    log_to(run, "parsing.log", fmt::format("no parser available for {}", run.path));
    return std::nullopt;
  }
  if (!parsed->has_value()) {
    log_to(run, "parsing.log", fmt::format("native parser failed for {}: {}", run.path, parsed->error()));
    return std::nullopt;
  }
  // The trip through text rebuilds the document as the ordered JSON type that the definitions work
  // on.
  return ojson::parse(parsed->value().dump());
}

using value_bytes::be64;

// The values of one definition; none when it indexes nothing.
engine::Result<std::vector<Bytes>> definition_values(const FileRun& run, const IndexDefinition& def, const ojson& doc,
                                                     engine::ByteView file_key) {
  std::vector<Bytes> values;
  if (def.name.starts_with('@')) {
    static constexpr std::string_view kVirtual[] = {"@hash", "@size", "@filename", "@created_at", "@updated_at",
                                                    "@content_type"};
    // An unlisted name starting with @ yields no values and is not looked up in the document, even
    // if the document has such a member.
    if (std::find(std::begin(kVirtual), std::end(kVirtual), def.name) == std::end(kVirtual)) return values;
    // These fields come from the stored file record rather than the document. A file without a
    // record yields no values.
    auto rec = index_store::read_record(run.engine, file_key);
    if (!rec) return fail(rec.error());
    if (!*rec) return values;
    const auto& r = **rec;
    if (def.name == "@hash") {
      // Takes the hash of the first chunk alone. A file without chunks gives one empty value,
      // which differs from giving no value: the sink still runs and replaces the older entry.
      const std::string hex = r.chunk_hashes.empty() ? "" : util::to_hex(r.chunk_hashes.front());
      values.emplace_back(hex.begin(), hex.end());
    } else if (def.name == "@size") {
      values.push_back(be64(r.total_size));
    } else if (def.name == "@filename") {
      const std::string name = file_name_of(r.path);
      values.emplace_back(name.begin(), name.end());
    } else if (def.name == "@created_at") {
      values.push_back(be64(static_cast<std::uint64_t>(r.created_at)));
    } else if (def.name == "@updated_at") {
      values.push_back(be64(static_cast<std::uint64_t>(r.updated_at)));
    } else {
      const std::string ct = r.content_type.value_or("");
      values.emplace_back(ct.begin(), ct.end());
    }
    return values;
  }
  std::vector<ojson> segments;
  if (!def.source) {
    // Without a source the field's own name is the path: a definition named title reads the
    // top-level member title.
    segments.push_back(def.name);
  } else if (def.source->is_array()) {
    segments.assign(def.source->begin(), def.source->end());
  } else if (def.source->is_object()) {
    auto plugin = def.source->find("plugin");
    // An object source is understood only as a mapper call; without a string plugin member it
    // indexes nothing.
    if (plugin == def.source->end() || !plugin->is_string()) return values;
    if (!run.plugins) return fail(EngineError::not_found("Plugin manager required for mapper"));
    const std::string mapper = plugin->get<std::string>();
    auto args = def.source->find("args");
    // The mapper receives the whole document under data, and args is null when the definition
    // gives none.
    const ojson input{{"args", args == def.source->end() ? ojson(nullptr) : *args}, {"data", doc}};
    std::string text;
    try {
      // dump throws on strings that are not valid UTF-8. Catching it here keeps the failure inside
      // this one definition.
      text = input.dump();
    } catch (const std::exception& e) {
      return fail(EngineError::json_parse_error(fmt::format("Mapper input serialization failed: {}", e.what())));
    }
    auto out = run.plugins->run_mapper(
        mapper, engine::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!out) return fail(EngineError::not_found(fmt::format("Mapper '{}' failed: {}", mapper, out.error())));
    // The mapper's output is taken as the raw bytes of a single value and does not pass through
    // json_value_key_bytes. Even empty output counts as a value.
    values.push_back(std::move(*out));
    return values;
  } else {
    return values;
  }
  // One path may resolve to several values, and each becomes its own key for the same file.
  for (const auto& v : engine::source_resolver::resolve_source(doc, segments))
    values.push_back(query_engine::json_value_key_bytes(v));
  return values;
}

// A definition that found no value for the file (its older entries stay).
using NoValue = std::function<void(const IndexDefinition&)>;

engine::Result<void> index_file(const FileRun& run, engine::ByteView content,
                                const std::optional<std::string>& content_type, const std::string& norm,
                                const Sink& sink, const NoValue& no_value = {}) {
  auto doc = obtain_document(run, content, content_type);
  // Having no document counts as success. It also ends the run for the @ fields, since no
  // definition is reached.
  if (!doc) return {};
  auto key = dir_ops::file_path_hash(norm, run.engine.hash_algorithm());
  if (!key) return fail(key.error());
  for (const auto& def : run.config.indexes) {
    // The lambda confines an error to its definition: it is logged below and the loop goes on, so
    // one bad field does not stop the others.
    auto result = [&]() -> engine::Result<void> {
      auto values = definition_values(run, def, *doc, *key);
      if (!values) return fail(values.error());
      if (values->empty()) {
        if (no_value) no_value(def);
        return {};
      }
      // A new converter is made for each call because the sink takes ownership of it.
      auto converter = def.make_converter();
      if (!converter) return fail(converter.error());
      return sink(def, std::move(*converter), *values);
    }();
    if (!result)
      log_to(run, "indexing.log",
             fmt::format("field '{}' indexing failed for {}: {}", def.name, run.path, result.error().to_string()));
  }
  return {};
}

// Replaces the file's entries; unchanged values change nothing (and so save nothing).
bool replace_values(FieldIndex& index, engine::ByteView key, const std::vector<Bytes>& values) {
  // The comparison includes order and duplicates, so the same values in another order count as a
  // change. The false result tells the caller that the index was left alone.
  if (const auto old = index.values_of(key); old && *old == values) return false;
  // Old entries must go first: when a file changes from a and b to just b, inserting alone would
  // leave it findable under a.
  index.remove(key);
  index.insert_all(key, values);
  return true;
}

engine::Result<void> run_pipeline(const PipelineContext& ctx, std::string_view path, engine::ByteView content,
                                  const std::optional<std::string>& content_type) {
  // Skips internal paths before any configuration lookup.
  if (dir_ops::is_internal_path(path)) return {};
  const std::string norm = engine::path_utils::normalize_path(path);
  auto found = find_config(ctx.engine, norm);
  if (!found) return fail(found.error());
  if (!*found) return {};
  // These are references into found, which therefore has to stay alive until index_file returns.
  const auto& [config, dir] = **found;
  FileRun run{ctx.engine, ctx.plugins, config, dir, path, true};
  // The live sink dereferences this without a check. That holds because index_file computes the
  // same hash from the same inputs and returns its error before calling a sink.
  const auto key = dir_ops::file_path_hash(norm, ctx.engine.hash_algorithm());
  Sink live = [&](const IndexDefinition& def, std::unique_ptr<ScalarConverter> converter,
                  const std::vector<Bytes>& values) -> engine::Result<void> {
    // The converter made for this file supplies just the type name; update_index is given a
    // factory instead.
    const std::string type = converter->index_type_name();
    return index_store::update_index(
        ctx.engine, dir, def.name, type, [&] { return def.make_converter(); },
        [&](FieldIndex& index) { return replace_values(index, *key, values); });
  };
  NoValue outdated = [&](const IndexDefinition& def) {
    // Made only to learn the type name, which together with the directory and field name
    // identifies the index to mark.
    auto converter = def.make_converter();
    if (!converter || !key) return;
    if (auto r = index_store::mark_values_outdated(ctx.engine, dir, def.name, (*converter)->index_type_name(), *key); !r)
      log_to(run, "indexing.log",
             fmt::format("field '{}' indexing failed for {}: {}", def.name, run.path, r.error().to_string()));
  };
  return index_file(run, content, content_type, norm, live, outdated);
}

}  // namespace

// An empty hook restores the built-in pipeline. The new object is built before the lock is taken,
// so the mutex covers just the pointer swap.
void set_run_hook(RunHook hook) {
  auto next = hook ? std::make_shared<const RunHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(g_mu);
  g_hook = std::move(next);
}

engine::Result<void> run(const PipelineContext& ctx, const engine::RequestContext& request, std::string_view path,
                         engine::ByteView content, const std::optional<std::string>& content_type) {
  std::shared_ptr<const RunHook> hook;
  {
    // Copies the pointer under the lock and calls the hook after releasing it, so a slow hook
    // blocks nobody and a hook may itself call set_run_hook.
    std::lock_guard lock(g_mu);
    hook = g_hook;
  }
  if (hook) return (*hook)(ctx, request, path, content, content_type);
  return run_pipeline(ctx, path, content, content_type);
}

// An empty result means there is nothing to run later. A returned directory has been marked
// through begin_deferred, and the caller owes a matching run_deferred with that same directory.
engine::Result<std::optional<std::string>> defer(StorageEngine& engine, std::string_view path) {
  if (dir_ops::is_internal_path(path)) return std::optional<std::string>();
  auto found = find_config(engine, engine::path_utils::normalize_path(path));
  // A configuration that cannot be read indexes nothing now or later (the run reports it).
  if (!found || !*found) return std::optional<std::string>();
  std::string dir = (*found)->second;
  if (auto r = index_store::begin_deferred(engine, dir); !r) return fail(r.error());
  return std::optional<std::string>(std::move(dir));
}

void run_deferred(const PipelineContext& ctx, std::string_view path, const std::string& config_dir,
                  const std::optional<std::string>& content_type) {
  // Reads the content now rather than when the work was deferred, so the latest stored version is
  // indexed. A file that has gone in the meantime is passed over without a warning.
  auto content = dir_ops::read_file(ctx.engine, path);
  if (content) {
    if (auto r = run(ctx, engine::RequestContext::system(), path, *content, content_type); !r)
      logger()->warn("Indexing pipeline failed for '{}': {}", path, r.error().to_string());
  } else if (!content.error().is(EngineError::Kind::NotFound)) {
    logger()->warn("Indexing pipeline could not read '{}': {}", path, content.error().to_string());
  }
  // Reached after a failed read or a failed run as well, so that the mark set by defer does not
  // stay behind.
  index_store::end_deferred(ctx.engine, config_dir);
}

// Appends by reading the whole log, adding a line and storing it again, so the cost grows with the
// log's size. For the directory /docs and the name parsing.log the path is
// /docs/.ymradb-logs/system/parsing.log.
void append_log_line(StorageEngine& engine, std::string_view config_dir, std::string_view name,
                     std::string_view message) {
  std::string path(config_dir);
  if (!path.ends_with('/')) path += '/';
  path += ".ymradb-logs/system/";
  path += name;
  Bytes body;
  if (auto current = dir_ops::read_file(engine, path)) body = std::move(*current);
  // The clock counts milliseconds. The time is floored to whole seconds when formatted, since %S
  // would otherwise print a fraction.
  const auto now = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(engine.clock().now_ms()));
  const std::string line =
      fmt::format("{:%Y-%m-%dT%H:%M:%S}Z WARN  {}\n", std::chrono::floor<std::chrono::seconds>(now), message);
  body.insert(body.end(), line.begin(), line.end());
  (void)dir_ops::store_file(engine, engine::RequestContext::system(), path, body, std::string("text/plain"), false);
}

// Reads sizes such as 64MB: lowered to 64mb, the suffix gives the factor 1048576 and the result is
// 67108864. A bare 4096 means bytes. Text that does not parse, such as 1.5gb or 10b, gives the
// default, which equals 256mb; a plain 0 is returned as 0.
std::uint64_t parser_memory_limit(const std::optional<std::string>& text) {
  constexpr std::uint64_t kDefault = 268435456;
  if (!text) return kDefault;
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  // Owns the lowered text; the view s points into it and is narrowed step by step.
  std::string lower(trim(*text));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view s = lower;
  std::uint64_t factor = 1;
  if (s.ends_with("kb")) factor = 1024;
  else if (s.ends_with("mb")) factor = 1048576;
  else if (s.ends_with("gb")) factor = 1073741824;
  // Trims again so that a space before the unit is allowed, as in 64 mb.
  if (factor != 1) s = trim(s.substr(0, s.size() - 2));
  if (s.starts_with('+')) s.remove_prefix(1);
  // Catches blank text and a unit without a number, which the digit loop would otherwise read as
  // 0.
  if (s.empty()) return kDefault;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    // Checks both steps of v * 10 + digit, so a number beyond 64 bits gives the default instead of
    // wrapping to a small limit.
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return kDefault;
  }
  std::uint64_t out;
  // The digits may fit while the product does not: 20000000000gb exceeds 64 bits and gives the
  // default.
  if (__builtin_mul_overflow(v, factor, &out)) return kDefault;
  return out;
}

// Sends the file to the plugin as one JSON envelope and checks the reply in order: UTF-8, then
// JSON, then that it is an object. Each failure comes back as an error, which run_parser_plugin
// logs and turns into no document.
engine::Result<ojson> invoke_parser_plugin(PluginRunner* plugins, std::string_view plugin_path,
                                           engine::ByteView content, std::string_view path,
                                           const std::optional<std::string>& content_type, const PipelineConfig& config) {
  if (!plugins) return fail(EngineError::not_found("Plugin manager required for parser invocation"));
  const std::uint64_t memory_limit = parser_memory_limit(config.parser_memory_limit);
  std::string envelope;
  try {
    const std::string name = file_name_of(path);
    nlohmann::json meta{{"content_type", content_type.value_or("application/octet-stream")},
                        {"filename", name},
                        {"path", std::string(path)},
                        {"size", content.size()}};
    // Base64 lets arbitrary bytes travel inside a JSON string. The size in meta is that of the raw
    // content, not of the longer encoded text. dump may throw if the path, name or type is not
    // valid UTF-8.
    envelope = nlohmann::json{{"data", util::base64_encode(content)}, {"meta", meta}}.dump();
  } catch (const std::exception& e) {
    return fail(EngineError::json_parse_error(fmt::format("Failed to serialize parser envelope: {}", e.what())));
  }
  auto out = plugins->run_parser(
      plugin_path, engine::ByteView(reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size()),
      memory_limit);
  if (!out) return fail(EngineError::not_found(fmt::format("Parser '{}' failed: {}", plugin_path, out.error())));
  if (!util::valid_utf8(*out)) return fail(EngineError::json_parse_error("Parser returned invalid UTF-8"));
  auto doc = json::parse_value(as_text(*out));
  if (!doc) return fail(EngineError::json_parse_error("Parser returned invalid JSON: " + doc.error().to_string()));
  if (!doc->is_object()) return fail(EngineError::json_parse_error("Parser must return a JSON object"));
  return std::move(*doc);
}

// Builds the indexes in memory, keyed by normalized index file path, and leaves storing them to
// the caller. It calls index_file directly, so a hook set for run has no part in it.
engine::Result<std::map<std::string, FieldIndex>> rebuild_indexes(StorageEngine& engine, const std::string& config_dir) {
  std::map<std::string, FieldIndex> out;
  auto cfg = cached_config(engine, config_dir);
  if (!cfg) return fail(cfg.error());
  if (!*cfg) return out;
  const PipelineConfig& config = **cfg;
  // Every definition's index, empty where no document gives it values.
  for (const auto& def : config.indexes) {
    auto converter = def.make_converter();
    if (!converter) continue;
    const std::string path = engine::path_utils::normalize_path(
        index_store::index_file_path(config_dir, def.name, (*converter)->index_type_name()));
    // Definitions with the same name and converter type share a path and so share one index; the
    // first creates it.
    if (!out.contains(path)) out.emplace(path, FieldIndex(def.name, std::move(*converter)));
  }
  const auto plugins_for = document_parsers::get().plugins_for;
  // This shared pointer keeps the runner alive through the loop, where FileRun holds just a raw
  // pointer. Without a runner, files that need a parser plugin yield no document.
  const std::shared_ptr<PluginRunner> plugins = plugins_for ? plugins_for(engine) : nullptr;
  auto files = index_store::walk_directory_tree(engine, config_dir, -1, std::nullopt, std::nullopt);
  if (!files) {
    // A missing directory is not an error: the result is the empty indexes made above.
    if (files.error().is(EngineError::Kind::NotFound)) return out;
    return fail(files.error());
  }
  for (const auto& f : *files) {
    if (f.kind != 2 || dir_ops::is_internal_path(f.path)) continue;
    const std::string norm = engine::path_utils::normalize_path(f.path);
    auto found = find_config(engine, norm);
    // A file below this directory may be governed by another configuration, found under a
    // different directory. Its entries belong to that one, so it is skipped here.
    if (!found || !*found || (*found)->second != config_dir) continue;
    auto content = dir_ops::read_file(engine, norm);
    if (!content) continue;
    FileRun run{engine, plugins.get(), config, config_dir, f.path, false};
    const auto key = dir_ops::file_path_hash(norm, engine.hash_algorithm());
    // Checked before the sink below dereferences it; a hash failure abandons the whole rebuild.
    if (!key) return fail(key.error());
    Sink fresh = [&](const IndexDefinition& def, std::unique_ptr<ScalarConverter> converter,
                     const std::vector<Bytes>& values) -> engine::Result<void> {
      const std::string path = engine::path_utils::normalize_path(
          index_store::index_file_path(config_dir, def.name, converter->index_type_name()));
      auto it = out.find(path);
      // The converter is consumed only when the first pass made no index for this path; otherwise
      // the existing one is used.
      if (it == out.end()) it = out.emplace(path, FieldIndex(def.name, std::move(converter))).first;
      replace_values(it->second, *key, values);
      return {};
    };
    // No callback for missing values is passed, because fresh indexes hold no older entries to
    // mark as outdated.
    if (auto r = index_file(run, *content, f.content_type, norm, fresh); !r) return fail(r.error());
  }
  return out;
}

}  // namespace indexing_pipeline
}  // namespace ymradb::index
