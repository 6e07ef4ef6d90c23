/*
 * Runs each state operation on an engine pointer fetched from current() and turns a missing
 * database into an error, nullopt or an empty list. SyncWatch wraps the engine's file I/O and
 * passes sync failures to sync_failed(), which takes the engine out of db_ and starts a thread
 * running reopen(). That thread waits for the old engine's last holder, then installs a new engine
 * or records why there is none. mutex_ guards this hand-over and is released before engine calls,
 * because a failing sync inside one takes it again.
 */
#include "src/app/database_store.h"

#include <thread>

#include <fmt/format.h>

#include "src/app/state_db.h"
#include "ymradb/util/log.h"

namespace tessivar::app {

namespace {

namespace engine = ymradb::engine;

auto logger() { return ymradb::log::get("tessivar::store"); }

}  // namespace

// Hands the engine its files and tells the store of every sync that failed.
class DatabaseStateStore::SyncWatch final : public engine::FileIo {
 public:
  SyncWatch(std::shared_ptr<engine::FileIo> inner, std::weak_ptr<DatabaseStateStore> store, std::uint64_t generation)
      : inner_(std::move(inner)), store_(std::move(store)), generation_(generation) {}

  engine::Result<std::unique_ptr<engine::FileHandle>> open(const std::filesystem::path& path,
                                                           engine::OpenMode mode) override {
    auto h = inner_->open(path, mode);
    if (!h) return h;
    return std::unique_ptr<engine::FileHandle>(std::make_unique<Handle>(std::move(*h), store_, generation_));
  }
  engine::Result<std::unique_ptr<engine::FileMapping>> map(const std::filesystem::path& path) override {
    return inner_->map(path);
  }

 private:
  class Handle final : public engine::FileHandle {
   public:
    Handle(std::unique_ptr<engine::FileHandle> inner, std::weak_ptr<DatabaseStateStore> store, std::uint64_t generation)
        : inner_(std::move(inner)), store_(std::move(store)), generation_(generation) {}
    engine::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
      return inner_->read_at(offset, buf);
    }
    engine::Result<void> write_all_at(std::uint64_t offset, engine::ByteView data) override {
      return inner_->write_all_at(offset, data);
    }
    engine::Result<void> write_all_at_v(std::uint64_t offset, std::span<const engine::ByteView> parts) override {
      return inner_->write_all_at_v(offset, parts);
    }
    // Only the two sync calls report to the store; failed reads and writes go back to the engine
    // alone.
    engine::Result<void> sync() override { return watched(inner_->sync()); }
    engine::Result<void> sync_data() override { return watched(inner_->sync_data()); }
    void start_writeback(std::uint64_t offset, std::uint64_t length) override {
      inner_->start_writeback(offset, length);
    }
    engine::Result<std::uint64_t> length() override { return inner_->length(); }
    engine::Result<void> set_length(std::uint64_t len) override { return inner_->set_length(len); }
    engine::Result<void> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }

   private:
    // Runs inside the engine's own sync call, so the store must return quickly. The result passes
    // through unchanged, and the engine still sees the failure.
    engine::Result<void> watched(engine::Result<void> synced) {
      if (!synced)
        if (auto store = store_.lock()) store->sync_failed(generation_);
      return synced;
    }
    std::unique_ptr<engine::FileHandle> inner_;
    std::weak_ptr<DatabaseStateStore> store_;
    std::uint64_t generation_;
  };

  std::shared_ptr<engine::FileIo> inner_;
  // Weak, because the store owns the engine that is given this I/O: a shared pointer back could
  // keep both alive forever.
  std::weak_ptr<DatabaseStateStore> store_;
  const std::uint64_t generation_;
};

std::expected<std::shared_ptr<DatabaseStateStore>, std::string> DatabaseStateStore::open(
    const Open& first, Reopening reopening, engine::EngineOptions options) {
  // The store must belong to a shared_ptr before watched() runs, or weak_from_this() would be
  // empty and no failed sync would reach it.
  std::shared_ptr<DatabaseStateStore> store(new DatabaseStateStore(std::move(reopening), std::move(options)));
  auto db = first(store->watched(0));
  if (!db) return std::unexpected(std::move(db.error()));
  store->db_ = std::move(*db);
  return store;
}

engine::EngineOptions DatabaseStateStore::watched(std::uint64_t generation) {
  auto o = options_;
  // Wraps the I/O from options_ each time, not the previous watch, so repeated reopens do not
  // stack wrappers.
  o.io = std::make_shared<SyncWatch>(options_.io ? options_.io : engine::posix_file_io(), weak_from_this(), generation);
  return o;
}

void DatabaseStateStore::sync_failed(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // One failure starts one reopen. After engine 0 is replaced, generation_ is 1, so a late failure
  // from a handle of generation 0 is ignored and the new engine stays in place.
  if (!reopening_ || closed_ || reopen_running_ || generation != generation_ || !db_) return;
  reopen_running_ = true;
  // New callers wait for the new engine: the file's lock goes with the last holder of this one.
  failed_ = std::exchange(db_, nullptr);
  // The engine's thread may itself hold the failed engine, so waiting here would block the release
  // it waits for. The captured self keeps the store alive until the detached thread ends.
  std::thread([self = shared_from_this(), generation] { self->reopen(generation); }).detach();
}

