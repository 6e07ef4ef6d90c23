#pragma once
// Installing plug-ins into /plugins/npm/<name>/: from the npm registry (the latest release's
// signature document and listed files, fetched from a package CDN) or from files carried in the
// request; and searching the registry for plug-in packages (keyword "tessivar-plugin").
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/api/plugin_records.h"
#include "src/app/cli.h"
#include "src/server/app_state.h"
#include "src/server/http.h"

namespace tessivar::api {

inline constexpr std::string_view kDefaultNpmRegistry = "https://registry.npmjs.org";
inline constexpr std::string_view kDefaultNpmCdn = "https://cdn.jsdelivr.net/npm";

// Where and how the registry and the CDN are asked. Every request is bounded: a body past the
// limit or a time-out fails the request like any network fault.
struct NpmEndpoints {
  std::string registry;  // no trailing "/"
  std::string cdn;       // serves "<cdn>/<name>@<version>/<path>"
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  std::size_t max_body_bytes = 32u << 20;
  std::vector<std::string> resolve;  // "host:port:address" entries resolved without DNS (tests)
};

// What one package may list: its files are held in memory until all are verified.
inline constexpr std::size_t kMaxPackageFiles = 256;
inline constexpr std::size_t kMaxPackageBytes = 64u << 20;

// The defaults, or TESSIVAR_NPM_REGISTRY and TESSIVAR_NPM_CDN when set (trailing "/" removed).
NpmEndpoints npm_endpoints(const app::EnvLookup& env = app::process_env());

struct InstallFailure {
  unsigned status = 500;
  std::string message;
};

// The registry install; the answer object on success. Nothing is left changed on failure.
std::expected<nlohmann::json, InstallFailure> install_npm_plugin(state::StateStore& db, const NpmEndpoints& npm,
                                                                 const PluginInstallRequest& request);

// The install of files carried in the request; unsigned ones only with `allow_unsigned`.
std::expected<nlohmann::json, InstallFailure> install_source_plugin(state::StateStore& db, bool allow_unsigned,
                                                                    const PluginInstallFromSourceRequest& request);

// The registry search for `q` (untrimmed); an array of result records.
std::expected<nlohmann::json, InstallFailure> search_npm(const NpmEndpoints& npm, std::string_view q);

// One element of the registry's `objects` as a result record, or nothing when it lacks a
// package name or neither name nor description holds `needle` (already lower-cased).
std::optional<nlohmann::json> parse_npm_package(const nlohmann::json& element, std::string_view needle);

// Whether `version` reads as a semantic version (2.0.0, with pre-release and build parts).
bool is_semantic_version(std::string_view version);

// POST /api/v1/plugins/install.
void install_plugin(const server::AppState& state, server::Request& request, server::Responder respond);
// POST /api/v1/plugins/install-from-source.
void install_plugin_from_source(const server::AppState& state, server::Request& request, server::Responder respond);
// GET /api/v1/plugins/search?q=<text>.
void search_plugins(const server::AppState& state, server::Request& request, server::Responder respond);

}  // namespace tessivar::api
