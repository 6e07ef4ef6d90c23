#pragma once
// Content types of stored files and the compression rule that follows from them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ymradb::engine::directory_ops {

// The caller's type when it says something; otherwise what the content-signature detector
// (libmagic) names, with a text check for what it does not recognise.
std::string detect_content_type(std::span<const std::uint8_t> content,
                                const std::optional<std::string>& content_type);

// Whether content of this type and length is worth compressing.
bool should_compress(const std::optional<std::string>& content_type, std::uint64_t length);

// The detector alone: the media type libmagic names, or nothing when it cannot read the content.
std::optional<std::string> sniff_media_type(std::span<const std::uint8_t> content);

}  // namespace ymradb::engine::directory_ops
