/*
 * Reads version text into digit strings and identifiers, and orders two such records. Parsing cuts
 * the text from the right: the build part is checked and dropped, then the pre-release is split
 * off, and what remains must be three numbers. Numbers stay text throughout, so their length
 * cannot overflow anything. The comparison relies on what parsing enforces, above all the absence
 * of leading zeros.
 */
#include "src/update/semver.h"

#include <algorithm>

namespace tessivar::update::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }
// "0" passes; "00", "01" and the empty string do not.
bool is_number(std::string_view s) { return all_digits(s) && (s.size() == 1 || s.front() != '0'); }

// The dot-separated identifiers of a pre-release or build part; nothing when one is empty or
// holds anything but ASCII letters, digits and "-".
std::optional<std::vector<std::string>> identifiers(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const auto end = s.find('.', start);
    const auto id = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Also catches a trailing dot: for "a." the second round starts at the end of the text and
    // finds an empty identifier.
    if (id.empty()) return std::nullopt;
    for (char c : id)
      if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return std::nullopt;
    out.emplace_back(id);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Two numbers without leading zeros: the longer is the larger.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  // At equal length, character order is numeric order: "19" sorts before "20".
  return a.compare(b) <=> 0;
}

// Digits-only identifiers rank below the others, so "2" < "10" < "alpha".
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) return compare_numbers(a, b);
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;  // ASCII order
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
  Version v;
  // The build part goes first because it may itself hold "-" or ".": in "1.0.0+a-b" the dash
  // starts no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!identifiers(text.substr(plus + 1))) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1));
    if (!pre) return std::nullopt;
    // "rc.01" is refused here, while a build part such as "+001" passes.
    for (const auto& id : *pre)
      if (all_digits(id) && !is_number(id)) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto major = text.substr(0, d1), minor = text.substr(d1 + 1, d2 - d1 - 1), patch = text.substr(d2 + 1);
  if (!is_number(major) || !is_number(minor) || !is_number(patch)) return std::nullopt;
  v.major = major;
  v.minor = minor;
  v.patch = patch;
  return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{&a.major, &b.major}, std::pair{&a.minor, &b.minor}, std::pair{&a.patch, &b.patch}})
    if (auto c = compare_numbers(*x, *y); c != 0) return c;
  // An empty list means no pre-release, since identifiers() never returns one without elements.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i)
    if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // With the shared identifiers equal, the longer list wins: "1.0.0-alpha" < "1.0.0-alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace tessivar::update::semver
