#include "src/sessions/thumbnails.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "src/imaging/image_encoding.h"
#include "src/sessions/document.h"
#include "src/sessions/history.h"
#include "src/sessions/session_store.h"
#include "ymradb/tree/directory_ops.h"

namespace tessivar::sessions {
namespace {

using Done = std::function<void(const ThumbnailOutcome&)>;

// A decoded capture can take hundreds of MiB: two at a time keep the peak bounded.
constexpr unsigned kThreads = 2;

// Threads start when work waits and none is free, and end after a while without work.
class Pool {
 public:
  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_ < kThreads) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    } else {
      wake_.notify_one();
    }
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, std::chrono::seconds(30), [this] { return !jobs_.empty(); });
      --idle_;
      if (!woken) {
        --threads_;
        return;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

Pool& pool() {
  static auto* p = new Pool;  // never destroyed: its detached threads may outlive static destruction
  return *p;
}

// The makings under way, by database and thumbnail path, with who waits for each.
struct Flights {
  std::mutex mutex;
  std::map<std::pair<const void*, std::string>, std::vector<Done>> waiting;
};

Flights& flights() {
  static auto* f = new Flights;
  return *f;
}

ThumbnailOutcome made(std::vector<std::uint8_t> png) {
  return {ThumbnailOutcome::Kind::Made, std::make_shared<const std::vector<std::uint8_t>>(std::move(png)), {}, {}};
}

ThumbnailOutcome make(const store::Db& db, const ThumbnailJob& job) {
  std::shared_ptr<const std::vector<std::uint8_t>> bytes = job.bytes;
  if (!bytes) {
    if (auto stored = store::read_file(db, job.thumbnail)) return made(std::move(*stored));
    auto image = store::read_file(db, job.image);
    if (!image) return {};
    bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*image));
  }
  auto png = imaging::reencode_png(*bytes, kThumbnailSide);
  bytes.reset();
  if (!png) return {ThumbnailOutcome::Kind::Failed, nullptr, std::move(png.error()), {}};
  auto outcome = made(std::move(*png));
  if (job.session_id.empty()) {
    if (auto r = store::put_file(db, job.thumbnail, *outcome.png, "image/png"); !r) outcome.store_error = r.error().message;
    return outcome;
  }
  // A delete holds the same lock from its first write to its last: the thumbnail lands before it
  // (and goes with the folder) or finds the document gone.
  std::lock_guard lock(document_lock(job.session_id));
  auto document = ymradb::engine::directory_ops::exists(*db, document_path(job.session_id));
  if (!document || !*document) return {};
  if (auto r = store::put_file(db, job.thumbnail, *outcome.png, "image/png"); !r) outcome.store_error = r.error().message;
  return outcome;
}

}  // namespace

void make_thumbnail(const store::Db& db, ThumbnailJob job, std::function<void(const ThumbnailOutcome&)> done) {
  auto key = std::make_pair(static_cast<const void*>(db.get()), job.thumbnail);
  {
    std::lock_guard lock(flights().mutex);
    auto [it, first] = flights().waiting.try_emplace(key);
    it->second.push_back(std::move(done));
    if (!first) return;
  }
  pool().post([db, job = std::move(job), key = std::move(key)] {
    ThumbnailOutcome outcome;
    try {
      outcome = make(db, job);
    } catch (const std::exception& e) {
      outcome = {ThumbnailOutcome::Kind::Panicked, nullptr, e.what(), {}};
    } catch (...) {
      outcome = {ThumbnailOutcome::Kind::Panicked, nullptr, "unknown exception", {}};
    }
    std::vector<Done> waiting;
    {
      std::lock_guard lock(flights().mutex);
      auto it = flights().waiting.find(key);
      waiting = std::move(it->second);
      flights().waiting.erase(it);
    }
    for (auto& d : waiting) d(outcome);
  });
}

}  // namespace tessivar::sessions
