#include "src/security/sig_records.h"

#include <limits>

namespace tessivar::security::sig {

namespace vr = value_reader;
using ymradb::json::Cursor;
using ymradb::json::Presence;
using TextField = ymradb::json::Field;
using ValueField = vr::Field;

// ---- parsed values --------------------------------------------------------------------------------

namespace value_reader {

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + ymradb::json::format_float(v.get<double>()) + "`";
    case nlohmann::json::value_t::string: return "string " + ymradb::json::debug_quote(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "unit";
  }
}

ReadError fault(std::string message) {
  ReadError e;
  e.category = ymradb::json::Category::Data;
  e.message = std::move(message);
  return e;
}

ReadError invalid_type(const nlohmann::json& found, std::string_view expected) {
  return fault(ymradb::json::invalid_type_text(describe(found), expected));
}

std::optional<ReadError> read_record(const nlohmann::json& v, std::string_view name, std::span<const Field> fields) {
  if (v.is_array()) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (k < v.size()) {
        if (auto e = fields[k].read(v[k])) return e;
      } else if (fields[k].presence != Presence::Defaulted) {
        return fault(ymradb::json::invalid_length_text(
            k, std::string(name) + " with " + std::to_string(fields.size()) + " elements"));
      }
    }
    if (v.size() > fields.size()) return fault(ymradb::json::invalid_length_text(v.size(), "fewer elements in array"));
    return std::nullopt;
  }
  if (!v.is_object()) return invalid_type(v, name);
  std::vector<bool> seen(fields.size(), false);
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].name != it.key()) continue;
      seen[k] = true;
      if (auto e = fields[k].read(it.value())) return e;
    }
  }
  for (std::size_t k = 0; k < fields.size(); ++k)
    if (!seen[k] && fields[k].presence == Presence::Required) return fault(ymradb::json::missing_field_text(fields[k].name));
  return std::nullopt;
}

ReadResult<std::string> string(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

template <class Int>
ReadResult<Int> integer(const nlohmann::json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return std::unexpected(fault(ymradb::json::invalid_value_text(describe(v), name)));
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
      return std::unexpected(fault(ymradb::json::invalid_value_text(describe(v), name)));
    return static_cast<Int>(i);
  }
  return std::unexpected(invalid_type(v, name));
}

ReadResult<std::int64_t> i64(const nlohmann::json& v) { return integer<std::int64_t>(v, "i64"); }
ReadResult<std::uint32_t> u32(const nlohmann::json& v) { return integer<std::uint32_t>(v, "u32"); }

}  // namespace value_reader

namespace {

using text_reader::optional;

template <class T, class Read>
ValueField value_field(std::string_view name, Presence presence, T& out, Read read) {
  return {name, presence, [&out, read](const nlohmann::json& v) -> std::optional<ReadError> {
            auto r = read(v);
            if (!r) return r.error();
            out = std::move(*r);
            return std::nullopt;
          }};
}

// null leaves an optional member not set.
template <class Read>
auto value_optional(Read read) {
  return [read](const nlohmann::json& v) -> ReadResult<std::optional<typename std::invoke_result_t<Read, const nlohmann::json&>::value_type>> {
    if (v.is_null()) return std::nullopt;
    auto r = read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*r);
  };
}

const auto text_string = text_reader::string;
const auto text_u32 = [](const Cursor& c) { return c.u32(); };

template <class T>
ReadResult<T> read_cursor(const Cursor& c) {
  T out{};
  if (auto e = read_json(c, out)) return std::unexpected(std::move(*e));
  return out;
}

template <class T>
ReadResult<T> parse_text(std::string_view text) {
  return ymradb::json::decode(text, [](const Cursor& c) { return read_cursor<T>(c); });
}

const auto text_fetch = [](const Cursor& c) { return c.sequence(text_string, "a sequence"); };

}  // namespace

// ---- text and request-body readers ----------------------------------------------------------------

std::optional<ReadError> read_json(const Cursor& c, FileEntry& out) {
  const TextField fields[] = {
      text_reader::field("path", Presence::Required, out.path, text_string),
      text_reader::field("hash", Presence::Required, out.hash, text_string),
  };
  return ymradb::json::read_record(c, "struct FileEntry", fields);
}

std::optional<ReadError> read_json(const Cursor& c, Permissions& out) {
  const TextField fields[] = {text_reader::field("fetch", Presence::Defaulted, out.fetch, text_fetch)};
  return ymradb::json::read_record(c, "struct Permissions", fields);
}

