// The query and aggregate host calls and their query-document parser.
#include <cmath>

#include <fmt/format.h>

#include "ymradb/plugins/wasm_runtime.h"
#include "ymradb/tree/permission_records.h"

namespace ymradb::plugins::wasm_runtime {

using engine::Bytes;
using index::Op;
using index::QueryNode;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// Eight bytes, most significant first, so comparing two results byte by byte orders them as the
// unsigned numbers do. The loop fills from the last byte back: 258 gives six zero bytes, then 1,
// then 2.
Bytes be64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  return out;
}

// Absent and unusable values both come back empty, so a limit of -5 or "10" counts as no limit and
// raises no error. The second test serves a non-negative number that is held as a signed integer.
std::optional<std::uint64_t> non_negative(const ojson& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Lenient by design of its tests: a section that is no object, a missing key or a non-array gives
// an empty list, and elements that are not strings are dropped. ["a", 3, "b"] yields a and b.
std::vector<std::string> names(const ojson& section, const char* key) {
  std::vector<std::string> out;
  if (!section.is_object()) return out;
  auto it = section.find(key);
  if (it == section.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

// Turns a JSON scalar into the bytes a clause is compared with: one byte for a boolean, eight for
// a number, and the plain characters for a string, with no length or terminator. Null, arrays and
// objects reach the error at the end.
std::expected<Bytes, std::string> where_value_bytes(const ojson& value) {
  if (value.is_boolean()) return Bytes{static_cast<std::uint8_t>(value.get<bool>() ? 1 : 0)};
  if (value.is_number_unsigned()) return be64(value.get<std::uint64_t>());
  if (value.is_number_integer()) return be64(static_cast<std::uint64_t>(value.get<std::int64_t>()));
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Casting a double outside the range of the integer type is undefined in C++, so the edges are
    // settled first: NaN, zero and negatives become 0, and values from 2^64 up become the maximum.
    // What remains is cast and loses its fraction, so 3.9 is encoded as 3.
    if (std::isnan(d) || d <= 0) return be64(0);
    if (d >= 18446744073709551616.0) return be64(UINT64_MAX);
    return be64(static_cast<std::uint64_t>(d));
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return Bytes(s.begin(), s.end());
  }
  return std::unexpected("Unsupported value type: " + value.dump());
}

// Builds one leaf of the query tree. Field, op and value are mandatory and a bad one ends the
// parse with a message, while the tuning keys of the text searches fall back quietly.
std::expected<QueryNode, std::string> parse_field_clause(const ojson& c) {
  auto field_it = c.find("field");
  if (field_it == c.end() || !field_it->is_string()) return std::unexpected(std::string("Missing 'field' in where clause"));
  const std::string field = field_it->get<std::string>();
  auto op_it = c.find("op");
  if (op_it == c.end() || !op_it->is_string())
    return std::unexpected(fmt::format("Missing 'op' in where clause for field '{}'", field));
  auto value_it = c.find("value");
  if (value_it == c.end()) return std::unexpected(fmt::format("Missing 'value' in where clause for field '{}'", field));
  static const std::pair<const char*, Op> kOps[] = {
      {"eq", Op::Eq},           {"gt", Op::Gt},           {"lt", Op::Lt},
      {"between", Op::Between}, {"in", Op::In},           {"contains", Op::Contains},
      {"similar", Op::Similar}, {"phonetic", Op::Phonetic}, {"fuzzy", Op::Fuzzy},
      {"match", Op::Match}};
  const std::string op = op_it->get<std::string>();
  // The match is exact and case-sensitive, so "EQ" is an unknown operation. The combining
  // operations are absent from the table, so a clause cannot name "and", "or" or "not" as its op.
  auto known = std::find_if(std::begin(kOps), std::end(kOps), [&](const auto& p) { return op == p.first; });
  if (known == std::end(kOps)) return std::unexpected(fmt::format("Unknown operation: '{}'", op));
  QueryNode n;
  n.op = known->second;
  n.field = field;
  const ojson& value = *value_it;
  // This relies on the declaration order of Op: the operations that take scalar values must stand
  // no later than Between, and the others after it. Inserting an enumerator in the wrong place
  // would send its clause down the wrong branch.
  if (n.op <= Op::Between) {
    auto v = where_value_bytes(value);
    if (!v) return std::unexpected(fmt::format("Invalid value for field '{}': {}", field, v.error()));
    n.value = std::move(*v);
    // Both bounds are encoded separately and kept in the order given; nothing here swaps or
    // compares them.
    if (n.op == Op::Between) {
      auto v2_it = c.find("value2");
      if (v2_it == c.end()) return std::unexpected(fmt::format("Missing value2 for 'between' operation on field '{}'", field));
      auto v2 = where_value_bytes(*v2_it);
      if (!v2) return std::unexpected(fmt::format("Invalid value2 for field '{}': {}", field, v2.error()));
      n.value2 = std::move(*v2);
    }
    return n;
  }
  if (n.op == Op::In) {
    if (!value.is_array()) return std::unexpected(fmt::format("'in' operation requires array value for field '{}'", field));
    // One unusable element rejects the whole clause. An empty array is accepted and leaves values
    // empty.
    for (const auto& e : value) {
      auto v = where_value_bytes(e);
      if (!v) return std::unexpected(fmt::format("Invalid value in 'in' array for field '{}': {}", field, v.error()));
      n.values.push_back(std::move(*v));
    }
    return n;
  }
  // The operations left here are the text searches. They take the string's bytes directly, so a
  // number is refused here even though an eq clause would encode it.
  if (!value.is_string()) return std::unexpected(fmt::format("'{}' requires string value for field '{}'", op, field));
  const auto& text = value.get_ref<const std::string&>();
  n.value.assign(text.begin(), text.end());
  if (n.op == Op::Similar) {
    auto t = c.find("threshold");
    // A missing or non-numeric threshold becomes 0.3; a numeric one is taken as it is, without a
    // range check.
    n.threshold = t != c.end() && t->is_number() ? t->get<double>() : 0.3;
  }
  if (n.op == Op::Fuzzy) {
    auto f = c.find("fuzziness");
    // An unsigned number is used directly and a negative one is clamped to 0. If the key is absent
    // or holds something other than an integer, the node keeps its own default.
    if (f != c.end() && f->is_number_unsigned()) n.fuzziness = f->get<std::uint64_t>();
    else if (f != c.end() && f->is_number_integer()) n.fuzziness = 0;  // a negative integer
    auto a = c.find("algorithm");
    n.jaro_winkler = a != c.end() && a->is_string() && a->get<std::string>() == "jaro_winkler";
  }
  return n;
}

// Recursive descent over the filter: arrays and the and, or and not keys become inner nodes, and
// an object with a field becomes a leaf. An error in a nested clause travels up unchanged and ends
// the parse.
std::expected<QueryNode, std::string> parse_where(const ojson& value) {
  auto all = [](Op op, const ojson& items) -> std::expected<QueryNode, std::string> {
    std::vector<QueryNode> children;
    for (const auto& item : items) {
      auto c = parse_where(item);
      if (!c) return std::unexpected(c.error());
      children.push_back(std::move(*c));
    }
    return QueryNode::combine(op, std::move(children));
  };
  // A bare array is shorthand for "and", so [A, B] and {"and": [A, B]} give the same tree.
  if (value.is_array()) return all(Op::And, value);
  if (value.is_object()) {
    // The keys are tried in a fixed order and the first one present decides. An object holding
    // both "and" and "or" is therefore read as its "and" part alone.
    if (auto it = value.find("and"); it != value.end()) {
      if (!it->is_array()) return std::unexpected(std::string("'and' must be an array"));
      return all(Op::And, *it);
    }
    if (auto it = value.find("or"); it != value.end()) {
      if (!it->is_array()) return std::unexpected(std::string("'or' must be an array"));
      return all(Op::Or, *it);
    }
    if (auto it = value.find("not"); it != value.end()) {
      // Unlike "and" and "or", "not" takes a single clause of any accepted shape; an array under
      // it is read as a conjunction and then negated as a whole.
      auto c = parse_where(*it);
      if (!c) return std::unexpected(c.error());
      return QueryNode::combine(Op::Not, {std::move(*c)});
    }
    if (value.contains("field")) return parse_field_clause(value);
  }
  return std::unexpected("Invalid where clause structure: " + value.dump());
}

// A malformed entry gives no value, which makes parse_query skip it without failing. Only the
// exact string "desc" sets the flag; "DESC" or a missing direction leaves it false.
std::optional<index::OrderBy> parse_order_by(const ojson& value) {
  if (!value.is_object()) return std::nullopt;
  auto f = value.find("field");
  if (f == value.end() || !f->is_string()) return std::nullopt;
  auto d = value.find("direction");
  return index::OrderBy{f->get<std::string>(), d != value.end() && d->is_string() && d->get<std::string>() == "desc"};
}

std::expected<index::Query, std::string> parse_query(const ojson& doc) {
  // Reading a missing key through operator[] on a const JSON object is undefined, so a contains
  // test comes before each such access in this function.
  if (!doc.is_object() || !doc.contains("path") || !doc["path"].is_string())
    return std::unexpected(std::string("Missing 'path' in query"));
  index::Query q;
  q.path = doc["path"].get<std::string>();
  // A missing where is replaced by an empty array, which parses as a conjunction without children.
  // A where that is present but null is an error instead.
  auto where = parse_where(doc.contains("where") ? doc["where"] : ojson::array());
  if (!where) return std::unexpected(where.error());
  // An empty conjunction restricts nothing, so q.where stays unset for it.
  if (!(where->op == Op::And && where->children.empty())) q.where = std::move(*where);
  q.limit = non_negative(doc, "limit");
  q.offset = non_negative(doc, "offset");
  if (doc.contains("after") && doc["after"].is_string()) q.after = doc["after"].get<std::string>();
  if (doc.contains("before") && doc["before"].is_string()) q.before = doc["before"].get<std::string>();
  q.include_total = doc.contains("include_total") && doc["include_total"].is_boolean() && doc["include_total"].get<bool>();
  if (doc.contains("order_by") && doc["order_by"].is_array())
    for (const auto& o : doc["order_by"])
      if (auto ob = parse_order_by(o)) q.order_by.push_back(std::move(*ob));
  // The presence of the key alone sets q.aggregate, even when its value is empty or not an object.
  // ymradb_aggregate tests just that presence.
  if (doc.contains("aggregate")) {
    const ojson& a = doc["aggregate"];
    index::AggregateSpec spec;
    spec.count = a.is_object() && a.contains("count") && a["count"].is_boolean() && a["count"].get<bool>();
    spec.sum = names(a, "sum");
    spec.avg = names(a, "avg");
    spec.min = names(a, "min");
    spec.max = names(a, "max");
    spec.group_by = names(a, "group_by");
    q.aggregate = std::move(spec);
  }
  return q;
}

// Returns nothing for a record the caller may not read, so ymradb_query can leave it out. JSON has
// no NaN or infinity, so a score that is not finite is sent as null.
std::optional<json> query_item_json(PluginContext& context, const index::QueryResult& result) {
  if (!check_path_access(context, result.record.path, AccessOperation::Read)) return std::nullopt;
  const auto& r = result.record;
  json matched = json::array();
  for (const auto& m : result.matched_by) matched.push_back(m);
  return json{{"content_type", r.content_type ? json(*r.content_type) : json(nullptr)},
              {"created_at", r.created_at},
              {"matched_by", std::move(matched)},
              {"path", r.path},
              {"score", std::isfinite(result.score) ? json(result.score) : json(nullptr)},
              {"total_size", r.total_size},
              {"updated_at", r.updated_at}};
}

namespace {

// Reading, the engine test, parsing and the list check shared by both calls.
std::expected<index::Query, std::int64_t> begin_query(PluginContext& context, std::int32_t ptr, std::int32_t len) {
  // Each failure is written to the guest here, and the error value is the length of that written
  // answer. The callers must hand it back unchanged; writing another answer would overwrite this
  // one.
  auto doc = read_guest_json(context, ptr, len);
  if (!doc) return std::unexpected(write_guest_error(context, doc.error()));
  if (!context.engine) return std::unexpected(write_guest_error(context, kNoDatabase));
  auto query = parse_query(*doc);
  if (!query) return std::unexpected(write_guest_error(context, query.error()));
  auto allowed = check_path_access(context, query->path, AccessOperation::List);
  if (!allowed) return std::unexpected(write_guest_error(context, allowed.error()));
  return std::move(*query);
}

}  // namespace

std::int64_t ymradb_query(PluginContext& context, std::int32_t ptr, std::int32_t len) {
  auto query = begin_query(context, ptr, len);
  if (!query) return query.error();
  auto page = index::QueryEngine::execute_paginated(*context.engine, *query);
  if (!page) return write_guest_error(context, "Query failed: " + page.error().to_string());
  json items = json::array();
  // List access to the query path does not imply Read access to each hit, so every result is
  // checked again. With 10 results of which 3 are unreadable, the guest gets 7 items, while
  // has_more still comes from the engine's page.
  for (const auto& result : page->results)
    if (auto item = query_item_json(context, result)) items.push_back(std::move(*item));
  json answer{{"has_more", page->has_more}, {"items", items}};
  // The reported total never exceeds the number of items sent: an engine total of 40 with 7 items
  // left gives 7.
  if (page->total) answer["total"] = std::min<std::uint64_t>(*page->total, items.size());
  return write_guest_response(context, answer);
}

std::int64_t ymradb_aggregate(PluginContext& context, std::int32_t ptr, std::int32_t len) {
  auto query = begin_query(context, ptr, len);
  if (!query) return query.error();
  if (!query->aggregate) return write_guest_error(context, "Missing 'aggregate' section in query");
  const auto& request = context.request;
  const bool system = request && request->user_id == "system";
  const auto user = request ? engine::parse_uuid(request->user_id) : std::nullopt;
  // Root here means a request without an API key whose user id parses to the default Uuid; the
  // same user coming in through a key is refused. Nothing in this function checks single records
  // as ymradb_query does, so the caller's identity is what limits access.
  const bool root = request && !request->api_key_id && user && *user == engine::Uuid{};
  if (!system && !root) return write_guest_error(context, "Aggregate host function requires root or system context");
  auto result = index::QueryEngine::aggregate(*context.engine, *query);
  if (!result) return write_guest_error(context, "Aggregate failed: " + result.error().to_string());
  json answer;
  // An exception from building the JSON is turned into an error answer here, so it does not travel
  // out through the running WASM call.
  try {
    answer = result->to_json();
  } catch (const std::exception& e) {
    return write_guest_error(context, std::string("Serialization failed: ") + e.what());
  }
  return write_guest_response(context, answer);
}

}  // namespace ymradb::plugins::wasm_runtime
