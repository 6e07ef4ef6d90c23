#include "src/api/control.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "src/app/version.h"
#include "src/json/body.h"
#include "ymradb/util/log.h"

namespace tessivar::api {

namespace {

std::shared_ptr<spdlog::logger> api_log() {
  static auto l = ymradb::log::get("tessivar::api");
  return l;
}

// Asked of the operating system at every request (one readlink, no stat).
std::string executable_path() {
  char buf[4096];
  auto n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string server_info_json(const server::AppState& state) {
  nlohmann::json j;  // generic object: keys in ascending byte order
  j["allowUnsignedPlugins"] = state.allow_unsigned_plugins;
  j["developmentMode"] = state.dev_mode;
  j["executablePath"] = executable_path();
  j["executableSha256"] = state.executable_sha256 ? nlohmann::json(*state.executable_sha256) : nlohmann::json();
  j["url"] = kServerUrl;
  j["version"] = app::version();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void get_server_info(const server::AppState& state, server::Request&, server::Responder respond) {
  respond(server::Response::json(200, server_info_json(state)));
}

void begin_orderly_stop(const server::AppState& state) {
  state.db->shutdown();
  if (state.shutdown_requested) state.shutdown_requested->notify();
}

void request_shutdown(const server::AppState& state, server::Runtime& runtime, server::Request&,
                      server::Responder respond) {
  api_log()->info("shutdown requested via API");
  begin_orderly_stop(state);
  auto exit = state.exit_process;
  runtime.post_after(std::chrono::milliseconds(100), [exit] {
    api_log()->info("exiting process via shutdown API");
    exit(0);
  });
  respond(server::Response::empty(200));
}

std::string sanitize_log_text(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // C1 controls (U+0080..U+009F) are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  if (out.size() > max) {
    std::size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "…";
  }
  return out;
}

void debug_log(const server::AppState&, server::Request& request, server::Responder respond) {
  auto body = json::value(request.body);
  if (!body) return respond(std::move(body.error()));
  auto field = [&](const char* key, std::string_view fallback) -> std::string {
    if (body->is_object())
      if (auto it = body->find(key); it != body->end() && it->is_string()) return it->get<std::string>();
    return std::string(fallback);
  };
  std::string level = field("level", "info");
  std::string message = sanitize_log_text(field("message", ""), kClientLogMessageMax);
  std::string source = sanitize_log_text(field("source", "client"), kClientLogSourceMax);
  static auto console = ymradb::log::get("client_console");
  auto lvl = level == "error" ? spdlog::level::err : level == "warn" ? spdlog::level::warn : spdlog::level::info;
  console->log(lvl, "[{}] {}", source, message);
  respond(server::Response::empty(204));
}

}  // namespace tessivar::api
