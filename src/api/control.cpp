/*
 * Answers the control routes by writing what was asked into the shared AppState and raising a
 * signal; the work itself happens elsewhere. Where a request carries a value, the value is stored
 * before the signal is raised, so whoever wakes finds it in place. Values travelling back, the
 * pending edit and the captured hotkey, are taken out under their mutex and handed over once.
 * Shutdown is the exception to answering and leaving: it runs the stop on a blocking thread and
 * ends the process there.
 */
#include "src/api/control.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "src/app/version.h"
#include "src/server/json_body.h"
#include "ymradb/util/log.h"
#include "ymradb/util/text.h"

namespace tessivar::api {

namespace {

std::shared_ptr<spdlog::logger> api_log() {
  static auto l = ymradb::log::get("tessivar::api");
  return l;
}

// Read once: the running executable does not move under the program (an update replaces it and
// exits), and a readlink per request was a third of this route's system calls.
const std::string& executable_path() {
  // A function-local static is initialised once even when several requests arrive together; the
  // later ones wait for the first and then share the string.
  static const std::string path = [] {
    char buf[4096];
    auto n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminator and cuts a long path silently, so a result that fills the whole
    // buffer may be incomplete. It is treated like a failure, and server info then shows an empty
    // path.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::string();
    return std::string(buf, static_cast<std::size_t>(n));
  }();
  return path;
}

struct HideOverlayRequest {
  bool restore_prompt = false;
};
struct EditOverlayRequest {
  std::string session_id;
};
struct SetHotkeyRequest {
  std::string hotkey;
};
struct SetHotkeySuspendedRequest {
  bool suspended = false;
};
struct SetAutostartRequest {
  bool enabled = false;
};

std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, HideOverlayRequest& r) {
  // The only flag here that may be left out; the member's initial false is what an absent one
  // means. The other two flags are Required, so leaving them out is an error.
  const ymradb::json::Field fields[] = {json::bool_field("restorePrompt", json::Presence::Defaulted, r.restore_prompt)};
  return ymradb::json::read_record(c, "struct HideOverlayRequest", fields);
}
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, EditOverlayRequest& r) {
  const ymradb::json::Field fields[] = {json::string_field("sessionID", r.session_id)};
  return ymradb::json::read_record(c, "struct EditOverlayRequest", fields);
}
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, SetHotkeyRequest& r) {
  const ymradb::json::Field fields[] = {json::string_field("hotkey", r.hotkey)};
  return ymradb::json::read_record(c, "struct SetHotkeyRequest", fields);
}
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, SetHotkeySuspendedRequest& r) {
  const ymradb::json::Field fields[] = {json::bool_field("suspended", json::Presence::Required, r.suspended)};
  return ymradb::json::read_record(c, "struct SetHotkeySuspendedRequest", fields);
}
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, SetAutostartRequest& r) {
  const ymradb::json::Field fields[] = {json::bool_field("enabled", json::Presence::Required, r.enabled)};
  return ymradb::json::read_record(c, "struct SetAutostartRequest", fields);
}

