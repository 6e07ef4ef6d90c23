/*
 * Each file helper opens and closes its own stream, so a read_file call sees what an earlier
 * write_file or write_at left, while paths from TempDir::file are good only during that object's
 * lifetime.
 */
#pragma once
// Shared helpers of the engine tests: a private temporary directory per test and small builders.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ymradb/storage/binary_utils.h"
#include "ymradb/util/hash.h"

namespace ymradb::engine::testing {

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "_" + info->name() : "engine";
    // Parameterized tests have slashes in their names, which would otherwise turn into nested
    // directories.
    for (auto& c : name) {
      if (c == '/') c = '_';
    }
    // Shared by all instances, so two directories in one test differ; the process id separates
    // test binaries running in parallel.
    static std::atomic<int> seq{0};
    path_ = std::filesystem::temp_directory_path() /
            ("ymradb_test_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
    // A reused process id can meet the leftovers of a killed run.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline Bytes key_of(const std::string& s) {
  auto h = util::blake3(s);
  return Bytes(h.begin(), h.end());
}

inline Bytes value_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes read_file(const std::filesystem::path& p) {
  // A missing file reads as empty bytes, not as an error.
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_at(const std::filesystem::path& p, std::uint64_t offset, ByteView bytes) {
  // Opening with in and out keeps the existing bytes, where out alone would truncate: 4 bytes
  // written at offset 10 replace 10 to 13 only. The file must already exist.
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const std::filesystem::path& p, ByteView bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace ymradb::engine::testing