void DatabaseStateStore::reopen(std::uint64_t generation) {
  auto log = logger();
  log->warn("a sync of the state database failed; it is opened again once nothing uses it");
  const auto deadline = std::chrono::steady_clock::now() + reopening_->wait_for_holders;
  // failed_ can gain holders during this wait, since current() hands it out after its own timeout.
  // Once expired it cannot come back, which makes the check after the loop final.
  while (!failed_.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::expected<store::Db, std::string> opened = std::unexpected(std::string("the failed database is still in use"));
  // The file is opened only when the old engine is gone; after a timeout the preset error stands
  // and `again` is not called.
  if (failed_.expired()) opened = reopening_->again(watched(generation + 1));
  std::string told;
  {
    std::lock_guard lock(mutex_);
    reopen_running_ = false;
    if (!opened) {
      unusable_ = told = fmt::format(
          "the state database could not be opened again after a failed write ({}); restart Tessivar", opened.error());
    } else if (!closed_) {
      // Engine and generation change together under the lock, so failures reported by the new
      // engine's watch match generation_.
      db_ = std::move(*opened);
      generation_ = generation + 1;
    }
    changed_.notify_all();
  }
  // Logging and the callback run after the lock is released, so the callback may ask the store for
  // unusable() without deadlock.
  if (!opened) {
    log->error("{}", told);
    if (reopening_->unusable) reopening_->unusable(told);
  } else {
    log->info("state database opened again after a failed sync");
  }
}

// The returned pointer counts as a holder: keeping it for long delays a reopen, up to
// wait_for_holders.
store::Db DatabaseStateStore::current() const {
  std::unique_lock lock(mutex_);
  if (reopen_running_)
    changed_.wait_for(lock, reopening_->wait_for_reopen, [this] { return !reopen_running_; });
  // With unusable_ set, db_ is null and callers get the recorded reason.
  if (db_ || unusable_) return db_;
  // Still reopening: the failed engine reads, and refuses writes with its error.
  return failed_.lock();
}

std::optional<std::string> DatabaseStateStore::unusable() const {
  std::lock_guard lock(mutex_);
  return unusable_;
}

std::string DatabaseStateStore::unavailable_text() const {
  // unusable() locks mutex_, which is not recursive, so this must not be called with the lock
  // held.
  return unusable().value_or("state database not available");
}

std::optional<nlohmann::json> DatabaseStateStore::read_json(std::string_view path) {
  auto db = current();
  // A missing database gives nullopt here without a reason; unusable() tells whether a restart is
  // needed.
  return db ? store::read_json(db, path) : std::nullopt;
}

std::expected<void, std::string> DatabaseStateStore::merge_json_doc(std::string_view path,
                                                                    const nlohmann::json& patch) {
  // The local pointer keeps the engine alive through the whole call, even if a sync fails midway
  // and db_ is cleared.
  auto db = current();
  if (!db) return std::unexpected(unavailable_text());
  if (auto r = store::merge_json_doc(db, path, patch); !r) return std::unexpected(r.error().message);
  return {};
}

state::StateStore::Loaded DatabaseStateStore::load_file(std::string_view path) {
  auto db = current();
  if (!db) return std::unexpected(unavailable_text());
  return store::load_file(db, path);
}

std::expected<void, std::string> DatabaseStateStore::put_file(std::string_view path, std::span<const std::uint8_t> bytes,
                                                              std::string_view content_type) {
  auto db = current();
  if (!db) return std::unexpected(unavailable_text());
  if (auto r = store::put_file(db, path, bytes, content_type); !r) return std::unexpected(r.error().message);
  return {};
}

std::vector<std::string> DatabaseStateStore::list_dir(std::string_view path) {
  auto db = current();
  return db ? store::list_dir(db, path) : std::vector<std::string>{};
}

std::expected<void, std::string> DatabaseStateStore::delete_file(std::string_view path) {
  auto db = current();
  if (!db) return std::unexpected(unavailable_text());
  if (auto r = store::delete_file(db, path); !r) return std::unexpected(r.error().message);
  return {};
}

void DatabaseStateStore::shutdown() {
  store::Db db;
  {
    std::unique_lock lock(mutex_);
    // A reopen under way gets a moment: what it opens is closed here, or dropped when it comes later.
    if (reopen_running_) changed_.wait_for(lock, reopening_->wait_for_reopen, [this] { return !reopen_running_; });
    // Set before the close, so a sync that fails during it starts no reopen.
    closed_ = true;
    db = db_ ? db_ : failed_.lock();
  }
  // Outside the lock, because a sync failing in the close calls sync_failed(), which locks mutex_.
  if (db) store::shutdown_state_db(db);
}

}  // namespace tessivar::app
