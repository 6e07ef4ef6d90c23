// The log walk: good entries come back in order, damage is stepped over with the right messages.
#include <gtest/gtest.h>

#include "tests/ymradb/engine/test_util.h"
#include "ymradb/storage/entry_scanner.h"
#include "ymradb/storage/file_header.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/log.h"

namespace ymradb::engine {
namespace {

using testing::TempDir;

// Builds one complete log entry as the scanner expects it on disk: header, then key, then value.
// Tests damage the returned bytes afterwards, so the stored hash still describes the undamaged
// content.
Bytes make_entry(EntryType t, const std::string& k, const Bytes& value) {
  const Bytes key = testing::key_of(k);
  EntryHeader h;
  h.entry_type = t;
  h.key_length = 32;
  h.value_length = static_cast<std::uint32_t>(value.size());
  // The header takes 63 bytes and the key 32, so the five-byte value "first" gives a total of 100.
  // The scanner uses this total to step to the next entry.
  h.total_length = static_cast<std::uint32_t>(63 + 32 + value.size());
  h.timestamp = 1;
  h.hash = *compute_entry_hash(t, key, value, 1);
  Bytes b = h.serialize();
  append_bytes(b, key);
  append_bytes(b, value);
  return b;
}

Bytes make_entry(EntryType t, const std::string& k, const std::string& v) {
  return make_entry(t, k, testing::value_of(v));
}

// Collects what one walk produced. Each skipped pair holds the offset where the skip began and the
// number of bytes passed over.
struct Walk {
  std::vector<std::uint64_t> offsets;
  std::vector<EngineError> errors;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> skipped;
};

// Drains the scanner through next_entry(). An error item does not stop the loop, because good
// entries may follow it; only End does. The skip list is read last, since it grows while the walk
// runs.
Walk walk(const std::filesystem::path& path, std::uint64_t start, std::uint64_t end, bool report) {
  auto f = posix_file_io()->open(path, OpenMode::Read);
  auto s = EntryScanner::over_range(std::move(*f), start, end, report);
  Walk w;
  for (;;) {
    auto item = s.next_entry();
    if (std::holds_alternative<EntryScanner::End>(item)) break;
    if (auto* e = std::get_if<ScannedEntry>(&item)) w.offsets.push_back(e->offset);
    if (auto* e = std::get_if<EngineError>(&item)) w.errors.push_back(*e);
  }
  w.skipped = s.skipped();
  return w;
}

TEST(EntryScanner, GarbageBetweenEntriesIsSkippedToTheNextHeader) {
  TempDir dir;
  const auto path = dir.file("s.db");
  // Zeros fill the 512 bytes in front of the log. No valid file header is needed because
  // over_range() is given its bounds directly.
  Bytes file(512, 0);
  const std::uint64_t a = file.size();
  append_bytes(file, make_entry(EntryType::Chunk, "a", "first"));
  const std::uint64_t p = file.size();
  for (int i = 0; i < 100; ++i) file.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  const std::uint64_t q = file.size();
  append_bytes(file, make_entry(EntryType::FileRecord, "b", "second"));
  testing::write_file(path, file);

  log::Capture cap;
  auto w = walk(path, a, file.size(), false);
  EXPECT_EQ(w.offsets, (std::vector<std::uint64_t>{a, q}));
  ASSERT_EQ(w.skipped.size(), 1u);
  // The first entry is 63 + 32 + 5 = 100 bytes long, so p is 612 and q is 712: the skip starts at
  // 612 and covers the 100 garbage bytes.
  EXPECT_EQ(w.skipped[0], std::pair(p, std::uint64_t{100}));
  EXPECT_TRUE(cap.contains(fmt::format("Corrupt entry header at offset {}: Invalid magic bytes", p)));
  EXPECT_TRUE(cap.contains(fmt::format("Found next valid entry at offset {} (skipped 100 bytes from {})", q, p)));

  // With reporting on, the same damage also comes back as one error item, worded differently from
  // the log line. The entries found must not change.
  auto reported = walk(path, a, file.size(), true);
  EXPECT_EQ(reported.offsets, (std::vector<std::uint64_t>{a, q}));
  ASSERT_EQ(reported.errors.size(), 1u);
  EXPECT_EQ(reported.errors[0], EngineError::corrupt_entry(p, "Corrupt header: Invalid magic bytes"));
}

TEST(EntryScanner, TrailingGarbageEndsTheWalk) {
  TempDir dir;
  const auto path = dir.file("s.db");
  Bytes file(512, 0);
  append_bytes(file, make_entry(EntryType::Chunk, "a", "x"));
  const std::uint64_t p = file.size();
  // No header follows these bytes, so the search for one runs to the end of the range and all 300
  // bytes count as skipped.
  file.insert(file.end(), 300, 0xEE);
  testing::write_file(path, file);
  log::Capture cap;
  auto w = walk(path, 512, file.size(), false);
  EXPECT_EQ(w.offsets.size(), 1u);
  EXPECT_EQ(w.skipped.back(), std::pair(p, std::uint64_t{300}));
  EXPECT_TRUE(cap.contains(fmt::format("No valid entry found after offset {}. Stopping scan.", p)));
}

TEST(EntryScanner, DamagedEntriesAreSkippedByTheirLength) {
  TempDir dir;
  const auto path = dir.file("s.db");
  Bytes file(512, 0);
  const std::uint64_t bad_hash = file.size();
  Bytes e1 = make_entry(EntryType::Chunk, "a", "payload");
  // Flipping a value byte after the hash was computed breaks only the hash. The lengths still
  // hold, so the walk can step 102 bytes on to the next entry.
  e1.back() ^= 1;
  append_bytes(file, e1);
  const std::uint64_t bad_len = file.size();
  Bytes e2 = make_entry(EntryType::Chunk, "b", "payload");
  // Only the value length changes: 32 + 500 no longer fits in the total of 102. The total itself
  // is intact and still leads to the good entry.
  put_u32(e2.data() + 15, 500);  // value length beyond the total
  append_bytes(file, e2);
  const std::uint64_t good = file.size();
  append_bytes(file, make_entry(EntryType::Chunk, "c", "fine"));
  const std::uint64_t torn = file.size();
  Bytes e4 = make_entry(EntryType::Chunk, "d", "cut");
  file.insert(file.end(), e4.begin(), e4.begin() + 20);  // a torn last header ends silently
  testing::write_file(path, file);

  log::Capture cap;
  auto w = walk(path, 512, file.size(), true);
  EXPECT_EQ(w.offsets, (std::vector<std::uint64_t>{good}));
  ASSERT_EQ(w.errors.size(), 2u);
  EXPECT_EQ(w.errors[0], EngineError::corrupt_entry(bad_hash, "Hash verification failed"));
  EXPECT_EQ(w.errors[1],
            EngineError::corrupt_entry(bad_len, "Corrupt header: key_length (32) + value_length (500) exceeds total_length (102)"));
  EXPECT_TRUE(cap.contains(fmt::format("Hash verification failed for entry at offset {}. Skipping.", bad_hash)));
  // Twenty bytes cannot hold the 63-byte header, so the walk just ends, with neither an error item
  // nor a log line naming this offset.
  EXPECT_FALSE(cap.contains(fmt::format("offset {}", torn)));
}

TEST(EntryScanner, CreateReadsTheLogBoundsFromTheHeader) {
  TempDir dir;
  const auto path = dir.file("s.db");
  FileHeader h = FileHeader::make_new(1, 0);
  h.kv_block_offset = 512;
  h.kv_block_length = 1000;
  Bytes file = h.serialize();
  file.resize(512 + 1000, 0);
  append_bytes(file, make_entry(EntryType::Chunk, "a", "x"));
  const std::uint64_t tail = file.size();
  file.insert(file.end(), 40, 0xAB);  // a hot tail would sit here
  // The tail offset is known only once the log has been laid out, so the header is serialized a
  // second time and copied over the first image, which also renews its CRC.
  h.hot_tail_offset = tail;
  const Bytes image = h.serialize();
  std::copy(image.begin(), image.end(), file.begin());
  std::fill(file.begin() + 256, file.begin() + 512, 0);
  testing::write_file(path, file);

  auto s = EntryScanner::create(*posix_file_io()->open(path, OpenMode::Read), false, false);
  ASSERT_TRUE(s);
  // The log starts where the KV block ends, 512 + 1000 = 1512. It stops at the hot tail, 96 bytes
  // later at 1608, unless the last argument is true; then it runs to the end of the file at 1648.
  EXPECT_EQ(s->position(), 1512u);
  EXPECT_EQ(s->end(), tail);
  auto s2 = EntryScanner::create(*posix_file_io()->open(path, OpenMode::Read), false, true);
  EXPECT_EQ(s2->end(), file.size());
}

// The windowed walk with parallel hash checks must see exactly what the plain walk sees: the same
// entries, errors, skips and warnings, in the same order, across window edges, past an entry too
// large for the window, and through every kind of damage.
TEST(EntryScanner, WalkAgreesWithTheStepByStepWalk) {
  TempDir dir;
  const auto path = dir.file("s.db");
  Bytes file(512, 0);
  auto entry_with_value = [](EntryType t, const std::string& k, std::size_t n, std::uint8_t fill) {
    return make_entry(t, k, Bytes(n, fill));
  };
  // Enough entries of uneven sizes to cross the window edge several times, with damage in
  // the first window and in later ones (whose hashes are checked while the walk goes on).
  for (int i = 0; i < 700; ++i) {
    // Value sizes run from 30000 to 77873 bytes in a cycle of 50, so entry edges fall at shifting
    // places relative to the window.
    append_bytes(file, entry_with_value(EntryType::FileRecord, "k" + std::to_string(i), 30000 + 977 * (i % 50),
                                        static_cast<std::uint8_t>(i)));
    if (i == 40 || i == 420) {
      Bytes bad = make_entry(EntryType::Chunk, "bad-hash", "payload");
      bad.back() ^= 1;
      append_bytes(file, bad);
    }
    if (i == 560) {
      // A failed hash whose length lands inside the next entry: the walk goes back to that entry.
      Bytes bad = make_entry(EntryType::Chunk, "bad-hash-and-length", "payload");
      bad.back() ^= 1;
      // Offset 27 holds the total length. Raising it from 102 to 202 puts the next step 100 bytes
      // into entry 561, past its 95 bytes of header and key and into its value.
      put_u32(bad.data() + 27, get_u32(bad.data() + 27) + 100);
      append_bytes(file, bad);
    }
    if (i == 90) {
      for (int g = 0; g < 77; ++g) file.push_back(static_cast<std::uint8_t>(g * 5 + 3));
    }
    if (i == 150) {
      Bytes e = make_entry(EntryType::Chunk, "bad-len", "payload");
      put_u32(e.data() + 15, 500);
      append_bytes(file, e);
    }
    if (i == 200) append_bytes(file, entry_with_value(EntryType::Chunk, "large", 9u << 20, 0x5A));
  }
  Bytes torn = make_entry(EntryType::Chunk, "torn", "cut short");
  // Seventy bytes hold the whole header but only 7 of the 32 key bytes. Unlike a torn header, this
  // gives a key-read warning.
  file.insert(file.end(), torn.begin(), torn.begin() + 70);
  testing::write_file(path, file);

  struct Seen {
    std::vector<std::string> items;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> skipped;
    std::vector<std::string> lines;
  };
  // Runs one walk over a freshly opened file with its own log capture, so the runs share no
  // position or messages. Both branches must format entries identically, or the comparison below
  // fails for reasons unrelated to the scanner.
  auto run = [&](bool windowed, bool report) {
    log::Capture cap;
    Seen seen;
    auto f = posix_file_io()->open(path, OpenMode::Read);
    auto s = EntryScanner::over_range(std::move(*f), 512, file.size(), report);
    if (windowed) {
      s.walk(
          [&](const EntryRef& e) {
            // The key is kept whole but only the first 64 hex digits of the value, that is 32
            // bytes, which keeps the 9 MiB entry out of failure messages.
            seen.items.push_back(fmt::format("{} {} {} {} {} {}", e.offset, int(e.type), e.timestamp, e.total_length,
                                             util::to_hex(e.key), util::to_hex(e.value).substr(0, 64)));
          },
          [&](const EngineError& e) { seen.items.push_back(e.to_string()); });
    } else {
      for (;;) {
        auto item = s.next_entry();
        if (std::holds_alternative<EntryScanner::End>(item)) break;
        if (auto* e = std::get_if<ScannedEntry>(&item)) {
          seen.items.push_back(fmt::format("{} {} {} {} {} {}", e->offset, int(e->header.entry_type),
                                           e->header.timestamp, e->header.total_length, util::to_hex(e->key),
                                           util::to_hex(e->value).substr(0, 64)));
        }
        if (auto* e = std::get_if<EngineError>(&item)) seen.items.push_back(e->to_string());
      }
    }
    seen.skipped = s.skipped();
    for (const auto& r : cap.records()) seen.lines.push_back(r.message);
    return seen;
  };
  for (bool report : {true, false}) {
    const Seen plain = run(false, report), windowed = run(true, report);
    EXPECT_EQ(windowed.items, plain.items) << "report=" << report;
    EXPECT_EQ(windowed.skipped, plain.skipped);
    EXPECT_EQ(windowed.lines, plain.lines);
    // Two walks that both found nothing would also agree, so a minimum count is needed besides the
    // equality checks.
    EXPECT_GE(plain.items.size(), 700u);
    // The count is the same with reporting on or off: error items come in addition to the warnings
    // and do not replace them.
    EXPECT_EQ(plain.lines.size(), 8u) << "three hash, two resync, landing, length and key-read warnings";
  }
}

}  // namespace
}  // namespace ymradb::engine
