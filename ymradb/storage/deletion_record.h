#pragma once
// The value of a deletion entry (type 4): the deleted path, when, and an optional reason.
#include <cstdint>
#include <optional>
#include <string>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/engine_error.h"

namespace ymradb::engine {

struct DeletionRecord {
  std::string path;
  std::optional<std::string> reason;
  std::int64_t timestamp = 0;

  // InvalidInput when the path or reason is longer than 65535 bytes.
  Result<Bytes> serialize() const;
  static Result<DeletionRecord> deserialize(ByteView data, std::uint8_t entry_version);

  friend bool operator==(const DeletionRecord&, const DeletionRecord&) = default;
};

}  // namespace ymradb::engine
