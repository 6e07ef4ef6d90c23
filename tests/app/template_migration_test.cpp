/*
 * Feeds a destination list through migrate_destination_list, which rewrites single-brace
 * placeholders in place and returns the number of fields changed, then repeats the call on the
 * result to show that it settles.
 */
#include "src/app/template_migration.h"

#include <gtest/gtest.h>

namespace tessivar::app {
namespace {

TEST(MigrateDestinationList, CountsChangedFieldsAndSkipsOtherShapes) {
  auto list = nlohmann::json::parse(R"J([
    {"id":"a","pluginConfig":{"template":"Hi {x}","subject":"{ s }"}},
    {"id":"b","pluginConfig":{"template":"{{ y }}","subject":"{plain}","body":"{not me}"}},
    {"id":"c","pluginConfig":"{not an object}"},
    {"id":"d"},
    {"id":"e","pluginConfig":{"template":5}},
    7
  ])J");
  // Both fields of a and the subject of b give 3; b's template already has double braces, and body
  // is not a migrated field.
  EXPECT_EQ(migrate_destination_list(list), 3);
  EXPECT_EQ(list[0]["pluginConfig"]["template"], "Hi {{ x }}");
  EXPECT_EQ(list[0]["pluginConfig"]["subject"], "{{ s }}");
  EXPECT_EQ(list[1]["pluginConfig"]["template"], "{{ y }}");
  EXPECT_EQ(list[1]["pluginConfig"]["subject"], "{{ plain }}");
  EXPECT_EQ(list[1]["pluginConfig"]["body"], "{not me}");
  EXPECT_EQ(migrate_destination_list(list), 0);  // stable
  // The same shape outside an array is left uncounted.
  auto not_array = nlohmann::json::parse(R"J({"pluginConfig":{"template":"{x}"}})J");
  EXPECT_EQ(migrate_destination_list(not_array), 0);
}

}  // namespace
}  // namespace tessivar::app
