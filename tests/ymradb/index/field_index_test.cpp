#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "ymradb/index/field_index.h"
#include "ymradb/index/file_keys.h"
#include "ymradb/index/text_features.h"
#include "ymradb/index/indexing_pipeline.h"
#include "ymradb/index/nvt.h"
#include "ymradb/index/scalar_converter.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/text.h"

namespace ymradb::index {
namespace {

Bytes be(std::uint64_t x) {
  Bytes out(8);
  for (int i = 7; i >= 0; --i, x >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x);
  return out;
}
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes hash_of(char c) { return Bytes(32, static_cast<std::uint8_t>(c)); }

std::string reason(const engine::EngineError& e) { return e.to_string(); }

TEST(KeyBytes, JsonValues) {
  using nlohmann::ordered_json;
  EXPECT_EQ(query_engine::json_value_key_bytes(1), be(1));
  EXPECT_EQ(query_engine::json_value_key_bytes(-1), Bytes(8, 0xFF));
  EXPECT_EQ(query_engine::json_value_key_bytes("a"), str("a"));
  EXPECT_EQ(query_engine::json_value_key_bytes(ordered_json::parse("[1,2]")), str("[1,2]"));
  EXPECT_EQ(query_engine::json_value_key_bytes(nullptr), Bytes{});
  EXPECT_EQ(query_engine::json_value_key_bytes(true), Bytes{1});
  EXPECT_EQ(query_engine::json_value_key_bytes(0.25), be(std::bit_cast<std::uint64_t>(0.25)));
}

TEST(Converters, Positions) {
  U8Converter u8(0, 100);
  EXPECT_EQ(u8.to_scalar(Bytes{50}), 0.5);
  EXPECT_EQ(u8.to_scalar(Bytes{200}), 2.0);
  EXPECT_EQ(u8.to_scalar(be(200)), 0.0);
  EXPECT_EQ(u8.to_scalar(str("7")), 0.55);  // the text 7 reads the byte 55
  U16Converter u16(10, 10);
  EXPECT_EQ(u16.to_scalar(Bytes{1, 2}), 0.5);
  EXPECT_EQ(u16.to_scalar(Bytes{1}), 0.0);
  I64Converter i64(-100, 100);
  EXPECT_EQ(i64.to_scalar(be(static_cast<std::uint64_t>(-100))), 0.0);
  EXPECT_EQ(i64.to_scalar(be(0)), 0.5);
  EXPECT_EQ(i64.to_scalar(be(300)), 1.0);
  EXPECT_EQ(i64.to_scalar(be(static_cast<std::uint64_t>(-300))), 0.0);
  I64Converter wide(-1000000, 1000000);
  EXPECT_LT(wide.to_scalar(be(static_cast<std::uint64_t>(-5))), wide.to_scalar(be(5)));
  F64Converter f64(0.0, 1.0);
  EXPECT_EQ(f64.to_scalar(be(std::bit_cast<std::uint64_t>(std::nan("")))), 0.0);
  EXPECT_EQ(f64.to_scalar(be(std::bit_cast<std::uint64_t>(0.25))), 0.25);
  EXPECT_EQ(f64.to_scalar(be(std::bit_cast<std::uint64_t>(7.5))), 1.0);
  StringConverter s(1024);
  EXPECT_EQ(s.to_scalar(Bytes{}), 0.0);
  EXPECT_DOUBLE_EQ(s.to_scalar(str("a")), 0.7 * 97 / 255 + 0.3 / 1024);
  Bytes long_value(2000, 0xFF);
  EXPECT_EQ(s.to_scalar(long_value), 1.0);
  HashConverter h;
  EXPECT_EQ(h.to_scalar(Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}), 0.5);
  EXPECT_EQ(h.to_scalar(Bytes(7, 1)), 0.0);
}

TEST(Converters, TimestampParsing) {
  auto ms = [](std::string_view s) { return TimestampConverter::parse_millis(util::as_bytes(s)); };
  EXPECT_EQ(ms("1970-01-01"), 0);
  EXPECT_EQ(ms("1970-01-02T00:00:00"), 86400000);
  EXPECT_EQ(ms("1970-01-01T00:00:01.5Z"), 1500);
  EXPECT_EQ(ms("1970-01-01 01:00:00+01:00"), 0);
  EXPECT_EQ(ms("2024-02-29T12:00:00.250"), 1709208000250);
  EXPECT_EQ(ms(" 42 "), 42);
  EXPECT_EQ(ms("-42"), -42);
  EXPECT_EQ(ms("yesterday"), 0);
  EXPECT_EQ(ms("2023-02-30"), 0);
  EXPECT_EQ(TimestampConverter::parse_millis(Bytes{0, 0, 0, 0, 0, 0, 3, 0xE8}), 1000);
  EXPECT_EQ(ms("12345678"), 0x3132333435363738);
}

TEST(Converters, ExpandKeys) {
  PhoneticConverter soundex(PhoneticAlgorithm::Soundex);
  EXPECT_EQ(soundex.expand_keys(str("Robert  Rupert 42")), (std::vector<Bytes>{str("R163")}));
  PhoneticConverter alt(PhoneticAlgorithm::DoubleMetaphoneAlt);
  EXPECT_EQ(alt.expand_keys(str("Smith Schmidt")), (std::vector<Bytes>{str("SM0"), str("SMTT")}));
  TrigramConverter tri;
  EXPECT_TRUE(tri.expand_keys(Bytes{0xFF, 0xFE}).empty());
  EXPECT_EQ(tri.expand_keys(str("ab")), (std::vector<Bytes>{str("  a"), str(" ab"), str("ab ")}));
  EXPECT_EQ(HashConverter().expand_keys(Bytes{}), (std::vector<Bytes>{Bytes{}}));
}

TEST(Converters, SerialiseAndReadBack) {
  std::vector<std::unique_ptr<ScalarConverter>> all;
  all.push_back(std::make_unique<HashConverter>());
  all.push_back(std::make_unique<U8Converter>(3, 9));
  all.push_back(std::make_unique<U16Converter>(3, 900));
  all.push_back(std::make_unique<U32Converter>(3, 90000));
  all.push_back(std::make_unique<U64Converter>(3, UINT64_MAX));
  all.push_back(std::make_unique<I64Converter>(-3, 9));
  all.push_back(std::make_unique<F64Converter>(-1.5, 2.5));
  all.push_back(std::make_unique<StringConverter>(77));
  all.push_back(std::make_unique<TimestampConverter>(0, 4102444800000));
  all.push_back(std::make_unique<TrigramConverter>());
  all.push_back(std::make_unique<PhoneticConverter>(PhoneticAlgorithm::DoubleMetaphone));
  const std::size_t sizes[] = {1, 3, 5, 9, 17, 17, 17, 5, 17, 1, 2};
  for (std::size_t i = 0; i < all.size(); ++i) {
    Bytes b = all[i]->serialize();
    EXPECT_EQ(b.size(), sizes[i]) << all[i]->name();
    b.push_back(0xAA);  // trailing bytes are ignored
    auto back = ScalarConverter::deserialize(b);
    ASSERT_TRUE(back) << all[i]->name();
    EXPECT_EQ((*back)->serialize(), all[i]->serialize());
    EXPECT_EQ((*back)->type_tag(), b[0]);
  }
  StringConverter huge(4294967296ull);
  EXPECT_EQ(static_cast<StringConverter&>(*nvt::clone_converter(huge)).max_length(), 1024u);

  struct Bad { Bytes bytes; const char* text; };
  Bytes ts_short(16, 0);
  ts_short[0] = 9;
  for (const auto& c : {Bad{{}, "Converter data is empty"}, Bad{{0x0A}, "Unknown converter type tag: 0x0a"},
                        Bad{{0x0C, 5}, "Unknown phonetic algorithm: 5"},
                        Bad{{0x0C}, "Phonetic converter missing algorithm byte"},
                        Bad{{2, 1}, "U8Converter data too short"}, Bad{{7, 1, 2}, "F64Converter data too short"},
                        Bad{ts_short, "TimestampConverter data too short"}}) {
    auto r = ScalarConverter::deserialize(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(reason(r.error()), std::string("Corrupt entry at offset 0: ") + c.text);
  }
}

TEST(Nvt, BucketsSerialisationAndErrors) {
  NVT t(std::make_unique<HashConverter>(), 1024);
  const Bytes b = t.serialize();
  EXPECT_EQ(b.size(), 1 + 9 + 12 * 1024u);
  for (auto [x, want] : std::vector<std::pair<double, std::uint64_t>>{
           {0.0, 0}, {0.5, 512}, {0.9990234375, 1023}, {1.0, 1023}, {2.0, 1023}, {-0.3, 0}, {std::nan(""), 0}})
    EXPECT_EQ(NVT::bucket_of_position(x, 1024), want) << x;
  t.rebuild(std::vector<double>{0.1, 0.1, 0.5, 0.9999});
  EXPECT_EQ(t.buckets()[102], (NvtBucket{0, 2}));
  EXPECT_EQ(t.buckets()[512], (NvtBucket{2, 1}));
  EXPECT_EQ(t.buckets()[1023], (NvtBucket{3, 1}));
  auto back = NVT::deserialize(t.serialize());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->buckets(), t.buckets());

  EXPECT_EQ(NVT::deserialize(Bytes{2, 0}).error(), engine::EngineError::invalid_entry_version(2));
  EXPECT_EQ(reason(NVT::deserialize(Bytes{1, 5, 0, 0, 0, 1, 2, 3}).error()),
            "Corrupt entry at offset 0: NVT data too short for converter section");
  NVT ten(std::make_unique<HashConverter>(), 10);
  Bytes cut = ten.serialize();
  cut.resize(cut.size() - 12);
  EXPECT_EQ(reason(NVT::deserialize(cut).error()),
            "Corrupt entry at offset 0: NVT data too short: expected 130 bytes for 10 buckets, got 118");
}

std::vector<Bytes> hashes(const std::vector<EntryRef>& refs) {
  std::vector<Bytes> out;
  for (auto& r : refs) out.emplace_back(r.file_hash.begin(), r.file_hash.end());
  return out;
}

TEST(FieldIndexTest, InsertOrderExactLookupAndRemove) {
  FieldIndex ix("n", std::make_unique<U64Converter>(0, 1000));
  ix.insert(hash_of('A'), be(7));
  ix.insert(hash_of('B'), be(7));
  EXPECT_EQ(hashes(ix.lookup_exact(be(7))), (std::vector<Bytes>{hash_of('B'), hash_of('A')}));
  ix.insert(hash_of('C'), be(7));  // just before the last of the equal run
  EXPECT_EQ(hashes(ix.lookup_exact(be(7))), (std::vector<Bytes>{hash_of('B'), hash_of('C'), hash_of('A')}));

  // Two separate inserts for one file: the value record is the second one only.
  ix.insert(hash_of('A'), be(9));
  EXPECT_EQ(hashes(ix.lookup_exact(be(7))), (std::vector<Bytes>{hash_of('B'), hash_of('C')}));
  EXPECT_EQ(hashes(ix.lookup_exact(be(9))), (std::vector<Bytes>{hash_of('A')}));

  FieldIndex empty("n", std::make_unique<U64Converter>(0, 1000));
  empty.remove(hash_of('Z'));
  EXPECT_FALSE(empty.nvt_stale());
  empty.insert(hash_of('Z'), be(1));
  empty.remove(hash_of('Z'));
  EXPECT_EQ(empty.entry_count(), 0u);
  EXPECT_EQ(empty.value_count(), 0u);
}

TEST(FieldIndexTest, MultiValuedFieldMatchesEveryValue) {
  FieldIndex ix("comments", std::make_unique<StringConverter>(1024));
  ix.insert_all(hash_of('A'), {str("first"), str("second")});
  EXPECT_EQ(hashes(ix.lookup_exact(str("first"))), (std::vector<Bytes>{hash_of('A')}));
  EXPECT_EQ(hashes(ix.lookup_exact(str("second"))), (std::vector<Bytes>{hash_of('A')}));
  auto back = FieldIndex::deserialize(ix.serialize(32), 32);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->values_of(hash_of('A')));
  EXPECT_EQ(*back->values_of(hash_of('A')), (std::vector<Bytes>{str("first"), str("second")}));
}

