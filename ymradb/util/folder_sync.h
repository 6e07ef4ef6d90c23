#pragma once
// Making names durable. A file's own sync keeps its bytes, not the entry that names it: a file
// created, or a rename that replaces one, can vanish in a power cut until its folder is synced
// too (ext4 in most modes happens to keep it; other file systems do not).
#include <filesystem>
#include <system_error>

namespace ymradb::util {

// Syncs the folder `dir` ("." when empty). A file system that cannot sync a folder (EINVAL) counts
// as done; any other failure is the system's error.
std::error_code sync_folder(const std::filesystem::path& dir);
// Syncs the folder holding `file`: after creating it, or renaming onto it.
std::error_code sync_folder_of(const std::filesystem::path& file);

}  // namespace ymradb::util
