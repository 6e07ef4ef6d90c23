#pragma once
// A fresh database in its own temporary directory, with its root directory in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "ymradb/tree/directory_ops.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/util/clock.h"
#include "ymradb/util/hash.h"

namespace ymradb::engine::testing {

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("ymradb-tree-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    clock_ = std::make_shared<util::ManualClock>(1'700'000'000'000);
    EngineOptions opts;
    opts.clock = clock_;
    auto e = StorageEngine::create(dir_ / "t.ymradb", opts);
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
    auto root = directory_ops::ensure_root_directory(*engine_);
    ASSERT_TRUE(root) << root.error().to_string();
  }
  void TearDown() override {
    engine_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static ByteView bytes(const std::string& s) { return util::as_bytes(s); }
  static std::string str(ByteView b) { return std::string(b.begin(), b.end()); }

  FileRecord store(const std::string& path, const std::string& content,
                   std::optional<std::string> type = std::nullopt) {
    auto r = directory_ops::store_file_indexed(*engine_, RequestContext::system(), path, bytes(content), type);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().to_string());
    return r ? *r : FileRecord{};
  }

  std::vector<std::string> names(const std::string& dir) {
    auto l = directory_ops::list_directory(*engine_, dir);
    EXPECT_TRUE(l) << (l ? "" : l.error().to_string());
    std::vector<std::string> out;
    if (l)
      for (const auto& c : *l) out.push_back(c.name);
    return out;
  }

  Bytes head() { return *engine_->head_hash(); }

  // Flips one bit in the middle of the value of the entry stored under `slot`, in the database
  // file with the engine closed, as a fault of the disk would (its entry hash no longer matches),
  // and opens the file again.
  void flip_bit_in_entry(const Bytes& slot) {
    auto e = engine_->get_entry(slot);
    ASSERT_TRUE(e && *e);
    const EntryHeader h = (*e)->header;
    engine_.reset();
    {
      std::fstream f(dir_ / "t.ymradb", std::ios::in | std::ios::out | std::ios::binary);
      std::string db((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const std::string hash(h.hash.begin(), h.hash.end());
      int flipped = 0;
      for (auto at = db.find(hash); at != std::string::npos; at = db.find(hash, at + 1)) {
        const std::size_t mid = at + hash.size() + h.key_length + h.value_length / 2;
        f.seekp(static_cast<std::streamoff>(mid));
        f.put(static_cast<char>(db[mid] ^ 0x10));
        ++flipped;
      }
      ASSERT_GT(flipped, 0) << "the entry was not found in the database file";
    }
    EngineOptions opts;
    opts.clock = clock_;
    auto reopened = StorageEngine::open(dir_ / "t.ymradb", opts);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    engine_ = *reopened;
  }

  // The listing bytes a directory's path key links to.
  Bytes listing_of(const std::string& dir) {
    auto key = *directory_ops::directory_path_hash(dir, 1);
    auto e = directory_ops::resolve_hard_link(*engine_, key);
    EXPECT_TRUE(e && *e);
    return (e && *e) ? (*e)->value : Bytes{};
  }

  std::filesystem::path dir_;
  std::shared_ptr<util::ManualClock> clock_;
  std::shared_ptr<StorageEngine> engine_;
};

}  // namespace ymradb::engine::testing
