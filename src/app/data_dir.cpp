/*
 * Chooses the data directory, creates it privately and refuses one that other users could control.
 * The check belongs before the narrowing: narrowing clears the group and other write bits that the
 * check looks for, so in the reverse order a directory open to writing would be accepted. Both
 * read an empty path as the current directory.
 */
#include "src/app/data_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "ymradb/util/folder_sync.h"

namespace tessivar::app {

std::filesystem::path data_directory(const EnvLookup& env) {
  // Taken as given, even when empty or relative; the two fallbacks below skip empty values, and
  // XDG_DATA_HOME must also be absolute.
  if (auto dir = env("TESSIVAR_DATA_DIR")) return std::filesystem::path(*dir);
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / "tessivar";
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / "tessivar";
  }
  return "tessivar";
}

void create_data_directory(const std::filesystem::path& given) {
  auto dir = given.lexically_normal();
  if (!dir.empty() && !dir.has_filename()) dir = dir.parent_path();  // "a/b/" names "a/b"
  if (dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(dir, ec)) return;
  // Missing parents get the default mode under the umask; only the last folder is made with 0700,
  // which is why it is created separately.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  // Best effort, as the mkdir: a folder whose name a power cut takes takes the database with it.
  if (::mkdir(dir.c_str(), 0700) == 0) (void)ymradb::util::sync_folder_of(dir);
}

std::expected<void, std::string> check_data_directory(const std::filesystem::path& dir) {
  const std::filesystem::path shown = dir.empty() ? std::filesystem::path(".") : dir;
  struct stat st{};
  // A path that stat cannot reach, such as one not yet created, is not an error here.
  if (::stat(shown.c_str(), &st) != 0) return {};
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("data directory {} belongs to another user (uid {}, this process runs as uid {}); "
                                       "refusing to use it",
                                       shown.string(), st.st_uid, ::geteuid()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(fmt::format("data directory {} can be written by group or others (mode {:04o}); refusing "
                                       "to use it",
                                       shown.string(), st.st_mode & 07777));
  return {};
}

std::expected<void, std::string> narrow_data_directory(const std::filesystem::path& dir) {
  const std::filesystem::path shown = dir.empty() ? std::filesystem::path(".") : dir;
  struct stat st{};
  // Any group or other bit triggers the change: 0755 leaves 055 under the mask and is narrowed,
  // 0700 leaves 0 and is not touched.
  if (::stat(shown.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return {};
  if (::chmod(shown.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("data directory {} can be entered by group or others (mode {:04o}) and cannot be "
                                       "narrowed to 0700: {}; refusing to use it",
                                       shown.string(), st.st_mode & 07777, std::strerror(errno)));
  return {};
}

}  // namespace tessivar::app
