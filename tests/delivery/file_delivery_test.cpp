#include "src/delivery/file_delivery.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "support/folder_sync_probe.h"

namespace tessivar::delivery {
namespace {

// Runs the test body in a fixed time zone.
class FileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(FileNames, ExpandsFromOneLocalReading) {
  const std::int64_t at = 1741941005123;  // 2025-03-14T08:30:05.123Z, 09:30:05 in CET
  const std::pair<const char*, const char*> cases[] = {
      {"{session_id}.png", "s-1.png"},
      {"{date}_{time}_{session_id}_{date}.png", "20250314_093005_s-1_20250314.png"},
      {"{timestamp}.png", "2025-03-14T09:30:05.123+01:00.png"},
      {"{Date}{unknown}{ date }", "{Date}{unknown}{ date }"},
  };
  for (const auto& [tpl, want] : cases) EXPECT_EQ(expand_file_name(tpl, "s-1", at), want) << tpl;
  EXPECT_EQ(expand_file_name("{timestamp}", "s", 1741941005000), "2025-03-14T09:30:05+01:00");
  // The session id is inserted last: placeholder-like text inside it stays.
  EXPECT_EQ(expand_file_name("{session_id}", "{date}", at), "{date}");
}

TEST(SessionIds, TheOneCheck) {
  for (const char* ok : {"session-2025-03-14-09-30-05.123", "a.b", ".", ""}) EXPECT_TRUE(valid_session_id(ok)) << ok;
  for (const char* bad : {"a..b", "x/y", "x\\y", "..", "../x"}) EXPECT_FALSE(valid_session_id(bad)) << bad;
}

// What stands at the final name is replaced by a rename, never written through, and a failed
// write leaves nothing behind.
TEST(ReplaceFile, WhatStandsAtTheName) {
  namespace fs = std::filesystem;
  std::string tpl = (fs::temp_directory_path() / "tvr-replace-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tpl.data());
  auto text = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  std::ofstream(dir / "victim") << "precious";
  fs::create_symlink(dir / "victim", dir / "link.png");
  fs::create_symlink(dir / "missing", dir / "dangling.png");
  std::ofstream(dir / "old.png") << "old";
  fs::create_directories(dir / "folder.png");
  const std::vector<std::uint8_t> png{'n', 'e', 'w'};
  struct Case {
    const char* name;
    int error;  // 0: written
  };
  tessivar::testing::forget_folder_syncs();
  for (const Case c : {Case{"link.png", 0}, Case{"dangling.png", 0}, Case{"old.png", 0}, Case{"new.png", 0},
                       Case{"folder.png", EISDIR}}) {
    auto r = replace_file(dir / c.name, png);
    EXPECT_EQ(r ? 0 : r.error(), c.error) << c.name;
    if (c.error != 0) continue;
    EXPECT_FALSE(fs::is_symlink(dir / c.name)) << c.name;
    EXPECT_EQ(text(dir / c.name), "new") << c.name;
  }
  // Each rename lasts through a power cut only with the folder.
  EXPECT_EQ(tessivar::testing::times_synced(dir), 4);
  EXPECT_EQ(text(dir / "victim"), "precious");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(replace_file(dir / "", png).error(), EISDIR);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 6u);  // no temporary file stays
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessivar::delivery
