#include "src/sessions/search.h"

namespace tessivar::sessions {

std::expected<std::vector<SearchHit>, std::string> search_directory(const store::Db&, std::string_view,
                                                                    std::string_view, std::optional<std::uint64_t>,
                                                                    std::optional<std::uint64_t>) {
  return std::unexpected(std::string("text search is not available yet"));
}

}  // namespace tessivar::sessions
