#include "src/app/state_db.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "ymradb/storage/file_io.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/util/log.h"

namespace tessivar::store {
namespace {

using ymradb::engine::EngineError;
using ymradb::engine::StorageEngine;

auto logger() { return ymradb::log::get("tessivar::store"); }

// Only a broken format or failed integrity check means the file is damaged; anything else (an
// I/O error, a lock, a patch export) is not a reason to move the user's data aside.
bool is_damaged(const EngineError& e) {
  switch (e.kind()) {
    case EngineError::Kind::InvalidMagic:
    case EngineError::Kind::InvalidEntryVersion:
    case EngineError::Kind::InvalidEntryType:
    case EngineError::Kind::InvalidHashAlgorithm:
    case EngineError::Kind::CorruptEntry:
    case EngineError::Kind::UnexpectedEof:
      return true;
    default:
      return false;
  }
}

// Moves `path` to a backup name that no earlier backup has; the name, or the system's error.
std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& path) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  const std::string base = path.string() + ".corrupt." + std::to_string(secs);
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? base : base + "." + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
    if (errno != EEXIST) return std::unexpected(std::system_category().message(errno));
  }
  return std::unexpected(std::string("no free backup name"));
}

void owner_only(const std::filesystem::path& path) { ::chmod(path.c_str(), 0600); }

// A failed open, and whether waiting could mend it. Only the lock of an instance still on its
// way out, or a passing I/O error, goes away; a read-only file system, a denied permission or a
// path that is not what it should be stays as it is however long we wait.
struct OpenFailure {
  std::string message;
  bool lasting = false;
};

bool lasting_errno(int e) { return e == EROFS || e == EACCES || e == EPERM || e == ENOTDIR || e == EISDIR; }
bool lasting(const EngineError& e) { return e.kind() == EngineError::Kind::IoError && lasting_errno(e.os_code()); }

// Hands out read-only handles for the database file, whatever mode the engine asks for; only the
// lock file beside it is opened as asked.
class ReadOnlyFileIo final : public ymradb::engine::FileIo {
 public:
  explicit ReadOnlyFileIo(std::filesystem::path lock_path) : lock_path_(std::move(lock_path)) {}
  ymradb::engine::Result<std::unique_ptr<ymradb::engine::FileHandle>> open(const std::filesystem::path& path,
                                                                           ymradb::engine::OpenMode mode) override {
    using ymradb::engine::OpenMode;
    auto& inner = *ymradb::engine::posix_file_io();
    if (path == lock_path_) return inner.open(path, mode);
    if (mode == OpenMode::CreateNew || mode == OpenMode::CreateOrOpen)
      return std::unexpected(EngineError::io_other("database opened read-only"));
    auto h = inner.open(path, OpenMode::Read);
    if (!h) return h;
    return std::unique_ptr<ymradb::engine::FileHandle>(std::make_unique<Handle>(std::move(*h)));
  }

 private:
  class Handle final : public ymradb::engine::FileHandle {
   public:
    explicit Handle(std::unique_ptr<ymradb::engine::FileHandle> inner) : inner_(std::move(inner)) {}
    ymradb::engine::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
      return inner_->read_at(offset, buf);
    }
    // Rewriting bytes with what the file already holds (the header at close) changes nothing.
    ymradb::engine::Result<void> write_all_at(std::uint64_t offset, ymradb::engine::ByteView data) override {
      std::vector<std::uint8_t> now(data.size());
      if (!inner_->read_exact_at(offset, now) || !std::equal(now.begin(), now.end(), data.begin(), data.end()))
        return refuse();
      return {};
    }
    ymradb::engine::Result<void> sync() override { return {}; }  // nothing was written
    ymradb::engine::Result<std::uint64_t> length() override { return inner_->length(); }
    ymradb::engine::Result<void> set_length(std::uint64_t) override { return refuse(); }
    ymradb::engine::Result<void> try_lock_exclusive() override { return inner_->try_lock_exclusive(); }

   private:
    static ymradb::engine::Result<void> refuse() {
      return std::unexpected(EngineError::io_other("database opened read-only"));
    }
    std::unique_ptr<ymradb::engine::FileHandle> inner_;
  };
  std::filesystem::path lock_path_;
};

