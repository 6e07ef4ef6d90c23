#pragma once
// The request bodies and query strings of the session and screenshot routes, read strictly: the
// refusal texts (400 for a body that is not JSON, 422 for the wrong shape with the key path of the
// fault, 400 for a query that does not fit) are part of the API.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/json/fields.h"
#include "src/server/http.h"

namespace tessivar::sessions {

struct CommentSubmission {
  std::string text;
  std::string side;
  double focus_x = 0;
  double focus_y = 0;
  double focus_width = 0;
  double focus_height = 0;
  json::BodyText focus_image;  // data URL, a view into the request body
};

struct BubbleSubmission {
  std::string text;
  double target_x = 0;
  double target_y = 0;
};

struct TextSubmission {
  std::string text;
  double x = 0;
  double y = 0;
};

struct EmojiSubmission {
  std::string emoji;
  double x = 0;
  double y = 0;
  std::optional<double> font_size;
};

// The part of the capture a session shows (the Area tool's rectangle), in capture pixels.
struct SessionCrop {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// POST /api/v1/sessions. Its data URLs view the request body, which must outlive the record.
struct SubmitSessionRequest {
  json::BodyText screenshot;                      // data URL
  std::optional<json::BodyText> clean_screenshot; // "cleanScreenshot": a data URL or an image's URL
  std::vector<CommentSubmission> comments;
  std::vector<BubbleSubmission> bubbles;
  std::vector<TextSubmission> texts;
  std::vector<EmojiSubmission> emojis;         // empty when absent
  nlohmann::json canvas_objects;               // "canvasObjects", keys sorted; null when absent
  std::optional<SessionCrop> crop;             // "crop"; none (or null) for the whole capture
};

// POST /api/v1/screenshots. Its data URL views the request body, which must outlive the record.
struct SaveScreenshotRequest {
  json::BodyText screenshot;
};

// POST /api/v1/sessions/{id}/ocr-text
struct SetOcrTextRequest {
  std::string text;
};

// POST /api/v1/sessions/{id}/enrich
struct EnrichRequest {
  nlohmann::json fields = nlohmann::json::object();  // keys sorted, last of a repeated key wins
};

// POST /api/v1/sessions/{id}/dispatch (optional body)
struct DispatchSessionBody {
  bool skip_wait_for_enrichment = false;
};

std::optional<json::Error> read_json(const json::Cursor& c, CommentSubmission& out);
std::optional<json::Error> read_json(const json::Cursor& c, BubbleSubmission& out);
std::optional<json::Error> read_json(const json::Cursor& c, TextSubmission& out);
std::optional<json::Error> read_json(const json::Cursor& c, EmojiSubmission& out);
std::optional<json::Error> read_json(const json::Cursor& c, SessionCrop& out);
std::optional<json::Error> read_json(const json::Cursor& c, SubmitSessionRequest& out);
std::optional<json::Error> read_json(const json::Cursor& c, SaveScreenshotRequest& out);
std::optional<json::Error> read_json(const json::Cursor& c, SetOcrTextRequest& out);
std::optional<json::Error> read_json(const json::Cursor& c, EnrichRequest& out);
std::optional<json::Error> read_json(const json::Cursor& c, DispatchSessionBody& out);

// GET /api/v1/sessions/list
struct ListSessionsQuery {
  std::optional<std::string> since;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

// GET /api/v1/sessions/search
struct SearchSessionsQuery {
  std::optional<std::string> q;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

// The query of a request target (none reads as empty); the refusal is the 400 answer.
std::expected<ListSessionsQuery, server::Response> list_query(const server::Request& request);
std::expected<SearchSessionsQuery, server::Response> search_query(const server::Request& request);

}  // namespace tessivar::sessions
