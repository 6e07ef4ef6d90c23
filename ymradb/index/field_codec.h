#pragma once
// What the field index and its two file codecs (field_index_codec.cpp, field_index_image.cpp)
// share: varints and zigzag steps, the packing of entries, a converter's copy for a table, and a
// plain index's file as read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "ymradb/index/field_index.h"
#include "ymradb/index/scalar_converter.h"
#include "ymradb/index/value_bytes.h"

namespace ymradb::index::field_codec {

using value_bytes::compare;

inline std::unique_ptr<ScalarConverter> copy_for_nvt(const ScalarConverter& c) {
  auto r = ScalarConverter::deserialize(c.serialize());
  if (!r) {
    std::fputs("converter roundtrip for NVT should never fail\n", stderr);
    std::abort();
  }
  return std::move(*r);
}

inline bool fans_out(const ScalarConverter& c) { return c.type_tag() == 11 || c.type_tag() == 12; }

inline std::string_view view_of(ByteView h) { return {reinterpret_cast<const char*>(h.data()), h.size()}; }

inline void append_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// False when the bytes end inside the number or it runs past 64 bits.
inline bool read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const std::uint8_t c = *p++;
    v |= std::uint64_t(c & 0x7F) << shift;
    if (!(c & 0x80)) return true;
  }
  return false;
}

inline std::uint64_t zigzag(std::uint64_t d) { return (d << 1) ^ (0 - (d >> 63)); }
inline std::uint64_t unzigzag(std::uint64_t z) { return (z >> 1) ^ (0 - (z & 1)); }

// The entries of an index file, packed: runs of one position, each its position's bits as a
// zigzag varint step from the previous run's, its length, and its files' numbers in the file
// table as zigzag varint steps from the previous one in the run. Fan-out lists number files in
// group order, so most steps take one byte.
class EntryPacker {
 public:
  void add(std::uint64_t bits, std::uint32_t file) {
    if (run_.empty() || bits != bits_) {
      flush();
      append_varint(out_, zigzag(bits - last_bits_));
      bits_ = last_bits_ = bits;
    }
    run_.push_back(file);
  }
  Bytes finish() {
    flush();
    return std::move(out_);
  }

 private:
  void flush() {
    if (run_.empty()) return;
    append_varint(out_, run_.size());
    std::uint32_t prev = 0;
    for (std::uint32_t f : run_) {
      append_varint(out_, zigzag(std::uint64_t(f) - prev));
      prev = f;
    }
    run_.clear();
  }

  Bytes out_;
  std::vector<std::uint32_t> run_;
  std::uint64_t bits_ = 0, last_bits_ = 0;
};

}  // namespace ymradb::index::field_codec

namespace ymradb::index {

// A plain index's file as read: its entries and value records are read where they lie.
struct FieldIndex::Flat {
  std::shared_ptr<const void> owner;  // keeps `bytes` alive
  ByteView bytes;                     // the whole file
  std::size_t hash_len = 0;
  ByteView file_table;
  const std::uint8_t* packed = nullptr;
  const std::uint8_t* packed_end = nullptr;
  std::uint64_t entries = 0;
  // The value records' values in record order (ascending key); a value's key lies just before it,
  // then its u32 length.
  std::vector<ByteView> values;
  std::uint32_t records = 0;  // distinct keys

  ByteView key_at(std::size_t i) const { return {values[i].data() - 4 - hash_len, hash_len}; }
  // The first value of the key's run, or of the next key's.
  std::size_t lower(ByteView key) const {
    std::size_t lo = 0, hi = values.size();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (field_codec::compare(key_at(mid), key) < 0) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  // Where each bucket's first run of entries starts (its offset in the packed bytes and the
  // position bits before it), when the runs come in bucket order (as every save writes them).
  struct Start {
    std::uint32_t offset = UINT32_MAX;  // none: the bucket holds no entry
    std::uint64_t bits = 0;
  };
  std::vector<Start> starts;  // empty: runs out of bucket order, read from the first

  // Calls f(file number in the table, position) for each packed entry of the bucket, in file order.
  template <class F>
  void for_each_entry(std::uint64_t bucket, const std::function<std::uint64_t(double)>& bucket_of, F&& f) const {
    const std::uint8_t* p = packed;
    std::uint64_t bits = 0, step = 0, n = 0, d = 0;
    if (!starts.empty()) {
      if (bucket >= starts.size() || starts[bucket].offset == UINT32_MAX) return;
      p += starts[bucket].offset;
      bits = starts[bucket].bits;
    }
    while (p < packed_end) {
      field_codec::read_varint(p, packed_end, step);
      field_codec::read_varint(p, packed_end, n);
      bits += field_codec::unzigzag(step);
      double s;
      std::memcpy(&s, &bits, 8);
      const bool mine = bucket_of(s) == bucket;
      if (!mine && !starts.empty()) return;  // past the bucket's runs
      std::uint64_t file = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        field_codec::read_varint(p, packed_end, d);
        file += field_codec::unzigzag(d);
        if (mine) f(static_cast<std::uint32_t>(file), s);
      }
    }
  }
};

}  // namespace ymradb::index
