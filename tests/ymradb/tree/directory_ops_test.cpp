/*
 * Exercises the directory layer on a real engine: storing, reading, listing and removing files,
 * the listings up to HEAD, and the live counters. A store writes chunks, then the file's record
 * and the changed listings of its ancestors; a path key leads to a directory's listing, directly
 * or through its content key. Many tests write entries straight into the engine to make stale,
 * damaged or half-written states, then check what listings, streams and counts make of them.
 * Counters and log captures are shared state, so a test takes them before the step it measures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include <zstd.h>

#include "tree_fixture.h"
#include "tests/ymradb/engine/recording_io.h"
#include "ymradb/tree/btree.h"
#include "ymradb/tree/engine_counters.h"
#include "ymradb/index/indexing_pipeline.h"
#include "ymradb/util/log.h"
#include "ymradb/util/metrics.h"

namespace ymradb::engine::testing {
namespace {

using namespace directory_ops;

// Hashes independently of the directory code, so a change of its key scheme shows up as a failed
// comparison.
Bytes blake(std::string_view s) {
  auto h = util::blake3(s);
  return Bytes(h.begin(), h.end());
}

TEST_F(TreeTest, NewRootListingAndHead) {
  // The new root's HEAD is the hash of the five prefix bytes alone, with no listing bytes after
  // them.
  EXPECT_EQ(head(), blake("dirc:"));
  EXPECT_TRUE(names("/").empty());
  EXPECT_TRUE(*exists(*engine_, "/"));
  // On an existing root nothing is written.
  auto before = engine_->stats()->append_position;
  log::Capture cap;
  ASSERT_TRUE(ensure_root_directory(*engine_));
  EXPECT_EQ(engine_->stats()->append_position, before);
  EXPECT_TRUE(cap.contains("Root directory exists but appears empty"));
}

TEST_F(TreeTest, StoreReadListAndExists) {
  auto rec = store("/docs/a.txt", "hello");
  EXPECT_EQ(rec.content_type, "text/plain");
  EXPECT_EQ(rec.total_size, 5u);
  EXPECT_EQ(rec.path, "/docs/a.txt");
  EXPECT_EQ(str(*read_file(*engine_, "/docs/a.txt")), "hello");

  auto root = *list_directory(*engine_, "/");
  ASSERT_EQ(root.size(), 1u);
  // Entry type 3 is a directory and 2 a file; a directory carries no content type.
  EXPECT_EQ(root[0].name, "docs");
  EXPECT_EQ(root[0].entry_type, 3);
  EXPECT_FALSE(root[0].content_type);
  auto docs = *list_directory(*engine_, "/docs");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].name, "a.txt");
  EXPECT_EQ(docs[0].entry_type, 2);
  EXPECT_EQ(docs[0].total_size, 5u);
  EXPECT_EQ(docs[0].content_type, "text/plain");

  // Lookups normalize the path: doubled slashes, "." parts and a trailing slash all lead to the
  // same entry.
  EXPECT_TRUE(*exists(*engine_, "/docs//./a.txt"));
  EXPECT_TRUE(*exists(*engine_, "/docs/"));
  EXPECT_FALSE(*exists(*engine_, "/docs/b.txt"));

  // Each of these normalizes to the root, the last one by ".." taking back "a", and the root
  // cannot be a file.
  for (const char* p : {"/", "//./", "  ", "/a/.."}) {
    auto r = store_file_indexed(*engine_, RequestContext::system(), p, bytes("x"), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Invalid input: Cannot store at root path");
  }
  // Reading a directory as a file gives the same error as a missing path. A missing record, by
  // contrast, is an empty optional and not an error, so callers of get_file_record have two things
  // to check.
  EXPECT_EQ(read_file(*engine_, "/docs").error().to_string(), "Not found: /docs");
  EXPECT_EQ(list_directory(*engine_, "/nope").error().to_string(), "Not found: /nope");
  EXPECT_FALSE(*get_file_record(*engine_, "/nope"));
  EXPECT_EQ((*get_file_record(*engine_, "/docs/a.txt"))->total_size, 5u);
}

TEST_F(TreeTest, EmptyFileAndChunkBoundaries) {
  auto empty = store("/e", "");
  EXPECT_TRUE(empty.chunk_hashes.empty());
  EXPECT_EQ(empty.content_type, "application/octet-stream");
  EXPECT_TRUE(read_file(*engine_, "/e")->empty());
  auto stream = open_file_stream(*engine_, "/e");
  // The end of a stream is a successful result holding nothing; errors use the outer result. An
  // empty file has no chunk, so it ends at once.
  EXPECT_FALSE(*stream->next_chunk());

  // A chunk holds up to 262144 bytes: a file of exactly that size has one, and a single byte more
  // makes a second chunk of length 1.
  EXPECT_EQ(store("/one", std::string(262144, 'a')).chunk_hashes.size(), 1u);
  auto two = store("/two", std::string(262145, 'b'));
  ASSERT_EQ(two.chunk_hashes.size(), 2u);
  auto s2 = open_file_stream(*engine_, "/two");
  EXPECT_EQ((*s2->next_chunk())->size(), 262144u);
  EXPECT_EQ((*s2->next_chunk())->size(), 1u);
  EXPECT_FALSE(*s2->next_chunk());
}

TEST_F(TreeTest, SameMebibyteTwiceIsDeduplicated) {
  std::string mib(1 << 20, '\0');
  std::mt19937 rng(7);
  // Random bytes make the four chunks of 262144 differ from each other; a constant fill would be
  // deduplicated within the first file and spoil the counts. The fixed seed keeps runs alike.
  for (auto& ch : mib) ch = static_cast<char>(rng());
  auto c = engine_counters::counters(*engine_);
  store("/big1", mib, "application/octet-stream");
  EXPECT_EQ(c->chunks_stored.load(), 4u);
  EXPECT_EQ(c->chunks_deduplicated.load(), 0u);
  auto before = engine_->stats()->append_position;
  store("/big2", mib, "application/octet-stream");
  EXPECT_EQ(c->chunks_stored.load(), 4u);
  EXPECT_EQ(c->chunks_deduplicated.load(), 4u);
  // No chunk went into the log: only records and listings (a few hundred bytes each).
  EXPECT_LT(engine_->stats()->append_position - before, 4096u);
  EXPECT_EQ(str(*read_file(*engine_, "/big2")), mib);
}

// A file of many chunks (hashed side by side) that repeats a chunk of its own: the repeat is
// stored once, every chunk reads back verified, and so after a reopen.
TEST_F(TreeTest, LargeFileRepeatingAChunkStoresItOnce) {
  constexpr std::size_t kChunk = 262144;
  std::string content(20 * kChunk + 1000, '\0');
  std::mt19937 rng(11);
  for (auto& ch : content) ch = static_cast<char>(rng());
  // Chunk 17 becomes a copy of chunk 3. The 20 full chunks and the rest of 1000 bytes give 21
  // hashes in the record, of which 20 are stored and one is counted as deduplicated.
  std::copy_n(content.begin() + 3 * kChunk, kChunk, content.begin() + 17 * kChunk);
  auto c = engine_counters::counters(*engine_);
  auto rec = store("/big", content, "application/octet-stream");
  ASSERT_EQ(rec.chunk_hashes.size(), 21u);
  EXPECT_EQ(rec.chunk_hashes[3], rec.chunk_hashes[17]);
  EXPECT_EQ(c->chunks_stored.load(), 20u);
  EXPECT_EQ(c->chunks_deduplicated.load(), 1u);
  for (const auto& key : rec.chunk_hashes) EXPECT_TRUE(*engine_->get_entry_verified(key)) << "chunk";
  EXPECT_EQ(str(*read_file(*engine_, "/big")), content);

  // The fixture's handle is dropped before the file is opened again, so the reads below go through
  // a new engine and cannot lean on state of the one that wrote.
  engine_.reset();
  auto reopened = StorageEngine::open(dir_ / "t.ymradb");
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  engine_ = *reopened;
  for (const auto& key : rec.chunk_hashes) EXPECT_TRUE(*engine_->get_entry_verified(key)) << "chunk";
  EXPECT_EQ(str(*read_file(*engine_, "/big")), content);
}

TEST_F(TreeTest, OverwriteKeepsCreationTimeAndAdjustsCounters) {
  // Taken before the first store, so the values start from an empty tree. The overwrite replaces
  // 10 logical bytes by 4, while bytes_written adds up what was written: 10 + 4 = 14.
  auto c = engine_counters::counters(*engine_);
  auto first = store("/f", "0123456789");
  EXPECT_EQ(c->live_files.load(), 1u);
  EXPECT_EQ(c->logical_bytes.load(), 10u);
  clock_->advance_ms(5000);
  auto second = store("/f", "abcd");
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.updated_at, first.updated_at + 5000);
  EXPECT_EQ(c->live_files.load(), 1u);
  EXPECT_EQ(c->logical_bytes.load(), 4u);
  EXPECT_EQ(c->write_ops.load(), 2u);
  EXPECT_EQ(c->bytes_written.load(), 14u);
  EXPECT_EQ(str(*read_file(*engine_, "/f")), "abcd");
  EXPECT_EQ(names("/"), std::vector<std::string>{"f"});
}

// Reads verify what they read: a record or a listing with a bit flipped on the disk is an error,
// never other bytes. A file whose record is damaged can still be stored over, and deleted.
TEST_F(TreeTest, AFlippedBitIsAnErrorAndADamagedRecordCanBeReplacedOrDeleted) {
  const std::string body(200, 'b');
  store("/d/a", body);
  store("/d/b", body);
  store("/d/c", body);
  // Only the records under the path keys of a and c are damaged. The three files share one chunk,
  // which stays whole, so b must still read.
  for (const std::string name : {"a", "c"}) flip_bit_in_entry(*file_path_hash("/d/" + name, 1));
  for (const std::string name : {"a", "c"}) {
    auto rec = get_file_record(*engine_, "/d/" + name);
    ASSERT_FALSE(rec) << name;
    EXPECT_TRUE(rec.error().is(EngineError::Kind::CorruptEntry)) << rec.error().debug_string();
  }
  EXPECT_EQ(str(*read_file(*engine_, "/d/b")), body);
  auto c = engine_counters::counters(*engine_);
  // Taken after the damage. Storing over a must not count it as a new file, and deleting c must
  // take off exactly one although its record cannot be read; together that is files - 1.
  const auto files = c->live_files.load();
  store("/d/a", "new");
  auto a = read_file(*engine_, "/d/a");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(str(*a), "new");
  auto gone = delete_file(*engine_, RequestContext::system(), "/d/c");
  EXPECT_TRUE(gone) << gone.error().to_string();
  EXPECT_EQ(names("/d"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->live_files.load(), files - 1);

  // The listing of /d, under its content key.
  const Bytes listing_key = (*engine_->get_entry(*directory_path_hash("/d", 1)))->value;
  flip_bit_in_entry(listing_key);
  auto listed = list_directory(*engine_, "/d");
  ASSERT_FALSE(listed) << "listed " << listed->size() << " children";
  EXPECT_TRUE(listed.error().is(EngineError::Kind::CorruptEntry)) << listed.error().debug_string();
}

TEST_F(TreeTest, FlatListingKeepsInsertionOrderAndReplacesInPlace) {
  // The names go in out of byte order, so a listing that sorted, or that moved a replaced child to
  // the end, would fail.
  for (const char* n : {"c", "a", "b"}) store(std::string("/d/") + n, n);
  store("/d/a", "again");
  EXPECT_EQ(names("/d"), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(TreeTest, TheTwoHundredFiftySixthChildMakesABTree) {
  std::vector<std::string> all;
  for (int i = 0; i < 255; ++i) {
    // 37 and 1000 have no common factor, so the 255 names are distinct while coming in scrambled
    // order (f0, f37, f74 and so on).
    std::string n = "f" + std::to_string((i * 37) % 1000);
    all.push_back(n);
    store("/big/" + n, n);
  }
  // The first byte tells the two forms apart: a flat listing starts with the entry type of its
  // first child, 2 or 3, and a B-tree node with a value of 0 or 1.
  EXPECT_GE(listing_of("/big")[0], 2);  // flat
  store("/big/" + all[10], "replaced");
  EXPECT_GE(listing_of("/big")[0], 2);  // replacing keeps it flat
  all.push_back("zz");
  store("/big/zz", "z");
  EXPECT_LE(listing_of("/big")[0], 1);  // now a tree
  for (int i = 0; i < 300; ++i) {
    std::string n = "g" + std::to_string(i);
    all.push_back(n);
    store("/big/" + n, n);
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(names("/big"), all);  // byte order, everything there
  EXPECT_EQ(str(*read_file(*engine_, "/big/" + std::string("g42"))), "g42");
  // Upkeep through the tree directory keeps the ancestors right.
  store("/big/sub/x", "x");
  auto sub = std::find(all.begin(), all.end(), std::string("sub"));
  EXPECT_EQ(sub, all.end());
  EXPECT_EQ(names("/big/sub"), std::vector<std::string>{"x"});
  // The names collected so far are 255 + 1 + 300 = 556. The listing gains the child "sub", and the
  // count of files gains x inside it, so both come to 557 for different reasons; the directory
  // itself is in the other half of the counted pair.
  EXPECT_EQ(names("/big").size(), all.size() + 1);
  EXPECT_EQ(engine_counters::count_live_tree(*engine_)->first, all.size() + 1);
}

TEST_F(TreeTest, RemovingFromFlatAndTreeListings) {
  store("/d/a", "a");
  store("/d/b", "b");
  ASSERT_TRUE(remove_from_parent(*engine_, "/d/a"));
  EXPECT_EQ(names("/d"), std::vector<std::string>{"b"});

  for (int i = 0; i < 300; ++i) store("/t/n" + std::to_string(i), "x");
  // Shrinking does not turn a tree back into a flat listing, not even far below 256 children. Code
  // that tells the form from the number of children would be wrong here.
  for (int i = 0; i < 299; ++i) ASSERT_TRUE(remove_from_parent(*engine_, "/t/n" + std::to_string(i)));
  EXPECT_LE(listing_of("/t")[0], 1);  // still a tree with one child
  EXPECT_EQ(names("/t"), std::vector<std::string>{"n299"});
  ASSERT_TRUE(remove_from_parent(*engine_, "/t/n299"));
  EXPECT_TRUE(listing_of("/t").empty());  // the empty listing, not an empty tree
  EXPECT_TRUE(names("/t").empty());
  // A directory that lost its last child stays listed in its parent.
  EXPECT_EQ(names("/"), (std::vector<std::string>{"d", "t"}));
}

TEST_F(TreeTest, CompressionFollowsTheParentsIndexConfiguration) {
  // The setting is looked up in the configuration folder beside the stored file, so it has to be
  // there before the files that it should affect.
  store("/c/.ymradb-config/indexes.json", R"({"compression":"zstd","indexes":[]})", "application/json");
  // Reads the mode from the header of the first chunk's entry, 0 for plain and 1 for zstd; the
  // file must not be empty.
  auto chunk_compression = [&](const FileRecord& r) {
    auto e = engine_->get_entry(r.chunk_hashes.at(0));
    return static_cast<int>((*e)->header.compression);
  };
  std::string t499(499, 'x'), t500(500, 'x');
  auto small = store("/c/small.txt", t499, "text/plain");
  auto large = store("/c/large.txt", t500, "text/plain");
  EXPECT_EQ(chunk_compression(small), 0);
  EXPECT_EQ(chunk_compression(large), 1);
  EXPECT_EQ(str(*read_file(*engine_, "/c/large.txt")), t500);
  // The contents differ from store to store, here by the type appended. A chunk equal to an
  // earlier one would be deduplicated, and its header would show how the first was stored, not
  // what this store chose.
  std::string media(5000, 'm');
  for (const char* type : {"image/png", "IMAGE/JPEG", "audio/ogg", "video/mp4"})
    EXPECT_EQ(chunk_compression(store(std::string("/c/") + type, media + type, std::string(type))), 0) << type;
  // Without a caller type the content counts as compressible.
  EXPECT_EQ(chunk_compression(store("/c/untyped", media + "u")), 1);
  // Other directories, and other values, are not compressed.
  EXPECT_EQ(chunk_compression(store("/other/large.txt", t500 + "o", "text/plain")), 0);
  // An unsupported name means no compression and does not fail the store. The same goes for the
  // configuration below, which names zstd but carries "$v".
  store("/g/.ymradb-config/indexes.json", R"({"compression":"gzip"})");
  EXPECT_EQ(chunk_compression(store("/g/large.txt", t500 + "g", "text/plain")), 0);
  store("/v/.ymradb-config/indexes.json", R"({"$v":1,"compression":"zstd"})");
  EXPECT_EQ(chunk_compression(store("/v/large.txt", t500 + "v", "text/plain")), 0);
}

// A store's record under its keys, the directory's new B-tree nodes and the listings up to HEAD
// go out in one write after its chunks: the tree lock is held over one write only, which may
// wait behind a sync of the file under way.
TEST_F(TreeTest, AStoreIntoABTreeDirectoryAppendsItsTreeInOneWrite) {
  auto io = std::make_shared<RecordingIo>();
  auto e = StorageEngine::create(dir_ / "recorded.ymradb", EngineOptions{io, clock_});
  ASSERT_TRUE(e) << e.error().to_string();
  ASSERT_TRUE(ensure_root_directory(**e));
  const auto put = [&](const std::string& path, const std::string& content) {
    return store_file(**e, RequestContext::system(), path, bytes(content), std::nullopt, false).has_value();
  };
  // 300 children are past the switch at 256, so /big is a tree before the measured stores begin.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(put("/big/f" + std::to_string(i), "f" + std::to_string(i)));
  // A new name, a replaced one and a new subdirectory, which needs one listing more. The path
  // serves as content, so each store brings a chunk not seen before; a deduplicated chunk would
  // leave one append instead of two.
  for (const std::string& path : {std::string("/big/new"), std::string("/big/f7"), std::string("/big/sub/x")}) {
    SCOPED_TRACE(path);
    const auto before = *(*e)->stats();
    const std::size_t seen = io->writes().size();
    ASSERT_TRUE(put(path, path));
    const auto after = *(*e)->stats();
    ASSERT_EQ(after.kv_stage, before.kv_stage);  // no growth moved the log meanwhile
    // The appends of the store lie between the log's end before it and the hot tail its commit wrote.
    const std::uint64_t tail = (*e)->header()->hot_tail_offset;
    // Writes outside this range, such as the header and the hot tail, belong to the commit and are
    // not counted.
    std::size_t appends = 0;
    const auto writes = io->writes();
    for (std::size_t i = seen; i < writes.size(); ++i)
      if (writes[i].offset >= before.append_position && writes[i].offset < tail) ++appends;
    EXPECT_EQ(appends, 2u) << "the chunk, then the record and the listings";
  }
  EXPECT_EQ(str(*read_file(**e, "/big/sub/x")), "/big/sub/x");
  // The 300 files, "new" and "sub"; f7 was replaced and adds nothing.
  EXPECT_EQ(list_directory(**e, "/big")->size(), 302u);
}

TEST_F(TreeTest, DepthLimit) {
  std::string deep;
  for (int i = 0; i < 1001; ++i) deep += "/d";
  // The refusal has to come before anything is linked: HEAD and the root listing must be as they
  // were. The file name counts as a level, so 1000 parts pass below and 1001 do not.
  auto before = head();
  auto r = store_file_indexed(*engine_, RequestContext::system(), deep, bytes("x"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Invalid input: Directory depth exceeds maximum of 1000 levels");
  EXPECT_EQ(head(), before);
  EXPECT_TRUE(names("/").empty());
  std::string ok;
  for (int i = 0; i < 1000; ++i) ok += "/e";
  store(ok, "x");
  EXPECT_EQ(names("/"), std::vector<std::string>{"e"});
  EXPECT_EQ(str(*read_file(*engine_, ok)), "x");
}

TEST_F(TreeTest, SystemFolderStaysOutOfTheRootListing) {
  store("/a.txt", "a");
  auto before = head();
  auto rec = store("/.ymradb-config/x.json", "{}", "application/json");
  // The system folder is reachable by its own path, but a store into it neither moves HEAD nor
  // shows in the root.
  EXPECT_EQ(head(), before);
  EXPECT_EQ(names("/"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(names("/.ymradb-config"), std::vector<std::string>{"x.json"});
  // Its entries carry the system flag.
  auto e = engine_->get_entry(*file_path_hash("/.ymradb-config/x.json", 1));
  EXPECT_EQ((*e)->header.flags, 1);
  auto plain = engine_->get_entry(*file_path_hash("/a.txt", 1));
  EXPECT_EQ((*plain)->header.flags, 0);
}

TEST_F(TreeTest, ConcurrentStoresIntoOneDirectoryAllSurvive) {
  // 8 * 40 = 320 children, so the listing turns from flat to tree at the 256th while the threads
  // compete; a lost update around that switch would show as a missing name.
  constexpr int kThreads = 8, kPerThread = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string n = "/shared/t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = store_file_indexed(*engine_, RequestContext::system(), n, bytes(n), std::nullopt);
        // Inside a thread a failed ASSERT returns from this lambda and not from the test, so the
        // checks after the join still run.
        ASSERT_TRUE(r) << r.error().to_string();
      }
    });
  for (auto& t : threads) t.join();
  auto listed = names("/shared");
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) {
      std::string n = "t" + std::to_string(t) + "-" + std::to_string(i);
      // Names are looked up one by one because a matching size alone would also pass if one child
      // were lost and another listed twice.
      EXPECT_NE(std::find(listed.begin(), listed.end(), n), listed.end()) << n;
    }
  EXPECT_EQ(engine_counters::counters(*engine_)->live_files.load(), static_cast<std::uint64_t>(kThreads * kPerThread));
}

TEST_F(TreeTest, ConcurrentStoresOfOnePathLeaveTheListingAgreeingWithTheRecord) {
  constexpr int kThreads = 6, kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    // Start barrier: each thread reports in and spins until the six are there, so that the stores
    // overlap as much as possible.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // The length tells the writers apart: in round 0 they store 100, 137, 174, 211, 248 and
        // 285 bytes. A listing updated by one store beside a record left by another would
        // therefore differ in total_size.
        const std::string content(100 + 37 * t + round, char('a' + t));
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        auto r = store_file_indexed(*engine_, RequestContext::system(), "/same/f", bytes(content), std::nullopt);
        ASSERT_TRUE(r) << r.error().to_string();
      });
    for (auto& t : threads) t.join();
    auto rec = get_file_record(*engine_, "/same/f");
    ASSERT_TRUE(rec && *rec);
    auto listed = list_directory(*engine_, "/same");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    ASSERT_EQ((*listed)[0].total_size, (*rec)->total_size) << "round " << round;
    ASSERT_EQ((*listed)[0].updated_at, (*rec)->updated_at) << "round " << round;
    ASSERT_EQ(read_file(*engine_, "/same/f")->size(), (*rec)->total_size);
  }
  // 150 stores went to one path, which must count as a single live file.
  EXPECT_EQ(engine_counters::counters(*engine_)->live_files.load(), 1u);
}

TEST_F(TreeTest, StoreEventCarriesEntryMetadata) {
  auto bus = EventBus::create();
  auto rx = bus->subscribe();
  RequestContext ctx{"plugin-user", std::nullopt, bus};
  auto rec = store_file_indexed(*engine_, ctx, "/ev/a.txt", bytes("hello"), std::nullopt);
  ASSERT_TRUE(rec);
  auto got = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<EngineEvent>(got));
  const auto& ev = std::get<EngineEvent>(got);
  EXPECT_EQ(ev.event_type, "entries_created");
  EXPECT_EQ(ev.user_id, "plugin-user");
  // The payload is compared as text, so the order of the keys matters too. The hash is that of the
  // first chunk; an empty file has none and reports an empty string, as checked below.
  std::string want = R"({"entries":[{"content_type":"text/plain","created_at":)" + std::to_string(rec->created_at) +
                     R"(,"entry_type":"file","hash":")" + util::to_hex(rec->chunk_hashes[0]) +
                     R"(","path":"/ev/a.txt","size":5,"updated_at":)" + std::to_string(rec->updated_at) + "}]}";
  EXPECT_EQ(ev.payload.dump(), want);
  ASSERT_TRUE(store_file_indexed(*engine_, ctx, "/ev/empty", {}, std::nullopt));
  EXPECT_EQ(std::get<EngineEvent>(rx.try_recv()).payload["entries"][0]["hash"], "");
}

TEST_F(TreeTest, IndexingHookFailureIsLoggedNotReturned) {
  std::vector<std::string> seen;
  // The hook is global and the lambda refers to a local of this test, so it has to be taken out
  // again before the test ends. That happens ahead of the first ASSERT, which could return early
  // and leave a dangling reference behind.
  index::indexing_pipeline::set_run_hook(
      [&](const auto&, const auto&, std::string_view path, ByteView, const std::optional<std::string>&) -> Result<void> {
        seen.emplace_back(path);
        return fail(EngineError::invalid_input("boom"));
      });
  log::Capture cap;
  auto r = store_file_indexed(*engine_, RequestContext::system(), "/x//y.txt", bytes("y"), std::nullopt);
  store("/z/.ymradb-indexes/i", "internal");
  index::indexing_pipeline::set_run_hook(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, std::vector<std::string>{"/x//y.txt"});  // the caller's path; internal paths skipped
  // The hook gets the path as the caller wrote it, while the log line has it normalized. The
  // hook's error reaches the log alone; the store itself succeeds.
  EXPECT_TRUE(cap.contains("Indexing pipeline failed for '/x/y.txt': Invalid input: boom"));
}

TEST_F(TreeTest, StaleDirectoryKeyIsServedFromHeadAndHealed) {
  store("/p/d/a", "a");
  auto dkey = *directory_path_hash("/p/d", 1);
  // The value under a path key is the content key of the listing, so this remembers the listing
  // from before b was added.
  Bytes stale = (*engine_->get_entry(dkey))->value;
  store("/p/d/b", "b");
  // Point the path key back at the older listing, and let HEAD move on past that write.
  ASSERT_TRUE(engine_->store_entry(EntryType::Directory, dkey, stale));
  // This store moves HEAD past the path key written above. Without it the key would be newer than
  // HEAD and be served as it is, the case of APathKeyNewerThanHeadIsNotReplacedByIt.
  store("/q/x", "x");
  log::Capture cap;
  EXPECT_EQ(names("/p/d"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(cap.contains("Directory path-key diverged from HEAD"));
  // The repair happens once, during the first listing; the second one finds key and HEAD in
  // agreement and logs nothing.
  EXPECT_EQ(cap.find("Auto-repaired stale dir_key during list_directory").size(), 1u);
  EXPECT_NE((*engine_->get_entry(dkey))->value, stale);
  cap.clear();
  EXPECT_EQ(names("/p/d"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(cap.contains("Auto-repaired"));
  EXPECT_FALSE(cap.contains("diverged"));
}

TEST_F(TreeTest, StaleAndInvalidChildrenAreLeftOut) {
  store("/s/keep", "k");
  store("/s/gone", "g");
  // Marks the record as deleted but leaves the child in the listing of /s, so the two disagree.
  ASSERT_TRUE(*engine_->set_entry_flags(*file_path_hash("/s/gone", 1), 0x20));
  log::Capture cap;
  EXPECT_EQ(names("/s"), std::vector<std::string>{"keep"});
  EXPECT_TRUE(cap.contains("Skipping stale directory child whose path key is not live"));

  ChildEntry bogus;
  bogus.entry_type = 9;
  bogus.hash = Bytes(32, 1);
  bogus.name = "weird";
  // update_ancestors takes the child without checking its type, which is how a bad one gets into
  // the listing. Listing the directory skips it with a warning, while counting the live tree fails
  // on it.
  ASSERT_TRUE(update_ancestors(*engine_, "/s/weird", bogus));
  EXPECT_EQ(names("/s"), std::vector<std::string>{"keep"});
  EXPECT_TRUE(cap.contains("Skipping directory child with invalid entry type"));
  EXPECT_EQ(engine_counters::count_live_tree(*engine_).error().to_string(), "Invalid entry type: 0x09");
}

// The live tree is counted level by level; of several damaged listings the count reports the one a
// depth-first walk meets first, however deep it lies.
TEST_F(TreeTest, LiveTreeCountReportsTheFirstDamageInWalkOrder) {
  for (int i = 0; i < 80; ++i) store("/m/s" + std::to_string(i) + "/f", "x");
  store("/a/b/c/keep", "k");
  store("/z/keep", "k");
  // Files: 80 below /m and two named keep, 82. Directories: /m with its 80 children, /a, /a/b,
  // /a/b/c and /z, 85; the root is not counted.
  EXPECT_EQ(*engine_counters::count_live_tree(*engine_), (std::pair<std::uint64_t, std::uint64_t>{82, 85}));
  auto bogus = [&](const std::string& path, std::uint8_t type) {
    ChildEntry c;
    c.entry_type = type;
    c.hash = Bytes(32, 1);
    c.name = path.substr(path.rfind('/') + 1);
    ASSERT_TRUE(update_ancestors(*engine_, path, c));
  };
  // The damage in /z lies nearer to the root and is reached first level by level. A depth-first
  // walk goes through /a before /z, so the type 10 further down, 0x0A, is the one to report.
  bogus("/z/weird", 9);
  bogus("/a/b/c/weird", 10);
  EXPECT_EQ(engine_counters::count_live_tree(*engine_).error().to_string(), "Invalid entry type: 0x0A");
}

TEST_F(TreeTest, DamagedListingsAndMissingLinks) {
  // A listing whose first child is cut short is reported as damaged (never as an empty
  // directory, whose children a caller would take for gone), with one WARN.
  auto ckey = *directory_path_hash("/cut", 1);
  // These four bytes are read as the listing itself, as they are not a 32-byte link. They begin
  // like a file child (type 2) and end before it is complete.
  ASSERT_TRUE(engine_->store_entry(EntryType::Directory, ckey, Bytes{2, 1, 2, 3}));
  log::Capture cap;
  auto cut = list_directory(*engine_, "/cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), EngineError::Kind::UnexpectedEof) << cut.error().to_string();
  EXPECT_EQ(cap.find("Corrupt directory index at '/cut'").size(), 1u);

  // A path key linking to nothing: the directory counts as missing, and an upkeep through it
  // creates it anew with only the new child.
  auto mkey = *directory_path_hash("/m", 1);
  // 32 bytes under a path key are taken as a link to a listing's content key; here nothing is
  // stored under it.
  ASSERT_TRUE(engine_->store_entry(EntryType::Directory, mkey, Bytes(32, 0xAB)));
  EXPECT_EQ(list_directory(*engine_, "/m").error().to_string(), "Not found: /m");
  EXPECT_TRUE(cap.contains("Hard link target not found for directory entry"));
  store("/m/x", "x");
  EXPECT_EQ(names("/m"), std::vector<std::string>{"x"});
}

// A path key written after HEAD last moved (the writes of a run that stopped before its commit)
// is newer than HEAD is known to be: it is served and left as it is. Only when the listing it
// links to is missing does HEAD's listing stand in.
TEST_F(TreeTest, APathKeyNewerThanHeadIsNotReplacedByIt) {
  store("/p/d/a", "a");
  const Bytes head_before = head();
  auto dkey = *directory_path_hash("/p/d", 1);
  auto listing = ChildEntry::deserialize_list(listing_of("/p/d"), 32, 0);
  ASSERT_TRUE(listing);
  ChildEntry c = listing->front();
  c.name = "c";
  listing->push_back(c);
  // The listing leaves out children whose path key is not live, so "c" needs an entry of its own.
  // Being there is enough: the bytes are no real file record.
  ASSERT_TRUE(engine_->store_entry(EntryType::FileRecord, *file_path_hash("/p/d/c", 1), bytes("record")));
  const Bytes newer = *ChildEntry::serialize_list(*listing, 32);
  const Bytes newer_key = *directory_content_hash(newer, 1);
  // The new listing goes in under its content key first, then the path key is pointed at it. HEAD
  // is not touched, which leaves the state of a store that stopped before its commit.
  ASSERT_TRUE(engine_->store_entry(EntryType::Directory, newer_key, newer));
  ASSERT_TRUE(engine_->store_entry(EntryType::Directory, dkey, newer_key));
  ASSERT_EQ(head(), head_before);

  log::Capture cap;
  EXPECT_EQ(names("/p/d"), (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(cap.contains("diverged"));
  EXPECT_EQ((*engine_->get_entry(dkey))->value, newer_key);

  // Linking to a listing that is not there, or that does not read whole (a crash kept it in
  // part), the newer path key gives way to HEAD.
  const Bytes torn = *directory_content_hash(bytes("torn"), 1);
  ASSERT_TRUE(engine_->store_entry(EntryType::Directory, torn, Bytes{2, 1, 2, 3}));
  // The first link leads nowhere and the second to a listing cut short. In both cases HEAD's
  // listing stands in, which knows "a" but not "c".
  for (const Bytes& link : {Bytes(32, 0xCD), torn}) {
    // Cleared on each pass, so the warning of the first link cannot satisfy the check for the
    // second.
    cap.clear();
    ASSERT_TRUE(engine_->store_entry(EntryType::Directory, dkey, link));
    EXPECT_EQ(names("/p/d"), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(cap.contains("Directory path-key diverged from HEAD"));
  }
}

TEST_F(TreeTest, StreamErrorsDoNotRepeatTheFailedChunk) {
  Bytes bad = *chunk_hash(bytes("bad"), 1);
  // The last argument marks the value as zstd, so reading it has to fail in decompression and not
  // at the lookup.
  ASSERT_TRUE(engine_->store_entry(EntryType::Chunk, bad, Bytes{1, 2, 3, 4, 5}, 0, 1));  // not a zstd frame
  Bytes missing = *chunk_hash(bytes("missing"), 1);
  Bytes good = *chunk_hash(bytes("good"), 1);
  ASSERT_TRUE(engine_->store_entry(EntryType::Chunk, good, bytes("good")));
  // A stream moves on even when a chunk fails: the calls give the bad frame's error, the missing
  // chunk's error, the good chunk and then the end. A caller that ignored an error would get a
  // file with a hole, so it has to stop at the first one.
  FileStream stream(*engine_, {bad, missing, good});
  auto first = stream.next_chunk();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), EngineError::Kind::IoError);
  auto second = stream.next_chunk();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Not found: Chunk not found: " + util::to_hex(missing));
  EXPECT_EQ(str(**stream.next_chunk()), "good");
  EXPECT_FALSE(*stream.next_chunk());
}

TEST_F(TreeTest, AChunkThatInflatesPastTheLargestChunkIsCorrupt) {
  // 2 MiB of zeros compresses to a few bytes; no writer ever stores such a chunk.
  std::vector<std::uint8_t> bomb(2 << 20, 0);
  Bytes frame(ZSTD_compressBound(bomb.size()));
  // Cut to the size that ZSTD_compress returns, since the buffer was sized for the worst case. The
  // frame itself is valid, so nothing but the limit on the inflated size can refuse it: 2 MiB is
  // eight times the 262144 bytes that a store puts into one chunk.
  frame.resize(ZSTD_compress(frame.data(), frame.size(), bomb.data(), bomb.size(), 1));
  Bytes h = *chunk_hash(bytes("bomb"), 1);
  ASSERT_TRUE(engine_->store_entry(EntryType::Chunk, h, frame, 0, 1));
  FileStream stream(*engine_, {h});
  auto r = stream.next_chunk();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::CorruptEntry);
}

TEST_F(TreeTest, CountersAtFirstUseCountTheLiveTree) {
  store("/a", "1");
  store("/d/b", "2");
  store("/d/e/c", "3");
  // Computes a second set of counters from what is stored, apart from the set the stores have
  // updated. Files, directories (/d and /d/e, without the root) and chunks can be counted from the
  // log; write_ops cannot and starts at zero.
  auto fresh = engine_counters::init_counters(*engine_);
  EXPECT_EQ(fresh->live_files.load(), 3u);
  EXPECT_EQ(fresh->live_directories.load(), 2u);
  EXPECT_EQ(fresh->chunks_stored.load(), 3u);
  EXPECT_EQ(fresh->write_ops.load(), 0u);
}

TEST_F(TreeTest, FullCountReadsSizesOnlyWhenAsked) {
  store("/a", "12345");
  store("/b", std::string(300000, 'x'), "application/octet-stream");  // two chunks
  ::setenv("YMRADB_INIT_COUNTERS_FULL", "", 1);
  // Set but empty counts as not asked: the chunks are counted, 1 for /a and 2 for /b, but the
  // sizes stay 0.
  auto quick = engine_counters::init_counters(*engine_);
  EXPECT_EQ(quick->chunks_stored.load(), 3u);
  EXPECT_EQ(quick->chunk_bytes.load(), 0u);
  EXPECT_EQ(quick->logical_bytes.load(), 0u);
  ::setenv("YMRADB_INIT_COUNTERS_FULL", "0", 1);
  // The value is not read as a yes or no, so "0" asks for the full count as well.
  auto full = engine_counters::init_counters(*engine_);
  ::unsetenv("YMRADB_INIT_COUNTERS_FULL");
  // 5 + 262144 + 37856 bytes, the single chunk of /a and the two of /b.
  EXPECT_EQ(full->chunk_bytes.load(), 300005u);
  // Every live record slot counts, and a store writes its record under three keys.
  EXPECT_EQ(full->logical_bytes.load(), 3u * 300005u);
  // A chunk whose slot is marked deleted is not counted.
  auto rec = *get_file_record(*engine_, "/a");
  // Flag 0x20 on the chunk of /a leaves the two chunks of /b to be counted.
  ASSERT_TRUE(*engine_->set_entry_flags(rec->chunk_hashes[0], 0x20));
  EXPECT_EQ(engine_counters::init_counters(*engine_)->chunks_stored.load(), 2u);
}

TEST_F(TreeTest, ReadsAndStoresAreCountedAndTimed) {
  // The histograms belong to the process and may already hold samples of other tests, so the
  // checks below compare against these starting values.
  auto before_store = metrics::histogram("ymradb_file_store_duration_seconds").count;
  auto before_read = metrics::histogram("ymradb_file_read_duration_seconds").count;
  store("/m", "12345");
  (void)store_file(*engine_, RequestContext::system(), "/", bytes("x"), std::nullopt, false);  // failed: timed too
  ASSERT_TRUE(read_file(*engine_, "/m"));
  (void)read_file(*engine_, "/missing");  // failed: not timed
  // Two more stores, the good one and the refused one at the root; of the two reads the good one
  // has to show.
  EXPECT_GE(metrics::histogram("ymradb_file_store_duration_seconds").count, before_store + 2);
  EXPECT_GE(metrics::histogram("ymradb_file_read_duration_seconds").count, before_read + 1);
  auto c = engine_counters::counters(*engine_);
  EXPECT_EQ(c->read_ops.load(), 1u);
  EXPECT_EQ(c->bytes_read.load(), 5u);

  // A fresh handle counts its reads before the counters are computed (reads do not compute them)
  // and keeps them when they are.
  engine_.reset();
  // The new handle starts its read counts at zero: the read done through the old one is not
  // carried over, so two reads of 5 bytes give 2 and 10.
  auto e = StorageEngine::open(dir_ / "t.ymradb");
  ASSERT_TRUE(e) << e.error().to_string();
  engine_ = *e;
  ASSERT_TRUE(read_file(*engine_, "/m"));
  ASSERT_TRUE(read_file(*engine_, "/m"));
  // First use of the counters on this handle: the count of the live tree fills in live_files, and
  // the two reads made before it must not be overwritten.
  c = engine_counters::counters(*engine_);
  EXPECT_EQ(c->read_ops.load(), 2u);
  EXPECT_EQ(c->bytes_read.load(), 10u);
  EXPECT_EQ(c->live_files.load(), 1u);
}

}  // namespace
}  // namespace ymradb::engine::testing
