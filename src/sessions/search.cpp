#include "src/sessions/search.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "src/sessions/document.h"
#include "src/sessions/session_order.h"
#include "ymradb/index/file_keys.h"
#include "ymradb/index/query_engine.h"
#include "ymradb/tree/path_keys.h"
#include "ymradb/util/parallel.h"

namespace tessivar::sessions {
namespace {

using Json = nlohmann::json;
namespace yi = ymradb::index;

// The trusted created_at keys of one state of a created_at index by file-key number, made once
// per state (one pass, no sort) so that a search reads no key bytes.
struct KeyTable {
  std::vector<KeyCode> codes;
  std::vector<std::uint8_t> trusted;
};

struct CreatedIndex {
  yi::IndexPtr index;
  std::shared_ptr<const yi::FieldIndex::ValuesByNumber> values;
  std::shared_ptr<const KeyTable> table;
};

std::shared_ptr<const KeyTable> key_table(const yi::FieldIndex& index,
                                          const std::shared_ptr<const yi::FieldIndex::ValuesByNumber>& values) {
  struct Cached {
    const yi::FieldIndex* index;
    std::weak_ptr<const yi::FieldIndex::ValuesByNumber> values;  // the state it was made for
    std::shared_ptr<const KeyTable> table;
  };
  static std::mutex mu;
  static std::vector<Cached> cache;  // the last few
  std::lock_guard lock(mu);
  for (const auto& c : cache)
    if (c.index == &index && c.values.lock() == values) return c.table;
  auto table = std::make_shared<KeyTable>();
  table->codes.resize(values->size());
  table->trusted.assign(values->size(), 0);
  for (std::uint32_t n = 0; n < values->size(); ++n) {
    if (auto text = trusted_created_at((*values)[n])) {
      table->codes[n] = KeyCode::of(*text);
      table->trusted[n] = 1;
    }
  }
  if (cache.size() >= 4) cache.erase(cache.begin());
  cache.push_back({&index, values, table});
  return table;
}

// What settling a file found, and its document once read.
struct Settled {
  std::optional<yi::search::FoundFile> hit;
  std::optional<Json> document;
};

// A file that may match, with what orders it (small: the files are sorted by it).
struct Entry {
  KeyCode code;  // of the created_at text, or of the empty text
  std::string_view path;
  std::size_t candidate = 0;
  Settled* settled = nullptr;
};

// Each candidate's path (empty for a file gone since it was indexed). A path once learnt is kept
// with its file key; a session's path follows from its id, which the id index holds: a path whose
// key is the file's key is the file's path. So only the records of files whose id names another
// folder are read (a first search would otherwise read the record of every candidate, most of
// them never shown).
std::expected<std::vector<std::string_view>, std::string> hit_paths(const store::Db& db,
                                                                    yi::search::PendingSearch& pending) {
  const auto& candidates = pending.candidates();
  std::vector<std::uint32_t> numbers(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) numbers[i] = candidates[i].file;
  std::vector<std::string_view> paths = yi::file_keys::paths(numbers);
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (paths[i].empty()) unknown.push_back(i);
  if (unknown.empty()) return paths;
  auto ids = yi::index_store::load_index(*db, "/sessions", "id", "trigram");
  const yi::FanOut* fan = ids && *ids ? (*ids)->fan_out() : nullptr;
  // Each path's key is worked out on several threads when there are many (a first search).
  std::vector<std::string> found(unknown.size());
  constexpr std::size_t kPerTask = 256;
  const unsigned threads = unknown.size() < 2 * kPerTask ? 1 : std::min(8u, ymradb::util::worker_count());
  ymradb::util::parallel_for((unknown.size() + kPerTask - 1) / kPerTask, threads, [&](std::size_t task) {
    for (std::size_t u = task * kPerTask, end = std::min(unknown.size(), u + kPerTask); u < end; ++u) {
      const std::size_t i = unknown[u];
      const auto file = fan ? fan->file(candidates[i].file) : yi::FanOut::FileRef();
      const auto texts = file ? file.texts() : yi::ValueList();
      if (texts.size() != 1) continue;
      std::string path =
          document_path(std::string_view(reinterpret_cast<const char*>(texts[0].data()), texts[0].size()));
      auto key = ymradb::engine::directory_ops::file_path_hash(path, db->hash_algorithm());
      if (key && std::ranges::equal(*key, pending.file_key(i))) found[u] = std::move(path);
    }
  });
  std::vector<std::size_t> unread;
  for (std::size_t u = 0; u < unknown.size(); ++u) {
    const std::size_t i = unknown[u];
    if (found[u].empty()) {
      unread.push_back(i);
      continue;
    }
    yi::file_keys::learn_path(candidates[i].file, found[u]);
    paths[i] = yi::file_keys::path(candidates[i].file);
  }
  if (auto r = pending.read_summaries(unread); !r) return std::unexpected(r.error().to_string());
  for (std::size_t i : unread)
    if (const auto& summary = candidates[i].file_summary) {
      yi::file_keys::learn_path(candidates[i].file, summary->path);
      paths[i] = yi::file_keys::path(candidates[i].file);
    }
  return paths;
}

}  // namespace

std::expected<std::vector<Json>, std::string> search_page(const store::Db& db, std::string_view text,
                                                          std::uint64_t offset, std::uint64_t limit) {
  // The sessions folder's created_at index is read, and its table of keys made, while the search
  // gathers its candidates (on a first search both read index files).
  std::future<void> created_read;
  if (!yi::index_store::discovered(*db, "/sessions/")) {
    try {
      created_read = std::async(std::launch::async, [&db] {
        auto all = yi::QueryEngine::load_field_index(*db, "/sessions", "created_at");
        if (all && !all->empty()) (void)key_table(*all->front(), all->front()->values_by_number());
      });
    } catch (const std::system_error&) {
    }
  }
  auto pending = yi::search::PendingSearch::start(*db, "/sessions/", std::string(text));
  if (created_read.valid()) created_read.wait();
  if (!pending) return std::unexpected(pending.error().to_string());
  // Each directory's created_at index (the session configuration gives /sessions one).
  std::vector<CreatedIndex> created(pending->directories().size());
  for (std::size_t d = 0; d < created.size(); ++d) {
    auto all = yi::QueryEngine::load_field_index(*db, pending->directories()[d], "created_at");
    if (all && !all->empty()) {
      auto values = all->front()->values_by_number();
      created[d] = {all->front(), values, key_table(*all->front(), values)};
    }
  }
  const auto& candidates = pending->candidates();
  auto paths = hit_paths(db, *pending);
  if (!paths) return std::unexpected(paths.error());
  std::deque<std::string> read_keys;  // keys learnt from documents (stable addresses)
  std::deque<Settled> settled;
  auto settle = [&](Entry& e) -> std::expected<void, std::string> {
    if (e.settled) return {};
    auto hit = pending->settle(e.candidate, false);  // the path is known
    if (!hit) return std::unexpected(hit.error().to_string());
    e.settled = &settled.emplace_back();
    e.settled->hit = std::move(*hit);
    return {};
  };
  std::vector<Entry> entries;
  entries.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    if ((*paths)[i].empty()) continue;  // gone since it was indexed
    Entry e;
    e.candidate = i;
    e.path = (*paths)[i];
    std::uint32_t directory = c.directory;
    if (c.several_directories) {
      // The key comes from the directory of the hit, which only its score tells.
      if (auto r = settle(e); !r) return std::unexpected(r.error());
      if (!e.settled->hit) continue;
      directory = e.settled->hit->directory;
    }
    const CreatedIndex& ci = created[directory];
    const bool trusted = ci.table && c.file < ci.table->trusted.size() && ci.table->trusted[c.file];
    if (trusted && (ci.index->all_values_current() || ci.index->values_current(pending->file_key(i)))) {
      e.code = ci.table->codes[c.file];
    } else {
      // Only a hit's document is worth reading.
      if (auto r = settle(e); !r) return std::unexpected(r.error());
      if (!e.settled->hit) continue;
      e.settled->document = store::read_json(db, std::string(e.path));
      if (!e.settled->document) continue;  // no readable document: passed over
      e.code = KeyCode::of(read_keys.emplace_back(created_at_of(*e.settled->document)));
    }
    entries.push_back(std::move(e));
  }
  // Files are settled in order of key (newest first), then path. Session order puts the hits of a
  // newer key first and, among equal keys, the better score first, then the path; no hit scores
  // above the top score, so once a key's settled hits with the top score complete the count
  // needed, no file settled later can come before them.
  auto file_order = [](const Entry& a, const Entry& b) {
    if (const int c = a.code.compare(b.code)) return c > 0;
    return a.path < b.path;
  };
  auto session_order = [](const Entry* a, const Entry* b) {
    if (const int c = a->code.compare(b->code)) return c > 0;
    if (a->settled->hit->score > b->settled->hit->score) return true;
    if (a->settled->hit->score < b->settled->hit->score) return false;
    return a->path < b->path;
  };
  std::size_t next = 0;     // entries[0, next) are settled
  std::size_t ordered = 0;  // entries[0, ordered) are in file order
  std::vector<Entry*> hits;  // the settled hits
  std::size_t before_key = 0;  // hits of keys newer than the current one
  std::size_t top = 0;         // hits of the current key with the top score
  KeyCode current;
  // Settles files until the first `count` hits in session order are known (or every file is
  // settled); gives the number of hits known to lead.
  auto settle_until = [&](std::size_t count) -> std::expected<std::size_t, std::string> {
    while (next < entries.size()) {
      if (before_key + top >= count) return before_key + top;
      if (next == ordered) {
        const std::size_t want =
            std::min(entries.size() - ordered, std::max<std::size_t>(64, 2 * (count - before_key - top)));
        std::partial_sort(entries.begin() + static_cast<std::ptrdiff_t>(ordered),
                          entries.begin() + static_cast<std::ptrdiff_t>(ordered + want), entries.end(), file_order);
        ordered += want;
      }
      Entry& e = entries[next];
      if (next == 0 || e.code.compare(current) != 0) {
        // Every hit of a newer key leads every hit of this one.
        before_key = hits.size();
        top = 0;
        current = e.code;
        if (before_key >= count) return before_key;
      }
      if (auto r = settle(e); !r) return std::unexpected(r.error());
      ++next;
      if (!e.settled->hit) continue;
      hits.push_back(&e);
      if (e.settled->hit->score >= yi::search::PendingSearch::kTopScore) ++top;
    }
    return hits.size();
  };
  const std::uint64_t wanted = offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
  std::vector<Json> page;
  std::uint64_t skipped = 0;
  std::size_t known = 0;   // hits[0, known) lead in session order and are in it
  std::size_t sorted = 0;  // hits settled when they were last put in order
  for (std::size_t i = 0; page.size() < limit; ++i) {
    if (i == known) {
      // A page needs the first offset + limit hits (a few more when a document turns out unreadable).
      const auto need = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max<std::uint64_t>(i + 1, wanted), entries.size() + 1));
      auto k = settle_until(need);
      if (!k) return std::unexpected(k.error());
      if (hits.size() != sorted) {
        // The leading hits keep their places: every file settled since follows them.
        std::sort(hits.begin() + static_cast<std::ptrdiff_t>(i), hits.end(), session_order);
        sorted = hits.size();
      }
      known = std::min(*k, hits.size());
      if (i >= known) break;
    }
    Entry& h = *hits[i];
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    if (!h.settled->document) h.settled->document = store::read_json(db, std::string(h.path));
    if (!h.settled->document) continue;
    if (h.settled->document->is_object())
      (*h.settled->document)["_score"] = std::isfinite(h.settled->hit->score) ? Json(h.settled->hit->score) : Json(nullptr);
    page.push_back(std::move(*h.settled->document));
  }
  return page;
}

}  // namespace tessivar::sessions
