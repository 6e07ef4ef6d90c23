#pragma once
// The update check: ask the update service for the newest version of this platform, verify the
// signed envelope of its answer against the trust keys, compare versions, and store the outcome in
// the shared status. No failure escapes a check: each becomes the status's `error`.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/app/cli.h"
#include "src/update/http_get.h"
#include "src/update/records.h"

namespace tessivar::update {

// The service used when TESSIVAR_UPDATE_ENDPOINT is unset, empty or not valid Unicode.
inline constexpr std::string_view kDefaultServiceBase = "https://updates.tessivar.app";
inline constexpr std::chrono::seconds kCheckTimeout{10};

// The base URL (without trailing slashes) followed by "/api/version".
std::string version_url(const app::EnvLookup& env = app::process_env());
// Where builds are downloaded from; always ends in "/downloads/".
std::string downloads_base(const app::EnvLookup& env = app::process_env());

// The status record one check yields (the check's steps without the store).
UpdateStatus run_check(const app::EnvLookup& env = app::process_env());

// One check, stored in `status` (the last check to finish wins).
void check_for_update(SharedStatus& status, const app::EnvLookup& env = app::process_env());

// Verifies the envelope's signature by a trusted key over its canonical JSON, then that it reads as
// a SignedManifest announcing `announced_version`. The error text is the reason.
std::expected<void, std::string> verify_signed_manifest(const std::optional<nlohmann::json>& envelope,
                                                        const std::optional<std::string>& key_id,
                                                        const std::optional<std::string>& signature,
                                                        std::string_view announced_version);

// Whether `offered` is newer than `running` by semantic-version precedence; false when either
// cannot be read as a semantic version.
bool is_newer_version(std::string_view offered, std::string_view running);

}  // namespace tessivar::update
