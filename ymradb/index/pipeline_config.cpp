/*
 * Reads a directory's index configuration from its JSON document, finds the configuration that
 * governs a file and builds the converter each definition asks for. A lookup starts in the file's
 * own directory and climbs to the root, taking each directory's configuration from a cache kept in
 * a slot of the engine; a cache miss loads and parses the document. Whoever changes a
 * configuration document has to report it through document_changed, or lookups may go on using the
 * old one. Converter types are kept as plain text until make_converter, so an unknown type does
 * not stop a configuration from loading.
 */
#include "ymradb/index/pipeline_config.h"

#include <cmath>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "ymradb/index/engine_slots.h"
#include "ymradb/index/index_store.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/path_utils.h"
#include "ymradb/tree/schema.h"
#include "ymradb/util/json_reader.h"
#include "ymradb/util/loading_cache.h"

namespace ymradb::index {

using engine::EngineError;
using engine::fail;

namespace {

// The "$v", UTF-8 and JSON checks every reader of the document applies.
engine::Result<nlohmann::ordered_json> read_document(engine::ByteView document) {
  std::string_view text(reinterpret_cast<const char*>(document.data()), document.size());
  auto version = engine::schema_version(text);
  if (!version) return fail(version.error());
  // Any version but 0 is refused before the UTF-8 and JSON checks, so such a document is reported
  // by its version and not as a parse error.
  if (*version != 0) return fail(EngineError::invalid_entry_version(*version));
  if (auto err = engine::binary_utils::utf8_error(document); !err.empty())
    return fail(EngineError::json_parse_error("Invalid UTF-8: " + err));
  auto doc = json::parse_value(text);
  if (!doc) return fail(EngineError::json_parse_error("Invalid JSON: " + doc.error().to_string()));
  return std::move(*doc);
}

// The order of the keys decides, not their order in the document, and a value of the wrong type
// still counts as present. The pointer is into obj and lives no longer than it.
const nlohmann::ordered_json* first_present(const nlohmann::ordered_json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end()) return &*it;
  }
  return nullptr;
}

// Converting a double outside the target's range is undefined in C++, so the limits are tested
// before the cast. For u8, 300 gives 255, -3 gives 0 and 7.9 gives 7; NaN gives 0.
template <class T>
T clamp_truncate(double v, double lo, double hi) {
  if (std::isnan(v)) return T{0};
  if (v <= lo) return static_cast<T>(lo);
  if (v >= hi) return static_cast<T>(hi);
  return static_cast<T>(v);
}

std::uint64_t to_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // As a double this constant rounds up to 2^64, so >= catches the first value that does not fit
  // and each smaller double can be cast.
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

std::int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  return static_cast<std::int64_t>(v);
}

bool match_segment(std::string_view p, std::string_view t) {
  // Byte-wise "*" and "?" within one segment, with backtracking to the last "*".
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      // Remember where the star is and where its run starts, and first let it take nothing.
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more byte and the rest of the pattern is tried
      // again. With "*ab" on "aab", "b" fails against the second "a", so the star takes the first
      // "a" and "ab" then matches.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// Empty pieces are kept: "/a" gives "" and "a", and an empty text gives one empty piece. The views
// point into s, which must outlive them.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find('/', start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool match_segments(const std::vector<std::string_view>& p, std::size_t pi, const std::vector<std::string_view>& t,
                    std::size_t ti) {
  while (pi < p.size()) {
    if (p[pi] == "**") {
      if (pi + 1 == p.size()) return true;
      for (std::size_t skip = ti; skip <= t.size(); ++skip)
        if (match_segments(p, pi + 1, t, skip)) return true;
      return false;
    }
    if (ti >= t.size()) return false;
    const auto ps = p[pi], ts = t[ti];
    bool ok;
    if (ps == "*") ok = true;
    else if (ps == "?") ok = ts.size() == 1;
    else ok = match_segment(ps, ts);
    if (!ok) return false;
    ++pi;
    ++ti;
  }
  return ti == t.size();
}

}  // namespace

std::string config_document_path(std::string_view dir) {
  // The root already ends in a slash: "/" gives "/.ymradb-config/indexes.json" and "/docs" gives
  // "/docs/.ymradb-config/indexes.json".
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  return out + ".ymradb-config/indexes.json";
}

