#pragma once
// A fresh database with the indexing pipeline; index saves happen at every change unless a test
// chooses batching.
#include "../tree/tree_fixture.h"
#include "ymradb/index/index_store.h"
#include "ymradb/index/indexing_pipeline.h"

namespace ymradb::index::testing {

class IndexTest : public engine::testing::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0});
  }

  void config(const std::string& dir, const std::string& doc) {
    store((dir == "/" ? "" : dir) + "/.ymradb-config/indexes.json", doc, "application/json");
  }
  std::string read(const std::string& path) {
    auto b = engine::directory_ops::read_file(*engine_, path);
    return b ? str(*b) : std::string("<missing>");
  }
  IndexPtr index(const std::string& dir, const std::string& field, const std::string& type) {
    auto r = index_store::load_index(*engine_, dir, field, type);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : nullptr;
  }
  Bytes key(const std::string& path) {
    return *engine::directory_ops::file_path_hash(path, engine_->hash_algorithm());
  }
  // A later handle on the same file, once the merges in flight have landed.
  void reopen_after_merges() {
    index_store::wait_for_merges(*engine_);
    engine_.reset();
    auto e = engine::StorageEngine::open(dir_ / "t.ymradb");
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }
  std::vector<std::string> discover(const std::string& base) {
    auto found = index_store::discover_indexed_directories(*engine_, base);
    EXPECT_TRUE(found) << found.error().to_string();
    return found ? *found : std::vector<std::string>{"<failed>"};
  }
};

}  // namespace ymradb::index::testing
