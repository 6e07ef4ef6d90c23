/*
 * Picks the destinations due in a phase and sends a captured session to each of them.
 * load_phase_destinations joins the stored selection with the stored destinations;
 * dispatch_auto_send then takes the list in order through run(), which looks up the destination's
 * type and calls its runner. A SendResult without a value means success and one with text is the
 * failure, and run() sorts these into the SendOutcome. The senders to a folder, by mail, to a
 * YmraDB server and to channels check their own config first and use the passed screenshot before
 * looking in the store.
 */
#include "src/delivery/auto_send.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "src/delivery/file_delivery.h"
#include "src/delivery/outbound.h"
#include "src/delivery/template.h"
#include "ymradb/util/log.h"

namespace tessivar::delivery::auto_send {

// Stands in when the config has no string "subject"; an empty string there is kept and rendered as
// it is.
const std::string_view DEFAULT_SUBJECT = "Tessivar session: {{ sessionID }}";

// The mail text when the config has no string "template". The doubled backslash in JOIN means that
// the template receives a backslash and an n, not a line break.
const std::string_view DEFAULT_TEMPLATE =
    "I've captured a new screen annotation session for your review.\n"
    "\n"
    "Session ID: {{ sessionID }}\n"
    "Captured: {{ date }}\n"
    "Comments: {{ commentCount }}\n"
    "\n"
    "What's on screen:\n"
    "{{ alternativeDescription }}\n"
    "\n"
    "Comments:\n"
    "{{ comments >> EACH(\"- {{ text }}\") >> JOIN(\"\\n\") }}\n"
    "\n"
    "(See attached screenshot above.)";

// The channel text when the config has no string "template". Lines end only at "\n": neighbouring
// literals without one, as in step 3, join into a single line.
const std::string_view DEFAULT_CHANNEL_TEMPLATE =
    "Hey Claude \u2014 your human just submitted a new Tessivar session.\n"
    "\n"
    "When you receive this message, please:\n"
    "  1. Let your human know you got it and that you're looking into it.\n"
    "  2. Read the full session via the resource URI below before responding.\n"
    "  3. Address whatever the comments/bubbles call out, or proactively help with whatever's on screen if "
    "they're empty.\n"
    "\n"
    "Session ID: {{ sessionID }}\n"
    "Captured: {{ date }}\n"
    "Comments: {{ commentCount }}\n"
    "\n"
    "Full session resource (read this via the MCP resource API for the complete payload, including comments, "
    "bubbles, and focus-region images):\n"
    "  tessivar://session/{{ sessionID }}\n"
    "\n"
    "What's on screen (AI-generated description):\n"
    "{{ alternativeDescription }}\n"
    "\n"
    "On-screen text (OCR):\n"
    "{{ ocrText }}\n"
    "\n"
    "User comments:\n"
    "{{ comments >> EACH(\"- {{ text }}\\n  Image: {{ imageURL }}\") >> JOIN(\"\\n\") }}\n"
    "\n"
    "Screenshot URL: {{ screenshotURL }}";

namespace {

// The screenshot shown at the start of a mail's HTML body.
constexpr std::string_view kEmailImageBlock =
    "<div style=\"margin-bottom: 1rem;\"><img src=\"cid:session-screenshot\" alt=\"Tessivar session screenshot\" "
    "style=\"max-width: 100%; border: 1px solid #ccc; border-radius: 6px;\"></div>";

// The logger is looked up on the first call and kept; initialising a function-local static is
// thread-safe.
std::shared_ptr<spdlog::logger> send_log() {
  static auto l = ymradb::log::get("tessivar::auto_send");
  return l;
}

// Logs a runner's failure as a warning and hands its text (without the log's tag) to the caller.
template <typename... Args>
SendResult failed(fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  send_log()->warn("[auto-send] {}", text);
  // The text converts to a SendResult that holds a value, which run() records as a failure.
  return text;
}

std::int64_t whole_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Gives a pointer into `object`, valid only while that object lives unchanged. A missing key and a
// non-object both give nullptr, but a key holding JSON null gives a real pointer, so callers still
// check the type.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing member and one of another type look the same to callers, so their value_or default
// covers both. An empty string is a value and is returned, which is why some callers test for it
// separately.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  const auto* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

AutoSendPhase phase_of(const nlohmann::json& destination) {
  const auto* type = find_destination_type(string_member(destination, "pluginID").value_or(""));
  // The type's after_enrichment outranks the config: such a destination is Processed even when its
  // send_on says "capture".
  if (type && type->after_enrichment) return AutoSendPhase::Processed;
  const auto* config = member(destination, "pluginConfig");
  // Only the exact text "capture" selects the early phase; a missing send_on, a number or
  // "Capture" falls through to Processed.
  if (config && string_member(*config, "send_on") == "capture") return AutoSendPhase::Capture;
  return AutoSendPhase::Processed;
}

// A stored destination read leniently, as the selection reads it: only "id", "pluginID" and
// "pluginConfig" matter to the runners.
Destination lenient_destination(const nlohmann::json& d) {
  Destination out;
  out.id = string_member(d, "id").value_or("");
  out.name = string_member(d, "name").value_or("");
  out.plugin_id = string_member(d, "pluginID").value_or("");
  // at() throws when the member is missing, so the caller must have checked for pluginConfig
  // first, as load_phase_destinations does.
  out.plugin_config = d.at("pluginConfig");
  // Set without looking at the document, because load_phase_destinations has already dropped
  // entries whose "enabled" is false.
  out.enabled = true;
  return out;
}

// ["a", "b"]
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ", ";
    out += ymradb::json::debug_quote(names[k]);
  }
  return out + "]";
}

