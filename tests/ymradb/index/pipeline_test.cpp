#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "index_fixture.h"
#include "ymradb/index/pipeline_config.h"
#include "ymradb/index/query_engine.h"
#include "ymradb/parsers/native_parsers.h"
#include "ymradb/tree/path_utils.h"

namespace ymradb::index {
namespace {

using testing::IndexTest;

engine::Result<PipelineConfig> parse(std::string_view doc) { return PipelineConfig::parse(util::as_bytes(doc)); }

TEST(PipelineConfigParse, DefinitionsAndErrors) {
  auto ok = parse(R"({"indexes":[{"name":"t","type":["string","trigram"],"source":["a"],"min":1}],
                      "parser":5,"logging":"yes","glob":"*/x.json"})");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->indexes.size(), 2u);
  EXPECT_EQ(ok->indexes[0].index_type, "string");
  EXPECT_EQ(ok->indexes[1].index_type, "trigram");
  EXPECT_EQ(ok->indexes[1].source, nlohmann::ordered_json::parse(R"(["a"])"));
  EXPECT_EQ(ok->indexes[1].min, 1.0);
  EXPECT_EQ(ok->parser, std::nullopt);
  EXPECT_FALSE(ok->logging);
  EXPECT_EQ(ok->glob, "*/x.json");
  EXPECT_TRUE(parse(R"({"indexes":[]})"));

