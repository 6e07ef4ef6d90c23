#pragma once
// Opening and closing the state database.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "src/state/store.h"
#include "ymradb/storage/storage_engine.h"

namespace tessivar::store {

// Opens the database at `path`, creating it (and its parent folders) when missing. A file whose
// format or integrity is broken is moved aside to "<path>.corrupt.<secs>" (".<n>" appended when
// that name is taken) and replaced by a new database; a lock held elsewhere, an I/O error or a
// failed move fails the open and leaves the file alone. Afterwards /sessions/, /snapshots/ and
// /config/ exist, and the folder deletes that were cut short are finished. The file is made
// readable by its owner only. `options` reach the engine (tests hand it their own file I/O).
std::expected<Db, std::string> open_state_db(const std::filesystem::path& path,
                                             const ymradb::engine::EngineOptions& options = {});

// Opens an existing database for reading only: nothing is created, moved or written (the
// database file itself is opened read-only; only its lock file is taken). A damaged file, or one
// that would need repair before it can be read, fails with the engine's text. A lock held
// elsewhere fails with "database is locked by another process — will retry: {}".
std::expected<Db, std::string> open_state_db_read_only(const std::filesystem::path& path);

// Up to `retries` more attempts after a failed first one, `pause` apart, logging
// "retrying database open (attempt {}/10)..." on target tessivar before each; the last error when
// every attempt failed. A failure that waiting cannot mend (a read-only file system, a denied
// permission, a path that is not a folder) is not tried again.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
std::expected<Db, std::string> open_state_db_with_retries(const std::filesystem::path& path, const Sleeper& sleep,
                                                          int retries = 10,
                                                          std::chrono::milliseconds pause = std::chrono::milliseconds(500));

// Flushes the database; failures are only logged. Safe to call more than once.
void shutdown_state_db(const Db& db);

}  // namespace tessivar::store
