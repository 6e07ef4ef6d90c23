/*
 * Copies a bucket table and turns it into bytes and back. The byte form is a version byte of 1,
 * the converter's length and bytes, the bucket count, then 12 bytes per bucket. Copying relies on
 * the converter's own encoding too, because the table owns its converter through a pointer to the
 * base class.
 */
#include "ymradb/index/nvt.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "ymradb/storage/kv_pages.h"

namespace ymradb::index {

using engine::EngineError;

NVT::NVT(std::unique_ptr<ScalarConverter> converter, std::uint64_t n)
    : converter_(std::move(converter)), buckets_(n) {}

NVT::NVT(const NVT& other) : converter_(nvt::clone_converter(*other.converter_)), buckets_(other.buckets_) {}

NVT& NVT::operator=(const NVT& other) {
  if (this != &other) {
    converter_ = nvt::clone_converter(*other.converter_);
    buckets_ = other.buckets_;
  }
  return *this;
}

std::uint64_t NVT::bucket_of_position(double x, std::uint64_t n) { return engine::kv_pages::bucket_of_position(x, n); }

Bytes NVT::serialize() const {
  const Bytes conv = converter_->serialize();
  Bytes out;
  // The 9 fixed bytes are the version (1), the converter length (4) and the bucket count (4): a
  // 10-byte converter and 3 buckets take 10 + 9 + 36 = 55.
  out.reserve(conv.size() + 9 + 12 * buckets_.size());
  engine::append_u8(out, 1);
  engine::append_u32(out, static_cast<std::uint32_t>(conv.size()));
  engine::append_bytes(out, conv);
  engine::append_u32(out, static_cast<std::uint32_t>(buckets_.size()));
  for (const auto& b : buckets_) {
    engine::append_u64(out, b.first);
    engine::append_u32(out, b.count);
  }
  return out;
}

engine::Result<NVT> NVT::deserialize(ByteView b) {
  auto corrupt = [](std::string reason) { return engine::fail(EngineError::corrupt_entry(0, std::move(reason))); };
  if (b.empty()) return corrupt("NVT data is empty");
  if (b[0] != 1) return engine::fail(EngineError::invalid_entry_version(b[0]));
  if (b.size() < 5) return corrupt("NVT data too short for header");
  // Both stored lengths are widened to 64 bits, so the sums below cannot wrap even at the largest
  // 32-bit values.
  const std::uint64_t c = engine::get_u32(b.data() + 1);
  if (b.size() < c + 5) return corrupt("NVT data too short for converter section");
  auto converter = ScalarConverter::deserialize(b.subspan(5, c));
  if (!converter) return engine::fail(converter.error());
  if (b.size() < c + 9) return corrupt("NVT data too short for bucket count");
  const std::uint64_t n = engine::get_u32(b.data() + 5 + c);
  const std::uint64_t need = c + 9 + 12 * n;
  // Checked before the table is allocated, so a damaged count cannot ask for more buckets than the
  // input holds. Bytes after the last bucket are ignored.
  if (b.size() < need)
    return corrupt(fmt::format("NVT data too short: expected {} bytes for {} buckets, got {}", need, n, b.size()));
  NVT out(std::move(*converter), n);
  const std::uint8_t* p = b.data() + 9 + c;
  for (std::uint64_t i = 0; i < n; ++i, p += 12) out.buckets_[i] = {engine::get_u64(p), engine::get_u32(p + 8)};
  return out;
}

namespace nvt {
std::unique_ptr<ScalarConverter> clone_converter(const ScalarConverter& converter) {
  auto r = ScalarConverter::deserialize(converter.serialize());
  if (!r) {
    std::fputs("converter roundtrip clone should never fail\n", stderr);
    std::abort();
  }
  return std::move(*r);
}
}  // namespace nvt

}  // namespace ymradb::index
