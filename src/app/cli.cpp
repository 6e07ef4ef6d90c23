/*
 * Turns the argument list into options in two stages. The first reads the arguments alone and
 * stops at the first bad value or at --mcp; the second adds warnings about environment variables
 * and then checks which options may stand together. Number parsing goes through one unsigned
 * parser with a caller-given maximum, and failures travel as typed errors that become text only
 * when written. The environment lookup and the error stream are passed in, so the scan itself
 * touches no global state.
 */
#include "src/app/cli.h"

#include <charconv>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>

namespace tessivar::app {
namespace {

constexpr std::string_view kMissing = "(missing)";

std::string unsafe_requires_dev_mode_text() {
  return "--unsafe-allow-unsigned-plugins requires --dev-mode to also be set. Both flags must be present together; "
         "dev-mode enables the banners + DevTools that make the relaxed-signing state visible. Run with both flags "
         "or neither.";
}

// Unsigned decimal: one optional '+', then digits only, at least one digit.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never passes max or wraps. With max 65535 and value 6553,
    // a next digit 5 gives (65535 - 5) / 10 = 6553 and is accepted; a 6 gives 6552 and is refused.
    // max must be at least 9, or the subtraction itself could wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Signed decimal: one optional '+' or '-', then digits only, within i32.
std::optional<std::int32_t> parse_signed32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // parse_unsigned accepts a '+' of its own, so without this test "-+5" would be read as -5.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // The negative range reaches one further: -2147483648 is valid, 2147483648 is not. The negation
  // below goes through 64 bits because that magnitude does not fit in 32.
  const std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
  auto magnitude = parse_unsigned(text, limit);
  if (!magnitude) return std::nullopt;
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude))
                  : static_cast<std::int32_t>(*magnitude);
}

// The argument after `index`, advancing `index` onto it; nullopt when there is none.
std::optional<std::string_view> next_value(std::span<const std::string> args, std::size_t& index) {
  // The next argument is taken whatever it looks like, so "-x -5" works, but "-o --snap" names a
  // file "--snap" and does not turn snap on. With no argument left, index stays where it is.
  if (index + 1 >= args.size()) return std::nullopt;
  ++index;
  return std::string_view(args[index]);
}

// An absent value is shown as "(missing)", in quotes like a real one, so the message keeps one
// form for both cases.
CliError invalid_integer(std::string_view name, std::optional<std::string_view> value) {
  return CliError{CliError::InvalidInteger{std::string(name), std::string(value.value_or(kMissing))}};
}

}  // namespace

