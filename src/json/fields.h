#pragma once
// Field readers for ymradb::json::read_record: the typed request records of the API and the stored
// records of the application read their members through these.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ymradb/util/json_reader.h"

namespace tessivar::json {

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
