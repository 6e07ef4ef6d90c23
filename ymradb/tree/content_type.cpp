#include "ymradb/tree/content_type.h"

#include <magic.h>

#include <algorithm>
#include <string_view>

#include "ymradb/util/text.h"

namespace ymradb::engine::directory_ops {
namespace {

// libmagic handles are not thread-safe: one per thread, loaded on first use.
class MagicHandle {
 public:
  // Signature tests only: libmagic's text tests cost about 1 ms per 4 KiB of text, and the text
  // check after the detector decides texts.
  MagicHandle()
      : cookie_(magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR | MAGIC_NO_CHECK_TEXT | MAGIC_NO_CHECK_ENCODING)) {
    if (cookie_ && magic_load(cookie_, nullptr) != 0) {
      magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~MagicHandle() {
    if (cookie_) magic_close(cookie_);
  }
  MagicHandle(const MagicHandle&) = delete;
  MagicHandle& operator=(const MagicHandle&) = delete;
  magic_t get() const { return cookie_; }

 private:
  magic_t cookie_;
};

using util::valid_utf8;

bool looks_like_text(std::span<const std::uint8_t> content) {
  if (content.empty()) return false;
  auto head = content.first(std::min<std::size_t>(content.size(), 8192));
  if (!valid_utf8(head)) return false;
  return std::none_of(head.begin(), head.end(),
                      [](std::uint8_t b) { return b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0D; });
}

constexpr std::size_t kSniffBytes = 64 * 1024;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::optional<std::string> sniff_media_type(std::span<const std::uint8_t> content) {
  thread_local MagicHandle handle;
  if (!handle.get()) return std::nullopt;
  // Signatures sit near the start; a bounded prefix keeps large files cheap to sniff.
  const std::size_t n = std::min<std::size_t>(content.size(), kSniffBytes);
  const char* r = magic_buffer(handle.get(), content.data(), n);
  if (!r) return std::nullopt;
  return std::string(r);
}

std::string detect_content_type(std::span<const std::uint8_t> content,
                                const std::optional<std::string>& content_type) {
  if (content_type && !content_type->empty() && *content_type != "application/octet-stream")
    return *content_type;
  std::string media = sniff_media_type(content).value_or("application/octet-stream");
  if (media == "application/mp4") return "video/mp4";
  if (media == "application/x-empty" || media == "application/octet-stream")
    return looks_like_text(content) ? "text/plain" : "application/octet-stream";
  return media;
}

bool should_compress(const std::optional<std::string>& content_type, std::uint64_t length) {
  if (length < 500) return false;
  if (!content_type) return true;
  // Lower-casing beyond ASCII cannot produce any of the markers below, so ASCII is enough.
  std::string t = *content_type;
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (std::string_view p : {"image/jpeg", "image/png", "image/gif", "image/webp", "video/", "audio/"})
    if (starts_with(t, p)) return false;
  for (std::string_view m : {"zip", "gzip", "compressed", "zstd"})
    if (t.find(m) != std::string::npos) return false;
  return true;
}

}  // namespace ymradb::engine::directory_ops