  struct Bad { const char* doc; const char* text; };
  for (auto c : {Bad{"{}", "JSON parse error: Missing 'indexes' array"},
                 Bad{R"({"$v":1,"indexes":[]})", "Invalid entry version: 1"},
                 Bad{R"({"$v":300,"indexes":[]})", "Invalid entry version: 255"},
                 Bad{R"({"indexes":[{"name":5,"field":"x","type":"hash"}]})", "JSON parse error: Missing 'name' in index config"},
                 Bad{R"({"indexes":[{"name":"x"}]})", "JSON parse error: Missing 'type' in index config"},
                 Bad{R"({"indexes":[{"name":"x","type":[1]}]})", "JSON parse error: 'type' array must contain strings"},
                 Bad{R"({"indexes":[{"name":"x","type":1}]})",
                     "JSON parse error: 'type' must be a string or array of strings"}}) {
    auto r = parse(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().to_string(), c.text) << c.doc;
  }
  EXPECT_TRUE(parse(R"({"$v":-1,"indexes":[]})"));
}

TEST(PipelineConfigParse, ConvertersFromTypes) {
  auto conv = [](std::string json) {
    auto c = parse(R"({"indexes":[)" + json + "]}");
    EXPECT_TRUE(c);
    auto r = c->indexes.at(0).make_converter();
    EXPECT_TRUE(r) << json;
    return r ? (*r)->serialize() : Bytes{};
  };
  EXPECT_EQ(conv(R"({"name":"a","type":"u8","min":-3,"max":300})"), (Bytes{2, 0, 255}));
  EXPECT_EQ(conv(R"({"name":"a","type":"u16","min":7.9})"), (Bytes{3, 7, 0, 0xFF, 0xFF}));
  EXPECT_EQ(conv(R"({"name":"a","type":"string","max":0})"), (Bytes{8, 0, 4, 0, 0}));
  EXPECT_EQ(conv(R"({"name":"a","type":"phonetic"})"), (Bytes{12, 1}));
  EXPECT_EQ(conv(R"({"name":"a","type":"dmetaphone"})"), (Bytes{12, 1}));
  Bytes f64 = conv(R"({"name":"a","type":"f64"})");
  EXPECT_EQ(F64Converter(0.0, 1.0).serialize(), f64);
  IndexDefinition unknown{"a", "bogus", {}, {}, {}};
  EXPECT_EQ(unknown.make_converter().error().to_string(), "Corrupt entry at offset 0: Unknown converter type: 'bogus'");
}

TEST(PipelineConfigParse, Glob) {
  struct Case { const char* p; const char* t; bool m; };
  for (auto c : {Case{"*/session.json", "abc/session.json", true}, Case{"*/session.json", "session.json", false},
                 Case{"*/session.json", "a/b/session.json", false}, Case{"**/*.json", "x.json", true},
                 Case{"**/*.json", "a/b/x.json", true}, Case{"?", "a", true}, Case{"?", "ab", false},
                 Case{"a?c", "abc", true}, Case{"?", "é", false}, Case{"a/**", "a/b/c", true},
                 Case{"*.j*n", "x.json", true}, Case{"*", "", true}, Case{"", "", true}, Case{"a*", "b", false}})
    EXPECT_EQ(PipelineConfig::glob_matches(c.p, c.t), c.m) << c.p << " ~ " << c.t;
}

TEST(PipelineConfigParse, ParserMemoryLimit) {
  using indexing_pipeline::parser_memory_limit;
  EXPECT_EQ(parser_memory_limit("64MB"), 67108864u);
  EXPECT_EQ(parser_memory_limit("  512 kb "), 524288u);
  EXPECT_EQ(parser_memory_limit("2gb"), 2147483648u);
  EXPECT_EQ(parser_memory_limit("+100"), 100u);
  for (const char* bad : {"1.5mb", "-1", "+", "", "99999999999999999999", "12x"})
    EXPECT_EQ(parser_memory_limit(std::string(bad)), 268435456u) << bad;
  EXPECT_EQ(parser_memory_limit(std::nullopt), 268435456u);
}

TEST(NativeParsers, DispatchAndTextParser) {
  using parsers::NativeParserKind;
  using parsers::native_parsers::choose;
  EXPECT_EQ(choose("text/x-python", "a", "/a"), NativeParserKind::Text);
  EXPECT_EQ(choose("text/x", "a.txt", "/a.txt"), std::nullopt);
  EXPECT_EQ(choose("text/html; charset=utf-8", "a", "/a"), std::nullopt);
  EXPECT_EQ(choose("Text/HTML", "a", "/a"), std::nullopt);
  EXPECT_EQ(choose("application/octet-stream", "report.pdf", "/report.pdf"), NativeParserKind::Pdf);
  EXPECT_EQ(choose("application/octet-stream", "report.PDF", "/report.PDF"), std::nullopt);
  EXPECT_EQ(choose("", "notes", "/x/notes"), std::nullopt);
  EXPECT_EQ(choose("", "data.bin", "/x.txt/data.bin"), std::nullopt);
  EXPECT_EQ(choose("", "notes.md", "/d/notes.md"), NativeParserKind::Text);
  EXPECT_EQ(choose("text/xml", "a", "/a"), NativeParserKind::Html);
  EXPECT_EQ(choose("application/xml", "a", "/a"), NativeParserKind::Text);
  EXPECT_EQ(parsers::native_parsers::file_extension(".profile"), "profile");
  EXPECT_EQ(parsers::native_parsers::file_extension("archive.tar.gz"), "gz");
  EXPECT_EQ(parsers::native_parsers::file_extension("notes."), std::nullopt);

  auto text = [](std::string data, std::string name = "a.txt", std::string type = "text/plain") {
    return parsers::text::parse(util::as_bytes(data), name, type, data.size());
  };
  auto out = std::get<nlohmann::json>(text("\n  \r\n  Title here \r\none two\nthree"));
  EXPECT_EQ(out["title"], "Title here");
  EXPECT_EQ(out["metadata"]["line_count"], 5);
  EXPECT_EQ(out["metadata"]["word_count"], 5);
  auto counts = std::get<nlohmann::json>(text("one two\nthree"));
  EXPECT_EQ(counts["metadata"]["line_count"], 2);
  EXPECT_EQ(counts["metadata"]["word_count"], 3);
  EXPECT_EQ(counts["metadata"]["char_count"], 13);
  EXPECT_EQ(counts["metadata"].dump(),
            R"({"char_count":13,"content_type":"text/plain","encoding":"utf-8","filename":"a.txt","has_bom":false,)"
            R"("is_empty":false,"language":"plaintext","line_count":2,"size":13,"word_count":3})");
  auto bom = std::get<nlohmann::json>(text("\xEF\xBB\xBF"));
  EXPECT_EQ(bom["text"], "");
  EXPECT_EQ(bom["metadata"]["has_bom"], true);
  EXPECT_EQ(bom["metadata"]["is_empty"], true);
  EXPECT_EQ(std::get<parsers::ParseFailure>(text("\xEF\xBB\xBF" "ab\xFF")).message,
            "not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(std::get<parsers::ParseFailure>(text("ab\xE2\x82")).message,
            "not valid UTF-8: incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(std::get<nlohmann::json>(text("{}", "data.txt", "application/json"))["metadata"]["language"], "json");
  EXPECT_EQ(std::get<nlohmann::json>(text("x", "notes.md"))["metadata"]["language"], "markdown");
  EXPECT_EQ(std::get<nlohmann::json>(text("x", "README"))["metadata"]["language"], "plaintext");
  EXPECT_EQ(std::get<nlohmann::json>(text("x", "main.C"))["metadata"]["language"], "plaintext");
}

constexpr const char* kSessionConfig = R"({"glob":"*/session.json","indexes":[
  {"name":"id","type":["string","trigram"]},
  {"name":"created_at","type":"string"},
  {"name":"comment_text","type":"trigram","source":["comments","","text"]},
  {"name":"ocr_text","type":"trigram"}]})";

