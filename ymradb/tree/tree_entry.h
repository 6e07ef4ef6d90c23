#pragma once
// Small helpers shared by the file tree's modules for the entries they read and write.
#include <cstdint>

#include "ymradb/storage/entry_scanner.h"
#include "ymradb/storage/storage_engine.h"

namespace ymradb::engine::tree_entry {

inline constexpr EntryType kChunk = EntryType::Chunk;
inline constexpr EntryType kFileRecord = EntryType::FileRecord;
inline constexpr EntryType kDirectory = EntryType::Directory;

inline std::uint8_t version(const StoredEntry& e) { return e.header.entry_version; }

// The digest length of a hash algorithm (32 for BLAKE3, the only one).
inline std::size_t hash_len(std::uint16_t /*hash_algorithm*/) { return 32; }

}  // namespace ymradb::engine::tree_entry
