#pragma once
// JSON request bodies, read with the strict reader: the refusal texts of a body that is not JSON
// (400) or not of the expected shape (422, with the key path of the fault). The content type and
// the size are checked by the server before the body is read.
//
// A request record T is decoded by a function found by argument-dependent lookup:
//   std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor&, T&);
// usually a call of ymradb::json::read_record with the record's fields.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/server/http.h"
#include "ymradb/util/json_reader.h"

namespace tessivar::json {

inline constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kDataPrefix = "Failed to deserialize the JSON body into the target type: ";

// The answer to a body the reader refused: 400 for a text that is not JSON, 422 for the wrong
// shape ("<path>: <fault>" below the top level).
server::Response rejection(const ymradb::json::Error& error);

// Any JSON value, as a generic value (keys in ascending byte order; a repeated key keeps its
// last value).
std::expected<nlohmann::json, server::Response> value(std::string_view body);

// A typed request record.
template <class T>
std::expected<T, server::Response> decode(std::string_view body) {
  T out{};
  auto r = ymradb::json::decode(body, [&](const ymradb::json::Cursor& c) -> ymradb::json::Result<bool> {
    if (auto e = read_json(c, out)) return std::unexpected(std::move(*e));
    return true;
  });
  if (!r) return std::unexpected(rejection(r.error()));
  return out;
}

// Field readers for read_record.
using ymradb::json::Cursor;
using ymradb::json::Error;
using ymradb::json::Field;
using ymradb::json::Presence;

inline ymradb::json::Field string_field(std::string_view name, std::string& out) {
  return {name, Presence::Required, [&out](const Cursor& c) -> std::optional<Error> {
            auto r = c.string();
            if (!r) return r.error();
            out = std::move(*r);
            return std::nullopt;
          }};
}

inline ymradb::json::Field optional_string_field(std::string_view name, std::optional<std::string>& out) {
  return {name, Presence::Optional, [&out](const Cursor& c) -> std::optional<Error> {
            auto r = c.optional([](const Cursor& x) { return x.string(); });
            if (!r) return r.error();
            out = std::move(*r);
            return std::nullopt;
          }};
}

inline ymradb::json::Field bool_field(std::string_view name, Presence presence, bool& out) {
  return {name, presence, [&out](const Cursor& c) -> std::optional<Error> {
            auto r = c.boolean();
            if (!r) return r.error();
            out = *r;
            return std::nullopt;
          }};
}

inline ymradb::json::Field string_list_field(std::string_view name, std::vector<std::string>& out) {
  return {name, Presence::Required, [&out](const Cursor& c) -> std::optional<Error> {
            auto r = c.sequence([](const Cursor& item) { return item.string(); });
            if (!r) return r.error();
            out = std::move(*r);
            return std::nullopt;
          }};
}

// Any JSON value, as a generic value (keys sorted).
inline ymradb::json::Field value_field(std::string_view name, Presence presence, nlohmann::json& out) {
  return {name, presence, [&out](const Cursor& c) -> std::optional<Error> {
            if (auto r = c.value(); !r) return r.error();
            out = ymradb::json::to_sorted_json(*c.node());
            return std::nullopt;
          }};
}

using ymradb::json::debug_quote;

}  // namespace tessivar::json
