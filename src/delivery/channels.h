#pragma once
// Channels: named in-memory mailboxes, each with at most one listener (a server-sent event
// stream) and a queue of 32 messages. A sender never waits: a message that does not fit is
// dropped. Nothing is stored; a channel lives while its listener does.
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessivar::delivery {

struct ChannelMessage {
  std::string content;
  nlohmann::json meta;  // null when the sender gave none
};

// {"content":...,"meta":...}, compact; "{}" when it cannot be written.
std::string serialize_channel_message(const ChannelMessage& message);

inline constexpr std::size_t kChannelCapacity = 32;

namespace detail {
struct ChannelQueue;
}

// The listener's end of one channel's queue. Dropping it leaves a stale registry entry that the
// next send, list or sweep removes.
class ChannelReceiver {
 public:
  enum class Status { Value, Empty, Closed };
  struct Received {
    Status status = Status::Empty;
    std::optional<ChannelMessage> message;
  };

  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelQueue> queue);
  ~ChannelReceiver();
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;

  // Closed only once the queue is empty and its sender was replaced.
  Received try_recv();
  // One-shot: runs `wake` (at once when something is ready) once a message or the close arrives.
  void set_waker(std::function<void()> wake);

 private:
  void release();
  std::shared_ptr<detail::ChannelQueue> queue_;
};

class ChannelRegistry {
 public:
  struct SendResult {
    std::vector<std::string> delivered;
    std::vector<std::string> missing;
  };

  // A new queue under `name`; an earlier listener's queue is closed (its stream ends once it has
  // read what was queued).
  ChannelReceiver subscribe(const std::string& name);
  // Offers a copy of `message` to every named channel, in order (a name given twice gets two);
  // a full queue drops the copy and still counts as delivered. Then removes stale entries.
  SendResult send(const std::vector<std::string>& names, const ChannelMessage& message);
  // Removes stale entries; the names of the live channels.
  std::vector<std::string> list();

 private:
  void sweep();
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<detail::ChannelQueue>, std::less<>> channels_;
};

}  // namespace tessivar::delivery

namespace tessivar::server {
// The registry as the application state holds it.
using ChannelRegistry = delivery::ChannelRegistry;
}  // namespace tessivar::server