std::string json_text(const nlohmann::json& j) {
  // With the replace handler, bytes that are not valid UTF-8 come out as U+FFFD; the default
  // handler would throw from dump instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* bool_text(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string server_info_json(const server::AppState& state) {
  nlohmann::json j;  // generic object: keys in ascending byte order
  j["allowUnsignedPlugins"] = state.allow_unsigned_plugins;
  j["developmentMode"] = state.dev_mode;
  j["executablePath"] = executable_path();
  // An unknown hash is reported as null, so the key is present in every answer.
  j["executableSha256"] = state.executable_sha256 ? nlohmann::json(*state.executable_sha256) : nlohmann::json();
  j["url"] = kServerUrl;
  j["version"] = app::version();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void get_server_info(const server::AppState& state, server::Request&, server::Responder respond) {
  respond(server::Response::json(200, server_info_json(state)));
}

// The order matters: the server is told to shut down before stop_in_order runs, the farewell is
// logged once that has returned, and the exit comes last because nothing after it would run.
void stop_for_request(const server::AppState& state, std::string_view farewell) {
  if (state.shutdown_requested) state.shutdown_requested->notify();
  server::stop_in_order(state);
  if (!farewell.empty()) api_log()->info("{}", farewell);
  state.exit_process(0);
}

void request_shutdown(const server::AppState& state, server::Runtime&, server::Request&, server::Responder respond) {
  api_log()->info("shutdown requested via API");
  // The stop waits for the requests in flight, this one included: not on the thread that answers it.
  server::Runtime::spawn_blocking([state] { stop_for_request(state, "exiting process via shutdown API"); });
  // Answered from this thread while the stop runs on the other. The task holds its own copy of the
  // state, since it can outlive this call.
  respond(server::Response::empty(200));
}

// Filters first and measures afterwards, so removed bytes do not count towards the limit. A text
// of 10 bytes with 3 control characters fits a max of 7 uncut.
std::string sanitize_log_text(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Line breaks and tabs go too, which keeps one client message on one log line.
    if (c < 0x20 || c == 0x7F) continue;
    // C1 controls (U+0080..U+009F) are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      // Steps over the second byte of the pair as well; left behind, it would be a stray
      // continuation byte in the output.
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  if (out.size() > max) {
    // Walks back while the first byte to be dropped is a continuation byte, so no character is
    // split. With max 4, "abcé" is 5 bytes and byte 4 is the second half of "é": the cut moves to
    // 3 and leaves "abc". The ellipsis is appended after the cut, so its three bytes come on top
    // of max.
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
  // Lenient on purpose of the fields, strict on the document: a body that does not parse is
  // refused, but a missing member, one that is not a string, or a body that is no object yields
  // the fallback.
  auto field = [&](const char* key, std::string_view fallback) -> std::string {
    if (body->is_object())
      if (auto it = body->find(key); it != body->end() && it->is_string()) return it->get<std::string>();
    return std::string(fallback);
  };
  std::string level = field("level", "info");
  std::string message = sanitize_log_text(field("message", ""), kClientLogMessageMax);
  std::string source = sanitize_log_text(field("source", "client"), kClientLogSourceMax);
  static auto console = ymradb::log::get("client_console");
  // A level other than "error" or "warn" is logged as info.
  auto lvl = level == "error" ? spdlog::level::err : level == "warn" ? spdlog::level::warn : spdlog::level::info;
  console->log(lvl, "[{}] {}", source, message);
  respond(server::Response::empty(204));
}

void show_overlay(const server::AppState& state, server::Request&, server::Responder respond) {
  state.overlay_show_requested->notify();
  api_log()->info("overlay show+capture requested via API");
  respond(server::Response::empty(202));
}

void hide_overlay(const server::AppState& state, server::Request& request, server::Responder respond) {
  HideOverlayRequest body;
  if (request.header("content-type")) {  // without one there is no body, whatever was sent
    auto decoded = json::decode<HideOverlayRequest>(request.body);
    if (!decoded) return respond(std::move(decoded.error()));
    body = *decoded;
  }
  // Set before the hide signal, so that the woken side can see it. A request without the flag
  // leaves an earlier, still pending one as it is.
  if (body.restore_prompt) state.restore_prompt_pending->store(true);
  state.overlay_hide_requested->notify();
  api_log()->info("overlay hide requested via API (restore_prompt={})", bool_text(body.restore_prompt));
  respond(server::Response::empty(200));
}

void edit_overlay(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<EditOverlayRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  {
    // The block ends the lock before the signal is raised, so a woken reader does not have to wait
    // for this thread. A second edit request replaces an id that nobody has fetched yet.
    std::lock_guard lock(state.pending_edit->mutex);
    state.pending_edit->value = body->session_id;
  }
  state.overlay_edit_requested->notify();
  api_log()->info("overlay edit requested via API for session {}", body->session_id);
  respond(server::Response::empty(200));
}

void get_pending_edit(const server::AppState& state, server::Request&, server::Responder respond) {
  std::optional<std::string> taken;
  {
    std::lock_guard lock(state.pending_edit->mutex);
    // Reading and clearing happen under one lock, so of two simultaneous callers one gets the id
    // and the other gets null.
    taken = std::exchange(state.pending_edit->value, std::nullopt);
  }
  nlohmann::json j;
  j["sessionID"] = taken ? nlohmann::json(*taken) : nlohmann::json();
  respond(server::Response::json(200, json_text(j)));
}

void show_client(const server::AppState& state, server::Request&, server::Responder respond) {
  state.client_show_requested->notify();
  api_log()->info("client window show requested via API");
  respond(server::Response::empty(202));
}

void hide_client_and_capture(const server::AppState& state, server::Runtime& runtime, server::Request&,
                             server::Responder respond) {
  // The monitor counter may be unset; that case is folded into the same error path as a failed
  // enumeration.
  auto count = state.count_monitors ? state.count_monitors()
                                    : std::expected<std::size_t, std::string>(std::unexpected("no screen-capture facility"));
  // Both monitor checks come before the hide signal, so a capture that cannot happen leaves the
  // client window alone.
  if (!count) {
    api_log()->warn("capture requested but monitor enumeration failed: {}", count.error());
    return respond(server::Response::text(503, "Couldn't enumerate monitors: " + count.error()));
  }
  if (*count == 0) {
    api_log()->warn("capture requested but no monitors are connected");
    return respond(server::Response::text(503, "No monitors connected. Wake or reconnect a display and try again."));
  }
  state.client_hide_requested->notify();
  // The timer callback runs after this function has returned, so it owns the responder and a copy
  // of the signal handle and does not touch `state`. The caller gets its 202 only after the delay.
  runtime.post_after(std::chrono::milliseconds(400), [show = state.overlay_show_requested, respond = std::move(respond)] {
    show->notify();
    api_log()->info("client hide + overlay capture requested via API");
    respond(server::Response::empty(202));
  });
}

void set_hotkey(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<SetHotkeyRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  const std::string trimmed(ymradb::util::trim_unicode_space(body->hotkey));
  // A hotkey made of spaces alone is empty after trimming and is refused here. No other check of
  // the text is made before it is stored.
  if (trimmed.empty()) return respond(server::Response::text(400, "hotkey must not be empty"));
  {
    std::lock_guard lock(state.hotkey_string->mutex);
    state.hotkey_string->value = trimmed;
  }
  state.hotkey_changed->notify();
  api_log()->info("hotkey change requested: {}", trimmed);
  respond(server::Response::empty(202));
}

void set_hotkey_suspended(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<SetHotkeySuspendedRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  state.hotkey_record_mode->store(body->suspended);
  // Starting to record drops an earlier capture, so a poll cannot return a key from the previous
  // round. Switching off keeps the value, which can still be fetched afterwards.
  if (body->suspended) {
    std::lock_guard lock(state.captured_hotkey->mutex);
    state.captured_hotkey->value.reset();
  }
  api_log()->info("hotkey capture mode toggled: enabled={}", bool_text(body->suspended));
  respond(server::Response::empty(202));
}

void get_captured_hotkey(const server::AppState& state, server::Request&, server::Responder respond) {
  std::optional<std::string> taken;
  {
    std::lock_guard lock(state.captured_hotkey->mutex);
    // Handed out once, as with the pending edit: a client polling for the key sees null until one
    // is captured, and null again after fetching it.
    taken = std::exchange(state.captured_hotkey->value, std::nullopt);
  }
  nlohmann::json j;
  j["hotkey"] = taken ? nlohmann::json(*taken) : nlohmann::json();
  respond(server::Response::json(200, json_text(j)));
}

void set_autostart(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<SetAutostartRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  // Stored before the signal. Two quick requests leave just the later value, as this is a single
  // flag and not a queue.
  state.autostart_requested->store(body->enabled);
  state.autostart_changed->notify();
  api_log()->info("autostart change requested: enabled={}", bool_text(body->enabled));
  respond(server::Response::empty(202));
}

}  // namespace tessivar::api
