/*
 * Checks the start-up steps that work on an open state database: writing the session index
 * configuration, installing the built-in plugins, clearing process records of an earlier run and
 * migrating destination templates. Each database test seeds documents through the fixture, runs a
 * step, then compares the stored text and the captured log lines. Several steps run twice on one
 * database, because what a later start leaves alone matters as much as what the first one writes.
 */
#include "src/app/bootstrap.h"

#include <set>

#include "src/embedded/static_files.h"
#include "tests/app/store/store_fixture.h"
#include "ymradb/util/log.h"

namespace tessivar::app {
namespace {

using nlohmann::json;
using Bootstrap = testing::StateDbTest;

TEST_F(Bootstrap, SessionIndexConfigWrittenOnceThenUnchanged) {
  auto db = open();
  ymradb::log::Capture logs;
  ASSERT_TRUE(bootstrap_session_indexes(db));
  EXPECT_TRUE(logs.contains("session index config updated — ymradb will reindex in background", "tessivar::api"));
  // The raw text is compared here, since a parsed value would hide the member order and the
  // two-space indent.
  const auto stored = text(db, "/sessions/.ymradb-config/indexes.json");
  EXPECT_TRUE(stored.starts_with("{\n  \"glob\": \"*/session.json\",\n  \"indexes\": [\n    {\n      \"name\": \"id\",\n"))
      << stored;
  EXPECT_EQ(store::read_json(db, "/sessions/.ymradb-config/indexes.json")->at("indexes").size(), 7u);

  logs.clear();
  ASSERT_TRUE(bootstrap_session_indexes(db));
  EXPECT_TRUE(logs.contains("session index config unchanged"));
  EXPECT_FALSE(logs.contains("updated"));

  // Same value, other key order and spacing: unchanged. A reordered index list: rewritten.
  put_text(db, "/sessions/.ymradb-config/indexes.json", session_index_config().dump());
  // The "unchanged" line of the run before is still captured; left there, it would satisfy the
  // next check by itself.
  logs.clear();
  ASSERT_TRUE(bootstrap_session_indexes(db));
  EXPECT_TRUE(logs.contains("session index config unchanged"));
  auto reordered = session_index_config();
  // Order counts in a JSON array but not among the members of an object, so swapping the first two
  // indexes is a real difference and the standard order is written back.
  std::swap(reordered["indexes"][0], reordered["indexes"][1]);
  ASSERT_TRUE(store::put_json(db, "/sessions/.ymradb-config/indexes.json", reordered));
  logs.clear();
  ASSERT_TRUE(bootstrap_session_indexes(db));
  EXPECT_TRUE(logs.contains("session index config updated"));
  EXPECT_EQ(store::read_json(db, "/sessions/.ymradb-config/indexes.json"), session_index_config());
}

TEST_F(Bootstrap, BuiltinPluginsInstalledAtEveryStart) {
  auto db = open();
  for (int start = 0; start < 2; ++start) {
    // A new capture for each start counts its lines alone: three in a fixed order, also on the
    // second pass, when the plugins are already stored.
    ymradb::log::Capture logs;
    install_builtin_plugins(db);
    auto lines = logs.find("built-in plugin installed: internal/", "tessivar::api");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "built-in plugin installed: internal/org.ymra.tessivar.email");
    EXPECT_EQ(lines[1].message, "built-in plugin installed: internal/org.ymra.tessivar.ymradb");
    EXPECT_EQ(lines[2].message, "built-in plugin installed: internal/org.ymra.tessivar.file");
  }
  for (const auto& p : builtin_plugins()) {
    EXPECT_NE(p.module.find("export function setup"), std::string_view::npos) << p.id;
    EXPECT_EQ(text(db, "/plugins/internal/" + std::string(p.id) + "/index.mjs"), p.module);
  }
}

// A page under builtin-plugins/ without its row is never installed; a row without its page
// installs an empty module.
TEST(BuiltinPlugins, EveryBuiltInTypeHasItsPageAndEveryPageItsType) {
  std::set<std::string> pages;
  for (const auto& entry : static_files::entries()) {
    std::string_view path = entry.path;
    // The prefix has 16 characters and "/index.mjs" has 10, so
    // "builtin-plugins/org.ymra.tessivar.file/index.mjs" is cut down to "org.ymra.tessivar.file",
    // the form in which the plugin rows hold their id.
    if (path.starts_with("builtin-plugins/") && path.ends_with("/index.mjs"))
      pages.insert(std::string(path.substr(16, path.size() - 16 - 10)));
  }
  std::set<std::string> built_in;
  for (const auto& p : builtin_plugins()) {
    built_in.insert(std::string(p.id));
    EXPECT_FALSE(p.module.empty()) << p.id;
  }
  EXPECT_EQ(built_in, pages);
}

TEST_F(Bootstrap, OrphanRecordsAreReportedAndCleared) {
  auto db = open();
  {
    ymradb::log::Capture logs;
    recover_orphan_processes(db);  // missing: nothing at all
    put_text(db, "/processes/active.json", "[]");
    recover_orphan_processes(db);
    EXPECT_TRUE(logs.records().empty());
  }
  // The second record lacks mode and plugin_id and has a fraction in its time. Both forms must
  // parse for the count of 2 to be reached.
  put_text(db, "/processes/active.json",
           R"([{"id":"a","pid":11,"pgid":11,"kind":"claude","mode":"mcp","plugin_id":"x","spawned_at":"2026-05-13T23:23:00Z"},
               {"id":"b","pid":22,"pgid":22,"kind":"generic","spawned_at":"2026-05-13T23:23:00.120Z"}])");
  ymradb::log::Capture logs;
  recover_orphan_processes(db);
  EXPECT_TRUE(logs.contains("[orphan-recovery] 2 candidate(s) from previous lifecycle", "tessivar::processes"));
  auto warns = logs.find("[orphan-recovery] platform doesn't support pgid reap; leaving pid ");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0].message, "[orphan-recovery] platform doesn't support pgid reap; leaving pid 11 (claude)");
  EXPECT_EQ(warns[1].message, "[orphan-recovery] platform doesn't support pgid reap; leaving pid 22 (generic)");
  // The list is emptied although both processes were left running, so the next start does not
  // report them again.
  EXPECT_EQ(text(db, "/processes/active.json"), "[]");

  // Valid JSON of the wrong shape is reported as corrupt and kept as it is, unlike a readable
  // list, which is cleared.
  put_text(db, "/processes/active.json", R"({"not":"a list"})");
  logs.clear();
  recover_orphan_processes(db);
  EXPECT_TRUE(logs.contains("corrupt JSON at /processes/active.json: "));
  EXPECT_EQ(text(db, "/processes/active.json"), R"({"not":"a list"})");
}

