#include "src/sessions/search.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "ymradb/index/query_engine.h"

namespace tessivar::sessions {
namespace {

using Json = nlohmann::json;
namespace yi = ymradb::index;

std::string_view created_at_of(const Json& r) {
  if (!r.is_object()) return {};
  auto it = r.find("created_at");
  return it != r.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view{};
}

// The created_at text that an index value stands for, when it can only have come from a JSON
// string: a number gives 8 bytes, a boolean one byte 0 or 1, an array or object its JSON text
// ("[", "{"), null nothing -- and nothing also stands for the empty text, the same key.
std::optional<std::string_view> trusted_text(const std::vector<ymradb::engine::Bytes>* values) {
  if (!values || values->size() != 1) return std::nullopt;
  const auto& v = values->front();
  if (v.size() == 8 || (v.size() == 1 && v[0] <= 1) || (!v.empty() && (v[0] == '[' || v[0] == '{')))
    return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// The trusted created_at keys of one state of a created_at index, ranked: a search then looks up
// a small number per file and compares ranks, reading no key bytes (which would cost a cache miss
// per file). Made once per state of the index.
struct KeyTable {
  std::vector<std::uint32_t> place;    // by file-key number: 1 + place of its key; 0: none trusted
  std::vector<std::string_view> keys;  // distinct, newest first (views into the index's values)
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
  table->place.assign(values->size(), 0);
  std::unordered_map<std::string_view, std::uint32_t> distinct;
  for (std::uint32_t n = 0; n < values->size(); ++n) {
    auto text = trusted_text((*values)[n]);
    if (!text) continue;
    auto [it, fresh] = distinct.try_emplace(*text, static_cast<std::uint32_t>(table->keys.size()));
    if (fresh) table->keys.push_back(*text);
    table->place[n] = it->second + 1;
  }
  std::vector<std::uint32_t> order(table->keys.size());
  for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return table->keys[a] > table->keys[b]; });
  std::vector<std::uint32_t> place_of(order.size());
  std::vector<std::string_view> sorted(order.size());
  for (std::uint32_t p = 0; p < order.size(); ++p) {
    place_of[order[p]] = p;
    sorted[p] = table->keys[order[p]];
  }
  for (auto& p : table->place)
    if (p) p = place_of[p - 1] + 1;
  table->keys = std::move(sorted);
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
  std::string_view key;  // created_at text, or empty
  std::uint64_t rank = 0;  // of the key, newest first (below)
  bool from_table = false;
  std::string_view path;
  std::size_t candidate = 0;
  Settled* settled = nullptr;
};

}  // namespace

void sort_sessions(std::vector<Json>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const Json& a, const Json& b) { return created_at_of(a) > created_at_of(b); });
}

std::expected<std::vector<Json>, std::string> search_page(const store::Db& db, std::string_view text,
                                                          std::uint64_t offset, std::uint64_t limit) {
  auto pending = yi::search::PendingSearch::start(*db, "/sessions/", std::string(text));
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
  std::deque<std::string> read_keys;  // keys learnt from documents (stable addresses)
  std::deque<Settled> settled;
  auto settle = [&](Entry& e) -> std::expected<void, std::string> {
    if (e.settled) return {};
    auto hit = pending->settle(e.candidate);
    if (!hit) return std::unexpected(hit.error().to_string());
    e.settled = &settled.emplace_back();
    e.settled->hit = std::move(*hit);
    return {};
  };
  std::vector<Entry> entries;
  entries.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    Entry e;
    e.candidate = i;
    e.path = c.file_summary->path;
    std::uint32_t directory = c.directory;
    if (c.several_directories) {
      // The key comes from the directory of the hit, which only its score tells.
      if (auto r = settle(e); !r) return std::unexpected(r.error());
      if (!e.settled->hit) continue;
      directory = e.settled->hit->directory;
    }
    const CreatedIndex& ci = created[directory];
    const std::uint32_t place = ci.table && c.file < ci.table->place.size() ? ci.table->place[c.file] : 0;
    if (place && (ci.index->all_values_current() || ci.index->values_current(pending->file_key(i)))) {
      e.rank = std::uint64_t{place} << 33;  // see below
      e.from_table = true;
      e.key = ci.table->keys[place - 1];
    } else {
      // Only a hit's document is worth reading.
      if (auto r = settle(e); !r) return std::unexpected(r.error());
      if (!e.settled->hit) continue;
      e.settled->document = store::read_json(db, std::string(e.path));
      if (!e.settled->document) continue;  // no readable document: passed over
      e.key = read_keys.emplace_back(created_at_of(*e.settled->document));
    }
    entries.push_back(std::move(e));
  }
  // Ranks: a key from the tables gets its place p (from 1) as 2p; a key read from a document
  // falls between two places, or on one, and among the keys read by its own order. With one
  // directory and no document read, the ranks are the table's places as they are.
  bool one_table = created.size() == 1;
  for (const auto& e : entries) one_table = one_table && e.from_table;
  if (!one_table) {
    std::vector<std::string_view> table_keys;  // every table's keys, newest first, distinct
    for (const auto& ci : created)
      if (ci.table) table_keys.insert(table_keys.end(), ci.table->keys.begin(), ci.table->keys.end());
    std::sort(table_keys.begin(), table_keys.end(), std::greater<>());
    table_keys.erase(std::unique(table_keys.begin(), table_keys.end()), table_keys.end());
    std::vector<std::string_view> read;  // keys read from documents, newest first, distinct
    for (const auto& e : entries)
      if (!e.from_table) read.push_back(e.key);
    std::sort(read.begin(), read.end(), std::greater<>());
    read.erase(std::unique(read.begin(), read.end()), read.end());
    for (auto& e : entries) {
      // g: table keys newer than this one.
      const auto g = static_cast<std::uint64_t>(
          std::lower_bound(table_keys.begin(), table_keys.end(), e.key, std::greater<>()) - table_keys.begin());
      const bool on = g < table_keys.size() && table_keys[g] == e.key;
      const auto r = static_cast<std::uint64_t>(
          std::lower_bound(read.begin(), read.end(), e.key, std::greater<>()) - read.begin());
      e.rank = ((2 * g + (on ? 2 : 1)) << 32) | (on ? 0 : r);
    }
  }
  // Files are settled in order of key (newest first), then path. Session order puts the hits of a
  // newer key first and, among equal keys, the better score first, then the path; no hit scores
  // above the top score, so once a key's settled hits with the top score complete the count
  // needed, no file settled later can come before them.
  auto file_order = [](const Entry& a, const Entry& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.path < b.path;
  };
  auto session_order = [](const Entry* a, const Entry* b) {
    if (a->rank != b->rank) return a->rank < b->rank;
    if (a->settled->hit->score > b->settled->hit->score) return true;
    if (a->settled->hit->score < b->settled->hit->score) return false;
    return a->path < b->path;
  };
  std::size_t next = 0;     // entries[0, next) are settled
  std::size_t ordered = 0;  // entries[0, ordered) are in file order
  std::vector<Entry*> hits;  // the settled hits
  std::size_t before_key = 0;  // hits of keys newer than the current one
  std::size_t top = 0;         // hits of the current key with the top score
  std::uint64_t current = 0;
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
      if (next == 0 || e.rank != current) {
        // Every hit of a newer key leads every hit of this one.
        before_key = hits.size();
        top = 0;
        current = e.rank;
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
