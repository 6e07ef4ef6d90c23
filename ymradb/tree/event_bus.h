#pragma once
// Who acts on the file tree (RequestContext) and where its change notices go (EventBus).
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace ymradb::engine {

struct EngineEvent {
  std::string event_id;    // random UUID v4, lower-case hyphenated
  std::string event_type;  // "entries_created", "entries_deleted", "versions_created"
  std::string user_id;
  std::optional<std::string> extra;
  nlohmann::json payload;  // members kept in key order
  std::int64_t timestamp_ms = 0;
};

// A multi-receiver broadcast channel of events. Every receiver sees every event sent after it
// subscribed, in order; at most kCapacity are kept, and a receiver that falls further behind
// loses the oldest and is told how many.
class EventBus {
 public:
  static constexpr std::size_t kCapacity = 1024;

  struct Lagged {
    std::uint64_t missed;
  };
  struct Empty {};
  using RecvResult = std::variant<EngineEvent, Lagged, Empty>;

  class Receiver {
   public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver();

    // Next event, a lag notice, or Empty when nothing new is there.
    RecvResult try_recv();
    // Like try_recv, but waits up to `timeout` for an event.
    RecvResult recv_for(std::chrono::milliseconds timeout);

   private:
    friend class EventBus;
    Receiver(std::shared_ptr<EventBus> bus, std::uint64_t next) : bus_(std::move(bus)), next_(next) {}
    RecvResult take_locked();
    std::shared_ptr<EventBus> bus_;
    std::uint64_t next_;
  };

  // A fresh bus has no receiver.
  static std::shared_ptr<EventBus> create();

  Receiver subscribe();
  // Sends to every current receiver; with none the event is dropped. Returns the number of
  // receivers that will see it.
  std::size_t send(EngineEvent event);
  std::size_t receiver_count() const;

 private:
  EventBus() = default;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const EngineEvent>> buffer_;  // holds sequence numbers [head_, tail_)
  std::uint64_t head_ = 0;
  std::uint64_t tail_ = 0;
  std::size_t receivers_ = 0;
  std::weak_ptr<EventBus> self_;
};

struct RequestContext {
  std::string user_id;
  std::optional<std::string> api_key_id;
  std::shared_ptr<EventBus> event_bus;

  // The built-in context: user "system", no API key, no bus.
  static RequestContext system() { return RequestContext{"system", std::nullopt, nullptr}; }
};

// What an "entries_created"/"entries_deleted" event says about one file.
struct EntryMetadata {
  std::string path;
  std::string entry_type;  // "file"
  std::optional<std::string> content_type;
  std::uint64_t size = 0;
  std::string hash;  // hex of the first chunk key, "" without chunks
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> previous_hash;

  nlohmann::json to_json() const;
};

// What a "versions_created" event says about one snapshot.
struct VersionInfo {
  std::string name;
  std::optional<std::string> version_type;
  std::string root_hash;
  std::optional<std::int64_t> created_at;

  nlohmann::json to_json() const;
};

// {"entries": [m]} and {"versions": [v]}.
nlohmann::json entries_payload(const nlohmann::json& entry);
nlohmann::json versions_payload(const VersionInfo& v);

namespace directory_ops {
// Publishes an event on the context's bus; without a bus (or receivers) it vanishes. Never fails.
void emit_event(const RequestContext& ctx, std::string event_type, nlohmann::json payload);
}  // namespace directory_ops

}  // namespace ymradb::engine
