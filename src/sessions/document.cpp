#include "src/sessions/document.h"

#include <ctime>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "ymradb/util/memory.h"

namespace tessivar::sessions {
namespace {

constexpr std::uint8_t kInvalid = 0xff;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr auto kTable = decode_table();

// The symbol's six bits where its place in a quad puts them; an invalid symbol sets bit 31.
constexpr std::array<std::uint32_t, 256> placed(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t c = 0; c < 256; ++c)
    t[c] = kTable[c] == kInvalid ? 0x80000000u : std::uint32_t{kTable[c]} << shift;
  return t;
}
constexpr auto kAt0 = placed(18), kAt1 = placed(12), kAt2 = placed(6), kAt3 = placed(0);

std::string invalid_byte(std::size_t offset, std::uint8_t byte) {
  return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

// The most bytes that `in` can decode to: room for the decoder to write into.
std::size_t decoded_room(std::string_view in) {
  const std::size_t rem = in.size() % 4;
  const std::size_t body = in.size() >= 4 ? in.size() - (rem == 0 ? 4 : rem) : 0;
  return body / 4 * 3 + 3;
}

#if defined(__x86_64__)
// Whole blocks of 32 symbols, eight quads at a time, while the 32 bytes each block stores (24 of
// them its own) stay inside the quads' output: the count of symbols decoded. It stops before a
// block holding anything but the 64 symbols, for the quad by quad loop to name the fault. In place
// each block is read before its bytes are written, and they land behind it.
__attribute__((target("avx2"))) std::size_t decode_wide(const char* in, std::size_t body, std::uint8_t* out) {
  // A symbol is valid when the class of its high nibble and that of its low nibble share no bit.
  const __m256i lo_classes = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                              0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                              0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i hi_classes = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                              0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What turns a symbol into its six bits, by high nibble ("/" moved to slot 1).
  const __m256i shifts = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65, -65,
                                          -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8,
                                        14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  std::size_t i = 0;
  for (; i + 44 <= body; i += 32) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i lo = _mm256_and_si256(text, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lo_classes, lo), _mm256_shuffle_epi8(hi_classes, hi))) break;
    const __m256i six = _mm256_add_epi8(text, _mm256_shuffle_epi8(shifts, _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), hi)));
    // Within each quad: 12 bits from each pair, then 24 from the two, then three bytes high first.
    const __m256i pairs = _mm256_maddubs_epi16(six, _mm256_set1_epi32(0x01400140));
    const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 4 * 3), bytes);
  }
  return i;
}
#endif

// Standard base64 with canonical padding, written to `o` (decoded_room(in) bytes); the number of
// bytes written, or the fault as the common decoders word it, the first one in reading order.
// `start` may be `in` itself (decoding in place): each quad, and the last one whole, is read
// before its bytes are written, and the writing stays behind the reading.
std::expected<std::size_t, std::string> base64_decode(std::string_view in, std::uint8_t* const start) {
  const std::size_t len = in.size();
  const std::size_t rem = len % 4;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  // A single stray byte at the end (a line break, say) is named before anything else.
  if (rem == 1 && byte(len - 1) != kPad && kTable[byte(len - 1)] == kInvalid)
    return std::unexpected(invalid_byte(len - 1, byte(len - 1)));
  // Every quad but the last holds four symbols and no padding.
  const std::size_t body = len >= 4 ? len - (rem == 0 ? 4 : rem) : 0;
  std::uint8_t* o = start;
  std::size_t i = 0;
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) i = decode_wide(in.data(), body, o);
  o = start + i / 4 * 3;
#endif
  for (; i < body; i += 4) {
    const std::uint32_t n = kAt0[byte(i)] | kAt1[byte(i + 1)] | kAt2[byte(i + 2)] | kAt3[byte(i + 3)];
    if (n & 0x80000000u) {
      for (std::size_t k = 0; k < 4; ++k)
        if (kTable[byte(i + k)] == kInvalid) return std::unexpected(invalid_byte(i + k, byte(i + k)));
    }
    o[0] = static_cast<std::uint8_t>(n >> 16);
    o[1] = static_cast<std::uint8_t>(n >> 8);
    o[2] = static_cast<std::uint8_t>(n);
    o += 3;
  }
  // The last quad: symbols, then padding only.
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  std::size_t count = 0, padding = 0, first_pad = 0;
  std::uint8_t last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    std::uint8_t b = byte(body + k);
    if (b == kPad) {
      if (k < 2) return std::unexpected(invalid_byte(body + k, b));
      if (padding == 0) first_pad = k;
      ++padding;
      continue;
    }
    if (padding > 0) return std::unexpected(invalid_byte(body + first_pad, kPad));
    std::uint8_t v = kTable[b];
    if (v == kInvalid) return std::unexpected(invalid_byte(body + k, b));
    last_symbol = b;
    morsels[count++] = v;
  }
  if (len > 0 && count < 2) return std::unexpected(fmt::format("Invalid input length: {}", body + count));
  if ((padding + count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));
  const std::size_t bytes = count * 6 / 8;
  std::uint32_t n = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                    (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  const std::uint32_t mask = bytes == 0 ? ~0u : (~0u >> (bytes * 8));
  if (count > 0 && (n & mask) != 0)
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + count - 1));
  for (std::size_t k = 0; k < bytes; ++k) *o++ = static_cast<std::uint8_t>(n >> (24 - 8 * k));
  return static_cast<std::size_t>(o - start);
}

std::string_view base64_part(std::string_view text) {
  if (auto comma = text.find(','); comma != std::string_view::npos) text.remove_prefix(comma + 1);
  return text;
}

