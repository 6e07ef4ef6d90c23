/*
 * Answers the commands that pages send with JSON text or an error text, and with an empty optional
 * for names it does not handle. Pointer commands turn one sample into an array in logical pixels,
 * and a later call can be compared with the array its page already holds. Opening an address
 * checks its scheme before the launcher runs, and plugin commands must pass the grants before
 * their names are looked at.
 */
#include "src/shell/commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/shell/context.h"

extern char** environ;

namespace tessivar::shell {

namespace {

// A value that is not finite, such as a position divided by a zero scale, becomes JSON null.
nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

std::expected<std::string, std::string> pointer_answer(const std::expected<PointerSample, std::string>& sample,
                                                       bool with_button, const char* read_failed) {
  if (!sample) return std::unexpected(sample.error());
  if (!sample->cursor_read) return std::unexpected(std::string(read_failed));
  // Physical to logical pixels: x = 300 at scale 1.5 gives 200.
  const double x = sample->x / sample->scale;
  const double y = sample->y / sample->scale;
  auto answer = nlohmann::json::array({number(x), number(y), sample->focused});
  if (with_button) {
    answer.push_back(sample->primary_down);
    answer.push_back(sample->primary_down && sample->primary_in_view);
  }
  return answer.dump();
}

}  // namespace

std::expected<void, std::string> launch_with_xdg_open(const std::string& url) {
  std::vector<std::string> text{"xdg-open", url};
  // These pointers refer into `text`, which must stay unchanged until the spawn returns. The
  // address is a single argument, so no shell splits or expands it.
  std::vector<char*> argv{text[0].data(), text[1].data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // the server's sockets stay ours
  pid_t child = 0;
  // posix_spawnp returns the error number itself, so the message comes from rc and not errno.
  const int rc = ::posix_spawnp(&child, "xdg-open", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();  // reap without waiting here
  return {};
}

std::optional<std::expected<std::string, std::string>> run_page_command(
    std::string_view command, std::string_view args_json,
    const std::function<std::expected<PointerSample, std::string>()>& sample, const UrlLauncher& launch) {
  if (command == "get_cursor_position") return pointer_answer(sample(), false, "cursor read failed");
  if (command == "get_pointer_state") return pointer_answer(sample(), true, "pointer read failed");
  if (command != "open_external_url") return std::nullopt;

  // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
  // ends in the missing key error below.
  auto args = nlohmann::json::parse(args_json, nullptr, false);
  if (!args.is_object() || !args.contains("url"))
    return std::unexpected(std::string("invalid args `url` for command `open_external_url`: command open_external_url missing required key url"));
  if (!args["url"].is_string())
    return std::unexpected(std::string("invalid args `url` for command `open_external_url`: invalid type, expected a string"));
  const auto url = args["url"].get<std::string>();
  if (!url.starts_with("https://") && !url.starts_with("http://") && !url.starts_with("mailto:"))
    return std::unexpected("only http(s) and mailto: URLs are allowed; got: " + url);
  if (auto r = launch(url); !r) return std::unexpected("spawn failed: " + r.error());
  // Success has no value to give, so the answer is the JSON text null.
  return std::string("null");
}

bool cursor_answer_unchanged(std::string_view args_json, std::string_view answer) {
  const auto args = nlohmann::json::parse(args_json, nullptr, false);
  if (!args.is_object()) return false;
  const auto held = args.find("changedFrom");
  // Arrays are equal only with the same length and equal elements, so a change in focus alone also
  // counts as a change.
  if (held == args.end() || !held->is_array()) return false;
  // Parsed, not compared as text: the page sends 200.0 back as 200.
  return *held == nlohmann::json::parse(answer, nullptr, false);
}

std::optional<std::expected<std::string, std::string>> run_shell_command(const CommandGrants& grants,
                                                                       std::string_view command,
                                                                       std::string_view window_label, bool local_page,
                                                                       const std::string& window_title) {
  if (!command.starts_with("plugin:")) return std::nullopt;
  // Grants come first: an unknown command that is not granted gets this refusal, while a granted
  // one falls through to the empty optional.
  if (!grants.allows(window_label, command, local_page))
    return std::unexpected("command " + std::string(command) + " not allowed on window " + std::string(window_label));
  if (command == "plugin:app|name") return nlohmann::json(kProductName).dump();
  if (command == "plugin:app|version") return nlohmann::json(kShellVersion).dump();
  if (command == "plugin:app|identifier") return nlohmann::json(kIdentifier).dump();
  if (command == "plugin:window|title") return nlohmann::json(window_title).dump();
  return std::nullopt;
}

}  // namespace tessivar::shell
