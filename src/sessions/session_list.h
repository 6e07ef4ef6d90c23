#pragma once
// Pages of the stored sessions in session order (newest created_at first, equal ones in the
// order of the /sessions listing), as reading every session's document, sorting them all and
// paging afterwards would give -- at the cost of the page.
//
// The order is kept between requests, per database, and checked on every request against what
// the database holds, from the top down: HEAD; then the hash of /sessions in the root listing;
// then the nodes of the /sessions listing, which are stored under hashes of their contents: a
// node seen before is taken with the sessions below it, so only the sessions in nodes that
// changed are looked at again, and of those only the ones whose folder hash changed. A changed
// session's created_at comes from its document, or, when many changed at once (the first request
// after a start), from the session index's created_at values where they can stand for the
// document's text. Documents are read (and their answer texts kept, within a bound) for the page
// only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/state/store.h"

namespace tessivar::sessions {

struct PageQuery {
  std::optional<std::string> since;  // only records whose created_at text is greater
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> limit;
};

// The page as a compact JSON array, each record as the server's JSON writer writes it. The bytes
// may be shared with later calls that ask for the same page of the same sessions.
using Page = std::shared_ptr<const std::vector<std::uint8_t>>;
Page list_page(const store::Db& db, const PageQuery& query);
// The same page when it is at hand: kept from an earlier call, and nothing changed since in the
// database. Nothing is read or waited for; nothing when the page would have to be made.
Page kept_page(const store::Db& db, const PageQuery& query);

}  // namespace tessivar::sessions
