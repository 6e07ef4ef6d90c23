#pragma once
// Path normalisation for the file tree: every way of writing a path reaches one text, and so one key.
#include <optional>
#include <string>
#include <string_view>

namespace ymradb::engine::path_utils {

// NULs removed, white space trimmed at both ends, empty/"."/".." segments resolved, no trailing
// "/", always absolute. The root is "/". Never fails.
std::string normalize_path(std::string_view path);

// Parent of the normalised path; nothing for the root.
std::optional<std::string> parent_path(std::string_view path);

// Last component of the text as given (not normalised); nothing for "/" and "".
std::optional<std::string> file_name(std::string_view path);

}  // namespace ymradb::engine::path_utils
