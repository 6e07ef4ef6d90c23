/*
 * Two tables drive parse_plugin_url: one pairs malformed text with the error it must give, the
 * other pairs accepted text with the id, mode and parameters read from it. Each row's text is
 * added to its failure message, so a broken row names itself.
 */
#include <gtest/gtest.h>

#include "src/plugin_host/url_arg.h"

using namespace tessivar::plugin_host;

TEST(PluginUrl, ParseFailures) {
  const std::pair<const char*, PluginUrlError> cases[] = {
      {"plugin:/x/m", PluginUrlError::MissingScheme},  {"plugin://", PluginUrlError::MissingId},
      {"plugin:///m", PluginUrlError::MissingId},      {"plugin://x", PluginUrlError::MissingMode},
      {"plugin://x?a=b", PluginUrlError::MissingMode}, {"plugin://x/", PluginUrlError::TrailingSlash},
      {"plugin://x/?a=b", PluginUrlError::TrailingSlash}, {"plugin://x/a/b", PluginUrlError::TrailingSlash},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_plugin_url(text);
    // error() may only be read from a result without a value, so this has to stop the test rather
    // than carry on.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
  EXPECT_EQ(to_string(PluginUrlError::MissingId), "URL is missing a plugin id (expected plugin://<id>/<mode>)");
}

TEST(PluginUrl, IdModeAndParams) {
  struct Case {
    const char* text;
    std::string id, mode;
    std::map<std::string, std::string> params;
  };
  // In "a=1&&a=2&b" the empty piece is skipped, the later a wins and b gets an empty value.
  // Escapes are decoded in parameters but not in the id: %41 becomes A, while %zz and %FF stay as
  // written because they do not decode to UTF-8.
  const Case cases[] = {
      {"plugin://a?b/c", "a?b", "c", {}},
      {"plugin://x/m?", "x", "m", {}},
      {"plugin://x/m?a=1&&a=2&b", "x", "m", {{"a", "2"}, {"b", ""}}},
      {"plugin://x/m?k=a=b", "x", "m", {{"k", "a=b"}}},
      {"plugin://x/m?%41=%zz+1", "x", "m", {{"A", "%zz+1"}}},
      {"plugin://x/m?a=%FF", "x", "m", {{"a", "%FF"}}},
      {"plugin://x%2Fy/m", "x%2Fy", "m", {}},
      {"plugin://org.ymra.tessivar.claude/mcp?channel=c%20d%C3%BC", "org.ymra.tessivar.claude", "mcp",
       {{"channel", "c d\xC3\xBC"}}},
  };
  for (const auto& c : cases) {
    auto r = parse_plugin_url(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->plugin_id, c.id) << c.text;
    EXPECT_EQ(r->mode, c.mode) << c.text;
    EXPECT_EQ(r->params, c.params) << c.text;
  }
}