TEST(FieldIndexTest, RangeLookups) {
  FieldIndex ix("n", std::make_unique<U8Converter>(0, 100));
  ix.insert(hash_of('a'), Bytes{10});
  ix.insert(hash_of('b'), Bytes{50});
  ix.insert(hash_of('c'), Bytes{200});
  EXPECT_EQ(hashes(*ix.lookup_greater(Bytes{50})), (std::vector<Bytes>{hash_of('c')}));
  EXPECT_EQ(hashes(*ix.lookup_less(Bytes{50})), (std::vector<Bytes>{hash_of('a')}));
  EXPECT_EQ(ix.lookup_between(Bytes{10}, Bytes{200})->size(), 3u);

  for (auto [conv, name] : std::vector<std::pair<std::shared_ptr<ScalarConverter>, const char*>>{
           {std::make_shared<HashConverter>(), "hash"},
           {std::make_shared<StringConverter>(10), "string"},
           {std::make_shared<PhoneticConverter>(PhoneticAlgorithm::DoubleMetaphone), "phonetic"}}) {
    FieldIndex f("x", nvt::clone_converter(*conv));
    auto r = f.lookup_greater(Bytes{1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), fmt::format("Range query not supported: converter '{}' is not order-preserving", name));
  }
}

// A trigram index holds, for each value of a file, one entry per distinct trigram of the
// converter's expansion (a trigram found in two values of the file counts twice).
TEST(FieldIndexTest, TrigramEntriesAreThoseOfTheExpansion) {
  const TrigramConverter conv;
  // Each case: the values of one file, inserted at once.
  const std::vector<std::vector<std::string>> cases = {
      {"Quarterly REPORT"},
      {"a"},
      {"aaaa aaaa  AAAA"},
      {"tab\tnew\nline\vform\fcr\rend"},
      {std::string("nul\0byte", 8), "\x1f" "ctl\x7f"},
      {"  leading and trailing  "},
      {"   "},
      {""},
      {"shared words", "Shared WORDS again", "shared"},
      {"Äpfel und Birnen", "apfel"},  // not ASCII: the expansion's own path
      {"caf\xc3\xa9 CAF\xc3\x89", "cafe"},
      {std::string("bad \xff utf8")},
  };
  FieldIndex ix("text", std::make_unique<TrigramConverter>());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Bytes file = hash_of(static_cast<char>('a' + i));
    std::vector<Bytes> values;
    for (const auto& v : cases[i]) values.push_back(str(v));
    ix.insert_all(file, values);
  }
  // Many distinct trigrams in many files, so the index's own tables grow as they go.
  std::vector<std::string> words;
  for (int w = 0; w < 3000; ++w) words.push_back(fmt::format("W{}x{}Q", w * 7919 % 10007, w % 13));
  for (int f = 0; f < 30; ++f) {
    std::string text;
    for (int w = f; w < 3000; w += 30) text += words[static_cast<std::size_t>(w)] + (w % 4 ? " " : "\n");
    ix.insert_all(hash_of(static_cast<char>(0x80 + f)), {str(text), str(words[static_cast<std::size_t>(f)])});
  }

  std::size_t expected_total = 0;
  auto check_file = [&](const Bytes& file, const std::vector<Bytes>& values) {
    std::map<double, std::size_t> expected;  // position -> entries of the file there
    for (const auto& v : values)
      for (const auto& key : conv.expand_keys(v)) ++expected[conv.to_scalar(key)];
    for (const auto& [position, count] : expected) {
      std::size_t found = 0;
      for (const auto& e : ix.lookup_bucket(position))
        found += e.scalar == position && std::equal(e.file_hash.begin(), e.file_hash.end(), file.begin(), file.end());
      EXPECT_EQ(found, count) << "file " << int(file[0]) << " position " << position;
      expected_total += count;
    }
    // The fuzzy recheck trusts a value's entries when they are as many as its distinct trigrams.
    const auto st = ix.fan_out()->file(*file_keys::find(file));
    ASSERT_TRUE(st);
    for (std::size_t k = 0; k < values.size(); ++k) {
      features::TrigramSet seen;
      std::string scratch;
      const auto m = features::measure(features::repaired(values[k], scratch), seen);
      const bool utf8 = util::valid_utf8(values[k]);
      EXPECT_EQ(ix.fan_out()->value(st.value_number(k)).keyed, utf8 && conv.expand_keys(values[k]).size() == m.distinct_trigrams)
          << "file " << int(file[0]) << " value " << k;
    }
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<Bytes> values;
    for (const auto& v : cases[i]) values.push_back(str(v));
    check_file(hash_of(static_cast<char>('a' + i)), values);
  }
  for (int f = 0; f < 30; ++f) check_file(hash_of(static_cast<char>(0x80 + f)), ix.values_of(hash_of(static_cast<char>(0x80 + f)))->to_bytes());
  EXPECT_EQ(ix.entry_count(), expected_total);

  // A copy goes on from the same keys.
  FieldIndex copy(ix);
  copy.insert_all(hash_of('z'), {str("Quarterly notes")});
  ix.insert_all(hash_of('z'), {str("Quarterly notes")});
  EXPECT_EQ(copy.serialize(32), ix.serialize(32));
  EXPECT_EQ(copy.lookup_bucket(conv.to_scalar(str("not"))).size(), 1u);
}

