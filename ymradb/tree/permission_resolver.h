#pragma once
// Permission resolution: may this user perform this operation on this path? The user's groups
// come from the group rules matched against the user's document; the decision comes from the
// ".ymradb-permissions" documents of the directories from the root down to the path.
//
// Documents are read through a DocumentSource (the file tree in production, a map in tests) and
// cached per key; PermissionCaches::document_changed drops what a stored or deleted document fed,
// so a revocation takes effect at once.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ymradb/storage/engine_error.h"
#include "ymradb/tree/permission_records.h"
#include "ymradb/util/loading_cache.h"

namespace ymradb::engine {

struct ListedChild {
  std::string name;
  bool is_directory = false;
};

// Where permission documents are read from.
class DocumentSource {
 public:
  virtual ~DocumentSource() = default;
  // The whole content of the file at `path`; NotFound when there is none.
  virtual Result<std::string> read_document(std::string_view path) = 0;
  // The entries directly in the folder, in listing order; NotFound when there is no such folder.
  virtual Result<std::vector<ListedChild>> list_folder(std::string_view path) = 0;
};

// The caches of one open database. Keys of the path cache are directory paths as
// permission_resolver::path_directories writes them.
class PermissionCaches {
 public:
  using PathCache = util::LoadingCache<std::string, std::optional<PathPermissions>, EngineError, DocumentSource>;
  using GroupCache = util::LoadingCache<Uuid, std::vector<std::string>, EngineError, DocumentSource, UuidHash>;
  using ApiKeyCache = util::LoadingCache<std::string, std::optional<ApiKeyRecord>, EngineError, DocumentSource>;

  PermissionCaches();

  PathCache path_permissions;
  GroupCache groups;
  ApiKeyCache api_keys;

  // To be called whenever the file tree stores or deletes the (normalised) path: a directory's
  // permissions document drops that directory's entry; anything under "/.ymradb-system" drops
  // the group memberships and API keys.
  void document_changed(std::string_view path);
  // Whether a change at `path` could matter to these caches.
  static bool concerns(std::string_view path);
};

namespace permission_resolver {

// "{dir}/.ymradb-permissions" ("/a" and "/a/" both give "/a/.ymradb-permissions").
std::string permissions_document_path(std::string_view directory);

Result<std::optional<PathPermissions>> load_path_permissions(DocumentSource& source, std::string_view directory);
// The user stored as `name` in `folder`. A document whose user_id is not `name` is refused: a
// user document cannot speak for another user.
Result<std::optional<User>> load_user(DocumentSource& source, std::string_view folder, std::string_view name);
Result<std::optional<User>> load_user_by_id(DocumentSource& source, const Uuid& user);
// Every group document in the folder, in listing order (subfolders skipped, no folder: none). A
// group document that cannot be read or parsed fails the load (and is logged): dropping it
// silently would change who belongs to which group.
Result<std::vector<Group>> load_groups(DocumentSource& source, std::string_view folder);
// The names of the groups whose rule holds for the user; none when the user has no document.
Result<std::vector<std::string>> collect_user_groups(DocumentSource& source, const Uuid& user);

// The directories consulted for a path, root first: /a/b/c.txt gives /, /a, /a/b.
std::vector<std::string> path_directories(std::string_view path);
PermissionFlags parse_permission_flags(std::string_view text);
bool group_matches_user(const Group& group, const User& user);
std::string user_field_text(const User& user, std::string_view field);
bool compare_field_value(const Group& group, std::string_view value);

// The API key with this id, or none (an id that is not a UUID, or no readable key with that id).
Result<std::optional<ApiKeyRecord>> load_api_key(DocumentSource& source, std::string_view key_id);

}  // namespace permission_resolver

// One resolution over borrowed caches; holds no state of its own.
class PermissionResolver {
 public:
  PermissionResolver(DocumentSource& source, PermissionCaches& caches) : source_(source), caches_(caches) {}

  // Allowed as a file, or failing that as a directory (path + "/"). The path should be the
  // normalised path that the operation itself will use.
  Result<bool> check_permission(const Uuid& user, std::string_view path, Operation op);
  // One pass for the path exactly as given. Every UUID is an ordinary user here: the root's
  // unrestricted access belongs to the host's own system context, never to a user id.
  Result<bool> resolve(const Uuid& user, std::string_view path, Operation op);

  Result<std::vector<std::string>> cached_user_groups(const Uuid& user);
  Result<std::optional<PathPermissions>> cached_path_permissions(const std::string& directory);

 private:
  DocumentSource& source_;
  PermissionCaches& caches_;
};

}  // namespace ymradb::engine
