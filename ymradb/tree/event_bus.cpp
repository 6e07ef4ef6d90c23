/*
 * Broadcasts change events through one bounded queue and builds the JSON they carry. Events are
 * numbered in sequence: the queue holds numbers head_ up to tail_, and each receiver keeps only
 * the number it reads next. The bus mutex guards the queue, the numbers and the receiver count.
 * emit_event stamps an event and passes it to send, which wakes the receivers waiting in recv_for.
 */
#include "ymradb/tree/event_bus.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "ymradb/util/clock.h"

namespace ymradb::engine {

std::shared_ptr<EventBus> EventBus::create() {
  std::shared_ptr<EventBus> bus(new EventBus());
  // The weak self-reference lets subscribe give a receiver shared ownership of the bus without the
  // bus keeping itself alive.
  bus->self_ = bus;
  return bus;
}

EventBus::Receiver EventBus::subscribe() {
  std::lock_guard lock(mu_);
  ++receivers_;
  return Receiver(self_.lock(), tail_);
}

std::size_t EventBus::send(EngineEvent event) {
  std::size_t n = 0;
  {
    std::lock_guard lock(mu_);
    if (receivers_ == 0) return 0;
    buffer_.push_back(std::make_shared<const EngineEvent>(std::move(event)));
    ++tail_;
    // The 1025th queued event pushes out number 0 and head_ becomes 1, so a receiver still at 0
    // gets Lagged{1} and resumes at 1.
    if (buffer_.size() > kCapacity) {
      buffer_.pop_front();
      ++head_;
    }
    n = receivers_;
  }
  cv_.notify_all();
  return n;
}

std::size_t EventBus::receiver_count() const {
  std::lock_guard lock(mu_);
  return receivers_;
}

// The moved-from receiver keeps a null bus_, which its destructor skips, so receivers_ drops once
// per subscription.
EventBus::Receiver::Receiver(Receiver&& o) noexcept : bus_(std::move(o.bus_)), next_(o.next_) {}

EventBus::Receiver::~Receiver() {
  if (!bus_) return;
  // The lock is released before the member bus_ is destroyed, so the mutex still exists at unlock
  // even if this was the last owner.
  std::lock_guard lock(bus_->mu_);
  --bus_->receivers_;
}

// The caller must hold the bus mutex.
EventBus::RecvResult EventBus::Receiver::take_locked() {
  if (next_ < bus_->head_) {
    std::uint64_t missed = bus_->head_ - next_;
    next_ = bus_->head_;
    return Lagged{missed};
  }
  if (next_ >= bus_->tail_) return Empty{};
  EngineEvent copy = *bus_->buffer_[next_ - bus_->head_];
  ++next_;
  return copy;
}

EventBus::RecvResult EventBus::Receiver::try_recv() {
  std::lock_guard lock(bus_->mu_);
  return take_locked();
}

EventBus::RecvResult EventBus::Receiver::recv_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(bus_->mu_);
  bus_->cv_.wait_for(lock, timeout, [&] { return next_ < bus_->head_ || next_ < bus_->tail_; });
  return take_locked();
}

nlohmann::json EntryMetadata::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["path"] = path;
  j["entry_type"] = entry_type;
  // A missing content type is written as null, while a missing previous_hash leaves its key out.
  j["content_type"] = content_type ? nlohmann::json(*content_type) : nlohmann::json(nullptr);
  j["size"] = size;
  j["hash"] = hash;
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  if (previous_hash) j["previous_hash"] = *previous_hash;
  return j;
}

nlohmann::json VersionInfo::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["name"] = name;
  j["version_type"] = version_type ? nlohmann::json(*version_type) : nlohmann::json(nullptr);
  j["root_hash"] = root_hash;
  if (created_at) j["created_at"] = *created_at;
  return j;
}

nlohmann::json entries_payload(const nlohmann::json& entry) {
  nlohmann::json j = nlohmann::json::object();
  j["entries"] = nlohmann::json::array({entry});
  return j;
}

nlohmann::json versions_payload(const VersionInfo& v) {
  nlohmann::json j = nlohmann::json::object();
  j["versions"] = nlohmann::json::array({v.to_json()});
  return j;
}

namespace directory_ops {

void emit_event(const RequestContext& ctx, std::string event_type, nlohmann::json payload) {
  if (!ctx.event_bus) return;
  EngineEvent ev;
  // One generator per thread, because a shared one would need a lock.
  thread_local boost::uuids::random_generator gen;
  ev.event_id = boost::uuids::to_string(gen());
  ev.event_type = std::move(event_type);
  ev.user_id = ctx.user_id;
  ev.payload = std::move(payload);
  ev.timestamp_ms = util::system_clock()->now_ms();
  ctx.event_bus->send(std::move(ev));
}

}  // namespace directory_ops
}  // namespace ymradb::engine
