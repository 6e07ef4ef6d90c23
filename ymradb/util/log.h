#pragma once
// Logging: one spdlog logger per target ("ymradb::engine::storage_engine", "tessivar::api", ...),
// all writing through one shared sink. The level filter uses "target=level" directives separated
// by commas ("info", "warn,ymradb::engine=debug"); the most specific target prefix wins.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace ymradb::log {

// The environment variable the filter is read from.
inline constexpr const char* kFilterEnv = "TESSIVAR_LOG";

// The logger of one target, made on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces the filter; returns false (and keeps the old one) when the text does not parse.
bool set_filter(std::string_view directives);

// Where console lines go.
enum class Console { Stdout, Stderr };

// Filter from kFilterEnv (default "info"), colour unless NO_COLOR is set, lines to `console`.
void install_from_env(Console console = Console::Stdout);

// One recorded log line, for tests.
struct Record {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
};

// Records every line logged while it lives (tests assert on log lines with it).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Lines whose message contains `needle` (and whose target starts with `target`, if given).
  std::vector<Record> find(std::string_view needle, std::string_view target = {}) const;
  bool contains(std::string_view needle, std::string_view target = {}) const { return !find(needle, target).empty(); }
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace ymradb::log
