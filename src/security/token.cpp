/*
 * Makes token texts from a secret key and keeps the table of those in use. mint draws a nonce and
 * computes the MAC over subject and nonce, but does not register the result: a token is known to
 * the registry once it is passed to one of the issue methods. verify is a lookup of the text and
 * its expiry and does not recompute the MAC. The free functions share no state; the registry's
 * table is guarded by its mutex, shared for reading and exclusive for changes.
 */
#include "src/security/token.h"

#include <mutex>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tessivar::security::token {

std::string base64url_nopad(const std::uint8_t* data, std::size_t len) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length without padding: 32 bytes give 130 / 3 = 43, ten groups of four characters
  // and three more for the last two bytes.
  out.reserve((len * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and two bytes give three; the unused low bits are
  // zero.
  if (len - i == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (len - i == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string hmac_sha256(const Key& key, std::string_view first, std::string_view second) {
  std::vector<unsigned char> msg;
  msg.reserve(first.size() + 1 + second.size());
  msg.insert(msg.end(), first.begin(), first.end());
  // The zero byte marks where `first` ends. Without it, "ab" with "c" and "a" with "bc" would give
  // the same MAC.
  msg.push_back(0);
  msg.insert(msg.end(), second.begin(), second.end());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), mac, &mac_len);
  return base64url_nopad(mac, mac_len);
}

std::expected<void, std::string> fill_random(std::uint8_t* out, std::size_t len) {
  if (RAND_bytes(out, static_cast<int>(len)) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return std::unexpected(std::string("random source failed: ") + buf);
  }
  return {};
}

std::expected<std::string, std::string> new_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto r = fill_random(bytes.data(), bytes.size()); !r) return std::unexpected(r.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::expected<Minted, std::string> mint(const Key& key, std::string_view subject) {
  auto nonce = new_nonce();
  if (!nonce) return std::unexpected(nonce.error());
  // Braced initialisers run left to right, so the MAC reads the nonce before it is moved out.
  // Swapping the members of Minted would break this.
  return Minted{hmac_sha256(key, subject, *nonce), std::move(*nonce)};
}

}  // namespace tessivar::security::token

namespace tessivar::security {

PluginTokenRegistry::PluginTokenRegistry(std::shared_ptr<ymradb::util::Clock> clock) : clock_(std::move(clock)) {}

void PluginTokenRegistry::issue_session_token(std::string token, std::string subject, std::string nonce) {
  // Without an expiry the entry stays until it is revoked or the same token text is issued again.
  PluginToken entry{std::move(subject), std::move(nonce), clock_->monotonic(), std::nullopt};
  std::unique_lock lock(mutex_);
  tokens_.insert_or_assign(std::move(token), std::move(entry));
}

void PluginTokenRegistry::issue_plugin_token(std::string token, std::string subject, std::string nonce,
                                             std::chrono::nanoseconds ttl) {
  auto now = clock_->monotonic();
  PluginToken entry{std::move(subject), std::move(nonce), now, now + ttl};
  std::unique_lock lock(mutex_);
  tokens_.insert_or_assign(std::move(token), std::move(entry));
}

std::optional<PluginToken> PluginTokenRegistry::verify(std::string_view token) {
  {
    // The shared lock ends with this block: a shared_mutex cannot be upgraded, and asking for the
    // write lock while still holding it would deadlock.
    std::shared_lock lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return std::nullopt;
    // A token is already expired at the very instant of `expires_at`. The identity is returned by
    // value because the entry may be erased once the lock is released.
    if (!it->second.expires_at || *it->second.expires_at > clock_->monotonic()) return it->second;
  }
  // Expired when read: look again under the write lock, since another request may have removed
  // or replaced the entry in between.
  std::unique_lock lock(mutex_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  if (!it->second.expires_at || *it->second.expires_at > clock_->monotonic()) return it->second;
  tokens_.erase(it);
  return std::nullopt;
}

std::size_t PluginTokenRegistry::revoke_plugin(std::string_view subject) {
  std::unique_lock lock(mutex_);
  // Scans the whole table, since it is keyed by token text; session tokens of the subject go too.
  return std::erase_if(tokens_, [&](const auto& kv) { return kv.second.subject == subject; });
}

std::size_t PluginTokenRegistry::size() const {
  std::shared_lock lock(mutex_);
  // Includes expired tokens that verify has not yet come across.
  return tokens_.size();
}

}  // namespace tessivar::security
