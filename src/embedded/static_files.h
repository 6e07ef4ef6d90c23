#pragma once
// The web user interface compiled into the program: one read-only table of files sorted by path.
// The routes that serve it are api/static_files.h; start-up reads the built-in plug-ins from it.
#include <optional>
#include <span>
#include <string_view>

namespace tessivar::static_files {

struct Entry {
  std::string_view path;  // relative to the web root, forward slashes, no leading slash
  std::string_view bytes;
};

// Every entry, sorted by path in byte order.
std::span<const Entry> entries();

// The entry whose path equals `path` exactly once backslashes are read as slashes.
std::optional<Entry> lookup(std::string_view path);

}  // namespace tessivar::static_files
