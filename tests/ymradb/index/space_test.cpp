// Index files are replaced whole at saves and merges. The versions they replace go back to the free
// space and later writes fill it, so the data file grows with what it holds, not with the number
// of saves.
#include <gtest/gtest.h>

#include "index_fixture.h"
#include "ymradb/index/query_engine.h"

namespace ymradb::index {
namespace {

std::string text_of(int i) {
  std::string s;
  std::uint64_t x = 0x2545F4914F6CDD1Dull * static_cast<std::uint64_t>(i + 1);
  for (int w = 0; w < 480; ++w) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s += (w ? " " : "") + std::string("w") + std::to_string(x >> 44);
  }
  return s;
}

class IndexSpace : public testing::IndexTest {};

TEST_F(IndexSpace, ReplacedIndexFilesLeaveTheirSpaceForLaterSaves) {
  // Every save writes the index file whole.
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = UINT64_MAX});
  config("/d", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  auto doc = [](int i) { return R"({"t":")" + text_of(i) + R"("})"; };
  const auto db = dir_ / "t.ymradb";
  constexpr int kDocs = 160;
  std::uint64_t at_half = 0, doc_bytes = 0;
  for (int i = 0; i < kDocs; ++i) {
    if (i == kDocs / 2) at_half = std::filesystem::file_size(db);
    if (i >= kDocs / 2) doc_bytes += doc(i).size();
    store("/d/f" + std::to_string(i) + ".json", doc(i), "application/json");
  }
  ASSERT_TRUE(engine_->end_transaction());  // commits what was written
  const std::uint64_t index_bytes =
      (*engine::directory_ops::get_file_record(*engine_, "/d/.ymradb-indexes/t.trigram.idx"))->total_size;
  ASSERT_GT(index_bytes, 3 * 262144u);  // several chunks
  const std::uint64_t growth = std::filesystem::file_size(db) - at_half;
  // Without reuse, each of the last saves would add the whole index file again (about 60 times
  // the file's final size); the directory's listings and records still grow with every save.
  EXPECT_LT(growth, 4 * index_bytes + 20 * doc_bytes) << "index file " << index_bytes << ", documents " << doc_bytes;
  EXPECT_FALSE(engine_->voids().empty());

  auto words = [&] {
    auto r = search::search_directory(*engine_, "/d", text_of(7).substr(0, 40), std::nullopt, UINT64_MAX - 1, 0);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->total : 0;
  };
  const auto found = words();
  EXPECT_GT(found, 0u);
  engine_.reset();
  auto e = engine::StorageEngine::open(db);
  ASSERT_TRUE(e) << e.error().to_string();
  engine_ = *e;
  EXPECT_EQ(index("/d", "t", "trigram")->value_count(), static_cast<std::size_t>(kDocs));
  EXPECT_EQ(words(), found);
}

}  // namespace
}  // namespace ymradb::index