std::tm utc_tm(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

int millis_of(std::int64_t ms) { return static_cast<int>(((ms % 1000) + 1000) % 1000); }

std::string rfc3339(const std::tm& tm, int millis, long offset_seconds) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (millis != 0) out += fmt::format(".{:03}", millis);
  char sign = offset_seconds < 0 ? '-' : '+';
  long off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off % 3600 / 60);
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_data_url(std::string_view text) {
  text = base64_part(text);
  // A screenshot's megabytes of fresh memory: asked for huge pages before it is first touched.
  std::vector<std::uint8_t> out;
  ymradb::util::reserve_huge(out, decoded_room(text));
  out.resize(decoded_room(text));
  auto r = base64_decode(text, out.data());
  if (!r) return std::unexpected("base64 decode error: " + r.error());
  out.resize(*r);
  return out;
}

std::expected<std::size_t, std::string> decode_base64(std::string_view in, std::uint8_t* out) {
  return base64_decode(in, out);
}

std::optional<std::string> decode_data_url_into(std::string_view text, std::string& out) {
  text = base64_part(text);
  std::optional<std::string> fault;
  // Every byte kept is written by the decoder: the room is not filled first.
  out.resize_and_overwrite(decoded_room(text), [&](char* data, std::size_t) -> std::size_t {
    auto r = base64_decode(text, reinterpret_cast<std::uint8_t*>(data));
    if (r) return *r;
    fault = "base64 decode error: " + r.error();
    return 0;
  });
  return fault;
}

std::expected<std::span<const std::uint8_t>, std::string> decode_data_url_in_place(std::span<char> text) {
  const std::string_view part = base64_part(std::string_view(text.data(), text.size()));
  auto* out = reinterpret_cast<std::uint8_t*>(text.data() + (part.data() - text.data()));
  auto r = base64_decode(part, out);
  if (!r) return std::unexpected("base64 decode error: " + r.error());
  return std::span<const std::uint8_t>(out, *r);
}

nlohmann::json comments_to_json(const std::vector<CommentSubmission>& comments) {
  auto out = nlohmann::json::array();
  std::uint64_t index = 0;
  for (const auto& c : comments) {
    out.push_back({{"focus_height", c.focus_height},
                   {"focus_image", fmt::format("focus-{}.png", index)},
                   {"focus_width", c.focus_width},
                   {"focus_x", c.focus_x},
                   {"focus_y", c.focus_y},
                   {"index", index},
                   {"side", c.side},
                   {"text", c.text}});
    ++index;
  }
  return out;
}

nlohmann::json bubbles_to_json(const std::vector<BubbleSubmission>& bubbles) {
  auto out = nlohmann::json::array();
  for (const auto& b : bubbles) out.push_back({{"target_x", b.target_x}, {"target_y", b.target_y}, {"text", b.text}});
  return out;
}

nlohmann::json texts_to_json(const std::vector<TextSubmission>& texts) {
  auto out = nlohmann::json::array();
  for (const auto& t : texts) out.push_back({{"text", t.text}, {"x", t.x}, {"y", t.y}});
  return out;
}

nlohmann::json emojis_to_json(const std::vector<EmojiSubmission>& emojis) {
  auto out = nlohmann::json::array();
  for (const auto& e : emojis) {
    nlohmann::json font_size = e.font_size ? nlohmann::json(*e.font_size) : nlohmann::json(nullptr);
    out.push_back({{"emoji", e.emoji}, {"font_size", std::move(font_size)}, {"x", e.x}, {"y", e.y}});
  }
  return out;
}

nlohmann::json build_document(const SubmitSessionRequest& request, std::string_view id, std::int64_t created_ms) {
  nlohmann::json doc = nlohmann::json::object();
  doc["id"] = id;
  doc["created_at"] = rfc3339_utc(created_ms);
  doc["screenshot"] = "screenshot.png";
  doc["comments"] = comments_to_json(request.comments);
  doc["bubbles"] = bubbles_to_json(request.bubbles);
  doc["texts"] = texts_to_json(request.texts);
  doc["emojis"] = emojis_to_json(request.emojis);
  doc["canvas_objects"] = request.canvas_objects;
  // Kept so that an edit reopens the session with the same part of the capture: null is the
  // whole capture. Documents stored before the key existed have none at all.
  doc["crop"] = nullptr;
  if (const auto& c = request.crop; c && c->width > 0 && c->height > 0)
    doc["crop"] = {{"x", c->x}, {"y", c->y}, {"width", c->width}, {"height", c->height}};
  return doc;
}

std::string utc_stamp(std::int64_t ms) {
  std::tm tm = utc_tm(ms);
  return fmt::format("{:04}-{:02}-{:02}-{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, millis_of(ms));
}

std::string rfc3339_utc(std::int64_t ms) { return rfc3339(utc_tm(ms), millis_of(ms), 0); }

std::string rfc3339_local(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return rfc3339(tm, millis_of(ms), tm.tm_gmtoff);
}

StampReservation::Ticket StampReservation::reserve(std::int64_t now_ms, const std::function<bool(std::int64_t)>& taken) {
  std::lock_guard lock(mutex_);
  std::int64_t stamp = now_ms;
  while (held_.contains(stamp) || (taken && taken(stamp))) ++stamp;
  held_.insert(stamp);
  return Ticket(this, stamp);
}

StampReservation::Ticket::~Ticket() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->held_.erase(stamp_);
}

std::string document_path(std::string_view session_id) { return fmt::format("/sessions/{}/session.json", session_id); }

bool is_plain_id(std::string_view id) {
  return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

}  // namespace tessivar::sessions
