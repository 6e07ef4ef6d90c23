/*
 * Keeps one process-wide state: the filter directives, a map of named loggers, and a fan-out sink
 * those loggers share. Filter text is parsed into directives, and a logger's level is computed
 * from them when it is created and again whenever the filter is replaced. A line that passes its
 * logger's level goes to the fan-out sink, which hands it to the console and to each live capture,
 * so swapping the console touches no logger. Only the console formatter escapes control
 * characters; captures keep the raw message.
 */
#include "ymradb/util/log.h"

#include <cstdlib>
#include <map>
#include <optional>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace ymradb::log {
namespace {

struct Directive {
  std::string target;  // empty: the default level
  spdlog::level::level_enum level;
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string t(s);
  // The cast matters because tolower is undefined for a negative char, which a non-ASCII byte can
  // be.
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "trace") return spdlog::level::trace;
  if (t == "debug") return spdlog::level::debug;
  if (t == "info") return spdlog::level::info;
  if (t == "warn" || t == "warning") return spdlog::level::warn;
  if (t == "error") return spdlog::level::err;
  if (t == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Blank parts are skipped, so "warn,,x=debug," gives two directives. One unknown level after an
// equals sign rejects the whole text, while a blank text yields an empty list rather than a
// failure.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        out.push_back({"", *lvl});
      } else {
        // A bare target enables everything for it, as env filters do.
        out.push_back({std::string(part), spdlog::level::trace});
      }
      continue;
    }
    auto lvl = parse_level(trim(part.substr(eq + 1)));
    if (!lvl) return std::nullopt;
    // An empty name before the equals sign is kept, so "=debug" sets the default level just as
    // "debug" does.
    out.push_back({std::string(trim(part.substr(0, eq))), *lvl});
  }
  return out;
}

bool target_matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // The prefix has to end at a name boundary: "ymradb::engine" covers "ymradb::engine::x" but not
  // "ymradb::engineer".
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// The message of a console line with its control characters escaped: a logged request text (a
// path with %0a or an escape sequence in it) can neither start a forged line nor drive the
// terminal. Line feed, carriage return and tab as \n, \r, \t; other C0 bytes and DEL as \xNN;
// the C1 controls (U+0080 to U+009F) as \u{NN}.
class EscapedPayload final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    append_escaped(std::string_view(msg.payload.data(), msg.payload.size()), dest);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedPayload>(); }

  static void append_escaped(std::string_view text, spdlog::memory_buf_t& dest) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t plain = 0;  // start of the bytes not yet copied
    // Ordinary bytes are copied in runs. For "a", line feed, "b", the flush at 1 copies "a", the
    // escape follows, plain becomes 2, and the final flush copies "b".
    auto flush = [&](std::size_t end) { dest.append(text.data() + plain, text.data() + end); };
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // UTF-8 encodes the C1 controls as C2 80 to C2 9F, so the following byte decides; other
      // characters led by C2 pass unchanged.
      const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                      static_cast<unsigned char>(text[i + 1]) <= 0x9F;
      if (c >= 0x20 && c != 0x7F && !c1) continue;
      flush(i);
      if (c1) {
        const auto n = static_cast<unsigned char>(text[i + 1]);
        const char esc[] = {'\\', 'u', '{', hex[n >> 4], hex[n & 15], '}'};
        dest.append(esc, esc + sizeof esc);
        // The second byte is already covered by the escape, so it is skipped and the next run
        // starts after the pair.
        ++i;
      } else if (c == '\n' || c == '\r' || c == '\t') {
        const char esc[] = {'\\', c == '\n' ? 'n' : c == '\r' ? 'r' : 't'};
        dest.append(esc, esc + sizeof esc);
      } else {
        const char esc[] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        dest.append(esc, esc + sizeof esc);
      }
      plain = i + 1;
    }
    flush(text.size());
  }
};

struct State {
  std::mutex mu;
  std::vector<Directive> directives{{"", spdlog::level::info}};
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> console;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  State() { set_console(colour_wanted(), Console::Stdout); }

  // NO_COLOR turns colour off only when it holds a non-empty value.
  static bool colour_wanted() {
    const char* no_color = std::getenv("NO_COLOR");
    return no_color == nullptr || *no_color == '\0';
  }

