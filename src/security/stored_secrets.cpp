/*
 * Finds, hides and restores secrets in nested JSON configurations, going by the names of their
 * members. The place rule is asked first and wins over the secret rule, and the recursive walks
 * build on both. masked makes the copy that is shown; when such a copy is posted back, same_places
 * compares the destinations, and its answer is what keep_masked takes as `same_place` before it
 * swaps masks for stored values. Both walks pair the posted and stored trees by member name or
 * array position, with a null pointer for a part that one side lacks.
 */
#include "src/security/stored_secrets.h"

#include <algorithm>
#include <array>
#include <vector>

#include "ymradb/parsers/scan.h"

namespace tessivar::security::stored_secrets {

namespace {

using nlohmann::json;

// The last word of a member name, lower-cased: "token_url" -> "url", "keyServer" -> "server".
std::string last_word(std::string_view name) {
  std::size_t start = 0;
  // A separator moves the start past itself, a lower-to-upper step puts it on the capital.
  // "serverURL" is split once, at the U, and gives "url"; a name that ends in a separator gives an
  // empty word.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' || c == '-' || c == '.' || c == ' ') start = i + 1;
    else if (i > 0 && c >= 'A' && c <= 'Z' && name[i - 1] >= 'a' && name[i - 1] <= 'z') start = i;
  }
  return ymradb::parsers::scan::ascii_lower(name.substr(start));
}

std::string child_path(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

std::string child_path(const std::string& parent, std::size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

// Points into `value`, or is null when that is no object or lacks the member, so callers can go
// down two trees of different shape without checking first.
const json* member(const json* value, const std::string& key) {
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

const json* element(const json* value, std::size_t index) {
  if (!value || !value->is_array() || index >= value->size()) return nullptr;
  return &(*value)[index];
}

bool is_mask(const json& value) { return value.is_string() && value.get_ref<const std::string&>() == kMask; }

std::optional<std::string> first_secret_at(const json& value, const std::string& path) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      // The name alone decides: a secret member with an empty value is reported too, and nothing
      // below it is searched.
      if (is_secret_name(k)) return child_path(path, k);
      if (auto inner = first_secret_at(v, child_path(path, k))) return inner;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto inner = first_secret_at(value[i], child_path(path, i))) return inner;
  }
  return std::nullopt;
}

bool same_places_at(const json* posted, const json* stored) {
  static const json none;
  if ((posted && posted->is_object()) || (stored && stored->is_object())) {
    // Names come from both sides, so that a place added or removed counts as a change. A name
    // present in both is compared twice, with the same result.
    std::vector<std::string> keys;
    for (const json* side : {posted, stored})
      if (side && side->is_object())
        for (auto it = side->begin(); it != side->end(); ++it) keys.push_back(it.key());
    for (const auto& k : keys) {
      const json* p = member(posted, k);
      const json* s = member(stored, k);
      if (names_a_place(k)) {
        // A place is compared whole, even when its value is an object or array.
        if ((p ? *p : none) != (s ? *s : none)) return false;
      } else if (is_secret_name(k) && p && is_mask(*p)) {
        continue;  // kept whole: nothing below it moves
      } else if (!same_places_at(p, s)) {
        return false;
      }
    }
    return true;
  }
  if ((posted && posted->is_array()) || (stored && stored->is_array())) {
    const std::size_t n = std::max(posted && posted->is_array() ? posted->size() : 0,
                                   stored && stored->is_array() ? stored->size() : 0);
    // The longer array sets the count, and an extra element is compared with nothing: adding
    // {"url":"x"} is a change of place, adding {"name":"x"} is not.
    for (std::size_t i = 0; i < n; ++i)
      if (!same_places_at(element(posted, i), element(stored, i))) return false;
  }
  return true;
}

// Walks the posted tree, so a stored member that was not posted is not brought back. A mask under
// a name that is not secret stays as ordinary text.
std::optional<std::string> keep_at(json& posted, const json* stored, bool same_place, const std::string& path) {
  if (posted.is_object()) {
    for (auto it = posted.begin(); it != posted.end(); ++it) {
      const std::string here = child_path(path, it.key());
      const json* old = member(stored, it.key());
      if (is_secret_name(it.key()) && is_mask(it.value())) {
        // The stored secret must not follow the configuration to a new place. When nothing is
        // stored, the line below writes "" so that the mask text is not kept as if it were the
        // secret.
        if (!same_place && old && holds_secret(*old)) return here;
        it.value() = same_place && old ? *old : json(std::string());
      } else if (auto refused = keep_at(it.value(), old, same_place, here)) {
        return refused;
      }
    }
  } else if (posted.is_array()) {
    for (std::size_t i = 0; i < posted.size(); ++i)
      if (auto refused = keep_at(posted[i], element(stored, i), same_place, child_path(path, i))) return refused;
  }
  return std::nullopt;
}

}  // namespace

bool names_a_place(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kPlaceWords = {"url",      "uri",      "host", "hostname",
                                                                    "server",   "endpoint", "port", "address"};
  const std::string word = last_word(name);
  for (auto w : kPlaceWords)
    if (word == w) return true;
  return false;
}

bool is_secret_name(std::string_view name) {
  // Substrings, so that apiKey, accesstoken and x-auth-token are caught; a false alarm only masks
  // a value that was no secret.
  static constexpr std::array<std::string_view, 12> kSecretWords = {
      "key", "secret", "password", "passwd", "passphrase", "token", "credential", "auth", "bearer", "cookie",
      "session", "pwd"};
  // "token_url" contains "token" but is a place: it must stay readable and comparable.
  if (names_a_place(name)) return false;
  const std::string key = ymradb::parsers::scan::ascii_lower(name);
  for (auto w : kSecretWords)
    if (key.find(w) != std::string::npos) return true;
  return false;
}

// Numbers and booleans count as held, 0 and false included.
bool holds_secret(const json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_object() || value.is_array()) return !value.empty();
  return true;
}

json masked(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items())
      out[k] = is_secret_name(k) && holds_secret(v) ? json(std::string(kMask)) : masked(v);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(masked(v));
    return out;
  }
  return value;
}

std::optional<std::string> first_secret(const json& value) { return first_secret_at(value, ""); }

bool same_places(const json& posted, const json& stored) { return same_places_at(&posted, &stored); }

std::optional<std::string> keep_masked(json& posted, const json* stored, bool same_place) {
  return keep_at(posted, stored, same_place, "");
}

}  // namespace tessivar::security::stored_secrets