// An index file as earlier builds wrote it: the current file's name, converter and table, then
// every entry spelled out (position bits, file key) and the value records.
Bytes older_layout(const Bytes& current, std::vector<std::pair<double, Bytes>> entries,
                   const std::vector<std::pair<Bytes, Bytes>>& records) {
  std::size_t head = 3 + engine::get_u16(current.data() + 1);
  head += 4 + engine::get_u32(current.data() + head);
  head += 4 + engine::get_u32(current.data() + head);
  Bytes out(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(head));
  out[0] = 0;
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  engine::append_u32(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& [p, h] : entries) {
    engine::append_u64(out, std::bit_cast<std::uint64_t>(p));
    engine::append_bytes(out, h);
  }
  engine::append_u32(out, static_cast<std::uint32_t>(records.size()));
  for (const auto& [h, v] : records) {
    engine::append_bytes(out, h);
    engine::append_u32(out, static_cast<std::uint32_t>(v.size()));
    engine::append_bytes(out, v);
  }
  return out;
}

TEST(FieldIndexTest, FileFormatRoundTripAndCorruption) {
  FieldIndex fresh("title", std::make_unique<TrigramConverter>());
  const Bytes empty_file = fresh.serialize(32);
  const std::size_t table_at = 3 + 5 + 4 + 1 + 4, entries_at = table_at + (1 + 4 + 1 + 4 + 12 * 1024) + 4;
  EXPECT_EQ(empty_file.size(), entries_at + 4 + 4 + 4);
  FieldIndex ix("title", std::make_unique<TrigramConverter>());
  ix.insert(hash_of('x'), str("quarterly report"));
  ix.insert(hash_of('y'), str("weekly notes"));
  const Bytes file = ix.serialize(32);
  auto back = FieldIndex::deserialize(file, 32);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->field_name(), "title");
  EXPECT_EQ(back->entry_count(), ix.entry_count());
  EXPECT_EQ(back->serialize(32), file);  // stable bytes: the value records are sorted

  // A position 1e-11 off still finds the entry, 1e-9 off does not.
  const double p = digest_position(str("rep"));
  EXPECT_EQ(back->lookup_bucket(p + 1e-11).size(), 1u);
  EXPECT_EQ(back->lookup_bucket(p + 1e-9).size(), 0u);

  // Cut in the value records: only trailing records are lost. Cut in the entries: refused.
  Bytes cut = file;
  cut.resize(cut.size() - 3);
  auto partial = FieldIndex::deserialize(cut, 32);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->value_count(), 1u);
  const std::size_t packed_at = entries_at + 4 + 4 + 2 * 32 + 4;
  Bytes in_entries(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(packed_at + 5));
  auto refused = FieldIndex::deserialize(in_entries, 32);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(reason(refused.error()).starts_with(
      fmt::format("Corrupt entry at offset 0: FieldIndex data too short for {} entries", ix.entry_count())))
      << reason(refused.error());
  // Damaged packed entries are refused, never read as other entries: a file number past the
  // table, a run longer than the entry count, a number that never ends.
  std::size_t q = packed_at;
  while (file[q] & 0x80) ++q;  // the first run's position step
  const std::size_t length_at = q + 1, number_at = q + 2;
  for (auto [at, byte] : std::vector<std::pair<std::size_t, std::uint8_t>>{{number_at, 0x7E}, {length_at, 0x7F}}) {
    Bytes bad = file;
    bad[at] = byte;
    EXPECT_FALSE(FieldIndex::deserialize(bad, 32)) << "at " << at;
  }
  Bytes endless = file;
  std::fill(endless.begin() + static_cast<std::ptrdiff_t>(packed_at), endless.end(), 0xFF);
  EXPECT_FALSE(FieldIndex::deserialize(endless, 32));
  // Huge counts never allocate before the length checks.
  for (std::size_t at : {entries_at, entries_at + 4}) {
    Bytes lying = empty_file;
    engine::put_u32(lying.data() + at, 0xFFFFFFFF);
    EXPECT_FALSE(FieldIndex::deserialize(lying, 32)) << at;
  }

  // No table section (u32 0 after the converter): zero entries.
  Bytes no_table{0, 1, 0, 't', 1, 0, 0, 0, 11, 0, 0, 0, 0};
  auto bare = FieldIndex::deserialize(no_table, 32);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->entry_count(), 0u);
  EXPECT_EQ(FieldIndex::deserialize(Bytes{2}, 32).error(), engine::EngineError::invalid_entry_version(2));
  EXPECT_EQ(FieldIndex::deserialize(Bytes{}, 32).error().to_string(), "Corrupt entry at offset 0: FieldIndex data is empty");
  // A table whose version byte is 2 is skipped; the entry count follows it.
  Bytes v2 = file;
  v2[table_at] = 2;
  auto skipped = FieldIndex::deserialize(v2, 32);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->entry_count(), ix.entry_count());
}