// Runs the runner of the destination's type and adds its outcome; a type without a runner (the
// page sends for it) adds nothing.
void run(const Destination& d, const store::Db& db, const std::shared_ptr<server::ChannelRegistry>& channels,
         const std::string& session_id, const nlohmann::json& session,
         const std::optional<std::vector<std::uint8_t>>& screenshot, SendOutcome& outcome) {
  const DestinationType* type = find_destination_type(d.plugin_id);
  // Such a destination ends up in neither list of the outcome, so callers cannot expect the two
  // lists to add up to the number of destinations.
  if (!type || !type->run) {
    send_log()->debug("[auto-send] skipping unsupported plugin: {}", d.plugin_id);
    return;
  }
  // Without a registry, a type that needs one is passed over with no log line and no outcome.
  // Other types go on and may be handed a null channels pointer below.
  if (type->needs_channels && !channels) return;
  SendResult result;
  try {
    result = type->run({db, channels.get(), session_id, session, d.id, d.plugin_config, screenshot});
  } catch (const std::exception& e) {
    // A runner never fails its caller; the next destination is served as usual.
    send_log()->error("[auto-send] destination {} ({}) failed: {}", d.id, d.plugin_id, e.what());
    // Storing the exception's text as the result sends it down the same path as an ordinary
    // failure.
    result = fmt::format("destination {} failed: {}", d.id, e.what());
  }
  // A held value is the failure text, so the test reads the other way round from a success flag.
  // Each runner that was called adds exactly one entry, to one of the two lists.
  if (result) outcome.failed.push_back({d.id, d.name, *result});
  else outcome.delivered.push_back(d.id);
}

}  // namespace

std::string_view phase_text(AutoSendPhase phase) {
  return phase == AutoSendPhase::Capture ? "Capture" : "Processed";
}

