/*
 * Serves the shared update state and runs checks and applies on blocking tasks. A check answers
 * when it is done; an apply answers at once with a body fed through a queue. The apply task holds
 * the sending end and the response body the receiving end, so dropping the sender ends the answer.
 * The applying flag in the shared status admits one apply at a time.
 */
#include "src/api/update.h"

#include <thread>

#include "src/api/control.h"
#include "src/server/runtime.h"
#include "src/update/check.h"
#include "ymradb/util/log.h"

namespace tessivar::api {

namespace {

server::Response status_answer(const update::UpdateStatus& status) {
  return server::Response::json(200, status.to_json());
}

// The answer's body: every line the apply sends, until every sending end is gone.
class ProgressStream final : public server::StreamBody {
 public:
  explicit ProgressStream(std::shared_ptr<update::ProgressQueue> queue) : queue_(std::move(queue)) {}
  ~ProgressStream() override { queue_->close_receiver(); }

  // Passes wake into the take itself: registered in a separate step afterwards, it could miss a
  // line that arrived in between.
  Poll poll(std::function<void()> wake) override {
    std::string line;
    switch (queue_->try_take(line, std::move(wake))) {
      case update::ProgressQueue::Take::Line: return {State::Ready, std::move(line)};
      case update::ProgressQueue::Take::Empty: return {State::Pending, {}};
      case update::ProgressQueue::Take::Closed: return {State::Done, {}};
    }
    return {State::Done, {}};
  }

 private:
  std::shared_ptr<update::ProgressQueue> queue_;
};

}  // namespace

void get_update_status(const server::AppState& state, server::Request&, server::Responder respond) {
  respond(status_answer(state.update_status->copy()));
}

void check_update(const server::AppState& state, server::Request&, server::Responder respond) {
  // The check waits on the network for up to 10 s: not on a server worker.
  auto status = state.update_status;
  auto env = state.update_installer->env;
  server::Runtime::spawn_blocking([status, env, respond = std::move(respond)] {
    update::check_for_update(*status, env);
    respond(status_answer(status->copy()));
  });
}

void apply_update(const server::AppState& state, server::Request&, server::Responder respond) {
  // One copy serves both the test and the apply, so a check running meanwhile cannot change what
  // gets installed.
  auto copy = state.update_status->copy();
  // Tested before the flag is taken, because a refusal after the exchange would have to clear it
  // again or later applies would keep getting 409.
  if (!copy.available) return respond(server::Response::text(409, std::string(kNoUpdateAvailable)));
  // Two applies at once would write the same staged file.
  if (state.update_status->applying.exchange(true))
    return respond(server::Response::text(409, std::string(kApplyInProgress)));
  auto queue = std::make_shared<update::ProgressQueue>(update::kProgressCapacity);
  // Created before the task starts, so an early poll finds a live sending end and waits instead of
  // ending the answer.
  update::ProgressSender sender(queue);
  server::Runtime::spawn_blocking([state, copy = std::move(copy), sender = std::move(sender)]() mutable {
    update_apply_task(state, std::move(copy), std::move(sender));
  });
  server::Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "application/x-ndjson");
  r.headers.emplace_back("cache-control", "no-cache");
  r.headers.emplace_back("x-accel-buffering", "no");
  r.stream = std::make_shared<ProgressStream>(std::move(queue));
  respond(std::move(r));
}

void update_apply_task(const server::AppState& state, update::UpdateStatus status, update::ProgressSender sender) {
  auto result = update::apply_update(status, sender, *state.update_installer);
  if (!result) {
    sender.send(update::UpdateProgress::error(result.error().description));
    // Free before the answer ends: a client that has read the error may ask again at once.
    state.update_status->applying = false;
    sender.reset();
    return;
  }
  // Lets the stream finish during the wait below, before the server stops. The applying flag stays
  // set here, so another apply requested in that time gets 409.
  sender.reset();
  std::this_thread::sleep_for(kExitAfterApply);
  ymradb::log::get("tessivar::api")->info("update applied — exiting to let relauncher swap in new binary");
  stop_for_request(state, {});
}

}  // namespace tessivar::api
