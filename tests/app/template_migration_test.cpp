#include "src/app/template_migration.h"

#include <gtest/gtest.h>

#include "src/delivery/template.h"

namespace tessivar::app {
namespace {

using delivery::template_text::upgrade_legacy_placeholders;

TEST(UpgradeLegacyPlaceholders, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"{name}", "{{ name }}"},
      {"a { x } b", "a {{ x }} b"},
      {"{{ name }}", "{{ name }}"},
      {"{{name}} {x}", "{{name}} {{ x }}"},
      {"{   }", "{   }"},
      {"{a{b}", "{a{{ b }}"},
      {"{open", "{open"},
      {"{{ unclosed {x}", "{{ unclosed {x}"},
      {"{\u00a0y\u3000}", "{{ y }}"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(upgrade_legacy_placeholders(in), out) << in;
    EXPECT_EQ(upgrade_legacy_placeholders(out), out) << "stable: " << out;
  }
}

TEST(RewriteEachLiterals, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({{ comments | EACH("- {name}\n") }})", R"({{ comments | EACH("- {{ name }}\n") }})"},
      {R"(EACH(comments, "{x}"))", R"(EACH(comments, "{x}"))"},  // only a literal right after the parenthesis
      {R"(x {a} EACH(  "{a}"  , y) {b})", R"(x {a} EACH(  "{{ a }}"  , y) {b})"},
      {R"(each("{a}"))", R"(each("{a}"))"},
      {R"(EACH("{{ a }}"))", R"(EACH("{{ a }}"))"},
      {R"(EACH("{ }"))", R"(EACH("{ }"))"},
      {R"(EACH("open {a})", R"(EACH("open {{ a }})"},
      {R"(EACH("say \"{q}\""))", R"(EACH("say \"{{ q }}\""))"},
      {R"(EACH("a\rb"))", R"(EACH("a\\rb"))"},
      {"EACH(\"tab\t{x}\")", R"(EACH("tab\t{{ x }}"))"},
      {R"(EACH(list))", R"(EACH(list))"},
      {R"(EACH("x\)", R"(EACH("x\\)"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(rewrite_each_literals(in), out) << in;
    EXPECT_EQ(rewrite_each_literals(out), out) << "stable: " << out;
  }
}

TEST(MigrateDestinationList, CountsChangedFieldsAndSkipsOtherShapes) {
  auto list = nlohmann::json::parse(R"J([
    {"id":"a","pluginConfig":{"template":"EACH(\"{x}\")","subject":"EACH(\"{s}\")"}},
    {"id":"b","pluginConfig":{"template":"EACH(\"{y}\")","subject":"{plain}"}},
    {"id":"c","pluginConfig":"not an object"},
    {"id":"d"},
    {"id":"e","pluginConfig":{"template":5}},
    7
  ])J");
  EXPECT_EQ(migrate_destination_list(list), 3);
  EXPECT_EQ(list[0]["pluginConfig"]["template"], "EACH(\"{{ x }}\")");
  EXPECT_EQ(list[0]["pluginConfig"]["subject"], "EACH(\"{{ s }}\")");
  EXPECT_EQ(list[1]["pluginConfig"]["subject"], "{plain}");
  EXPECT_EQ(migrate_destination_list(list), 0);
  auto not_array = nlohmann::json::parse(R"J({"pluginConfig":{"template":"EACH(\"{x}\")"}})J");
  EXPECT_EQ(migrate_destination_list(not_array), 0);
}

}  // namespace
}  // namespace tessivar::app