// The result follows the order of destinationIDs, not that of the stored destinations: ids "b",
// "a" give b first. An id listed twice is returned twice.
std::vector<Destination> load_phase_destinations(const store::Db& db, std::string_view session_id,
                                                 AutoSendPhase phase) {
  const auto start = std::chrono::steady_clock::now();
  auto doc = store::read_json(db, kAutoSendPath);
  if (!doc) return {};
  // Only a boolean false switches sending off; a missing "enabled" or one of another type leaves
  // it on.
  if (const auto* enabled = member(*doc, "enabled"); enabled && enabled->is_boolean() && !enabled->get<bool>())
    return {};
  std::vector<std::string> ids;
  if (const auto* list = member(*doc, "destinationIDs"); list && list->is_array()) {
    for (const auto& id : *list)
      if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  // With nothing selected, the destinations document is not read at all.
  if (ids.empty()) return {};
  const auto text = phase_text(phase);
  send_log()->debug("[auto-send] phase={} session={} loaded auto-send ids in {} ms", text, session_id,
                    whole_ms(start));

  const auto read_start = std::chrono::steady_clock::now();
  auto stored = store::read_json(db, kDestinationsPath);
  // A missing document or one that is not an array becomes an empty array, so every selected id is
  // then reported as not found.
  const nlohmann::json destinations = stored && stored->is_array() ? std::move(*stored) : nlohmann::json::array();
  send_log()->debug("[auto-send] phase={} session={} loaded destinations in {} ms", text, session_id,
                    whole_ms(read_start));

  std::vector<Destination> out;
  for (const auto& id : ids) {
    const nlohmann::json* found = nullptr;
    for (const auto& d : destinations) {
      // An entry without a string "id" compares as nullopt and matches no id. The first match wins
      // when ids repeat, and `found` points into `destinations`, which stays unchanged until the
      // function returns.
      if (string_member(d, "id") == id) {
        found = &d;
        break;
      }
    }
    if (!found) {
      send_log()->warn("[auto-send] destination id {} not found, skipping", id);
      continue;
    }
    if (const auto* enabled = member(*found, "enabled"); enabled && enabled->is_boolean() && !enabled->get<bool>())
      continue;
    // This check must come before lenient_destination, whose at("pluginConfig") would throw and
    // end the loading of the whole list.
    if (!member(*found, "pluginConfig")) continue;
    if (phase_of(*found) == phase) out.push_back(lenient_destination(*found));
  }
  return out;
}

// The destinations are served one after another, so a slow one delays those behind it. The phase
// is used only for the log line; the list must already be filtered. Arguments taken by value keep
// the session and screenshot alive for the whole call, whatever the caller does with its own.
SendOutcome dispatch_auto_send(std::vector<Destination> destinations, store::Db db,
                        std::shared_ptr<server::ChannelRegistry> channels, std::string session_id,
                        nlohmann::json session, std::optional<std::vector<std::uint8_t>> screenshot,
                        AutoSendPhase phase) {
  SendOutcome outcome;
  for (const auto& d : destinations) {
    send_log()->info("[auto-send] phase={} dispatching dest={} plugin={}", phase_text(phase), d.id, d.plugin_id);
    run(d, db, channels, session_id, session, screenshot, outcome);
  }
  return outcome;
}

// Sends to the given destination without looking at its phase, its enabled flag or the stored
// selection. No screenshot is passed, so a runner that wants one has to fetch it from the store.
SendOutcome dispatch_one(std::string session_id, nlohmann::json session, Destination destination, store::Db db,
                         std::shared_ptr<server::ChannelRegistry> channels) {
  SendOutcome outcome;
  run(destination, db, channels, session_id, session, std::nullopt, outcome);
  return outcome;
}

// Settles folder and template, gets the image, expands the file name and writes last, so a failure
// in an earlier step leaves the folder untouched.
SendResult dispatch_file(const store::Db& db, std::string_view session_id, std::string_view destination_id,
                   const nlohmann::json& plugin_config, const std::optional<std::vector<std::uint8_t>>& screenshot,
                   const ymradb::util::Clock& clock) {
  const auto start = std::chrono::steady_clock::now();
  auto folder = string_member(plugin_config, "path");
  if (!folder || folder->empty()) {
    return failed("file destination {} has no path", destination_id);
  }
  auto tpl = string_member(plugin_config, "template");
  // An empty template counts as missing here, since the text becomes a file name; the mail and
  // channel senders keep an empty one.
  if (!tpl || tpl->empty()) tpl = std::string(kDefaultFileTemplate);

  const auto read_start = std::chrono::steady_clock::now();
  std::optional<std::vector<std::uint8_t>> read;
  if (!screenshot) {
    // The id is checked before it becomes part of a store path. A null db or an invalid id leaves
    // `read` empty and ends in the same "no screenshot.png" failure as a missing file.
    if (db && valid_session_id(session_id))
      read = store::read_file(db, fmt::format("/sessions/{}/screenshot.png", session_id));
    if (!read) {
      return failed("file destination {}: no screenshot.png for {}", destination_id, session_id);
    }
  }
  // One of the two is set by now. `read` is declared outside the block above so that this
  // reference stays valid to the end, without copying the image.
  const auto& png = screenshot ? *screenshot : *read;
  send_log()->debug("[auto-send] file destination {} read screenshot in {} ms ({} bytes)", destination_id,
                    whole_ms(read_start), png.size());

  // The time comes from the passed clock, not from the system directly, so a caller can fix what
  // the name expands to.
  const std::string name = expand_file_name(*tpl, session_id, clock.now_ms());
  const auto write_start = std::chrono::steady_clock::now();
  auto written = write_into_folder(*folder, name, png);
  if (!written) {
    const auto& e = written.error();
    // The two kinds are told apart only for the message: one names the folder step, the other the
    // write.
    if (e.kind == FileWriteError::Kind::Mkdir)
      return failed("file destination {}: mkdir {} failed: {}", destination_id, e.path, e.text);
    return failed("file destination {}: write {} failed: {}", destination_id, e.path, e.text);
  }
  send_log()->debug("[auto-send] file destination {} wrote filesystem file in {} ms", destination_id,
                    whole_ms(write_start));
  send_log()->info("[auto-send] session={} -> dest={} file={} ({} bytes, total {} ms)", session_id, destination_id,
                   *written, png.size(), whole_ms(start));
  return std::nullopt;
}

// Checks the recipient and the server settings before rendering anything, then sends the body in
// two forms, as plain text and inside HTML. Unlike the file and YmraDB senders, it goes ahead
// without a screenshot.
SendResult dispatch_email(const store::Db& db, std::string_view session_id, const nlohmann::json& session,
                    std::string_view destination_id, const nlohmann::json& plugin_config,
                    const std::optional<std::vector<std::uint8_t>>& screenshot, const ymradb::email::SendOptions& options) {
  namespace email = ymradb::email;
  auto to = string_member(plugin_config, "to");
  if (!to || to->empty()) {
    return failed("email destination {} has no `to` recipient", destination_id);
  }
  if (!db) {
    return failed("failed to load email config for {}: {}", destination_id, "no state database");
  }
  auto config = email::EmailConfig::load(*db);
  // The config has two layers: an error here means that loading failed, while an empty optional in
  // the next check means that it worked but no server is set up. Only after both checks may it be
  // dereferenced twice.
  if (!config) {
    return failed("failed to load email config for {}: {}", destination_id, config.error().to_string());
  }
  if (!*config) {
    return failed("email destination {} skipped: no email server configured", destination_id);
  }
  // One context serves both subject and body, so they show the same values.
  const auto context = template_text::build_context(session_id, session);
  const std::string subject =
      template_text::render(string_member(plugin_config, "subject").value_or(std::string(DEFAULT_SUBJECT)), context);
  const std::string body =
      template_text::render(string_member(plugin_config, "template").value_or(std::string(DEFAULT_TEMPLATE)), context);

  std::optional<std::vector<std::uint8_t>> read;
  // A screenshot that cannot be found is no failure: `png` stays null and the mail goes out with
  // neither the attachment nor the image block.
  if (!screenshot && valid_session_id(session_id))
    read = store::read_file(db, fmt::format("/sessions/{}/screenshot.png", session_id));
  const auto* png = screenshot ? &*screenshot : read ? &*read : nullptr;
  std::vector<email::EmailAttachment> attachments;
  std::string html;
  if (png) {
    // "session-screenshot" is the name that the cid: reference in kEmailImageBlock points to;
    // change both together or the picture no longer shows in the body.
    attachments.push_back({"session-screenshot", "image/png", "screenshot.png", *png});
    html = kEmailImageBlock;
  }
  html += "<pre style=\"font-family: ui-monospace, Menlo, monospace; white-space: pre-wrap;\">";
  // The rendered text may hold characters such as "<" from comments or screen text, which would
  // turn into markup unescaped. The pre element keeps its line breaks, and the plain-text part
  // gets `body` unescaped.
  html += template_text::html_escape(body);
  html += "</pre>";

  auto sent = email::email_sender::send_email(**config, *to, subject, html, body, attachments, options);
  if (!sent) {
    return failed("email send failed for {}: {}", destination_id, sent.error());
  }
  send_log()->info("[auto-send] email sent: session={} to={} (with {} attachments)", session_id, *to,
                   attachments.size());
  return std::nullopt;
}

namespace {

// Lets callers append a part that starts with "/" without doubling it: "/a/b//" gives "/a/b", and
// "/" alone gives an empty string.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A path with every segment percent-encoded ("/" kept between them).
std::string encode_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because isalnum is undefined for negative values and the shift
  // below must give an index from 0 to 15. A space (0x20) becomes %20, and "é" in UTF-8 becomes
  // %C3%A9. "%" is not in the kept set, so a path that is already encoded gets encoded again.
  for (unsigned char ch : path) {
    if (std::isalnum(ch) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(ch)) != std::string_view::npos) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string status_text(long status) { return fmt::format("{} {}", status, ymradb::http::reason_phrase(status)); }

}  // namespace

// Takes two requests: the first trades the API key for a token, the second uploads the image with
// that token. The token is not kept, so each call signs in anew. Config, id and screenshot are
// checked first, so an incomplete destination causes no traffic.
SendResult dispatch_ymradb(const store::Db& db, std::string_view session_id, std::string_view destination_id,
                     const nlohmann::json& plugin_config, const std::optional<std::vector<std::uint8_t>>& screenshot,
                     const ymradb::http::Options& options) {
  const std::string server = without_trailing_slashes(string_member(plugin_config, "server_url").value_or(""));
  const std::string api_key = string_member(plugin_config, "api_key").value_or("");
  const std::string base_path =
      without_trailing_slashes(string_member(plugin_config, "base_path").value_or("/tessivar/sessions"));
  // base_path is not tested because it has a default, and an empty one is allowed: "/" is stripped
  // to nothing and the file then lands directly under /files.
  if (server.empty() || api_key.empty()) {
    return failed("YmraDB destination {} has incomplete config", destination_id);
  }
  // The id becomes a path on the remote server: only ids of the one shared shape go out.
  if (!valid_session_id(session_id)) {
    return failed("YmraDB upload error: {}", fmt::format("invalid session id {:?}", std::string(session_id)));
  }
  std::optional<std::vector<std::uint8_t>> read;
  // db may be null here, which is no error as long as the caller passed a screenshot.
  if (!screenshot && db) read = store::read_file(db, fmt::format("/sessions/{}/screenshot.png", session_id));
  const auto* png = screenshot ? &*screenshot : read ? &*read : nullptr;
  if (!png) {
    return failed("YmraDB: missing screenshot for session {}", session_id);
  }

  // The key goes only where the destination names: a name that resolves to this machine is refused.
  ymradb::http::Options guarded = options;
  // A rule already set by the caller is kept. Both requests below must use `guarded`, not
  // `options`, or the rule derived from the server would not apply to them.
  if (!guarded.allow_address) guarded.allow_address = outbound::connection_rule(server);

  ymradb::http::Request auth;
  auth.method = "POST";
  auth.url = server + "/auth/token";
  auth.headers = {{"Content-Type", "application/json"}};
  // Building the body through the JSON library escapes quotes and backslashes in the key. dump()
  // throws on text that is not valid UTF-8; run() turns that into a failed destination.
  auth.body = nlohmann::json{{"api_key", api_key}}.dump();
  auto answer = ymradb::http::perform(auth, guarded);
  // No answer at all is reported apart from an answer with a bad status, which carries the
  // server's own words in the message.
  if (!answer) {
    return failed("YmraDB auth request failed: {}", answer.error().text);
  }
  if (!answer->ok()) {
    return failed("YmraDB auth rejected ({}): {}", status_text(answer->status),
                     ymradb::http::loggable_body(answer->body));
  }
  std::string token;
  try {
    auto parsed = nlohmann::json::parse(answer->body);
    // The type is tested before get(), so valid JSON without a string token gets its own message
    // and only a parse error reaches the catch below.
    if (!parsed.is_object() || !parsed.contains("token") || !parsed["token"].is_string()) {
      return failed("YmraDB auth response missing token");
    }
    token = parsed["token"].get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return failed("YmraDB auth response invalid JSON: {}", e.what());
  }

  ymradb::http::Request upload;
  upload.method = "PUT";
  // With the default base path and an id X, the encoded part is /tessivar/sessions/X.png, placed
  // after /files.
  upload.url = server + "/files" + encode_path(fmt::format("{}/{}.png", base_path, session_id));
  upload.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "image/png"}};
  // Copies the raw image bytes into the body; the range carries the length, so zero bytes inside
  // the image are kept.
  upload.body.assign(png->begin(), png->end());
  auto stored = ymradb::http::perform(upload, guarded);
  if (!stored) return failed("YmraDB upload error: {}", stored.error().text);
  if (!stored->ok())
    return failed("YmraDB upload failed ({}): {}", status_text(stored->status), ymradb::http::loggable_body(stored->body));
  send_log()->info("[auto-send] YmraDB upload ok: session={} -> {}", session_id, ymradb::http::loggable_url(upload.url));
  return std::nullopt;
}

