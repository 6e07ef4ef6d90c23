/*
 * Checks and assembles the constants the shell starts with, and writes the text of its desktop
 * entries. build_context_thread runs a builder on its own thread; the default one parses the
 * version, turns the command table into a map of grants and returns the whole context by value. A
 * failure travels up as the text of a std::expected, and only build_context_thread turns it into
 * the end of the process. Afterwards CommandGrants answers from its map without changing it. The
 * desktop entry functions need no context, only the identity constants.
 */
#include "src/shell/context.h"

#include <fnmatch.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/shell/icon.h"

namespace tessivar::shell {

namespace {

// The commands the pages of `main` and `overlay` may invoke: the default sets of the core modules,
// in their order. Nothing of start-with-system or the global shortcut: the program switches those
// through its HTTP API.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& granted_modules() {
  // A command added here is granted to every window pattern that generate_shell_context passes to
  // compile, and one left out is refused by allows. The views point at string literals, so they
  // stay valid for the life of the process.
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> modules{
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"app",
       {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"resources", {"close"}},
      {"menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
  };
  return modules;
}

// A glob compiles when every bracket expression is closed and no escape is left dangling.
bool glob_compiles(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i == pattern.size()) return false;
    } else if (pattern[i] == '[') {
      // A "]" right after the bracket opens, or after its negation, does not close it. So "[]a]"
      // compiles, closing at index 3, while "[]" runs off the end and is refused.
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading "]" is a member
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j == pattern.size()) return false;
      i = j;
    }
  }
  return !pattern.empty();
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated identifiers, none empty.
bool dotted_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  // The index runs one past the last character so that the final identifier is closed by the same
  // test as the others. For "rc." the dot moves start to 3, and at i = 3 the identifier is empty,
  // so the text is refused.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (i == start) return false;
      start = i + 1;
    } else if (!is_identifier_char(s[i])) {
      return false;
    }
  }
  return true;
}

std::expected<std::uint64_t, std::string> numeric_part(std::string_view s, std::string_view what) {
  if (s.empty()) return std::unexpected("empty " + std::string(what) + " version number");
  // A lone "0" passes, as in "0.11.1", while "01" is refused.
  if (s.size() > 1 && s[0] == '0') return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected("unexpected character in " + std::string(what) + " version number");
    if (v > (UINT64_MAX - 9) / 10) return std::unexpected("value of " + std::string(what) + " version number exceeds u64::MAX");
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  // The build part has to be cut off before the search for "-", because it may hold hyphens
  // itself: "1.2.3+a-b" has build "a-b" and no pre-release. Splitting at the first "-" afterwards
  // keeps later hyphens, so "1.2.3-rc-1" gives "rc-1".
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!dotted_identifiers(v.build)) return std::unexpected("invalid build metadata in \"" + std::string(text) + "\"");
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!dotted_identifiers(v.pre_release))
      return std::unexpected("invalid pre-release identifier in \"" + std::string(text) + "\"");
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::unexpected("expected MAJOR.MINOR.PATCH, got \"" + std::string(text) + "\"");
  auto major = numeric_part(text.substr(0, d1), "major");
  auto minor = numeric_part(text.substr(d1 + 1, d2 - d1 - 1), "minor");
  auto patch = numeric_part(text.substr(d2 + 1), "patch");
  if (!major) return std::unexpected(major.error());
  if (!minor) return std::unexpected(minor.error());
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::expected<CommandGrants, std::string> CommandGrants::compile(
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& modules,
    const std::vector<std::string>& window_patterns) {
  CommandGrants g;
  for (const auto& [module, commands] : modules) {
    for (auto command : commands) {
      for (const auto& pattern : window_patterns)
        if (!glob_compiles(pattern)) return std::unexpected("invalid window pattern \"" + pattern + "\"");
      // A command listed twice under one module writes the same key with the same patterns, so
      // size() counts it once.
      g.grants_["plugin:" + std::string(module) + "|" + std::string(command)] = window_patterns;
    }
  }
  return g;
}

