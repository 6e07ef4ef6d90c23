#pragma once
// A submit's screenshot decoded and stored while its body still arrives. The body is megabytes of
// base64 that come over tens of milliseconds; decoding, hashing and writing its content chunks
// meanwhile leaves the request, once the last byte is in, little but naming them and syncing
// (the writeback of the chunks has started as they were written).
//
// It is a head start only. The request is still read whole and strictly; the screenshot decoded
// here is taken only when it is the very text that reading found for "screenshot", else the text
// is decoded as before. The chunks written are content no file names (what a crash before a
// session's file leaves anyway): a store of the session's file takes them over, and whatever it
// did not take goes back to the free space when the watcher ends (give_back), by the engine's
// release rules (free once a commit covering the release is durable).
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/server/buffer_pool.h"
#include "src/server/http.h"
#include "src/state/store.h"

namespace tessivar::sessions {

class ArrivingScreenshot final : public server::BodyWatcher {
 public:
  // `body_size`: the declared length (the decoded bytes take at most three quarters of it).
  ArrivingScreenshot(store::Db db, std::shared_ptr<server::BufferPool> buffers, std::size_t body_size);
  ~ArrivingScreenshot() override;

  // Hands the bytes to the watcher's own thread, so the server's thread goes on reading.
  void arrived(std::string_view so_far) override;

  // The decoded screenshot when `text` (a view into the body) is the text decoded here, whole and
  // without a fault; nothing otherwise. Waits for the work on what has arrived.
  std::optional<std::span<const std::uint8_t>> decoded(std::string_view text);
  // The keys of the decoded screenshot's chunks in order, once decoded() has given it.
  std::span<const std::vector<std::uint8_t>> chunk_keys() const { return keys_; }
  // Gives back the chunks written here that no file has taken since. Waits for the work first.
  void give_back();

 private:
  enum class Stage { Seeking, Prefix, Data, Done, Off };
  void work();
  void finish();
  void look(std::string_view so_far);
  void decode(std::string_view so_far);
  bool append(std::string_view quads);
  void store_full_chunks(bool last);
  void stop();
  void release_written();

  store::Db db_;
  server::PooledBuffer out_;
  std::size_t body_size_;
  Stage stage_ = Stage::Seeking;
  const char* body_ = nullptr;
  std::size_t seen_ = 0;       // body bytes looked at while seeking
  std::size_t value_ = 0;      // where the string's text begins
  std::size_t next_ = 0;       // the first base64 symbol not decoded yet
  std::size_t end_ = 0;        // the closing quote
  std::size_t decoded_ = 0;    // bytes in out_
  std::size_t stored_ = 0;     // of them, written as chunks
  std::vector<std::vector<std::uint8_t>> keys_;     // of every chunk decoded, in order
  std::vector<std::vector<std::uint8_t>> written_;  // keys of the chunks written here

  // What the server's thread has handed over, for the watcher's thread.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string_view handed_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace tessivar::sessions
