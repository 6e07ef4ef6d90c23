/*
 * Builds user, group, permission and API key records from stored JSON, and holds small operations
 * on their values, such as UUID text, flag strings and the check of a key's secret. A
 * from_document method hands its payload and a reader to read_versioned_document. The reader fills
 * a local record through a table pairing field names with callbacks that write into it, and
 * json::read_record works through that table. On a fault the reader returns the error and drops
 * the half-filled record.
 */
#include "ymradb/tree/permission_records.h"

#include <cstring>
#include <functional>

#include "ymradb/tree/schema.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/json_reader.h"

namespace ymradb::engine {

namespace {

using json::Cursor;
using json::Field;
using json::Presence;
using FieldFault = std::optional<json::Error>;

// Field readers: each stores into `out` and reports the reader's fault.
auto text_into(std::string& out) {
  // The lambda keeps a reference to the caller's variable and must not outlive it. The readers
  // below keep the record and its field table as locals of one function.
  return [&out](const Cursor& c) -> FieldFault {
    auto v = c.string();
    if (!v) return v.error();
    out = std::move(*v);
    return std::nullopt;
  };
}

auto optional_text_into(std::optional<std::string>& out) {
  return [&out](const Cursor& c) -> FieldFault {
    // The outer result says whether reading worked, the optional inside it whether there was a
    // value. Only a failed outer result is a fault; an empty inner one is stored as it is.
    auto v = c.optional([](const Cursor& x) { return x.string(); });
    if (!v) return v.error();
    out = std::move(*v);
    return std::nullopt;
  };
}

auto bool_into(bool& out) {
  return [&out](const Cursor& c) -> FieldFault {
    auto v = c.boolean();
    if (!v) return v.error();
    out = *v;
    return std::nullopt;
  };
}

auto i64_into(std::int64_t& out) {
  return [&out](const Cursor& c) -> FieldFault {
    auto v = c.i64();
    if (!v) return v.error();
    out = *v;
    return std::nullopt;
  };
}

auto uuid_into(Uuid& out) {
  return [&out](const Cursor& c) -> FieldFault {
    auto v = c.uuid();
    if (!v) return v.error();
    out = *v;
    return std::nullopt;
  };
}

auto optional_uuid_into(std::optional<Uuid>& out) {
  return [&out](const Cursor& c) -> FieldFault {
    auto v = c.optional([](const Cursor& x) { return x.uuid(); });
    if (!v) return v.error();
    out = *v;
    return std::nullopt;
  };
}

auto texts_into(std::vector<std::string>& out) {
  return [&out](const Cursor& c) -> FieldFault {
    auto v = c.sequence([](const Cursor& x) { return x.string(); });
    if (!v) return v.error();
    out = std::move(*v);
    return std::nullopt;
  };
}

json::Result<User> read_user(const Cursor& c) {
  User u;
  // Keep the rows in the order of the struct's members: the array form of a document carries
  // values without names, so position decides which field gets which value.
  const Field fields[] = {
      {"user_id", Presence::Required, uuid_into(u.user_id)},
      {"username", Presence::Required, text_into(u.username)},
      {"email", Presence::Optional, optional_text_into(u.email)},
      {"is_active", Presence::Required, bool_into(u.is_active)},
      {"created_at", Presence::Required, i64_into(u.created_at)},
      {"updated_at", Presence::Required, i64_into(u.updated_at)},
      {"tags", Presence::Defaulted, texts_into(u.tags)},
  };
  if (auto e = json::read_record(c, "struct User", fields)) return std::unexpected(std::move(*e));
  return u;
}

json::Result<Group> read_group(const Cursor& c) {
  Group g;
  const Field fields[] = {
      {"name", Presence::Required, text_into(g.name)},
      {"default_allow", Presence::Required, text_into(g.default_allow)},
      {"default_deny", Presence::Required, text_into(g.default_deny)},
      {"query_field", Presence::Required, text_into(g.query_field)},
      {"query_operator", Presence::Required, text_into(g.query_operator)},
      {"query_value", Presence::Required, text_into(g.query_value)},
      {"created_at", Presence::Required, i64_into(g.created_at)},
      {"updated_at", Presence::Required, i64_into(g.updated_at)},
  };
  if (auto e = json::read_record(c, "struct Group", fields)) return std::unexpected(std::move(*e));
  return g;
}

json::Result<PermissionLink> read_link(const Cursor& c) {
  PermissionLink l;
  const Field fields[] = {
      {"group", Presence::Required, text_into(l.group)},
      {"allow", Presence::Required, text_into(l.allow)},
      {"deny", Presence::Required, text_into(l.deny)},
      {"others_allow", Presence::Optional, optional_text_into(l.others_allow)},
      {"others_deny", Presence::Optional, optional_text_into(l.others_deny)},
      {"path_pattern", Presence::Optional, optional_text_into(l.path_pattern)},
  };
  if (auto e = json::read_record(c, "struct PermissionLink", fields)) return std::unexpected(std::move(*e));
  return l;
}

json::Result<PathPermissions> read_path_permissions(const Cursor& c) {
  PathPermissions p;
  const Field fields[] = {
      {"links", Presence::Required,
       [&p](const Cursor& v) -> FieldFault {
         // A fault in the sequence refuses the document as a whole. Keeping only the readable
         // links could lose a deny and widen someone's rights.
         auto links = v.sequence(read_link);
         if (!links) return links.error();
         p.links = std::move(*links);
         return std::nullopt;
       }},
  };
  if (auto e = json::read_record(c, "struct PathPermissions", fields)) return std::unexpected(std::move(*e));
  return p;
}

json::Result<KeyRule> read_key_rule(const Cursor& c) {
  KeyRule r;
  const Field fields[] = {
      {"glob", Presence::Required, text_into(r.glob)},
      {"permitted", Presence::Required, text_into(r.permitted)},
  };
  if (auto e = json::read_record(c, "struct KeyRule", fields)) return std::unexpected(std::move(*e));
  return r;
}

json::Result<ApiKeyRecord> read_api_key(const Cursor& c) {
  ApiKeyRecord k;
  const Field fields[] = {
      {"key_id", Presence::Required, uuid_into(k.key_id)},
      {"key_hash", Presence::Required, text_into(k.key_hash)},
      {"user_id", Presence::Optional, optional_uuid_into(k.user_id)},
      {"created_at", Presence::Required, i64_into(k.created_at)},
      {"is_revoked", Presence::Required, bool_into(k.is_revoked)},
      {"expires_at", Presence::Required, i64_into(k.expires_at)},
      {"label", Presence::Defaulted, optional_text_into(k.label)},
      {"rules", Presence::Defaulted,
       [&k](const Cursor& v) -> FieldFault {
         auto rules = v.sequence(read_key_rule);
         if (!rules) return rules.error();
         k.rules = std::move(*rules);
         return std::nullopt;
       }},
  };
  if (auto e = json::read_record(c, "struct ApiKeyRecord", fields)) return std::unexpected(std::move(*e));
  return k;
}

}  // namespace

std::string uuid_to_string(const Uuid& id) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t k = 0; k < 16; ++k) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters
    // in all. A byte 0x3F adds '3', then 'f'.
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    out += hex[id[k] >> 4];
    out += hex[id[k] & 0xF];
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  // The JSON reader's UUID rules, applied to a bare text.
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    quoted += c;
  }
  quoted += '"';
  auto r = json::decode(quoted, [](const Cursor& c) { return c.uuid(); });
  if (!r) return std::nullopt;
  return *r;
}

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  // Multiplying one half first keeps the halves from cancelling: a plain a ^ b would give 0
  // whenever both are equal, and the same value when they are swapped.
  return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
}

