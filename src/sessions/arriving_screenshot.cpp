#include "src/sessions/arriving_screenshot.h"

#include <algorithm>
#include <cstring>

#include <pthread.h>

#include "src/sessions/document.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/path_keys.h"

namespace tessivar::sessions {
namespace {

// The field as the pages' JSON.stringify writes it. Another spelling (blanks, escapes) is read as
// before, without a head start.
constexpr std::string_view kField = R"("screenshot":")";
// How far into the text its data URL's "," may lie.
constexpr std::size_t kPrefixLimit = 256;

}  // namespace

ArrivingScreenshot::ArrivingScreenshot(store::Db db, std::shared_ptr<server::BufferPool> buffers,
                                       std::size_t body_size)
    : db_(std::move(db)), out_(std::move(buffers), 0), body_size_(body_size) {}

ArrivingScreenshot::~ArrivingScreenshot() { give_back(); }

void ArrivingScreenshot::arrived(std::string_view so_far) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  handed_ = so_far;
  if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
  wake_.notify_one();
}

// Looks at the newest bytes handed over until the end is called.
void ArrivingScreenshot::work() {
  ::pthread_setname_np(::pthread_self(), "submit-watch");
  std::size_t done = 0;
  for (;;) {
    std::string_view next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return ended_ || handed_.size() > done; });
      if (handed_.size() == done) return;  // ended, and nothing new
      next = handed_;
    }
    done = next.size();
    try {
      look(next);
    } catch (const std::exception&) {
      stop();  // only a head start: the body is read as before
    }
  }
}

void ArrivingScreenshot::finish() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ArrivingScreenshot::give_back() {
  finish();
  release_written();
}

void ArrivingScreenshot::stop() {
  stage_ = Stage::Off;
  release_written();
}

void ArrivingScreenshot::release_written() {
  if (written_.empty()) return;
  db_->release_chunks(written_);
  written_.clear();
}

void ArrivingScreenshot::look(std::string_view so_far) {
  body_ = so_far.data();
  if (stage_ == Stage::Seeking) {
    const std::size_t from = seen_ >= kField.size() ? seen_ - (kField.size() - 1) : 0;
    const auto at = so_far.find(kField, from);
    seen_ = so_far.size();
    if (at == std::string_view::npos) return;
    value_ = at + kField.size();
    stage_ = Stage::Prefix;
  }
  if (stage_ == Stage::Prefix) {
    const auto head = so_far.substr(value_, std::min(kPrefixLimit, so_far.size() - value_));
    const auto comma = head.find(',');
    const auto other = head.find_first_of("\"\\");
    if (other != std::string_view::npos && (comma == std::string_view::npos || other < comma)) return stop();
    if (comma == std::string_view::npos) {
      if (head.size() == kPrefixLimit) stop();
      return;
    }
    next_ = value_ + comma + 1;
    auto& room = out_.room_for(body_size_ / 4 * 3 + 3);
    room.resize_and_overwrite(room.capacity(), [](char*, std::size_t n) { return n; });
    stage_ = Stage::Data;
  }
  if (stage_ == Stage::Data) decode(so_far);
}

// Decodes the whole quads that have come, the last one held back while it may be the padded end;
// at the closing quote, the rest, as the text's end.
void ArrivingScreenshot::decode(std::string_view so_far) {
  std::string_view fresh = so_far.substr(next_);
  std::size_t whole = fresh.size() / 4 * 4;
  if (whole >= 4 && std::memchr(fresh.data() + whole - 4, '=', 4)) whole -= 4;
  if (whole > 0 && append(fresh.substr(0, whole))) {
    next_ += whole;
    store_full_chunks(false);
    return;
  }
  // A symbol that is not base64: the closing quote, or a fault the strict reading will name.
  const auto quote = fresh.find('"');
  if (quote == std::string_view::npos) {
    if (whole == 0) return;  // too little yet
    return stop();
  }
  const auto tail = fresh.substr(0, quote);
  if (tail.find('\\') != std::string_view::npos || !append(tail)) return stop();
  end_ = next_ + quote;
  next_ = end_;
  stage_ = Stage::Done;
  store_full_chunks(true);
}

bool ArrivingScreenshot::append(std::string_view quads) {
  auto& out = out_.bytes();
  if (decoded_ + quads.size() / 4 * 3 + 3 > out.size()) return false;
  auto n = decode_base64(quads, reinterpret_cast<std::uint8_t*>(out.data()) + decoded_);
  if (!n) return false;
  decoded_ += *n;
  return true;
}

// Writes each whole chunk (and with `last` the rest) as the store of the file will cut it. A chunk
// already stored is left alone; one that cannot be written ends the head start.
void ArrivingScreenshot::store_full_chunks(bool last) {
  namespace eng = ymradb::engine;
  constexpr std::size_t kChunk = eng::directory_ops::kChunkSize;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(out_.bytes().data());
  while (decoded_ - stored_ >= kChunk || (last && decoded_ > stored_)) {
    const eng::ByteView slice(bytes + stored_, std::min(kChunk, decoded_ - stored_));
    auto key = eng::directory_ops::chunk_hash(slice, db_->hash_algorithm());
    if (!key) return stop();
    keys_.push_back(*key);
    // A chunk this image repeats is written once, and not taken (taking keeps it for good).
    const bool again = std::find(written_.begin(), written_.end(), *key) != written_.end();
    if (!again && !db_->take_chunk(*key)) {
      if (!db_->store_entry(eng::EntryType::Chunk, *key, slice, 0, 0, /*releasable=*/true)) return stop();
      written_.push_back(std::move(*key));
    }
    stored_ += slice.size();
  }
}

std::optional<std::span<const std::uint8_t>> ArrivingScreenshot::decoded(std::string_view text) {
  finish();
  if (stage_ != Stage::Done || text.data() != body_ + value_ || text.size() != end_ - value_) return std::nullopt;
  return std::span(reinterpret_cast<const std::uint8_t*>(out_.bytes().data()), decoded_);
}

}  // namespace tessivar::sessions
