#include "src/app/state_db.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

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

}  // namespace

std::expected<Db, std::string> open_state_db(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }

  Db db;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    auto created = StorageEngine::create(path);
    if (!created) {
      return std::unexpected(
          fmt::format("failed to create state database at {}: {}", path.string(), created.error().to_string()));
    }
    db = std::move(*created);
  } else {
    auto opened = StorageEngine::open(path);
    if (opened) {
      db = std::move(*opened);
    } else {
      const std::string text = opened.error().to_string();
      if (text.find("locked by another process") != std::string::npos) {
        return std::unexpected(fmt::format("database is locked by another process — will retry: {}", text));
      }
      if (!is_damaged(opened.error())) {
        return std::unexpected(fmt::format("failed to open state database at {}: {}", path.string(), text));
      }
      logger()->warn("state database at {} is corrupted ({}), backing up and creating fresh", path.string(), text);
      auto backup = move_aside(path);
      if (!backup) {
        // Nothing is deleted: the damaged file stays for the user (or a later start) to recover.
        logger()->error("failed to back up corrupted database: {}", backup.error());
        return std::unexpected(fmt::format("failed to back up corrupted state database at {}: {}", path.string(),
                                           backup.error()));
      }
      logger()->info("corrupted database backed up to {}", backup->string());
      auto created = StorageEngine::create(path);
      if (!created) {
        return std::unexpected(
            fmt::format("failed to recreate state database at {}: {}", path.string(), created.error().to_string()));
      }
      db = std::move(*created);
    }
  }
  owner_only(path);  // it holds mail credentials

  if (auto root = ymradb::engine::directory_ops::ensure_root_directory(*db); !root) {
    return std::unexpected(fmt::format("failed to initialize state database root: {}", root.error().to_string()));
  }
  for (std::string_view folder : {"/sessions/", "/snapshots/", "/config/"}) {
    auto exists = ymradb::engine::directory_ops::exists(*db, folder);
    if (exists && *exists) continue;
    if (auto marker = put_json(db, std::string(folder) + "/.keep", nlohmann::json::object()); !marker) {
      return std::unexpected(marker.error().message);
    }
  }
  return db;
}

std::expected<Db, std::string> open_state_db_with_retries(const std::filesystem::path& path, const Sleeper& sleep,
                                                          int retries, std::chrono::milliseconds pause) {
  auto result = open_state_db(path);
  for (int attempt = 1; !result && attempt <= retries; ++attempt) {
    sleep(pause);
    ymradb::log::get("tessivar")->info("retrying database open (attempt {}/10)...", attempt);
    result = open_state_db(path);
  }
  return result;
}

void shutdown_state_db(const Db& db) {
  auto log = logger();
  log->info("shutting down state database...");
  db->shutdown();
  log->info("state database shut down cleanly");
}

}  // namespace tessivar::store
