#pragma once
// The canonical byte form of a JSON value that Ed25519 signatures cover (RFC 8785): members
// sorted by their keys as UTF-16 code units, no whitespace, ECMAScript number formatting.
// Integers that a double cannot hold exactly are refused rather than written.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace tessivar::security::sig {

inline constexpr const char* kUnsignedTooLarge = "u64 must be less than JSON max safe integer";
inline constexpr const char* kSignedTooLarge = "i64.abs() must be less than JSON max safe integer";

// The canonical bytes, or the writer's error text (one of the two above).
std::expected<std::string, std::string> canonical_json(const nlohmann::json& value);
std::expected<std::string, std::string> canonical_json(const nlohmann::ordered_json& value);

// ECMAScript's number-to-string for a finite double (0 for either zero, "null" when not finite).
std::string ecmascript_number(double value);

}  // namespace tessivar::security::sig