TEST_F(Bootstrap, TemplateMigrationRunsOncePerDatabase) {
  auto db = open();
  const std::string original = R"J([
 {"id":"a","name":"A","pluginID":"org.ymra.tessivar.email","enabled":true,"extra":1,
  "pluginConfig":{"template":"Hi {name}: {{ comments >> EACH(\"- {text}\") }}","subject":"{ s }"}},
 {"id":"b","name":"B","pluginID":"org.ymra.tessivar.file","enabled":false,
  "pluginConfig":{"template":"{{ sessionID }}.png"}}
])J";
  put_text(db, "/config/destinations.json", original);
  ymradb::log::Capture logs;
  ASSERT_TRUE(migrate_destination_templates(db));
  // The count is of fields, not destinations. Both belong to "a": {name} becomes {{ name }} and {
  // s } becomes {{ s }}. The {text} inside the EACH expression stays single, and the template of
  // "b" already has double braces, so it is not counted.
  EXPECT_TRUE(logs.contains("[template] migrated 2 destination template field(s) to {{ field }} syntax",
                            "tessivar::template"));
  auto migrated = store::read_json(db, "/config/destinations.json").value();
  EXPECT_EQ(migrated[0]["pluginConfig"]["template"], "Hi {{ name }}: {{ comments >> EACH(\"- {text}\") }}");
  EXPECT_EQ(migrated[0]["pluginConfig"]["subject"], "{{ s }}");
  EXPECT_EQ(migrated[0]["extra"], 1);  // a generic value: other keys stay
  const auto migrated_text = text(db, "/config/destinations.json");
  EXPECT_LT(migrated_text.find("\"enabled\""), migrated_text.find("\"id\""));  // sorted members

  // Templates written after the migration are never rewritten: a literal JSON body stays.
  const std::string later = R"([{"id":"c","pluginConfig":{"template":"{\"a\": 1} {x}"}}])";
  put_text(db, "/config/destinations.json", later);
  logs.clear();
  // The earlier run decides here, not the look of the text: {x} has the old form and would become
  // {{ x }} if the migration ran again.
  ASSERT_TRUE(migrate_destination_templates(db));
  EXPECT_FALSE(logs.contains("[template]"));
  EXPECT_EQ(text(db, "/config/destinations.json"), later);
}

TEST_F(Bootstrap, TemplateMigrationOnAFreshDatabaseOnlyLeavesItsMarker) {
  auto db = open();
  ASSERT_TRUE(migrate_destination_templates(db));
  // The missing file is not created, yet the run counts as done. That is why the {x} stored next
  // keeps its single braces.
  EXPECT_FALSE(store::read_json(db, "/config/destinations.json"));
  const std::string later = R"([{"id":"c","pluginConfig":{"subject":"{x}"}}])";
  put_text(db, "/config/destinations.json", later);
  ASSERT_TRUE(migrate_destination_templates(db));
  EXPECT_EQ(text(db, "/config/destinations.json"), later);
}

}  // namespace
}  // namespace tessivar::app
