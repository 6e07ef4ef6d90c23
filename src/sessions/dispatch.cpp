/*
 * Decides whether a dispatch request is accepted, and carries it out in a background task.
 * accept_dispatch filters repeats through a shared map; dispatch_task then polls the session's
 * document until enrichment appears or time runs out, sends it, and has record_delivery note the
 * result before it stamps dispatched_at. Each update of the document reads it afresh under the
 * session's document lock, so changes made during the slow sending are kept.
 */
#include "src/sessions/dispatch.h"

#include <thread>

#include <fmt/format.h>

#include "src/delivery/auto_send.h"
#include "src/sessions/document.h"
#include "src/sessions/session_store.h"
#include "ymradb/tree/directory_ops.h"

namespace tessivar::sessions {
namespace {

namespace auto_send = delivery::auto_send;
constexpr auto kDedupWindow = std::chrono::seconds(2);

// Null, an empty string, another type or a document that is no object all count as no text.
bool has_text(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return false;
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Either text is enough to end the wait.
bool enriched(const nlohmann::json& doc) { return has_text(doc, "ocr_text") || has_text(doc, "alternative_description"); }

// The document as the task sees it: nothing once the session is gone, {} when it is unreadable.
std::optional<nlohmann::json> current_document(const store::Db& db, const std::string& path) {
  // The existence check runs only after a failed read, to tell a deleted session from an
  // unreadable one. The {} of the latter is not enriched, so dispatch_task keeps polling in case a
  // later read succeeds.
  if (auto doc = store::read_json(db, path)) return doc;
  auto exists = ymradb::engine::directory_ops::exists(*db, path);
  if (exists && !*exists) return std::nullopt;
  return nlohmann::json::object();
}

}  // namespace

void record_delivery(const server::AppState& state, const store::Db& db, const std::string& id,
                     const delivery::SendOutcome& outcome) {
  if (!db || (outcome.failed.empty() && outcome.delivered.empty())) return;
  {
    const std::string path = document_path(id);
    std::lock_guard lock(document_lock(id));
    auto stored = store::read_json(db, path);
    // Leaves the whole function, so a session that is gone gets no failure event either.
    if (!stored || !stored->is_object()) return;
    if (delivery::record_outcome(*stored, outcome, rfc3339_utc(state.clock->now_ms()))) {
      if (auto r = store::put_json(db, path, *stored); !r)
        api_log()->warn("failed to record the sending outcome of {}: {}", id, r.error().message);
    }
  }
  if (!outcome.failed.empty())
    state.session_events.send(server::SessionEvent{server::SessionEvent::Kind::DeliveryFailed, id});
}

std::string format_duration(std::chrono::nanoseconds d) {
  // Negative durations are shown as "0ns".
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  auto with_unit = [](std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
    // The zero padding keeps the fraction's place value: 1,050,000,000 ns leaves 50,000,000,
    // padded to "050000000" and trimmed to "05", giving "1.05s" and not "1.5s".
    std::string f = frac ? fmt::format("{:0{}}", frac, digits) : "";
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
  };
  if (ns >= 1'000'000'000) return with_unit(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_unit(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_unit(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

bool accept_dispatch(const server::AppState& state, const std::string& session_id) {
  const auto now = state.clock->monotonic();
  // Held over both the lookup and the insert, so of two simultaneous calls for one session just
  // one is accepted.
  std::lock_guard lock(state.dispatch_dedup->mutex);
  auto& map = state.dispatch_dedup->value;
  // Dropping old entries of all sessions here also keeps the map small. A suppressed call does not
  // renew the time: of calls at 0, 1.5 and 2.1 s, the first and third are accepted.
  std::erase_if(map, [&](const auto& entry) { return now - entry.second >= kDedupWindow; });
  if (map.contains(session_id)) {
    api_log()->info("[dispatch] suppressing duplicate /dispatch call for {}", session_id);
    return false;
  }
  map.emplace(session_id, now);
  return true;
}

void dispatch_task(const server::AppState& state, store::Db db, std::string id, bool skip_wait) {
  const std::string path = document_path(id);
  std::optional<nlohmann::json> doc;
  if (skip_wait) {
    api_log()->info("[dispatch] {} skip_wait=true — reading current session.json", id);
    doc = current_document(db, path);
  } else {
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + state.dispatch_timing.wait;
    api_log()->info("[dispatch] {} wait_for_enrichment START", id);
    for (;;) {
      // Read before the deadline is checked, so even a zero wait looks once, and the last sleep is
      // followed by one more read.
      doc = current_document(db, path);
      if (!doc || enriched(*doc)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        api_log()->info("[dispatch] enrichment timeout — dispatching without ocr_text/alternative_description");
        break;
      }
      std::this_thread::sleep_for(state.dispatch_timing.poll);
    }
    if (doc)
      api_log()->info("[dispatch] {} wait_for_enrichment END after {}, enriched={}", id,
                      format_duration(std::chrono::steady_clock::now() - start), enriched(*doc));
  }
  // A session deleted in the meantime is not sent, stamped or announced.
  if (!doc) {
    api_log()->info("[dispatch] {} was deleted before sending — nothing dispatched", id);
    return;
  }

  auto destinations = auto_send::load_phase_destinations(db, id, auto_send::AutoSendPhase::Processed);
  // The document is moved away here and must not be used below.
  auto outcome = auto_send::dispatch_auto_send(std::move(destinations), db, state.channels, id, std::move(*doc),
                                               std::nullopt, auto_send::AutoSendPhase::Processed);
  record_delivery(state, db, id, outcome);

  {
    // Taken anew after record_delivery has released it; the fresh read includes the outcome just
    // recorded there.
    std::lock_guard lock(document_lock(id));
    auto stored = store::read_json(db, path);
    if (stored && stored->is_object()) {
      (*stored)["dispatched_at"] = rfc3339_utc(state.clock->now_ms());
      if (auto r = store::put_json(db, path, *stored); !r)
        api_log()->warn("[dispatch] failed to record dispatched_at for {}: {}", id, r.error().message);
    }
  }
  // Comes after the stamp, so listeners can find dispatched_at; it is sent even when the stamp
  // could not be written.
  state.session_events.send(server::SessionEvent{server::SessionEvent::Kind::Dispatched, id});
}

}  // namespace tessivar::sessions
