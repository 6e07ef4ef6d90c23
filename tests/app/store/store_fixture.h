/*
 * Gives each test a folder of its own and short helpers to open a state database there, seed raw
 * text and read it back. The folder exists before the test body runs, but a database is opened
 * only when the test calls open().
 */
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "src/app/state_db.h"

namespace tessivar::testing {

// A fresh state database in its own temporary folder.
class StateDbTest : public ::testing::Test {
 protected:
  StateDbTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("tessivar-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id and test name may have left.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~StateDbTest() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path db_path() const { return dir_ / "tessivar.ymradb"; }
  store::Db open() {
    auto db = store::open_state_db(db_path());
    EXPECT_TRUE(db) << db.error();
    return db.value_or(nullptr);
  }
  std::string text(const store::Db& db, std::string_view path) {
    auto bytes = store::read_file(db, path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<absent>");
  }
  void put_text(const store::Db& db, std::string_view path, std::string_view text) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(store::put_file(db, path, bytes, "application/json"));
  }

  std::filesystem::path dir_;
};

}  // namespace tessivar::testing