  void set_console(bool colour, Console where) {
    // The old console must leave the fan-out, or each line would be printed twice. It is null only
    // on the first call, made by the constructor.
    if (console) dist->remove_sink(console);
    if (where == Console::Stderr) {
      console = colour ? std::shared_ptr<spdlog::sinks::sink>(std::make_shared<spdlog::sinks::stderr_color_sink_mt>())
                       : std::make_shared<spdlog::sinks::stderr_sink_mt>();
    } else if (colour) {
      console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    } else {
      console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    }
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The custom flag is registered before the pattern is set, because setting the pattern
    // compiles it and needs the flag to be known by then.
    formatter->add_flag<EscapedPayload>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %*");
    console->set_formatter(std::move(formatter));
    dist->add_sink(console);
  }

  // Reads the directives without locking, so the caller must hold mu. With
  // "warn,ymradb=debug,ymradb::engine=trace", the target "ymradb::engine::x" matches prefixes of
  // length 0, 6 and 14 and gets trace. Without a match the level is info.
  spdlog::level::level_enum level_for(std::string_view target) const {
    spdlog::level::level_enum best = spdlog::level::info;
    size_t best_len = 0;
    bool found = false;
    for (const auto& d : directives) {
      if (!target_matches(target, d.target)) continue;
      // Equal lengths also replace the choice, so a later directive for the same target overrides
      // an earlier one.
      if (!found || d.target.size() >= best_len) {
        best = d.level;
        best_len = d.target.size();
        found = true;
      }
    }
    return best;
  }
};

State& state() {
  static State* s = new State();  // never destroyed: loggers may be used during static teardown
  return *s;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& s = state();
  // Held across both the search and the insertion, so two threads asking for a new target get the
  // same logger.
  std::lock_guard lock(s.mu);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), s.dist);
  logger->set_level(s.level_for(target));
  // Trace is the lowest level, so each line that gets logged is flushed at once.
  logger->flush_on(spdlog::level::trace);
  s.loggers.emplace(std::string(target), logger);
  return logger;
}

bool set_filter(std::string_view text) {
  auto parsed = parse_directives(text);
  // Parsing finishes before the state is touched, which is what leaves the old filter intact on
  // failure.
  if (!parsed) return false;
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.directives = parsed->empty() ? std::vector<Directive>{{"", spdlog::level::info}} : std::move(*parsed);
  // Callers may hold loggers obtained earlier, so their levels are updated in place instead of the
  // loggers being replaced.
  for (auto& [name, logger] : s.loggers) logger->set_level(s.level_for(name));
  return true;
}

void install_from_env(Console where) {
  const char* filter = std::getenv(kFilterEnv);
  // set_filter takes the state's mutex itself, so it has to run before the lock below; std::mutex
  // is not recursive.
  if (filter == nullptr || !set_filter(filter)) set_filter("info");
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.set_console(State::colour_wanted(), where);
}

struct Capture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;
  // Readers are outside the base sink and do not take its mutex, so the records have a lock of
  // their own, shared by the writer, records() and clear().
  mutable std::mutex read_mu;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(read_mu);
    // The log message holds only views of the name and text, so both are copied to outlive the
    // logging call.
    records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                       std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

Capture::Capture() : sink_(std::make_shared<Sink>()) { state().dist->add_sink(sink_); }
// The fan-out holds its own reference to the sink, so without this removal it would go on
// recording after the capture is gone.
Capture::~Capture() { state().dist->remove_sink(sink_); }

std::vector<Record> Capture::records() const {
  std::lock_guard lock(sink_->read_mu);
  return sink_->records;
}

std::vector<Record> Capture::find(std::string_view needle, std::string_view target) const {
  std::vector<Record> out;
  // Searches a copy, so logging can continue meanwhile. The target test is a plain prefix test
  // without the "::" boundary used by the filter.
  for (auto& r : records()) {
    if (r.message.find(needle) != std::string::npos && std::string_view(r.target).starts_with(target)) out.push_back(r);
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(sink_->read_mu);
  sink_->records.clear();
}

}  // namespace ymradb::log
