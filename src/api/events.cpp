/*
 * Turns two kinds of in-process subscription into server-sent events. A request handler subscribes
 * to a process's two output channels or to the session bus, wraps the receivers in a stream and
 * hands it to the responder. From then on poll() drives the work: a call gives at most one frame,
 * and when nothing is waiting it leaves the wake callback with the receivers and reports Pending.
 * Each stream numbers its own events from 1, so an id means something only within one connection.
 */
#include "src/api/events.h"

#include <random>

#include <nlohmann/json.hpp>

#include "src/api/caller.h"
#include "src/api/processes.h"
#include "src/server/sse.h"

namespace tessivar::api {

namespace {

using server::StreamBody;
using Line = processes::LineChannel;

// The generator is seeded once per thread and then reused, so streams polled on different threads
// share no state and need no lock.
bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng() & 1;
}

// Lines of stdout and stderr are merged in the order the polls find them, which need not be the
// order in which the process wrote them.
class ProcessOutputStream final : public server::sse::EventStream {
 public:
  ProcessOutputStream(Line::Receiver out, Line::Receiver err) {
    channels_[0].rx = std::move(out);
    channels_[0].name = "stdout";
    channels_[1].rx = std::move(err);
    channels_[1].name = "stderr";
  }

  Poll poll(std::function<void()> wake) override {
    if (done_) return {State::Done, {}};
    // Neither channel may starve the other: start with one picked at random each time.
    int first = coin() ? 1 : 0;
    for (int k = 0; k < 2; ++k) {
      // With first = 1 the loop looks at channel 1 and then at (1 + 1) % 2 = 0, so both are tried
      // before the poll gives up.
      auto& ch = channels_[(first + k) % 2];
      if (ch.closed) continue;
      auto r = ch.rx.try_recv();
      switch (r.status) {
        case Line::Status::Value:
          return {State::Ready, event(nlohmann::json{{"line", *r.value}, {"stream", ch.name}})};
        case Line::Status::Lagged:
          return {State::Ready, event(nlohmann::json{{"lagged", r.lagged}, {"stream", ch.name}})};
        case Line::Status::Closed:
          // The break leaves only the switch: the loop goes on to the other channel, which may
          // still hold lines.
          ch.closed = true;
          break;
        case Line::Status::Empty:
          break;
      }
    }
    // The stream ends once both channels have closed, so the other channel's last lines are
    // never cut off; the peer sees one "close".
    if (channels_[0].closed && channels_[1].closed) {
      done_ = true;
      // Lets go of both receivers now rather than when the stream object is destroyed.
      channels_[0].rx = Line::Receiver();
      channels_[1].rx = Line::Receiver();
      return {State::Done, server::sse::frame({"close", std::nullopt, ""})};
    }
    // Either open channel may bring the next event, so each gets its own copy of the callback.
    for (auto& ch : channels_)
      if (!ch.closed) ch.rx.set_waker(wake);
    return {State::Pending, {}};
  }

 private:
  struct Channel {
    Line::Receiver rx;
    const char* name = "";
    bool closed = false;
  };

  std::string event(const nlohmann::json& data) {
    // The number advances before the text is built, so a line that cannot be dumped still uses up
    // an id.
    ++counter_;
    std::string text;
    try {
      text = data.dump();
    } catch (const nlohmann::json::exception&) {
      // A line that is not UTF-8 cannot be written as JSON: the event carries empty data.
    }
    return server::sse::frame({"line", std::to_string(counter_), std::move(text)});
  }

  Channel channels_[2];
  std::uint64_t counter_ = 0;
  bool done_ = false;
};

class SessionEventStream final : public server::sse::EventStream {
 public:
  explicit SessionEventStream(server::SessionEventBus::Receiver rx) : rx_(std::move(rx)) {}

  Poll poll(std::function<void()> wake) override {
    auto r = rx_.try_recv();
    switch (r.status) {
      case server::SessionEventBus::Status::Value:
        return {State::Ready, frame(serialize_session_event(*r.value))};
      case server::SessionEventBus::Status::Lagged:
        // Unlike the process stream, this does not say how many events were lost.
        return {State::Ready, frame(R"({"kind":"refresh"})")};
      case server::SessionEventBus::Status::Closed:
        return {State::Done, {}};
      case server::SessionEventBus::Status::Empty:
        break;
    }
    rx_.set_waker(std::move(wake));
    return {State::Pending, {}};
  }

 private:
  std::string frame(std::string data) {
    ++counter_;
    return server::sse::frame({"message", std::to_string(counter_), std::move(data)});
  }

  server::SessionEventBus::Receiver rx_;
  std::uint64_t counter_ = 0;
};

}  // namespace

std::shared_ptr<StreamBody> process_output_stream(Line::Receiver out, Line::Receiver err) {
  return std::make_shared<ProcessOutputStream>(std::move(out), std::move(err));
}

std::shared_ptr<StreamBody> session_event_stream(server::SessionEventBus::Receiver rx) {
  return std::make_shared<SessionEventStream>(std::move(rx));
}

// The ordered JSON type keeps "kind" ahead of "sessionID" in the output. A kind other than Created
// or Dispatched is written as "delivery-failed".
std::string serialize_session_event(const server::SessionEvent& event) {
  nlohmann::ordered_json j;
  using Kind = server::SessionEvent::Kind;
  j["kind"] = event.kind == Kind::Created ? "created" : event.kind == Kind::Dispatched ? "dispatched" : "delivery-failed";
  j["sessionID"] = event.session_id;
  return j.dump();
}

void process_events(const server::AppState& state, server::Request& request, server::Responder respond) {
  std::string id(request.param("id"));
  auto entry = state.processes->find(id);
  if (!entry) return respond(server::Response::text(404, "no process " + id));
  // A plug-in's process speaks only to that plug-in and the pages (the token may come in the
  // query: event streams cannot set headers).
  if (entry->plugin_id) {
    auto caller = identify_caller(state, request, /*query=*/true);
    if (!may_act_for(state, caller, entry->plugin_id))
      return respond(server::Response::text(
          403, caller.kind == Caller::Kind::Nobody ? caller.refusal : not_owner_refusal(id)));
  }
  // Subscribing comes after the checks, so a refused request never holds a receiver.
  Line::Receiver out = entry->stdout_lines.subscribe();
  Line::Receiver err = entry->stderr_lines.subscribe();
  // The stream needs only the two receivers, so the handler's hold on the entry ends before the
  // response starts.
  entry.reset();
  respond(server::sse::stream_response(process_output_stream(std::move(out), std::move(err))));
}

void session_events(const server::AppState& state, server::Request&, server::Responder respond) {
  respond(server::sse::stream_response(session_event_stream(state.session_events.subscribe())));
}

}  // namespace tessivar::api
