#pragma once
// What the desktop shell is built with: the program's identity, its package information, the
// default window icon, and the grants that say which of the shell's own commands the pages of each
// window may invoke. Everything is a constant of the program; the context is built once at start-up
// on a thread of its own and read-only afterwards. The desktop entries (launcher and autostart) are
// written from the same identity.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::shell {

inline constexpr std::string_view kIdentifier = "com.ymra.tessivar";
inline constexpr std::string_view kProductName = "Tessivar";
inline constexpr std::string_view kShellVersion = "0.11.1";

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // after "-", empty when none
  std::string build;        // after "+", empty when none
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};
// Parses "MAJOR.MINOR.PATCH[-pre][+build]" (no leading zeros, dot-separated identifiers of
// [0-9A-Za-z-]); the reason on failure.
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Shell commands are keyed "plugin:" + module without "core:" + "|" + command, as
// "plugin:window|title". Each granted key lists the window label patterns (globs) it applies to;
// the grants apply to local pages only.
class CommandGrants {
 public:
  // Fails when a window pattern does not compile as a glob.
  static std::expected<CommandGrants, std::string> compile(
      const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& modules,
      const std::vector<std::string>& window_patterns);

  bool allows(std::string_view window_label, std::string_view command_key, bool local_page) const;
  std::size_t size() const { return grants_.size(); }
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> grants_;  // key -> window patterns
};

struct ShellContext {
  std::string identifier;    // "com.ymra.tessivar"
  std::string product_name;  // "Tessivar"
  std::string version;       // "0.11.1"
  PackageInfo package;
  std::vector<std::uint8_t> default_icon;  // kIconSize x kIconSize RGBA
  std::vector<std::string> packaging_icons;
  CommandGrants grants;
};

// Assembles the context from the program's constants; fails only when a constant does not check
// (the version must parse, every window pattern must compile).
std::expected<ShellContext, std::string> generate_shell_context();

// Runs `builder` (by default generate_shell_context) on a thread with an 8 MiB stack and returns
// its context. A thread that cannot be created, or a builder that fails, ends the process with
// exit code 101 after one line on standard error.
ShellContext build_context_thread(
    const std::function<std::expected<ShellContext, std::string>()>& builder = generate_shell_context);

// The text of a desktop entry that starts `executable` (launcher entry, or with `autostart` the
// start-with-system entry).
std::string desktop_entry(const std::string& executable, bool autostart);

// The desktop entry's Exec value for a path: quoted, with the characters the format reserves
// escaped.
std::string desktop_exec_field(const std::string& path);

}  // namespace tessivar::shell
