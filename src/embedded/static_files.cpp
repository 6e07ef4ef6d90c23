/*
 * Turns the linked-in table of raw pointers and sizes into string views, built once on first use
 * and shared by listing and lookup. File bytes are not copied.
 */
#include "src/embedded/static_files.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Laid out by the generated web_table.S.
struct RawEntry {
  const char* path;
  std::uint64_t path_size;
  const char* data;
  std::uint64_t size;
};

}  // namespace

extern "C" const RawEntry tessivar_web_table[];
extern "C" const std::uint64_t tessivar_web_count;

namespace tessivar::static_files {

namespace {

const std::vector<Entry>& table() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get one finished
  // vector.
  static const std::vector<Entry> t = [] {
    std::vector<Entry> v;
    v.reserve(tessivar_web_count);
    for (std::uint64_t i = 0; i < tessivar_web_count; ++i) {
      const auto& e = tessivar_web_table[i];
      v.push_back({std::string_view(e.path, e.path_size), std::string_view(e.data, e.size)});
    }
    return v;
  }();
  return t;
}

}  // namespace

std::span<const Entry> entries() { return table(); }

std::optional<Entry> lookup(std::string_view path) {
  std::string wanted(path);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  const auto& t = table();
  // Binary search needs the table in byte order; a miss can land on the next greater path, hence
  // the equality test below.
  auto it = std::lower_bound(t.begin(), t.end(), wanted, [](const Entry& e, const std::string& p) { return e.path < p; });
  if (it == t.end() || it->path != wanted) return std::nullopt;
  return *it;
}

}  // namespace tessivar::static_files
