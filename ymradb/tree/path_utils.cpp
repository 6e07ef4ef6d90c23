/*
 * Rewrites paths as absolute text with dot segments resolved, and takes them apart. parent_path
 * works on the normalised form, while file_name only cuts the text it is given, so "/a/.." has the
 * name "..".
 */
#include "ymradb/tree/path_utils.h"

#include <cstdint>
#include <vector>

#include "ymradb/util/text.h"

namespace ymradb::engine::path_utils {
std::string normalize_path(std::string_view path) {
  std::string no_nul;
  no_nul.reserve(path.size());
  for (char ch : path)
    if (ch != '\0') no_nul.push_back(ch);
  // NULs are gone by now, so white space that stood behind one at either end is trimmed too.
  std::string_view s = ymradb::util::trim_unicode_space(no_nul);
  if (s.empty()) return "/";

  // The views point into no_nul, which must stay unchanged until out is built.
  std::vector<std::string_view> stack;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t slash = s.find('/', pos);
    if (slash == std::string_view::npos) slash = s.size();
    std::string_view seg = s.substr(pos, slash - pos);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." at the root is dropped, so "/a/../../b" becomes "/b".
      if (!stack.empty()) stack.pop_back();
    } else {
      stack.push_back(seg);
    }
    pos = slash + 1;
  }
  if (stack.empty()) return "/";
  std::string out;
  out.reserve(s.size() + 1);
  for (auto seg : stack) {
    out.push_back('/');
    out.append(seg);
  }
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  std::string n = normalize_path(path);
  if (n == "/") return std::nullopt;
  std::size_t last = n.rfind('/');
  // "/a" has its only slash at 0, where the cut below would return an empty string instead of the
  // root.
  if (last == 0) return std::string("/");
  return n.substr(0, last);
}

std::optional<std::string> file_name(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return std::nullopt;
  std::string_view s = path.substr(0, end);
  std::size_t last = s.rfind('/');
  std::string_view name = last == std::string_view::npos ? s : s.substr(last + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

}  // namespace ymradb::engine::path_utils
