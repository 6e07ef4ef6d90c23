#pragma once
// The records of a plug-in's signature file `.tessivar-sig`: the signed payload with its file list
// and fetch permissions, and the document around it. They are only read, from JSON text (errors
// end in " at line L column C"), from a request body (through read_json, with the key path of the
// fault) or from an already parsed value (errors without a position). Members a record does not
// hold are dropped: verification rebuilds the signed bytes from the record.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ymradb/util/json_reader.h"

namespace tessivar::security::sig {

using ReadError = ymradb::json::Error;
template <class T>
using ReadResult = std::expected<T, ReadError>;

// One file of the package and the SHA-256 of its bytes (hexadecimal, either case).
struct FileEntry {
  std::string path;
  std::string hash;
  bool operator==(const FileEntry&) const = default;
};

// The URL patterns the plug-in may reach.
struct Permissions {
  std::vector<std::string> fetch;
  bool operator==(const Permissions&) const = default;
};

struct SignaturePayload {
  std::optional<std::uint32_t> manifest_version;  // "manifestVersion"
  std::string plugin_id;                          // "pluginId"
  std::string issued_at;                          // "issuedAt"
  std::string key_id;                             // "keyId"
  std::optional<std::vector<FileEntry>> files;    // absent or null: not set (differs from empty)
  std::optional<std::string> subprocess_entry;    // "subprocessEntry"
  std::optional<Permissions> permissions;
  std::optional<std::string> content_hash;        // "contentHash": only its presence matters
  std::optional<std::string> version;
  bool operator==(const SignaturePayload&) const = default;

  static ReadResult<SignaturePayload> parse(std::string_view text);
  static ReadResult<SignaturePayload> from_value(const nlohmann::json& value);

  // The object whose canonical JSON the signature covers: exactly the record's members.
  nlohmann::json signed_value() const;
};

// The whole `.tessivar-sig` document. `signature` is the base64 text, not yet decoded.
struct SigFile {
  SignaturePayload payload;
  std::string signature;

  static ReadResult<SigFile> parse(std::string_view text);
};

ReadResult<FileEntry> file_entry_from_value(const nlohmann::json& value);
ReadResult<std::vector<FileEntry>> file_entries_from_value(const nlohmann::json& value);
ReadResult<Permissions> permissions_from_value(const nlohmann::json& value);
ReadResult<std::vector<std::string>> fetch_list_from_value(const nlohmann::json& value);
ReadResult<FileEntry> parse_file_entry(std::string_view text);
ReadResult<Permissions> parse_permissions(std::string_view text);

// Readers on a cursor of the strict reader, found by argument-dependent lookup (request bodies).
std::optional<ReadError> read_json(const ymradb::json::Cursor& cursor, FileEntry& out);
std::optional<ReadError> read_json(const ymradb::json::Cursor& cursor, Permissions& out);
std::optional<ReadError> read_json(const ymradb::json::Cursor& cursor, SignaturePayload& out);
std::optional<ReadError> read_json(const ymradb::json::Cursor& cursor, SigFile& out);

// ---- field builders of text readers ----------------------------------------------------------------
// A record field of the strict reader whose value `read` (cursor -> Result<T>) turns into `out`;
// `optional` lets null leave an optional member unset. Shared with the update records.
namespace text_reader {

template <class T, class Read>
ymradb::json::Field field(std::string_view name, ymradb::json::Presence presence, T& out, Read read) {
  return {name, presence, [&out, read](const ymradb::json::Cursor& c) -> std::optional<ReadError> {
            auto r = read(c);
            if (!r) return r.error();
            out = std::move(*r);
            return std::nullopt;
          }};
}

template <class Read>
auto optional(Read read) {
  return [read](const ymradb::json::Cursor& c) { return c.optional(read); };
}

inline ReadResult<std::string> string(const ymradb::json::Cursor& c) { return c.string(); }

}  // namespace text_reader

// ---- readers of parsed values ---------------------------------------------------------------------
// Shared by the signature and update records: how a parsed value is described in a fault, and a
// record read from an object (members in the value's own order) or an array (by position).
namespace value_reader {

std::string describe(const nlohmann::json& value);
ReadError fault(std::string message);
ReadError invalid_type(const nlohmann::json& found, std::string_view expected);

struct Field {
  std::string_view name;
  ymradb::json::Presence presence = ymradb::json::Presence::Required;
  std::function<std::optional<ReadError>(const nlohmann::json&)> read;
};

std::optional<ReadError> read_record(const nlohmann::json& value, std::string_view name,
                                     std::span<const Field> fields);

ReadResult<std::string> string(const nlohmann::json& value);
ReadResult<std::int64_t> i64(const nlohmann::json& value);
ReadResult<std::uint32_t> u32(const nlohmann::json& value);

}  // namespace value_reader

}  // namespace tessivar::security::sig
