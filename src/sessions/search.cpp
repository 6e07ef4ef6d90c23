#include "src/sessions/search.h"

#include <algorithm>
#include <cmath>
#include <optional>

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
std::optional<std::string> trusted_created_at(const yi::FieldIndex* index, ymradb::engine::ByteView key) {
  if (!index) return std::nullopt;
  const auto* values = index->values_of(key);
  if (!values || values->size() != 1 || !index->values_current(key)) return std::nullopt;
  const auto& v = values->front();
  if (v.size() == 8 || (v.size() == 1 && v[0] <= 1) || (!v.empty() && (v[0] == '[' || v[0] == '{')))
    return std::nullopt;
  return std::string(v.begin(), v.end());
}

struct Hit {
  const yi::search::FoundFile* found;
  std::string key;               // created_at text, or empty
  std::optional<Json> document;  // read already (to learn its key)
};

}  // namespace

void sort_sessions(std::vector<Json>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const Json& a, const Json& b) { return created_at_of(a) > created_at_of(b); });
}

std::expected<std::vector<Json>, std::string> search_page(const store::Db& db, std::string_view text,
                                                          std::uint64_t offset, std::uint64_t limit) {
  auto found = yi::search::find_files(*db, "/sessions/", std::string(text));
  if (!found) return std::unexpected(found.error().to_string());
  // Each directory's created_at index (the session configuration gives /sessions one).
  std::vector<yi::IndexPtr> created(found->directories.size());
  for (std::size_t d = 0; d < created.size(); ++d) {
    auto all = yi::QueryEngine::load_field_index(*db, found->directories[d], "created_at");
    if (all && !all->empty()) created[d] = all->front();
  }
  std::vector<Hit> hits;
  hits.reserve(found->files.size());
  for (const auto& f : found->files) {
    Hit h{&f, {}, std::nullopt};
    if (auto key = trusted_created_at(created[f.directory].get(), f.file_key)) {
      h.key = std::move(*key);
    } else {
      h.document = store::read_json(db, f.file->path);
      if (!h.document) continue;  // no readable document: passed over
      h.key = std::string(created_at_of(*h.document));
    }
    hits.push_back(std::move(h));
  }
  // Session order; among equal created_at texts the database's order: best score, then path.
  auto before = [](const Hit& a, const Hit& b) {
    if (a.key != b.key) return a.key > b.key;
    if (a.found->score > b.found->score) return true;
    if (a.found->score < b.found->score) return false;
    return a.found->file->path < b.found->file->path;
  };
  const std::uint64_t wanted = offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
  std::vector<Json> page;
  std::uint64_t skipped = 0;
  std::size_t sorted = 0;  // hits[0, sorted) are in order
  for (std::size_t i = 0; i < hits.size() && page.size() < limit; ++i) {
    if (i == sorted) {
      // Order the next stretch only: a page needs the first offset + limit hits (a few more when
      // a document turns out unreadable).
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(hits.size() - sorted, std::max<std::uint64_t>(64, wanted - i)));
      std::partial_sort(hits.begin() + static_cast<std::ptrdiff_t>(sorted),
                        hits.begin() + static_cast<std::ptrdiff_t>(sorted + want), hits.end(), before);
      sorted += want;
    }
    Hit& h = hits[i];
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    if (!h.document) h.document = store::read_json(db, h.found->file->path);
    if (!h.document) continue;
    if (h.document->is_object())
      (*h.document)["_score"] = std::isfinite(h.found->score) ? Json(h.found->score) : Json(nullptr);
    page.push_back(std::move(*h.document));
  }
  return page;
}

}  // namespace tessivar::sessions
