#pragma once
// A bounded multi-consumer broadcast channel. Every receiver gets each value sent after it
// subscribed, in order; a receiver that falls more than `capacity` values behind loses the oldest
// ones and is told how many on its next receive. Senders never wait. The channel closes for its
// receivers when the last sender is gone (after they have drained what is still held).
//
// Receivers are polled: try_recv() never blocks, and set_waker() registers a one-shot callback
// that runs (on the sending thread) when a value arrives or the channel closes.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tessivar::server {

template <class T>
class Broadcast {
  struct Shared {
    explicit Shared(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> values;     // the newest `capacity` values
    std::uint64_t head = 0;   // sequence number of values.front()
    std::size_t senders = 0;
    std::size_t receivers = 0;
    std::uint64_t next_waker_id = 0;
    std::map<std::uint64_t, std::function<void()>> wakers;

    std::uint64_t tail() const { return head + values.size(); }

    void wake_all(std::unique_lock<std::mutex>& lock) {
      if (wakers.empty()) return;
      auto fns = std::move(wakers);
      wakers.clear();
      lock.unlock();
      for (auto& [id, fn] : fns) fn();
    }
  };

 public:
  enum class Status { Value, Lagged, Empty, Closed };

  struct Received {
    Status status = Status::Empty;
    std::optional<T> value;     // with Status::Value
    std::uint64_t lagged = 0;   // with Status::Lagged: how many values were lost
  };

  class Receiver;

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o) : shared_(o.shared_) { attach(); }
    Sender(Sender&& o) noexcept : shared_(std::move(o.shared_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(shared_, o.shared_);
      return *this;
    }
    ~Sender() { release(); }

    // Returns how many receivers the value reached; 0 means it was dropped (nobody listens).
    std::size_t send(T value) const {
      std::unique_lock lock(shared_->mutex);
      if (shared_->receivers == 0) return 0;
      shared_->values.push_back(std::move(value));
      if (shared_->values.size() > shared_->capacity) {
        shared_->values.pop_front();
        ++shared_->head;
      }
      std::size_t n = shared_->receivers;
      shared_->wake_all(lock);
      return n;
    }

    Receiver subscribe() const { return Receiver(shared_); }

    std::size_t receiver_count() const {
      std::lock_guard lock(shared_->mutex);
      return shared_->receivers;
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) { attach(); }
    void attach() {
      if (!shared_) return;
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
    void release() {
      if (!shared_) return;
      // The lock must end before the last handle does: `lock` is destroyed before `shared`.
      auto shared = std::move(shared_);
      std::unique_lock lock(shared->mutex);
      if (--shared->senders == 0) shared->wake_all(lock);
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : shared_(std::move(o.shared_)), next_(o.next_), waker_(o.waker_) { o.waker_.reset(); }
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        shared_ = std::move(o.shared_);
        next_ = o.next_;
        waker_ = o.waker_;
        o.waker_.reset();
      }
      return *this;
    }
    ~Receiver() { release(); }

    Received try_recv() {
      std::lock_guard lock(shared_->mutex);
      Received r;
      if (next_ < shared_->head) {
        r.status = Status::Lagged;
        r.lagged = shared_->head - next_;
        next_ = shared_->head;
        return r;
      }
      if (next_ < shared_->tail()) {
        r.status = Status::Value;
        r.value = shared_->values[static_cast<std::size_t>(next_ - shared_->head)];
        ++next_;
        return r;
      }
      r.status = shared_->senders == 0 ? Status::Closed : Status::Empty;
      return r;
    }

    // One-shot: `fn` runs when a value is sent or the channel closes. Replaces an earlier waker
    // of this receiver. Runs at once when something is already there to take.
    void set_waker(std::function<void()> fn) {
      std::unique_lock lock(shared_->mutex);
      if (waker_) shared_->wakers.erase(*waker_);
      waker_.reset();
      if (next_ < shared_->tail() || shared_->senders == 0) {
        lock.unlock();
        fn();
        return;
      }
      waker_ = shared_->next_waker_id++;
      shared_->wakers.emplace(*waker_, std::move(fn));
    }

   private:
    friend class Sender;
    explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->receivers;
      next_ = shared_->tail();
    }
    void release() {
      if (!shared_) return;
      auto shared = std::move(shared_);
      std::lock_guard lock(shared->mutex);
      if (waker_) shared->wakers.erase(*waker_);
      waker_.reset();
      --shared->receivers;
    }
    std::shared_ptr<Shared> shared_;
    std::uint64_t next_ = 0;
    std::optional<std::uint64_t> waker_;
  };

  // A new channel; like the runtime's broadcast channels it returns no receiver: subscribe.
  static Sender channel(std::size_t capacity) { return Sender(std::make_shared<Shared>(capacity)); }
};

}  // namespace tessivar::server