// Refuses unless three things hold: the page is local, the key is granted exactly, and at least
// one of its patterns matches the label. Patterns without wildcards match whole labels only, so
// "overlay" does not admit a window labelled "overlay-2". The label is copied because fnmatch
// needs a terminated string, which a view does not promise.
bool CommandGrants::allows(std::string_view window_label, std::string_view command_key, bool local_page) const {
  if (!local_page) return false;
  auto it = grants_.find(command_key);
  if (it == grants_.end()) return false;
  const std::string label(window_label);
  for (const auto& pattern : it->second)
    if (::fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return true;
  return false;
}

std::vector<std::string> CommandGrants::keys() const {
  std::vector<std::string> out;
  for (const auto& [key, patterns] : grants_) out.push_back(key);
  return out;
}

std::expected<ShellContext, std::string> generate_shell_context() {
  ShellContext c;
  c.identifier = kIdentifier;
  c.product_name = kProductName;
  c.version = kShellVersion;
  auto version = parse_semantic_version(c.version);
  if (!version) return std::unexpected(version.error());
  // The fields are filled by position: name, version, authors, description, package name.
  // Reordering PackageInfo would swap the strings without a compile error.
  c.package = PackageInfo{"Tessivar", *version, "", "", "tessivar-client"};
  c.default_icon = app_icon_rgba();
  c.packaging_icons = {"icons/icon.png", "icons/icon.ico", "icons/icon.icns"};
  auto grants = CommandGrants::compile(granted_modules(), {"main", "overlay"});
  if (!grants) return std::unexpected(grants.error());
  c.grants = std::move(*grants);
  return c;
}

namespace {

struct BuilderRun {
  const std::function<std::expected<ShellContext, std::string>()>* builder;
  // Starts as an error because a default-constructed std::expected would hold an empty context and
  // pass for success.
  std::expected<ShellContext, std::string> result = std::unexpected(std::string("the builder did not run"));
};

void* run_builder(void* arg) {
  auto* run = static_cast<BuilderRun*>(arg);
  run->result = (*run->builder)();
  return nullptr;
}

}  // namespace

ShellContext build_context_thread(const std::function<std::expected<ShellContext, std::string>()>& builder) {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  BuilderRun run{&builder};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_builder, &run);
  pthread_attr_destroy(&attr);
  // Covers a refused stack size as well as a failed creation, since the first skips the second.
  // The pthread calls return their error code instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::fflush(stderr);
    std::_Exit(101);
  }
  // The name must be set before the join, after which the thread handle is no longer valid. Linux
  // allows 15 characters, and this has 13.
  pthread_setname_np(thread, "shell-context");
  // The thread works on run, which lives in this stack frame, so the join must come before any
  // return and before the result is read.
  pthread_join(thread, nullptr);
  if (!run.result) {
    std::fprintf(stderr, "the generated shell context failed during its creation: %s\n", run.result.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*run.result);
}

// Escapes in two layers, and the order matters: first for the quoted argument, then for the
// entry's string value. A "$" becomes "\$" and then "\\$", a backslash ends up as four, and "%" is
// doubled because a single one starts a field code.
std::string desktop_exec_field(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  // The Exec value is itself a string value of the entry, whose own escape is a backslash.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// StartupWMClass lets a desktop match open windows to this entry, so it has to equal the class the
// windows carry. Icon is a name without a path, which is looked up in the icon theme.
std::string desktop_entry(const std::string& executable, bool autostart) {
  std::string text = "[Desktop Entry]\n"
                     "Type=Application\n"
                     "Version=1.5\n"
                     "Name=" + std::string(kProductName) + "\n"
                     "Comment=Screen capture and mark-up\n"
                     "Exec=" + desktop_exec_field(executable) + "\n"
                     "Icon=" + std::string(kIdentifier) + "\n"
                     "Terminal=false\n"
                     "Categories=Graphics;Utility;\n"
                     "StartupWMClass=" + std::string(kIdentifier) + "\n";
  if (autostart) text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

}  // namespace tessivar::shell
