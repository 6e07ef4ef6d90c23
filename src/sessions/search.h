#pragma once
// The database's directory search as the session search uses it. The query engine fills this in;
// until it does, every search fails and the session search answers its degraded (empty) result.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/store.h"

namespace tessivar::sessions {

struct SearchHit {
  std::string path;  // database path of the matching file
  double score = 0;
};

// Hits below `base`, best score first (then path); at most `limit` (default 20) after `offset`.
std::expected<std::vector<SearchHit>, std::string> search_directory(const store::Db& db, std::string_view base,
                                                                    std::string_view text,
                                                                    std::optional<std::uint64_t> limit,
                                                                    std::optional<std::uint64_t> offset);

}  // namespace tessivar::sessions
