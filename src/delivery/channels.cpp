/*
 * Passes messages from senders to listeners through bounded queues that the registry and a
 * receiver share. Subscribing makes a queue and gives both ends a pointer to it; a send copies the
 * message in, and the receiver takes it out, waiting through a one-shot callback when there is
 * nothing to read. Each end closes by clearing its own flag in the queue. Where both locks are
 * needed, the registry's is taken before the queue's.
 */
#include "src/delivery/channels.h"

#include "ymradb/util/log.h"

namespace tessivar::delivery {

namespace detail {

// The mutex guards all the other members. The queue is freed once both the registry entry and the
// receiver have let go of it.
struct ChannelQueue {
  std::mutex mutex;
  std::deque<ChannelMessage> messages;
  bool sender_open = true;
  bool receiver_open = true;
  std::function<void()> waker;

  // Takes the waker (to be run without the lock held).
  std::function<void()> take_waker() {
    std::function<void()> w;
    std::swap(w, waker);
    return w;
  }
};

}  // namespace detail

namespace {

enum class Offer { Queued, Full, Gone };

Offer offer(detail::ChannelQueue& q, const ChannelMessage& message) {
  std::function<void()> wake;
  {
    std::lock_guard lock(q.mutex);
    if (!q.receiver_open) return Offer::Gone;
    // With 32 messages waiting, the 33rd is refused and the older ones stay.
    if (q.messages.size() >= kChannelCapacity) return Offer::Full;
    q.messages.push_back(message);
    wake = q.take_waker();
  }
  // Run after the queue's lock is released, since the callback may read the queue and would
  // deadlock on it. During a send the registry's lock is still held, so a callback must not call
  // the registry.
  if (wake) wake();
  return Offer::Queued;
}

void close_sender(detail::ChannelQueue& q) {
  std::function<void()> wake;
  {
    std::lock_guard lock(q.mutex);
    q.sender_open = false;
    wake = q.take_waker();
  }
  if (wake) wake();
}

bool receiver_gone(detail::ChannelQueue& q) {
  std::lock_guard lock(q.mutex);
  return !q.receiver_open;
}

}  // namespace

std::string serialize_channel_message(const ChannelMessage& message) {
  nlohmann::ordered_json j;
  j["content"] = message.content;
  j["meta"] = message.meta;
  // dump throws when a string is not valid UTF-8.
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

ChannelReceiver::ChannelReceiver(std::shared_ptr<detail::ChannelQueue> queue) : queue_(std::move(queue)) {}

ChannelReceiver::~ChannelReceiver() { release(); }

ChannelReceiver& ChannelReceiver::operator=(ChannelReceiver&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void ChannelReceiver::release() {
  // A moved-from receiver has no queue, so its destructor does nothing.
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_open = false;
  queue_->messages.clear();
  queue_->waker = nullptr;
}

ChannelReceiver::Received ChannelReceiver::try_recv() {
  if (!queue_) return {Status::Closed, std::nullopt};
  std::lock_guard lock(queue_->mutex);
  if (!queue_->messages.empty()) {
    Received r{Status::Value, std::move(queue_->messages.front())};
    queue_->messages.pop_front();
    return r;
  }
  // Looked at only after the messages, so what was queued before the close is still read.
  return {queue_->sender_open ? Status::Empty : Status::Closed, std::nullopt};
}

void ChannelReceiver::set_waker(std::function<void()> wake) {
  if (!queue_) return wake();
  std::unique_lock lock(queue_->mutex);
  // Checked and stored under one lock: a message arriving in between would otherwise find no
  // callback and leave the listener asleep.
  if (!queue_->messages.empty() || !queue_->sender_open) {
    lock.unlock();
    wake();
    return;
  }
  queue_->waker = std::move(wake);
}

ChannelReceiver ChannelRegistry::subscribe(const std::string& name) {
  auto queue = std::make_shared<detail::ChannelQueue>();
  std::shared_ptr<detail::ChannelQueue> replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = channels_[name];
    replaced = std::exchange(slot, queue);
  }
  // Outside the registry's lock, because this wakes the old listener, which may then use the
  // registry.
  if (replaced) close_sender(*replaced);
  return ChannelReceiver(std::move(queue));
}

ChannelRegistry::SendResult ChannelRegistry::send(const std::vector<std::string>& names, const ChannelMessage& message) {
  SendResult result;
  std::lock_guard lock(mutex_);
  for (const auto& name : names) {
    auto it = channels_.find(name);
    if (it == channels_.end()) {
      result.missing.push_back(name);
      continue;
    }
    switch (offer(*it->second, message)) {
      case Offer::Queued:
        result.delivered.push_back(name);
        break;
      case Offer::Full:
        ymradb::log::get("tessivar::channels")->warn("channel {} queue full; dropping event", name);
        result.delivered.push_back(name);
        break;
      case Offer::Gone:
        result.missing.push_back(name);
        break;
    }
  }
  sweep();
  return result;
}

std::vector<std::string> ChannelRegistry::list() {
  std::lock_guard lock(mutex_);
  sweep();
  std::vector<std::string> names;
  names.reserve(channels_.size());
  for (const auto& [name, queue] : channels_) names.push_back(name);
  return names;
}

// The caller must hold mutex_; each queue's own lock is taken inside.
void ChannelRegistry::sweep() {
  std::erase_if(channels_, [](const auto& entry) { return receiver_gone(*entry.second); });
}

}  // namespace tessivar::delivery