std::string quoted(std::string_view value) {
  std::string out = "\"";
  // Read as unsigned so that the bytes of UTF-8 text, 0x80 and above, pass through unchanged; as
  // signed values they would be negative and fall under the control character test.
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The visitor needs an overload for each alternative of kind, so a new error type does not compile
// until it has a text here.
std::string CliError::message() const {
  struct Visitor {
    std::string operator()(const InvalidPort& e) const { return "invalid --port value: " + quoted(e.value); }
    std::string operator()(const UnsafeRequiresDevMode&) const { return unsafe_requires_dev_mode_text(); }
    std::string operator()(const RegionRequiresSnap&) const {
      return "-x/-y/-w/-h/-screen are only valid alongside --snap (headless screenshot mode). Add --snap to your "
             "command, or remove the region arguments.";
    }
    std::string operator()(const InvalidInteger& e) const {
      return e.name + " expected a non-negative integer, got " + quoted(e.value);
    }
  };
  return std::visit(Visitor{}, kind);
}

std::string_view mcp_notice() {
  return "tessivar: --mcp is removed. The Claude/Gemini/Codex MCP integrations\n"
         "now live in the per-agent plugins under plugin://. Update your\n"
         ".mcp.json command from:\n"
         "tessivar --mcp <channel>\n"
         "to:\n"
         "tessivar plugin://org.ymra.tessivar.claude/mcp?channel=<channel>\n"
         "(or the equivalent plugin id for Gemini / Codex).\n"
         "See bot-docs/plan/lua-plugin-runtime.yaml for the full migration.\n";
}

// The limit given to the parser makes the narrowing cast lossless: 4294967296 is refused, not cut
// to 0. The index moves onto the value even when that value is bad, which does no harm as the scan
// ends there.
std::expected<std::uint32_t, CliError> parse_u32_option(std::span<const std::string> args, std::size_t& index,
                                                        std::string_view name) {
  auto value = next_value(args, index);
  if (value) {
    if (auto n = parse_unsigned(*value, std::numeric_limits<std::uint32_t>::max())) return static_cast<std::uint32_t>(*n);
  }
  return std::unexpected(invalid_integer(name, value));
}

std::expected<std::int32_t, CliError> parse_i32_option(std::span<const std::string> args, std::size_t& index,
                                                       std::string_view name) {
  auto value = next_value(args, index);
  if (value) {
    if (auto n = parse_signed32(*value)) return *n;
  }
  return std::unexpected(invalid_integer(name, value));
}

// Starts at 1 because the first argument is the program name. A repeated option overwrites the
// earlier one, so "-x 1 -x 2" gives 2. The first stop wins: "-x abc --mcp" reports the integer,
// "--mcp -x abc" gives the notice.
ParseResult parse_options(std::span<const std::string> args) {
  CliOptions o;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--snap" || a == "--screenshot") {
      o.snap = true;
    } else if (a == "--capture") {
      o.capture = true;
    } else if (a == "--show") {
      o.show = true;
    } else if (a == "--dev-mode") {
      o.dev_mode = true;
    } else if (a == "--unsafe-allow-unsigned-plugins") {
      o.allow_unsigned_plugins = true;
    } else if (a == "--mcp") {
      return McpRequested{};
    } else if (a == "--screen" || a == "-screen") {
      auto value = next_value(args, i);
      auto n = value ? parse_unsigned(*value, std::numeric_limits<std::uint64_t>::max()) : std::nullopt;
      if (!n) return invalid_integer("-screen", value);
      o.screen = *n;
    } else if (a == "-x" || a == "--x") {
      auto v = parse_i32_option(args, i, "-x");
      if (!v) return v.error();
      o.x = *v;
    } else if (a == "-y" || a == "--y") {
      auto v = parse_i32_option(args, i, "-y");
      if (!v) return v.error();
      o.y = *v;
    } else if (a == "-w" || a == "--w" || a == "--width") {
      auto v = parse_u32_option(args, i, "-w");
      if (!v) return v.error();
      o.width = *v;
    } else if (a == "-h" || a == "--h" || a == "--height") {
      auto v = parse_u32_option(args, i, "-h");
      if (!v) return v.error();
      o.height = *v;
    } else if (a == "--tessivar-replace-after-pid") {
      auto v = parse_u32_option(args, i, "--tessivar-replace-after-pid");
      if (!v) return v.error();
      o.replace_after_pid = *v;
    } else if (a == "-o" || a == "--output") {
      auto value = next_value(args, i);
      if (!value) return invalid_integer("-o", value);
      o.output = std::string(*value);
    } else if (a == "--port") {
      auto value = next_value(args, i);
      // Checked, then dropped: the server always listens on its fixed port.
      if (!value || !parse_unsigned(*value, 65535)) {
        return CliError{CliError::InvalidPort{std::string(value.value_or(kMissing))}};
      }
    }
    // Anything else is skipped without a message.
  }
  return o;
}

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // Keeps an unset variable apart from one set to an empty string, which is returned as a value.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// Options come from the arguments alone; the environment only adds warnings. These are written
// before the combination checks, so they also appear when the scan then ends with code 2.
std::expected<CliOptions, int> scan_command_line(std::span<const std::string> args, const EnvLookup& env,
                                                 std::ostream& err) {
  auto parsed = parse_options(args);
  if (std::holds_alternative<McpRequested>(parsed)) {
    err << mcp_notice();
    err.flush();
    return std::unexpected(2);
  }
  if (auto* e = std::get_if<CliError>(&parsed)) {
    err << "tessivar: " << e->message() << '\n';
    err.flush();
    return std::unexpected(2);
  }
  auto options = std::get<CliOptions>(std::move(parsed));

  constexpr std::string_view kTail =
      " must be passed on the command line. Env vars are deliberately not supported for security flags so they "
      "can't be silently set via shell rc files.\n";
  // Presence is what counts, not content: TESSIVAR_DEV_MODE=0 or an empty value warns as well.
  if (env("TESSIVAR_DEV_MODE")) {
    err << "tessivar: WARNING: TESSIVAR_DEV_MODE is set but ignored — --dev-mode" << kTail;
  }
  if (env("TESSIVAR_UNSAFE_ALLOW_UNSIGNED_PLUGINS")) {
    err << "tessivar: WARNING: TESSIVAR_UNSAFE_ALLOW_UNSIGNED_PLUGINS is set but ignored — "
           "--unsafe-allow-unsigned-plugins"
        << kTail;
  }
  // The test trust key is a security switch too: honoured only with --dev-mode on the command line.
  if (!options.dev_mode && env("TESSIVAR_TEST_PUBLIC_KEY")) {
    err << "tessivar: WARNING: TESSIVAR_TEST_PUBLIC_KEY is set but ignored — --dev-mode" << kTail;
  }

  auto fail = [&err](const CliError& error) {
    err << "tessivar: " << error.message() << '\n';
    err.flush();
    return std::unexpected(2);
  };
  // With both combinations wrong, only this one is reported, since fail returns at once.
  if (options.allow_unsigned_plugins && !options.dev_mode) return fail(CliError{CliError::UnsafeRequiresDevMode{}});
  // Tests whether the options were given, not their values, so "--screen 0" without --snap is
  // refused too.
  if (!options.snap && (options.screen || options.has_region() || options.output)) {
    return fail(CliError{CliError::RegionRequiresSnap{}});
  }
  err.flush();
  return options;
}

}  // namespace tessivar::app
