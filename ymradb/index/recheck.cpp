/*
 * Finds the files whose field resembles a query text, in two stages. Matcher::prepare looks the
 * text up in the trigram, phonetic and string indexes and collects candidate file numbers, which
 * may include files that do not match. Matcher::score then tests one candidate's values against
 * the text and gives the best score with its labels, reading the file itself when no consulted
 * index holds its values. Both stages share a State made by prepare, so a Matcher can score only
 * after prepare has succeeded. run joins the two and keeps the files that score above zero.
 */
#include "ymradb/index/recheck.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "ymradb/index/file_keys.h"
#include "ymradb/index/fuzzy.h"
#include "ymradb/index/index_store.h"
#include "ymradb/index/text_features.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/text.h"

namespace ymradb::index::recheck {

using engine::EngineError;
using engine::fail;
using engine::StorageEngine;

// The bits are tested in a fixed order, so the names come out the same way whichever test matched
// first: kFuzzy | kExact gives "exact", "fuzzy", and a mask of 0 gives an empty list.
std::vector<std::string> label_names(std::uint8_t mask) {
  std::vector<std::string> out;
  if (mask & kExact) out.emplace_back("exact");
  if (mask & kTrigram) out.emplace_back("trigram");
  if (mask & kSoundex) out.emplace_back("soundex");
  if (mask & kDmetaphone) out.emplace_back("dmetaphone");
  if (mask & kFuzzy) out.emplace_back("fuzzy");
  return out;
}

namespace {

// Borrows the bytes without copying, so the view is good only as long as they are.
std::string_view as_text(engine::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The query text prepared once; scores a value read as text. Phonetic codes of value words are
// remembered across candidates.
struct Scorer {
  // Held by reference: the node must outlive the scorer, which State ensures by keeping its own
  // copy.
  const QueryNode& node;
  std::string q;
  std::string q_lower;
  // similarity() binary-searches this list and takes its size as |Q|, so it has to be sorted and
  // free of duplicates.
  std::vector<std::uint64_t> q_trigrams;
  std::size_t q_chars = 0;
  std::vector<features::WordCodes> q_words;
  features::CodeMemo memo;
  // Scratch for similarity(), cleared at the start of each call and kept between calls to reuse
  // its storage.
  features::TrigramSet seen;

  explicit Scorer(const QueryNode& n) : node(n), q(features::lossy(n.value)) {
    q_lower = text::to_lower(q);
    q_trigrams = features::packed_trigrams(q);
    q_chars = text::code_points(q).size();
    for (auto w : text::split_whitespace(q)) q_words.push_back(features::word_codes(w));
  }

  // Trigram similarity of q and v when it can reach `floor` (strictly above it when `strict`);
  // otherwise some value that does not. v's distinct trigrams are counted only while the best
  // possible score, 2|Q| / (|Q| + distinct so far), can still get there.
  double similarity(std::string_view v, double floor, bool strict) {
    if (q_trigrams.empty()) return 0.0;
    const double nq = static_cast<double>(q_trigrams.size());
    seen.clear();
    std::size_t common = 0;
    bool hopeless = false;
    // The callback returns true to go on and false to stop the walk. A trigram already seen
    // changes neither count, so it is passed over before any arithmetic.
    features::for_each_trigram(v, [&](std::uint64_t t) {
      if (!seen.insert(t)) return true;
      common += std::binary_search(q_trigrams.begin(), q_trigrams.end(), t) ? 1 : 0;
      // Assumes every query trigram will still turn up. With 4 query trigrams and a strict floor
      // of 0.3, 22 distinct trigrams still allow 8/26 = 0.308, but the 23rd caps the score at 8/27
      // = 0.296 and ends the walk.
      const double best = 2.0 * nq / (nq + static_cast<double>(seen.size()));
      hopeless = strict ? best <= floor : best < floor;
      return !hopeless;
    });
    if (hopeless) return 0.0;
    // Twice the shared trigrams over the sum of both set sizes: 4 in the query, 6 in the value and
    // 3 shared give 6/10 = 0.6.
    return 2.0 * static_cast<double>(common) / (nq + static_cast<double>(seen.size()));
  }

  // Whether a value of this many bytes can equal q in lower case.
  bool may_equal(std::size_t v_bytes) const { return v_bytes <= 3 * q.size() + 3 && q.size() <= 3 * v_bytes + 3; }
  // The cheap size test runs first so that most unequal lengths never get lower-cased. It leaves
  // slack because changing case can change the byte length: a 5-byte query admits values of 1 to
  // 18 bytes.
  bool lower_equal(std::string_view v) const { return may_equal(v.size()) && text::to_lower(v) == q_lower; }

  // Whether a value of this many characters can be within edit distance f of q.
  bool may_be_within(std::size_t v_chars, std::uint64_t f) const {
    // Subtracts the smaller count from the larger, as the unsigned difference would otherwise
    // wrap. One edit changes the length by at most one character, so a gap above f already proves
    // the distance is above f.
    return (v_chars > q_chars ? v_chars - q_chars : q_chars - v_chars) <= f;
  }
  // Edit distance when it can be at most f (a length gap above f rules it out).
  std::optional<std::uint64_t> distance_within(std::string_view v, std::uint64_t f, std::size_t v_chars) const {
    // The caller supplies the character count because Matcher::score has it from the index; it
    // must be the count of v itself, or real matches are ruled out.
    if (!may_be_within(v_chars, f)) return std::nullopt;
    const std::uint64_t d = fuzzy::edit_distance(q, v);
    if (d > f) return std::nullopt;
    return d;
  }

  // Distance 1 between a 5-byte query and a 6-byte value scores 1 - 1/6 = 0.83. The floor of 1 in
  // the divisor keeps two empty texts from dividing zero by zero.
  double fuzzy_score(std::uint64_t d, std::size_t v_bytes) const {
    return 1.0 - static_cast<double>(d) / static_cast<double>(std::max({q.size(), v_bytes, std::size_t{1}}));
  }

  // Labels in order of first occurrence over the value's words.
  std::vector<std::string> phonetic_labels(std::string_view v, bool soundex_label, bool dm_label, bool alt_label) {
    bool s = false, d = false, a = false;
    std::vector<std::string> order;
    for (auto w : text::split_whitespace(v)) {
      // Every label asked for is found: the rest of the words cannot add one.
      if ((s || !soundex_label) && (d || !dm_label) && (a || !alt_label)) break;
      const features::WordCodes& b = memo.of(w);
      for (const auto& qa : q_words) {
        // An empty code means the word has no sound to compare; without this test, two such words
        // would count as a match. The flags also keep each label to one appearance.
        if (soundex_label && !s && !qa.soundex.empty() && qa.soundex == b.soundex) {
          s = true;
          order.push_back("soundex");
        }
        // The query word's primary code may meet either code of the value word. The query's
        // alternate code is tried separately below, under its own label.
        if (dm_label && !d && !qa.primary.empty() && (qa.primary == b.primary || (b.alt && qa.primary == *b.alt))) {
          d = true;
          order.push_back("dmetaphone");
        }
        if (alt_label && !a && qa.alt && !qa.alt->empty() && (*qa.alt == b.primary || (b.alt && *qa.alt == *b.alt))) {
          a = true;
          order.push_back("dmetaphone_alt");
        }
      }
    }
    return order;
  }

  // Score (0: no match) and labels of one value read as text.
  Scored score(std::string_view v) {
    Scored out;
    const std::size_t qlen = q.size();
    auto matched = [&](double s, std::vector<std::string> labels) {
      out.score = s;
      out.labels = std::move(labels);
      return out;
    };
    switch (node.op) {
      case Op::Contains:
        if (text::to_lower(v).find(q_lower) != std::string::npos) return matched(1.0, {"trigram"});
        return out;
      case Op::Similar: {
        // The floor is not strict here, so a value that scores exactly the threshold still
        // matches.
        const double s = similarity(v, node.threshold, false);
        return s >= node.threshold ? matched(s, {"trigram"}) : out;
      }
      case Op::Fuzzy: {
        if (node.jaro_winkler) {
          // Turns an edit count into a minimum similarity: fuzziness 2 on an 8-byte query asks for
          // 1 - 2/8 = 0.75. An empty query divides by 1 instead of 0.
          const double t = node.fuzziness
                               ? 1.0 - static_cast<double>(*node.fuzziness) / static_cast<double>(std::max<std::size_t>(qlen, 1))
                               : 0.8;
          const double s = fuzzy::jaro_winkler(q, v);
          return s >= t ? matched(s, {"trigram"}) : out;
        }
        // Without a given fuzziness the allowed distance is derived from the query's length in
        // bytes, while the distance is compared against character counts.
        const std::uint64_t f = node.fuzziness.value_or(fuzzy::auto_fuzziness(qlen));
        auto d = distance_within(v, f, text::code_points(v).size());
        if (!d) return out;
        return matched(fuzzy_score(*d, v.size()), {"trigram"});
      }
      case Op::Phonetic: {
        auto labels = phonetic_labels(v, true, true, true);
        return labels.empty() ? out : matched(1.0, std::move(labels));
      }
      case Op::Match: {
        // Unlike the other operators, "match" runs all its tests and keeps the highest score,
        // while the mask gathers a bit for each test that passed.
        double best = 0;
        std::uint8_t mask = 0;
        if (lower_equal(v)) {
          mask |= kExact;
          best = 1.0;
        }
        if (const double s = similarity(v, 0.3, true); s > 0.3) {
          mask |= kTrigram;
          best = std::max(best, s);
        }
        // Step order: Soundex before double metaphone, whichever word matched first.
        for (const auto& l : phonetic_labels(v, true, true, false)) {
          // The alternate label was not asked for, so whatever is not "soundex" can only be
          // "dmetaphone".
          mask |= l == "soundex" ? kSoundex : kDmetaphone;
          best = 1.0;
        }
        if (auto d = distance_within(v, fuzzy::auto_fuzziness(qlen), text::code_points(v).size())) {
          mask |= kFuzzy;
          best = std::max(best, fuzzy_score(*d, v.size()));
        }
        out.score = best;
        out.mask = mask;
        return out;
      }
      default: return out;
    }
  }
};

// Candidate files by number, in order of first appearance, with the number of distinct query
// trigrams each was found under.
struct Candidates {
  // Each number appears once, pushed when its file is first added.
  std::vector<std::uint32_t> files;
  // By file number, side by side: a search over tens of thousands of postings looks each file up
  // once per posting.
  struct Seen {
    std::uint32_t common = 0;
    // 0 stands for no trigram yet, which is why callers number trigrams from 1.
    std::uint32_t last_trigram = 0;
    bool seen = false;
  };
  std::vector<Seen> by_file;

  // Does no bounds check: n must be a number that was added or that lies within the reserved
  // range.
  std::uint32_t common(std::uint32_t n) const { return by_file[n].common; }
  void reserve(std::uint32_t n) {
    if (by_file.size() < n) by_file.resize(n);
  }
  // The returned reference holds only until the next add or reserve, either of which may move the
  // table.
  Seen& add(std::uint32_t n) {
    // At least doubles the table so that a run of rising numbers does not resize it each time:
    // with 1000 slots, adding file 1000 grows it to 2000.
    if (n >= by_file.size()) reserve(std::max<std::uint32_t>(n + 1, static_cast<std::uint32_t>(by_file.size()) * 2));
    Seen& s = by_file[n];
    if (!s.seen) {
      s.seen = true;
      files.push_back(n);
    }
    return s;
  }
  // A file found under query trigram t (numbered from 1).
  void add_under(std::uint32_t n, std::uint32_t t) {
    Seen& s = add(n);
    // Counts a file once per trigram however often the lookup reports it, provided the trigrams
    // are handled one after another: reports under 1, 1 and 3 give a common count of 2.
    if (s.last_trigram != t) {
      s.last_trigram = t;
      ++s.common;
    }
  }
};

// Calls f(file number) for every live entry of the index within 1e-10 of the position.
template <class F>
void near_entries(const FieldIndex& ix, double position, F&& f) {
  // A fan-out index yields groups, and those no longer live are skipped; other indexes yield
  // entries whose hashes are turned into file numbers. Repeats are not filtered, so f must
  // tolerate the same number twice.
  if (const FanOut* fan = ix.fan_out()) {
    fan->keys_near(position, ix.bucket_count(), [&](std::uint32_t k) {
      fan->postings(k).for_each([&](std::uint32_t g) {
        if (fan->group_live(g)) f(fan->group_file(g));
      });
    });
    return;
  }
  for (const auto& e : ix.lookup_bucket(position)) f(file_keys::intern(e.file_hash));
}

// Reads the lists of the trigrams' keys at once: an index read from its image in part would read
// them one after another as the query goes through them.
void prefetch_trigrams(const FieldIndex& ix, const std::vector<std::string>& trigrams) {
  const FanOut* fan = ix.fan_out();
  if (!fan) return;
  std::vector<std::uint32_t> keys;
  for (const auto& t : trigrams)
    fan->keys_near(digest_position(util::as_bytes(t)), ix.bucket_count(), [&](std::uint32_t k) { keys.push_back(k); });
  fan->prefetch(keys);
}

}  // namespace

// A prepared condition: its candidates and what scoring them needs.
struct Matcher::State {
  // Borrowed, so the engine must outlive the Matcher.
  StorageEngine& engine;
  QueryNode node;
  Scorer scorer;
  Candidates candidates;
  // In the order the indexes were looked up; score() goes through them from the back when it looks
  // for a file's values.
  std::vector<IndexPtr> consulted;
  IndexPtr trigram;
  // Points into the index held by `trigram`, and is null when there is no such index or it has no
  // fan-out.
  const FanOut* fan = nullptr;
  bool features = false;
  std::vector<std::uint8_t> marks;  // per value: 1 Soundex, 2 double metaphone
  std::uint64_t auto_f = 0;
  double nq = 0;
  std::string scratch;

