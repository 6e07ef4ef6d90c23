/*
 * Turns JSON request bodies and the search query string into typed records. Each body reader
 * describes its members in a field table and passes it to one shared record reader, which fills
 * the caller's record. An empty result means success. The query reader walks URL pairs instead and
 * returns its refusal as a finished response.
 */
#include "src/api/plugin_records.h"

#include "src/server/json_body.h"
#include "src/server/query.h"

namespace tessivar::api {

namespace {

using ymradb::json::Cursor;
using ymradb::json::Error;
using ymradb::json::Field;
using ymradb::json::Presence;
namespace tr = security::sig::text_reader;

// A field that an array may leave out at its end; null and absence both leave it unset.
template <class T, class Read>
Field trailing_optional(std::string_view name, std::optional<T>& out, Read read) {
  // tr::optional around the reader is what accepts null, and Presence::Defaulted is what accepts
  // absence; both are needed for the two cases to end alike.
  return tr::field(name, Presence::Defaulted, out, tr::optional(read));
}

}  // namespace

std::optional<Error> read_json(const Cursor& c, PluginInstallRequest& r) {
  const Field fields[] = {json::string_field("name", r.name)};
  return ymradb::json::read_record(c, "struct PluginInstallRequest", fields);
}

std::optional<Error> read_json(const Cursor& c, PluginUninstallRequest& r) {
  const Field fields[] = {json::string_field("name", r.name)};
  return ymradb::json::read_record(c, "struct PluginUninstallRequest", fields);
}

std::optional<Error> read_json(const Cursor& c, PluginInstallFromSourceRequest& r) {
  auto text_map = [](const Cursor& x) { return x.map(tr::string); };
  // The table order is also the value order of an array body: ["p","code"] sets name and source
  // and leaves the rest unset. Moving a row changes what such bodies mean.
  const Field fields[] = {json::string_field("name", r.name), trailing_optional("source", r.source, tr::string),
                          trailing_optional("files", r.files, text_map),
                          trailing_optional("package", r.package, tr::string),
                          trailing_optional("signature", r.signature, tr::string)};
  return ymradb::json::read_record(c, "struct PluginInstallFromSourceRequest", fields);
}

std::optional<Error> read_json(const Cursor& c, PluginIssueTokenRequest& r) {
  // Adapts a reader that fills a record and reports an error to the form that returns a value. A
  // failed read passes on the error, not a half-filled payload.
  auto payload = [](const Cursor& x) -> ymradb::json::Result<security::sig::SignaturePayload> {
    security::sig::SignaturePayload p;
    if (auto e = read_json(x, p)) return std::unexpected(std::move(*e));
    return p;
  };
  const Field fields[] = {json::string_field("plugin_id", r.plugin_id),
                          trailing_optional("manifest_payload", r.manifest_payload, payload),
                          trailing_optional("manifest_signature", r.manifest_signature, tr::string)};
  return ymradb::json::read_record(c, "struct PluginIssueTokenRequest", fields);
}

std::optional<Error> read_json(const Cursor& c, ProcessSpawnRequest& r) {
  auto strings = [](const Cursor& x) { return x.sequence(tr::string); };
  // envAllow is a plain list without the null-accepting wrapper, so leaving it out keeps it empty.
  // An array body may stop after argv, as in [null,null,["ls"]].
  const Field fields[] = {trailing_optional("mode", r.mode, tr::string),
                          trailing_optional("pluginId", r.plugin_id, tr::string),
                          json::string_list_field("argv", r.argv),
                          tr::field("envAllow", Presence::Defaulted, r.env_allow, strings)};
  return ymradb::json::read_record(c, "struct ProcessSpawnRequest", fields);
}

std::optional<Error> read_json(const Cursor& c, ProcessSendRequest& r) {
  const Field fields[] = {json::string_field("data", r.data)};
  return ymradb::json::read_record(c, "struct ProcessSendRequest", fields);
}

std::optional<Error> read_json(const Cursor& c, HideOverlayRequest& r) {
  const Field fields[] = {json::bool_field("restorePrompt", Presence::Defaulted, r.restore_prompt)};
  return ymradb::json::read_record(c, "struct HideOverlayRequest", fields);
}

std::expected<SearchPluginsQuery, server::Response> read_search_query(const server::Request& request) {
  SearchPluginsQuery out;
  for (auto& [key, value] : server::form_pairs(request.query().value_or(""))) {
    if (key != "q") continue;
    // This tests whether q was set, not whether it holds text: in "q=&q=a" the second pair is
    // refused. Other keys may repeat, because they are skipped above.
    if (out.q) return std::unexpected(server::query_rejection(ymradb::json::duplicate_field_text("q")));
    out.q = std::move(value);
  }
  return out;
}

}  // namespace tessivar::api
