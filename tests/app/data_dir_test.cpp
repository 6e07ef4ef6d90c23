/*
 * Checks how the data directory is chosen from environment variables and how it is created on
 * disk, using a lookup over a fixed map and a scratch folder.
 */
#include "src/app/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "support/folder_sync_probe.h"

namespace tessivar::app {
namespace {

// The lambda keeps its own copy of the map, so the lookup stays valid after this function returns.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// TESSIVAR_DATA_DIR comes first, then XDG_DATA_HOME if absolute, then HOME, and last a relative
// "tessivar".
TEST(DataDirectory, Resolution) {
  EXPECT_EQ(data_directory(env_of({{"TESSIVAR_DATA_DIR", "/x/y"}, {"HOME", "/h"}})), "/x/y");
  EXPECT_EQ(data_directory(env_of({{"TESSIVAR_DATA_DIR", ""}})), "");  // used unchanged, even empty
  EXPECT_EQ(data_directory(env_of({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}})), "/d/tessivar");
  EXPECT_EQ(data_directory(env_of({{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}})), "/h/.local/share/tessivar");
  EXPECT_EQ(data_directory(env_of({})), "tessivar");
  EXPECT_EQ(state_db_path("/d/tessivar"), "/d/tessivar/tessivar.ymradb");
  EXPECT_EQ(state_db_path(""), "tessivar.ymradb");
}

TEST(DataDirectory, CreatedOwnerOnlyWithItsParents) {
  auto base = std::filesystem::temp_directory_path() / ("tessivar-datadir-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  // Clears earlier records so that the count of 1 below belongs to this creation alone.
  tessivar::testing::forget_folder_syncs();
  create_data_directory(base / "a" / "tessivar/");
  // The new folder's name lasts through a power cut only with its parent.
  EXPECT_EQ(tessivar::testing::times_synced(base / "a"), 1);
  struct stat st{};
  ASSERT_EQ(::stat((base / "a" / "tessivar").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing directory is left as it is.
  std::filesystem::permissions(base / "a", std::filesystem::perms(0755));
  // Mode 0755 must survive this call, which would fail if 0700 were applied to existing folders.
  create_data_directory(base / "a");
  ASSERT_EQ(::stat((base / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace tessivar::app
