/*
 * Checks how a filter string sets levels per log target, and what a capture records. The filter
 * outlives a single call and is shared by the loggers, so each test sets its own before it looks
 * at levels or lines.
 */
#include "ymradb/util/log.h"

#include <gtest/gtest.h>

using namespace ymradb;

TEST(Log, FilterDirectivesPickMostSpecificTarget) {
  ASSERT_TRUE(log::set_filter("warn,ymradb::engine=debug,ymradb::engine::kv_expand=error"));
  EXPECT_EQ(log::get("tessivar::api")->level(), spdlog::level::warn);
  EXPECT_EQ(log::get("ymradb::engine::storage_engine")->level(), spdlog::level::debug);
  EXPECT_EQ(log::get("ymradb::engine::kv_expand")->level(), spdlog::level::err);
  // A prefix only matches on a module boundary.
  EXPECT_EQ(log::get("ymradb::engineering")->level(), spdlog::level::warn);
  // An unknown level name rejects the filter, and the levels set before stay in force.
  EXPECT_FALSE(log::set_filter("ymradb=loud"));
  EXPECT_EQ(log::get("tessivar::api")->level(), spdlog::level::warn);
  // A new filter replaces the old one whole: kv_expand goes from error to info.
  ASSERT_TRUE(log::set_filter("info"));
  EXPECT_EQ(log::get("ymradb::engine::kv_expand")->level(), spdlog::level::info);
}

TEST(Log, CaptureSeesLinesAtOrAboveTheLevel) {
  ASSERT_TRUE(log::set_filter("info"));
  log::Capture cap;
  auto lg = log::get("ymradb::engine::storage_engine");
  lg->debug("hidden");
  lg->warn("Corrupt or missing hot tail");
  EXPECT_FALSE(cap.contains("hidden"));
  auto found = cap.find("hot tail", "ymradb::engine");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, spdlog::level::warn);
  EXPECT_EQ(found[0].target, "ymradb::engine::storage_engine");
}