TEST_F(IndexTest, SessionDocumentsProduceIndexFiles) {
  config("/sessions", kSessionConfig);
  store("/sessions/s1/session.json",
        R"({"id":"s1","created_at":"2026-01-01","comments":[{"text":"quarterly report"},{"text":"budget"}]})",
        "application/json");
  auto names = index_store::list_index_files(*engine_, "/sessions");
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"comment_text.trigram", "created_at.string", "id.string", "id.trigram"}));
  EXPECT_NE(read("/sessions/.ymradb-indexes/comment_text.trigram.idx"), "<missing>");

  // Every comment is a value of the file, not only the last one.
  auto comments = index("/sessions", "comment_text", "trigram");
  ASSERT_TRUE(comments);
  const auto values = comments->values_of(key("/sessions/s1/session.json"));
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), 2u);
  auto id = index("/sessions", "id", "string");
  EXPECT_EQ(id->lookup_exact(util::as_bytes(std::string("s1"))).size(), 1u);

  // A file outside the glob and a file with no configuration leave nothing.
  store("/sessions/session.json", R"({"id":"top"})", "application/json");
  store("/other/a.json", R"({"id":"x"})", "application/json");
  EXPECT_TRUE(index("/sessions", "id", "string")->lookup_exact(util::as_bytes(std::string("top"))).empty());
  EXPECT_EQ(read("/other/.ymradb-indexes/id.string.idx"), "<missing>");

  // Re-storing replaces the file's values; a field that now yields nothing keeps the old ones.
  store("/sessions/s1/session.json", R"({"id":"s1b","created_at":"2026-01-01"})", "application/json");
  EXPECT_TRUE(index("/sessions", "id", "string")->lookup_exact(util::as_bytes(std::string("s1"))).empty());
  EXPECT_EQ(index("/sessions", "id", "string")->lookup_exact(util::as_bytes(std::string("s1b"))).size(), 1u);
  EXPECT_EQ(index("/sessions", "comment_text", "trigram")->values_of(key("/sessions/s1/session.json"))->size(), 2u);
  // ... and says that they are outdated, until a store finds values again.
  EXPECT_FALSE(index("/sessions", "comment_text", "trigram")->values_current(key("/sessions/s1/session.json")));
  EXPECT_TRUE(index("/sessions", "id", "string")->values_current(key("/sessions/s1/session.json")));
  store("/sessions/s1/session.json", R"({"id":"s1b","comments":[{"text":"budget"}]})", "application/json");
  EXPECT_TRUE(index("/sessions", "comment_text", "trigram")->values_current(key("/sessions/s1/session.json")));
  EXPECT_FALSE(index("/sessions", "created_at", "string")->values_current(key("/sessions/s1/session.json")));
}

TEST_F(IndexTest, UnchangedValuesWriteNothing) {
  config("/d", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  store("/d/a.json", R"({"t":"hello"})", "application/json");
  auto before = engine::directory_ops::get_file_record(*engine_, "/d/.ymradb-indexes/t.trigram.idx");
  store("/d/a.json", R"({"t":"hello","other":1})", "application/json");
  auto after = engine::directory_ops::get_file_record(*engine_, "/d/.ymradb-indexes/t.trigram.idx");
  ASSERT_TRUE(before && *before && after && *after);
  EXPECT_EQ((*before)->updated_at, (*after)->updated_at);
  EXPECT_EQ((*before)->chunk_hashes, (*after)->chunk_hashes);
}

TEST_F(IndexTest, VirtualFieldsTextParserLogsAndPhoneticFileNames) {
  config("/docs", R"({"logging":true,"indexes":[{"name":"@size","type":"u64","source":"ignored"},
    {"name":"@unknown","type":"u64"},{"name":"title","type":"trigram"},{"name":"text","type":"phonetic"},
    {"name":"text","type":"bogus"}]})");
  store("/docs/a.txt", "Smith report\nsecond line", "text/plain");
  auto size = index("/docs", "@size", "u64");
  ASSERT_TRUE(size);
  EXPECT_EQ(str(*size->value_of(key("/docs/a.txt"))), str(Bytes{0, 0, 0, 0, 0, 0, 0, 24}));
  EXPECT_TRUE(index("/docs", "title", "trigram"));
  EXPECT_TRUE(index("/docs", "text", "dmetaphone"));
  EXPECT_EQ(read("/docs/.ymradb-indexes/@unknown.u64.idx"), "<missing>");
  const std::string log = read("/docs/.ymradb-logs/system/indexing.log");
  EXPECT_NE(log.find(" WARN  field 'text' indexing failed for /docs/a.txt: Corrupt entry at offset 0: "
                     "Unknown converter type: 'bogus'\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.substr(0, 20), "2023-11-14T22:13:20Z");

  store("/docs/b.bin", "\x01\x02", "application/octet-stream");
  store("/docs/c.txt", "bad \xFF", "text/plain");
  const std::string parsing = read("/docs/.ymradb-logs/system/parsing.log");
  EXPECT_NE(parsing.find("no parser available for /docs/b.bin\n"), std::string::npos) << parsing;
  EXPECT_NE(parsing.find("native parser failed for /docs/c.txt: not valid UTF-8: invalid utf-8 sequence of 1 bytes "
                         "from index 4\n"),
            std::string::npos)
      << parsing;

  // A configured parser plug-in wins even over JSON content; a missing one fails and nothing is
  // indexed.
  config("/p", R"({"logging":true,"parser":"/plugins/x.wasm","indexes":[{"name":"t","type":"trigram"}]})");
  store("/p/a.json", R"({"t":"x"})", "application/json");
  EXPECT_NE(read("/p/.ymradb-logs/system/parsing.log")
                .find("parser '/plugins/x.wasm' failed for /p/a.json: Not found: Parser '/plugins/x.wasm' failed: "
                      "plugin not found: /plugins/x.wasm\n"),
            std::string::npos);
  EXPECT_EQ(read("/p/.ymradb-indexes/t.trigram.idx"), "<missing>");
}

TEST_F(IndexTest, ConcurrentStoresKeepEveryEntry) {
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 4, .fraction = 0.5});
  config("/c", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        store("/c/f" + std::to_string(t) + "_" + std::to_string(i) + ".json",
              R"({"t":"value )" + std::to_string(t * 100 + i) + R"("})", "application/json");
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(index("/c", "t", "trigram")->value_count(), 160u);
  ASSERT_TRUE(index_store::flush(*engine_));
  auto bytes = engine::directory_ops::read_file(*engine_, "/c/.ymradb-indexes/t.trigram.idx");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(FieldIndex::deserialize(*bytes, 32)->value_count(), 160u);
}