std::expected<Db, OpenFailure> open_or_explain(const std::filesystem::path& path,
                                               const ymradb::engine::EngineOptions& options = {}) {
  const auto failed = [](std::string message, bool lasting) { return std::unexpected(OpenFailure{std::move(message), lasting}); };
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return failed(ec.message(), lasting_errno(ec.value()));
  }

  Db db;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    auto created = StorageEngine::create(path, options);
    if (!created) {
      return failed(fmt::format("failed to create state database at {}: {}", path.string(), created.error().to_string()),
                    lasting(created.error()));
    }
    db = std::move(*created);
  } else {
    auto opened = StorageEngine::open(path, options);
    if (opened) {
      db = std::move(*opened);
    } else {
      const std::string text = opened.error().to_string();
      if (text.find("locked by another process") != std::string::npos) {
        return failed(fmt::format("database is locked by another process — will retry: {}", text), false);
      }
      if (!is_damaged(opened.error())) {
        return failed(fmt::format("failed to open state database at {}: {}", path.string(), text), lasting(opened.error()));
      }
      logger()->warn("state database at {} is corrupted ({}), backing up and creating fresh", path.string(), text);
      auto backup = move_aside(path);
      if (!backup) {
        // Nothing is deleted: the damaged file stays for the user (or a later start) to recover.
        logger()->error("failed to back up corrupted database: {}", backup.error());
        return failed(fmt::format("failed to back up corrupted state database at {}: {}", path.string(), backup.error()),
                      false);
      }
      logger()->info("corrupted database backed up to {}", backup->string());
      auto created = StorageEngine::create(path, options);
      if (!created) {
        return failed(fmt::format("failed to recreate state database at {}: {}", path.string(), created.error().to_string()),
                      lasting(created.error()));
      }
      db = std::move(*created);
    }
  }
  owner_only(path);  // it holds mail credentials

  if (auto root = ymradb::engine::directory_ops::ensure_root_directory(*db); !root) {
    return failed(fmt::format("failed to initialize state database root: {}", root.error().to_string()),
                  lasting(root.error()));
  }
  for (std::string_view folder : {"/sessions/", "/snapshots/", "/config/"}) {
    auto exists = ymradb::engine::directory_ops::exists(*db, folder);
    if (exists && *exists) continue;
    if (auto marker = put_json(db, std::string(folder) + "/.keep", nlohmann::json::object()); !marker) {
      return failed(marker.error().message, false);
    }
  }
  // A delete that a crash or a failed write cut short is finished before anyone reads.
  finish_tree_deletes(db);
  return db;
}

}  // namespace

std::expected<Db, std::string> open_state_db(const std::filesystem::path& path,
                                             const ymradb::engine::EngineOptions& options) {
  auto db = open_or_explain(path, options);
  if (!db) return std::unexpected(std::move(db.error().message));
  return std::move(*db);
}

std::expected<Db, std::string> open_state_db_read_only(const std::filesystem::path& path) {
  auto lock_path = path;
  lock_path += ".lock";
  ymradb::engine::EngineOptions options;
  options.io = std::make_shared<ReadOnlyFileIo>(lock_path);
  auto opened = StorageEngine::open(path, options);
  if (!opened) {
    const std::string text = opened.error().to_string();
    if (text.find("locked by another process") != std::string::npos)
      return std::unexpected(fmt::format("database is locked by another process — will retry: {}", text));
    return std::unexpected(fmt::format("failed to open state database at {}: {}", path.string(), text));
  }
  return Db(std::move(*opened));
}

std::expected<Db, std::string> open_state_db_with_retries(const std::filesystem::path& path, const Sleeper& sleep,
                                                          int retries, std::chrono::milliseconds pause) {
  auto result = open_or_explain(path);
  for (int attempt = 1; !result && !result.error().lasting && attempt <= retries; ++attempt) {
    sleep(pause);
    ymradb::log::get("tessivar")->info("retrying database open (attempt {}/10)...", attempt);
    result = open_or_explain(path);
  }
  if (!result) return std::unexpected(std::move(result.error().message));
  return std::move(*result);
}

void shutdown_state_db(const Db& db) {
  auto log = logger();
  log->info("shutting down state database...");
  db->shutdown();
  log->info("state database shut down cleanly");
}

}  // namespace tessivar::store