PermissionFlags PermissionFlags::parse(std::string_view text) {
  PermissionFlags f;
  std::size_t position = 0;
  for (std::size_t k = 0; k < text.size() && position < 8; ++position) {
    unsigned char c = static_cast<unsigned char>(text[k]);
    // The first byte gives the character's length, so `k` moves by bytes and `position` by
    // characters. In "éru" the two bytes of é fill position 0 and name nothing, then 'r' matches
    // position 1 and 'u' position 2. A cut-off last character takes `k` past the end, which stops
    // the loop.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    f.named[position] = len == 1 && static_cast<char>(c) == kFlagLetters[position];
    k += len;
  }
  return f;
}

Result<User> User::from_document(std::string_view payload) {
  return read_versioned_document<User>(payload, "User", read_user);
}

Result<Group> Group::from_document(std::string_view payload) {
  return read_versioned_document<Group>(payload, "Group", read_group);
}

Result<PathPermissions> PathPermissions::from_document(std::string_view payload) {
  return read_versioned_document<PathPermissions>(payload, "PathPermissions", read_path_permissions);
}

Result<ApiKeyRecord> ApiKeyRecord::from_document(std::string_view payload) {
  return read_versioned_document<ApiKeyRecord>(payload, "ApiKeyRecord", read_api_key);
}

bool ApiKeyRecord::secret_matches(std::string_view secret) const {
  // Letters are compared as they stand, so key_hash has to use the same case that to_hex writes.
  std::string digest = util::to_hex(util::blake3(secret));
  // Compare every byte whatever the first difference is, so timing tells nothing.
  unsigned char diff = key_hash.size() == digest.size() ? 0 : 1;
  for (std::size_t k = 0; k < digest.size(); ++k) {
    // A shorter key_hash reads as zero bytes past its end. The length check has already set `diff`
    // by then, and no later step clears it.
    unsigned char stored = k < key_hash.size() ? static_cast<unsigned char>(key_hash[k]) : 0;
    diff |= static_cast<unsigned char>(stored ^ static_cast<unsigned char>(digest[k]));
  }
  // An empty secret is refused even when key_hash is the digest of the empty string.
  return diff == 0 && !secret.empty();
}

}  // namespace ymradb::engine
