#include "src/delivery/file_delivery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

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

}  // namespace
}  // namespace tessivar::delivery
