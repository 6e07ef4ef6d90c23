#pragma once
// Headless capture (--snap): one monitor or a region of it to a PNG file, nothing else.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>

#include "src/app/cli.h"
#include "src/platform/platform.h"

namespace tessivar::app {

// "tessivar-snap-<secs>.png" for a clock reading of `unix_secs` (0 before the epoch).
std::string default_snap_name(std::int64_t unix_secs);

// Captures as the options say and writes the PNG; prints the path and a line feed to `out` on
// success. Errors carry the message the process reports after "Error: ". Logging must already be
// installed (to standard error).
std::expected<void, std::string> run_snap(const CliOptions& options, platform::Platform& platform, std::ostream& out,
                                          std::int64_t unix_secs);

}  // namespace tessivar::app