std::optional<ReadError> read_json(const Cursor& c, SignaturePayload& out) {
  const TextField fields[] = {
      text_reader::field("manifestVersion", Presence::Optional, out.manifest_version, optional(text_u32)),
      text_reader::field("pluginId", Presence::Required, out.plugin_id, text_string),
      text_reader::field("issuedAt", Presence::Required, out.issued_at, text_string),
      text_reader::field("keyId", Presence::Required, out.key_id, text_string),
      text_reader::field("files", Presence::Defaulted, out.files,
                 optional([](const Cursor& x) { return x.sequence(read_cursor<FileEntry>, "a sequence"); })),
      text_reader::field("subprocessEntry", Presence::Defaulted, out.subprocess_entry, optional(text_string)),
      text_reader::field("permissions", Presence::Defaulted, out.permissions, optional(read_cursor<Permissions>)),
      text_reader::field("contentHash", Presence::Defaulted, out.content_hash, optional(text_string)),
      text_reader::field("version", Presence::Defaulted, out.version, optional(text_string)),
  };
  return ymradb::json::read_record(c, "struct SignaturePayload", fields);
}

std::optional<ReadError> read_json(const Cursor& c, SigFile& out) {
  const TextField fields[] = {
      text_reader::field("payload", Presence::Required, out.payload, read_cursor<SignaturePayload>),
      text_reader::field("signature", Presence::Required, out.signature, text_string),
  };
  return ymradb::json::read_record(c, "struct SigFile", fields);
}

ReadResult<FileEntry> parse_file_entry(std::string_view text) { return parse_text<FileEntry>(text); }
ReadResult<Permissions> parse_permissions(std::string_view text) { return parse_text<Permissions>(text); }
ReadResult<SignaturePayload> SignaturePayload::parse(std::string_view text) { return parse_text<SignaturePayload>(text); }
ReadResult<SigFile> SigFile::parse(std::string_view text) { return parse_text<SigFile>(text); }

// ---- parsed-value readers -------------------------------------------------------------------------

ReadResult<FileEntry> file_entry_from_value(const nlohmann::json& v) {
  FileEntry out;
  const ValueField fields[] = {
      value_field("path", Presence::Required, out.path, vr::string),
      value_field("hash", Presence::Required, out.hash, vr::string),
  };
  if (auto e = vr::read_record(v, "struct FileEntry", fields)) return std::unexpected(std::move(*e));
  return out;
}

template <class Read>
auto value_sequence(const nlohmann::json& v, Read read)
    -> ReadResult<std::vector<typename std::invoke_result_t<Read, const nlohmann::json&>::value_type>> {
  if (!v.is_array()) return std::unexpected(vr::invalid_type(v, "a sequence"));
  std::vector<typename std::invoke_result_t<Read, const nlohmann::json&>::value_type> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = read(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

ReadResult<std::vector<FileEntry>> file_entries_from_value(const nlohmann::json& v) {
  return value_sequence(v, file_entry_from_value);
}

ReadResult<std::vector<std::string>> fetch_list_from_value(const nlohmann::json& v) {
  return value_sequence(v, vr::string);
}

ReadResult<Permissions> permissions_from_value(const nlohmann::json& v) {
  Permissions out;
  const ValueField fields[] = {value_field("fetch", Presence::Defaulted, out.fetch, fetch_list_from_value)};
  if (auto e = vr::read_record(v, "struct Permissions", fields)) return std::unexpected(std::move(*e));
  return out;
}

ReadResult<SignaturePayload> SignaturePayload::from_value(const nlohmann::json& v) {
  SignaturePayload out;
  const ValueField fields[] = {
      value_field("manifestVersion", Presence::Optional, out.manifest_version, value_optional(vr::u32)),
      value_field("pluginId", Presence::Required, out.plugin_id, vr::string),
      value_field("issuedAt", Presence::Required, out.issued_at, vr::string),
      value_field("keyId", Presence::Required, out.key_id, vr::string),
      value_field("files", Presence::Defaulted, out.files, value_optional(file_entries_from_value)),
      value_field("subprocessEntry", Presence::Defaulted, out.subprocess_entry, value_optional(vr::string)),
      value_field("permissions", Presence::Defaulted, out.permissions, value_optional(permissions_from_value)),
      value_field("contentHash", Presence::Defaulted, out.content_hash, value_optional(vr::string)),
      value_field("version", Presence::Defaulted, out.version, value_optional(vr::string)),
  };
  if (auto e = vr::read_record(v, "struct SignaturePayload", fields)) return std::unexpected(std::move(*e));
  return out;
}

nlohmann::json SignaturePayload::signed_value() const {
  nlohmann::json o = nlohmann::json::object();
  o["manifestVersion"] = manifest_version.value_or(0);
  o["pluginId"] = plugin_id;
  o["issuedAt"] = issued_at;
  o["keyId"] = key_id;
  auto list = nlohmann::json::array();
  for (const auto& f : files.value_or(std::vector<FileEntry>{})) list.push_back({{"path", f.path}, {"hash", f.hash}});
  o["files"] = std::move(list);
  if (subprocess_entry) o["subprocessEntry"] = *subprocess_entry;
  if (permissions) o["permissions"] = {{"fetch", permissions->fetch}};
  if (content_hash) o["contentHash"] = *content_hash;
  if (version) o["version"] = *version;
  return o;
}

}  // namespace tessivar::security::sig
