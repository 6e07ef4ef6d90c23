#pragma once
// The query engine: a directory and a condition tree over the fields of the files in it. Exact
// and range conditions are set algebra over index lookups; the text-similarity operators gather
// candidates from trigram and phonetic indexes and re-check each candidate's value. Results are
// ordered and paged with cursors, ranked for the directory search, or folded into aggregates.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ymradb/index/index_store.h"
#include "ymradb/storage/engine_error.h"
#include "ymradb/tree/tree_records.h"

namespace ymradb::engine {
class StorageEngine;
}

namespace ymradb::index {

// Operators in tag order (the tag shows in some error texts as "Discriminant(n)").
enum class Op : std::uint8_t { Eq, Gt, Lt, Between, In, Contains, Similar, Phonetic, Fuzzy, Match, And, Or, Not };

struct QueryNode {
  Op op = Op::Eq;
  std::string field;
  Bytes value;                 // eq, gt, lt, between (lower), and the text operators (UTF-8)
  Bytes value2;                // between (upper)
  std::vector<Bytes> values;   // in
  double threshold = 0.3;      // similar
  std::optional<std::uint64_t> fuzziness;  // fuzzy
  bool jaro_winkler = false;   // fuzzy
  std::vector<QueryNode> children;  // and, or, not (one)

  static QueryNode condition(Op op, std::string field, Bytes value) {
    QueryNode n;
    n.op = op;
    n.field = std::move(field);
    n.value = std::move(value);
    return n;
  }
  static QueryNode combine(Op op, std::vector<QueryNode> children) {
    QueryNode n;
    n.op = op;
    n.children = std::move(children);
    return n;
  }
  bool is_field_condition() const { return op < Op::And; }
  bool is_virtual() const { return !field.empty() && field[0] == '@'; }
  // Whether the tree holds a text-similarity operator on an indexed field.
  bool needs_recheck() const;
};

struct OrderBy {
  std::string field;
  bool descending = false;
};

struct AggregateSpec {
  bool count = false;
  std::vector<std::string> sum, avg, min, max, group_by;
};

struct Query {
  std::string path;
  std::optional<QueryNode> where;
  std::vector<QueryNode> conditions;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> after;
  std::optional<std::string> before;
  bool include_total = false;
  std::vector<OrderBy> order_by;
  std::optional<AggregateSpec> aggregate;
};

// Reads a query document: {"path", "where", "limit", "offset", "after", "before", "include_total",
// "order_by", "aggregate"}. Errors are InvalidInput with the parser's texts.
engine::Result<Query> parse_query(const nlohmann::json& document);

struct QueryResult {
  Bytes file_hash;
  engine::FileRecord record;
  std::vector<std::string> matched_by;
  double score = 1.0;
};

struct QueryPage {
  std::vector<QueryResult> results;
  std::optional<std::uint64_t> total;
  bool has_more = false;
  bool default_limit_hit = false;
  std::optional<std::string> next_cursor;
  std::optional<std::string> prev_cursor;
};

struct AggregateGroup {
  std::map<std::string, nlohmann::json> key;
  std::uint64_t count = 0;
  std::map<std::string, double> sum, avg;
  std::map<std::string, nlohmann::json> min, max;
};

struct AggregateResult {
  std::optional<std::uint64_t> count;
  std::map<std::string, double> sum, avg;
  std::map<std::string, nlohmann::json> min, max;
  std::optional<std::vector<AggregateGroup>> groups;
  bool has_more = false;
  bool default_limit_hit = false;

