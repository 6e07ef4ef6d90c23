// Filling free space against crashes: chunks go one by one into a free region of several MB with
// committed entries behind it, one or several between two commits. A crash at any write or sync
// of the fills, with the unsynced bytes dropped, torn, kept, landing write by write, or kept but
// for the first page of each write, must leave a log that a walk from its start passes: every
// entry behind the region is found by the walk, and by an open that rebuilds the index from it.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "fixture.h"
#include "ymradb/storage/append_writer.h"
#include "ymradb/storage/crash_file_io.h"
#include "ymradb/storage/entry_scanner.h"

namespace ymradb::engine {
namespace {

using namespace testing;

Bytes key_of(ByteView value) {
  auto h = util::blake3(value);
  return Bytes(h.begin(), h.end());
}

// How the free region came to be: chunks given back after a commit, or stale entries (an entry
// rewritten under its key, each version larger than the walk's resync window) that the gap scan
// of a dirty start finds between live ones; or, as in files written before free space was laid
// in pieces, one void entry over the whole region.
enum class Region { ReleasedChunks, StaleEntries, OneVoidEntry };

// Makes the next open rebuild the index from a walk of the log: the file goes on behind its hot tail.
void make_next_open_dirty(const std::filesystem::path& db) {
  std::ofstream(db, std::ios::binary | std::ios::app).put('\0');
}

// A log whose front is a region of several MB no live entry uses, with committed entries behind
// it; the keys of those entries. The next open is a dirty start.
std::vector<Bytes> make_log(const std::filesystem::path& db, Region region) {
  std::vector<Bytes> behind;
  {
    auto e = StorageEngine::create(db);
    EXPECT_TRUE(e);
    std::vector<Bytes> released;
    if (region == Region::ReleasedChunks) {
      for (std::uint64_t i = 0; i < 24; ++i) {
        const Bytes v = plain_value(i, 262144);
        released.push_back(key_of(v));
        EXPECT_TRUE((*e)->store_entry(EntryType::Chunk, released.back(), v, 0, 0, /*releasable=*/true));
      }
    } else {
      for (std::uint64_t i = 0; i < 4; ++i) {
        EXPECT_TRUE((*e)->store_entry(EntryType::FileRecord, key_for(7), plain_value(i, 1572864)));
      }
    }
    for (std::uint64_t j = 0; j < 16; ++j) {
      behind.push_back(key_for(1000 + j));
      EXPECT_TRUE((*e)->store_entry(EntryType::FileRecord, behind.back(), plain_value(1000 + j, 1000)));
    }
    EXPECT_TRUE((*e)->end_transaction());
    if (!released.empty()) {
      (*e)->release_chunks(released);
      EXPECT_TRUE((*e)->end_transaction());
    }
  }
  make_next_open_dirty(db);
  return behind;
}

// A database whose log holds a free region of several MB with committed entries behind it; the
// keys of those entries.
std::vector<Bytes> make_base(const std::filesystem::path& db, Region region) {
  const std::vector<Bytes> behind = make_log(db, region);
  // The free space a dirty start finds: one region in front of the entries above.
  Void largest;
  {
    auto e = StorageEngine::open(db);
    EXPECT_TRUE(e);
    for (const auto& [offset, size] : (*e)->voids()) {
      if (size > largest.size) largest = Void{offset, size};
    }
    EXPECT_GT(largest.size, 4u << 20);
  }
  if (region == Region::OneVoidEntry) {
    const Bytes filler(largest.size - 63, 0);
    EntryHeader h;
    h.entry_type = EntryType::Void;
    h.value_length = static_cast<std::uint32_t>(filler.size());
    h.total_length = largest.size;
    h.hash = *compute_entry_hash(EntryType::Void, {}, filler, kHashBlake3);
    auto f = posix_file_io()->open(db, OpenMode::ReadWrite);
    EXPECT_TRUE(f);
    Bytes entry = h.serialize();
    entry.insert(entry.end(), filler.begin(), filler.end());
    EXPECT_TRUE((*f)->write_all_at(largest.offset, entry));
  }
  return behind;
}

// How chunks go into the free region: how many, how large, how many between two commits.
struct Fills {
  std::uint64_t rounds = 6;
  std::size_t size = 150000;  // the first chunk's; each next one is 7,000 bytes larger
  std::uint64_t per_commit = 1;
};

// Chunks stored one by one, a commit after every `per_commit` of them and after the last: the
// keys of those acknowledged.
std::vector<Bytes> fill(StorageEngine& e, const Fills& f = {}) {
  std::vector<Bytes> acked, stored;
  for (std::uint64_t k = 0; k < f.rounds; ++k) {
    const Bytes v = plain_value(5000 + k, f.size + 7000 * k);
    if (!e.store_entry(EntryType::Chunk, key_of(v), v)) break;
    stored.push_back(key_of(v));
    if ((k + 1) % f.per_commit != 0 && k + 1 != f.rounds) continue;
    if (!e.end_transaction()) break;
    acked.insert(acked.end(), stored.begin(), stored.end());
    stored.clear();
  }
  return acked;
}

// The keys of every entry a walk of the whole log delivers.
std::set<Bytes> walked_keys(const std::filesystem::path& db) {
  std::set<Bytes> keys;
  auto f = posix_file_io()->open(db, OpenMode::Read);
  EXPECT_TRUE(f);
  auto scanner = EntryScanner::create(std::move(*f), false, true);
  EXPECT_TRUE(scanner);
  scanner->walk([&](const EntryRef& e) { keys.emplace(e.key.begin(), e.key.end()); }, [](const EngineError&) {});
  return keys;
}

// Every way a crash treats what was not synced.
constexpr CrashFileIo::Loss kLosses[] = {CrashFileIo::Loss::Drop, CrashFileIo::Loss::Tear, CrashFileIo::Loss::Keep,
                                         CrashFileIo::Loss::Overwrites, CrashFileIo::Loss::Heads};

// The database as it was before the crashed run.
void restore(const std::filesystem::path& base, const std::filesystem::path& db) {
  std::filesystem::copy_file(base, db, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(db.string() + ".lock");
}

// Opens the database dirty, as after a crash: the entries behind the free region and every
// acknowledged chunk must be there.
void expect_kept_by_a_dirty_open(const std::filesystem::path& db, const std::vector<Bytes>& behind,
                                 const std::vector<Bytes>& acked = {}) {
  make_next_open_dirty(db);
  auto e = StorageEngine::open(db);
  ASSERT_TRUE(e) << e.error().to_string();
  for (const Bytes& k : behind) {
    auto got = (*e)->get_entry(k);
    EXPECT_TRUE(got && *got) << "an entry behind the free region is lost";
  }
  for (const Bytes& k : acked) {
    auto got = (*e)->get_entry_verified(k);
    EXPECT_TRUE(got && *got) << "an acknowledged chunk is lost";
  }
}

class VoidFillCrash : public ::testing::TestWithParam<Region> {};

TEST_P(VoidFillCrash, EveryEntryBehindTheRegionStaysWithinTheWalksReach) {
  TempDir dir;
  const auto base = dir.path() / "base.ymradb";
  const std::vector<Bytes> behind = make_base(base, GetParam());
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Eight chunks of 150-200 KB between two commits pass the walk's resync window together; a
  // chunk of 1.2 MB passes it alone.
  for (const Fills f : {Fills{8, 150000, 1}, Fills{8, 150000, 8}, Fills{2, 1200000, 1}}) {
    SCOPED_TRACE(std::to_string(f.rounds) + " fills from " + std::to_string(f.size) + " bytes, " +
                 std::to_string(f.per_commit) + " per commit");
    std::uint64_t points = 0;
    {
      restore(base, dir.db());
      auto io = std::make_shared<CrashFileIo>();
      auto e = StorageEngine::open(dir.db(), EngineOptions{io, nullptr});
      ASSERT_TRUE(e);
      ASSERT_EQ(fill(**e, f).size(), f.rounds);
      points = io->points();
    }
    ASSERT_GT(points, 2 * f.rounds);
    std::uint64_t seed = 1;
    for (std::uint64_t point = 1; point <= points; ++point) {
      for (auto loss : kLosses) {
        SCOPED_TRACE("crash at point " + std::to_string(point) + ", loss " + std::to_string(static_cast<int>(loss)));
        restore(base, dir.db());
        auto io = std::make_shared<CrashFileIo>();
        std::vector<Bytes> acked;
        {
          auto e = StorageEngine::open(dir.db(), EngineOptions{io, nullptr});
          ASSERT_TRUE(e);
          io->crash_at(point);
          acked = fill(**e, f);
        }
        ASSERT_TRUE(io->settle(loss, ++seed));

        const std::set<Bytes> walked = walked_keys(dir.db());
        std::size_t unreached = 0;
        for (const Bytes& k : behind) unreached += walked.count(k) == 0;
        EXPECT_EQ(unreached, 0u) << "entries behind the free region the walk does not reach";

        expect_kept_by_a_dirty_open(dir.db(), behind, acked);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// A dirty start lays the gaps it finds over stale bytes; a crash at any of its writes or syncs
// must leave the entries behind them within the next start's walk.
TEST_P(VoidFillCrash, ACrashWhileADirtyStartLaysTheGapsLosesNothing) {
  TempDir dir;
  const auto base = dir.path() / "base.ymradb";
  const std::vector<Bytes> behind = make_log(base, GetParam());
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::uint64_t points = 0;
  {
    restore(base, dir.db());
    auto io = std::make_shared<CrashFileIo>();
    ASSERT_TRUE(StorageEngine::open(dir.db(), EngineOptions{io, nullptr}));
    points = io->points();
  }
  std::uint64_t seed = 1;
  for (std::uint64_t point = 1; point <= points; ++point) {
    for (auto loss : kLosses) {
      SCOPED_TRACE("crash at point " + std::to_string(point) + ", loss " + std::to_string(static_cast<int>(loss)));
      restore(base, dir.db());
      auto io = std::make_shared<CrashFileIo>();
      io->crash_at(point);
      (void)StorageEngine::open(dir.db(), EngineOptions{io, nullptr});
      ASSERT_TRUE(io->settle(loss, ++seed));
      expect_kept_by_a_dirty_open(dir.db(), behind);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Free regions are handed out as chains of void entries, none larger than two breaks, and they
// stay so behind the chunks that fill them.
TEST_P(VoidFillCrash, FreeRegionsAreChainsOfSmallVoidEntries) {
  TempDir dir;
  make_base(dir.db(), GetParam());
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (std::uint64_t rounds : {0, 3}) {
    // A file written before keeps its one entry until a fill lays it anew.
    if (GetParam() == Region::OneVoidEntry && rounds == 0) continue;
    SCOPED_TRACE(std::to_string(rounds) + " fills");
    auto e = StorageEngine::open(dir.db());
    ASSERT_TRUE(e);
    ASSERT_EQ(fill(**e, Fills{rounds}).size(), rounds);
    const auto voids = (*e)->voids();
    ASSERT_FALSE(voids.empty());
    for (const auto& [offset, size] : voids) {
      auto f = posix_file_io()->open(dir.db(), OpenMode::Read);
      ASSERT_TRUE(f);
      auto scanner = EntryScanner::over_range(std::move(*f), offset, offset + size, true);
      std::uint64_t at = offset;
      bool chain = true;
      scanner.walk(
          [&](const EntryRef& r) {
            chain = chain && r.offset == at && r.type == EntryType::Void && r.total_length <= 2 * kVoidPiece;
            at = r.offset + r.total_length;
          },
          [&](const EngineError&) { chain = false; });
      EXPECT_TRUE(chain && at == offset + size) << "the free region at " << offset << " of " << size << " bytes";
    }
  }
}

// A header written in place over another can be torn by a page boundary inside its length field:
// a length made of the new entry's low bytes and the old one's high bytes, which no hash covers.
// Here the first void piece laid over a given-back chunk of 64 KiB + 100 bytes, torn so: it names
// 64 KiB more than its piece, past the region's end, into the committed entries behind it.
TEST(TornHeader, ALengthTornInsideItsFieldDoesNotCarryTheWalkPastCommittedEntries) {
  TempDir dir;
  std::uint64_t at = 0;
  std::vector<Bytes> behind;
  Bytes old_head(63);
  {
    auto e = StorageEngine::create(dir.db());
    ASSERT_TRUE(e);
    // Moves the chunk a few KB past a break.
    ASSERT_TRUE((*e)->store_entry(EntryType::FileRecord, key_for(1), plain_value(1, 3000)));
    const Bytes v = plain_value(1, 65536 + 100 - 63 - 32);
    auto stored = (*e)->store_entry(EntryType::Chunk, key_of(v), v, 0, 0, /*releasable=*/true);
    ASSERT_TRUE(stored);
    at = *stored;
    const std::uint64_t piece = (at / kVoidPiece + 1) * kVoidPiece - at;
    ASSERT_GT(piece, 1000u);
    ASSERT_LT(piece, 65536u - 1000u);
    for (std::uint64_t j = 0; j < 40; ++j) {
      behind.push_back(key_for(1000 + j));
      ASSERT_TRUE((*e)->store_entry(EntryType::FileRecord, behind.back(), plain_value(1000 + j, 1000)));
    }
    ASSERT_TRUE((*e)->end_transaction());
    auto f = posix_file_io()->open(dir.db(), OpenMode::Read);
    ASSERT_TRUE(f && (*f)->read_exact_at(at, old_head));
    (*e)->release_chunks({key_of(v)});
    ASSERT_TRUE((*e)->end_transaction());
  }
  {
    auto f = posix_file_io()->open(dir.db(), OpenMode::ReadWrite);
    ASSERT_TRUE(f);
    Bytes head(63);
    ASSERT_TRUE((*f)->read_exact_at(at, head));
    ASSERT_EQ(head[5], static_cast<std::uint8_t>(EntryType::Void)) << "the region was laid";
    // The page boundary falls after byte 29: the length's two low bytes are the piece's, its high
    // bytes and the hash the chunk's.
    std::copy(old_head.begin() + 29, old_head.end(), head.begin() + 29);
    ASSERT_TRUE((*f)->write_all_at(at, head));
  }
  const std::set<Bytes> walked = walked_keys(dir.db());
  std::size_t unreached = 0;
  for (const Bytes& k : behind) unreached += walked.count(k) == 0;
  EXPECT_EQ(unreached, 0u) << "committed entries the walk steps over";
  expect_kept_by_a_dirty_open(dir.db(), behind);
}

INSTANTIATE_TEST_SUITE_P(Regions, VoidFillCrash,
                         ::testing::Values(Region::ReleasedChunks, Region::StaleEntries, Region::OneVoidEntry),
                         [](const auto& info) {
                           switch (info.param) {
                             case Region::ReleasedChunks: return "ReleasedChunks";
                             case Region::StaleEntries: return "StaleEntries";
                             case Region::OneVoidEntry: return "OneVoidEntry";
                           }
                           return "";
                         });

}  // namespace
}  // namespace ymradb::engine
