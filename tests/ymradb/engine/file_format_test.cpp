// Byte formats: header slots, cursor readers, entry headers, deletion records, bucket pages,
// stages, hot tails and the bucket rule.
#include <gtest/gtest.h>

#include "tests/ymradb/engine/test_util.h"
#include "ymradb/storage/deletion_record.h"
#include "ymradb/storage/entry_scanner.h"
#include "ymradb/storage/file_header.h"
#include "ymradb/storage/hot_tail.h"
#include "ymradb/storage/kv_pages.h"
#include "ymradb/storage/kv_stages.h"
#include "ymradb/index/nvt.h"
#include "ymradb/index/scalar_converter.h"

namespace ymradb::engine {
namespace {

using testing::TempDir;

// A header with recognisable values: the offset has eight different bytes, so a wrong byte order
// shows, and each digest repeats a byte of its own.
FileHeader sample_header() {
  FileHeader h = FileHeader::make_new(1, 1'700'000'000'000);
  h.kv_block_offset = 512;
  h.kv_block_length = 65536;
  h.hot_tail_offset = 0x0102030405060708ULL;
  h.kv_block_stage = 3;
  h.kv_pending_stage = 4;
  h.export_kind = 2;
  h.root_hash.assign(32, 0xAA);
  h.patch_base_hash.assign(32, 0xBB);
  h.patch_target_hash.assign(32, 0xCC);
  return h;
}

TEST(FileHeader, SerializedLayoutAndRoundTrip) {
  const FileHeader h = sample_header();
  const Bytes b = h.serialize();
  ASSERT_EQ(b.size(), 256u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "YMRA");
  EXPECT_EQ(b[4], 3);
  EXPECT_EQ(get_u64(b.data() + 122), 0x0102030405060708ULL);  // hot_tail_offset at 122..129
  EXPECT_EQ(b[130], 3);
  EXPECT_EQ(b[131], 4);
  EXPECT_EQ(b[132], 2);
  // The three digests differ only in place: the patch hashes start at 133 and 165, 32 bytes each,
  // so the zero padding begins at 197.
  EXPECT_EQ(b[133], 0xBB);
  EXPECT_EQ(b[165], 0xCC);
  for (std::size_t i = 197; i < 252; ++i) EXPECT_EQ(b[i], 0) << i;
  // The CRC fills the last four bytes of the 256-byte slot and covers the 252 before it, padding
  // included.
  EXPECT_EQ(get_u32(b.data() + 252), util::crc32(ByteView(b.data(), 252)));
  auto back = FileHeader::parse(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

// Every field a value of its own, so a field written to or read from the wrong place shows.
FileHeader distinct_header(std::uint16_t hash_algorithm, std::size_t digest_len) {
  FileHeader h;
  h.hash_algorithm = hash_algorithm;
  h.header_sequence = 0x1112131415161718ULL;
  h.created_at = 0x2122232425262728LL;
  // A negative time checks that the field is signed: it is stored as fe followed by seven ff bytes
  // and must come back as -2.
  h.updated_at = -2;
  h.kv_block_offset = 0x3132333435363738ULL;
  h.kv_block_length = 0x3A3B3C3D3E3F3031ULL;
  h.kv_format_version = 0x41;
  h.reserved1[0] = 0x5152535455565758ULL;
  h.reserved1[1] = 0x6162636465666768ULL;
  h.reserved_byte = 0x71;
  h.entry_count = 0x8182838485868788ULL;
  h.kv_expansion_in_progress = 1;
  h.reserved2[0] = 0x9192939495969798ULL;
  h.reserved2[1] = 0x999A9B9C9D9E9F90ULL;
  h.hot_tail_offset = 0xA1A2A3A4A5A6A7A8ULL;
  h.kv_block_stage = 0xB1;
  h.kv_pending_stage = 0xB2;
  h.export_kind = 0xB3;
  // The digests count up from 0x00, 0x40 and 0x80, so even at 64 bytes they share no value. In the
  // image they end at 1f, 5f and 9f, which shows the cut to 32 bytes.
  for (std::size_t i = 0; i < digest_len; ++i) {
    h.root_hash.push_back(std::uint8_t(i));
    h.patch_base_hash.push_back(std::uint8_t(0x40 + i));
    h.patch_target_hash.push_back(std::uint8_t(0x80 + i));
  }
  return h;
}

std::string hex_of(ByteView b) {
  std::string out;
  for (const std::uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The slots as files hold them, byte for byte; readers of older files rely on every offset.
TEST(FileHeader, BytesMatchTheFixedImage) {
  struct Case {
    std::uint16_t algorithm;
    std::size_t digest_len;
    const char* image;  // hex, 256 bytes
    bool parses;        // a 64-byte digest is written cut to 32 and refused on reading
  };
  const Case cases[] = {
      {1, 32,
       "594d524103010018171615141312112827262524232221feffffffffffffff38"
       "3736353433323131303f3e3d3c3b3a4158575655545352516867666564636261"
       "71000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e"
       "1f8887868584838281019897969594939291909f9e9d9c9b9a99a8a7a6a5a4a3"
       "a2a1b1b2b3404142434445464748494a4b4c4d4e4f505152535455565758595a"
       "5b5c5d5e5f808182838485868788898a8b8c8d8e8f909192939495969798999a"
       "9b9c9d9e9f000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000011b4e8d4",
       true},
      {3, 64,
       "594d524103030018171615141312112827262524232221feffffffffffffff38"
       "3736353433323131303f3e3d3c3b3a4158575655545352516867666564636261"
       "71000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e"
       "1f8887868584838281019897969594939291909f9e9d9c9b9a99a8a7a6a5a4a3"
       "a2a1b1b2b3404142434445464748494a4b4c4d4e4f505152535455565758595a"
       "5b5c5d5e5f808182838485868788898a8b8c8d8e8f909192939495969798999a"
       "9b9c9d9e9f000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000001d3c86ab",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    const FileHeader h = distinct_header(c.algorithm, c.digest_len);
    const Bytes b = h.serialize();
    EXPECT_EQ(hex_of(b), c.image);
    auto back = FileHeader::parse(b);
    // This must be an ASSERT: the block below dereferences the result when the case is meant to
    // parse.
    ASSERT_EQ(back.has_value(), c.parses);
    if (c.parses) {
      EXPECT_EQ(*back, h);
    }
  }
}

TEST(FileHeader, ParseChecksInOrder) {
  Bytes b = sample_header().serialize();
  {
    Bytes v = b;
    v[4] = 2;  // version is reported before the CRC is looked at
    EXPECT_EQ(FileHeader::parse(v).error(), EngineError::invalid_entry_version(2));
  }
  {
    Bytes v = b;
    v[252] ^= 1;
    auto r = FileHeader::parse(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::CorruptEntry);
    EXPECT_EQ(r.error().offset(), 0u);
    // Only the stored CRC was changed, so the value computed here over the first 252 bytes is also
    // the one parse() reports as computed.
    const auto computed = util::crc32(ByteView(v.data(), 252));
    EXPECT_EQ(r.error().text(), fmt::format("file header CRC mismatch (stored {:08x}, computed {:08x})",
                                            get_u32(v.data() + 252), computed));
  }
  for (std::uint16_t alg : {0, 6}) {
    Bytes v = b;
    put_u16(v.data() + 5, alg);
    // The CRC has to be renewed after the edit; otherwise parse() would stop at the CRC mismatch
    // and never reach the algorithm check.
    put_u32(v.data() + 252, util::crc32(ByteView(v.data(), 252)));
    EXPECT_EQ(FileHeader::parse(v).error(), EngineError::invalid_hash_algorithm(alg));
  }
  // An all-zero slot, like the unused second one in a new file, fails on its magic and not on its
  // version of 0.
  EXPECT_EQ(FileHeader::parse(Bytes(256, 0)).error(), EngineError::invalid_magic());
}

TEST(FileHeader, SlotsAlternateAndTheNewerWins) {
  TempDir dir;
  const auto path = dir.file("h.db");
  auto f = posix_file_io()->open(path, OpenMode::CreateNew);
  ASSERT_TRUE(f);
  FileHeader h = sample_header();
  ASSERT_TRUE(FileHeader::write_initial(**f, h));
  auto r = FileHeader::read_from(**f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, 0);
  EXPECT_EQ(r->first.header_sequence, 1u);
  const Bytes file = testing::read_file(path);
  EXPECT_TRUE(std::all_of(file.begin() + 256, file.begin() + 512, [](auto c) { return c == 0; }));

  // The last argument names the slot now in use, and the write goes to the other one with the next
  // sequence number. Passing 0 fills slot 1 with sequence 2; passing 1 then fills slot 0 with
  // sequence 3. The current header thus stays intact while its successor is written.
  ASSERT_TRUE(FileHeader::write_to(**f, h, 0));
  r = FileHeader::read_from(**f);
  EXPECT_EQ(r->second, 1);
  EXPECT_EQ(r->first.header_sequence, 2u);
  ASSERT_TRUE(FileHeader::write_to(**f, h, 1));
  r = FileHeader::read_from(**f);
  EXPECT_EQ(r->second, 0);
  EXPECT_EQ(r->first.header_sequence, 3u);

  // A damaged newer slot falls back to the older one.
  testing::write_at(path, 10, Bytes{0xFF, 0xFF});
  // Bytes 10 and 11 lie inside the sequence number of slot 0. Without the CRC check the damaged
  // slot would look far newer than slot 1 and win.
  r = FileHeader::read_from(**f);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->second, 1);
  EXPECT_EQ(r->first.header_sequence, 2u);

  // Equal sequences: slot 0.
  FileHeader same = sample_header();
  same.header_sequence = 9;
  testing::write_at(path, 0, same.serialize());
  testing::write_at(path, 256, same.serialize());
  EXPECT_EQ(FileHeader::read_from(**f)->second, 0);
}

TEST(BinaryUtils, CursorReaders) {
  const Bytes bad{0xFF, 0xFE};
  std::size_t pos = 0;
  auto s = binary_utils::read_string(bad, pos, 2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), EngineError::Kind::CorruptEntry);
  // The error carries offset 2, where the string ends, not 0, where it starts.
  EXPECT_EQ(s.error().offset(), 2u);
  EXPECT_TRUE(s.error().text().starts_with("Invalid UTF-8 string: "));
  pos = 1;
  // Two bytes from position 1 would end at 3 in a two-byte buffer. A read that runs short leaves
  // the cursor where it was.
  EXPECT_EQ(binary_utils::read_string(bad, pos, 2).error(), EngineError::unexpected_eof());
  EXPECT_EQ(pos, 1u);
  const Bytes nums{0x34, 0x12, 0x78, 0x56, 0x34, 0x12};
  pos = 0;
  // The reads share one cursor, which moves from 0 to 2 and then to 6, so the third read finds no
  // bytes left.
  EXPECT_EQ(*binary_utils::read_u16_le(nums, pos), 0x1234);
  EXPECT_EQ(*binary_utils::read_u32_le(nums, pos), 0x12345678u);
  EXPECT_FALSE(binary_utils::read_u16_le(nums, pos));
}

// Builds only the header, for a key of any length; the caller appends key and value itself. The
// final 1 passed to compute_entry_hash selects the hash algorithm.
EntryHeader header_for(EntryType t, ByteView key, ByteView value) {
  EntryHeader h;
  h.entry_type = t;
  h.key_length = static_cast<std::uint32_t>(key.size());
  h.value_length = static_cast<std::uint32_t>(value.size());
  h.timestamp = 42;
  h.total_length = static_cast<std::uint32_t>(63 + key.size() + value.size());
  h.hash = *compute_entry_hash(t, key, value, 1);
  return h;
}

TEST(EntryHeader, CodecAndChecks) {
  const Bytes key = testing::key_of("k"), value = testing::value_of("v");
  const EntryHeader h = header_for(EntryType::FileRecord, key, value);
  const Bytes b = h.serialize();
  ASSERT_EQ(b.size(), 63u);
  std::size_t pos = 0;
  auto back = EntryHeader::read_at(b, pos);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
  EXPECT_EQ(pos, 63u);

  Bytes v = b;
  v[9] = 2;
  pos = 0;
  auto r = EntryHeader::read_at(v, pos);
  EXPECT_EQ(r.error(), EngineError::corrupt_entry(0, "Invalid compression algorithm: 0x02"));
  // The bad compression byte is still in place, so two fields are wrong now and the error shows
  // which check runs first.
  v[5] = 9;  // the type is checked before the compression byte
  pos = 0;
  EXPECT_EQ(EntryHeader::read_at(v, pos).error(), EngineError::invalid_entry_type(9));
  v = b;
  v[0] ^= 1;
  pos = 0;
  EXPECT_EQ(EntryHeader::read_at(v, pos).error(), EngineError::invalid_magic());
  pos = 0;
  EXPECT_EQ(EntryHeader::read_at(ByteView(b).first(40), pos).error(), EngineError::unexpected_eof());

  // An entry with empty key and value hashes the type byte alone.
  const std::uint8_t t = 6;
  const auto d = util::blake3(ByteView(&t, 1));
  EXPECT_EQ(*compute_entry_hash(EntryType::Void, {}, {}, 1), Bytes(d.begin(), d.end()));
  // The algorithm is checked even when there is nothing to hash besides the type.
  EXPECT_EQ(compute_entry_hash(EntryType::Void, {}, {}, 2).error(), EngineError::invalid_hash_algorithm(2));
}

TEST(EntryHeader, PositionedReadVerifiesOnRequest) {
  TempDir dir;
  const auto path = dir.file("e.db");
  const Bytes key = testing::key_of("k"), value = testing::value_of("hello");
  const EntryHeader h = header_for(EntryType::Chunk, key, value);
  Bytes entry = h.serialize();
  append_bytes(entry, key);
  append_bytes(entry, value);
  Bytes file(100, 0);
  append_bytes(file, entry);
  testing::write_file(path, file);
  auto f = posix_file_io()->open(path, OpenMode::Read);
  auto e = read_entry_at(**f, 100, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->key, key);
  EXPECT_EQ(e->value, value);
  // A length hint that disagrees with the header does not change what is read.
  for (std::uint32_t hint : {0u, 64u, static_cast<std::uint32_t>(entry.size()), 5000u}) {
    auto h = read_entry_at(**f, 100, true, hint);
    ASSERT_TRUE(h) << hint;
    EXPECT_EQ(h->value, value);
  }

  // Offset 195 is the first value byte, so "hello" becomes "jello". Lengths stay valid, which is
  // why the read without verification succeeds and only the verified one fails.
  testing::write_at(path, 100 + 63 + 32, Bytes{'j'});
  EXPECT_TRUE(read_entry_at(**f, 100, false));
  EXPECT_EQ(read_entry_at(**f, 100, true).error(),
            EngineError::corrupt_entry(100, "Hash verification failed for entry at offset 100. Data may be corrupt."));
  EXPECT_FALSE(read_entry_at(**f, 150, false));  // not an entry start
  // Only 10 bytes remain from offset 190, too few for a header.
  EXPECT_EQ(read_entry_at(**f, 100 + entry.size() - 10, false).error(), EngineError::unexpected_eof());

  // Lengths that do not fit the total are refused.
  Bytes bad = entry;
  // Offset 11 is the key length. 40 + 5 = 45 exceeds the 100 - 63 = 37 bytes left after the
  // header. The read is refused with verification off, so the length check does not depend on the
  // hash.
  put_u32(bad.data() + 11, 40);
  testing::write_at(path, 100, bad);
  EXPECT_EQ(read_entry_at(**f, 100, false).error(),
            EngineError::corrupt_entry(100, "key_length (40) + value_length (5) exceeds total_length (100) minus header (63)"));
}

TEST(DeletionRecord, RoundTripAndErrors) {
  DeletionRecord rec{"/a/b.txt", std::nullopt, 123};
  Bytes b = *rec.serialize();
  // The path takes 8 bytes and the fixed fields 12: a two-byte length for the path, an eight-byte
  // time and a two-byte reason length, which is written even when there is no reason.
  EXPECT_EQ(b.size(), 12u + 8u);
  EXPECT_EQ(*DeletionRecord::deserialize(b, 0), rec);
  b.push_back(0x55);  // trailing bytes are ignored, and a zero reason length means none
  EXPECT_EQ(*DeletionRecord::deserialize(b, 0), rec);
  EXPECT_EQ(DeletionRecord::deserialize(b, 7).error(), EngineError::invalid_entry_version(7));
  DeletionRecord with{"/x", "gone", -5};
  EXPECT_EQ(*DeletionRecord::deserialize(*with.serialize(), 0), with);
  EXPECT_EQ(DeletionRecord::deserialize(Bytes{1}, 0).error(), EngineError::unexpected_eof());
  // The path "ab" is complete here, but the single byte after it is too short for the next field.
  EXPECT_EQ(DeletionRecord::deserialize(Bytes{2, 0, 'a', 'b', 1}, 0).error(), EngineError::unexpected_eof());
  // A path of 70000 bytes does not fit a two-byte length, which ends at 65535, so writing must
  // fail instead of storing a cut length.
  EXPECT_EQ(DeletionRecord({std::string(70000, 'a'), std::nullopt, 0}).serialize().error().kind(),
            EngineError::Kind::InvalidInput);
}

// Makes a page slot whose 32-byte hash is zero except for its first and last bytes, so slots built
// from different numbers never compare equal.
KVEntry slot(std::uint8_t first, std::uint8_t kind = 1, std::uint64_t offset = 66048, std::uint32_t len = 100) {
  Bytes h(32, 0);
  h[0] = first;
  h[31] = first;
  return KVEntry{SlotHash(h), kind, offset, len};
}

// Keys up to 32 bytes are held inline, longer ones on the heap: copies, moves and assignments
// between the two keep the bytes, and a moved-from hash is empty.
TEST(SlotHashTest, CopiesMovesAndAssignsShortAndLongKeys) {
  auto key = [](std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return b;
  };
  // The sizes sit around the inline limit: empty, short, the largest inline key at 32, the
  // smallest heap key at 33, and a longer one.
  const std::vector<std::size_t> sizes = {0, 5, 32, 33, 100};
  for (std::size_t n : sizes) {
    const Bytes k = key(n, 1);
    SlotHash a(k);
    EXPECT_EQ(a.to_bytes(), k) << n;
    SlotHash copy(a);
    EXPECT_EQ(copy, a) << n;
    EXPECT_EQ(copy.hash_code(), a.hash_code()) << n;
    SlotHash moved(std::move(copy));
    EXPECT_EQ(moved.to_bytes(), k) << n;
    EXPECT_EQ(copy.size(), 0u) << n;  // NOLINT(bugprone-use-after-move): moved-from is empty
    // Each size is assigned over each other size, so inline replaces heap and heap replaces
    // inline, by copy and by move. The different seed makes leftover bytes visible.
    for (std::size_t m : sizes) {
      const Bytes other = key(m, 9);
      SlotHash target(other);
      target = a;
      EXPECT_EQ(target.to_bytes(), k) << n << " over " << m;
      SlotHash source(other);
      target = std::move(source);
      EXPECT_EQ(target.to_bytes(), other) << m << " moved over " << n;
      EXPECT_TRUE(target.equals(other));
    }
    SlotHash& self = a;
    // For 33 and 100 bytes, an assignment that released its heap block before copying would lose
    // the key here.
    a = self;
    EXPECT_EQ(a.to_bytes(), k) << n;
  }
}

TEST(KVPage, SerializeAndParse) {
  std::vector<KVEntry> slots;
  for (int i = 0; i < 40; ++i) slots.push_back(slot(static_cast<std::uint8_t>(i)));
  // Forty slots are passed for a page of 32; the page keeps the first 32 and its count field says
  // so.
  const Bytes page = KVPage::serialize(slots, 32);
  // Ten bytes of magic, CRC and count plus 32 slots of 45 bytes (hash 32, kind 1, offset 8, length
  // 4) make 1450.
  ASSERT_EQ(page.size(), 1450u);
  EXPECT_EQ(get_u16(page.data() + 8), 32);
  auto parsed = KVPage::parse(page, 32);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 32u);
  EXPECT_EQ((*parsed)[5], slots[5]);

  // A page of zeros reads as empty although it has no magic. Once the count is nonzero, as in the
  // case below, the missing magic is an error.
  EXPECT_TRUE(KVPage::parse(Bytes(1450, 0), 32)->empty());
  EXPECT_EQ(KVPage::parse(Bytes(5, 0), 32).error(), EngineError::corrupt_entry(0, "Page data too short for header"));
  Bytes m(1450, 0);
  m[8] = 1;
  EXPECT_EQ(KVPage::parse(m, 32).error(),
            EngineError::corrupt_entry(0, "page magic mismatch (got 0x00000000, expected 0x6b2e4c19)"));
  for (std::size_t at : {std::size_t{20}, std::size_t{1449}}) {  // a slot byte, then free space
    Bytes c = page;
    c[at] ^= 1;
    auto r = KVPage::parse(c, 32);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("page CRC mismatch (stored ")) << r.error().text();
  }
  Bytes over = page;
  put_u16(over.data() + 8, 33);
  // The page CRC is computed with its own field set to zero, so that field is cleared before the
  // new value goes in. With a valid CRC, the count of 33 is what parse() refuses.
  put_u32(over.data() + 4, 0);
  put_u32(over.data() + 4, util::crc32(ByteView(over)));
  EXPECT_EQ(KVPage::parse(over, 32).error(), EngineError::corrupt_entry(0, "Page entry count 33 exceeds maximum 32"));
}

TEST(KVStages, TableAndSizing) {
  EXPECT_EQ(kv_stages::stage_params(0, 1450).bucket_count, 45u);
  EXPECT_EQ(kv_stages::stage_params(1, 1450).bucket_count, 361u);
  EXPECT_EQ(kv_stages::stage_params(3, 1450).bucket_count, 23140u);
  // The count is whole pages only: 5924092 pages of 1450 bytes come to 8589933400 bytes, just
  // under 2^33.
  EXPECT_EQ(kv_stages::stage_params(9, 1450).bucket_count, 5924092u);
  EXPECT_EQ(kv_stages::block_size(10), 17179869184ULL);
  EXPECT_EQ(kv_stages::block_size(39), 1ULL << 63);
  // Size doubles from 2^34 at stage 10 to 2^63 at stage 39. The next doubling would overflow 64
  // bits, so it stays at the largest value instead of wrapping to 0.
  EXPECT_EQ(kv_stages::block_size(40), UINT64_MAX);
  EXPECT_EQ(kv_pages::stage_for_size(1439, 32), 0u);
  // Stage 0 has 45 buckets of 32 slots, 1440 in all. An exactly full stage already counts as too
  // small, so 1440 entries move up to stage 1.
  EXPECT_EQ(kv_pages::stage_for_size(1440, 32), 1u);
  EXPECT_EQ(kv_pages::stage_for_size(94785472, 32), 9u);
}

TEST(HotTail, CodecAndLoading) {
  HotTail empty;
  EXPECT_EQ(empty.serialize(32).size(), 18u + 4);
  auto e = HotTail::parse(empty.serialize(32), 32);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->writes.empty() && e->voids.empty());

  HotTail t{{slot(1), slot(2, 0x21)}, {Void{70000, 500}}};
  Bytes b = t.serialize(32);
  // An 18-byte head, two writes of 46 bytes, one void of 13 and the 4-byte CRC give 127, so the
  // body ends at 123.
  ASSERT_EQ(b.size(), 18u + 2 * 46 + 13 + 4);
  const std::size_t body = b.size() - 4;
  auto back = HotTail::parse(b, 32);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->writes, t.writes);
  EXPECT_EQ(back->voids, t.voids);
  EXPECT_EQ(get_u32(b.data() + body), util::crc32(ByteView(b).first(body)));
  Bytes flipped = b;
  flipped[30] ^= 1;  // the records are under the trailing CRC
  EXPECT_FALSE(HotTail::parse(flipped, 32));
  // A tail without one (an older writer's) is read by its head's counts alone.
  EXPECT_TRUE(HotTail::parse(ByteView(flipped).first(body), 32));
  flipped = b;
  // Byte 5 belongs to the head, which has a CRC of its own at offset 14, separate from the one
  // after the records.
  flipped[5] ^= 1;
  EXPECT_FALSE(HotTail::parse(flipped, 32));
  // One byte short of what the head's counts require, so there is neither a trailing CRC nor a
  // complete last record.
  EXPECT_FALSE(HotTail::parse(ByteView(b).first(body - 1), 32));

