#pragma once
// The data directory and the state database's path in it.
#include <expected>
#include <filesystem>
#include <string>

#include "src/app/cli.h"

namespace tessivar::app {

// TESSIVAR_DATA_DIR unchanged when set (even empty); otherwise $XDG_DATA_HOME/tessivar, else
// $HOME/.local/share/tessivar, else "tessivar" under the current directory.
std::filesystem::path data_directory(const EnvLookup& env);

// Creates the directory with its missing parents. A directory this call creates gets mode 0700:
// it holds the state database with mail credentials. Failures are left to the database open.
void create_data_directory(const std::filesystem::path& dir);

// Refuses a data directory that another user owns or that group or others may write: whoever can
// write it can plant the trust keys, the lock file or the database the program then trusts. The
// reason, as printed; a directory that does not exist passes (the database open reports it). The
// empty path is the current directory.
std::expected<void, std::string> check_data_directory(const std::filesystem::path& dir);

// Narrows a data directory that group or others may enter or read to 0700 (mode 0750 from an
// older start, say), before anything is created in it: its files are owner-only, but a process of
// another user that opens one in the moment it is created keeps it. The reason, as printed, when
// the mode cannot be changed; a directory that does not exist passes.
std::expected<void, std::string> narrow_data_directory(const std::filesystem::path& dir);

// The state database file in the data directory.
inline std::filesystem::path state_db_path(const std::filesystem::path& dir) { return dir / "tessivar.ymradb"; }

}  // namespace tessivar::app
