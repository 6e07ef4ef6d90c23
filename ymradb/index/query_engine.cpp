/*
 * Answers queries over indexed files: it turns a JSON query document into a condition tree, finds
 * the matching file hashes, and shapes them into result lists, sorted pages with cursors,
 * aggregates or ranked search hits. A tree of exact and range conditions is worked out as set
 * operations on file hashes, while a tree holding a pattern condition on an indexed field goes as
 * a whole to the recheck path, which scores files. Paging, timing and aggregates sit on top of the
 * same execution step and apply their limits afterwards. Text search over a directory tree
 * prepares a matcher per directory and field, gathers candidate files by number, and checks
 * existence and score when a candidate is settled. Indexes hand out values without reporting a
 * failed read, so their read error must be asked for after the lookups and before the figures are
 * returned.
 */
#include "ymradb/index/query_engine.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <mutex>
#include <numeric>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "ymradb/index/file_keys.h"
#include "ymradb/index/fuzzy.h"
#include "ymradb/index/recheck.h"
#include "ymradb/index/text_features.h"
#include "ymradb/index/indexing_pipeline.h"
#include "ymradb/index/value_bytes.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/path_keys.h"
#include "ymradb/tree/path_utils.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/json_reader.h"
#include "ymradb/util/metrics.h"
#include "ymradb/util/parallel.h"
#include "ymradb/util/text.h"

