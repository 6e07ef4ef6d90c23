#pragma once
// The session document (/sessions/<id>/session.json) as creation builds it, the decoding of the
// submitted images, and the time texts of ids, names and stamps.
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/sessions/requests.h"

namespace tessivar::sessions {

// What follows the first "," (or the whole text) as strict standard base64: canonical "="
// padding, no blanks, no stray low bits. The error reads "base64 decode error: ...".
std::expected<std::vector<std::uint8_t>, std::string> decode_data_url(std::string_view text);
// The same into `out` (its capacity reused, nothing zero-filled first); the error text, or nothing
// when `out` holds the decoded bytes.
std::optional<std::string> decode_data_url_into(std::string_view text, std::string& out);
// The same over the text itself: the bytes are written from where its base64 begins (four symbols
// make three bytes, so no write reaches a symbol not yet read), and the text is gone. A text that
// lies in its caller's buffer (the request body) needs no memory of its own.
std::expected<std::span<const std::uint8_t>, std::string> decode_data_url_in_place(std::span<char> text);

// Strict standard base64 (no data URL prefix) into `out`, which holds in.size() / 4 * 3 + 3
// bytes: the number written, or the fault. A text of whole quads without "=" decodes as the same
// quads do inside a longer text, so a text may be decoded piece by piece as it comes.
std::expected<std::size_t, std::string> decode_base64(std::string_view in, std::uint8_t* out);

nlohmann::json comments_to_json(const std::vector<CommentSubmission>& comments);
nlohmann::json bubbles_to_json(const std::vector<BubbleSubmission>& bubbles);
nlohmann::json texts_to_json(const std::vector<TextSubmission>& texts);
nlohmann::json emojis_to_json(const std::vector<EmojiSubmission>& emojis);

// The document as creation stores it (keys sorted, as every generic JSON object).
nlohmann::json build_document(const SubmitSessionRequest& request, std::string_view id, std::int64_t created_ms);

// UTC "%Y-%m-%d-%H-%M-%S.mmm" of a time in milliseconds since the epoch.
std::string utc_stamp(std::int64_t ms);
// RFC 3339 in UTC with "+00:00"; the fraction only when the milliseconds are not zero.
std::string rfc3339_utc(std::int64_t ms);
// RFC 3339 in the local time zone with its offset ("+02:00").
std::string rfc3339_local(std::int64_t ms);

// Hands out millisecond stamps for names that must not repeat: a stamp that another request holds,
// or whose name `taken` reports as in use, moves on to the next millisecond. A stamp is held until
// its ticket ends, by which time its name is stored (and `taken` sees it).
class StampReservation {
 public:
  class Ticket {
   public:
    Ticket(StampReservation* owner, std::int64_t stamp) : owner_(owner), stamp_(stamp) {}
    Ticket(Ticket&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), stamp_(o.stamp_) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    std::int64_t stamp() const { return stamp_; }

   private:
    StampReservation* owner_;
    std::int64_t stamp_;
  };

  Ticket reserve(std::int64_t now_ms, const std::function<bool(std::int64_t)>& taken);

 private:
  std::mutex mutex_;
  std::set<std::int64_t> held_;
};

// "/sessions/<id>/session.json"
std::string document_path(std::string_view session_id);

// Ids that name one plain folder: no "/", no "\", no "..".
bool is_plain_id(std::string_view id);

}  // namespace tessivar::sessions
