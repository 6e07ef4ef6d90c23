#pragma once
// Secrets inside stored configurations (plug-in configurations, destinations, the e-mail setting):
// which members hold one and which say where the configuration sends, how answers show them, and
// when a mask posted back keeps the stored secret. One rule for every configuration, at any depth.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessivar::security::stored_secrets {

// What answers show in place of a stored secret; a caller posts it back for a secret it keeps.
inline constexpr std::string_view kMask = "--------";

// A member that says where the configuration sends: the last word of its name (words split at
// "_", "-", "." and lower-to-upper case changes) is url, uri, host, hostname, server, endpoint,
// port or address. token_url and key_server are places.
bool names_a_place(std::string_view name);

// A member that holds a secret: its lower-cased name holds a secret word (key, secret, password,
// passphrase, token, credential, auth, bearer, cookie, session ...) and it names no place. A
// header map's Authorization, Proxy-Authorization and Cookie are secrets by this rule.
bool is_secret_name(std::string_view name);

// Whether a value holds anything worth hiding: null, "", {} and [] hold nothing.
bool holds_secret(const nlohmann::json& value);

// `value` with every secret member that holds one shown as kMask, whole, at any depth. An empty
// secret stays empty: shown as the mask, a page would offer a secret that is not there.
nlohmann::json masked(const nlohmann::json& value);

// The path of the first secret member at any depth ("auth.password"), or nothing.
std::optional<std::string> first_secret(const nlohmann::json& value);

// Whether every member that names a place, at any depth, has the same value in both (absent
// counts as null). A secret member posted as the mask is kept whole, so nothing below it moves.
bool same_places(const nlohmann::json& posted, const nlohmann::json& stored);

// Replaces every secret member posted as kMask: with the stored value at the same path while the
// configuration still sends to the same place (`same_place`), else with "" when nothing is stored
// there. A mask that would drop a stored secret (the place changed) is refused: the answer is the
// path of that member, which must be entered again; `posted` is then only partly changed.
std::optional<std::string> keep_masked(nlohmann::json& posted, const nlohmann::json* stored, bool same_place);

}  // namespace tessivar::security::stored_secrets
