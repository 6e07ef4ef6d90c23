#pragma once
// Plug-in and session tokens: the MAC that turns a subject and a nonce into a token text, and the
// in-memory registry of issued tokens with their expiry.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ymradb/util/clock.h"

namespace tessivar::security::token {

using Key = std::array<std::uint8_t, 32>;

// URL-safe base64 without padding of HMAC-SHA256(key, first || 0x00 || second): 43 characters.
std::string hmac_sha256(const Key& key, std::string_view first, std::string_view second);

// URL-safe base64 alphabet, no padding.
std::string base64url_nopad(const std::uint8_t* data, std::size_t len);

// Bytes from the operating system's random source (the error names the cause).
std::expected<void, std::string> fill_random(std::uint8_t* out, std::size_t len);

// 16 random bytes as 32 lower-case hexadecimal characters.
std::expected<std::string, std::string> new_nonce();

// A subject's token: a fresh nonce and its MAC under `key`.
struct Minted {
  std::string token;
  std::string nonce;
};
std::expected<Minted, std::string> mint(const Key& key, std::string_view subject);

}  // namespace tessivar::security::token

namespace tessivar::security {

struct PluginToken {
  std::string subject;
  std::string nonce;
  std::chrono::steady_clock::time_point issued_at;
  std::optional<std::chrono::steady_clock::time_point> expires_at;  // none for session tokens
};

// Token text -> identity, behind one read-write lock. Times come from the clock's monotonic time.
class PluginTokenRegistry {
 public:
  explicit PluginTokenRegistry(std::shared_ptr<ymradb::util::Clock> clock = ymradb::util::system_clock());

  void issue_session_token(std::string token, std::string subject, std::string nonce);
  void issue_plugin_token(std::string token, std::string subject, std::string nonce, std::chrono::nanoseconds ttl);
  // A copy of the token's identity; an expired token is removed and yields nothing.
  std::optional<PluginToken> verify(std::string_view token);
  // Removes every token whose subject equals `subject` exactly; returns how many.
  std::size_t revoke_plugin(std::string_view subject);
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::shared_ptr<ymradb::util::Clock> clock_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, PluginToken, Hash, std::equal_to<>> tokens_;
};

// Lifetime of a plug-in token.
inline constexpr std::chrono::seconds kPluginTokenTtl{86'400};

}  // namespace tessivar::security