TEST_F(IndexTest, DiscoveryAndWalk) {
  store("/sessions/a/.ymradb-indexes/x.trigram.idx", "x");
  auto found = index_store::discover_indexed_directories(*engine_, "/sessions");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<std::string>{"/sessions/a"}));
  store("/sessions/.ymradb-indexes/id.string.idx", "x");
  EXPECT_EQ(*index_store::discover_indexed_directories(*engine_, "/sessions"),
            (std::vector<std::string>{"/sessions", "/sessions/a"}));
  // Index folders that fill or empty after a discovery are seen by the next one.
  store("/sessions/b/c/.ymradb-indexes/notes", "x");
  ASSERT_TRUE(engine::directory_ops::delete_file(*engine_, engine::RequestContext::system(),
                                                 "/sessions/a/.ymradb-indexes/x.trigram.idx"));
  EXPECT_EQ(*index_store::discover_indexed_directories(*engine_, "/sessions"),
            (std::vector<std::string>{"/sessions", "/sessions/b/c"}));
  store("/.ymradb-indexes/z.idx", "x");
  EXPECT_EQ(index_store::discover_indexed_directories(*engine_, "/")->front(), "/");
  EXPECT_TRUE(index_store::discover_indexed_directories(*engine_, "/nothing")->empty());

  store("/w/sub/f.txt", "1");
  store("/w/g.txt", "2");
  auto all = index_store::walk_directory_tree(*engine_, "/w", -1, std::nullopt, std::nullopt);
  ASSERT_TRUE(all);
  std::vector<std::string> paths;
  for (auto& e : *all) paths.push_back(e.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/w/g.txt", "/w/sub/f.txt"}));
  auto matching = index_store::walk_directory_tree(*engine_, "/w", -1, std::string("sub/*.txt"), std::nullopt);
  ASSERT_EQ(matching->size(), 1u);
  EXPECT_EQ(matching->front().path, "/w/sub/f.txt");
  EXPECT_EQ(index_store::walk_directory_tree(*engine_, "/missing", -1, std::nullopt, std::nullopt).error().kind(),
            engine::EngineError::Kind::NotFound);

  EXPECT_EQ(index_store::index_file_path("/sessions/", "ocr_text", "trigram"), "/sessions/.ymradb-indexes/ocr_text.trigram.idx");
  EXPECT_EQ(index_store::legacy_index_file_path("/sessions", "ocr_text"), "/sessions/.ymradb-indexes/ocr_text.idx");
}

// The first discovery below a base reads each directory's listing by the content key its parent
// names: it finds what the recursive walk finds, through large (B-tree) directories, nested ones
// and emptied ones.
TEST_F(IndexTest, FirstDiscoveryFindsWhatTheWalkFinds) {
  for (int i = 0; i < 300; ++i) store("/top/big/s" + std::to_string(i) + "/session.json", "{}");
  for (const char* f : {"/top/big/s7/.ymradb-indexes/t.trigram.idx", "/top/big/s250/deep/er/.ymradb-indexes/u.string.idx",
                        "/top/big/.ymradb-indexes/id.string.idx", "/top/big/s9/.ymradb-indexes/gone.idx"})
    store(f, "x");
  ASSERT_TRUE(engine::directory_ops::delete_file(*engine_, engine::RequestContext::system(),
                                                 "/top/big/s9/.ymradb-indexes/gone.idx"));
  std::set<std::string> walked;
  auto entries = index_store::walk_directory_tree(*engine_, "/top", -1, std::nullopt, std::nullopt);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries)
    if (auto at = e.path.find("/.ymradb-indexes/"); at != std::string::npos) walked.insert(e.path.substr(0, at));
  auto found = index_store::discover_indexed_directories(*engine_, "/top");
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, (std::vector<std::string>{"/top/big", "/top/big/s250/deep/er", "/top/big/s7"}));
  EXPECT_EQ(std::set<std::string>(found->begin(), found->end()), walked);
}

