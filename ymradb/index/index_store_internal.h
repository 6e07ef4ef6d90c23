#pragma once

// What the files of the index store share between them; not for use outside it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ymradb/index/index_store.h"

namespace ymradb::index::index_store_internal {

// Delta files that hold the changed files' values (value_delta.cpp).
bool is_value_delta(ByteView bytes);
Bytes value_delta(const FieldIndex& index, const std::vector<Bytes>& changed);
engine::Result<std::uint64_t> apply_value_delta(FieldIndex& index, ByteView bytes, const std::string& name);

// Runs the task on the database's background thread, as the merges do.
void run_in_background(engine::StorageEngine& engine, std::function<void(engine::StorageEngine&)> task);

}  // namespace ymradb::index::index_store_internal