  TempDir dir;
  const auto path = dir.file("t.db");
  Bytes file(1000, 0);
  append_bytes(file, b);
  testing::write_file(path, file);
  auto f = posix_file_io()->open(path, OpenMode::ReadWrite);
  auto loaded = load_hot_tail(**f, 1000, 32);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->writes, t.writes);
  EXPECT_FALSE(load_hot_tail(**f, 999, 32));
  // Counts that promise more than the file holds make it absent without a huge allocation.
  Bytes huge = b;
  put_u32(huge.data() + 6, 0x7FFFFFFF);
  // The head CRC covers the first 14 bytes and is renewed so that the head itself is valid and the
  // size check has to refuse. Even at 13 bytes a record, the count would call for over 27 billion
  // bytes.
  put_u32(huge.data() + 14, util::crc32(ByteView(huge.data(), 14)));
  testing::write_at(path, 1000, huge);
  EXPECT_FALSE(load_hot_tail(**f, 1000, 32));
}

TEST(HashConverter, PositionsAndBuckets) {
  index::HashConverter c;
  EXPECT_EQ(c.to_scalar(Bytes{1, 2, 3}), 0.0);
  Bytes half(32, 0);
  // The leading byte weighs most: 0x80 followed by zeros is half the range. This keeps positions
  // in the same order as the hashes.
  half[0] = 0x80;
  EXPECT_EQ(c.to_scalar(half), 0.5);
  index::NVT nvt(std::make_unique<index::HashConverter>(), 45);
  // 0.5 × 45 = 22.5, rounded down to bucket 22.
  EXPECT_EQ(nvt.bucket_of(half), 22u);
  // Two bytes are too few for a position, so the key goes to bucket 0 even though its bytes are
  // the highest possible.
  EXPECT_EQ(nvt.bucket_of(Bytes{0xFF, 0xFF}), 0u);
  // The top of the range has to be held to the last bucket, 44, as 45 would lie outside the table.
  EXPECT_EQ(nvt.bucket_of(Bytes(8, 0xFF)), 44u);
  // A table without buckets yields 0, and positions outside 0 to 1 are held to the nearest end:
  // 2.0 × 10 would be 20 but gives 9.
  EXPECT_EQ(index::NVT::bucket_of_position(0.3, 0), 0u);
  EXPECT_EQ(index::NVT::bucket_of_position(-1.0, 10), 0u);
  EXPECT_EQ(index::NVT::bucket_of_position(2.0, 10), 9u);
  EXPECT_EQ(nvt.buckets().size(), 45u);
  EXPECT_EQ(nvt.buckets()[3].count, 0u);

  EXPECT_EQ(c.serialize(), Bytes{1});
  EXPECT_EQ(c.name(), "hash");
  EXPECT_EQ(c.bucket_count(), 1024u);
  // The tag byte alone selects this converter; the bytes after it are ignored. Empty data has no
  // tag and is therefore an error.
  auto back = index::ScalarConverter::deserialize(Bytes{1, 9, 9});
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->type_tag(), 1);
  EXPECT_EQ(index::ScalarConverter::deserialize(Bytes{}).error(), EngineError::corrupt_entry(0, "Converter data is empty"));
  EXPECT_EQ(index::nvt::clone_converter(c)->name(), "hash");
}

}  // namespace
}  // namespace ymradb::engine
