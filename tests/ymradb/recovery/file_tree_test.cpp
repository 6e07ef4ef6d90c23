// Files stored through the file tree survive a damaged hot tail and a killed writer: the tree's
// listings, links and chunks all come back from the log.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/event_bus.h"
#include "ymradb/util/log.h"

namespace ymradb::engine {
namespace {

using namespace testing;

Bytes content_of(std::uint64_t i) {
  // Some files span several 256 KiB chunks; all are full of the entry magic.
  return magic_value(i, i % 5 == 0 ? 600000 + i : 300 + i * 11);
}

TEST(FileTree, StoredFilesReadBackAfterADamagedHotTail) {
  TempDir dir;
  const auto ctx = RequestContext::system();
  constexpr std::uint64_t kFiles = 60;
  {
    auto engine = StorageEngine::create(dir.db());
    ASSERT_TRUE(engine);
    ASSERT_TRUE(directory_ops::ensure_root_directory(**engine));
    for (std::uint64_t i = 0; i < kFiles; ++i) {
      const std::string path = "/docs/" + std::to_string(i % 4) + "/file-" + std::to_string(i) + ".bin";
      auto r = directory_ops::store_file(**engine, ctx, path, content_of(i), std::nullopt, false);
      ASSERT_TRUE(r) << path << ": " << r.error().to_string();
    }
  }
  overwrite(dir.db(), read_header(dir.db()).hot_tail_offset, Bytes(18, 0xC3));

  log::Capture cap;
  auto engine = StorageEngine::open(dir.db());
  ASSERT_TRUE(engine) << engine.error().to_string();
  EXPECT_TRUE(cap.contains("Dirty startup: rebuilding KV index from full WAL scan..."));
  ASSERT_TRUE(directory_ops::ensure_root_directory(**engine));
  for (std::uint64_t i = 0; i < kFiles; ++i) {
    const std::string path = "/docs/" + std::to_string(i % 4) + "/file-" + std::to_string(i) + ".bin";
    auto got = directory_ops::read_file(**engine, path);
    ASSERT_TRUE(got) << path << ": " << got.error().to_string();
    ASSERT_EQ(*got, content_of(i)) << path;
  }
  auto listing = directory_ops::list_directory(**engine, "/docs/2");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->size(), kFiles / 4);
}

}  // namespace
}  // namespace ymradb::engine
