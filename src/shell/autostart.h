#pragma once
// Start with the system through an XDG autostart entry ("tessivar.desktop" in
// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart) that runs this executable.
#include <expected>
#include <filesystem>
#include <string>

namespace tessivar::shell {

class XdgAutostart {
 public:
  // `config_home` empty: from the environment. `executable` empty: /proc/self/exe.
  explicit XdgAutostart(std::filesystem::path config_home = {}, std::filesystem::path executable = {});

  const std::filesystem::path& entry_path() const { return entry_; }
  // Whether the entry exists and is not hidden.
  std::expected<bool, std::string> enabled() const;
  // Writes the entry (atomically, replacing an earlier one) or removes it.
  std::expected<void, std::string> set(bool enabled) const;

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
};

}  // namespace tessivar::shell