// A plain index read with its bytes held answers from them until a use needs its full form: every
// answer equals the fully read index's, before and after changes (which build the full form).
TEST(FieldIndexTest, APlainIndexReadInPlaceAnswersAsItsFullForm) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<ScalarConverter>()> converter;
    std::vector<std::pair<char, std::vector<Bytes>>> inserts;  // in order; an empty list removes
    std::vector<Bytes> queries;
  };
  const std::vector<Case> cases = {
      {"ids",
       [] { return std::make_unique<StringConverter>(1024); },
       {{'a', {str("2024-01-02T03-04-05_aa")}},
        {'b', {str("2024-01-02T03-04-06_bb")}},
        {'c', {str("first"), str("second")}},  // several values
        {'d', {str("first")}},                  // a value two files share
        {'e', {str("gone")}},
        {'e', {}},
        {'f', {str("old")}},
        {'f', {str("new")}}},  // inserted over without a removal: both entries stay
       {str("2024-01-02T03-04-05_aa"), str("first"), str("second"), str("old"), str("new"), str("gone"),
        str("absent"), str("")}},
      {"equal positions",
       [] { return std::make_unique<U64Converter>(0, 1000); },
       {{'A', {be(7)}}, {'B', {be(7)}}, {'C', {be(7)}}, {'D', {be(900)}}, {'A', {be(9)}}},
       {be(7), be(9), be(900), be(1)}},
  };
  auto apply = [](FieldIndex& ix, const std::pair<char, std::vector<Bytes>>& change) {
    if (change.second.empty()) ix.remove(hash_of(change.first));
    else ix.insert_all(hash_of(change.first), change.second);
  };
  auto same = [](const FieldIndex& held, const FieldIndex& whole, const Case& c, const std::string& when) {
    SCOPED_TRACE(std::string(c.name) + ", " + when);
    EXPECT_EQ(held.value_count(), whole.value_count());
    EXPECT_EQ(held.entry_count(), whole.entry_count());
    for (const auto& q : c.queries) {
      EXPECT_EQ(hashes(held.lookup_exact(q)), hashes(whole.lookup_exact(q)));
      if (held.converter().is_order_preserving()) {
        EXPECT_EQ(hashes(*held.lookup_greater(q)), hashes(*whole.lookup_greater(q)));
      }
    }
    for (char f : std::string("abcdefgABCDZ")) {
      const auto a = held.values_of(hash_of(f)), b = whole.values_of(hash_of(f));
      ASSERT_EQ(a.has_value(), b.has_value()) << f;
      if (a) EXPECT_EQ(a->to_bytes(), b->to_bytes()) << f;
    }
    const auto ta = held.values_by_number(), tb = whole.values_by_number();
    for (std::size_t n = 0; n < std::max(ta->size(), tb->size()); ++n) {
      const auto a = n < ta->size() ? (*ta)[n] : std::nullopt, b = n < tb->size() ? (*tb)[n] : std::nullopt;
      ASSERT_EQ(a.has_value(), b.has_value()) << n;
      if (a) EXPECT_EQ(a->to_bytes(), b->to_bytes()) << n;
    }
    EXPECT_EQ(held.nvt().serialize(), whole.nvt().serialize());
  };
  for (const auto& c : cases) {
    FieldIndex ix("f", c.converter());
    for (const auto& change : c.inserts) apply(ix, change);
    auto file = std::make_shared<const Bytes>(ix.serialize(32));
    auto held = FieldIndex::deserialize(*file, 32, file);
    auto whole = FieldIndex::deserialize(*file, 32);
    ASSERT_TRUE(held && whole) << c.name;
    same(*held, *whole, c, "as read");
    // A copy, and the index itself, after changes.
    FieldIndex copy(*held);
    same(copy, *whole, c, "copied");
    for (auto* ix : {&*held, &*whole}) {
      apply(*ix, {'g', {c.queries[0]}});
      apply(*ix, {c.inserts[0].first, {}});
    }
    same(*held, *whole, c, "changed");
    EXPECT_EQ(held->serialize(32), whole->serialize(32)) << c.name;
  }

  // Value records out of key order (a key's values are those of its last run of records) are read
  // as the full form reads them.
  FieldIndex ix("f", std::make_unique<StringConverter>(1024));
  ix.insert_all(hash_of('a'), {str("xx"), str("zz")});
  ix.insert_all(hash_of('b'), {str("yy")});
  Bytes bytes = ix.serialize(32);
  const std::size_t record = 32 + 4 + 2, last = bytes.size() - record;
  std::swap_ranges(bytes.begin() + static_cast<std::ptrdiff_t>(last - record),
                   bytes.begin() + static_cast<std::ptrdiff_t>(last), bytes.begin() + static_cast<std::ptrdiff_t>(last));
  auto file = std::make_shared<const Bytes>(bytes);
  auto held = FieldIndex::deserialize(*file, 32, file);
  auto whole = FieldIndex::deserialize(*file, 32);
  ASSERT_TRUE(held && whole);
  ASSERT_TRUE(whole->values_of(hash_of('a')));
  EXPECT_EQ(whole->values_of(hash_of('a'))->to_bytes(), (std::vector<Bytes>{str("zz")}));
  ASSERT_TRUE(held->values_of(hash_of('a')));
  EXPECT_EQ(held->values_of(hash_of('a'))->to_bytes(), (std::vector<Bytes>{str("zz")}));
  EXPECT_EQ(hashes(held->lookup_exact(str("xx"))), hashes(whole->lookup_exact(str("xx"))));
}

// Changes made to a plain index read in place (what the delta files read at a start make) are kept
// aside: its values answer from its bytes and them, and the full form a later use builds holds them
// in their order. Every answer, the files noted as changed and the saved bytes equal those of the
// same index changed in its full form.
TEST(FieldIndexTest, APlainIndexReadInPlaceAnswersWithItsChangesAsItsFullForm) {
  using Change = std::pair<char, std::vector<std::string>>;  // an empty list removes
  FieldIndex built("f", std::make_unique<StringConverter>(1024));
  for (const Change& c : std::vector<Change>{{'a', {"2024-01-01"}},
                                             {'b', {"2024-01-02"}},
                                             {'c', {"x", "y"}},
                                             {'d', {"2024-01-01"}},  // a value two files share
                                             {'e', {"gone"}},
                                             {'h', {"kept"}}}) {
    std::vector<Bytes> values;
    for (const auto& v : c.second) values.push_back(str(v));
    built.insert_all(hash_of(c.first), values);
  }
  auto file = std::make_shared<const Bytes>(built.serialize(32));
  auto held = FieldIndex::deserialize(*file, 32, file);
  auto whole = FieldIndex::deserialize(*file, 32);
  ASSERT_TRUE(held && whole);
  auto change = [&](const Change& c) {
    std::vector<Bytes> values;
    for (const auto& v : c.second) values.push_back(str(v));
    held->replace_values(hash_of(c.first), values);
    whole->replace_values(hash_of(c.first), values);
  };
  const std::vector<Change> changes = {
      {'b', {"2024-02-02"}},        // a new value
      {'e', {}},                    // removed
      {'c', {"z"}},                 // changed twice
      {'c', {"w", "x"}},
      {'d', {}},                    // removed, then back with its old value
      {'d', {"2024-01-01"}},
      {'f', {"2024-01-01", "new"}}, // a new file
      {'h', {"kept"}},              // the same values again
      {'b', {}},                    // one fewer record in all
  };
  for (const Change& c : changes) change(c);
  const std::string files = "abcdefghz";
  auto values = [&](const FieldIndex& ix) {
    std::vector<std::vector<Bytes>> out;
    for (char f : files) {
      const auto v = ix.values_of(hash_of(f));
      out.push_back(v ? v->to_bytes() : std::vector<Bytes>{str("none")});
    }
    const auto table = ix.values_by_number();
    for (char f : files) {
      const auto n = file_keys::find(hash_of(f));
      const auto v = n && *n < table->size() ? (*table)[*n] : std::nullopt;
      out.push_back(v ? v->to_bytes() : std::vector<Bytes>{str("none")});
    }
    out.push_back({be(ix.value_count())});
    return out;
  };
  const std::vector<std::string> queries = {"2024-01-01", "2024-01-02", "2024-02-02", "x", "y", "z", "w",
                                            "gone", "new", "kept", "absent"};
  auto exact = [&](const FieldIndex& ix) {
    std::vector<std::vector<Bytes>> out;
    for (const auto& q : queries) out.push_back(hashes(ix.lookup_exact(str(q))));
    return out;
  };
  auto lookups = [&](const FieldIndex& ix) {
    std::vector<std::vector<Bytes>> out = exact(ix);
    for (const auto& q : queries)
      if (const auto greater = ix.lookup_greater(str(q))) out.push_back(hashes(*greater));
    out.push_back({be(ix.entry_count())});
    return out;
  };
  // The values and exact lookups first: these answer without the full form.
  EXPECT_EQ(values(*held), values(*whole));
  EXPECT_EQ(held->take_changed_files(), whole->take_changed_files());
  EXPECT_EQ(exact(*held), exact(*whole));
  EXPECT_EQ(lookups(*held), lookups(*whole));
  EXPECT_EQ(values(*held), values(*whole));
  EXPECT_EQ(held->nvt().serialize(), whole->nvt().serialize());
  EXPECT_EQ(held->serialize(32), whole->serialize(32));

  // Changes kept aside, then changes that need the full form; a copy of one read in place.
  auto again = FieldIndex::deserialize(*file, 32, file);
  auto ref = FieldIndex::deserialize(*file, 32);
  ASSERT_TRUE(again && ref);
  for (FieldIndex* ix : {&*again, &*ref}) {
    ix->replace_values(hash_of('a'), {str("2025-05-05")});
    ix->replace_values(hash_of('b'), {});
    ix->replace_values(hash_of('z'), {});  // a file the index never had
  }
  const FieldIndex copy(*again);
  EXPECT_EQ(values(copy), values(*ref));
  EXPECT_EQ(lookups(copy), lookups(*ref));
  for (FieldIndex* ix : {&*again, &*ref}) {
    ix->insert_all(hash_of('g'), {str("2024-01-02")});
    ix->remove(hash_of('c'));
  }
  EXPECT_EQ(values(*again), values(*ref));
  EXPECT_EQ(lookups(*again), lookups(*ref));
  EXPECT_EQ(again->take_changed_files(), ref->take_changed_files());
  EXPECT_EQ(again->serialize(32), ref->serialize(32));
}

