/*
 * Decides whether a caller may perform one operation on one path. check_path_access lets the
 * system context through, then tests reserved paths, the API key with its rules, and last the
 * user's stored permissions through PermissionResolver; the first refusal ends the check. Except
 * for share identities, passing the key's rules does not replace the user's own permissions.
 */
#include "ymradb/tree/permission_gate.h"

#include "ymradb/tree/path_keys.h"
#include "ymradb/tree/path_utils.h"

namespace ymradb::engine::permission_gate {

namespace {

std::unexpected<std::string> denied(const std::string& path) { return std::unexpected("Permission denied: " + path); }

bool writes(Operation op) { return op == Operation::Create || op == Operation::Update || op == Operation::Delete; }

std::string_view last_component(std::string_view normalized) {
  auto slash = normalized.rfind('/');
  return slash == std::string_view::npos ? normalized : normalized.substr(slash + 1);
}

}  // namespace

bool flags_grant(std::string_view flags, Operation op) {
  // The enumerator's number is the flag index, so the order of Operation must match the flag
  // positions.
  return PermissionFlags::parse(flags).names(static_cast<std::size_t>(op));
}

bool rule_covers_ancestor(const std::vector<KeyRule>& rules, std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (const auto& rule : rules) {
    if (rule.glob == "**") continue;
    std::string_view prefix = rule.glob;
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    while (prefix.ends_with("**")) prefix.remove_suffix(2);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    if (prefix.starts_with(path) && (prefix.size() == path.size() || prefix[path.size()] == '/')) return true;
  }
  return false;
}

std::expected<std::string, std::string> check_path_access(Gate& gate, const RequestContext* context,
                                                          std::string_view path, Operation op,
                                                          std::optional<std::string_view> api_key_secret) {
  if (!context) return std::unexpected(std::string("Request context not available in this plugin context"));
  // Normalised once; every test below and the operation itself use this text.
  std::string p = path_utils::normalize_path(path);
  if (context->user_id == "system") return p;
  if (directory_ops::is_system_path(p)) return denied(p);
  if (writes(op) && last_component(p) == kPermissionsFileName) return denied(p);

  if (context->api_key_id) {
    auto key = gate.caches.api_keys.get_or_load(*context->api_key_id, gate.source);
    if (!key) return std::unexpected("Failed to verify API key: " + key.error().to_string());
    // A wrong secret reads like an unknown key, so key ids cannot be probed.
    if (!*key || (!gate.key_id_authenticated && (!api_key_secret || !(*key)->secret_matches(*api_key_secret))))
      return std::unexpected(std::string("API key not found"));
    const ApiKeyRecord& k = **key;
    if (k.is_revoked) return std::unexpected(std::string("API key has been revoked"));
    // The expiry moment itself is already too late: expires_at 1000 is refused at 1000.
    if (k.expires_at <= gate.clock.now_ms()) return std::unexpected(std::string("API key expired"));
    // A key without rules adds no path limit of its own.
    if (!k.rules.empty() && !((op == Operation::Read || op == Operation::List) && rule_covers_ancestor(k.rules, p))) {
      const KeyRule* match = nullptr;
      // The first matching rule decides, so rule order matters: a later match with more flags is
      // not consulted. Without a glob_match nothing matches and the path is refused.
      for (const auto& rule : k.rules)
        if (gate.glob_match && gate.glob_match(rule.glob, p)) {
          match = &rule;
          break;
        }
      if (!match || !flags_grant(match->permitted, op)) return denied(p);
    }
    // Share identities stop here, without a look at the stored permissions. This needs a key id;
    // without one, the id goes on to the UUID parse.
    if (context->user_id.starts_with("share:")) return p;
  }

  auto user = parse_uuid(context->user_id);
  if (!user) return std::unexpected(std::string("Invalid user identity"));
  PermissionResolver resolver(gate.source, gate.caches);
  auto allowed = resolver.check_permission(*user, p, op);
  if (!allowed) return std::unexpected("Permission check failed: " + allowed.error().to_string());
  if (!*allowed) return denied(p);
  return p;
}

}  // namespace ymradb::engine::permission_gate
