// Listings beside writers on a healthy database. A commit writes a directory's path key, then moves
// HEAD: a listing that read the key before a commit and HEAD after it has seen two states, each of
// them right, and must not call them diverged (nor take the tree lock to heal what is whole).
// YMRADB_LISTING_SECONDS sets how long each case runs (default 1; the long form runs minutes).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/ymradb/engine/forwarding_file.h"
#include "tree_fixture.h"
#include "ymradb/util/log.h"

namespace ymradb::engine {
namespace {

// Reads go through the handle, never a mapping, and each takes a little while: the time between
// reading a path key and looking at HEAD grows, as on a loaded machine.
class SlowReads final : public FileIo {
 public:
  Result<std::unique_ptr<FileHandle>> open(const std::filesystem::path& path, OpenMode mode) override {
    auto h = inner_->open(path, mode);
    if (!h) return h;
    return std::unique_ptr<FileHandle>(std::make_unique<Handle>(std::move(*h)));
  }
  Result<std::unique_ptr<FileMapping>> map(const std::filesystem::path&) override {
    return fail(EngineError::io_other("no mapping here"));
  }

 private:
  class Handle final : public testing::ForwardingHandle {
   public:
    using ForwardingHandle::ForwardingHandle;
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
      std::this_thread::sleep_for(std::chrono::microseconds(30));
      return inner_->read_at(offset, buf);
    }
  };
  std::shared_ptr<FileIo> inner_ = posix_file_io();
};

TEST(ListingRace, NoDivergenceIsReportedBesideEightWritersAndFourListers) {
  double seconds = 1;
  if (const char* v = std::getenv("YMRADB_LISTING_SECONDS")) seconds = std::max(0.1, std::atof(v));
  struct Case {
    const char* name;
    std::shared_ptr<FileIo> io;
  };
  for (const Case& c : {Case{"mapped reads", nullptr}, Case{"slow reads", std::make_shared<SlowReads>()}}) {
    SCOPED_TRACE(c.name);
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("ymradb-listing-race-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
      auto e = StorageEngine::create(dir / "t.ymradb", EngineOptions{c.io, nullptr});
      ASSERT_TRUE(e) << e.error().to_string();
      StorageEngine& engine = **e;
      ASSERT_TRUE(directory_ops::ensure_root_directory(engine));
      log::Capture cap;
      std::atomic<bool> stop{false};
      std::atomic<std::uint64_t> stores{0}, listings{0}, failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
          for (std::uint64_t i = 0; !stop; ++i) {
            // Into the shared folder, a folder of the writer's own below it, and the root.
            const std::string path = i % 3 == 0   ? fmt::format("/d/x{}-{}", t, i % 50)
                                     : i % 3 == 1 ? fmt::format("/d/w{}/y{}", t, i % 50)
                                                  : fmt::format("/r{}-{}", t, i % 20);
            const std::string content = fmt::format("writer {} store {}", t, i);
            if (directory_ops::store_file(engine, RequestContext::system(), path, util::as_bytes(content), std::nullopt,
                                          false)) {
              ++stores;
            } else {
              ++failures;
            }
          }
        });
      }
      for (int l = 0; l < 4; ++l) {
        threads.emplace_back([&, l] {
          const std::string dirs[] = {"/", "/d", "/d/w0", fmt::format("/d/w{}", l + 1)};
          for (std::uint64_t i = 0; !stop; ++i) {
            // The directories appear as the writers go; until then a listing may find nothing.
            auto r = directory_ops::list_directory(engine, dirs[i % 4]);
            if (r || r.error().is(EngineError::Kind::NotFound)) {
              ++listings;
            } else {
              ++failures;
            }
          }
        });
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      stop = true;
      for (auto& th : threads) th.join();
      EXPECT_EQ(failures.load(), 0u);
      EXPECT_GT(stores.load(), 20u);  // each store waits for its syncs
      EXPECT_GT(listings.load(), 100u);
      EXPECT_EQ(cap.find("diverged").size(), 0u) << stores.load() << " stores, " << listings.load() << " listings";
      EXPECT_EQ(cap.find("Auto-repaired").size(), 0u);
      std::printf("%s: %llu stores, %llu listings, %zu divergences reported\n", c.name,
                  static_cast<unsigned long long>(stores.load()), static_cast<unsigned long long>(listings.load()),
                  cap.find("diverged").size());
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace ymradb::engine