// Paths learnt for file keys stay readable where they were handed out while many more are learnt,
// long ones among them, and a path once learnt is not replaced.
TEST(FileKeys, LearntPathsStayWhereTheyWereHandedOut) {
  std::vector<std::uint32_t> numbers;
  std::vector<std::string> paths;
  std::vector<std::string_view> handed;
  for (int i = 0; i < 3000; ++i) {
    Bytes key(32, 0x5C);
    std::memcpy(key.data(), &i, sizeof i);
    numbers.push_back(file_keys::intern(key));
    // Mostly short, a few longer than the blocks the paths are kept in.
    const std::size_t length = i % 500 == 7 ? 70000 + static_cast<std::size_t>(i) : 20 + static_cast<std::size_t>(i % 90);
    paths.push_back("/sessions/" + std::string(length, static_cast<char>('a' + i % 26)) + "/" + std::to_string(i));
    file_keys::learn_path(numbers.back(), paths.back());
    handed.push_back(file_keys::path(numbers.back()));
    file_keys::learn_path(numbers.back(), "/elsewhere");
  }
  const auto all = file_keys::paths(numbers);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ASSERT_EQ(handed[i], paths[i]) << i;
    ASSERT_EQ(all[i], paths[i]) << i;
    ASSERT_EQ(file_keys::path(numbers[i]), paths[i]) << i;
  }
}

// An image's bytes poisoned until a load asks for them, so that a part used before it is read
// shows.
class PartlyRead final : public ImageBytes {
 public:
  explicit PartlyRead(Bytes whole) : whole_(std::move(whole)), shown_(whole_.size(), 0xA5) {}
  ByteView bytes() const override { return shown_; }
  engine::Result<void> load(std::size_t offset, std::size_t length) const override {
    if (offset > whole_.size() || length > whole_.size() - offset)
      return engine::fail(engine::EngineError::corrupt_entry(0, "beyond the image"));
    std::lock_guard lock(mu_);
    std::memcpy(shown_.data() + offset, whole_.data() + offset, length);
    for (std::size_t i = offset; i < offset + length; ++i) read_[i] = true;
    return {};
  }
  bool complete() const override { return false; }
  std::size_t bytes_read() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(read_.begin(), read_.end(), true));
  }

 private:
  const Bytes whole_;
  mutable Bytes shown_;
  mutable std::vector<bool> read_ = std::vector<bool>(whole_.size());
  mutable std::mutex mu_;
};

// A trigram index read from its image leaves its per-file tables where they lie: every answer, per
// file and per lookup, equals the same image's full form (which a copy builds) and the index it was
// written from's, as read and after changes; a save after a change writes the same bytes.
TEST(FieldIndexTest, ATrigramIndexReadInPlaceAnswersAsItsFullForm) {
  using Change = std::pair<char, std::vector<std::string>>;  // an empty list removes
  auto apply = [](FieldIndex& ix, const Change& c) {
    if (c.second.empty()) {
      ix.remove(hash_of(c.first));
      return;
    }
    std::vector<Bytes> values;
    for (const auto& v : c.second) values.push_back(str(v));
    ix.insert_all(hash_of(c.first), values);
  };
  FieldIndex built("t", std::make_unique<TrigramConverter>());
  for (const Change& c : std::vector<Change>{
           {'a', {"quarterly report", "weekly notes"}},  // several values
           {'b', {"quarterly notes"}},                   // trigrams shared with a's
           {'c', {"gone soon"}},
           {'d', {"Ünïcode résumé", "naïve"}},
           {'a', {}},
           {'e', {"first"}},
           {'a', {"report again", "notes again", "a third value"}},  // its values now follow b's
           {'c', {}},
           {'f', {"x"}},
           {'g', {"plain words"}},
           {'g', {"plain words inserted over"}},  // without a removal: both groups stay
       })
    apply(built, c);
  const Bytes mirror = str("the index file as it is");
  const Bytes image = built.serialize_image(mirror);
  auto open = [&] {
    auto ix = FieldIndex::open_image(std::make_shared<PartlyRead>(image), mirror);
    EXPECT_TRUE(ix);
    return ix;
  };
  auto held = open();
  auto read = open();
  ASSERT_TRUE(held && read);
  FieldIndex whole(*read);  // a copy: the full form
  read.reset();

  const std::string files = "abcdefghz";
  const std::vector<std::string> queries = {"quarterly report", "notes again", "quarterly notes", "naïve",
                                            "plain words", "plain words inserted over", "first", "x", "gone soon", "absent"};
  auto lookups = [&](const FieldIndex& ix) {
    std::vector<std::vector<Bytes>> out;
    for (const auto& q : queries) out.push_back(hashes(ix.lookup_exact(str(q))));
    for (char f : files) {
      const auto v = ix.values_of(hash_of(f));
      out.push_back(v ? v->to_bytes() : std::vector<Bytes>{str("none")});
    }
    return out;
  };
  // What the fuzzy recheck and the search read per file: its texts and each value's measures.
  auto per_file = [&](const FieldIndex& ix) {
    std::vector<std::string> out;
    const FanOut& fan = *ix.fan_out();
    for (char f : files) {
      const auto n = file_keys::find(hash_of(f));
      const auto st = n ? fan.file(*n) : FanOut::FileRef();
      std::string line(1, f);
      if (!st) {
        out.push_back(line + " no state");
        continue;
      }
      line += fmt::format(" {} views:", st.views().size());
      for (ByteView t : st.texts()) line += " " + std::string(t.begin(), t.end());
      for (std::size_t i = 0; i < st.views().size(); ++i) {
        const FanOut::Value& v = fan.value(st.value_number(i));
        const ByteView t = fan.text(st.value_number(i));
        line += fmt::format(" | {} {} {} {} {} {} {}", v.file == *n, v.slot, v.char_len, v.distinct_trigrams, v.keyed,
                            v.live, std::string(t.begin(), t.end()));
      }
      out.push_back(line);
    }
    return out;
  };
  auto by_number = [](const FieldIndex& ix) {
    std::vector<std::vector<Bytes>> out;
    const auto table = ix.values_by_number();
    for (const auto& v : *table) out.push_back(v ? v->to_bytes() : std::vector<Bytes>{});
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  };
  auto same = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(per_file(*held), per_file(whole));
    EXPECT_EQ(lookups(*held), lookups(whole));
    EXPECT_EQ(lookups(*held), lookups(built));
    EXPECT_EQ(held->value_count(), built.value_count());
    EXPECT_EQ(held->entry_count(), built.entry_count());
    EXPECT_EQ(by_number(*held), by_number(built));
    EXPECT_EQ(held->nvt().serialize(), built.nvt().serialize());
    EXPECT_FALSE(held->read_error());
  };
  same("as read");
  // A copy (made to be changed) of another one, so that this one is changed as read.
  auto other = open();
  ASSERT_TRUE(other);
  FieldIndex copy(*other);
  other.reset();
  EXPECT_EQ(per_file(copy), per_file(whole));

  for (const Change& c : std::vector<Change>{{'h', {"a new file", "quarterly"}}, {'b', {}}, {'e', {"first", "second"}},
                                             {'g', {"plain words"}}})
    for (FieldIndex* ix : {&*held, &whole, &built}) apply(*ix, c);
  same("changed");
  EXPECT_EQ(held->serialize(32), built.serialize(32));
  EXPECT_EQ(held->serialize_image(mirror), built.serialize_image(mirror));
}

