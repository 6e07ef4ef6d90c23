#pragma once
// What recovery must know of the values the layer above stores in the log: the keys a deleted
// path's entries were filed under. The storage only calls this; the database's composition
// (ymradb/layers.cpp) defines get(), so the storage never names the tree, and a program that
// opens a database cannot link without the reader.
#include <array>
#include <cstdint>
#include <string_view>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"

namespace ymradb::engine {

struct RecordReaders {
  // The keys of a path as stored (file, directory, symbolic link) that its deletion hides.
  Result<std::array<Bytes, 3>> (*path_keys)(std::string_view path, std::uint16_t hash_algorithm) = nullptr;
};

namespace record_readers {
const RecordReaders& get();
}  // namespace record_readers

}  // namespace ymradb::engine
