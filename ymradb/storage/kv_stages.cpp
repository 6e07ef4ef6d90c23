/*
 * Gives the KV block's size at a stage and how many whole pages fit in it.
 */
#include "ymradb/storage/kv_stages.h"

namespace ymradb::engine::kv_stages {

std::uint64_t block_size(std::uint64_t stage) {
  static constexpr std::uint64_t kTable[10] = {
      65536ULL,     524288ULL,     4194304ULL,    33554432ULL,   134217728ULL,
      536870912ULL, 1073741824ULL, 2147483648ULL, 4294967296ULL, 8589934592ULL,
  };
  if (stage <= 9) return kTable[stage];
  // Stage 39 gives 2^63; one more doubling would not fit in 64 bits, so the size saturates.
  if (stage >= 40) return UINT64_MAX;
  return kTable[9] << (stage - 9);
}

StageParams stage_params(std::uint64_t stage, std::uint64_t page_size) {
  const std::uint64_t size = block_size(stage);
  return {size, size / page_size};
}

}  // namespace ymradb::engine::kv_stages