// A trigram index read in place keeps the changes of a start's delta files to the files they
// touch: its answers, as searches read them, equal those of the same image's full form given the
// same changes, before and after a use builds its own full form; so do its copies and saves.
TEST(FieldIndexTest, ATrigramIndexReadInPlaceAnswersWithItsChangesAsItsFullForm) {
  using Change = std::pair<char, std::vector<std::string>>;  // an empty list removes
  FieldIndex built("t", std::make_unique<TrigramConverter>());
  for (const Change& c : std::vector<Change>{{'a', {"quarterly report", "weekly notes"}},
                                             {'b', {"quarterly notes"}},  // trigrams shared with a's
                                             {'c', {"gone soon"}},
                                             {'d', {"Ünïcode résumé"}},
                                             {'e', {"first"}},
                                             {'f', {"plain words"}}}) {
    std::vector<Bytes> values;
    for (const auto& v : c.second) values.push_back(str(v));
    built.insert_all(hash_of(c.first), values);
  }
  const Bytes mirror = str("the index file as it is");
  const Bytes image = built.serialize_image(mirror);
  auto open = [&] { return FieldIndex::open_image(std::make_shared<PartlyRead>(image), mirror); };
  auto held = open();
  auto read = open();
  ASSERT_TRUE(held && read);
  FieldIndex whole(*read);  // a copy: the full form
  read.reset();
  auto change = [&](const Change& c) {
    std::vector<Bytes> values;
    for (const auto& v : c.second) values.push_back(str(v));
    held->replace_values(hash_of(c.first), values);
    whole.replace_values(hash_of(c.first), values);
  };

  const std::string files = "abcdefgnz";
  const std::vector<std::string> queries = {"quarterly report", "quarterly notes", "weekly", "report again", "gone soon",
                                            "Ünïcode résumé", "first", "a new file", "new again", "later", "absent"};
  auto answers = [&](const FieldIndex& ix) {
    std::vector<std::string> out;
    for (const auto& q : queries) {
      std::string line = q + ":";
      for (const Bytes& h : hashes(ix.lookup_exact(str(q)))) line += fmt::format(" {:x}", h[0]);
      out.push_back(line);
    }
    const FanOut& fan = *ix.fan_out();
    for (char f : files) {
      const auto n = file_keys::find(hash_of(f));
      const auto st = n ? fan.file(*n) : FanOut::FileRef();
      std::string line(1, f);
      if (st)
        for (std::size_t i = 0; i < st.texts().size(); ++i) {
          const FanOut::Value& v = fan.value(st.value_number(i));
          const ByteView t = fan.text(st.value_number(i));
          line += fmt::format(" | {} {} {} {} {} {}", v.slot, v.char_len, v.distinct_trigrams, v.keyed, v.live,
                              std::string(t.begin(), t.end()));
        }
      else
        line += " no state";
      const auto values = ix.values_of(hash_of(f));
      line += fmt::format(" values {}", values ? values->size() : 0);
      out.push_back(line);
    }
    const auto table = ix.values_by_number();
    for (std::size_t n = 0; n < table->size(); ++n)
      if ((*table)[n]) out.push_back(fmt::format("number {}: {}", n, (*table)[n]->size()));
    out.push_back(fmt::format("{} records, {} entries", ix.value_count(), ix.entry_count()));
    return out;
  };

  for (const Change& c : std::vector<Change>{
           {'b', {"quarterly notes revised"}},
           {'c', {}},                          // removed
           {'a', {"report"}},                  // changed twice
           {'a', {"report again", "weekly"}},
           {'d', {}},                          // removed, then back with its old value
           {'d', {"Ünïcode résumé"}},
           {'n', {"a new file", "quarterly"}}, // a new file, changed again
           {'n', {"new again"}},
           {'z', {}},                          // a file the index never had
           {'f', {"plain words"}},             // the same value again
       })
    change(c);
  // Before any use builds the full form: what a search reads.
  EXPECT_EQ(answers(*held), answers(whole));
  EXPECT_EQ(held->take_changed_files(), whole.take_changed_files());
  EXPECT_FALSE(held->read_error());
  // Another delta file's changes, after the first one's files were taken.
  change({'e', {"first", "more"}});
  change({'b', {}});
  EXPECT_EQ(answers(*held), answers(whole));

  const FieldIndex copy(*held);
  EXPECT_EQ(answers(copy), answers(whole));
  auto indexed = [](const FieldIndex& ix) {
    std::vector<Bytes> out;
    for (ByteView h : ix.indexed_files()) out.emplace_back(h.begin(), h.end());
    return out;
  };
  EXPECT_EQ(indexed(*held), indexed(whole));
  EXPECT_EQ(held->serialize(32), whole.serialize(32));
  EXPECT_EQ(held->serialize_image(mirror), whole.serialize_image(mirror));
  EXPECT_EQ(held->nvt().serialize(), whole.nvt().serialize());

  // Changes after the full form was built, over the changed files and the others.
  for (const Change& c : std::vector<Change>{{'e', {"later"}}, {'a', {}}, {'n', {"later"}}, {'g', {"quarterly"}}})
    change(c);
  EXPECT_EQ(answers(*held), answers(whole));
  EXPECT_EQ(held->take_changed_files(), whole.take_changed_files());
  EXPECT_EQ(held->serialize(32), whole.serialize(32));
}

