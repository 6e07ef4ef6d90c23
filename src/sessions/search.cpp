#include "src/sessions/search.h"

#include "ymradb/index/query_engine.h"

namespace tessivar::sessions {

std::expected<std::vector<SearchHit>, std::string> search_directory(const store::Db& db, std::string_view base,
                                                                    std::string_view text,
                                                                    std::optional<std::uint64_t> limit,
                                                                    std::optional<std::uint64_t> offset) {
  auto r = ymradb::index::search::search_directory(*db, base, std::string(text), std::nullopt, limit, offset);
  if (!r) return std::unexpected(r.error().to_string());
  std::vector<SearchHit> out;
  out.reserve(r->hits.size());
  for (auto& h : r->hits) out.push_back({std::move(h.path), h.score});
  return out;
}

}  // namespace tessivar::sessions
