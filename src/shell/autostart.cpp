/*
 * Turns start at login on and off through one desktop file, whose presence and content are the
 * only state. The constructor settles the paths once; a path it cannot find stays empty and is
 * reported as an error by the calls that need it.
 */
#include "src/shell/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "src/shell/context.h"
#include "ymradb/util/folder_sync.h"

namespace tessivar::shell {

namespace {

// A relative XDG_CONFIG_HOME is passed over in favour of HOME; with neither usable the path is
// empty.
std::filesystem::path default_config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') return x;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home) / ".config";
  return {};
}

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path config_home, std::filesystem::path executable)
    : executable_(std::move(executable)) {
  if (config_home.empty()) config_home = default_config_home();
  if (!config_home.empty()) entry_ = config_home / "autostart" / "tessivar.desktop";
  if (executable_.empty()) {
    std::error_code ec;
    executable_ = std::filesystem::read_symlink("/proc/self/exe", ec);
  }
}

std::expected<bool, std::string> XdgAutostart::enabled() const {
  if (entry_.empty()) return std::unexpected("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  std::ifstream in(entry_);
  if (!in) {
    // A missing entry means off, not failure; errno has to be read before another call can change
    // it.
    if (errno == ENOENT) return false;
    return std::unexpected("cannot read " + entry_.string() + ": " + std::strerror(errno));
  }
  std::string line;
  while (std::getline(in, line))
    if (line == "Hidden=true") return false;
  return true;
}

std::expected<void, std::string> XdgAutostart::set(bool enabled) const {
  if (entry_.empty()) return std::unexpected("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  std::error_code ec;
  if (!enabled) {
    // Removing an absent file returns false with ec clear, so switching off twice succeeds.
    if (!std::filesystem::remove(entry_, ec) && ec) return std::unexpected("cannot remove " + entry_.string() + ": " + ec.message());
    return {};
  }
  if (executable_.empty()) return std::unexpected("cannot find the running executable");
  std::filesystem::create_directories(entry_.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + entry_.parent_path().string() + ": " + ec.message());
  const std::string text = desktop_entry(executable_.string(), /*autostart=*/true);
  // The temporary file sits in the entry's own folder, so the rename stays on one file system and
  // replaces the entry in one step.
  auto tmp = entry_;
  tmp += ".tmp";
  {
    // The inner scope closes the stream before the rename; the flush brings write errors out while
    // they can still be returned.
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return std::unexpected("cannot write " + tmp.string() + ": " + std::strerror(errno));
  }
  std::filesystem::rename(tmp, entry_, ec);
  if (ec) return std::unexpected("cannot write " + entry_.string() + ": " + ec.message());
  // The rename lasts through a power cut only once the folder is synced.
  if (auto e = ymradb::util::sync_folder_of(entry_))
    return std::unexpected("cannot write " + entry_.string() + ": " + e.message());
  return {};
}

}  // namespace tessivar::shell
