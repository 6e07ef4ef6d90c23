#pragma once
// The image history (/screenshots/): saving an entry, its export to the configured folder on disk
// and its thumbnail (/screenshots/thumbs/).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/server/app_state.h"
#include "src/sessions/create.h"
#include "src/state/store.h"

namespace tessivar::sessions {

inline constexpr std::uint32_t kThumbnailSide = 320;

// Stores the bytes as a new entry "screenshot-<UTC stamp>.png" (a name never reused), starts its
// export and its thumbnail in the background, and answers the entry's file name.
std::expected<std::string, Failure> save_screenshot(const server::AppState& state, const store::Db& db,
                                                    std::vector<std::uint8_t> bytes);

// Entry names, newest first (the thumbs folder is not an entry).
std::vector<std::string> list_screenshots(const store::Db& db);

// Names that reach the database through a URL: none holding "/", "\" or "..".
bool is_valid_filename(std::string_view name);

// The export file's path: `folder` joined with the template (default
// "Screenshot_{date}_{time}.png") filled from the local time `ms`. Nothing when the result would
// leave the folder (through "..", an absolute path or a placeholder's value).
std::optional<std::filesystem::path> export_path(const std::filesystem::path& folder, std::string_view name_template,
                                                 std::int64_t ms);

// Writes the bytes into the folder named by the "screenshot_path" setting (nothing without one);
// the outcome is only logged.
void export_screenshot(const store::Db& db, const std::vector<std::uint8_t>& bytes, std::int64_t now_ms);

// Makes the entry's thumbnail from its bytes and stores it (sharing a making already under way,
// make_thumbnail); failures are only logged.
void thumbnail_task(const store::Db& db, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                    const std::string& image_path, const std::string& thumb_path);

}  // namespace tessivar::sessions