// A later handle's first discovery passes over the listings an earlier one found to hold no index
// folder: what changed below them since (an index folder given to a folder deep inside, one
// emptied) is found all the same, and so is everything when the kept listings are unreadable.
TEST_F(IndexTest, DiscoveryOfALaterHandleFindsWhatChangedSince) {
  for (int i = 0; i < 120; ++i) store("/top/big/s" + std::to_string(i) + "/deep/session.json", "{}");
  store("/top/big/s7/.ymradb-indexes/t.trigram.idx", "x");
  store("/top/gone/.ymradb-indexes/t.trigram.idx", "x");
  ASSERT_EQ(discover("/top"), (std::vector<std::string>{"/top/big/s7", "/top/gone"}));
  reopen_after_merges();
  ASSERT_EQ(discover("/top"), (std::vector<std::string>{"/top/big/s7", "/top/gone"}));
  reopen_after_merges();
  store("/top/big/s90/deep/.ymradb-indexes/u.string.idx", "x");
  ASSERT_TRUE(engine::directory_ops::delete_file(*engine_, engine::RequestContext::system(),
                                                 "/top/gone/.ymradb-indexes/t.trigram.idx"));
  reopen_after_merges();
  EXPECT_EQ(discover("/top"), (std::vector<std::string>{"/top/big/s7", "/top/big/s90/deep"}));
  store("/.ymradb-system/index-discovery", "YMRADSC1 not a list of keys");
  reopen_after_merges();
  EXPECT_EQ(discover("/top"), (std::vector<std::string>{"/top/big/s7", "/top/big/s90/deep"}));
}

// The same through large directories, whose listings are B-trees: a later handle passes over the
// tree nodes an earlier one found clean, yet finds an index folder given to a folder behind one of
// them, and every file of an index folder large enough to be a B-tree itself.
TEST_F(IndexTest, DiscoveryOfALaterHandleFindsWhatChangedBehindLargeListings) {
  for (int i = 0; i < 300; ++i) store("/top/s" + std::to_string(i) + "/session.json", "{}");
  for (int i = 0; i < 300; ++i) store("/top/many/.ymradb-indexes/f" + std::to_string(i), "x");
  ASSERT_EQ(discover("/top"), (std::vector<std::string>{"/top/many"}));
  reopen_after_merges();
  ASSERT_EQ(discover("/top"), (std::vector<std::string>{"/top/many"}));
  reopen_after_merges();
  ASSERT_EQ(discover("/top"), (std::vector<std::string>{"/top/many"}));
  store("/top/s150/deep/.ymradb-indexes/u.string.idx", "x");
  for (int i = 0; i < 299; ++i)
    ASSERT_TRUE(engine::directory_ops::delete_file(*engine_, engine::RequestContext::system(),
                                                   "/top/many/.ymradb-indexes/f" + std::to_string(i)));
  reopen_after_merges();
  EXPECT_EQ(discover("/top"), (std::vector<std::string>{"/top/many", "/top/s150/deep"}));
  ASSERT_TRUE(engine::directory_ops::delete_file(*engine_, engine::RequestContext::system(),
                                                 "/top/many/.ymradb-indexes/f299"));
  reopen_after_merges();
  EXPECT_EQ(discover("/top"), (std::vector<std::string>{"/top/s150/deep"}));
}

TEST_F(IndexTest, LoadIndexForFieldPrefersUntypedFile) {
  FieldIndex typed("id", std::make_unique<TrigramConverter>());
  ASSERT_TRUE(index_store::save_index(*engine_, "/d", typed));
  auto one = index_store::load_index_for_field(*engine_, "/d", "id");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->converter().name(), "trigram");
  FieldIndex untyped("id", std::make_unique<StringConverter>(1024));
  store("/d/.ymradb-indexes/id.idx", str(untyped.serialize(32)));
  EXPECT_EQ((*index_store::load_index_for_field(*engine_, "/d", "id"))->converter().name(), "string");
  auto all = index_store::load_field_index(*engine_, "/d", "id");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_TRUE(index_store::load_field_index(*engine_, "/d", "none")->empty());
}

}  // namespace
}  // namespace ymradb::index

namespace ymradb::index {
namespace {

class BatchedTest : public testing::IndexTest {
 protected:
  void reopen() {
    engine_.reset();
    auto e = engine::StorageEngine::open(dir_ / "t.ymradb");
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }
};

TEST_F(BatchedTest, SavesAreCoalescedAndFlushedAtShutdown) {
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 50, .fraction = 0.5, .min_delay = std::chrono::hours(1)});
  config("/d", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  for (int i = 0; i < 10; ++i) store("/d/f" + std::to_string(i) + ".json", R"({"t":"word )" + std::to_string(i) + R"("})", "application/json");
  // Queries read the in-memory index; the file still holds the empty index made at the first store.
  EXPECT_EQ(index("/d", "t", "trigram")->value_count(), 10u);
  EXPECT_EQ(index_store::pending_count(*engine_), 1u);
  EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "1");
  reopen();  // the engine's shutdown saved the index
  EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "0");
  auto bytes = engine::directory_ops::read_file(*engine_, "/d/.ymradb-indexes/t.trigram.idx");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(FieldIndex::deserialize(*bytes, 32)->value_count(), 10u);
}