namespace ymradb::index {

using engine::EngineError;
using engine::fail;
using engine::StorageEngine;
namespace dir_ops = engine::directory_ops;

namespace {

// A view without a copy: the text is valid only as long as the bytes behind b.
std::string_view as_text(engine::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

using features::lossy;

using value_bytes::read_be;

int compare_bytes(engine::ByteView a, engine::ByteView b) { return value_bytes::compare(a, b); }

// --- Hash sets ------------------------------------------------------------------------------------

struct SetBuilder {
  // The hashes in order of first insertion, which becomes the order of unsorted results; the set
  // beside it serves to spot duplicates.
  std::vector<Bytes> items;
  std::unordered_set<Bytes, BytesHash> seen;
  void add(engine::ByteView h) {
    Bytes b(h.begin(), h.end());
    // insert copies b into the set, so b is still whole when it is moved into the list.
    if (seen.insert(b).second) items.push_back(std::move(b));
  }
  template <class Refs>
  void add_refs(const Refs& refs) {
    for (const auto& r : refs) add(r.file_hash);
  }
};

// Hashes the larger set and walks the smaller, so the output follows the smaller one's order, or
// a's when the sizes are equal. With 3 hashes against 1000, the 1000 go into the lookup table and
// 3 lookups are made. The result has no duplicates as long as the walked set has none.
QueryEngine::HashSet intersect(const QueryEngine::HashSet& a, const QueryEngine::HashSet& b) {
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  std::unordered_set<Bytes, BytesHash> in(large.begin(), large.end());
  QueryEngine::HashSet out;
  for (const auto& h : small)
    if (in.contains(h)) out.push_back(h);
  return out;
}

// The number is the operation's position in the enum, so reordering the enum changes the error
// texts built from it.
std::string op_tag(Op op) { return fmt::format("Discriminant({})", static_cast<int>(op)); }

// --- Virtual fields -------------------------------------------------------------------------------

bool phonetic_equal(std::string_view v, std::string_view q) {
  // Three chances to match: equal Soundex codes, equal primary Double Metaphone codes, or the
  // value's alternate code equal to the query's primary one. The query's own alternate is not
  // tried, so swapping the two arguments can change the answer.
  if (phonetic::soundex(v) == phonetic::soundex(q)) return true;
  const std::string dq = phonetic::double_metaphone(q);
  if (phonetic::double_metaphone(v) == dq) return true;
  auto alt = phonetic::double_metaphone_alt(v);
  return alt && *alt == dq;
}

// Applies a condition to a text computed from a file record, without an index. Comparisons are
// bytewise and case-sensitive except in Match. Between is an error here rather than a plain
// mismatch, so the caller learns that the query cannot be answered.
engine::Result<bool> text_test(const QueryNode& n, std::string_view v) {
  // An operand that is not valid UTF-8 becomes the empty string, so Eq then matches just an empty
  // value and Gt matches any non-empty one.
  auto operand = [](const Bytes& b) { return util::valid_utf8(b) ? std::string(as_text(b)) : std::string(); };
  switch (n.op) {
    case Op::Eq: return v == operand(n.value);
    // The temporary string from operand lives until the end of the return expression, so the view
    // on it is still valid during the comparison; storing that view in a variable would leave it
    // dangling.
    case Op::Gt: return v > std::string_view(operand(n.value));
    case Op::Lt: return v < std::string_view(operand(n.value));
    case Op::Between:
      return fail(EngineError::invalid_input(
          fmt::format("Operation '{}' is not supported for string virtual fields", op_tag(n.op))));
    case Op::In:
      return std::any_of(n.values.begin(), n.values.end(), [&](const Bytes& b) { return v == operand(b); });
    // An empty operand is found at position 0, so it matches every value.
    case Op::Contains: return v.find(as_text(n.value)) != std::string_view::npos;
    case Op::Similar: return fuzzy::trigram_similarity(v, as_text(n.value)) >= n.threshold;
    case Op::Phonetic: return phonetic_equal(v, as_text(n.value));
    case Op::Fuzzy: {
      const std::string_view q = as_text(n.value);
      // The allowed number of edits: the query's own figure, or one chosen from the length of the
      // search text in bytes.
      const std::uint64_t f = n.fuzziness.value_or(fuzzy::auto_fuzziness(q.size()));
      if (n.jaro_winkler) {
        // Turns an edit allowance into a minimum similarity, 0.1 less per edit: f = 2 gives 1.0 -
        // 0.2 = 0.8, f = 0 demands 1.0, and from f = 10 on the bound stays at 0.
        const double t = f == 0 ? 1.0 : std::max(0.0, 1.0 - 0.1 * static_cast<double>(f));
        return fuzzy::jaro_winkler(v, q) >= t;
      }
      return fuzzy::edit_distance(v, q) <= f;
    }
    case Op::Match: {
      const std::string_view q = as_text(n.value);
      // Either a case-insensitive substring or a trigram similarity of at least 0.3 is enough. The
      // bound is fixed here; the node's threshold applies to Similar alone.
      return text::to_lower(v).find(text::to_lower(q)) != std::string::npos || fuzzy::trigram_similarity(v, q) >= 0.3;
    }
    default: return false;
  }
}

// Compares a number from the file record with operands held as 8 big-endian bytes. T decides the
// reading: with a signed T the same 64 bits are taken as two's complement, so negative timestamps
// order before positive ones. Operations outside the five listed are errors, not mismatches.
template <class T>
engine::Result<bool> numeric_test(const QueryNode& n, T x) {
  auto operand = [](const Bytes& b) -> T { return b.size() == 8 ? static_cast<T>(read_be(b, 8)) : T{0}; };
  switch (n.op) {
    case Op::Eq: return x == operand(n.value);
    case Op::Gt: return x > operand(n.value);
    case Op::Lt: return x < operand(n.value);
    // Both ends are included, and bounds given in reverse order match nothing.
    case Op::Between: return operand(n.value) <= x && x <= operand(n.value2);
    case Op::In: return std::any_of(n.values.begin(), n.values.end(), [&](const Bytes& b) { return x == operand(b); });
    default:
      return fail(EngineError::invalid_input(
          fmt::format("Operation '{}' is not supported for numeric virtual fields", op_tag(n.op))));
  }
}

// The part after the last slash: "a/b.txt" gives "b.txt", a path without a slash is returned
// whole, and one ending in a slash gives an empty name.
std::string file_name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Answers a condition on a file's own properties by walking the directory tree and decoding the
// record of each file met, so its cost grows with the number of files and not with the number of
// matches. The field name is checked before the walk, so an unknown one fails even where the
// directory is empty or missing.
engine::Result<QueryEngine::HashSet> evaluate_virtual(StorageEngine& engine, std::string_view dir, const QueryNode& n) {
  static constexpr std::string_view kFields[] = {"@path", "@filename", "@extension", "@content_type",
                                                 "@size", "@created_at", "@updated_at", "@hash"};
  if (std::find(std::begin(kFields), std::end(kFields), n.field) == std::end(kFields))
    return fail(EngineError::invalid_input(fmt::format(
        "Unknown virtual field '{}'. Supported: @path, @filename, @extension, @content_type, @size, @created_at, "
        "@updated_at, @hash",
        n.field)));
  auto files = index_store::walk_directory_tree(engine, dir, -1, std::nullopt, std::nullopt);
  if (!files) {
    // A directory that does not exist holds no matches; other failures of the walk are passed on.
    if (files.error().is(EngineError::Kind::NotFound)) return QueryEngine::HashSet{};
    return fail(files.error());
  }
  SetBuilder out;
  for (const auto& f : *files) {
    if (f.kind != 2) continue;
    auto entry = engine.get_entry(f.hash);
    // An entry that cannot be fetched or is no longer there is passed over, whereas a record that
    // is there but does not decode fails the whole query.
    if (!entry || !*entry) continue;
    auto rec = engine::FileRecord::deserialize((*entry)->value, index_store::hash_length(engine),
                                               (*entry)->header.entry_version);
    if (!rec) return fail(rec.error());
    engine::Result<bool> hit = false;
    if (n.field == "@size") hit = numeric_test<std::uint64_t>(n, rec->total_size);
    else if (n.field == "@created_at") hit = numeric_test<std::int64_t>(n, rec->created_at);
    else if (n.field == "@updated_at") hit = numeric_test<std::int64_t>(n, rec->updated_at);
    else {
      std::string v;
      if (n.field == "@path") v = rec->path;
      else if (n.field == "@filename") v = file_name_of(rec->path);
      else if (n.field == "@extension") {
        const std::string name = file_name_of(rec->path);
        const auto dot = name.rfind('.');
        // The text after the last dot of the file name, not of the path: "a.tar.gz" gives "gz",
        // ".profile" gives "profile", and "README" or "x." gives an empty text. Dots in directory
        // names play no part.
        v = dot == std::string::npos ? "" : name.substr(dot + 1);
      } else if (n.field == "@content_type") v = rec->content_type.value_or("");
      else v = rec->chunk_hashes.empty() ? "" : util::to_hex(rec->chunk_hashes.front());
      hit = text_test(n, v);
    }
    if (!hit) return fail(hit.error());
    if (!*hit) continue;
    // The file key, as index entries carry it, so virtual and indexed conditions combine.
    auto key = dir_ops::file_path_hash(rec->path, engine.hash_algorithm());
    if (!key) return fail(key.error());
    out.add(*key);
  }
  // The explicit move is needed because items is a member of a local, which a return statement
  // would otherwise copy.
  return std::move(out.items);
}

// --- Aggregate decoding ------------------------------------------------------------------------------

std::optional<double> decode_number(std::uint8_t tag, engine::ByteView v) {
  // JSON numbers are stored as 8 bytes: read them whole, also under the narrow unsigned types.
  switch (tag) {
    // The 8-byte case must come first: 300 stored as eight bytes starts with a zero byte, so
    // reading just the leading byte would give 0. Values of other lengths use as many leading
    // bytes as the type needs, and shorter ones count as no value.
    case 2: return v.size() == 8 ? static_cast<double>(read_be(v, 8)) : (v.size() >= 1 ? std::optional<double>(v[0]) : std::nullopt);
    case 3: return v.size() == 8 ? static_cast<double>(read_be(v, 8)) : (v.size() >= 2 ? std::optional<double>(read_be(v, 2)) : std::nullopt);
    case 4: return v.size() == 8 ? static_cast<double>(read_be(v, 8)) : (v.size() >= 4 ? std::optional<double>(read_be(v, 4)) : std::nullopt);
    // The conversion to double is exact up to 2^53; larger integers are rounded, which sums and
    // averages inherit.
    case 5: return v.size() >= 8 ? std::optional<double>(static_cast<double>(read_be(v, 8))) : std::nullopt;
    case 6:
    case 9: return v.size() >= 8 ? std::optional<double>(static_cast<double>(static_cast<std::int64_t>(read_be(v, 8)))) : std::nullopt;
    case 7: return v.size() >= 8 ? std::optional<double>(std::bit_cast<double>(read_be(v, 8))) : std::nullopt;
    default: return std::nullopt;
  }
}

// Turns stored bytes into the JSON value shown to callers. Unlike the decoding to double, integers
// stay exact here, which is why minima, maxima and group keys use this one. A value too short for
// its numeric type becomes null, and bytes of an unlisted type are shown as text when they are
// valid UTF-8 and as hex otherwise.
nlohmann::json decode_json(std::uint8_t tag, engine::ByteView v) {
  // The return type is spelled out because the branches return an integer and a null pointer, from
  // which the compiler could not deduce one type.
  auto wide = [&](std::size_t n) -> nlohmann::json {
    if (v.size() == 8) return read_be(v, 8);
    if (v.size() < n) return nullptr;
    return read_be(v, n);
  };
  switch (tag) {
    case 2: return wide(1);
    case 3: return wide(2);
    case 4: return wide(4);
    case 5: return v.size() >= 8 ? nlohmann::json(read_be(v, 8)) : nlohmann::json(nullptr);
    case 6:
    case 9: return v.size() >= 8 ? nlohmann::json(static_cast<std::int64_t>(read_be(v, 8))) : nlohmann::json(nullptr);
    case 7: {
      if (v.size() < 8) return nullptr;
      const double d = std::bit_cast<double>(read_be(v, 8));
      // JSON has no notation for infinity or NaN, so they become null.
      return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
    }
    case 8: return lossy(v);
    default: return util::valid_utf8(v) ? nlohmann::json(std::string(as_text(v))) : nlohmann::json(util::to_hex(v));
  }
}

// --- Base64 and hex -----------------------------------------------------------------------------------

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes with the standard alphabet and padding. Three bytes form a 24-bit number that is cut
// into four 6-bit digits from the top: "Man" is 0x4D616E and gives "TWFu". Empty input gives empty
// output.
std::string base64(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  // The step through unsigned char stops sign extension: where char is signed, a byte such as 0xFF
  // would otherwise widen to 0xFFFFFFFF and spoil its neighbours in the combined number.
  auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = u(i) << 16 | u(i + 1) << 8 | u(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
  }
  // One byte left over fills two digits and two padding signs, so "M" gives "TQ=="; two bytes fill
  // three digits and one sign. The number stays below 2^24, so shifting it by 18 leaves a valid
  // table position without a mask.
  if (in.size() - i == 1) {
    const std::uint32_t v = u(i) << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    const std::uint32_t v = u(i) << 16 | u(i + 1) << 8;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

// Strict decoding: the length must be a multiple of 4, and padding may stand only in the last two
// places of the final group. Line breaks and the URL alphabet are refused. Empty input decodes to
// an empty string.
std::expected<std::string, std::string> unbase64(std::string_view in) {
  auto value = [](char c) -> int {
    const char* p = std::strchr(kB64, c);
    // strchr also finds the terminating zero of the table, so a zero byte must be refused by hand
    // or it would pass as digit 64.
    return c && p ? static_cast<int>(p - kB64) : -1;
  };
  if (in.size() % 4 != 0) return std::unexpected(std::string("Invalid input length"));
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        // Padding still shifts by 6 bits, so the digits before it land in their usual places:
        // "TQ==" gives 19 << 18 | 16 << 12 = 0x4D0000, whose top byte is "M".
        v <<= 6;
        continue;
      }
      const int d = value(c);
      // The second test refuses a digit after padding has begun: in "TQ=A" the last symbol is
      // reported as 65 at offset 3.
      if (d < 0 || pad > 0) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", int(static_cast<unsigned char>(c)), i + k));
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

// Two digits make one byte, the first being the high half. An odd length is refused before any
// digit is looked at, and of two bad digits in a pair the first is reported.
std::expected<Bytes, std::string> unhex(std::string_view s) {
  if (s.size() % 2) return std::unexpected(std::string("Odd number of digits"));
  Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = util::hex_value(s[i]), lo = util::hex_value(s[i + 1]);
    if (hi < 0) return std::unexpected(fmt::format("Invalid character '{}' at position {}", s[i], i));
    if (lo < 0) return std::unexpected(fmt::format("Invalid character '{}' at position {}", s[i + 1], i + 1));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Takes from a cursor the file hash that marks the row to continue from. The sort values and
// version stored beside it are not consulted here. Whatever is wrong with the cursor, the failure
// is a JSON parse error.
engine::Result<Bytes> cursor_hash(std::string_view cursor) {
  auto doc = QueryEngine::decode_cursor(cursor);
  if (!doc) return fail(doc.error());
  if (!doc->is_object() || !doc->contains("_hash") || !(*doc)["_hash"].is_string())
    return fail(EngineError::json_parse_error("Cursor missing _hash"));
  auto h = unhex((*doc)["_hash"].get<std::string>());
  if (!h) return fail(EngineError::json_parse_error("Invalid cursor hash: " + h.error()));
  return std::move(*h);
}

}  // namespace

// --- Query document -------------------------------------------------------------------------------

bool QueryNode::needs_recheck() const {
  // Decides which of the two execution paths a tree takes: a single pattern condition on an
  // indexed field, at any depth, is enough to send the whole tree to the recheck path. Virtual
  // fields do not count, since their patterns are tested directly on the record.
  switch (op) {
    case Op::Not: return !children.empty() && children.front().needs_recheck();
    case Op::And:
    case Op::Or: return std::any_of(children.begin(), children.end(), [](const QueryNode& c) { return c.needs_recheck(); });
    // Relies on the enum declaring the pattern operations in one unbroken run from Contains to
    // Match; an operation inserted between them would be treated as one of them.
    default: return op >= Op::Contains && op <= Op::Match && !is_virtual();
  }
}

namespace {

// Operands are encoded by the same function that turns document fields into key bytes, so the two
// can be compared byte for byte. Null, arrays and objects are refused; the error text is empty
// because the caller replaces it with one naming the field.
engine::Result<Bytes> encode_operand(const nlohmann::json& v) {
  if (v.is_string() || v.is_boolean() || v.is_number()) return query_engine::json_value_key_bytes(nlohmann::ordered_json(v));
  return fail(EngineError::invalid_input(""));
}

// Builds the condition tree recursively and stops at the first bad part. An object is examined for
// "and", then "or", then "not", and only then for a field condition, so in an object that mixes
// them the first one found wins and the rest is ignored.
engine::Result<QueryNode> parse_node(const nlohmann::json& j) {
  auto bad = [](std::string text) { return fail(EngineError::invalid_input(std::move(text))); };
  auto combine = [&](Op op, const nlohmann::json& items) -> engine::Result<QueryNode> {
    std::vector<QueryNode> children;
    for (const auto& item : items) {
      auto c = parse_node(item);
      if (!c) return fail(c.error());
      children.push_back(std::move(*c));
    }
    return QueryNode::combine(op, std::move(children));
  };
  // A bare array is shorthand for "and"; an empty one gives an And without children, which the
  // query parser treats as no condition at the top level.
  if (j.is_array()) return combine(Op::And, j);
  if (!j.is_object()) return bad(fmt::format("Invalid where clause structure: {}", j.dump()));
  if (j.contains("and")) {
    if (!j["and"].is_array()) return bad("'and' must be an array");
    return combine(Op::And, j["and"]);
  }
  if (j.contains("or")) {
    if (!j["or"].is_array()) return bad("'or' must be an array");
    return combine(Op::Or, j["or"]);
  }
  if (j.contains("not")) {
    auto c = parse_node(j["not"]);
    if (!c) return fail(c.error());
    return QueryNode::combine(Op::Not, {std::move(*c)});
  }
  if (!j.contains("field")) return bad(fmt::format("Invalid where clause structure: {}", j.dump()));
  if (!j["field"].is_string()) return bad("Missing 'field' in where clause");
  QueryNode n;
  n.field = j["field"].get<std::string>();
  if (!j.contains("op") || !j["op"].is_string()) return bad(fmt::format("Missing 'op' in where clause for field '{}'", n.field));
  static const std::pair<const char*, Op> kOps[] = {
      {"eq", Op::Eq}, {"gt", Op::Gt}, {"lt", Op::Lt}, {"between", Op::Between}, {"in", Op::In},
      {"contains", Op::Contains}, {"similar", Op::Similar}, {"phonetic", Op::Phonetic}, {"fuzzy", Op::Fuzzy},
      {"match", Op::Match}};
  const std::string op = j["op"].get<std::string>();
  auto it = std::find_if(std::begin(kOps), std::end(kOps), [&](const auto& p) { return op == p.first; });
  if (it == std::end(kOps)) return bad(fmt::format("Unknown operation: '{}'", op));
  n.op = it->second;
  if (!j.contains("value")) return bad(fmt::format("Missing 'value' in where clause for field '{}'", n.field));
  const auto& value = j["value"];
  // Depends on the enum's order: Eq, Gt, Lt and Between must come first, as they take a single
  // encoded operand, and In and the pattern operations after them.
  if (n.op <= Op::Between) {
    auto v = encode_operand(value);
    if (!v) return bad(fmt::format("Invalid value for field '{}'", n.field));
    n.value = std::move(*v);
    if (n.op == Op::Between) {
      if (!j.contains("value2")) return bad(fmt::format("Missing value2 for 'between' operation on field '{}'", n.field));
      auto v2 = encode_operand(j["value2"]);
      if (!v2) return bad(fmt::format("Invalid value2 for field '{}'", n.field));
      n.value2 = std::move(*v2);
    }
  } else if (n.op == Op::In) {
    if (!value.is_array()) return bad(fmt::format("'in' operation requires array value for field '{}'", n.field));
    for (const auto& e : value) {
      auto v = encode_operand(e);
      if (!v) return bad(fmt::format("Invalid value in 'in' array for field '{}'", n.field));
      n.values.push_back(std::move(*v));
    }
  } else {
    if (!value.is_string()) return bad(fmt::format("'{}' requires string value for field '{}'", op, n.field));
    const auto& s = value.get_ref<const std::string&>();
    // Pattern operations keep the raw text of the string instead of key bytes, because it is
    // compared as text later.
    n.value.assign(s.begin(), s.end());
    if (n.op == Op::Similar && j.contains("threshold") && j["threshold"].is_number()) n.threshold = j["threshold"].get<double>();
    if (n.op == Op::Fuzzy) {
      // A negative figure is raised to 0, so -3 means an exact match. Anything that is not an
      // integer, such as 1.5 or a string, leaves the value unset, and the allowance is then chosen
      // from the length of the search text.
      if (j.contains("fuzziness") && j["fuzziness"].is_number_integer())
        n.fuzziness = j["fuzziness"].is_number_unsigned() ? j["fuzziness"].get<std::uint64_t>()
                                                          : static_cast<std::uint64_t>(std::max<std::int64_t>(0, j["fuzziness"].get<std::int64_t>()));
      n.jaro_winkler = j.contains("algorithm") && j["algorithm"] == "jaro_winkler";
    }
  }
  return n;
}

// Lenient: a missing key or a value that is not an array gives an empty list, and elements that
// are not strings are dropped.
std::vector<std::string> string_list(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  if (j.contains(key) && j[key].is_array())
    for (const auto& e : j[key])
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

// Only a missing path and a malformed condition are errors. Optional members of the wrong type are
// ignored as if absent, so a limit written as "5" leaves the limit unset and the default takes
// over when the query runs.
engine::Result<Query> parse_query(const nlohmann::json& doc) {
  Query q;
  if (!doc.is_object() || !doc.contains("path") || !doc["path"].is_string())
    return fail(EngineError::invalid_input("Missing 'path' in query"));
  q.path = doc["path"].get<std::string>();
  if (doc.contains("where")) {
    auto w = parse_node(doc["where"]);
    if (!w) return fail(w.error());
    // An And without children would match nothing when run, and so does a query without a
    // condition; dropping it here lets callers test for one case. Empty groups deeper in the tree
    // are kept.
    if (!(w->op == Op::And && w->children.empty())) q.where = std::move(*w);
  }
  // Accepts non-negative integers, whether the JSON value holds them as signed or unsigned; -1,
  // 5.0 and strings give nothing.
  auto count = [&](const char* key) -> std::optional<std::uint64_t> {
    if (doc.contains(key) && doc[key].is_number_unsigned()) return doc[key].get<std::uint64_t>();
    if (doc.contains(key) && doc[key].is_number_integer() && doc[key].get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(doc[key].get<std::int64_t>());
    return std::nullopt;
  };
  q.limit = count("limit");
  q.offset = count("offset");
  if (doc.contains("after") && doc["after"].is_string()) q.after = doc["after"].get<std::string>();
  if (doc.contains("before") && doc["before"].is_string()) q.before = doc["before"].get<std::string>();
  if (doc.contains("include_total") && doc["include_total"].is_boolean()) q.include_total = doc["include_total"].get<bool>();
  // Entries without a string field are skipped, and any direction other than "desc" means
  // ascending.
  if (doc.contains("order_by") && doc["order_by"].is_array())
    for (const auto& o : doc["order_by"])
      if (o.is_object() && o.contains("field") && o["field"].is_string())
        q.order_by.push_back({o["field"].get<std::string>(), o.contains("direction") && o["direction"] == "desc"});
  if (doc.contains("aggregate") && doc["aggregate"].is_object()) {
    const auto& a = doc["aggregate"];
    AggregateSpec spec;
    spec.count = a.contains("count") && a["count"] == true;
    spec.sum = string_list(a, "sum");
    spec.avg = string_list(a, "avg");
    spec.min = string_list(a, "min");
    spec.max = string_list(a, "max");
    spec.group_by = string_list(a, "group_by");
    q.aggregate = std::move(spec);
  }
  return q;
}

// --- Execution -------------------------------------------------------------------------------------

namespace QueryEngine {

// Resolves one condition to file hashes, through the record for virtual fields and through the
// field's index otherwise. A missing index is reported as NotFound, a kind that the directory
// search treats as a reason to skip the directory. Pattern operations have no answer here and must
// have been routed to the recheck path before.
engine::Result<HashSet> evaluate_node(StorageEngine& engine, std::string_view dir, const QueryNode& n) {
  if (n.is_virtual()) return evaluate_virtual(engine, dir, n);
  auto index = index_store::load_index_for_field(engine, dir, n.field);
  if (!index) return fail(index.error());
  if (!*index) return fail(EngineError::not_found(fmt::format("Index not found for field '{}' at path '{}'", n.field, dir)));
  const FieldIndex& ix = **index;
  SetBuilder out;
  switch (n.op) {
    // The exact lookup returns no error of its own; a failed read during it shows up in the
    // read_error check after the switch.
    case Op::Eq: out.add_refs(ix.lookup_exact(n.value)); break;
    case Op::Gt: {
      auto r = ix.lookup_greater(n.value);
      if (!r) return fail(r.error());
      out.add_refs(*r);
      break;
    }
    case Op::Lt: {
      auto r = ix.lookup_less(n.value);
      if (!r) return fail(r.error());
      out.add_refs(*r);
      break;
    }
    case Op::Between: {
      auto r = ix.lookup_between(n.value, n.value2);
      if (!r) return fail(r.error());
      out.add_refs(*r);
      break;
    }
    case Op::In:
      for (const auto& v : n.values) out.add_refs(ix.lookup_exact(v));
      break;
    default: return fail(EngineError::not_found("Fuzzy operations should use the recheck execution path"));
  }
  // A part of an image the lookups needed could not be read: their entries would be missing.
  if (auto e = ix.read_error()) return fail(std::move(*e));
  return std::move(out.items);
}

// Evaluates a tree without pattern conditions on indexed fields as set algebra over file hashes:
// And intersects, Or unites, Not subtracts, and other operations are leaves. The first failing
// branch fails the whole tree. Children are evaluated in full and combined afterwards.
engine::Result<HashSet> execute_indexed(StorageEngine& engine, std::string_view dir, const QueryNode& n) {
  switch (n.op) {
    case Op::And: {
      if (n.children.empty()) return HashSet{};
      auto acc = execute_indexed(engine, dir, n.children.front());
      if (!acc) return acc;
      // There is no early stop when the intersection is already empty, so a missing index in a
      // later child is still reported.
      for (std::size_t i = 1; i < n.children.size(); ++i) {
        auto next = execute_indexed(engine, dir, n.children[i]);
        if (!next) return next;
        *acc = intersect(*acc, *next);
      }
      return acc;
    }
    case Op::Or: {
      SetBuilder out;
      for (const auto& c : n.children) {
        auto s = execute_indexed(engine, dir, c);
        if (!s) return s;
        for (const auto& h : *s) out.add(h);
      }
      return std::move(out.items);
    }
    case Op::Not: {
      if (n.children.empty()) return HashSet{};
      auto excluded = execute_indexed(engine, dir, n.children.front());
      if (!excluded) return excluded;
      // The complement is taken against the files known to this directory's indexes, since there
      // is no list of all files here. If the indexes hold A, B and C and the child matches B, the
      // result is A and C; a file in none of the indexes cannot appear.
      auto names = index_store::list_index_files(engine, dir);
      if (!names) return fail(names.error());
      SetBuilder universe;
      for (const auto& name : *names) {
        auto index = index_store::load_index_for_field(engine, dir, name);
        if (!index) return fail(index.error());
        if (!*index) continue;
        for (auto h : (*index)->indexed_files()) universe.add(h);
      }
      std::unordered_set<Bytes, BytesHash> ex(excluded->begin(), excluded->end());
      HashSet out;
      for (auto& h : universe.items)
        if (!ex.contains(h)) out.push_back(std::move(h));
      return out;
    }
    default: return evaluate_node(engine, dir, n);
  }
}

// Runs the condition and loads the matching records, without applying order, offset or limit;
// callers do that. A where tree takes precedence over the flat list of conditions, which are
// joined by And. With neither, the result is empty, not the whole directory.
engine::Result<std::vector<QueryResult>> execute(StorageEngine& engine, const Query& query) {
  std::optional<QueryNode> tree = query.where;
  if (!tree) {
    if (query.conditions.empty()) return std::vector<QueryResult>{};
    tree = query.conditions.size() == 1 ? query.conditions.front() : QueryNode::combine(Op::And, query.conditions);
  }
  if (tree->needs_recheck()) return execute_fuzzy_recheck(engine, query.path, *tree);
  auto set = execute_indexed(engine, query.path, *tree);
  if (!set) return fail(set.error());
  std::vector<QueryResult> out;
  for (auto& h : *set) {
    auto rec = index_store::read_record(engine, h);
    if (!rec) return fail(rec.error());
    // An index can still name a file whose record is gone; such hits are dropped, so fewer rows
    // than hashes may come back.
    if (!*rec) continue;
    out.push_back({std::move(h), std::move(**rec), {}, 1.0});
  }
  return out;
}

// Runs the query, cuts the rows to the limit (20 by default) and records the time taken. Sorting,
// offsets and cursors are not applied here, and a failed query is not measured.
engine::Result<std::vector<QueryResult>> execute_timed(StorageEngine& engine, const Query& query) {
  const auto start = std::chrono::steady_clock::now();
  auto r = execute(engine, query);
  if (!r) return r;
  const std::uint64_t limit = query.limit.value_or(20);
  if (r->size() > limit) r->resize(limit);
  metrics::observe("ymradb_query_duration_seconds",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return r;
}

// Lets the recheck step score the files, then loads a record for each scored file and orders the
// rows by falling score. Files whose entry is gone are left out.
engine::Result<std::vector<QueryResult>> execute_fuzzy_recheck(StorageEngine& engine, std::string_view dir,
                                                               const QueryNode& node) {
  auto scored = recheck::run(engine, dir, node);
  if (!scored) return fail(scored.error());
  std::vector<QueryResult> out;
  out.reserve(scored->size());
  for (auto& s : *scored) {
    const engine::ByteView key = file_keys::key(s.file);
    auto entry = engine.get_entry(key);
    if (!entry || !*entry) continue;
    auto rec = engine::FileRecord::deserialize((*entry)->value, index_store::hash_length(engine),
                                               (*entry)->header.entry_version);
    if (!rec) return fail(rec.error());
    out.push_back({Bytes(key.begin(), key.end()), std::move(*rec),
                   node.op == Op::Match ? recheck::label_names(s.mask) : std::move(s.labels), s.score});
  }
  // A stable sort, so rows of equal score keep the order in which the recheck step delivered them.
  std::stable_sort(out.begin(), out.end(), [](const QueryResult& a, const QueryResult& b) { return a.score > b.score; });
  return out;
}

// --- Ordering, pages and cursors ------------------------------------------------------------------------

bool compare_results(const std::vector<SortKey>& keys, const QueryResult& a, const QueryResult& b) {
  // The first key that tells the rows apart decides. When all keys tie the answer is false in both
  // directions, as a sort comparison must have it, and the stable sort then keeps the earlier
  // order. For a descending key the result is turned round: with sizes 3 and 8, c is -1 and the
  // row of size 3 does not come first.
  for (const auto& k : keys) {
    int c = 0;
    if (k.is_virtual) {
      if (k.field == "@path") c = compare_bytes(util::as_bytes(a.record.path), util::as_bytes(b.record.path));
      else if (k.field == "@hash") {
        // A file without chunks has an empty hash and sorts before those that have one.
        auto hex = [](const QueryResult& r) { return r.record.chunk_hashes.empty() ? std::string() : util::to_hex(r.record.chunk_hashes.front()); };
        c = compare_bytes(util::as_bytes(hex(a)), util::as_bytes(hex(b)));
      } else if (k.field == "@size") c = a.record.total_size < b.record.total_size ? -1 : (a.record.total_size > b.record.total_size ? 1 : 0);
      else if (k.field == "@created_at") c = a.record.created_at < b.record.created_at ? -1 : (a.record.created_at > b.record.created_at ? 1 : 0);
      else if (k.field == "@updated_at") c = a.record.updated_at < b.record.updated_at ? -1 : (a.record.updated_at > b.record.updated_at ? 1 : 0);
      else if (k.field == "@score") c = a.score < b.score ? -1 : (a.score > b.score ? 1 : 0);
    } else if (k.index) {
      const auto va = k.index->value_of(a.file_hash);
      const auto vb = k.index->value_of(b.file_hash);
      // A file without a value in the index compares as an empty value. A failed read looks the
      // same from here, so the caller must check the index for read errors after sorting.
      c = FieldIndex::compare_values(k.index->converter().type_tag(), va.value_or(engine::ByteView()), vb.value_or(engine::ByteView()));
    }
    if (c < 0) return !k.descending;
    if (c > 0) return k.descending;
  }
  return false;
}

// Describes a row so that a later request can continue from it: the values of the virtual sort
// fields, the file hash and the head version. Finding the row again needs just the hash. Sort
// fields backed by an index are left out.
std::string encode_cursor(const QueryResult& r, const std::vector<OrderBy>& order_by, engine::ByteView head) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& o : order_by) {
    if (!o.field.starts_with('@')) continue;
    nlohmann::json v = nullptr;
    if (o.field == "@path") v = r.record.path;
    else if (o.field == "@size") v = r.record.total_size;
    else if (o.field == "@hash") v = r.record.chunk_hashes.empty() ? "" : util::to_hex(r.record.chunk_hashes.front());
    else if (o.field == "@created_at") v = r.record.created_at;
    else if (o.field == "@updated_at") v = r.record.updated_at;
    else if (o.field == "@score") v = std::isfinite(r.score) ? nlohmann::json(r.score) : nlohmann::json(nullptr);
    doc[o.field] = v;
  }
  doc["_hash"] = util::to_hex(r.file_hash);
  doc["_version"] = util::to_hex(head);
  return base64(doc.dump());
}

engine::Result<nlohmann::json> decode_cursor(std::string_view cursor) {
  auto bytes = unbase64(cursor);
  if (!bytes) return fail(EngineError::json_parse_error("Invalid cursor: " + bytes.error()));
  auto doc = json::parse_value(*bytes);
  if (!doc) return fail(EngineError::json_parse_error("Invalid cursor JSON: " + doc.error().to_string()));
  return nlohmann::json::parse(doc->dump());
}

// The steps must run in this order: sort, count the total, cut at the cursors, skip the offset,
// apply the limit. The total therefore covers the matches before any cut, and the offset counts
// from the row after the cursor.
engine::Result<QueryPage> execute_paginated(StorageEngine& engine, const Query& query) {
  const std::uint64_t limit = query.limit.value_or(20);
  auto results = execute(engine, query);
  if (!results) return fail(results.error());
  // With no rows there is nothing to sort, so a sort field without a suitable index is reported
  // only when the query matched something.
  if (!query.order_by.empty() && !results->empty()) {
    std::vector<SortKey> keys;
    for (const auto& o : query.order_by) {
      SortKey k{o.field, o.descending, o.field.starts_with('@'), nullptr};
      if (!k.is_virtual) {
        auto all = load_field_index(engine, query.path, o.field);
        if (!all) return fail(all.error());
        // Takes the first index whose stored values can be put in order; string indexes are
        // accepted by name, since compare_values orders their values.
        for (const auto& ix : *all)
          if (ix->converter().is_order_preserving() || ix->converter().name() == "string") {
            k.index = ix;
            break;
          }
        if (!k.index)
          return fail(EngineError::not_found(fmt::format(
              "Cannot sort by field '{}' \u2014 no order-preserving index found. Use a string, numeric, or timestamp "
              "index type.",
              o.field)));
      }
      keys.push_back(std::move(k));
    }
    std::stable_sort(results->begin(), results->end(),
                     [&](const QueryResult& a, const QueryResult& b) { return compare_results(keys, a, b); });
    // The comparison function cannot return an error, so failed reads are collected here, before
    // rows ordered on missing values are handed out.
    for (const auto& k : keys)
      if (auto e = k.index ? k.index->read_error() : std::nullopt) return fail(std::move(*e));
  }
  QueryPage page;
  if (query.include_total) page.total = results->size();
  auto& r = *results;
  // Drops the rows up to and including the cursor's. If that file is no longer among the results,
  // nothing is dropped.
  if (query.after) {
    auto h = cursor_hash(*query.after);
    if (!h) return fail(h.error());
    auto it = std::find_if(r.begin(), r.end(), [&](const QueryResult& x) { return x.file_hash == *h; });
    if (it != r.end()) r.erase(r.begin(), it + 1);
  }
  // Drops the cursor's row and everything after it. When both cursors are given, this works on
  // what the first one left.
  if (query.before) {
    auto h = cursor_hash(*query.before);
    if (!h) return fail(h.error());
    auto it = std::find_if(r.begin(), r.end(), [&](const QueryResult& x) { return x.file_hash == *h; });
    if (it != r.end()) r.erase(it, r.end());
  }
  // With 50 rows, an offset of 45 and a limit of 20, 5 rows remain and there is no further page;
  // an offset equal to or beyond the number of rows gives an empty page.
  if (query.offset && *query.offset > 0) {
    if (r.size() < *query.offset) r.clear();
    else r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(*query.offset));
  }
  page.has_more = r.size() > limit;
  if (r.size() > limit) r.resize(limit);
  // Set only when the built-in limit cut the rows, so a caller that chose its own limit is not
  // told about the default.
  page.default_limit_hit = page.has_more && !query.limit;
  Bytes head;
  if (auto h = engine.head_hash()) head = std::move(*h);
  // The next cursor names the last row shown and is meant for "after"; the previous one names the
  // first row shown and is meant for "before". The latter is given only when an offset or "after"
  // shows that this is not the start.
  if (page.has_more && !r.empty()) page.next_cursor = encode_cursor(r.back(), query.order_by, head);
  if (((query.offset && *query.offset > 0) || query.after) && !r.empty())
    page.prev_cursor = encode_cursor(r.front(), query.order_by, head);
  page.results = std::move(r);
  return page;
}

// --- Aggregates -----------------------------------------------------------------------------------------

namespace {

// The types that SUM and AVG accept. Tag 9 can be decoded to a number as well, but is refused for
// these two.
bool numeric_type(std::uint8_t tag) { return tag >= 2 && tag <= 7; }

struct Maps {
  std::map<std::string, double> sum, avg;
  std::map<std::string, nlohmann::json> min, max;
};

// Computes the figures for one set of files. The index map must already hold each field named in
// the lists, because a missing one makes at() throw. Files without a value, or with one that does
// not decode, are passed over, and a field for which no file had a value is absent from the result
// instead of being 0.
Maps aggregate_group_by(const std::vector<const Bytes*>& files, const AggregateSpec& spec,
                        const std::map<std::string, IndexPtr>& indexes) {
  Maps m;
  for (const auto& f : spec.sum) {
    const auto& ix = *indexes.at(f);
    for (const Bytes* h : files) {
      const auto v = ix.value_of(*h);
      if (!v) continue;
      auto n = decode_number(ix.converter().type_tag(), *v);
      if (!n) continue;
      m.sum[f] += *n;
    }
  }
  for (const auto& f : spec.avg) {
    const auto& ix = *indexes.at(f);
    double total = 0;
    std::uint64_t count = 0;
    for (const Bytes* h : files) {
      const auto v = ix.value_of(*h);
      if (!v) continue;
      auto n = decode_number(ix.converter().type_tag(), *v);
      if (!n) continue;
      total += *n;
      ++count;
    }
    // Divides by the number of files that had a value: 10, 20 and a file without one average to
    // 15, not 10.
    if (count > 0) m.avg[f] = total / static_cast<double>(count);
  }
  // One routine for both extremes, with sign turning the comparison round. For the maximum sign is
  // -1: with 5 kept and 9 at hand the comparison is positive, the product negative, and 9 replaces
  // 5. Being strict, the test keeps the first of equal values. The stored bytes are compared and
  // just the winner is decoded.
  auto extreme = [&](const std::vector<std::string>& fields, std::map<std::string, nlohmann::json>& out, int sign) {
    for (const auto& f : fields) {
      const auto& ix = *indexes.at(f);
      const std::uint8_t tag = ix.converter().type_tag();
      std::optional<engine::ByteView> kept;
      for (const Bytes* h : files) {
        const auto v = ix.value_of(*h);
        if (!v) continue;
        if (!kept || FieldIndex::compare_values(tag, *v, *kept) * sign < 0) kept = v;
      }
      if (kept) out[f] = decode_json(tag, *kept);
    }
  };
  extreme(spec.min, m.min, 1);
  extreme(spec.max, m.max, -1);
  return m;
}

}  // namespace

// Computes over all matches of the query; the limit applies to the number of groups, not to the
// files that go into them. Index lookups and type checks come before any computing, so a query
// with an unusable field fails without partial figures.
engine::Result<AggregateResult> aggregate(StorageEngine& engine, const Query& query) {
  if (!query.aggregate) return fail(EngineError::not_found("No aggregate query specified"));
  const AggregateSpec& spec = *query.aggregate;
  auto results = execute(engine, query);
  if (!results) return fail(results.error());
  SetBuilder selected;
  for (const auto& r : *results) selected.add(r.file_hash);
  AggregateResult out;
  if (spec.count) out.count = selected.items.size();

  std::map<std::string, IndexPtr> indexes;
  // Remembers the index by field, so a field used for both a sum and a maximum is loaded once. The
  // message is chosen at run time, hence fmt::runtime, and must contain one placeholder for the
  // field.
  auto first_index = [&](const std::string& field, const char* missing) -> engine::Result<IndexPtr> {
    if (auto it = indexes.find(field); it != indexes.end()) return it->second;
    auto all = load_field_index(engine, query.path, field);
    if (!all) return fail(all.error());
    if (all->empty()) return fail(EngineError::not_found(fmt::format(fmt::runtime(missing), field)));
    indexes[field] = all->front();
    return all->front();
  };
  for (const auto* list : {&spec.sum, &spec.avg, &spec.min, &spec.max})
    for (const auto& f : *list)
      if (auto r = first_index(f, "No index found for aggregate field '{}'"); !r) return fail(r.error());
  for (const auto& f : spec.sum)
    if (!numeric_type(indexes[f]->converter().type_tag()))
      return fail(EngineError::not_found(fmt::format("Cannot compute SUM on field '{}' -- requires numeric index type", f)));
  for (const auto& f : spec.avg)
    if (!numeric_type(indexes[f]->converter().type_tag()))
      return fail(EngineError::not_found(fmt::format("Cannot compute AVG on field '{}' -- requires numeric index type", f)));

  // These point into selected.items, which must not be changed from here on; the groups below
  // share the same pointers instead of copying hashes.
  std::vector<const Bytes*> files;
  for (const auto& h : selected.items) files.push_back(&h);
  // A value that could not be read from an index's image: the figures would miss it.
  auto unread = [](const std::vector<IndexPtr>& used) -> std::optional<EngineError> {
    for (const auto& ix : used)
      if (auto e = ix->read_error()) return e;
    return std::nullopt;
  };
  std::vector<IndexPtr> used;
  for (const auto& [_, ix] : indexes) used.push_back(ix);
  if (spec.group_by.empty()) {
    Maps m = aggregate_group_by(files, spec, indexes);
    // Must follow the computing, since a failed value read is recorded in the index while the
    // figures are being made.
    if (auto e = unread(used)) return fail(std::move(*e));
    out.sum = std::move(m.sum);
    out.avg = std::move(m.avg);
    out.min = std::move(m.min);
    out.max = std::move(m.max);
    return out;
  }
  // Runs parallel to the group_by list: position i holds the index for field i.
  std::vector<IndexPtr> group_indexes;
  for (const auto& f : spec.group_by) {
    auto all = load_field_index(engine, query.path, f);
    if (!all) return fail(all.error());
    if (all->empty()) return fail(EngineError::not_found(fmt::format("No index found for group_by field '{}'", f)));
    group_indexes.push_back(all->front());
  }
  struct Group {
    AggregateGroup g;
    std::vector<const Bytes*> files;
  };
  std::vector<Group> groups;
  // Maps a group's identity to its position in the list. Positions stay right when the list grows,
  // whereas pointers into it would not.
  std::unordered_map<std::string, std::size_t> by_identity;
  for (const Bytes* h : files) {
    std::string identity;
    std::map<std::string, nlohmann::json> key;
    for (std::size_t i = 0; i < spec.group_by.size(); ++i) {
      const auto v = group_indexes[i]->value_of(*h);
      nlohmann::json value = v ? decode_json(group_indexes[i]->converter().type_tag(), *v) : nlohmann::json(nullptr);
      if (i) identity += '|';
      // The JSON form keeps types apart: the string "1" gives n="1" and the number 1 gives n=1, so
      // they form two groups. Two fields yield, for example, city="Oslo"|n=1. A file without a
      // value joins the group for null.
      identity += spec.group_by[i] + "=" + value.dump();
      key[spec.group_by[i]] = std::move(value);
    }
    // The current list size is the position the new group will take; if the identity is already
    // known, the stored position is kept and this one is ignored.
    auto [it, fresh] = by_identity.try_emplace(identity, groups.size());
    if (fresh) {
      groups.push_back({});
      groups.back().g.key = std::move(key);
    }
    groups[it->second].files.push_back(h);
  }
  for (auto& g : groups) {
    Maps m = aggregate_group_by(g.files, spec, indexes);
    g.g.count = g.files.size();
    g.g.sum = std::move(m.sum);
    g.g.avg = std::move(m.avg);
    g.g.min = std::move(m.min);
    g.g.max = std::move(m.max);
  }
  // Group values come from indexes too, so their read errors must also fail the query; otherwise
  // files would be counted under null.
  used.insert(used.end(), group_indexes.begin(), group_indexes.end());
  if (auto e = unread(used)) return fail(std::move(*e));
  // Largest groups first, and equal ones in the order they were first met. Sorting before the cut
  // makes the limit keep the biggest groups.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.g.count > b.g.count; });
  const std::uint64_t limit = query.limit.value_or(20);
  out.has_more = groups.size() > limit;
  if (out.has_more) groups.resize(limit);
  out.default_limit_hit = out.has_more && !query.limit;
  // Makes the list present even when it stays empty, so a grouped query yields an empty "groups"
  // array and not a missing one.
  out.groups.emplace();
  for (auto& g : groups) out.groups->push_back(std::move(g.g));
  return out;
}

}  // namespace QueryEngine

// Members without content are left out: the count when it was not asked for, and each map when it
// is empty. has_more is written in every case, default_limit_hit only when true.
nlohmann::json AggregateResult::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  auto put_maps = [](nlohmann::json& o, const auto& sum, const auto& avg, const auto& min, const auto& max) {
    if (!sum.empty()) o["sum"] = sum;
    if (!avg.empty()) o["avg"] = avg;
    if (!min.empty()) o["min"] = min;
    if (!max.empty()) o["max"] = max;
  };
  if (count) j["count"] = *count;
  put_maps(j, sum, avg, min, max);
  if (groups) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& g : *groups) {
      nlohmann::json o = {{"key", g.key}, {"count", g.count}};
      put_maps(o, g.sum, g.avg, g.min, g.max);
      arr.push_back(std::move(o));
    }
    j["groups"] = std::move(arr);
  }
  j["has_more"] = has_more;
  if (default_limit_hit) j["default_limit_hit"] = true;
  return j;
}

namespace query_engine {

// Reads the named members from the top level of a JSON document and encodes them as key bytes, in
// the order of the requested names. Names that do not occur are skipped, so the result can be
// shorter than the request and must be matched by name, not by position.
engine::Result<std::vector<std::pair<std::string, Bytes>>> extract_json_fields(engine::ByteView content,
                                                                               const std::vector<std::string>& fields) {
  if (auto err = engine::binary_utils::utf8_error(content); !err.empty())
    return fail(EngineError::json_parse_error("Invalid UTF-8: " + err));
  auto doc = json::parse_value(as_text(content));
  if (!doc) return fail(EngineError::json_parse_error("Invalid JSON: " + doc.error().to_string()));
  if (!doc->is_object()) return fail(EngineError::json_parse_error("JSON root is not an object"));
  std::vector<std::pair<std::string, Bytes>> out;
  for (const auto& f : fields)
    if (auto it = doc->find(f); it != doc->end()) out.emplace_back(f, json_value_key_bytes(*it));
  return out;
}

}  // namespace query_engine

// --- Directory search ----------------------------------------------------------------------------------------

namespace search {

namespace {

// Rows from exact conditions carry no labels; the searched field then stands in as the reason for
// the match.
SearchHit make_hit(const QueryResult& r, const std::string& dir, const std::string& field) {
  SearchHit h;
  h.path = r.record.path;
  h.matched_by = r.matched_by.empty() ? std::vector<std::string>{field} : r.matched_by;
  h.directory = dir;
  h.content_type = r.record.content_type;
  h.score = r.score;
  h.total_size = r.record.total_size;
  h.created_at = r.record.created_at;
  h.updated_at = r.record.updated_at;
  return h;
}

// Best score first and path as the tie-breaker, which gives equal scores a fixed order, so
// successive pages neither repeat nor lose a hit while the data stays the same.
void rank(std::vector<SearchHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    if (a.score > b.score) return true;
    if (a.score < b.score) return false;
    return a.path < b.path;
  });
}

}  // namespace

// What a search keeps between finding candidates and settling them. Sources refer to directories
// and fields by position, and candidates refer to directories likewise, so these lists may not be
// reordered once filled.
struct PendingSearch::State {
  struct Source {
    recheck::Matcher matcher;
    std::uint32_t directory;
    std::uint32_t field;
  };
  std::vector<std::string> directories;
  std::vector<std::string> fields;
  std::vector<Source> sources;
  std::vector<Candidate> candidates;
  // Per candidate, the sources that found it, in source order: a list through `next`.
  struct Link {
    std::uint32_t source;
    std::uint32_t next;  // UINT32_MAX ends
  };
  std::vector<Link> links;
  std::vector<std::uint32_t> first;  // per candidate
  // Borrowed: the engine must outlive the search, since settling still reads from it.
  StorageEngine* engine = nullptr;
};

// Defaulted here and not in the class, because destroying the owned state needs its full
// definition.
PendingSearch::PendingSearch() = default;
PendingSearch::PendingSearch(PendingSearch&&) noexcept = default;
PendingSearch& PendingSearch::operator=(PendingSearch&&) noexcept = default;
PendingSearch::~PendingSearch() = default;

// These accessors reach straight into the state, so they may be used only on an object that start
// returned and that has not been moved from.
const std::vector<std::string>& PendingSearch::directories() const { return s_->directories; }
const std::vector<std::string>& PendingSearch::fields() const { return s_->fields; }
const std::vector<PendingSearch::Candidate>& PendingSearch::candidates() const { return s_->candidates; }
engine::ByteView PendingSearch::file_key(std::size_t i) const { return file_keys::key(s_->candidates[i].file); }

// Finds the files that may match a text below a base directory. It lists the searchable fields per
// directory, loads their indexes, prepares one matcher per directory and field, and merges the
// matchers' candidates by file number. Nothing is scored for the caller yet; that happens as
// candidates are settled.
engine::Result<PendingSearch> PendingSearch::start(StorageEngine& engine, std::string_view base, const std::string& text) {
  PendingSearch out;
  out.s_ = std::make_unique<State>();
  State& st = *out.s_;
  st.engine = &engine;
  // A directory's fields matched by a search, and the index files they are matched with.
  using Files = std::vector<std::tuple<std::string, std::string, std::string>>;  // directory, field, type
  // Splits index file names at the first dot: "title.trigram" is field "title" with type
  // "trigram". Names without a dot and types of no use for text matching are skipped. A field with
  // several such indexes is listed once among the fields but gives one file entry per index.
  auto search_files = [](const std::string& dir, const std::vector<std::string>& names, std::vector<std::string>& fields,
                         Files& files) {
    std::vector<std::string> found;
    for (const auto& name : names) {
      const auto dot = name.find('.');
      if (dot == std::string::npos) continue;
      std::string type = name.substr(dot + 1);
      if (type != "trigram" && type != "soundex" && type != "dmetaphone" && type != "dmetaphone_alt") continue;
      std::string field = name.substr(0, dot);
      files.emplace_back(dir, field, std::move(type));
      if (std::find(found.begin(), found.end(), field) == found.end()) found.push_back(field);
      if (std::find(fields.begin(), fields.end(), field) == fields.end()) fields.push_back(std::move(field));
    }
    // A match also looks its text up in the field's string index: read it beside the others.
    for (const auto& name : names) {
      const auto dot = name.find('.');
      if (dot != std::string::npos && name.substr(dot + 1) == "string" &&
          std::find(found.begin(), found.end(), name.substr(0, dot)) != found.end())
        files.emplace_back(dir, name.substr(0, dot), "string");
    }
  };
  // On the handle's first search below the base the indexes are read and parsed side by side; the
  // matching below then finds them in memory. Later searches find them loaded and need no threads.
  // An index that cannot be read (nor rebuilt) fails the search: its hits would be missing.
  const bool first = !index_store::discovered(engine, base);
  std::mutex load_mu;
  std::optional<EngineError> load_error;
  // Loading is done for its effect of having the indexes in memory, so the results are discarded.
  // Of several failures the first is kept; the lock is needed because workers report at the same
  // time.
  auto load_all = [&engine, first, &load_mu, &load_error](const Files& files) {
    if (!first) return;
    util::parallel_for(files.size(), std::min(8u, util::worker_count()), [&](std::size_t i) {
      const auto& [dir, field, type] = files[i];
      if (auto r = index_store::load_index(engine, dir, field, type); !r) {
        std::lock_guard lock(load_mu);
        if (!load_error) load_error = r.error();
      }
    });
  };
  // The base's own indexes are read while the directories below it are found.
  const std::string base_dir = engine::path_utils::normalize_path(base);
  Files early;
  // On later searches the list of names is empty, so no early loading is started. A failure to
  // list is not reported at this point.
  if (auto names = first ? index_store::list_index_files(engine, base_dir) : std::vector<std::string>(); names) {
    std::vector<std::string> unused;
    search_files(base_dir, *names, unused, early);
  }
  std::future<void> early_done;
  if (!early.empty()) {
    try {
      early_done = std::async(std::launch::async, [&] { load_all(early); });
    } catch (const std::system_error&) {
      load_all(early);  // no thread to be had
    }
  }
  auto dirs = index_store::discover_indexed_directories(engine, base);
  // Waits before any return below: the task uses local variables by reference, and load_error may
  // be read only once the task has stopped writing it.
  if (early_done.valid()) early_done.wait();
  if (!dirs) return fail(dirs.error());
  const QueryNode match_of = QueryNode::condition(Op::Match, "", Bytes(text.begin(), text.end()));
  std::vector<std::vector<std::string>> dir_fields;
  Files files;
  for (const auto& dir : *dirs) {
    auto names = index_store::list_index_files(engine, dir);
    if (!names) return fail(names.error());
    Files found;
    search_files(dir, *names, dir_fields.emplace_back(), found);
    // The base's files are left out when they were loaded early, so they are not loaded a second
    // time.
    if (dir != base_dir || early.empty()) files.insert(files.end(), found.begin(), found.end());
  }
  load_all(files);
  if (load_error) return fail(std::move(*load_error));
  for (std::size_t di = 0; di < dirs->size(); ++di) {
    const std::string& dir = (*dirs)[di];
    const auto& fields = dir_fields[di];
    const auto d = static_cast<std::uint32_t>(st.directories.size());
    st.directories.push_back(dir);
    for (const auto& field : fields) {
      QueryNode node = match_of;
      node.field = field;
      const auto begin = std::chrono::steady_clock::now();
      auto m = recheck::Matcher::prepare(engine, dir, node);
      if (!m) {
        // A field for which the matcher reports NotFound is skipped, so one unusable field does
        // not end the search.
        if (m.error().is(EngineError::Kind::NotFound)) continue;
        return fail(m.error());
      }
      metrics::observe("ymradb_query_duration_seconds",
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
      const auto f = static_cast<std::uint32_t>(st.fields.size());
      // One entry per source, so the same field name appears again for each directory that has it.
      st.fields.push_back(field);
      st.sources.push_back({std::move(*m), d, f});
    }
  }
  // Candidates by number in order of first appearance, each with the sources that found it.
  std::vector<std::uint32_t> at(file_keys::count(), 0);  // by file number: 1 + candidate position
  // The tail of each candidate's list, by candidate position, so a further source is appended
  // without walking the list and source order is kept.
  std::vector<std::uint32_t> last;
  // Room for every source's candidates at once: tens of thousands of them, which grown by doubling
  // would touch twice the fresh memory (page faults are most of a warm search's cost).
  std::size_t found = 0;
  for (const auto& source : st.sources) found += source.matcher.candidates().size();
  st.links.reserve(found);
  st.candidates.reserve(found);
  st.first.reserve(found);
  last.reserve(found);
  for (std::uint32_t src = 0; src < st.sources.size(); ++src) {
    for (std::uint32_t n : st.sources[src].matcher.candidates()) {
      if (n >= at.size()) at.resize(std::max<std::size_t>(n + 1, at.size() * 2), 0);
      const auto link = static_cast<std::uint32_t>(st.links.size());
      // If sources 0 and 1 both find file 7 and nothing else, the links end up as {0, 1} and {1,
      // end}, with first[0] = 0 and last[0] = 1.
      st.links.push_back({src, UINT32_MAX});
      if (at[n] == 0) {
        at[n] = static_cast<std::uint32_t>(st.candidates.size()) + 1;
        st.first.push_back(link);
        last.push_back(link);
        st.candidates.push_back({n, nullptr, st.sources[src].directory, false});
      } else {
        auto& c = st.candidates[at[n] - 1];
        // Compared with the directory that found the file first; once set, the mark stays.
        if (c.directory != st.sources[src].directory) c.several_directories = true;
        st.links[last[at[n] - 1]].next = link;
        last[at[n] - 1] = link;
      }
    }
  }
  // Files gone since they were indexed stay candidates until they are settled: whether a file
  // exists is asked only of the candidates a caller settles (a page needs a few of thousands).
  return out;
}

// Fetches in one batch the summaries not yet present, with two parallel lists mapping the answers
// back to their candidates. Calling it again for the same candidates costs nothing, except that a
// file found to be gone still has no summary and is asked for again.
engine::Result<void> PendingSearch::read_summaries(const std::vector<std::size_t>& which) {
  State& st = *s_;
  std::vector<std::uint32_t> numbers;
  std::vector<std::size_t> at;
  for (std::size_t i : which)
    if (!st.candidates[i].file_summary) {
      numbers.push_back(st.candidates[i].file);
      at.push_back(i);
    }
  if (numbers.empty()) return {};
  auto summaries = index_store::file_summaries(*st.engine, numbers);
  if (!summaries) return fail(summaries.error());
  for (std::size_t k = 0; k < at.size(); ++k) st.candidates[at[k]].file_summary = std::move((*summaries)[k]);
  return {};
}

// Decides whether a candidate is a real hit: the file must still exist and at least one source
// must give it a score above 0. No value means no hit, which is not an error. With a record
// wanted, the summary doubles as the proof of existence; without one, the cheaper existence check
// is made and the returned summary may be null.
engine::Result<std::optional<FoundFile>> PendingSearch::settle(std::size_t i, bool with_record) {
  State& st = *s_;
  if (with_record) {
    if (auto r = read_summaries({i}); !r) return fail(r.error());
    // Gone since the search started.
    if (!st.candidates[i].file_summary) return std::optional<FoundFile>{};
  }
  const Candidate& c = st.candidates[i];
  if (!with_record && !index_store::files_exist(*st.engine, {c.file})[0]) return std::optional<FoundFile>{};
  std::optional<recheck::Scored> best;
  std::uint32_t best_source = 0;
  for (std::uint32_t l = st.first[i]; l != UINT32_MAX; l = st.links[l].next) {
    const std::uint32_t src = st.links[l].source;
    auto s = st.sources[src].matcher.score(c.file);
    if (!s) return fail(s.error());
    if (!*s || (*s)->score <= 0) continue;
    // The strictly higher score wins, the earlier on a tie.
    if (!best || (*s)->score > best->score) {
      best = std::move(**s);
      best_source = src;
    }
  }
  if (!best) return std::optional<FoundFile>{};
  const auto& source = st.sources[best_source];
  // Names what matched: the labels in the mask if there is one, else the matcher's own list, and
  // the field's name when both are empty.
  std::vector<std::string> labels = best->mask ? recheck::label_names(best->mask) : std::move(best->labels);
  if (labels.empty()) labels.push_back(st.fields[source.field]);
  return std::optional<FoundFile>(
      FoundFile{file_keys::key(c.file), c.file_summary, source.directory, source.field, best->score, std::move(labels)});
}

// Settles every candidate at once, for callers that need the full list. The summaries are read in
// one batch first, so settling does not fetch those already found one by one.
engine::Result<FoundFiles> find_files(StorageEngine& engine, std::string_view base, const std::string& text) {
  auto pending = PendingSearch::start(engine, base, text);
  if (!pending) return fail(pending.error());
  FoundFiles out;
  out.directories = pending->directories();
  out.fields = pending->fields();
  const std::size_t n = pending->candidates().size();
  // Every hit shows its record: read them all at once.
  std::vector<std::size_t> all(n);
  std::iota(all.begin(), all.end(), std::size_t{0});
  if (auto r = pending->read_summaries(all); !r) return fail(r.error());
  for (std::size_t i = 0; i < n; ++i) {
    auto hit = pending->settle(i);
    if (!hit) return fail(hit.error());
    if (*hit) out.files.push_back(std::move(**hit));
  }
  return out;
}

// Searches by text or, when no text is given, by condition; text wins if both are present, and
// with neither the result is empty. Both ways build one merged list, which is then ranked, counted
// and cut to a page.
engine::Result<SearchResult> search_directory(StorageEngine& engine, std::string_view base,
                                              const std::optional<std::string>& text,
                                              const std::optional<QueryNode>& condition,
                                              std::optional<std::uint64_t> limit_opt, std::optional<std::uint64_t> offset_opt) {
  SearchResult out;
  if (!text && !condition) return out;
  std::vector<SearchHit> merged;
  if (text) {
    auto found = find_files(engine, base, *text);
    if (!found) return fail(found.error());
    merged.reserve(found->files.size());
    for (auto& f : found->files) {
      SearchHit h;
      h.path = f.file->path;
      h.matched_by = std::move(f.matched_by);
      h.directory = found->directories[f.directory];
      h.content_type = f.file->content_type;
      h.score = f.score;
      h.total_size = f.file->total_size;
      h.created_at = f.file->created_at;
      h.updated_at = f.file->updated_at;
      merged.push_back(std::move(h));
    }
  } else {
    auto dirs = index_store::discover_indexed_directories(engine, base);
    if (!dirs) return fail(dirs.error());
    std::vector<SearchHit> hits;
    for (const auto& dir : *dirs) {
      auto names = index_store::list_index_files(engine, dir);
      if (!names) return fail(names.error());
      // The dot belongs to the prefix so that field "title" does not also accept an index named
      // "title2.string". Directories without an index for the field are skipped before a query is
      // run.
      const std::string prefix = condition->field + ".";
      if (std::none_of(names->begin(), names->end(),
                       [&](const std::string& n) { return n == condition->field || n.starts_with(prefix); }))
        continue;
      Query q;
      q.path = dir;
      q.where = *condition;
      q.limit = UINT64_MAX;  // every match counts towards the total, as in text mode
      auto r = QueryEngine::execute_timed(engine, q);
      if (!r) {
        // A directory that lacks what the query needs is left out, and the search goes on with the
        // others.
        if (r.error().is(EngineError::Kind::NotFound)) continue;
        return fail(r.error());
      }
      for (const auto& x : *r) hits.push_back(make_hit(x, dir, condition->field));
    }
    // One hit per path: the strictly higher score wins, the earlier on a tie.
    std::unordered_map<std::string, std::size_t> at;
    for (auto& h : hits) {
      // The path is copied into the map before the hit is moved, and the stored position is where
      // the hit lands if it is new.
      auto [it, fresh] = at.try_emplace(h.path, merged.size());
      if (fresh) merged.push_back(std::move(h));
      else if (h.score > merged[it->second].score) merged[it->second] = std::move(h);
    }
  }
  rank(merged);
  // Counted before the page is cut, so it is the same for each page, also for an offset past the
  // end, where no hits are returned.
  out.total = merged.size();
  const std::uint64_t limit = limit_opt.value_or(20);
  const std::uint64_t offset = offset_opt.value_or(0);
  if (offset < merged.size()) {
    // Takes one hit more than the limit to learn whether another page exists. With 45 hits, offset
    // 20 and limit 20, min(25, 21) = 21 are taken, has_more is set and the extra one is cut off.
    const std::uint64_t take = std::min<std::uint64_t>(merged.size() - offset, limit + 1);
    out.hits.assign(std::make_move_iterator(merged.begin() + static_cast<std::ptrdiff_t>(offset)),
                    std::make_move_iterator(merged.begin() + static_cast<std::ptrdiff_t>(offset + take)));
    if (out.hits.size() > limit) {
      out.has_more = true;
      out.hits.resize(limit);
    }
  }
  return out;
}

}  // namespace search
}  // namespace ymradb::index
