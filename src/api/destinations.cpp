/*
 * Keeps the list of destinations and the automatic-sending settings as JSON documents in the state
 * store, sends sessions and screenshots to destinations, and connects channel subscribers with
 * senders. A change to the list loads the whole document, edits the copy in memory and writes it
 * all back under list_lock; readers take no lock. Secrets go out as a mask and come back as one,
 * so a posted configuration passes through keep_masked_secrets before it is stored. Sending a
 * session answers 202 first, and its outcome is recorded later from a blocking task.
 */
#include "src/api/destinations.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "src/api/caller.h"
#include "src/delivery/auto_send.h"
#include "src/delivery/destination.h"
#include "src/delivery/file_delivery.h"
#include "src/delivery/template.h"
#include "src/security/stored_secrets.h"
#include "src/security/token.h"
#include "src/server/json_body.h"
#include "src/server/query.h"
#include "src/server/runtime.h"
#include "src/server/sse.h"
#include "src/sessions/dispatch.h"
#include "ymradb/util/log.h"

namespace tessivar::api {

namespace {

namespace rj = ymradb::json;
namespace secrets = security::stored_secrets;
using delivery::Destination;
using server::Response;

std::shared_ptr<spdlog::logger> api_log() {
  static auto l = ymradb::log::get("tessivar::api");
  return l;
}

// Takes ordered_json, so members appear in the order they were assigned. Invalid UTF-8, for
// example in a name, is replaced and does not make dump throw.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The overload for plain json, which sorts object keys; the channel list uses it.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- request records ---------------------------------------------------------------------------

std::optional<rj::Error> read_destination_body(const rj::Cursor& c, CreateDestinationRequest& r, std::string_view name) {
  const rj::Field fields[] = {
      json::string_field("name", r.name),
      json::string_field("pluginID", r.plugin_id),
      json::value_field("pluginConfig", rj::Presence::Required, r.plugin_config),
      json::bool_field("enabled", rj::Presence::Required, r.enabled),
  };
  return rj::read_record(c, name, fields);
}

// ---- the destination list ----------------------------------------------------------------------

// Changes of the list are serialised: each holds this lock from its read to its write, so two
// changes never start from the same list and lose one another.
std::mutex& list_lock() {
  static std::mutex m;
  return m;
}

// `error` may be null when the caller has no use for the text; the warning is logged either way.
std::optional<std::vector<Destination>> decode_list(std::string_view path, const std::vector<std::uint8_t>& bytes,
                                                    std::string* error) {
  auto list = delivery::decode_destination_list(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!list) {
    ymradb::log::get("tessivar::store")->warn("corrupt JSON at {}: {}", path, list.error().to_string());
    if (error) *error = list.error().to_string();
    return std::nullopt;
  }
  return std::move(*list);
}

// For readers: absent or unreadable reads as the empty list (the store's warnings are logged).
std::vector<Destination> read_list(state::StateStore& db) {
  auto bytes = db.read_file(delivery::kDestinationsPath);
  if (!bytes) return {};
  // Takes no lock, so a reader sees the list as last written, and a change running at the same
  // time may or may not be in it.
  return decode_list(delivery::kDestinationsPath, *bytes, nullptr).value_or(std::vector<Destination>{});
}

// For changes: a document that exists but cannot be read or decoded is an error, so a change never
// replaces entries it could not read.
std::expected<std::vector<Destination>, Response> read_list_for_change(state::StateStore& db) {
  // Three results are told apart: an unexpected value is a failed read, an empty optional is a
  // document that does not exist, and otherwise there are bytes to decode.
  auto loaded = db.load_file(delivery::kDestinationsPath);
  std::string error;
  if (!loaded) {
    ymradb::log::get("tessivar::store")->warn("failed to read {}: {}", delivery::kDestinationsPath, loaded.error());
    error = loaded.error();
  } else if (!*loaded) {
    // An absent document is the normal state before the first destination is created, so it counts
    // as an empty list and not as an error.
    return std::vector<Destination>{};
  } else if (auto list = decode_list(delivery::kDestinationsPath, **loaded, &error)) {
    return std::move(*list);
  }
  return std::unexpected(Response::text(500, "failed to read destinations: " + error));
}

// Replaces the whole document with `list`. Call it while still holding the list_lock under which
// that list was read, or another change in between is overwritten.
std::expected<void, Response> store_list(state::StateStore& db, const std::vector<Destination>& list) {
  if (auto r = db.put_json(delivery::kDestinationsPath, delivery::to_json(list)); !r)
    return std::unexpected(Response::text(500, "failed to save destinations: " + r.error()));
  return {};
}

// ---- secrets of pluginConfig ---------------------------------------------------------------------

// The secrets of a destination are the members of its pluginConfig, at any depth, whose names mark
// a secret (api_key, a header map's Authorization, auth). Answers show them as the mask, as the
// e-mail configuration does; the pages post the mask back for a secret the user did not retype.
Destination shown(Destination d) {
  // Works on its own copy, taken by value, so the mask cannot slip into the list that is about to
  // be stored.
  d.plugin_config = secrets::masked(d.plugin_config);
  return d;
}

nlohmann::ordered_json shown_json(const std::vector<Destination>& list) {
  std::vector<Destination> out;
  out.reserve(list.size());
  for (const auto& d : list) out.push_back(shown(d));
  return delivery::to_json(out);
}

// A posted mask keeps the stored secret only while the destination still sends where it did: the
// same plug-in and the same value of every member that names a place. A caller that points a
// destination elsewhere must give the secret itself: a mask that would drop a stored secret is
// refused with the text to show (saved silently, the next send would fail for want of it).
// Without a stored secret the mask means no secret (the empty text).
std::optional<std::string> keep_masked_secrets(nlohmann::json& posted, std::string_view plugin_id,
                                               const Destination* stored) {
  const nlohmann::json* before = stored ? &stored->plugin_config : nullptr;
  // The order of the conditions matters: without a stored destination `before` is null, and the
  // first operand keeps it from being dereferenced.
  const bool same_place = stored && stored->plugin_id == plugin_id && secrets::same_places(posted, *before);
  // Changes `posted` in place, so the caller stores the same object afterwards. What comes back is
  // the name of a secret that has to be typed again, or nothing when all masks could be settled.
  if (auto again = secrets::keep_masked(posted, before, same_place))
    return fmt::format("{} must be entered again: the destination no longer sends where it did", *again);
  return std::nullopt;
}

// A random version-4 UUID, lower-case and hyphenated.
std::expected<std::string, std::string> new_uuid() {
  std::uint8_t b[16];
  // A failing random source is passed on as an error; the handler answers 500 and no id is made
  // from an unfilled array.
  if (auto r = security::token::fill_random(b, sizeof b); !r) return std::unexpected(r.error());
  // Puts the version 4 into the upper half of byte 6 and keeps the random lower half: 0xab becomes
  // 0x4b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // Sets the two top bits of byte 8 to the variant 10 and keeps the other six: 0x12 becomes 0x92.
  // The first digit of that group is therefore 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// ---- who may change and use a destination ---------------------------------------------------------

// A destination makes the program write files, send mail and connect to servers: only the pages
// and the plug-in it belongs to may create, change or use one (the token guard has already turned
// away callers without a token). Nothing when `caller` may act for `owner`.
std::optional<Response> refuse_unless_owner(const server::AppState& state, const Caller& caller,
                                            const std::string& owner, std::string_view action) {
  if (may_act_for(state, caller, owner)) return std::nullopt;
  // A caller without a valid token gets the refusal noted when it was identified. The page has
  // passed the check above already, so what follows concerns plug-ins only and plugin_id is
  // filled.
  if (caller.kind == Caller::Kind::Nobody) return Response::text(403, caller.refusal);
  api_log()->warn("[destinations] rejected cross-plugin {}: caller={} owner={}", action, caller.plugin_id, owner);
  return Response::text(403, fmt::format("plugin {} cannot {} {}'s destinations — plugins are scoped to their own namespace",
                                         caller.plugin_id, action, owner));
}

// ---- channels ----------------------------------------------------------------------------------

class ChannelEventStream final : public server::sse::EventStream {
 public:
  ChannelEventStream(std::string name, delivery::ChannelReceiver rx) : name_(std::move(name)), rx_(std::move(rx)) {}

  // Gives out at most one message per call, so a full queue is drained by repeated polls. The
  // number passed along with each frame starts at 1 and counts the messages of this connection,
  // not those of the channel.
  Poll poll(std::function<void()> wake) override {
    if (done_) return {State::Done, {}};
    auto r = rx_.try_recv();
    switch (r.status) {
      case delivery::ChannelReceiver::Status::Value:
        ++counter_;
        return {State::Ready, server::sse::frame({"message", std::to_string(counter_),
                                                  delivery::serialize_channel_message(*r.message)})};
      case delivery::ChannelReceiver::Status::Closed:
        // Remembered so that the closing event is sent once; a later poll ends at the top without
        // touching the receiver again.
        done_ = true;
        api_log()->info("[channels/events] subscriber closed for channel={}", name_);
        return {State::Done, "event: close\n\n"};
      case delivery::ChannelReceiver::Status::Empty:
        break;
    }
    rx_.set_waker(std::move(wake));
    return {State::Pending, {}};
  }

 private:
  std::string name_;
  delivery::ChannelReceiver rx_;
  std::uint64_t counter_ = 0;
  bool done_ = false;
};

}  // namespace

std::optional<rj::Error> read_json(const rj::Cursor& c, CreateDestinationRequest& r) {
  // Creating and updating take the same members. They differ only in the record name handed to the
  // reader.
  return read_destination_body(c, r, "struct CreateDestinationRequest");
}

std::optional<rj::Error> read_json(const rj::Cursor& c, UpdateDestinationRequest& r) {
  return read_destination_body(c, r, "struct UpdateDestinationRequest");
}

std::optional<rj::Error> read_json(const rj::Cursor& c, AutoSendRequest& r) {
  // Set before reading because the member may be left out: a body with just the ids means that
  // automatic sending is on.
  r.enabled = true;
  const rj::Field fields[] = {json::string_list_field("destinationIDs", r.destination_ids),
                              json::bool_field("enabled", rj::Presence::Defaulted, r.enabled)};
  return rj::read_record(c, "struct AutoSendRequest", fields);
}

std::optional<rj::Error> read_json(const rj::Cursor& c, SendToDestinationRequest& r) {
  const rj::Field fields[] = {json::string_field("sessionID", r.session_id)};
  return rj::read_record(c, "struct SendToDestinationRequest", fields);
}

std::optional<rj::Error> read_json(const rj::Cursor& c, DeliverFileRequest& r) {
  const rj::Field fields[] = {json::string_field("session_id", r.session_id), json::string_field("path", r.path),
                              json::optional_string_field("template", r.template_text),
                              json::optional_string_field("destination_id", r.destination_id)};
  return rj::read_record(c, "struct DeliverFileRequest", fields);
}

std::optional<rj::Error> read_json(const rj::Cursor& c, ChannelSendRequest& r) {
  // Null stands for a message sent without meta; it is set before reading since the member may be
  // absent.
  r.meta = nullptr;
  const rj::Field fields[] = {json::string_list_field("names", r.names), json::string_field("content", r.content),
                              json::value_field("meta", rj::Presence::Defaulted, r.meta)};
  return rj::read_record(c, "struct ChannelSendRequest", fields);
}

// Lets a page send a test with headers it only knows as the mask. Returns the response to refuse
// with, or nothing after replacing the masked values in `headers` in place.
std::optional<Response> fill_masked_headers(const server::AppState& state, const server::Request& request,
                                            const std::string& id, const std::string& url,
                                            std::vector<std::pair<std::string, std::string>>& headers) {
  const auto list = read_list(*state.db);
  auto it = std::find_if(list.begin(), list.end(), [&](const Destination& d) { return d.id == id; });
  if (it == list.end()) return Response::text(404, "destination not found: " + id);
  // Using a stored secret counts as sending to the destination, so the caller must be allowed to
  // act for its plug-in before the stored values are compared or filled in.
  if (auto refused = refuse_unless_owner(state, identify_caller(state, request, /*query=*/true), it->plugin_id, "send to"))
    return refused;
  // The posted URL and headers are put into the shape of a pluginConfig, so the comparison and the
  // mask handling of stored configurations work on them unchanged.
  nlohmann::json posted = {{"url", url}, {"headers", nlohmann::json::object()}};
  // An object holds one value per name: if a header is given twice, the later value is the one
  // that is compared and filled.
  for (const auto& [name, value] : headers) posted["headers"][name] = value;
  // Only the URL and the headers are copied from the stored configuration. Its other members have
  // no counterpart in a direct request and are left out of the comparison.
  nlohmann::json stored = nlohmann::json::object();
  if (it->plugin_config.is_object())
    for (const char* key : {"url", "headers"})
      if (auto m = it->plugin_config.find(key); m != it->plugin_config.end()) stored[key] = *m;
  if (auto again = secrets::keep_masked(posted, &stored, secrets::same_places(posted, stored)))
    return Response::text(400, fmt::format("{} must be entered again: the destination no longer sends where it did", *again));
  // Just the headers that arrived as the mask under a secret name are rewritten; the rest keep
  // their posted text, and the order of the list does not change.
  for (auto& [name, value] : headers)
    if (value == secrets::kMask && secrets::is_secret_name(name)) {
      const auto& kept = posted["headers"][name];
      // A stored value that is no string is sent as its JSON text, so the number 42 goes out as
      // "42".
      value = kept.is_string() ? kept.get<std::string>() : kept.dump();
    }
  return std::nullopt;
}

void list_destinations(const server::AppState& state, server::Request&, server::Responder respond) {
  respond(Response::json(200, compact(shown_json(read_list(*state.db)))));
}

void create_destination(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<CreateDestinationRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  const auto caller = identify_caller(state, request, /*query=*/true);
  // Checked against the owner named in the body, since the destination does not exist yet, and
  // before an id is made or the list is read.
  if (auto refused = refuse_unless_owner(state, caller, body->plugin_id, "create")) return respond(std::move(*refused));
  auto id = new_uuid();
  if (!id) return respond(Response::text(500, id.error()));
  // The result is not looked at: with nothing stored there is no secret to lose and so nothing to
  // refuse. The call is made for its effect on the configuration, where a posted mask becomes the
  // empty text.
  keep_masked_secrets(body->plugin_config, body->plugin_id, nullptr);
  // Empties the body by moving from it, so the owner check and the mask handling have to come
  // before this line.
  Destination d{std::move(*id), std::move(body->name), std::move(body->plugin_id), std::move(body->plugin_config),
                body->enabled};
  {
    std::lock_guard lock(list_lock());
    auto list = read_list_for_change(*state.db);
    if (!list) return respond(std::move(list.error()));
    // A copy goes into the list, because `d` is still needed for the log line and the answer once
    // the lock is released.
    list->push_back(d);
    if (auto r = store_list(*state.db, *list); !r) return respond(std::move(r.error()));
  }
  api_log()->info("destination created: {} ({})", d.name, d.id);
  // The answer is the way the caller learns the new id, and it shows secrets as the mask even if
  // they were just posted in clear.
  respond(Response::json(201, compact(delivery::to_json(shown(d)))));
}

void update_destination(const server::AppState& state, server::Request& request, server::Responder respond) {
  const std::string id(request.param("id"));
  auto body = json::decode<UpdateDestinationRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  // Declared outside the locked block so that the log line and the answer can be made after the
  // lock is gone.
  Destination changed;
  {
    std::lock_guard lock(list_lock());
    auto list = read_list_for_change(*state.db);
    if (!list) return respond(std::move(list.error()));
    auto it = std::find_if(list->begin(), list->end(), [&](const Destination& d) { return d.id == id; });
    // Looked up before the owner check, as the present owner is known only from the stored entry.
    if (it == list->end()) return respond(Response::text(404, "destination not found: " + id));
    // Both the plug-in it belongs to and the one it is to belong to.
    const auto caller = identify_caller(state, request, /*query=*/true);
    // Take plug-in "a" as the caller. Giving its own destination to "b" passes the first round and
    // fails the second; claiming one of "b" for itself fails in the first. The page passes both.
    for (const std::string* owner : {&it->plugin_id, &body->plugin_id})
      if (auto refused = refuse_unless_owner(state, caller, *owner, "change")) return respond(std::move(*refused));
    // Has to run before the assignments below: it compares the posted configuration with the entry
    // as stored, and takes the kept secrets from there.
    if (auto refused = keep_masked_secrets(body->plugin_config, body->plugin_id, &*it))
      return respond(Response::text(400, *refused));
    // The id stays that of the entry whatever the body holds. These assignments touch the loaded
    // copy only, so if the write fails the stored list is unchanged.
    it->name = std::move(body->name);
    it->plugin_id = std::move(body->plugin_id);
    it->plugin_config = std::move(body->plugin_config);
    it->enabled = body->enabled;
    changed = *it;
    if (auto r = store_list(*state.db, *list); !r) return respond(std::move(r.error()));
  }
  api_log()->info("destination updated: {} ({})", changed.name, changed.id);
  respond(Response::json(200, compact(delivery::to_json(shown(changed)))));
}

void delete_destination(const server::AppState& state, server::Request& request, server::Responder respond) {
  const std::string id(request.param("id"));
  {
    std::lock_guard lock(list_lock());
    auto list = read_list_for_change(*state.db);
    if (!list) return respond(std::move(list.error()));
    // The number of erased entries tells whether the id existed. With none erased the document is
    // not written again.
    if (std::erase_if(*list, [&](const Destination& d) { return d.id == id; }) == 0)
      return respond(Response::text(404, "destination not found: " + id));
    if (auto r = store_list(*state.db, *list); !r) return respond(std::move(r.error()));
  }
  api_log()->info("destination deleted: {}", id);
  respond(Response::empty(200));
}

void get_auto_send(const server::AppState& state, server::Request&, server::Responder respond) {
  // The answer when nothing is stored or the document does not decode: no ids, and sending off. A
  // corrupt document is logged and does not fail the request.
  delivery::AutoSendResponse answer{{}, false};
  if (auto bytes = state.db->read_file(delivery::kAutoSendPath)) {
    auto doc = delivery::decode_auto_send(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (doc) {
      answer = std::move(*doc);
    } else {
      ymradb::log::get("tessivar::store")->warn("corrupt JSON at {}: {}", delivery::kAutoSendPath, doc.error().to_string());
    }
  }
  respond(Response::json(200, compact(delivery::to_json(answer))));
}

void set_auto_send(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<AutoSendRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  // A plug-in may turn automatic sending on only for its own destinations: every id sent to
  // after this change that was not sent to before must name one of them.
  if (const auto caller = identify_caller(state, request, /*query=*/true); caller.kind == Caller::Kind::Plugin) {
    std::set<std::string> before;
    if (auto bytes = state.db->read_file(delivery::kAutoSendPath)) {
      auto doc = delivery::decode_auto_send(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      // Ids of a list that is switched off do not count as sent to before. Otherwise a plug-in
      // could turn such a list on again together with destinations that are not its own.
      if (doc && doc->enabled) before.insert(doc->destination_ids.begin(), doc->destination_ids.end());
    }
    const auto list = read_list(*state.db);
    // Turning sending off checks nothing, because the loop then runs over an empty list. With {A}
    // active and [A, B] posted, A is passed over and B must belong to the caller.
    for (const auto& id : body->enabled ? body->destination_ids : std::vector<std::string>{}) {
      if (before.contains(id)) continue;
      auto it = std::find_if(list.begin(), list.end(), [&](const Destination& d) { return d.id == id; });
      // An id that matches no destination fails here too, so a plug-in cannot enter an id that has
      // no owner yet.
      if (it != list.end() && it->plugin_id == caller.plugin_id) continue;
      api_log()->warn("[auto-send] rejected list from plugin {}: destination {} is not its own", caller.plugin_id, id);
      return respond(Response::text(
          403, fmt::format("plugin {} cannot turn on automatic sending to destination {} — plugins are scoped to their "
                           "own namespace",
                           caller.plugin_id, id)));
    }
  }
  // Replaces the stored settings as a whole, so ids that are not in the body are dropped. The ids
  // are moved out of the body, which is why the check above comes first.
  delivery::AutoSendResponse doc{std::move(body->destination_ids), body->enabled};
  if (auto r = state.db->put_json(delivery::kAutoSendPath, delivery::to_json(doc)); !r)
    return respond(Response::text(500, "failed to save auto-send config: " + r.error()));
  api_log()->info("auto-send destinations updated");
  respond(Response::empty(200));
}

void send_to_destination(const server::AppState& state, server::Request& request, server::Responder respond) {
  const std::string id(request.param("id"));
  auto body = json::decode<SendToDestinationRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  const std::string& session_id = body->session_id;
  api_log()->info("send requested for destination {} session {}", id, session_id);
  auto list = read_list(*state.db);
  auto it = std::find_if(list.begin(), list.end(), [&](const Destination& d) { return d.id == id; });
  if (it == list.end()) return respond(Response::text(404, fmt::format("destination {} not found", id)));
  // Comes before the session is looked at, so a plug-in asking for a destination of another gets
  // the same 403 whether or not the session exists.
  if (auto refused = refuse_unless_owner(state, identify_caller(state, request, /*query=*/true), it->plugin_id, "send to"))
    return respond(std::move(*refused));
  // The id names a folder of the database: one that would reach outside /sessions/ is refused.
  if (!delivery::valid_session_id(session_id)) return respond(Response::text(400, "invalid session_id"));
  // Read here and not in the task, so that a missing session can still be answered with 404.
  auto session = state.db->read_json(fmt::format("/sessions/{}/session.json", session_id));
  if (!session) return respond(Response::text(404, fmt::format("session {} not found", session_id)));
  // The task outlives this call and the local list, so it takes its own copies. It is mutable
  // because the document and the destination are moved on into the dispatch.
  server::Runtime::spawn_blocking([state, session_id, doc = std::move(*session), destination = *it,
                                   db = state.db->database()]() mutable {
    auto outcome = delivery::auto_send::dispatch_one(session_id, std::move(doc), std::move(destination), db, state.channels);
    // The request has its 202 without waiting for the send, so success or failure is passed on
    // here and does not appear in the answer.
    sessions::record_delivery(state, db, session_id, outcome);
  });
  respond(Response::empty(202));
}

void render_template(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::value(request.body);
  if (!body) return respond(std::move(body.error()));
  // Yields a pointer into `body`, or null when the member is absent or the body is no object. The
  // pointers are used below while `body` is still alive and unchanged.
  auto field = [&](const char* key) -> const nlohmann::json* {
    if (!body->is_object()) return nullptr;
    auto it = body->find(key);
    return it == body->end() ? nullptr : &*it;
  };
  const auto* tpl = field("template");
  const auto* session_id = field("session_id");
  const auto* context = field("context");

  nlohmann::json render_context = nlohmann::json::object();
  // Two ways to a context: without a session id the posted one is used as it stands, whatever its
  // JSON type; with one, the session supplies the base and the posted members are laid over it.
  if (!session_id || !session_id->is_string()) {
    if (context) render_context = *context;
  } else {
    const auto& id = session_id->get_ref<const std::string&>();
    std::optional<nlohmann::json> doc;
    // An id that would reach outside /sessions/ reads as a session without a document.
    if (delivery::valid_session_id(id)) doc = state.db->read_json(fmt::format("/sessions/{}/session.json", id));
    // A session without a document is no error: the context is built from its id and an empty
    // object, so a template can still be previewed.
    render_context = delivery::template_text::build_context(id, doc.value_or(nlohmann::json::object()));
    // Posted members win over those of the session with the same name. A context that is no object
    // has no members to lay over and is ignored here.
    if (context && context->is_object())
      for (const auto& [key, value] : context->items()) render_context[key] = value;
  }
  nlohmann::ordered_json answer;
  // A template that is missing or no string is rendered as the empty text and not refused.
  answer["rendered"] =
      delivery::template_text::render(tpl && tpl->is_string() ? tpl->get_ref<const std::string&>() : "", render_context);
  respond(Response::json(200, compact(answer)));
}

void deliver_file(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<DeliverFileRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  if (body->path.empty()) return respond(Response::text(400, "path is required"));
  if (body->session_id.empty()) return respond(Response::text(400, "session_id is required"));
  // The id becomes part of a store path in the next step, so its form is checked first.
  if (!delivery::valid_session_id(body->session_id)) return respond(Response::text(400, "invalid session_id"));
  auto png = state.db->read_file(fmt::format("/sessions/{}/screenshot.png", body->session_id));
  if (!png) return respond(Response::text(404, fmt::format("no screenshot.png for {}", body->session_id)));
  // An empty template counts as none given, so a cleared input field falls back to the default
  // name.
  const std::string tpl = body->template_text && !body->template_text->empty()
                              ? *body->template_text
                              : std::string(delivery::kDefaultFileTemplate);
  const std::string name = delivery::expand_file_name(tpl, body->session_id, ymradb::util::system_clock()->now_ms());
  auto written = delivery::write_into_folder(body->path, name, *png);
  // Placed before the error answers below so that a failed write is recorded for the session as
  // well. Without a destination id there is nothing to record it under.
  if (body->destination_id && !body->destination_id->empty()) {
    delivery::SendOutcome outcome;
    if (written) outcome.delivered.push_back(*body->destination_id);
    else outcome.failed.push_back({*body->destination_id, "", written.error().text});
    sessions::record_delivery(state, state.db->database(), body->session_id, outcome);
  }
  if (!written) {
    const auto& e = written.error();
    // A bad file name comes from the request and gives a 400; a folder or file that could not be
    // made gives a 500 with the path that failed.
    switch (e.kind) {
      case delivery::FileWriteError::Kind::Name:
        return respond(Response::text(400, fmt::format("invalid file name {}: {}", name, e.text)));
      case delivery::FileWriteError::Kind::Mkdir:
        return respond(Response::text(500, fmt::format("failed to create {}: {}", e.path, e.text)));
      case delivery::FileWriteError::Kind::Write:
        return respond(Response::text(500, fmt::format("failed to write {}: {}", e.path, e.text)));
    }
  }
  api_log()->info("deliver/file: wrote {} bytes to {}", png->size(), *written);
  nlohmann::ordered_json answer;
  answer["written"] = true;
  answer["absolute"] = *written;
  answer["bytes"] = png->size();
  respond(Response::json(200, compact(answer)));
}

void channel_events(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto name = server::required_query_field(request, "name");
  if (!name) return respond(std::move(name.error()));
  api_log()->info(
      "[channels/events] subscriber connected to channel={} \u2014 channel is now visible to /api/v1/channels/list and "
      "will receive /channels/send dispatches under this name",
      *name);
  // Subscribes before the stream is answered. The name is still needed here, so it is moved into
  // the stream only afterwards.
  auto rx = state.channels->subscribe(*name);
  respond(server::sse::stream_response(std::make_shared<ChannelEventStream>(std::move(*name), std::move(rx))));
}

void list_channels(const server::AppState& state, server::Request&, server::Responder respond) {
  respond(Response::json(200, compact(nlohmann::json(state.channels->list()))));
}

void send_to_channels(const server::AppState& state, server::Request& request, server::Responder respond) {
  auto body = json::decode<ChannelSendRequest>(request.body);
  if (!body) return respond(std::move(body.error()));
  auto result = state.channels->send(body->names, delivery::ChannelMessage{std::move(body->content), std::move(body->meta)});
  nlohmann::ordered_json answer;
  answer["delivered"] = result.delivered;
  answer["missing"] = result.missing;
  // A 404 means that no name was reached. With one name in `delivered` and another in `missing`
  // the answer is 200, and the sender has to read `missing` to notice the gap.
  respond(Response::json(result.delivered.empty() ? 404 : 200, compact(answer)));
}

}  // namespace tessivar::api
