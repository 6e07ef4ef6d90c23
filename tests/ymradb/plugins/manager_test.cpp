/*
 * Tests the manager that loads plug-in records from the database, compiles their modules and runs
 * them, and then the indexing that relies on it. Records are ordinary JSON documents, written by
 * put() under the path the manager derives from the plug-in's name. The first tests check reading
 * of records, error texts, metrics and limits. The later ones store a folder's index configuration
 * first and a document after it, then load the saved index or the parsing log to see what the
 * plug-in contributed.
 */
#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "ymradb/index/index_store.h"
#include "ymradb/plugins/plugin_manager.h"
#include "ymradb/util/log.h"
#include "ymradb/util/metrics.h"

namespace ymradb::plugins {
namespace {

using testing::text;
using testing::view;

// Writes the bytes as a JSON array of numbers. The cast keeps them between 0 and 255: where char
// is signed, 0xFF would otherwise be written as -1.
std::string byte_array(const std::string& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i)
    out += (i ? "," : "") + std::to_string(static_cast<unsigned char>(bytes[i]));
  return out + "]";
}

// A stored record; `extra` is spliced in before the closing brace.
std::string record(const std::string& module, const std::string& type = "wasm", const std::string& extra = "") {
  // The extra text has to begin with a comma, since it directly follows the last field.
  return R"({"plugin_id":"p","name":"P","path":"x","plugin_type":")" + type + R"(","wasm_bytes":)" + byte_array(module) +
         R"(,"created_at":"2024-01-02T03:04:05Z")" + extra + "}";
}

// Answers a fixed document, whatever its input (kept above the input, which is written at 0).
const std::string kConstantWat = R"((module (memory (export "memory") 1)
  (data (i32.const 1024) "{\"text\":\"parsed by the plug-in\",\"metadata\":{\"pages\":1}}")
  (func (export "handle") (param i32 i32) (result i64) (i64.const 0x0000040000000037))))";

class Manager : public engine::testing::TreeTest {
 protected:
  // Nothing is checked when a record is written, so malformed ones can be stored and show their
  // error on reading or invocation.
  void put(const std::string& plugin_path, const std::string& document) {
    store(PluginManager::document_path(plugin_path), document, "application/json");
  }
  std::uint64_t errors(const char* type) {
    return metrics::counter("ymradb_plugin_errors_total", {{"error_type", type}});
  }
  std::uint64_t invocations() { return metrics::counter("ymradb_plugin_invocations_total"); }
};

