/*
 * Turns JSON bodies and query strings into the request structs. Each read_json overload describes
 * its struct as an array of fields whose readers write straight into `out`, and read_record runs
 * them over the cursor; lists and the crop come back to these overloads for their items. There an
 * empty optional means success, and after an error `out` may be partly filled, so callers must not
 * use it. Queries share one template that walks the key and value pairs and returns either the
 * filled struct or a finished refusal response.
 */
#include "src/sessions/requests.h"

#include <array>
#include <span>

#include "src/server/query.h"

namespace tessivar::sessions {
namespace {

using json::Cursor;
using json::Error;
using json::Field;
using json::Presence;

// The reader holds a reference to `out`, so the field must not outlive the struct being filled.
// `out` changes only once the number has been read.
Field number_field(std::string_view name, double& out) {
  return {name, Presence::Required, [&out](const Cursor& c) -> std::optional<Error> {
            auto r = c.f64();
            if (!r) return r.error();
            out = *r;
            return std::nullopt;
          }};
}

// Optional fields also take their absent value when a positional array ends before them.
Field defaulted(Field f) {
  f.presence = Presence::Defaulted;
  return f;
}

// T needs a read_json overload of its own. Items gather in a separate vector that replaces `out`
// only after the whole sequence has been read, so a bad item leaves `out` as it was.
template <class T>
Field list_field(std::string_view name, std::vector<T>& out, Presence presence = Presence::Required) {
  return {name, presence, [&out](const Cursor& c) -> std::optional<Error> {
            auto r = c.sequence([](const Cursor& e) -> ymradb::json::Result<T> {
              T item{};
              if (auto err = read_json(e, item)) return std::unexpected(std::move(*err));
              return item;
            });
            if (!r) return r.error();
            out = std::move(*r);
            return std::nullopt;
          }};
}

}  // namespace

std::optional<Error> read_json(const Cursor& c, CommentSubmission& out) {
  // The order here is also that of the positional array form: text first, focus_image seventh.
  // Moving or inserting a field changes what such an array means.
  const std::array fields{
      json::string_field("text", out.text),          json::string_field("side", out.side),
      number_field("focus_x", out.focus_x),          number_field("focus_y", out.focus_y),
      number_field("focus_width", out.focus_width),  number_field("focus_height", out.focus_height),
      json::body_text_field("focus_image", out.focus_image),
  };
  return ymradb::json::read_record(c, "struct CommentSubmission", fields);
}

std::optional<Error> read_json(const Cursor& c, BubbleSubmission& out) {
  const std::array fields{json::string_field("text", out.text), number_field("target_x", out.target_x),
                          number_field("target_y", out.target_y)};
  return ymradb::json::read_record(c, "struct BubbleSubmission", fields);
}

std::optional<Error> read_json(const Cursor& c, TextSubmission& out) {
  const std::array fields{json::string_field("text", out.text), number_field("x", out.x), number_field("y", out.y)};
  return ymradb::json::read_record(c, "struct TextSubmission", fields);
}

std::optional<Error> read_json(const Cursor& c, EmojiSubmission& out) {
  const std::array fields{
      json::string_field("emoji", out.emoji),
      number_field("x", out.x),
      number_field("y", out.y),
      Field{"font_size", Presence::Defaulted, [&out](const Cursor& v) -> std::optional<Error> {
              // Two layers come back: the outer one tells whether reading worked, the inner one
              // whether there is a number. An empty inner one is stored as such, and
              // emojis_to_json writes it as null.
              auto r = v.optional([](const Cursor& x) { return x.f64(); });
              if (!r) return r.error();
              out.font_size = *r;
              return std::nullopt;
            }},
  };
  return ymradb::json::read_record(c, "struct EmojiSubmission", fields);
}

std::optional<Error> read_json(const Cursor& c, SessionCrop& out) {
  // All four numbers are required once a crop is given, but their range is not checked here: a
  // width or height of zero or less is read without error, and build_document then stores a null
  // crop.
  const std::array fields{number_field("x", out.x), number_field("y", out.y), number_field("width", out.width),
                          number_field("height", out.height)};
  return ymradb::json::read_record(c, "struct SessionCrop", fields);
}

std::optional<Error> read_json(const Cursor& c, SubmitSessionRequest& out) {
  // Keys are matched as spelled here, with cleanScreenshot and canvasObjects in camel case. New
  // fields must go before crop, which the call below cuts off by its place at the end, and they
  // then become part of the positional form.
  const std::array fields{
      json::body_text_field("screenshot", out.screenshot),
      defaulted(json::optional_body_text_field("cleanScreenshot", out.clean_screenshot)),
      list_field("comments", out.comments),
      list_field("bubbles", out.bubbles),
      list_field("texts", out.texts),
      list_field("emojis", out.emojis, Presence::Defaulted),
      json::value_field("canvasObjects", Presence::Defaulted, out.canvas_objects),
      Field{"crop", Presence::Optional, [&out](const Cursor& c) -> std::optional<Error> {
              auto r = c.optional([](const Cursor& x) -> ymradb::json::Result<SessionCrop> {
                SessionCrop crop;
                if (auto err = read_json(x, crop)) return std::unexpected(std::move(*err));
                return crop;
              });
              if (!r) return r.error();
              out.crop = *r;
              return std::nullopt;
            }},
  };
  // The crop is read by its key only: the positional form holds the seven fields before it.
  const bool positional = c.node() && c.node()->kind == ymradb::json::Kind::Array;
  // With eight fields listed, an array is read against the first seven and anything else against
  // all eight.
  return ymradb::json::read_record(c, "struct SubmitSessionRequest",
                                   std::span(fields).first(positional ? fields.size() - 1 : fields.size()));
}

std::optional<Error> read_json(const Cursor& c, SaveScreenshotRequest& out) {
  const std::array fields{json::body_text_field("screenshot", out.screenshot)};
  return ymradb::json::read_record(c, "struct SaveScreenshotRequest", fields);
}

std::optional<Error> read_json(const Cursor& c, SetOcrTextRequest& out) {
  const std::array fields{json::string_field("text", out.text)};
  return ymradb::json::read_record(c, "struct SetOcrTextRequest", fields);
}

std::optional<Error> read_json(const Cursor& c, EnrichRequest& out) {
  const std::array fields{Field{"fields", Presence::Required, [&out](const Cursor& v) -> std::optional<Error> {
    // Members are collected aside and moved to `out` only when the whole map has been read; an
    // empty map gives an empty object rather than null.
    auto object = nlohmann::json::object();
    auto st = v.for_each_member("a map", [&](const std::string& key, const Cursor& m) -> std::optional<Error> {
      // value() is called for its error alone. It has to come first, because the next line
      // dereferences the node without a check of its own.
      if (auto r = m.value(); !r) return r.error();
      object[key] = ymradb::json::to_sorted_json(*m.node());
      return std::nullopt;
    });
    if (st) return st;
    out.fields = std::move(object);
    return std::nullopt;
  }}};
  return ymradb::json::read_record(c, "struct EnrichRequest", fields);
}

std::optional<Error> read_json(const Cursor& c, DispatchSessionBody& out) {
  const std::array fields{json::bool_field("skip_wait_for_enrichment", Presence::Defaulted, out.skip_wait_for_enrichment)};
  return ymradb::json::read_record(c, "struct DispatchSessionBody", fields);
}

// ---- query strings ------------------------------------------------------------------------------

namespace {

// "<key>: <message>", the key being the path of the value at fault.
server::Response query_refusal(std::string_view key, std::string_view message) {
  // With an empty key the message stands alone, without the colon.
  return server::query_rejection(key.empty() ? std::string(message) : std::string(key) + ": " + std::string(message));
}

// Accepts decimal digits after at most one "+": "+5" gives 5, while "-1", "++1" and a lone "+" are
// invalid digits. Emptiness is tested on `value`, not on `digits`, which keeps "" and "+" apart in
// their messages.
std::expected<std::uint64_t, server::Response> parse_u64(std::string_view key, std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (value.empty()) return std::unexpected(query_refusal(key, "cannot parse integer from empty string"));
  if (digits.empty()) return std::unexpected(query_refusal(key, "invalid digit found in string"));
  std::uint64_t v = 0;
  // Overflow is only noted, so that a bad character further on is still the fault reported: twenty
  // nines followed by "x" is an invalid digit, not a number too large.
  bool overflow = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::unexpected(query_refusal(key, "invalid digit found in string"));
    auto d = static_cast<std::uint64_t>(ch - '0');
    // Tested before multiplying, since the product could wrap unnoticed. At v =
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while 6 lowers the bound to
    // 1844674407370955160 and sets the flag. After that v may wrap, but it is not returned.
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  if (overflow) return std::unexpected(query_refusal(key, "number too large to fit in target type"));
  return v;
}

// Reads the three keys shared by both queries: one text key and the two counts.
template <class Q>
std::expected<Q, server::Response> read_query(const server::Request& request, std::string_view text_key,
                                              std::optional<std::string> Q::*text) {
  // Keys that do not occur leave the defaults of Q in place.
  Q q;
  bool seen[3] = {false, false, false};
  for (auto& [key, value] : server::form_pairs(request.query().value_or(""))) {
    int slot = key == text_key ? 0 : key == "limit" ? 1 : key == "offset" ? 2 : -1;
    // Unknown keys are skipped before the duplicate test, so they may repeat freely.
    if (slot < 0) continue;
    // Comes before the value is parsed: "limit=5&limit=x" is refused as a duplicate,
    // "limit=x&limit=5" for its invalid digit.
    if (seen[slot]) return std::unexpected(server::query_rejection(ymradb::json::duplicate_field_text(key)));
    seen[slot] = true;
    if (slot == 0) {
      // The text is taken unchecked. An empty value still sets the optional, so it differs from a
      // missing key.
      q.*text = value;
      continue;
    }
    // Zero and anything else that fits 64 bits passes; no upper limit is applied at this point.
    auto n = parse_u64(key, value);
    if (!n) return std::unexpected(std::move(n.error()));
    (slot == 1 ? q.limit : q.offset) = *n;
  }
  return q;
}

}  // namespace

// Whether "since" holds a usable time is not tested here; only the two counts and repeated keys
// can cause a refusal.
std::expected<ListSessionsQuery, server::Response> list_query(const server::Request& request) {
  return read_query<ListSessionsQuery>(request, "since", &ListSessionsQuery::since);
}

// A missing "q" is no refusal either: the field simply stays unset for the caller to deal with.
std::expected<SearchSessionsQuery, server::Response> search_query(const server::Request& request) {
  return read_query<SearchSessionsQuery>(request, "q", &SearchSessionsQuery::q);
}

}  // namespace tessivar::sessions
