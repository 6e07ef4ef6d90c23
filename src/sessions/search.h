#pragma once
// The session search: the database finds the session documents that match a text, with their
// scores; the page is cut in session order before any document is read. Session order is the
// text of created_at, newest first, with the database's order (best score, then path) among
// equal ones; each hit's created_at comes from the session index's created_at values, and only a
// document whose value there cannot be trusted as its created_at text is read to learn it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/state/store.h"

namespace tessivar::sessions {

// The records of one page of the search for `text` below /sessions/ (offset records skipped,
// at most limit kept), in session order, each object with its hit's score as "_score". The error
// is the database's text.
std::expected<std::vector<nlohmann::json>, std::string> search_page(const store::Db& db, std::string_view text,
                                                                    std::uint64_t offset, std::uint64_t limit);

}  // namespace tessivar::sessions
