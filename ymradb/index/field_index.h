#pragma once
// FieldIndex: the index of one field over the files of one directory: (position, file key)
// entries sorted by position, a bucket table over them, and the raw value last inserted per file.
//
// File keys are interned: an entry holds a small number that names its key, so an entry costs 16
// bytes whatever the hash length, and removing a file compares numbers, not byte strings. The
// sorted entry list is kept cut at the bucket boundaries (one vector per bucket, concatenated
// they are the list), so a change touches only the buckets of the file's keys and the bucket
// table follows from the bucket sizes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ymradb/index/nvt.h"
#include "ymradb/index/scalar_converter.h"

namespace ymradb::index {

struct IndexEntry {
  double scalar = 0;
  std::uint32_t file = 0;  // number of the file key (FieldIndex::file_hash)
};

// What a lookup hands back: one matching entry.
struct EntryRef {
  double scalar = 0;
  ByteView file_hash;
};

struct BytesHash {
  std::size_t operator()(const Bytes& b) const noexcept;
};

class FieldIndex {
 public:
  FieldIndex(std::string field_name, std::unique_ptr<ScalarConverter> converter);
  FieldIndex(const FieldIndex& other);
  FieldIndex& operator=(const FieldIndex&) = delete;
  FieldIndex(FieldIndex&&) noexcept = default;

  const std::string& field_name() const { return field_name_; }
  const ScalarConverter& converter() const { return *converter_; }
  const NVT& nvt() const { return nvt_; }
  bool nvt_stale() const { return nvt_stale_; }
  std::size_t entry_count() const { return entry_total_; }
  ByteView file_hash(std::uint32_t file) const { return files_[file]; }
  // The raw value last inserted for the file, if any.
  const Bytes* value_of(ByteView file_hash) const;
  // Every raw value of the file's last insert (several for a multi-valued field).
  const std::vector<Bytes>* values_of(ByteView file_hash) const;
  std::size_t value_count() const { return values_.size(); }
  // Every (file key, raw values) pair, in no order.
  template <class F>
  void for_each_value(F&& f) const {
    for (const auto& [id, v] : values_) f(ByteView(files_[id]), v);
  }
  // Every file key that has at least one entry.
  std::vector<ByteView> indexed_files() const;

  // Adds the value's entries (one per key of the converter's expansion); older entries of the
  // file stay. Among entries of equal position a new one goes just before the last of them.
  void insert(ByteView file_hash, ByteView value);
  // Adds every value of one field of one file at once: the entries of each value, and all the
  // values as the file's record, so that every value of a multi-valued field can be matched.
  void insert_all(ByteView file_hash, const std::vector<Bytes>& values);
  // Removes the file's entries and its value record.
  void remove(ByteView file_hash);
  void rebuild_nvt() const;

  std::vector<EntryRef> lookup_exact(ByteView value) const;
  engine::Result<std::vector<EntryRef>> lookup_greater(ByteView value) const;
  engine::Result<std::vector<EntryRef>> lookup_less(ByteView value) const;
  engine::Result<std::vector<EntryRef>> lookup_between(ByteView lower, ByteView upper) const;
  std::vector<EntryRef> lookup_bucket(double position) const;

  // Raw values in the order of the numbers they encode where bytes would misorder them (negative
  // signed integers, floats, timestamps: tags 6, 7, 9); everything else in byte order.
  static int compare_values(std::uint8_t tag, ByteView a, ByteView b);

  // The index file; the value records are written in ascending key order so that saves of an
  // unchanged index are byte-identical.
  Bytes serialize(std::size_t hash_len) const;
  static engine::Result<FieldIndex> deserialize(ByteView bytes, std::size_t hash_len);

 private:
  std::uint32_t intern(ByteView file_hash);
  std::optional<std::uint32_t> find_file(ByteView file_hash) const;
  // Entries of buckets [first, last] that pass `keep`.
  template <class Keep>
  std::vector<EntryRef> scan_buckets(std::uint64_t first, std::uint64_t last, Keep&& keep) const;
  void insert_keys(std::uint32_t file, std::vector<double> positions);
  std::uint64_t bucket_index(double position) const;

  std::string field_name_;
  std::unique_ptr<ScalarConverter> converter_;
  std::vector<std::vector<IndexEntry>> buckets_;   // as many as the table has
  std::uint64_t entry_total_ = 0;
  std::vector<std::vector<std::uint32_t>> file_buckets_;  // per file number: buckets holding its entries
  mutable NVT nvt_;
  mutable bool nvt_stale_ = false;
  std::vector<Bytes> files_;
  // Views into the buffers of files_ (a vector's buffer stays put when the vector is moved).
  std::unordered_map<std::string_view, std::uint32_t> file_ids_;
  std::unordered_map<std::uint32_t, std::vector<Bytes>> values_;
  std::vector<std::uint32_t> entry_counts_;  // entries per file number
};

}  // namespace ymradb::index