  nlohmann::json to_json() const;
};

struct SortKey {
  std::string field;
  bool descending = false;
  bool is_virtual = false;
  IndexPtr index;  // the order-preserving or string index of an indexed field
};

namespace QueryEngine {

engine::Result<std::vector<QueryResult>> execute(engine::StorageEngine& engine, const Query& query);
// The first `limit` results (default 20); records ymradb_query_duration_seconds.
engine::Result<std::vector<QueryResult>> execute_timed(engine::StorageEngine& engine, const Query& query);
using HashSet = std::vector<Bytes>;  // each hash once, no order
engine::Result<HashSet> execute_indexed(engine::StorageEngine& engine, std::string_view dir, const QueryNode& node);
engine::Result<HashSet> evaluate_node(engine::StorageEngine& engine, std::string_view dir, const QueryNode& node);
engine::Result<std::vector<QueryResult>> execute_fuzzy_recheck(engine::StorageEngine& engine, std::string_view dir,
                                                               const QueryNode& node);

engine::Result<QueryPage> execute_paginated(engine::StorageEngine& engine, const Query& query);
bool compare_results(const std::vector<SortKey>& keys, const QueryResult& a, const QueryResult& b);
std::string encode_cursor(const QueryResult& result, const std::vector<OrderBy>& order_by, engine::ByteView head);
engine::Result<nlohmann::json> decode_cursor(std::string_view cursor);

engine::Result<AggregateResult> aggregate(engine::StorageEngine& engine, const Query& query);

// Every index of the field in the directory, in listing order.
inline engine::Result<std::vector<IndexPtr>> load_field_index(engine::StorageEngine& engine, std::string_view dir,
                                                              std::string_view field) {
  return index_store::load_field_index(engine, dir, field);
}

}  // namespace QueryEngine

namespace query_engine {
// (name, key bytes) of every listed name that is a root key of the JSON object, in list order.
engine::Result<std::vector<std::pair<std::string, Bytes>>> extract_json_fields(engine::ByteView content,
                                                                               const std::vector<std::string>& fields);
}  // namespace query_engine

namespace search {

struct SearchHit {
  std::string path;
  std::vector<std::string> matched_by;
  std::string directory;
  std::optional<std::string> content_type;
  double score = 0;
  std::uint64_t total_size = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct SearchResult {
  std::uint64_t total = 0;
  std::vector<SearchHit> hits;
  bool has_more = false;
};

// One file a free-text search found, merged over fields and directories (best score; the
// earlier field on a tie), for callers that order and page the hits themselves.
struct FoundFile {
  engine::ByteView file_key;     // lives as long as the process
  index_store::SummaryPtr file;  // path, content type, size and times of its record
  std::uint32_t directory = 0;   // into FoundFiles::directories
  std::uint32_t field = 0;       // into FoundFiles::fields
  double score = 0;
  std::vector<std::string> matched_by;
};
struct FoundFiles {
  std::vector<std::string> directories;
  std::vector<std::string> fields;
  std::vector<FoundFile> files;  // in no defined order
};
// The text as a "match" on every trigram or phonetic field of every indexed directory below
// `base`; only files that still exist.
engine::Result<FoundFiles> find_files(engine::StorageEngine& engine, std::string_view base, const std::string& text);

// The search of find_files with its candidates gathered and each settled on demand, for a caller
// that orders the hits by a key of its own and needs only the first of them: it settles no more
// files than it must. No hit scores above kTopScore.
class PendingSearch {
 public:
  static constexpr double kTopScore = 1.0;
  struct Candidate {
    std::uint32_t file = 0;        // file-key number
    index_store::SummaryPtr file_summary;  // null until read (read_summaries, settle)
    std::uint32_t directory = 0;   // the first directory that found it
    bool several_directories = false;  // its hit's directory is known only once it is settled
  };

  static engine::Result<PendingSearch> start(engine::StorageEngine& engine, std::string_view base,
                                             const std::string& text);
  PendingSearch(PendingSearch&&) noexcept;
  PendingSearch& operator=(PendingSearch&&) noexcept;
  ~PendingSearch();

  const std::vector<std::string>& directories() const;
  const std::vector<std::string>& fields() const;
  // Files that may match, in no defined order; a file gone since it was indexed may be among
  // them, and settles as no hit.
  const std::vector<Candidate>& candidates() const;
  // Reads the records of these candidates (a candidate whose file is gone since keeps a null
  // summary, and settles as no hit).
  engine::Result<void> read_summaries(const std::vector<std::size_t>& candidates);
  // The file key of a candidate (lives as long as the process).
  engine::ByteView file_key(std::size_t candidate) const;
  // The candidate as find_files would give it (best score over fields and directories, the earlier
  // on a tie); none when it does not match. Without `with_record` its record is not read (the
  // hit's `file` stays null), for a caller that knows the path.
  engine::Result<std::optional<FoundFile>> settle(std::size_t candidate, bool with_record = true);

 private:
  PendingSearch();
  struct State;
  std::unique_ptr<State> s_;
};

// Free-text search (the text as a "match" on every trigram or phonetic field) or one structured
// condition over every indexed directory below `base`, merged per file (best score), ranked by
// score then path. Defaults: limit 20, offset 0; the limit must stay below 2^64 - 1.
engine::Result<SearchResult> search_directory(engine::StorageEngine& engine, std::string_view base,
                                              const std::optional<std::string>& text,
                                              const std::optional<QueryNode>& condition,
                                              std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset);

}  // namespace search
}  // namespace ymradb::index