// Large indexes are not rewritten at a save: the changed files go to a delta file beside the index
// file, and a background merge folds the delta files into a new index file (with a compact image
// for trigram indexes). A fresh handle reads the base (its image, when it stands for the file as
// it is) and the delta files over it.
TEST_F(BatchedTest, LargeIndexesSaveDeltaFilesAndMergeThemInTheBackground) {
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = 1});
  config("/d", R"({"indexes":[{"name":"t","type":"trigram"},{"name":"n","type":"u64"}]})");
  auto deltas = [&] {
    std::vector<std::string> out;
    for (const auto& name : names("/d/.ymradb-indexes"))
      if (name.starts_with("t.trigram.idx.") && name != "t.trigram.idx.image") out.push_back(name);
    return out;
  };
  auto doc = [](int i) { return R"({"t":"word )" + std::to_string(i) + R"( and more words","n":)" + std::to_string(i) + "}"; };
  auto base = [&] {
    return (*engine::directory_ops::get_file_record(*engine_, "/d/.ymradb-indexes/t.trigram.idx"))->chunk_hashes;
  };
  // A base of 39 files written whole, then 39 delta files: the last one makes the merge due, and
  // the merge's base (78 files) leaves room for the deltas below whatever the merge's timing.
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = UINT64_MAX});
  for (int i = 0; i < 39; ++i) store("/d/f" + std::to_string(i) + ".json", doc(i), "application/json");
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = 1});
  for (int i = 39; i < 78; ++i) store("/d/f" + std::to_string(i) + ".json", doc(i), "application/json");
  index_store::wait_for_merges(*engine_);
  EXPECT_NE(read("/d/.ymradb-indexes/t.trigram.idx.image"), "<missing>");
  const auto merged = base();
  const std::size_t before = deltas().size();
  for (int i = 78; i < 80; ++i) store("/d/f" + std::to_string(i) + ".json", doc(i), "application/json");
  EXPECT_EQ(deltas().size(), before + 2);
  EXPECT_EQ(base(), merged);  // the index file is not rewritten
  store("/d/f3.json", R"({"t":"changed","n":3})", "application/json");

  auto find = [&](const std::string& text) {
    auto r = search::search_directory(*engine_, "/d", text, std::nullopt, UINT64_MAX - 1, 0);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->total : 0;
  };
  const auto words = find("word");
  EXPECT_EQ(find("changed"), 1u);
  // A file beside them whose name only starts like a delta file's is not one.
  const std::string last = deltas().back();
  store("/d/.ymradb-indexes/" + last.substr(0, last.rfind('.') + 1) + "copy", "x");
  reopen();
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = 1});
  EXPECT_EQ(index("/d", "t", "trigram")->value_count(), 80u);
  EXPECT_EQ(index("/d", "n", "u64")->value_count(), 80u);
  EXPECT_EQ(find("word"), words);
  EXPECT_EQ(find("changed"), 1u);
  EXPECT_EQ(str(*index("/d", "t", "trigram")->value_of(key("/d/f3.json"))), "changed");

  // An index file written over by other means: its delta files no longer apply, its image is not used.
  FieldIndex other("t", std::make_unique<TrigramConverter>());
  other.insert(key("/d/f1.json"), util::as_bytes(std::string("replaced")));
  const Bytes file = other.serialize(32);
  store("/d/.ymradb-indexes/t.trigram.idx", std::string(file.begin(), file.end()));
  reopen();
  EXPECT_EQ(index("/d", "t", "trigram")->value_count(), 1u);
  EXPECT_EQ(find("replaced"), 1u);
}

// An image of several compressed chunks, each read straight into its place, gives a fresh handle
// the index the writer had: the same values and the same hits and scores.
TEST_F(BatchedTest, AnImageOfManyChunksReadsBackTheSameIndex) {
  config("/d", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  static const char* syl[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zi", "an", "el", "or", "us", "qu"};
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % std::size(syl); };
  auto doc = [&] {
    std::string t;
    for (int w = 0; w < 2500; ++w) t += std::string(w ? " " : "") + syl[next()] + syl[next()] + syl[next()];
    return R"({"t":")" + t + R"("})";
  };
  // As in a merge of delta files over a base written whole (the merge writes the image).
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = UINT64_MAX});
  for (int i = 0; i < 39; ++i) store("/d/f" + std::to_string(i) + ".json", doc(), "application/json");
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = 1});
  for (int i = 39; i < 78; ++i) store("/d/f" + std::to_string(i) + ".json", doc(), "application/json");
  index_store::wait_for_merges(*engine_);
  auto image = engine::directory_ops::get_file_record(*engine_, "/d/.ymradb-indexes/t.trigram.idx.image");
  ASSERT_TRUE(image && *image);
  ASSERT_GE((*image)->chunk_hashes.size(), 4u);
  auto chunk = engine_->get_entry((*image)->chunk_hashes[1]);
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_NE((*chunk)->header.compression, 0);

  auto state = [&] {
    std::vector<std::string> out;
    auto ix = index("/d", "t", "trigram");
    for (int i = 0; i < 78; ++i) {
      auto v = ix->values_of(key("/d/f" + std::to_string(i) + ".json"));
      out.push_back(v && v->size() == 1 ? str(v->front()) : "<none>");
    }
    for (const char* q : {"kalomi", "ruasa", "zi", "voelor qu"}) {
      auto r = search::search_directory(*engine_, "/d", std::string(q), std::nullopt, UINT64_MAX - 1, 0);
      EXPECT_TRUE(r) << r.error().to_string();
      if (!r) continue;
      for (const auto& h : r->hits) out.push_back(h.path + " " + std::to_string(h.score));
    }
    return out;
  };
  const auto before = state();
  // The index file's chunks gone: only the image can give the index now.
  auto file = engine::directory_ops::get_file_record(*engine_, "/d/.ymradb-indexes/t.trigram.idx");
  ASSERT_TRUE(file && *file);
  for (const auto& h : (*file)->chunk_hashes) ASSERT_TRUE(engine_->set_entry_flags(h, 0x20));
  reopen();
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = 1});
  ASSERT_TRUE(index("/d", "t", "trigram"));
  EXPECT_EQ(state(), before);
}

