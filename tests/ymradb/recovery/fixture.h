#pragma once
// Shared aids of the recovery tests: a temporary directory per test, entries with recognisable
// keys and values, and direct edits of a closed database file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ymradb/storage/file_header.h"
#include "ymradb/storage/file_io.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/util/hash.h"

namespace ymradb::engine::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ymradb-recovery-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db() const { return path_ / "test.ymradb"; }

 private:
  std::filesystem::path path_;
};

inline Bytes key_for(std::uint64_t i) {
  auto h = util::blake3("entry:" + std::to_string(i));
  return Bytes(h.begin(), h.end());
}

// A value of `size` bytes made of the entry magic over and over, with the index at the front, so
// that anything looking for entry starts by their magic finds one at every fourth byte.
inline Bytes magic_value(std::uint64_t i, std::size_t size) {
  Bytes v(size);
  for (std::size_t k = 0; k + 4 <= size; k += 4) put_u32(v.data() + k, kEntryMagic);
  for (std::size_t k = 0; k < 8 && k < size; ++k) v[k] = std::uint8_t(i >> (8 * k));
  return v;
}

inline Bytes plain_value(std::uint64_t i, std::size_t size) {
  Bytes v(size);
  for (std::size_t k = 0; k < size; ++k) v[k] = std::uint8_t((i * 131 + k * 7) & 0xFF);
  return v;
}

inline FileHeader read_header(const std::filesystem::path& db) {
  auto f = posix_file_io()->open(db, OpenMode::Read);
  EXPECT_TRUE(f);
  auto h = FileHeader::read_from(**f);
  EXPECT_TRUE(h);
  return h->first;
}

// Rewrites the header of a closed file through `edit` (into the other slot, as the engine does).
template <class F>
void edit_header(const std::filesystem::path& db, F&& edit) {
  auto f = posix_file_io()->open(db, OpenMode::ReadWrite);
  ASSERT_TRUE(f);
  auto h = FileHeader::read_from(**f);
  ASSERT_TRUE(h);
  auto [header, slot] = std::move(*h);
  edit(header);
  ASSERT_TRUE(FileHeader::write_to(**f, header, slot));
}

inline void overwrite(const std::filesystem::path& db, std::uint64_t offset, const Bytes& bytes) {
  auto f = posix_file_io()->open(db, OpenMode::ReadWrite);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->write_all_at(offset, bytes));
  ASSERT_TRUE((*f)->sync());
}

inline std::uint64_t db_file_size(const std::filesystem::path& db) { return std::filesystem::file_size(db); }

}  // namespace ymradb::engine::testing
