#pragma once
// SHA-256 of the program's file: the running one is reported by the control routes, and a second
// start compares its own against it to decide whether it replaces the running instance.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tessivar::server {

// The lower-case hexadecimal SHA-256 of a file's bytes, or the error of opening or reading it.
std::expected<std::string, std::string> hash_file(const std::filesystem::path& path);

// The lower-case hexadecimal SHA-256 of the running executable; nothing when it cannot be found,
// and nothing after the warning "tessivar: WARNING: failed to hash current executable {}: {}" on
// standard error when it cannot be read.
std::optional<std::string> hash_current_executable();

}  // namespace tessivar::server
