#pragma once
// Writing a session's screenshot into a folder of the local file system: the file-name template
// and a write that never leaves a partial file behind.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace tessivar::delivery {

inline constexpr std::string_view kDefaultFileTemplate = "{session_id}.png";

// Whether a session id may name a session folder: no "/", no "\" and no "..".
bool valid_session_id(std::string_view session_id);

// Expands "{date}" (%Y%m%d), "{time}" (%H%M%S), "{timestamp}" (RFC 3339 with the local offset)
// and then "{session_id}", all from the one local-time reading `now_ms`; other text stays.
std::string expand_file_name(std::string_view tpl, std::string_view session_id, std::int64_t now_ms);

struct FileWriteError {
  enum class Kind { Name, Mkdir, Write };
  Kind kind = Kind::Write;
  std::string path;  // the folder (Mkdir) or the file (Name, Write)
  std::string text;  // the file system's error text
};

// Writes `bytes` as the file `path`: into a new temporary file beside it (created exclusively, so
// never through a name planted there), synced, then renamed over `path`. The rename replaces
// whatever stands at `path`, a symbolic link included, and never writes through it; a failure
// leaves the previous file whole. Gives the errno of the failure (EISDIR for a path that names a
// folder).
std::expected<void, int> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Creates `folder` with its parents, then writes `bytes` to the folder joined with `name`: into a
// temporary file beside the target, renamed over it once complete, so a failed or concurrent
// delivery never leaves a truncated file nor destroys the previous copy. A name that is absolute
// or holds a ".." segment would leave the folder and is refused. Gives the file's path as text.
std::expected<std::string, FileWriteError> write_into_folder(const std::string& folder, const std::string& name,
                                                             std::span<const std::uint8_t> bytes);

}  // namespace tessivar::delivery