// A fresh handle reads an image's texts in place. Files stored again or deleted afterwards, while
// a reader still holds the index as it was loaded, change what searches and rechecks find exactly
// as a handle reading the index anew finds it, and the reader's index keeps its texts.
TEST_F(BatchedTest, TextsReadFromAnImageStayValidThroughLaterChanges) {
  config("/d", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  static const char* syl[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zi", "an", "el", "or", "us", "qu"};
  std::uint32_t seed = 11;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % std::size(syl); };
  auto doc = [&](const std::string& head) {
    std::string t = head;
    for (int w = 0; w < 300; ++w) t += std::string(" ") + syl[next()] + syl[next()] + syl[next()];
    return R"({"t":")" + t + R"("})";
  };
  auto path = [](int i) { return "/d/f" + std::to_string(i) + ".json"; };
  // A base written whole, then delta files merged into a new one with its image.
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = UINT64_MAX});
  for (int i = 0; i < 39; ++i) store(path(i), doc("first"), "application/json");
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = 1});
  for (int i = 39; i < 78; ++i) store(path(i), doc("first"), "application/json");
  index_store::wait_for_merges(*engine_);
  ASSERT_NE(read("/d/.ymradb-indexes/t.trigram.idx.image"), "<missing>");

  auto values = [&](const IndexPtr& ix) {
    std::vector<std::string> out;
    for (int i = 0; i < 78; ++i) {
      auto v = ix->values_of(key(path(i)));
      out.push_back(v && v->size() == 1 ? str(v->front()) : "<none>");
    }
    return out;
  };
  auto state = [&] {
    std::vector<std::string> out = values(index("/d", "t", "trigram"));
    // Words, a typo the recheck settles, a prefix, the texts of changed files.
    for (const char* q : {"kalomi", "kaolmi", "ruasa", "zi", "voelor qu", "first", "second"}) {
      auto r = search::search_directory(*engine_, "/d", std::string(q), std::nullopt, UINT64_MAX - 1, 0);
      EXPECT_TRUE(r) << r.error().to_string();
      if (!r) continue;
      out.push_back(std::string(q) + ": " + std::to_string(r->total));
      for (const auto& h : r->hits) out.push_back(h.path + " " + std::to_string(h.score));
    }
    return out;
  };
  reopen();
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = 1});
  const IndexPtr loaded = index("/d", "t", "trigram");
  ASSERT_TRUE(loaded);
  const auto loaded_values = values(loaded);
  const auto loaded_state = state();

  // Most files stored again with other texts (the index drops the image's texts it no longer
  // needs), some deleted.
  for (int i = 0; i < 60; ++i) store(path(i), doc("second"), "application/json");
  for (int i = 60; i < 65; ++i) ASSERT_TRUE(engine::directory_ops::delete_file(*engine_, engine::RequestContext::system(), path(i)));
  const auto changed = state();
  EXPECT_NE(changed, loaded_state);
  EXPECT_EQ(values(loaded), loaded_values);  // the reader's index as it was loaded

  reopen();
  EXPECT_EQ(state(), changed);
}