// A delta's records replaced at once (their features worked out side by side) give the index the
// records replaced one by one give: each value its own measures and codes, in the same order.
TEST(FieldIndexTest, RecordsReplacedAtOnceAnswerAsReplacedOneByOne) {
  const std::vector<std::string> words = {"quarterly", "report", "Smith", "Schmidt", "notes", "Ünïcode", "résumé",
                                          "knight", "night", "photo", "Fotograf", "weekly", "thompson", "tomson"};
  auto text = [&](std::size_t seed, std::size_t n) {
    std::string out;
    for (std::size_t w = 0; w < n; ++w) out += (w ? " " : "") + words[(seed * 7 + w * 3) % words.size()];
    return out;
  };
  FieldIndex built("t", std::make_unique<TrigramConverter>());
  for (std::size_t f = 0; f < 40; ++f) built.insert_all(hash_of(static_cast<char>(f)), {str(text(f, 2 + f % 5))});
  const Bytes mirror = str("base");
  const Bytes image = built.serialize_image(mirror);
  auto one_by_one = FieldIndex::open_image(std::make_shared<PartlyRead>(image), mirror);
  auto at_once = FieldIndex::open_image(std::make_shared<PartlyRead>(image), mirror);
  ASSERT_TRUE(one_by_one && at_once);
  ASSERT_TRUE(one_by_one->fan_out()->has_features());
  std::vector<std::pair<Bytes, std::vector<Bytes>>> changes;
  for (std::size_t f = 20; f < 100; ++f) {  // changed files and new ones, one or more values each
    std::vector<Bytes> values;
    for (std::size_t v = 0; v <= f % 3; ++v) values.push_back(str(text(f + v, 1 + (f + v) % 6)));
    changes.emplace_back(hash_of(static_cast<char>(f)), std::move(values));
  }
  changes.emplace_back(hash_of(static_cast<char>(3)), std::vector<Bytes>{});          // removed
  changes.emplace_back(hash_of(static_cast<char>(25)), std::vector<Bytes>{str("twice")});  // again in the same delta
  changes.emplace_back(hash_of(static_cast<char>(120)), std::vector<Bytes>{str("bad Sch\xff\xfe\xfdmidt utf8")});
  std::vector<std::pair<ByteView, std::vector<Bytes>>> records;
  for (const auto& [h, values] : changes) {
    one_by_one->replace_values(h, values);
    records.emplace_back(h, values);
  }
  at_once->replace_all_values(std::move(records));
  EXPECT_EQ(at_once->serialize_image(mirror), one_by_one->serialize_image(mirror));
  EXPECT_EQ(at_once->serialize(32), one_by_one->serialize(32));
  for (const char* q : {"Smith", "knight", "twice", "utf8"})
    EXPECT_EQ(hashes(at_once->lookup_exact(str(q))), hashes(one_by_one->lookup_exact(str(q)))) << q;
}

// Files written by earlier builds (every entry spelled out) read as the index they were written
// from, and a plain index keeps the order of equal positions through its file.
TEST(FieldIndexTest, OlderIndexFilesReadAsTheirIndex) {
  FieldIndex plain("n", std::make_unique<U64Converter>(0, 1000));
  plain.insert(hash_of('A'), be(7));
  plain.insert(hash_of('B'), be(7));
  plain.insert(hash_of('C'), be(7));
  plain.insert(hash_of('D'), be(3));
  const std::vector<Bytes> order = hashes(plain.lookup_exact(be(7)));
  ASSERT_EQ(order, (std::vector<Bytes>{hash_of('B'), hash_of('C'), hash_of('A')}));
  const U64Converter u64(0, 1000);
  const Bytes older_plain = older_layout(
      plain.serialize(32), {{u64.to_scalar(be(7)), hash_of('B')}, {u64.to_scalar(be(7)), hash_of('C')}, {u64.to_scalar(be(7)), hash_of('A')}, {u64.to_scalar(be(3)), hash_of('D')}},
      {{hash_of('A'), be(7)}, {hash_of('B'), be(7)}, {hash_of('C'), be(7)}, {hash_of('D'), be(3)}});
  for (const Bytes& f : {plain.serialize(32), older_plain}) {
    auto back = FieldIndex::deserialize(f, 32);
    ASSERT_TRUE(back);
    EXPECT_EQ(hashes(back->lookup_exact(be(7))), order);
    EXPECT_EQ(hashes(back->lookup_exact(be(3))), std::vector<Bytes>{hash_of('D')});
    EXPECT_EQ(back->serialize(32), plain.serialize(32));
  }

  const TrigramConverter tri;
  const std::vector<std::pair<char, std::string>> files = {{'x', "Quarterly report"}, {'y', "weekly notes, quarterly"}, {'z', "ab"}};
  FieldIndex ix("title", std::make_unique<TrigramConverter>());
  std::vector<std::pair<double, Bytes>> entries;
  std::vector<std::pair<Bytes, Bytes>> records;
  for (const auto& [c, text] : files) {
    ix.insert(hash_of(c), str(text));
    for (const Bytes& k : tri.expand_keys(str(text))) entries.emplace_back(tri.to_scalar(k), hash_of(c));
    records.emplace_back(hash_of(c), str(text));
  }
  ASSERT_EQ(entries.size(), ix.entry_count());
  for (const Bytes& f : {ix.serialize(32), older_layout(ix.serialize(32), entries, records)}) {
    auto back = FieldIndex::deserialize(f, 32);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entry_count(), ix.entry_count());
    for (const auto& [c, text] : files) {
      EXPECT_EQ(back->values_of(hash_of(c))->to_bytes(), std::vector<Bytes>{str(text)});
      for (const Bytes& k : tri.expand_keys(str(text))) {
        auto got = hashes(back->lookup_bucket(tri.to_scalar(k)));
        auto want = hashes(ix.lookup_bucket(tri.to_scalar(k)));
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << std::string(k.begin(), k.end());
      }
    }
  }
}

// A trigram index file names each file once and packs its entries: a few bytes an entry beside
// the values, where spelling each entry out took 40.
TEST(FieldIndexTest, IndexFilesPackTheirEntries) {
  FieldIndex ix("ocr", std::make_unique<TrigramConverter>());
  std::mt19937 rng(5);
  const std::vector<std::string> words = {"invoice", "quarterly", "report", "terminal", "window", "settings",
                                          "capture", "screen", "meeting", "notes", "budget", "draft"};
  std::size_t value_bytes = 0;
  for (int f = 0; f < 400; ++f) {
    std::string text;
    for (int w = 0; w < 30; ++w) text += words[rng() % words.size()] + std::to_string(rng() % 50) + " ";
    Bytes h(32, 0);
    engine::put_u32(h.data(), static_cast<std::uint32_t>(f));
    ix.insert(h, str(text));
    value_bytes += 32 + 4 + text.size();
  }
  const Bytes file = ix.serialize(32);
  const std::size_t entries_bytes = file.size() - value_bytes - 400 * 32 - (12 * 1024 + 64);
  EXPECT_LT(entries_bytes, ix.entry_count() * 3) << ix.entry_count() << " entries";
}

