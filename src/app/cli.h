#pragma once
// The command-line scan: arguments to CliOptions, or a diagnostic and exit code 2.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>

namespace tessivar::app {

struct CliOptions {
  bool snap = false;
  std::optional<std::uint64_t> screen;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> output;
  bool capture = false;
  bool show = false;
  bool dev_mode = false;
  bool allow_unsigned_plugins = false;
  std::optional<std::uint32_t> replace_after_pid;

  // A region is used as soon as one of x, y, width, height is given.
  bool has_region() const { return x || y || width || height; }
};

struct CliError {
  struct InvalidPort { std::string value; };
  struct UnsafeRequiresDevMode {};
  struct RegionRequiresSnap {};
  struct InvalidInteger { std::string name; std::string value; };
  std::variant<InvalidPort, UnsafeRequiresDevMode, RegionRequiresSnap, InvalidInteger> kind;

  std::string message() const;
};

// The value text in double quotes with backslash escapes, as error messages show it.
std::string quoted(std::string_view value);

// What the removed --mcp option prints (366 bytes, eight lines).
std::string_view mcp_notice();

// Pure scan of the options (steps without the environment): options, a CliError, or the --mcp stop.
struct McpRequested {};
using ParseResult = std::variant<CliOptions, CliError, McpRequested>;
ParseResult parse_options(std::span<const std::string> args);

// Value parsers; `index` points at the option and is advanced to its value.
std::expected<std::uint32_t, CliError> parse_u32_option(std::span<const std::string> args, std::size_t& index,
                                                        std::string_view name);
std::expected<std::int32_t, CliError> parse_i32_option(std::span<const std::string> args, std::size_t& index,
                                                       std::string_view name);

// Environment lookup: the value, or nullopt when the variable is not set.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
EnvLookup process_env();

// The whole scan: writes errors, warnings and the --mcp notice to `err`; returns the options or the
// exit code (2) the process must end with.
std::expected<CliOptions, int> scan_command_line(std::span<const std::string> args, const EnvLookup& env,
                                                 std::ostream& err);

}  // namespace tessivar::app
