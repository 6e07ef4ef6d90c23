/*
 * Turns a file-name template into a name and writes bytes under it so that readers see either the
 * old file or the complete new one. write_into_folder checks the name, creates the folder and
 * hands the path to replace_file, which writes a temporary file beside the target, syncs it,
 * renames it over the target and then syncs the folder. That order matters: renaming before the
 * data is synced could leave an empty or short file after a power cut. Lower layers report an
 * errno, which write_into_folder turns into text.
 */
#include "src/delivery/file_delivery.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "ymradb/util/folder_sync.h"

namespace tessivar::delivery {

namespace {

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// expanded again and the loop ends. `what` must not be empty.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

std::string errno_text(int e) { return std::strerror(e); }

// Compares whole segments between slashes: "a/../b" is refused, while "a..b.png" passes. An empty
// name passes here too, and replace_file then refuses the path for want of a file name.
bool leaves_folder(std::string_view name) {
  if (name.starts_with('/')) return true;
  for (std::size_t from = 0; from <= name.size();) {
    auto slash = name.find('/', from);
    auto segment = name.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (segment == "..") return true;
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return false;
}

std::string temp_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".tmp-{:016x}", rng());
}

// Writes the whole buffer to a new file at `path` and syncs it; the errno of the failure. A file
// this call created is removed again when it fails; a name that already existed is left alone.
int write_new_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int error = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
    // written.
    done += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The descriptor is closed on failure as well, but a close error is reported only when no
  // earlier one is.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) ::unlink(path.c_str());
  return error;
}

}  // namespace

std::expected<void, int> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  if (!path.has_filename()) return std::unexpected(EISDIR);
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // For "a.png" it is a hidden name such as ".a.png.tmp-0123456789abcdef".
  const std::filesystem::path temp = path.parent_path() / ("." + path.filename().string() + temp_suffix());
  if (int e = write_new_file(temp.string(), bytes); e != 0) return std::unexpected(e);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int e = errno;
    ::unlink(temp.c_str());
    return std::unexpected(e);
  }
  // The rename lasts through a power cut only once the folder is synced.
  if (auto e = ymradb::util::sync_folder_of(path)) return std::unexpected(e.value());
  return {};
}

bool valid_session_id(std::string_view id) {
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

std::string expand_file_name(std::string_view tpl, std::string_view session_id, std::int64_t now_ms) {
  // Rounds down for times before 1970 too, which keeps millis in 0 to 999: -1 ms gives second -1
  // and 999 ms, where plain division would give second 0 and -1 ms.
  const std::time_t seconds = static_cast<std::time_t>(now_ms >= 0 ? now_ms / 1000 : (now_ms - 999) / 1000);
  const int millis = static_cast<int>(now_ms - static_cast<std::int64_t>(seconds) * 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  const std::string date = fmt::format("{:04}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  const std::string time = fmt::format("{:02}{:02}{:02}", local.tm_hour, local.tm_min, local.tm_sec);
  // The sign is printed apart from the digits: -12600 seconds become -210 minutes and then
  // "-03:30".
  const long offset_min = local.tm_gmtoff / 60;
  const long abs_offset = offset_min < 0 ? -offset_min : offset_min;
  std::string timestamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
  if (millis != 0) timestamp += fmt::format(".{:03}", millis);
  timestamp += fmt::format("{}{:02}:{:02}", offset_min < 0 ? '-' : '+', abs_offset / 60, abs_offset % 60);

  std::string out(tpl);
  replace_all(out, "{date}", date);
  replace_all(out, "{time}", time);
  replace_all(out, "{timestamp}", timestamp);
  // The id comes last, so braces inside it, such as "{date}", stay as they are.
  replace_all(out, "{session_id}", session_id);
  return out;
}

std::expected<std::string, FileWriteError> write_into_folder(const std::string& folder, const std::string& name,
                                                             std::span<const std::uint8_t> bytes) {
  std::string path = folder.empty() || folder.ends_with('/') ? folder + name : folder + "/" + name;
  // Tested before any folder is created, so a refused name leaves nothing on disk.
  if (leaves_folder(name))
    return std::unexpected(FileWriteError{FileWriteError::Kind::Name, path, "the file name leaves the folder"});
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(FileWriteError{FileWriteError::Kind::Mkdir, folder, ec.message()});

  if (auto written = replace_file(path, bytes); !written)
    return std::unexpected(FileWriteError{FileWriteError::Kind::Write, path, errno_text(written.error())});
  return path;
}

}  // namespace tessivar::delivery
