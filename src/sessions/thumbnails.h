#pragma once
// The making of thumbnails (the image history's and the sessions'): one making per thumbnail at a
// time, and every request for a thumbnail that is being made waits for that making and shares its
// result. The makings run on a pool of a few threads of their own, so any number of first views
// holds at most that many decoded images.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/state/store.h"

namespace tessivar::sessions {

struct ThumbnailJob {
  std::string image;      // the image's path
  std::string thumbnail;  // where its thumbnail is stored
  // Not empty: the image is this session's; its thumbnail is stored under the session's document
  // lock and only while the document exists (never into a session being deleted).
  std::string session_id;
  // The image's bytes when the caller holds them (a save's own task); else they are read, and a
  // thumbnail stored meanwhile is taken as it is.
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

struct ThumbnailOutcome {
  enum class Kind : std::uint8_t { Made, Missing, Failed, Panicked };
  Kind kind = Kind::Missing;
  std::shared_ptr<const std::vector<std::uint8_t>> png;  // Made
  std::string error;                                     // Failed, Panicked: the making's text
  std::optional<std::string> store_error;                // Made but not stored: the store's text
};

// Calls `done` once, on a thread of the pool, with the thumbnail or why there is none.
void make_thumbnail(const store::Db& db, ThumbnailJob job, std::function<void(const ThumbnailOutcome&)> done);

}  // namespace tessivar::sessions
