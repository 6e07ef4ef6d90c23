/*
 * Decides whether a user may carry out an operation on a path. PermissionResolver asks the caches
 * for the user's group names and for the permissions of each directory on the way down; on a miss
 * they call the loaders here, which read through DocumentSource. A missing document counts as
 * nothing stored, whereas an unreadable user, group or permissions document stops the check with
 * an error. PermissionCaches::document_changed has to follow a store or delete of such a document,
 * or later checks go on using the old rights.
 */
#include "ymradb/tree/permission_resolver.h"

#include <algorithm>

#include "ymradb/util/log.h"

namespace ymradb::engine {

namespace {

constexpr std::string_view kLogTarget = "ymradb::engine::permission_resolver";

// Absence can be reported in either of two forms. The loaders turn both into an empty result, so
// widening this test would make a real failure look like a missing document.
bool is_not_found(const EngineError& e) {
  return e.is(EngineError::Kind::NotFound) ||
         (e.is(EngineError::Kind::IoError) && e.io_kind() == IoErrorKind::NotFound);
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Unicode white space, as trimming of group rule items understands it.
std::size_t whitespace_length(std::string_view s, std::size_t at, bool backwards) {
  static constexpr std::uint32_t kSpaces[] = {0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                                              0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                              0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Decode the code point that starts at `at` (forwards) or ends just before `at` (backwards).
  std::size_t start = at;
  if (backwards) {
    if (at == 0) return 0;
    start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  } else if (at >= s.size()) {
    return 0;
  }
  unsigned char c = static_cast<unsigned char>(s[start]);
  std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (start + len > s.size()) return 0;
  // The mask keeps the payload bits of the first byte. For U+3000, stored as E3 80 80, `len` is 3
  // and the mask 0x0F gives 3; two shifts by 6 then make 0x3000.
  std::uint32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[start + k]) & 0x3F);
  bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || std::find(std::begin(kSpaces), std::end(kSpaces), cp) != std::end(kSpaces);
  return space ? len : 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = whitespace_length(s, 0, false)) s.remove_prefix(n);
  while (std::size_t n = whitespace_length(s, s.size(), true)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> split_trimmed(std::string_view v) {
  // Items are views into `v`, which has to outlive them. Empty pieces stay, and an empty `v` gives
  // one empty item. That keeps has_all with an empty value from holding for everybody, as it would
  // over an empty list.
  std::vector<std::string_view> items;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = v.find(',', start);
    items.push_back(trim(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

bool has_tag(const User& user, std::string_view tag) {
  return std::find(user.tags.begin(), user.tags.end(), tag) != user.tags.end();
}

}  // namespace

// ---- caches --------------------------------------------------------------------------------------

PermissionCaches::PermissionCaches()
    : path_permissions([](DocumentSource& s, const std::string& dir) {
        return permission_resolver::load_path_permissions(s, dir);
      }),
      groups([](DocumentSource& s, const Uuid& user) { return permission_resolver::collect_user_groups(s, user); }),
      api_keys([](DocumentSource& s, const std::string& id) { return permission_resolver::load_api_key(s, id); }) {}

namespace {
bool names_permissions_document(std::string_view path) {
  std::string_view p = trim_trailing_slashes(path);
  std::string_view name = p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1);
  return name == kPermissionsFileName;
}

bool under_system_folder(std::string_view path) {
  std::string_view p = trim_trailing_slashes(path);
  std::string_view abs = p.starts_with('/') ? p.substr(1) : p;
  std::string_view system = kSystemFolder.substr(1);
  // The slash after the folder name matters: "/.ymradb-system/users" is inside, "/.ymradb-system2"
  // is not. The folder itself counts too, with or without its leading slash.
  return abs == system || (abs.starts_with(system) && abs.size() > system.size() && abs[system.size()] == '/');
}
}  // namespace

bool PermissionCaches::concerns(std::string_view path) {
  return names_permissions_document(path) || under_system_folder(path);
}

void PermissionCaches::document_changed(std::string_view path) {
  // The whole cache goes, not one directory's entry. A permissions document inside the system
  // folder passes both tests and empties all three caches.
  if (names_permissions_document(path)) path_permissions.clear();
  if (under_system_folder(path)) {
    // One group document can change the membership of many users, so dropping a single key would
    // not be enough.
    groups.clear();
    api_keys.clear();
  }
}

// ---- loaders -------------------------------------------------------------------------------------

namespace permission_resolver {

std::string permissions_document_path(std::string_view directory) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  path += kPermissionsFileName;
  return path;
}

Result<std::optional<PathPermissions>> load_path_permissions(DocumentSource& source, std::string_view directory) {
  auto bytes = source.read_document(permissions_document_path(directory));
  if (!bytes) {
    if (is_not_found(bytes.error())) return std::optional<PathPermissions>{};
    return fail(bytes.error());
  }
  auto perms = PathPermissions::from_document(*bytes);
  // A document that cannot be parsed is not treated as absent: it may hold a deny, and skipping it
  // would leave standing a right granted higher up.
  if (!perms) return fail(perms.error());
  return std::optional<PathPermissions>(std::move(*perms));
}

Result<std::optional<User>> load_user(DocumentSource& source, std::string_view folder, std::string_view name) {
  std::string path = std::string(folder) + "/" + std::string(name);
  auto bytes = source.read_document(path);
  if (!bytes) {
    if (is_not_found(bytes.error())) return std::optional<User>{};
    return fail(bytes.error());
  }
  auto user = User::from_document(*bytes);
  if (!user) return fail(user.error());
  std::string id = uuid_to_string(user->user_id);
  // The name must be the lower-case hyphenated form that uuid_to_string writes; another spelling
  // of the same UUID is refused too.
  if (id != name)
    return fail(EngineError::invalid_input("User document " + path + " holds user_id " + id +
                                           ", not the user it is stored for"));
  return std::optional<User>(std::move(*user));
}

Result<std::optional<User>> load_user_by_id(DocumentSource& source, const Uuid& user) {
  return load_user(source, kUsersFolder, uuid_to_string(user));
}

Result<std::vector<Group>> load_groups(DocumentSource& source, std::string_view folder) {
  auto children = source.list_folder(folder);
  if (!children) {
    if (is_not_found(children.error())) return std::vector<Group>{};
    return fail(children.error());
  }
  std::vector<Group> groups;
  for (const auto& child : *children) {
    if (child.is_directory) continue;
    std::string path = std::string(folder) + "/" + child.name;
    auto bytes = source.read_document(path);
    if (!bytes && is_not_found(bytes.error())) continue;  // removed since the listing
    auto group = bytes ? Group::from_document(*bytes) : Result<Group>(fail(bytes.error()));
    if (!group) {
      log::get(kLogTarget)->warn("Unreadable group document refuses permission checks path={} error={}", path,
                                 group.error().to_string());
      return fail(group.error());
    }
    groups.push_back(std::move(*group));
  }
  return groups;
}

Result<std::vector<std::string>> collect_user_groups(DocumentSource& source, const Uuid& user) {
  auto doc = load_user_by_id(source, user);
  if (!doc) return fail(doc.error());
  if (!*doc) return std::vector<std::string>{};
  auto all = load_groups(source, kGroupsFolder);
  if (!all) return fail(all.error());
  std::vector<std::string> names;
  for (const auto& g : *all)
    if (group_matches_user(g, **doc)) names.push_back(g.name);
  return names;
}

Result<std::optional<ApiKeyRecord>> load_api_key(DocumentSource& source, std::string_view key_id) {
  // Parsing first lets the comparison below work on bytes, so different accepted spellings of a
  // UUID find the same key.
  auto id = parse_uuid(key_id);
  if (!id) return std::optional<ApiKeyRecord>{};
  auto children = source.list_folder(kApiKeysFolder);
  if (!children) {
    if (is_not_found(children.error())) return std::optional<ApiKeyRecord>{};
    return fail(children.error());
  }
  for (const auto& child : *children) {
    if (child.is_directory) continue;
    // A key whose document cannot be read is no key: it grants nothing.
    auto bytes = source.read_document(std::string(kApiKeysFolder) + "/" + child.name);
    if (!bytes) continue;
    auto key = ApiKeyRecord::from_document(*bytes);
    // Keys are found by the key_id inside the document, not by file name, and the first match in
    // listing order wins. Revocation and expiry are not looked at here; the record carries both.
    if (key && key->key_id == *id) return std::optional<ApiKeyRecord>(std::move(*key));
  }
  return std::optional<ApiKeyRecord>{};
}

// ---- rules ---------------------------------------------------------------------------------------

std::vector<std::string> path_directories(std::string_view path) {
  std::vector<std::string> dirs{"/"};
  bool ends_with_slash = !path.empty() && path.back() == '/';
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  rest = trim_trailing_slashes(rest);
  if (rest.empty()) return dirs;
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = rest.find('/', start);
    segments.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A trailing slash makes the last segment a directory of its own: "/a/b/" gives /, /a and /a/b,
  // while "/a/b" gives / and /a.
  std::size_t n = ends_with_slash ? segments.size() : segments.size() - 1;
  std::string running;
  for (std::size_t k = 0; k < n; ++k) {
    running += '/';
    running += segments[k];
    dirs.push_back(running);
  }
  return dirs;
}

PermissionFlags parse_permission_flags(std::string_view text) { return PermissionFlags::parse(text); }

std::string user_field_text(const User& user, std::string_view field) {
  if (field == "email") return user.email.value_or("");
  if (field == "user_id") return uuid_to_string(user.user_id);
  if (field == "username") return user.username;
  if (field == "is_active") return user.is_active ? "true" : "false";
  if (field == "created_at") return std::to_string(user.created_at);
  if (field == "updated_at") return std::to_string(user.updated_at);
  return {};
}

bool compare_field_value(const Group& group, std::string_view x) {
  const std::string& op = group.query_operator;
  std::string_view v = group.query_value;
  if (op == "eq") return x == v;
  if (op == "neq") return x != v;
  if (op == "in") {
    auto items = split_trimmed(v);
    return std::find(items.begin(), items.end(), x) != items.end();
  }
  // Both sides are text, so the order goes byte by byte and "9" comes after "10". Non-negative
  // timestamps sort as numbers when they have equally many digits.
  if (op == "lt") return x < v;
  if (op == "gt") return x > v;
  if (op == "contains") return x.find(v) != std::string_view::npos;
  if (op == "starts_with") return x.starts_with(v);
  // An unknown operator matches nobody, and so do has, has_any and has_all on a field other than
  // tags.
  return false;
}

bool group_matches_user(const Group& group, const User& user) {
  const std::string& field = group.query_field;
  const std::string& op = group.query_operator;
  if (field == "tags") {
    if (op == "has") return has_tag(user, group.query_value);
    if (op == "has_any" || op == "has_all") {
      auto items = split_trimmed(group.query_value);
      auto held = [&](std::string_view item) { return has_tag(user, item); };
      return op == "has_any" ? std::any_of(items.begin(), items.end(), held)
                             : std::all_of(items.begin(), items.end(), held);
    }
    // Other operators see the tags as one text in stored order: tags a and b become "a,b", so eq
    // needs the whole list. A user without tags is compared as empty text.
    std::string joined;
    for (std::size_t k = 0; k < user.tags.size(); ++k) {
      if (k) joined += ',';
      joined += user.tags[k];
    }
    return compare_field_value(group, joined);
  }
  std::string x = user_field_text(user, field);
  // An unknown field reads as empty text, and without this line neq with a non-empty value would
  // hold for everybody. Email is let through, so a rule can still be tested against a user who has
  // none.
  if (x.empty() && field != "email") return false;
  return compare_field_value(group, x);
}

}  // namespace permission_resolver

// ---- resolution ----------------------------------------------------------------------------------

Result<std::vector<std::string>> PermissionResolver::cached_user_groups(const Uuid& user) {
  return caches_.groups.get_or_load(user, source_);
}

Result<std::optional<PathPermissions>> PermissionResolver::cached_path_permissions(const std::string& directory) {
  return caches_.path_permissions.get_or_load(directory, source_);
}

Result<bool> PermissionResolver::check_permission(const Uuid& user, std::string_view path, Operation op) {
  auto first = resolve(user, path, op);
  // An error or a grant ends the check. For "/a/b" this pass consults / and /a, and the second one
  // /a/b as well; the second can add a right but not withdraw one found here.
  if (!first || *first) return first;
  if (!path.empty() && path.back() == '/') return false;
  return resolve(user, std::string(path) + "/", op);
}

Result<bool> PermissionResolver::resolve(const Uuid& user, std::string_view path, Operation op) {
  std::string p;
  if (path.empty() || path.front() != '/') p += '/';
  p += path;
  auto groups = cached_user_groups(user);
  if (!groups) return fail(groups.error());
  auto member_of = [&](const std::string& g) { return std::find(groups->begin(), groups->end(), g) != groups->end(); };

  // The entry a path pattern names: the last component of the path, and its directory.
  std::string_view t = trim_trailing_slashes(p);
  // For "/a/b/c.txt" this gives "/a/b" and "c.txt". Trailing slashes are gone, so "/a/b/" names
  // the entry b in /a.
  std::size_t last = t.rfind('/');
  std::string_view entry_dir = last == std::string_view::npos || last == 0 ? std::string_view("/") : t.substr(0, last);
  std::string_view entry_name = last == std::string_view::npos ? t : t.substr(last + 1);

  // Starts with nothing granted and is carried from directory to directory, while `allow` and
  // `deny` start afresh in each.
  std::array<bool, 8> decision{};
  for (const auto& dir : permission_resolver::path_directories(p)) {
    auto perms = cached_path_permissions(dir);
    if (!perms) return fail(perms.error());
    if (!*perms) continue;
    std::array<bool, 8> allow{}, deny{};
    auto apply = [](std::array<bool, 8>& into, const std::string& flags) {
      auto f = PermissionFlags::parse(flags);
      for (std::size_t i = 0; i < 8; ++i) into[i] = into[i] || f.named[i];
    };
    for (const auto& link : (*perms)->links) {
      if (link.path_pattern) {
        // The pattern is compared as a whole name, with no wildcards, and only in the document of
        // the directory that directly holds the entry. Trimming turns the root into empty text on
        // both sides.
        if (trim_trailing_slashes(dir) != trim_trailing_slashes(entry_dir) || entry_name != *link.path_pattern) continue;
      }
      if (member_of(link.group)) {
        apply(allow, link.allow);
        apply(deny, link.deny);
      } else {
        if (link.others_allow) apply(allow, *link.others_allow);
        if (link.others_deny) apply(deny, *link.others_deny);
      }
    }
    // Within a directory deny beats allow; across directories the deeper one wins, and a position
    // it does not mention keeps its value. Allow "crud" at the root and deny "c--d" in /a leave
    // read and update; allow "c" in /a/b then grants create again.
    for (std::size_t i = 0; i < 8; ++i) {
      if (deny[i])
        decision[i] = false;
      else if (allow[i])
        decision[i] = true;
    }
  }
  // Operation values serve as indexes into the flag positions, so their order must stay that of
  // kFlagLetters.
  return decision[static_cast<std::size_t>(op)];
}

}  // namespace ymradb::engine
