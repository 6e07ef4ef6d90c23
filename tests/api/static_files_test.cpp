/*
 * Checks the table of built-in web files and the routes that serve it, both against the files in
 * the source tree. The table tests call the lookup functions directly, comparing paths, bytes,
 * order and content types. The route tests then fetch the same files over HTTP from a test server,
 * adding what only a request has: page choice by query, percent-decoding, cache headers and error
 * answers. A web file added, removed or edited on disk without the table following makes the first
 * test fail.
 */
#include "src/api/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_server.h"

namespace fs = std::filesystem;
namespace sf = tessivar::static_files;

namespace {

// Binary mode keeps line endings as they are, which a byte comparison needs. A file that cannot be
// opened reads as an empty string, not as an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const fs::path kWebRoot = fs::path(TESSIVAR_SOURCE_DIR) / "static";

TEST(StaticTable, HoldsEveryWebFileByteForByteInPathOrder) {
  std::vector<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(kWebRoot))
    if (e.is_regular_file()) on_disk.push_back(fs::relative(e.path(), kWebRoot).generic_string());
  // Directory iteration has no set order, so the paths are sorted before they are compared with
  // the table index by index.
  std::sort(on_disk.begin(), on_disk.end());

  auto table = sf::entries();
  // Must stop the test on a mismatch, because the loop below uses the table's index on the disk
  // list.
  ASSERT_EQ(table.size(), on_disk.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].path, on_disk[i]);
    EXPECT_TRUE(table[i].bytes == read_file(kWebRoot / on_disk[i])) << on_disk[i];
    if (i > 0) {
      // Strictly less, so a path listed twice fails as well as one out of order.
      EXPECT_LT(table[i - 1].path, table[i].path);
    }
  }
  // The served paths, the shared form helpers of the built-in destinations, the client page's
  // view, session-action, destination and element-helper modules, the shared destination store,
  // and the mark-up canvas's modules under components/canvas/.
  EXPECT_EQ(table.size(), 105u);
  EXPECT_EQ(sf::lookup("favicon.png")->bytes, sf::lookup("icons/icon.png")->bytes);
}

// Backslashes are the only thing evened out. Case, a leading slash, a missing suffix and dot
// segments all make a miss, as do the empty path and a bare directory.
TEST(StaticTable, LookupIsExactAfterReadingBackslashesAsSlashes) {
  EXPECT_TRUE(sf::lookup("shared\\styles\\tokens.css"));
  EXPECT_EQ(sf::lookup("shared\\styles\\tokens.css")->path, "shared/styles/tokens.css");
  for (const char* miss : {"Index.html", "/index.html", "components/tessivar-app", "./index.html",
                           "shared/../index.html", "", "components/"})
    EXPECT_FALSE(sf::lookup(miss)) << miss;
}

TEST(StaticTable, ContentTypeBySuffix) {
  // Suffixes match by exact case and in full, so "a.PNG" and "a.htm" get the same fallback type as
  // a name without a suffix.
  const std::pair<const char*, const char*> cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.js", "application/javascript; charset=utf-8"},
      {"a.mjs", "application/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.ico", "image/x-icon"},
      {"a.woff2", "font/woff2"},
      {"a.woff", "font/woff"},
      {"a.md", "application/octet-stream"},
      {"a.htm", "application/octet-stream"},
      {"a.PNG", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(sf::content_type_for(path), type) << path;
}

// GoogleTest builds the fixture anew for each test, so every test talks to its own server.
struct StaticRoutes : ::testing::Test {
  test_http::TestServer server;
};

TEST_F(StaticRoutes, RootPicksThePageByTheOverlayParameter) {
  const auto overlay = read_file(kWebRoot / "index.html");
  const auto client = read_file(kWebRoot / "client.html");
  // The overlay page needs the value 1 or true in lower case, compared after percent-decoding:
  // %74rue becomes true. Repeating an unrelated parameter is harmless, while a repeated overlay is
  // refused below.
  const std::pair<const char*, const std::string*> cases[] = {
      {"/?overlay=1", &overlay},   {"/?overlay=true", &overlay}, {"/?overlay=0", &client},
      {"/?overlay=", &client},     {"/?overlay=TRUE", &client},  {"/", &client},
      {"/?other=1&overlay=1", &overlay}, {"/?overlay=%74rue", &overlay}, {"/?x=1&x=2", &client},
  };
  for (const auto& [target, page] : cases) {
    auto a = server.get(target);
    EXPECT_EQ(a.status, 200) << target;
    EXPECT_TRUE(a.body == *page) << target;
    EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8") << target;
    // Pages served by these routes carry no cache header, unlike the same file under /static/,
    // which is sent with no-cache.
    EXPECT_FALSE(a.header("cache-control")) << target;
  }
  auto dup = server.get("/?overlay=1&overlay=1");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body, "Failed to deserialize query string: duplicate field `overlay`");
}

TEST_F(StaticRoutes, PagesAndStaticFiles) {
  auto overlay = server.get("/overlay");
  auto same = server.get("/static/index.html");
  EXPECT_EQ(overlay.status, 200);
  EXPECT_FALSE(overlay.header("cache-control"));
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.header("cache-control"), "no-cache");
  EXPECT_EQ(same.body, overlay.body);
  EXPECT_EQ(server.get("/client").body, read_file(kWebRoot / "client.html"));

  // %5C decodes to a backslash, which the lookup then reads as a slash, so this request passes
  // through both steps.
  auto css = server.get("/static/shared%5Cstyles%5Ctokens.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.body, read_file(kWebRoot / "shared/styles/tokens.css"));

  EXPECT_EQ(server.get("/static/shared/README.md").header("content-type"), "application/octet-stream");
  EXPECT_EQ(server.get("/static/builtin-plugins/org.ymra.tessivar.file/index.mjs").header("content-type"),
            "application/javascript; charset=utf-8");
  auto icon = server.get("/static/favicon.png");
  EXPECT_EQ(icon.header("content-type"), "image/png");
  EXPECT_EQ(icon.body, server.get("/static/icons/icon.png").body);
}

TEST_F(StaticRoutes, MissesAndBadPaths) {
  for (const char* target : {"/static/Index.html", "/static/components/tessivar-app", "/static/nothing"}) {
    auto a = server.get(target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body, "not found") << target;
    EXPECT_FALSE(a.header("content-type")) << target;
  }
  // %FF decodes to a byte that is not valid UTF-8, so the path is refused as malformed before it
  // can count as a miss.
  auto bad = server.get("/static/%FF.js");
  EXPECT_EQ(bad.status, 400);
  auto head = test_http::exchange(server.port, "HEAD", "/static/index.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

}  // namespace