TEST_F(Manager, RecordsPathsAndChecksums) {
  // Slashes become "::", which keeps a record a single file in the plug-in folder. A leading slash
  // is kept that way too, so "parsers/pdf" and "/parsers/pdf" are two different plug-ins.
  EXPECT_EQ(PluginManager::document_path("parsers/pdf"), "/.ymradb-system/plugins/parsers::pdf");
  EXPECT_EQ(PluginManager::document_path("/parsers/pdf"), "/.ymradb-system/plugins/::parsers::pdf");
  PluginManager manager(*engine_);
  // Fields the record type does not know, here "$v" and "other", do not stop it from being read.
  put("a/b/c", record(testing::kEchoWasm, "wasm", R"(,"$v":3,"other":{"x":1})"));
  EXPECT_TRUE(engine::directory_ops::read_file(*engine_, "/.ymradb-system/plugins/a::b::c"));
  auto r = manager.get_plugin("a/b/c");
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error().message());
  // The stored document has neither a checksum nor an update time, so both are filled in on
  // reading. The checksum is the 7 characters of "blake3:" and 64 more.
  EXPECT_TRUE((*r)->checksum.starts_with("blake3:"));
  EXPECT_EQ((*r)->checksum.size(), 7u + 64u);
  EXPECT_FALSE((*r)->updated_at.empty());
  EXPECT_EQ((*r)->wasm_bytes.size(), testing::kEchoWasm.size());
  put("kept", record(testing::kEchoWasm, "wasm", R"(,"checksum":"blake3:wrong","version":null,"author":"me")"));
  // A checksum that the record already has is returned as stored, not computed again.
  EXPECT_EQ((*manager.get_plugin("kept"))->checksum, "blake3:wrong");
  EXPECT_TRUE(manager.invoke_wasm_plugin("kept", view("still runs")));

  // A missing record is a successful read with no value, unlike the unreadable ones below, which
  // are errors.
  EXPECT_FALSE(*manager.get_plugin("missing"));
  // Each entry pairs a document with the start of its error after the common prefix. The array
  // form gives the fields by position, and five elements stop short of the required creation time.
  // 256 is the first number that does not fit a byte.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"plugin_id":"p","name":"P","path":"x","plugin_type":"wasm","wasm_bytes":[]})", "missing field `created_at`"},
      {R"({"plugin_id":"p","plugin_id":"q"})", "duplicate field `plugin_id`"},
      {record("", "lua"), "unknown variant `lua`, expected one of `wasm`, `native`, `rule`"},
      {R"(["p","P","x","wasm",[]])", "invalid length 5, expected struct PluginRecord with 10 elements"},
      {R"({"plugin_id":"p","name":"P","path":"x","plugin_type":"wasm","wasm_bytes":[256],"created_at":"2024-01-02T03:04:05Z"})",
       "invalid value: integer `256`, expected u8"},
      {record("") + " x", "trailing characters"},
  };
  for (const auto& [doc, want] : bad) {
    put("bad", doc);
    auto b = manager.get_plugin("bad");
    ASSERT_FALSE(b) << doc;
    EXPECT_TRUE(b.error().message().starts_with("storage error: deserialization failed: " + want)) << b.error().message();
  }
  // Six elements reach as far as the creation time, so the remaining fields may be left out. A
  // time with an offset is accepted as well as one in UTC.
  put("array", R"(["p","P","x","wasm",[0,97,115,109],"2024-01-02T03:04:05+01:00"])");
  EXPECT_TRUE(*manager.get_plugin("array"));
}

