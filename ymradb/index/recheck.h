#pragma once
// The fuzzy recheck of one text-similarity condition on one field of one directory: candidate
// files from the field's trigram, phonetic and string indexes, each file's values tested again
// and scored. Values are taken from the indexes' stored values (the file is read only when no
// index holds one). For "match" on a trigram index the per-value features settle most values:
// a trigram similarity above 0.3, an exact match or an edit distance within reach is checked on
// the text only where its bound allows it, and the Soundex and double-metaphone labels come from
// the code lists.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ymradb/index/query_engine.h"

namespace ymradb::index::recheck {

// Labels of a match, as bits; label_names gives them in step order.
enum : std::uint8_t { kExact = 1, kTrigram = 2, kSoundex = 4, kDmetaphone = 8, kFuzzy = 16 };
std::vector<std::string> label_names(std::uint8_t mask);

struct Scored {
  std::uint32_t file = 0;           // file-key number (file_keys.h)
  double score = 0;
  std::uint8_t mask = 0;            // "match": its labels
  std::vector<std::string> labels;  // the other operators
};

// One condition prepared: its candidate files gathered from the indexes, each scored on demand, so
// that a caller needing only some of them in its own order scores no more than those.
class Matcher {
 public:
  // The guard errors and the index-not-found errors are those of the fuzzy recheck.
  static engine::Result<Matcher> prepare(engine::StorageEngine& engine, std::string_view dir, const QueryNode& node);
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;
  ~Matcher();

  // File-key numbers, in order of first appearance.
  const std::vector<std::uint32_t>& candidates() const;
  // The candidate's best value (score 0: no match); none when there is no value to test (the
  // file is gone or lacks the field).
  engine::Result<std::optional<Scored>> score(std::uint32_t file);

 private:
  Matcher();
  struct State;
  std::unique_ptr<State> s_;
};

// The candidates whose best value scores above 0, in candidate order. The guard errors and the
// index-not-found errors are those of the fuzzy recheck; records are not read.
engine::Result<std::vector<Scored>> run(engine::StorageEngine& engine, std::string_view dir, const QueryNode& node);

}  // namespace ymradb::index::recheck
