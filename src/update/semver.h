#pragma once
// Semantic versions (semver.org 2.0.0): reading one, and ordering two by precedence. Build
// metadata is read and then ignored: two versions that differ only there are equal.
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivar::update::semver {

struct Version {
  // Decimal digits without leading zeros, of any length.
  std::string major, minor, patch;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
};

// Nothing when the text is not MAJOR.MINOR.PATCH[-PRE][+BUILD] as the grammar has it: no "v"
// prefix, no leading zeros in numbers, no empty identifiers.
std::optional<Version> parse(std::string_view text);

// Numbers first, then the pre-release: a version with one ranks below the same without.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace tessivar::update::semver