TEST_F(Manager, InvocationsErrorsAndMetrics) {
  PluginManager manager(*engine_);
  put("echo", record(testing::kEchoWat));
  put("native", record(testing::kEchoWat, "native"));
  put("broken", record("(module"));
  put("trap", record(R"((module (func (export "handle") (param i32 i32) (result i64) unreachable)))"));

  log::Capture capture;
  // Metrics are shared by the whole process, so the checks compare against the values found here
  // and not against zero.
  const auto calls0 = invocations(), load0 = errors("load_failed"), exec0 = errors("execution_failed");
  const auto seconds0 = metrics::histogram("ymradb_plugin_duration_seconds").count;

  auto out = manager.invoke_wasm_plugin("echo", view("ping"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(text(*out), "ping");
  EXPECT_EQ(manager.invoke_wasm_plugin("nothing", view("x")).error().message(), "plugin not found: nothing");
  EXPECT_EQ(manager.invoke_wasm_plugin("native", view("x")).error().message(),
            "invalid plugin: plugin at 'native' is not a WASM plugin");
  EXPECT_EQ(invocations(), calls0 + 1);  // refusals before loading count nothing

  for (int i = 0; i < 2; ++i) {  // a module that does not compile is compiled (and counted) again
    auto e = manager.invoke_wasm_plugin("broken", view("x"));
    EXPECT_TRUE(e.error().message().starts_with("plugin execution failed: failed to load WASM module: failed to compile WASM module: "))
        << e.error().message();
  }
  // Both attempts count as load failures and neither as an invocation, because the module did not
  // get as far as running.
  EXPECT_EQ(errors("load_failed"), load0 + 2);
  EXPECT_EQ(invocations(), calls0 + 1);

  auto trapped = manager.invoke_wasm_plugin("trap", view("x"));
  EXPECT_TRUE(trapped.error().message().starts_with("plugin execution failed: WASM execution failed: WASM execution trapped: "))
      << trapped.error().message();
  EXPECT_EQ(errors("execution_failed"), exec0 + 1);
  // A module that traps has been loaded and run, so it counts as an invocation and adds a
  // duration. With the successful "echo" that makes two of each.
  EXPECT_EQ(invocations(), calls0 + 2);
  EXPECT_EQ(metrics::histogram("ymradb_plugin_duration_seconds").count, seconds0 + 2);
  EXPECT_TRUE(capture.contains("Failed to load WASM module", "ymradb::plugins::plugin_manager"));
  EXPECT_TRUE(capture.contains("WASM execution failed", "ymradb::plugins::plugin_manager"));
  EXPECT_EQ(capture.find("Plugin invoked", "ymradb::plugins::plugin_manager").size(), 2u);

  // The first module compiled under a path keeps running when the stored bytes change; a
  // changed type or a removed record is seen at once.
  put("echo", record(R"((module (func (export "handle") (param i32 i32) (result i64) (i64.const 0))))"));
  EXPECT_EQ(text(*manager.invoke_wasm_plugin("echo", view("pong"))), "pong");
  // A new manager has compiled nothing yet, so it picks up the replaced module, whose result of 0
  // means an empty output.
  EXPECT_EQ(text(*PluginManager(*engine_).invoke_wasm_plugin("echo", view("pong"))), "");
  // The record is read again on each invocation, so the new type is refused although this manager
  // still holds the compiled module.
  put("echo", record(testing::kEchoWat, "rule"));
  EXPECT_EQ(manager.invoke_wasm_plugin("echo", view("x")).error().message(), "invalid plugin: plugin at 'echo' is not a WASM plugin");
}

TEST_F(Manager, ParserRunsUseTheirOwnLimits) {
  PluginManager manager(*engine_);
  put("spin", record(R"((module (func (export "handle") (param i32 i32) (result i64) (loop $l (br $l)) (i64.const 0))))"));
  // The loop has no exit, so the call can return just because parser runs have a fuel limit as
  // well.
  EXPECT_EQ(plugin_manager::invoke_parser_plugin(manager, "spin", view("x"), 1 << 20).error().message(),
            "plugin execution failed: WASM execution failed: fuel limit exceeded (execution too long)");
  put("echo", record(testing::kEchoWat));
  // The limit of 1 << 20 bytes would hold 70000, but this module uses the host memory, which
  // begins with one page of 65536 bytes.
  EXPECT_EQ(plugin_manager::invoke_parser_plugin(manager, "echo", view(std::string(70000, 'a')), 1 << 20).error().message(),
            "plugin execution failed: WASM execution failed: memory limit exceeded");
  EXPECT_EQ(plugin_manager::invoke_parser_plugin(manager, "none", view("x"), 1 << 20).error().message(),
            "plugin not found: none");
}

class ParserPlugins : public Manager {
 protected:
  void SetUp() override {
    Manager::SetUp();
    // With no minimum number of changes, the index files are saved as documents are stored.
    // values() reads those saved files, so a delayed save would look like an empty index.
    index::index_store::set_save_policy(*engine_, index::SavePolicy{.min_changes = 0});
  }
  // Returns 0 for an index that is missing, cannot be loaded or holds nothing, so a test expecting
  // 0 does not tell these apart.
  std::size_t values(const std::string& dir, const std::string& field, const std::string& type) {
    auto r = index::index_store::load_index(*engine_, dir, field, type);
    return r && *r ? (*r)->value_count() : 0;
  }
  // Returns an empty string while the folder has no log, which lets it serve in failure messages
  // too.
  std::string log_of(const std::string& dir) {
    auto b = engine::directory_ops::read_file(*engine_, dir + "/.ymradb-logs/system/parsing.log");
    return b ? text(*b) : "";
  }
};

TEST_F(ParserPlugins, ConfiguredParserFeedsTheIndex) {
  // The constant module returns offset 0x400, or 1024, and length 0x37, or 55, which is exactly
  // the JSON text placed there.
  put("/parsers/constant", record(kConstantWat));
  store("/docs/.ymradb-config/indexes.json",
        R"({"logging":true,"parser":"/parsers/constant","indexes":[{"name":"text","type":"trigram"},{"name":"pages","type":"u32","source":["metadata","pages"]}]})",
        "application/json");
  // The file holds three bytes that are not JSON, so whatever is indexed has come from the
  // plug-in. "text" is found under its own name, while "pages" follows the configured path through
  // "metadata".
  store("/docs/report.bin", std::string("\x01\x02\x03", 3), "application/octet-stream");
  EXPECT_EQ(values("/docs", "text", "trigram"), 1u) << log_of("/docs");
  EXPECT_EQ(values("/docs", "pages", "u32"), 1u);

  // The parser sees the envelope: an echoing parser's output is the envelope itself.
  put("/parsers/echo", record(testing::kEchoWasm));
  store("/env/.ymradb-config/indexes.json",
        R"({"logging":true,"parser":"/parsers/echo","indexes":[{"name":"filename","type":"string","source":["meta","filename"]},{"name":"data","type":"string"}]})",
        "application/json");
  store("/env/a.txt", "hi", "text/plain");
  auto meta = index::index_store::load_index(*engine_, "/env", "filename", "string");
  ASSERT_TRUE(meta && *meta) << log_of("/env");
  // Index entries are filed under a hash of the document's path, so the test has to compute it
  // with the algorithm of this database.
  const auto key = *engine::directory_ops::file_path_hash("/env/a.txt", engine_->hash_algorithm());
  ASSERT_TRUE((*meta)->values_of(key));
  EXPECT_EQ(text((*meta)->values_of(key)->front()), "a.txt");
  auto data = index::index_store::load_index(*engine_, "/env", "data", "string");
  // The envelope carries the content as base64: "hi" arrives as "aGk=".
  EXPECT_EQ(text((*data)->values_of(key)->front()), "aGk=");
}

TEST_F(ParserPlugins, ParserFailuresAreLogged) {
  // Returns 3 bytes from offset 512, the text "[1]". That is valid JSON but an array, and a parser
  // has to return an object.
  put("/parsers/text", record(R"((module (memory (export "memory") 1) (data (i32.const 512) "[1]")
    (func (export "handle") (param i32 i32) (result i64) (i64.const 0x0000020000000003))))"));
  // Logging is switched on in the configuration because the checks read the folder's parsing log.
  store("/a/.ymradb-config/indexes.json", R"({"logging":true,"parser":"/parsers/text","indexes":[{"name":"t","type":"trigram"}]})",
        "application/json");
  store("/a/x.txt", "x", "text/plain");
  EXPECT_NE(log_of("/a").find("parser '/parsers/text' failed for /a/x.txt: JSON parse error: Parser must return a JSON object\n"),
            std::string::npos)
      << log_of("/a");
  store("/b/.ymradb-config/indexes.json", R"({"logging":true,"parser":"/parsers/none","indexes":[{"name":"t","type":"trigram"}]})",
        "application/json");
  store("/b/x.txt", "x", "text/plain");
  EXPECT_NE(log_of("/b").find("parser '/parsers/none' failed for /b/x.txt: Not found: Parser '/parsers/none' failed: "
                              "plugin not found: /parsers/none\n"),
            std::string::npos)
      << log_of("/b");
  // When the parser cannot be found, the document adds nothing to the index.
  EXPECT_EQ(values("/b", "t", "trigram"), 0u);
}

TEST_F(ParserPlugins, MapperPluginGivesOneRawValue) {
  // The mapper answers the bytes "mapped" whatever it is given (kept above its input).
  put("/mappers/m", record(R"((module (memory (export "memory") 1) (data (i32.const 512) "mapped")
    (func (export "handle") (param i32 i32) (result i64) (i64.const 0x0000020000000006))))"));
  store("/m/.ymradb-config/indexes.json",
        R"({"indexes":[{"name":"mapped","type":"string","source":{"plugin":"/mappers/m","args":{"k":1}}}]})", "application/json");
  // The result offset 0x200 and length 6 select the bytes "mapped". They are not valid JSON, so
  // the check below shows that a mapper's output becomes the index value as it is, without
  // parsing.
  store("/m/doc.json", R"({"a":1})", "application/json");
  auto idx = index::index_store::load_index(*engine_, "/m", "mapped", "string");
  ASSERT_TRUE(idx && *idx);
  const auto key = *engine::directory_ops::file_path_hash("/m/doc.json", engine_->hash_algorithm());
  ASSERT_TRUE((*idx)->values_of(key));
  EXPECT_EQ(text((*idx)->values_of(key)->front()), "mapped");
}

}  // namespace
}  // namespace ymradb::plugins
