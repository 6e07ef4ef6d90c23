/*
 * Saving an image stores it under a reserved, unused name, then hands the same bytes to two
 * background tasks: one copies it to a folder on disk, the other makes its thumbnail. The caller
 * learns only whether the store took the image; export and thumbnail problems end up in the log.
 * Export reads the settings on each run, fills the name template from local time and writes only
 * if the resulting path stays inside the configured folder.
 */
#include "src/sessions/history.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "src/delivery/file_delivery.h"
#include "src/imaging/image_encoding.h"
#include "src/sessions/document.h"
#include "src/sessions/session_store.h"
#include "src/sessions/thumbnails.h"
#include "ymradb/tree/directory_ops.h"

namespace tessivar::sessions {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kDefaultTemplate = "Screenshot_{date}_{time}.png";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that itself contains the placeholder
  // is not expanded again.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::string local_format(std::int64_t ms, const char* pattern) {
  // Rounds down for times before the epoch too: -1 ms gives (-1 - 999) / 1000 = -1, where plain
  // division would give second 0.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit, which would give an empty string; the patterns
  // used here need 8 and 6 characters.
  std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

bool is_valid_filename(std::string_view name) { return is_plain_id(name); }

std::expected<std::string, Failure> save_screenshot(const server::AppState& state, const store::Db& db,
                                                    std::vector<std::uint8_t> bytes) {
  // Static, so that all calls share one set of held stamps; a reservation per call could not see a
  // parallel save.
  static StampReservation reservation;
  const auto started = Steady::now();
  const std::int64_t now = state.clock->now_ms();
  // The ticket lives until the function returns, past put_file, so the stamp is not freed before
  // its name is stored. Two saves at millisecond 1000 get 1000 and 1001.
  const auto ticket = reservation.reserve(now, [&](std::int64_t ms) {
    auto exists = ymradb::engine::directory_ops::exists(*db, "/screenshots/screenshot-" + utc_stamp(ms) + ".png");
    // A failed lookup counts as free: counted as taken, it would keep reserve stepping for as long
    // as lookups fail.
    return exists && *exists;
  });
  std::string name = "screenshot-" + utc_stamp(ticket.stamp()) + ".png";
  api_log()->info("saving clean screenshot: {}", name);
  if (auto r = store::put_file(db, "/screenshots/" + name, bytes, "image/png"); !r)
    return std::unexpected(Failure{500, "failed to save screenshot: " + r.error().message});
  api_log()->info("screenshot save timing: store latest/raw {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started).count());

  // The bytes may be moved only now that put_file is done with them; the shared pointer keeps them
  // alive until both tasks finish.
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  state.background->spawn([db, shared, now] { export_screenshot(db, *shared, now); });
  state.background->spawn([db, shared, name] {
    thumbnail_task(db, shared, "/screenshots/" + name, "/screenshots/thumbs/" + name);
  });
  return name;
}

std::vector<std::string> list_screenshots(const store::Db& db) {
  // The stamp in a name has fixed-width fields from year down to millisecond, so descending text
  // order is newest first.
  auto names = store::list_dir_entries(db, "/screenshots");
  std::sort(names.begin(), names.end());
  std::reverse(names.begin(), names.end());
  return names;
}

std::optional<fs::path> export_path(const fs::path& folder, std::string_view name_template, std::int64_t ms) {
  std::string name(name_template);
  replace_all(name, "{date}", local_format(ms, "%Y%m%d"));
  replace_all(name, "{time}", local_format(ms, "%H%M%S"));
  replace_all(name, "{timestamp}", rfc3339_local(ms));
  const fs::path relative(name);
  // Joining a rooted path with operator/ can discard the folder altogether, so it is refused
  // before the join.
  if (relative.has_root_path()) return std::nullopt;
  fs::path base = folder.lexically_normal();
  // Drops a trailing separator, "/shots/" becoming "/shots"; the root "/" has no relative part and
  // stays as it is.
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  const fs::path joined = folder / relative;
  // The check works on the path's text alone. With folder "/shots", the template "a/../../x.png"
  // normalizes to "/x.png", which is "../x.png" from the folder and is refused; "{date}/x.png"
  // passes as a subfolder.
  const fs::path inside = joined.lexically_normal().lexically_relative(base);
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  return joined;
}

void export_screenshot(const store::Db& db, const std::vector<std::uint8_t>& bytes, std::int64_t now_ms) {
  auto settings = store::read_json(db, "/config/settings.json");
  if (!settings || !settings->is_object()) return;
  auto folder = settings->find("screenshot_path");
  if (folder == settings->end() || !folder->is_string() || folder->get_ref<const std::string&>().empty()) return;
  auto tmpl = settings->find("screenshot_template");
  std::string name_template =
      tmpl != settings->end() && tmpl->is_string() ? tmpl->get<std::string>() : std::string(kDefaultTemplate);

  const fs::path dir(folder->get<std::string>());
  auto target = export_path(dir, name_template, now_ms);
  if (!target) {
    api_log()->error("failed to export screenshot to {}: the file name template leads outside the folder",
                     (dir / name_template).string());
    return;
  }
  std::error_code ec;
  // The error code keeps this call from throwing; a folder that could not be made shows up as a
  // failure of the write below.
  if (target->has_parent_path()) fs::create_directories(target->parent_path(), ec);
  // A file or link planted at the name is replaced, never written through.
  if (auto written = delivery::replace_file(*target, bytes); !written) {
    api_log()->error("failed to export screenshot to {}: {}", target->string(), std::strerror(written.error()));
    return;
  }
  api_log()->info("screenshot exported to {}", target->string());
}

void thumbnail_task(const store::Db& db, std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                    const std::string& image_path, const std::string& thumb_path) {
  std::promise<ThumbnailOutcome> outcome;
  make_thumbnail(db, {image_path, thumb_path, {}, std::move(bytes)},
                 [&outcome](const ThumbnailOutcome& made) { outcome.set_value(made); });
  // The callback refers to `outcome` on this stack, so the wait keeps it alive until the result
  // arrives, blocking this task meanwhile. The callback must run once only, as a second set_value
  // throws.
  const ThumbnailOutcome made = outcome.get_future().get();
  switch (made.kind) {
    case ThumbnailOutcome::Kind::Made:
      if (made.store_error) api_log()->warn("thumbnail store failed for {}: {}", thumb_path, *made.store_error);
      break;
    case ThumbnailOutcome::Kind::Failed:
      api_log()->warn("thumbnail generation failed for {}: {}", thumb_path, made.error);
      break;
    case ThumbnailOutcome::Kind::Panicked:
      api_log()->warn("thumbnail task panic for {}: {}", thumb_path, made.error);
      break;
    case ThumbnailOutcome::Kind::Missing:
      break;
  }
}

}  // namespace tessivar::sessions