// Delta files hold the changed files' values, and a fresh handle inserts them again. A file whose
// entries its values cannot rebuild (values inserted over older entries) goes out as entries; delta
// files written as entries by earlier versions are still read; a damaged delta file is refused.
TEST_F(BatchedTest, DeltaFilesRebuildTheSameIndex) {
  auto make = []() -> engine::Result<std::unique_ptr<ScalarConverter>> { return std::make_unique<TrigramConverter>(); };
  auto change = [&](const std::function<bool(FieldIndex&)>& f) {
    auto r = index_store::update_index(*engine_, "/d", "t", "trigram", make, f);
    ASSERT_TRUE(r) << r.error().to_string();
  };
  auto text = [](const std::string& s) { return util::as_bytes(s); };
  auto put = [&](const std::string& file, const std::string& value) {
    change([&](FieldIndex& i) {
      i.remove(key(file));
      i.insert_all(key(file), {Bytes(text(value).begin(), text(value).end())});
      return true;
    });
  };
  // Written whole while small; the changes below then go to delta files (too few to be merged).
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0});
  for (int i = 0; i < 8; ++i) put("/d/f" + std::to_string(i), "first text " + std::to_string(i));
  index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 0, .whole_below = 1});
  put("/d/f1", "second text");                                   // replaced
  change([&](FieldIndex& i) { i.remove(key("/d/f2")); return true; });  // lost every value
  change([&](FieldIndex& i) {                                    // inserted over its older entries
    i.insert(key("/d/f3"), text("layered words"));
    return true;
  });
  struct Seen {
    std::size_t entries, values;
    std::vector<std::string> texts;
    bool operator==(const Seen&) const = default;
  };
  auto seen = [&] {
    auto idx = index("/d", "t", "trigram");
    Seen s{idx->entry_count(), idx->value_count(), {}};
    for (int i = 0; i < 8; ++i) {
      const auto v = idx->value_of(key("/d/f" + std::to_string(i)));
      s.texts.push_back(v ? str(*v) : "<none>");
    }
    return s;
  };
  const Seen before = seen();
  EXPECT_EQ(before.texts[1], "second text");
  EXPECT_EQ(before.texts[2], "<none>");
  reopen();
  EXPECT_EQ(seen(), before);
  EXPECT_EQ(index_store::pending_count(*engine_), 0u);

  // A delta file in the index file's format over the same base, as earlier versions wrote.
  std::string last;
  for (const auto& name : names("/d/.ymradb-indexes"))
    if (name.starts_with("t.trigram.idx.") && name != "t.trigram.idx.image") last = name;
  ASSERT_FALSE(last.empty());
  const std::string stem = "/d/.ymradb-indexes/" + last.substr(0, last.rfind('.') + 1);
  const int next = std::stoi(last.substr(last.rfind('.') + 1)) + 1;
  FieldIndex older("t", std::make_unique<TrigramConverter>());
  older.insert(key("/d/f4"), text("written by an older version"));
  const Bytes old_delta = older.serialize(32, false);
  store(stem + std::to_string(next), std::string(old_delta.begin(), old_delta.end()));
  reopen();
  EXPECT_EQ(str(*index("/d", "t", "trigram")->value_of(key("/d/f4"))), "written by an older version");

  for (const std::string damaged : {std::string("YMRADLT1"), std::string("YMRADLT1\x01\0\0\0\x20\0\0\0")}) {
    store(stem + std::to_string(next + 1), damaged);
    reopen();
    auto r = index_store::load_index(*engine_, "/d", "t", "trigram");
    ASSERT_FALSE(r) << "damaged delta file read";
    EXPECT_TRUE(r.error().is(engine::EngineError::Kind::CorruptEntry)) << r.error().to_string();
  }
}

// A file indexed after its request was answered: its directory's marker is down from the moment
// the indexing is deferred until it has run, so a database closed in between rebuilds its
// indexes from the documents.
TEST_F(BatchedTest, DeferredIndexingKeepsTheMarkerDownUntilItHasRun) {
  config("/d", R"({"indexes":[{"name":"t","type":"trigram"}]})");
  store("/d/a.json", R"({"t":"alpha"})", "application/json");
  EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "0");  // saved at once: the marker raised for the store is down again

  auto plain = [&](const std::string& path, const std::string& text) {
    ASSERT_TRUE(engine::directory_ops::store_file(*engine_, engine::RequestContext::system(), path, bytes(text),
                                                  std::string("application/json"), false));
  };
  auto later = indexing_pipeline::defer(*engine_, "/d/b.json");
  ASSERT_TRUE(later && *later);
  EXPECT_EQ(**later, "/d");
  plain("/d/b.json", R"({"t":"beta"})");
  EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "1");
  indexing_pipeline::run_deferred({*engine_}, "/d/b.json", **later, std::string("application/json"));
  EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "0");
  EXPECT_EQ(index("/d", "t", "trigram")->value_count(), 2u);
  EXPECT_FALSE(indexing_pipeline::defer(*engine_, "/elsewhere/c.json")->has_value());

  // Closed before the deferred run: the reopened database rebuilds the indexes.
  later = indexing_pipeline::defer(*engine_, "/d/c.json");
  plain("/d/c.json", R"({"t":"gamma"})");
  reopen();
  EXPECT_EQ(index("/d", "t", "trigram")->value_count(), 3u);
  EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "0");
}

TEST_F(BatchedTest, StaleIndexesAreRebuiltFromTheDocuments) {
  config("/d", R"({"indexes":[{"name":"t","type":"trigram"},{"name":"n","type":"u64"}]})");
  store("/d/a.json", R"({"t":"alpha","n":1})", "application/json");
  store("/d/b.json", R"({"t":"beta","n":2})", "application/json");
  store("/d/notes.txt", "not json", "text/plain");
  // What a crash leaves: an index file behind the documents and the marker still set.
  FieldIndex empty("t", std::make_unique<TrigramConverter>());
  ASSERT_TRUE(index_store::save_index(*engine_, "/d", empty));
  store("/d/.ymradb-indexes/unsaved", "1");
  reopen();
  auto t = index("/d", "t", "trigram");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->value_count(), 2u);
  EXPECT_EQ(index("/d", "n", "u64")->value_count(), 2u);
  EXPECT_EQ(read("/d/.ymradb-indexes/unsaved"), "0");
}

}  // namespace
}  // namespace ymradb::index

namespace ymradb::index {
namespace {

TEST_F(IndexTest, ConfigurationWrittenAfterFirstLookupTakesEffect) {
  store("/late/.keep", "{}", "application/json");  // looks /late up: no configuration yet
  config("/late", R"({"indexes":[{"name":"t","type":"string"}]})");
  store("/late/a.json", R"({"t":"x"})", "application/json");
  auto ix = index("/late", "t", "string");
  ASSERT_TRUE(ix);
  EXPECT_EQ(ix->value_count(), 1u);
}

}  // namespace
}  // namespace ymradb::index
