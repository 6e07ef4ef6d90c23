#pragma once
// JSON for plug-ins: the global `json` module and the two conversions (JSON to Lua, Lua to JSON)
// every host function uses when JSON crosses into or out of the Lua state.
//
// JSON null is a light userdata holding a null pointer (the null sentinel); tables made from JSON
// arrays carry a shared marker metatable so that an empty array survives a round trip.
#include <lua.hpp>

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ymradb/util/json_reader.h"

namespace tessivar::plugin_host::lua_json {

// Pushes the value of a parsed JSON node / a JSON value.
void push(lua_State* L, const ymradb::json::Node& node);
void push(lua_State* L, const nlohmann::json& value);

// Parses one JSON text (the reader's exact fault texts, "... at line L column C") and pushes it.
std::expected<void, std::string> parse_and_push(lua_State* L, std::string_view text);

// Converts the Lua value at idx; failures carry "deserialize error: ...".
std::expected<nlohmann::json, std::string> to_json(lua_State* L, int idx);

// Compact text: keys in byte order, the escapes and float forms plug-ins rely on.
std::string write(const nlohmann::json& value);

// Merge of a patch into a base: objects member by member (null deletes), anything else replaces.
nlohmann::json merge(nlohmann::json base, const nlohmann::json& patch);

// Creates the global `json` table with parse, stringify and merge.
void install_json_module(lua_State* L);

}  // namespace tessivar::plugin_host::lua_json
