#pragma once
// File keys numbered once per process: the fan-out indexes keep these small numbers in their
// posting lists, and a search merges the hits of several fields and directories by number rather
// than by key or path. A number never changes and its key stays readable for the process's life.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ymradb/storage/binary_utils.h"

namespace ymradb::index::file_keys {

std::uint32_t intern(engine::ByteView key);
// The numbers of many keys at once (taking the table's lock twice, not twice per key).
std::vector<std::uint32_t> intern_all(const std::vector<engine::ByteView>& keys);
std::optional<std::uint32_t> find(engine::ByteView key);
engine::ByteView key(std::uint32_t number);
// How many numbers have been handed out (every number is below this).
std::uint32_t count();
// The path a file key is the digest of, once learnt (empty until then). A key never stands for
// another path, so a path learnt once holds for the process's life, in every database.
std::string_view path(std::uint32_t number);
std::vector<std::string_view> paths(const std::vector<std::uint32_t>& numbers);
// Remembers the path of a key; only a path known to give this key may be passed.
void learn_path(std::uint32_t number, std::string_view path);

}  // namespace ymradb::index::file_keys