  // The scorer is built from the member copy, not from the parameter, so its reference stays valid
  // after the caller's node is gone. This needs `node` declared before `scorer`.
  State(StorageEngine& e, const QueryNode& n) : engine(e), node(n), scorer(node) {}
};

// These are defined here because unique_ptr needs the complete State to destroy it. Moving a
// Matcher moves only the pointer, so references inside State stay good.
Matcher::Matcher() = default;
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;
Matcher::~Matcher() = default;

const std::vector<std::uint32_t>& Matcher::candidates() const { return s_->candidates.files; }

// Refuses operators outside Contains to Match by comparing tags, so it depends on the order of Op.
// Candidates are gathered per operator, then, for "match", the index's per-value features are
// marked ahead of scoring. A failed index load or list read fails the whole call instead of
// returning a short candidate list.
engine::Result<Matcher> Matcher::prepare(StorageEngine& engine, std::string_view dir, const QueryNode& query) {
  if (query.op > Op::Match) return fail(EngineError::not_found("Fuzzy operations currently support single-field queries only"));
  if (query.op < Op::Contains) return fail(EngineError::not_found("Not a fuzzy operation"));
  Matcher m;
  m.s_ = std::make_unique<State>(engine, query);
  State& st = *m.s_;
  const QueryNode& node = st.node;
  const std::string& q = st.scorer.q;
  Candidates& candidates = st.candidates;
  candidates.reserve(file_keys::count());
  std::vector<IndexPtr>& consulted = st.consulted;
  IndexPtr& trigram = st.trigram;

  auto add_trigrams = [&](const FieldIndex& ix) {
    std::uint32_t t = 0;
    const auto trigrams = fuzzy::extract_trigrams(q);
    prefetch_trigrams(ix, trigrams);
    for (const auto& tri : trigrams) {
      ++t;
      near_entries(ix, digest_position(util::as_bytes(tri)), [&](std::uint32_t n) { candidates.add_under(n, t); });
    }
  };
  // Returns whether the field has any phonetic index. A missing one is skipped, since "phonetic"
  // treats none at all as an error while "match" carries on without.
  auto add_phonetic = [&]() -> engine::Result<bool> {
    bool any = false;
    static constexpr std::pair<const char*, PhoneticAlgorithm> kTypes[] = {
        {"soundex", PhoneticAlgorithm::Soundex},
        {"dmetaphone", PhoneticAlgorithm::DoubleMetaphone},
        {"dmetaphone_alt", PhoneticAlgorithm::DoubleMetaphoneAlt}};
    for (auto [type, alg] : kTypes) {
      auto ix = index_store::load_index(engine, dir, node.field, type);
      if (!ix) return fail(ix.error());
      if (!*ix) continue;
      any = true;
      for (auto w : text::split_whitespace(q)) {
        const std::string code = PhoneticConverter::code(alg, w);
        if (code.empty()) continue;
        // The code goes through this index's own converter, so that the position looked up is on
        // the same scale as the stored ones.
        near_entries(**ix, (*ix)->converter().to_scalar(util::as_bytes(code)), [&](std::uint32_t n) { candidates.add(n); });
      }
      consulted.push_back(*ix);
    }
    return any;
  };

  switch (node.op) {
    case Op::Contains:
    case Op::Similar:
    case Op::Fuzzy: {
      auto ix = index_store::load_index(engine, dir, node.field, "trigram");
      if (!ix) return fail(ix.error());
      if (!*ix)
        return fail(EngineError::not_found(fmt::format("Trigram index not found for field '{}' at '{}'", node.field, dir)));
      trigram = *ix;
      // Trigrams with a space can depend on where a word begins or ends, and a text contained in
      // the middle of a word need not share them. Only the others are required of a file; when
      // none is left, files found under any trigram are taken.
      std::vector<std::string> interior;
      if (node.op == Op::Contains)
        for (const auto& t : fuzzy::extract_trigrams(q))
          if (t.find(' ') == std::string::npos) interior.push_back(t);
      if (!interior.empty()) {
        prefetch_trigrams(**ix, interior);
        // Files holding every interior trigram: the first one's files, kept while each further
        // trigram finds them too.
        Candidates first;
        first.reserve(file_keys::count());
        near_entries(**ix, digest_position(util::as_bytes(interior.front())), [&](std::uint32_t n) { first.add(n); });
        std::vector<std::uint32_t> acc = std::move(first.files);
        std::vector<std::uint8_t> hit;
        for (std::size_t i = 1; i < interior.size() && !acc.empty(); ++i) {
          // Marks are reset for each trigram, so a file survives only if this very trigram finds
          // it. With {4, 7, 9} kept so far and a trigram found in {7, 9, 12}, {7, 9} remains.
          hit.assign(std::max<std::size_t>(hit.size(), file_keys::count()), 0);
          near_entries(**ix, digest_position(util::as_bytes(interior[i])), [&](std::uint32_t n) {
            // A lookup may hand out a file number beyond the count taken above, so the marks grow
            // as needed.
            if (n >= hit.size()) hit.resize(n + 1, 0);
            hit[n] = 1;
          });
          std::erase_if(acc, [&](std::uint32_t n) { return n >= hit.size() || !hit[n]; });
        }
        // Added without a trigram number, so their common count stays 0; only the scoring of
        // "match" reads that count.
        for (std::uint32_t n : acc) candidates.add(n);
      } else {
        add_trigrams(**ix);
      }
      consulted.push_back(*ix);
      break;
    }
    case Op::Phonetic: {
      auto any = add_phonetic();
      if (!any) return fail(any.error());
      if (!*any)
        return fail(EngineError::not_found(fmt::format("No phonetic index found for field '{}' at '{}'", node.field, dir)));
      break;
    }
    // Each index is optional here: a field with none of them gives no candidates and no error.
    default: {  // match
      auto tri = index_store::load_index(engine, dir, node.field, "trigram");
      if (!tri) return fail(tri.error());
      if (*tri) {
        trigram = *tri;
        add_trigrams(**tri);
        consulted.push_back(*tri);
      }
      if (auto any = add_phonetic(); !any) return fail(any.error());
      auto str = index_store::load_index(engine, dir, node.field, "string");
      if (!str) return fail(str.error());
      if (*str) {
        // Looks up the raw query bytes, which also brings in equal values that have no trigram or
        // phonetic code in common to be found by.
        for (const auto& e : (*str)->lookup_exact(node.value)) candidates.add(file_keys::intern(e.file_hash));
        consulted.push_back(*str);
      }
      break;
    }
  }

  // What the trigram index knows of its values, for "match".
  st.fan = trigram ? trigram->fan_out() : nullptr;
  st.features = node.op == Op::Match && st.fan && st.fan->has_features();
  if (st.features) {
    // Indexed by the trigram index's value numbers, not file numbers. Filling it once here lets
    // score() settle both phonetic tests without reading any text.
    st.marks.assign(st.fan->value_count(), 0);
    for (const auto& qa : st.scorer.q_words) {
      if (!qa.soundex.empty())
        if (const PackedList* l = st.fan->soundex_values(features::code_number(qa.soundex)))
          l->for_each([&](std::uint32_t v) { st.marks[v] |= 1; });
      if (!qa.primary.empty())
        if (const PackedList* l = st.fan->metaphone_values(features::code_number(qa.primary)))
          l->for_each([&](std::uint32_t v) { st.marks[v] |= 2; });
    }
  }
  st.auto_f = fuzzy::auto_fuzziness(st.scorer.q.size());
  st.nq = static_cast<double>(st.scorer.q_trigrams.size());
  // A list an index's image could not give: the candidates would be short.
  for (const auto& ix : consulted)
    if (auto e = ix->read_error()) return fail(std::move(*e));
  return m;
}

// Gives no value when the file, its record or the field is gone, and a score of 0 when the file is
// there but nothing matches. An error means that data could not be read.
engine::Result<std::optional<Scored>> Matcher::score(std::uint32_t n) {
  State& st = *s_;
  StorageEngine& engine = st.engine;
  const QueryNode& node = st.node;
  const auto& consulted = st.consulted;
  const IndexPtr& trigram = st.trigram;
  const FanOut* fan = st.fan;
  const bool features = st.features;
  const auto& marks = st.marks;
  const auto& candidates = st.candidates;
  // Scoring changes the scorer's memo and trigram set as well as the scratch string, so calls on
  // one Matcher must not overlap.
  Scorer& scorer = st.scorer;
  const std::uint64_t auto_f = st.auto_f;
  const double nq = st.nq;
  std::string& scratch = st.scratch;
  // The values: from the last consulted index that holds the file. A fan-out index's texts may
  // not be read from its image yet: their bytes are read where a test needs more than their size.
  std::optional<ValueList> values;
  const IndexPtr* source = nullptr;
  FanOut::FileRef unread;
  for (auto it = consulted.rbegin(); it != consulted.rend() && !values; ++it) {
    if (const FanOut* f = (*it)->fan_out()) {
      const auto st = f->file(n);
      if (st && !st.views().empty()) {
        values = st.views();
        unread = st;
      }
    } else {
      values = (*it)->values_of(file_keys::key(n));
    }
    if (values) source = &*it;
  }
  // Must succeed before any byte of `values` is looked at; sizes may be used earlier. The first
  // call does the reading and clears `unread`, so later calls return at once. Empty texts here
  // mean the read failed, because the file was seen to have values.
  auto read_values = [&]() -> engine::Result<void> {
    if (!unread) return {};
    const bool read = !unread.texts().empty();
    unread = {};
    if (read) return {};
    auto e = (*source)->read_error();
    return fail(e ? std::move(*e) : EngineError::corrupt_entry(0, "index image: texts that cannot be read"));
  };
  std::vector<Bytes> from_file;
  if (!values) {
    const Bytes h(file_keys::key(n).begin(), file_keys::key(n).end());
    auto rec = index_store::read_record(engine, h);
    if (!rec) return fail(rec.error());
    if (!*rec) return std::nullopt;
    auto content = engine::directory_ops::read_file(engine, (*rec)->path);
    if (!content) {
      // The file may have been removed after its record was read, which counts as no hit; other
      // read errors are passed on.
      if (content.error().is(EngineError::Kind::NotFound)) return std::nullopt;
      return fail(content.error());
    }
    auto fields = query_engine::extract_json_fields(*content, {node.field});
    if (!fields || fields->empty()) return std::nullopt;
    from_file.push_back(std::move(fields->front().second));
    values = ValueList(from_file);
  }
  // The trigram index's own values (or equal ones) carry features.
  FanOut::FileRef known;
  // Features are looked up by position in the file's value list, so they apply only if that list
  // is the trigram index's own or equal to it. If, say, the string index supplied different
  // values, this stays empty and each value is scored from its text.
  if (features) {
    const auto st = fan->file(n);
    if (st && source && source->get() == trigram.get()) {
      known = st;
    } else if (st) {
      if (auto r = read_values(); !r) return fail(r.error());
      const ValueList mine = st.texts();
      if (mine.empty() && !st.views().empty()) {
        auto e = trigram->read_error();
        return fail(e ? std::move(*e) : EngineError::corrupt_entry(0, "index image: texts that cannot be read"));
      }
      if (mine == *values) known = st;
    }
  }
  Scored best;
  best.file = n;
  for (std::size_t i = 0; i < values->size(); ++i) {
    Scored s;
    const std::uint32_t v = known ? known.value_number(i) : 0;
    if (known && fan->value(v).keyed) {
      const auto& meta = fan->value(v);
      // The text itself only where its measures leave a test open.
      auto text = [&]() -> engine::Result<std::string_view> {
        if (auto r = read_values(); !r) return fail(r.error());
        return as_text((*values)[i]);
      };
      double score = 0;
      std::uint8_t mask = 0;
      // The size rules most values out of equality before their text has to be read.
      if (scorer.may_equal((*values)[i].size())) {
        auto t = text();
        if (!t) return fail(t.error());
        if (scorer.lower_equal(*t)) {
          mask |= kExact;
          score = 1.0;
        }
      }
      const double nv = meta.distinct_trigrams;
      // Shared trigrams cannot exceed either set's size or the number of query trigrams the file
      // was found under. With 6 in the query, 20 in the value and 3 found, 6/26 = 0.23 and the
      // text stays unread; with 4 found, 8/26 = 0.31 and it is read and measured.
      const double bound = std::min({nq, nv, static_cast<double>(candidates.common(n))});
      if (nq > 0 && 2.0 * bound / (nq + nv) > 0.3) {
        auto t = text();
        if (!t) return fail(t.error());
        if (const double sim = scorer.similarity(*t, 0.3, true); sim > 0.3) {
          mask |= kTrigram;
          score = std::max(score, sim);
        }
      }
      if (marks[v] & 1) {
        mask |= kSoundex;
        score = 1.0;
      }
      if (marks[v] & 2) {
        mask |= kDmetaphone;
        score = 1.0;
      }
      // The stored character count stands in for decoding the text, and auto_f is the same limit
      // that Scorer::score uses for "match", so both paths agree.
      if (scorer.may_be_within(meta.char_len, auto_f)) {
        auto t = text();
        if (!t) return fail(t.error());
        if (auto d = scorer.distance_within(*t, auto_f, meta.char_len)) {
          mask |= kFuzzy;
          score = std::max(score, scorer.fuzzy_score(*d, t->size()));
        }
      }
      s.score = score;
      s.mask = mask;
    } else {
      if (auto r = read_values(); !r) return fail(r.error());
      s = scorer.score(features::repaired((*values)[i], scratch));
    }
    // Strictly greater, so the earlier value wins a tie. Mask and labels are those of the winning
    // value alone, not merged over the file's values.
    if (s.score > best.score) {
      best.score = s.score;
      best.mask = s.mask;
      best.labels = std::move(s.labels);
    }
  }
  return best;
}

// Results keep the order of the candidates, not of their scores, and the first error discards what
// was gathered.
engine::Result<std::vector<Scored>> run(StorageEngine& engine, std::string_view dir, const QueryNode& node) {
  auto m = Matcher::prepare(engine, dir, node);
  if (!m) return fail(m.error());
  std::vector<Scored> out;
  for (std::uint32_t n : m->candidates()) {
    auto s = m->score(n);
    if (!s) return fail(s.error());
    if (*s && (*s)->score > 0) out.push_back(std::move(**s));
  }
  return out;
}

}  // namespace ymradb::index::recheck