// Does not need an "indexes" array, unlike parse. A document that is no object, or a "compression"
// that is no string, counts as not set; only the shared document checks make it fail.
engine::Result<std::optional<std::string>> PipelineConfig::read_compression(engine::ByteView document) {
  auto doc = read_document(document);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return std::optional<std::string>();
  auto c = doc->find("compression");
  if (c == doc->end() || !c->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(c->get<std::string>());
}

engine::Result<PipelineConfig> PipelineConfig::parse(engine::ByteView document) {
  auto doc = read_document(document);
  if (!doc) return fail(doc.error());
  auto err = [](const char* text) { return fail(EngineError::json_parse_error(text)); };
  if (!doc->is_object()) return err("Missing 'indexes' array");
  auto idx = doc->find("indexes");
  if (idx == doc->end() || !idx->is_array()) return err("Missing 'indexes' array");
  PipelineConfig out;
  // Optional settings of the wrong type are treated as absent, whereas a bad name or type in a
  // single definition below rejects the whole document.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = doc->find(key);
    if (it != doc->end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  out.parser = text_of("parser");
  out.parser_memory_limit = text_of("parser_memory_limit");
  out.glob = text_of("glob");
  if (auto it = doc->find("logging"); it != doc->end() && it->is_boolean()) out.logging = it->get<bool>();

  for (const auto& element : *idx) {
    if (!element.is_object()) return err("Missing 'name' in index config");
    const auto* name = first_present(element, {"name", "field_name", "field"});
    if (!name || !name->is_string()) return err("Missing 'name' in index config");
    const auto* type = first_present(element, {"type", "converter_type", "converter"});
    if (!type) return err("Missing 'type' in index config");
    std::vector<std::string> types;
    if (type->is_string()) {
      types.push_back(type->get<std::string>());
    } else if (type->is_array()) {
      for (const auto& t : *type) {
        if (!t.is_string()) return err("'type' array must contain strings");
        types.push_back(t.get<std::string>());
      }
    } else {
      return err("'type' must be a string or array of strings");
    }
    IndexDefinition def;
    def.name = name->get<std::string>();
    if (auto s = element.find("source"); s != element.end()) def.source = *s;
    if (auto m = element.find("min"); m != element.end() && m->is_number()) def.min = m->get<double>();
    if (auto m = element.find("max"); m != element.end() && m->is_number()) def.max = m->get<double>();
    // One definition per type, all with the same name, source and bounds: "title" with ["string",
    // "trigram"] gives two. An empty type array gives none and is no error.
    for (auto& t : types) {
      IndexDefinition d = def;
      d.index_type = std::move(t);
      out.indexes.push_back(std::move(d));
    }
  }
  return out;
}

engine::Result<std::optional<PipelineConfig>> PipelineConfig::load(engine::StorageEngine& engine, std::string_view dir) {
  auto stream = engine::directory_ops::open_file_stream(engine, config_document_path(dir));
  if (!stream) {
    // A directory without the document is an ordinary result, kept apart from a document that
    // exists but cannot be read or parsed.
    if (stream.error().is(EngineError::Kind::NotFound)) return std::optional<PipelineConfig>();
    return fail(stream.error());
  }
  auto bytes = stream->read_to_end();
  if (!bytes) return fail(bytes.error());
  auto parsed = parse(*bytes);
  if (!parsed) return fail(parsed.error());
  return std::optional<PipelineConfig>(std::move(*parsed));
}

bool PipelineConfig::glob_matches(std::string_view pattern, std::string_view text) {
  // Both sides are cut at slashes and must match to the end, so "*.json" matches "a.json" but not
  // "b/a.json".
  return match_segments(split_slash(pattern), 0, split_slash(text), 0);
}

// Bounds that are not set fall back to the type's defaults, and integer types clamp and truncate
// those that are. Types such as "hash" and "trigram" ignore both bounds.
engine::Result<std::unique_ptr<ScalarConverter>> IndexDefinition::make_converter() const {
  const std::string& t = index_type;
  auto lo = [&](double def) { return min.value_or(def); };
  auto hi = [&](double def) { return max.value_or(def); };
  if (t == "hash") return std::make_unique<HashConverter>();
  if (t == "u8")
    return std::make_unique<U8Converter>(min ? clamp_truncate<std::uint8_t>(*min, 0, 255) : 0,
                                         max ? clamp_truncate<std::uint8_t>(*max, 0, 255) : 255);
  if (t == "u16")
    return std::make_unique<U16Converter>(min ? clamp_truncate<std::uint16_t>(*min, 0, 65535) : 0,
                                          max ? clamp_truncate<std::uint16_t>(*max, 0, 65535) : 65535);
  if (t == "u32")
    return std::make_unique<U32Converter>(min ? clamp_truncate<std::uint32_t>(*min, 0, 4294967295.0) : 0,
                                          max ? clamp_truncate<std::uint32_t>(*max, 0, 4294967295.0) : UINT32_MAX);
  if (t == "u64") return std::make_unique<U64Converter>(min ? to_u64(*min) : 0, max ? to_u64(*max) : UINT64_MAX);
  if (t == "i64")
    return std::make_unique<I64Converter>(min ? to_i64(*min) : INT64_MIN, max ? to_i64(*max) : INT64_MAX);
  if (t == "f64") return std::make_unique<F64Converter>(lo(0.0), hi(1.0));
  if (t == "string") {
    std::uint64_t m = max ? to_u64(*max) : 1024;
    // Here "max" is the only bound used, and one that becomes 0 (zero, negative, NaN or a fraction
    // below 1) means the default of 1024.
    return std::make_unique<StringConverter>(m == 0 ? 1024 : m);
  }
  if (t == "timestamp")
    return std::make_unique<TimestampConverter>(min ? to_i64(*min) : 0, max ? to_i64(*max) : 4102444800000);
  if (t == "trigram") return std::make_unique<TrigramConverter>();
  if (t == "soundex") return std::make_unique<PhoneticConverter>(PhoneticAlgorithm::Soundex);
  if (t == "phonetic" || t == "dmetaphone") return std::make_unique<PhoneticConverter>(PhoneticAlgorithm::DoubleMetaphone);
  if (t == "dmetaphone_alt") return std::make_unique<PhoneticConverter>(PhoneticAlgorithm::DoubleMetaphoneAlt);
  return fail(EngineError::corrupt_entry(0, fmt::format("Unknown converter type: '{}'", t)));
}

namespace indexing_pipeline {

namespace {
using ConfigCache = util::LoadingCache<std::string, std::optional<PipelineConfig>, EngineError, engine::StorageEngine>;
}

// The cached value is itself optional, so "no configuration here" can be told from a load error.
// The caller gets its own copy and may move out of it.
engine::Result<std::optional<PipelineConfig>> cached_config(engine::StorageEngine& engine, const std::string& dir) {
  auto cache = engine_slot<ConfigCache>(engine, [] {
    return std::make_shared<ConfigCache>([](engine::StorageEngine& e, const std::string& d) { return PipelineConfig::load(e, d); });
  });
  return cache->get_or_load(dir, engine);
}

void document_changed(engine::StorageEngine& engine, std::string_view path) {
  // The index store hears of each changed path; only configuration documents go on to the cache
  // below.
  index_store::path_changed(engine, path);
  static constexpr std::string_view kSuffix = "/.ymradb-config/indexes.json";
  if (!path.ends_with(kSuffix)) return;
  // Looks the slot up without creating it: if no cache exists yet, there is nothing to drop.
  auto cache = find_engine_slot<ConfigCache>(engine);
  if (!cache) return;
  std::string dir(path.substr(0, path.size() - kSuffix.size()));
  // The root's document leaves an empty directory after the suffix is cut, but find_config looks
  // the root up as "/", so the key has to be the same here.
  cache->invalidate(dir.empty() ? "/" : dir);
}

engine::Result<std::optional<std::pair<PipelineConfig, std::string>>> find_config(engine::StorageEngine& engine,
                                                                                   std::string_view path) {
  using Found = std::optional<std::pair<PipelineConfig, std::string>>;
  const std::string dir = engine::path_utils::parent_path(path).value_or("/");
  auto own = cached_config(engine, dir);
  // A configuration that cannot be read ends the search with its error; it does not fall through
  // to a directory further up.
  if (!own) return fail(own.error());
  if (*own) {
    const std::string name = engine::path_utils::file_name(path).value_or("");
    // In the file's own directory the glob is optional and sees only the file name. If it does not
    // match, the search goes on with the parents.
    if (!(*own)->glob || PipelineConfig::glob_matches(*(*own)->glob, name))
      return Found(std::pair{std::move(**own), dir});
  }
  std::string current = dir;
  while (current != "/") {
    // Moving up before looking avoids trying the file's own directory twice and still tries the
    // root before the loop ends.
    current = engine::path_utils::parent_path(current).value_or("/");
    auto cfg = cached_config(engine, current);
    if (!cfg) return fail(cfg.error());
    // A parent governs files below it only through a glob; without one its configuration covers
    // just its direct files.
    if (!*cfg || !(*cfg)->glob) continue;
    std::string_view rel = path;
    if (current == "/") {
      while (rel.starts_with('/')) rel.remove_prefix(1);
    } else {
      // Cuts the directory and its slash: for "/a/b/c.json" under "/a" that is 3 bytes, leaving
      // "b/c.json". A leading slash would become an empty first segment and spoil the match.
      rel.remove_prefix(std::min(rel.size(), current.size() + 1));
    }
    if (PipelineConfig::glob_matches(*(*cfg)->glob, rel)) return Found(std::pair{std::move(**cfg), current});
  }
  return Found();
}

}  // namespace indexing_pipeline
}  // namespace ymradb::index
