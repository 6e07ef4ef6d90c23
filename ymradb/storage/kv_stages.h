#pragma once
// Sizes of the KV block by stage: 64 KiB at stage 0, growing to 8 GiB at stage 9 and doubling on.
#include <cstdint>

namespace ymradb::engine::kv_stages {

inline constexpr std::uint64_t kMaxStage = 9;

struct StageParams {
  std::uint64_t block_size;
  std::uint64_t bucket_count;
};

std::uint64_t block_size(std::uint64_t stage);
// Block size and floor(block size / page_size) buckets. page_size is never 0.
StageParams stage_params(std::uint64_t stage, std::uint64_t page_size);

}  // namespace ymradb::engine::kv_stages
