#pragma once
// The stored permission documents: users, groups and API keys under "/.ymradb-system/", and the
// ".ymradb-permissions" document of a directory. Each is UTF-8 JSON, an object (or an array of its
// field values in declaration order) with "$v" 0; unknown keys are ignored, a field given twice
// is refused.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ymradb/storage/engine_error.h"

namespace ymradb::engine {

using Uuid = std::array<std::uint8_t, 16>;

// Lower-case hyphenated form (36 characters).
std::string uuid_to_string(const Uuid& id);
// Hyphenated, 32 hex digits, braced or "urn:uuid:" forms; nothing for anything else.
std::optional<Uuid> parse_uuid(std::string_view text);

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

inline constexpr std::string_view kSystemFolder = "/.ymradb-system";
inline constexpr std::string_view kUsersFolder = "/.ymradb-system/users";
inline constexpr std::string_view kGroupsFolder = "/.ymradb-system/groups";
inline constexpr std::string_view kApiKeysFolder = "/.ymradb-system/api-keys";
inline constexpr std::string_view kPermissionsFileName = ".ymradb-permissions";

// Operations by their position in a flag string.
enum class Operation : std::uint8_t { Create = 0, Read = 1, Update = 2, Delete = 3, List = 4 };
inline constexpr std::string_view kFlagLetters = "crudlify";

// Rights written as up to 8 characters "crudlify", '-' for a position not named. A position is
// named only when it holds exactly its own letter ('-', blanks, upper case and other letters name
// nothing); positions count characters, not bytes; characters after the eighth are ignored.
// Every reader of flag strings uses this one parser.
struct PermissionFlags {
  std::array<bool, 8> named{};

  static PermissionFlags parse(std::string_view text);
  bool names(std::size_t position) const { return position < named.size() && named[position]; }
};

struct User {
  Uuid user_id{};
  std::string username;
  std::optional<std::string> email;
  bool is_active = false;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::vector<std::string> tags;

  static Result<User> from_document(std::string_view payload);
};

struct Group {
  std::string name;
  std::string default_allow;
  std::string default_deny;
  std::string query_field;
  std::string query_operator;
  std::string query_value;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static Result<Group> from_document(std::string_view payload);
};

struct PermissionLink {
  std::string group;
  std::string allow;
  std::string deny;
  std::optional<std::string> others_allow;
  std::optional<std::string> others_deny;
  std::optional<std::string> path_pattern;

  friend bool operator==(const PermissionLink&, const PermissionLink&) = default;
};

struct PathPermissions {
  std::vector<PermissionLink> links;

  static Result<PathPermissions> from_document(std::string_view payload);
  friend bool operator==(const PathPermissions&, const PathPermissions&) = default;
};

struct KeyRule {
  std::string glob;
  std::string permitted;
};

struct ApiKeyRecord {
  Uuid key_id{};
  std::string key_hash;  // lower-case hex BLAKE3 digest of the key's secret
  std::optional<Uuid> user_id;
  std::int64_t created_at = 0;
  bool is_revoked = false;
  std::int64_t expires_at = 0;  // milliseconds since the Unix epoch
  std::optional<std::string> label;
  std::vector<KeyRule> rules;

  static Result<ApiKeyRecord> from_document(std::string_view payload);
  // Whether `secret` is the key's secret: its digest compared with key_hash in constant time.
  bool secret_matches(std::string_view secret) const;
};

}  // namespace ymradb::engine
