#pragma once
// The records of the self-update: the update service's answer (VersionResponse), the signed
// envelope inside it (SignedManifest), and the outcome of the last check (UpdateStatus), held once
// per process behind a reader-writer lock and reported by the update endpoints.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/security/sig_records.h"

namespace tessivar::update {

using security::sig::ReadError;
using security::sig::ReadResult;
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// This build's platform names; the platform key joins them with a hyphen.
inline constexpr std::string_view kOsName = "linux";
inline constexpr std::string_view kArchName = "x86_64";
std::string current_platform();

struct VersionResponse {
  std::string version;
  std::optional<Instant> released_at;
  std::optional<std::string> release_notes_url;
  std::optional<std::string> platform;
  std::optional<std::string> download_url;
  std::optional<std::int64_t> size;
  std::optional<std::string> sha256;
  std::optional<nlohmann::json> signed_manifest;  // as received; its canonical form is what is signed
  std::optional<std::string> key_id;
  std::optional<std::string> signature;  // base64 of the 64-byte Ed25519 signature

  // The whole body: exactly one JSON object (or its positional array form), blanks after it.
  static ReadResult<VersionResponse> parse(std::string_view body);
};

struct SignedPlatformEntry {
  std::string file;  // relative to the service's downloads location
  std::optional<std::int64_t> size;
  std::string sha256;
};

struct SignedManifest {
  std::optional<std::string> version;
  std::map<std::string, SignedPlatformEntry> platforms;

  static ReadResult<SignedManifest> from_value(const nlohmann::json& value);
};

struct UpdateStatus {
  bool available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> release_notes_url;
  std::optional<std::string> download_url;
  std::optional<std::int64_t> size;
  std::optional<std::string> sha256;
  std::string platform;
  std::optional<Instant> last_checked;
  std::optional<std::string> error;
  std::optional<nlohmann::json> signed_manifest;
  std::optional<std::string> key_id;
  std::optional<std::string> signature;

  // The running version and this platform, nothing checked yet.
  static UpdateStatus initial();
  // Compact JSON in the record's key order; the last three keys only when present.
  std::string to_json() const;
};

// "2026-05-13T23:23:00.250Z": a fraction only when not zero, of 3, 6 or 9 digits.
std::string format_instant(Instant instant);

// The process's one status, replaced whole by each check; readers work on copies.
struct SharedStatus {
  mutable std::shared_mutex mutex;
  UpdateStatus value;
  std::atomic<bool> applying{false};  // one apply at a time

  UpdateStatus copy() const;
  // Replaces the record; an empty current_version or platform keeps the stored one.
  void replace(UpdateStatus fresh);
};

std::shared_ptr<SharedStatus> new_shared_status();

}  // namespace tessivar::update