// Renders one message and offers it to all the named channels in a single send. The registry must
// exist, which run() ensures for types marked needs_channels.
SendResult dispatch_channel(server::ChannelRegistry& channels, std::string_view session_id, const nlohmann::json& session,
                      std::string_view destination_id, const nlohmann::json& plugin_config) {
  const std::string mode = string_member(plugin_config, "mode").value_or("channel");
  if (mode != "channel") {
    send_log()->debug("[auto-send] skipping {} (mode={})", destination_id, mode);
    // Another mode is a deliberate skip and no failure: nothing is sent and the caller gets an
    // empty result.
    return std::nullopt;
  }
  std::vector<std::string> names;
  if (const auto* list = member(plugin_config, "channelNames"); list && list->is_array()) {
    // Entries that are not strings are dropped, so a list holding only such entries fails below
    // like an empty one.
    for (const auto& n : *list)
      if (n.is_string()) names.push_back(n.get<std::string>());
  }
  if (names.empty()) {
    return failed("destination {} has no channel names", destination_id);
  }
  const std::string tpl = string_member(plugin_config, "template").value_or(std::string(DEFAULT_CHANNEL_TEMPLATE));
  ChannelMessage message;
  message.content = template_text::render(tpl, template_text::build_context(session_id, session));
  message.meta = nlohmann::json::object();
  message.meta["sessionID"] = session_id;
  auto result = channels.send(names, message);
  send_log()->info("[auto-send] session={} -> dest={} channels={} delivered={} missing={}", session_id,
                   destination_id, quoted_list(names), quoted_list(result.delivered), quoted_list(result.missing));
  // One connected channel is enough for success: with names a and b and only a connected, b shows
  // up just in the log line above. That line already lists the missing names, so this failure is
  // returned without the extra warning that failed() would write.
  if (result.delivered.empty()) return fmt::format("no channel {} is connected", quoted_list(names));
  return std::nullopt;
}

}  // namespace tessivar::delivery::auto_send