// An index read from an image with an owner views its texts instead of copying each: long texts
// in the image, which it keeps; short ones (most of such an image is posting lists) in one copy of
// their section, letting the image go. A copy outlives the index it was made from, changed and
// removed files leave the other texts readable, and once no text is viewed any more nothing is
// kept. Every state matches the same changes made on the index the image was written from.
TEST(FieldIndexTest, TextsViewedFromAnImageOutliveCopiesAndChanges) {
  static const char* syl[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zi", "an", "el", "or"};
  struct Case {
    const char* name;
    int words;
    bool image_kept;
  };
  for (const Case& c : {Case{"long texts", 600, true}, Case{"short texts", 2, false}}) {
    SCOPED_TRACE(c.name);
    auto text = [&](int file, int version) {
      std::string t = "file" + std::to_string(file) + " v" + std::to_string(version);
      for (int w = 0; w < c.words; ++w) t += std::string(" ") + syl[(file * 7 + w * 5 + version) % 12] + syl[(w * 3) % 12];
      return t;
    };
    auto hash = [](int file) {
      Bytes h(32, 0);
      h[0] = static_cast<std::uint8_t>(file);
      return h;
    };
    constexpr int kFiles = 40;
    FieldIndex reference("t", std::make_unique<TrigramConverter>());
    for (int i = 0; i < kFiles; ++i) reference.insert_all(hash(i), {str(text(i, 0))});
    const Bytes mirror = str("the index file as it is");
    auto image = std::make_shared<Bytes>(reference.serialize_image(mirror));
    const ByteView bytes(*image);
    const std::weak_ptr<Bytes> held = image;
    std::optional<FieldIndex> loaded = FieldIndex::deserialize_image(bytes, mirror, std::move(image));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(!held.expired(), c.image_kept);
    const ByteView first = loaded->values_of(hash(0))->front();
    EXPECT_EQ(first.data() >= bytes.data() && first.data() + first.size() <= bytes.data() + bytes.size(), c.image_kept);

    auto same = [&](const FieldIndex& ix, const std::string& step) {
      SCOPED_TRACE(step);
      EXPECT_EQ(ix.serialize(32), reference.serialize(32));
      for (int i = 0; i < kFiles; ++i) {
        const auto mine = ix.values_of(hash(i));
        const auto theirs = reference.values_of(hash(i));
        ASSERT_EQ(mine.has_value(), theirs.has_value()) << i;
        if (mine) EXPECT_TRUE(*mine == *theirs) << i;
      }
      for (int i : {3, 20, 39})
        for (int version : {0, 1}) {
          const Bytes t = str(text(i, version));
          EXPECT_EQ(hashes(ix.lookup_exact(t)), hashes(reference.lookup_exact(t))) << i << " v" << version;
        }
    };
    same(*loaded, "loaded");

    // A copy (as a writer makes one while readers hold the index) outlives the loaded index.
    FieldIndex copy(*loaded);
    loaded.reset();
    EXPECT_EQ(!held.expired(), c.image_kept);
    same(copy, "copy of a dropped index");

    auto change = [&](int i) {
      for (FieldIndex* ix : {&copy, &reference}) {
        ix->remove(hash(i));
        ix->insert_all(hash(i), {str(text(i, 1))});
      }
    };
    for (int i = 0; i < 8; ++i) change(i);
    for (int i = 8; i < 12; ++i)
      for (FieldIndex* ix : {&copy, &reference}) ix->remove(hash(i));
    same(copy, "some files changed and removed");

    // Every text replaced or removed: nothing views the image, which the index no longer holds.
    for (int i = 12; i < kFiles; ++i) change(i);
    EXPECT_TRUE(held.expired());
    same(copy, "every file changed");
  }
}
// A list in an image whose last byte would continue a number is refused: reading it would run past
// its bytes (and into the texts after the last list).
TEST(FieldIndexTest, AnImageListThatRunsPastItsBytesIsRefused) {
  FieldIndex ix("t", std::make_unique<TrigramConverter>());
  const Bytes a = str("kalo mine rusa"), b = str("tevo zian elor");
  ix.insert_all(hash_of('A'), {a});
  ix.insert_all(hash_of('B'), {b});
  const Bytes mirror = str("m");
  const Bytes image = ix.serialize_image(mirror);
  ASSERT_TRUE(FieldIndex::deserialize_image(image, mirror));
  // The texts end the image, after the last list.
  const std::size_t last_list_byte = image.size() - a.size() - b.size() - 1;
  ASSERT_LT(image[last_list_byte], 0x80);
  Bytes damaged = image;
  damaged[last_list_byte] |= 0x80;
  EXPECT_FALSE(FieldIndex::deserialize_image(damaged, mirror));
  auto owned = std::make_shared<Bytes>(damaged);
  EXPECT_FALSE(FieldIndex::deserialize_image(*owned, mirror, owned));
}

// An image read in part answers as the whole: a table of lookups, each the first on a freshly
// opened image, then all of them on one, give what the index they came from gives. The image's
// bytes stay poisoned until a load asks for them, so a part used before it is read shows.
TEST(FieldIndexTest, AnImageReadInPartAnswersAsTheWholeImage) {
  static const char* syl[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zi", "an", "el", "or", "us", "qu"};
  std::mt19937_64 rng(20261215);
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) {
    std::string w;
    for (int k = 0, n = 2 + static_cast<int>(rng() % 3); k < n; ++k) w += syl[rng() % std::size(syl)];
    words.push_back(w);
  }
  auto hash = [](int file) {
    Bytes h(32, 0);
    h[0] = static_cast<std::uint8_t>(file);
    h[1] = static_cast<std::uint8_t>(file >> 8);
    return h;
  };
  constexpr int kFiles = 300;
  FieldIndex built("t", std::make_unique<TrigramConverter>());
  std::vector<std::string> texts;
  for (int i = 0; i < kFiles; ++i) {
    std::string t = "file" + std::to_string(i);
    for (std::size_t w = 0, n = 5 + rng() % 60; w < n; ++w) t += " " + words[rng() % words.size()];
    texts.push_back(t);
    built.insert_all(hash(i), {str(t), str(words[static_cast<std::size_t>(i) % words.size()])});
  }
  const Bytes mirror = str("the index file as it is");
  const Bytes image = built.serialize_image(mirror);

  // A lookup's answer as text: the files of every entry, or the file's values.
  struct Query {
    std::string what;
    std::function<std::string(const FieldIndex&)> run;
  };
  auto entries = [](std::vector<EntryRef> refs) {
    std::string out;
    for (const auto& r : refs) out += fmt::format("{} {:x}{:x};", r.scalar, r.file_hash[0], r.file_hash[1]);
    return out;
  };
  std::vector<Query> queries;
  for (const std::string& q : {words[0], words[7], words[123], std::string("kal"), std::string("zzq"), texts[5],
                               texts[299], std::string("file17 ") + words[3]})
    queries.push_back({"entries of " + q, [=](const FieldIndex& ix) { return entries(ix.lookup_exact(str(q))); }});
  for (int f : {0, 150, 299})
    queries.push_back({"values of file " + std::to_string(f), [=](const FieldIndex& ix) {
                         auto v = ix.values_of(hash(f));
                         std::string out;
                         if (v)
                           for (std::size_t i = 0; i < v->size(); ++i) out += std::string((*v)[i].begin(), (*v)[i].end()) + "|";
                         return out;
                       }});

  auto open = [&](std::shared_ptr<PartlyRead>& bytes) {
    bytes = std::make_shared<PartlyRead>(image);
    return FieldIndex::open_image(bytes, mirror);
  };
  for (const auto& q : queries) {
    std::shared_ptr<PartlyRead> bytes;
    auto ix = open(bytes);
    ASSERT_TRUE(ix);
    EXPECT_EQ(q.run(*ix), q.run(built)) << "first use: " << q.what;
    EXPECT_FALSE(ix->read_error()) << q.what;
    EXPECT_LT(bytes->bytes_read(), image.size() / 2) << q.what << ": read more than it needs";
  }
  std::shared_ptr<PartlyRead> bytes;
  auto ix = open(bytes);
  ASSERT_TRUE(ix);
  for (const auto& q : queries) EXPECT_EQ(q.run(*ix), q.run(built)) << "in turn: " << q.what;
  ASSERT_TRUE(ix->load_all());
  EXPECT_EQ(bytes->bytes_read(), image.size());
  for (const auto& q : queries) EXPECT_EQ(q.run(*ix), q.run(built)) << "read whole: " << q.what;
  EXPECT_EQ(ix->serialize(32), built.serialize(32));
}

}  // namespace
}  // namespace ymradb::index
