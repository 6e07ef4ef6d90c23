// A session delete is all or nothing: cut at any write or sync, failing on a full disk, or racing
// the first view of the session's thumbnail, the session is afterwards whole or wholly gone.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "session_server.h"
#include "src/imaging/image_encoding.h"
#include "ymradb/storage/crash_file_io.h"
#include "ymradb/tree/directory_ops.h"

namespace {

using namespace session_test;
using nlohmann::json;
namespace fs = std::filesystem;
using ymradb::engine::CrashFileIo;
using ymradb::engine::FaultyFileIo;

std::string png_of(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  auto png = tessivar::imaging::encode_rgba_png(rgba, w, h).value();
  return std::string(png.begin(), png.end());
}

// A session with every kind of file: screenshot, document, clean screenshot, a focus image.
std::string create_full(SessionServer& s, const std::string& shot) {
  auto a = s.post_json("/api/v1/sessions",
                       R"({"screenshot":")" + data_url(shot) + R"(","cleanScreenshot":")" + data_url("clean") +
                           R"(","comments":[{"text":"c","focus_x":1,"focus_y":2,"focus_width":3,"focus_height":4,)"
                           R"("focus_image":")" +
                           data_url("focus") + R"(","side":"left"}],"bubbles":[],"texts":[]})");
  EXPECT_EQ(a.status, 200) << a.body;
  return json::parse(a.body)["session_id"].get<std::string>();
}

std::vector<std::string> listed(SessionServer& s) {
  std::vector<std::string> out;
  for (const auto& r : json::parse(s.get("/api/v1/sessions/list").body)) out.push_back(r["id"].get<std::string>());
  return out;
}

bool folder_exists(SessionServer& s, const std::string& id) {
  auto e = ymradb::engine::directory_ops::exists(*s.db, "/sessions/" + id);
  return e && *e;
}

const std::vector<std::string> kFiles = {"session.json", "screenshot.png", "screenshot-clean.png", "focus-0.png",
                                         "thumbnail.png"};

// Whole: listed, and every file served. Gone: not listed, no file, no folder, no note left.
// Returns "whole" or "gone", or what is wrong.
std::string whole_or_gone(SessionServer& s, const std::string& id, const std::string& shot) {
  auto ids = listed(s);
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
    for (const auto& f : kFiles)
      if (s.get("/api/v1/sessions/" + id + "/files/" + f).status != 200) return "listed without " + f;
    if (s.get("/api/v1/sessions/" + id + "/files/screenshot.png").body != shot) return "listed with another screenshot";
    return "whole";
  }
  if (s.get("/api/v1/sessions/" + id + "/meta").status != 404) return "meta served but not listed";
  for (const auto& f : kFiles)
    if (s.get("/api/v1/sessions/" + id + "/files/" + f).status != 404) return "unlisted but " + f + " served";
  if (s.get("/api/v1/sessions/" + id + "/thumbnail").status != 404) return "unlisted but its thumbnail served";
  if (folder_exists(s, id)) return "unlisted but its folder remains";
  if (!tessivar::store::list_dir(s.db, "/deleting").empty()) return "a delete note remains";
  return "gone";
}

struct Prepared {
  std::string victim;
  std::string keeper;
};

Prepared prepare(SessionServer& s, const std::string& shot) {
  Prepared p{create_full(s, shot), create_full(s, shot)};
  for (const auto& id : {p.victim, p.keeper}) EXPECT_EQ(s.get("/api/v1/sessions/" + id + "/thumbnail").status, 200);
  s.state.background->wait_idle();
  return p;
}

// After the restart: the keeper whole, the victim whole or gone (gone when its delete was answered).
void check_after_restart(const fs::path& dir, const Prepared& p, const std::string& shot, int deleted_status,
                         const std::string& where) {
  SessionServer again({.dir = dir});
  EXPECT_EQ(whole_or_gone(again, p.keeper, shot), "whole") << where;
  const auto victim = whole_or_gone(again, p.victim, shot);
  EXPECT_TRUE(victim == "whole" || victim == "gone") << where << ": " << victim;
  if (deleted_status == 204) EXPECT_EQ(victim, "gone") << where;
}

struct Cut {
  fs::path dir;
  Prepared p;
  test_http::Answer deleted;
};

// One DELETE of a prepared session over `io`: `arm` runs just before it, `look` right after it, on
// the same server. The data folder stays for the restart.
Cut delete_over(const std::shared_ptr<ymradb::engine::FileIo>& io, const std::string& shot,
                const std::function<void()>& arm, const std::function<void(SessionServer&, const Cut&)>& look = {}) {
  Cut cut;
  SessionServer s({.io = io, .keep_dir = true});
  cut.dir = s.dir;
  cut.p = prepare(s, shot);
  arm();
  cut.deleted = s.send("DELETE", "/api/v1/sessions/" + cut.p.victim);
  if (look) look(s, cut);
  return cut;
}

TEST(DeleteSession, CutAtAnyWriteOrSyncIsWholeOrGoneAfterTheRestart) {
  const std::string shot = png_of(64, 48);
  // The crash points of one delete, up to its answer and the end of what it started; those of the
  // server's close after it are the engine's close's to prove.
  auto counted = std::make_shared<CrashFileIo>();
  std::uint64_t points = 0, syncs = 0;
  auto whole = delete_over(
      counted, shot, [&] { points = counted->points(), syncs = counted->syncs(); },
      [&](SessionServer& s, const Cut&) {
        s.state.background->wait_idle();
        points = counted->points() - points;
        syncs = counted->syncs() - syncs;
      });
  ASSERT_EQ(whole.deleted.status, 204);
  fs::remove_all(whole.dir);
  ASSERT_GE(syncs, 2u);
  RecordProperty("crash_points", static_cast<int>(points));
  RecordProperty("syncs", static_cast<int>(syncs));
  for (auto loss : {CrashFileIo::Loss::Drop, CrashFileIo::Loss::Keep, CrashFileIo::Loss::Tear}) {
    for (std::uint64_t n = 1; n <= points; ++n) {
      const std::string where = "loss " + std::to_string(static_cast<int>(loss)) + ", crash at " + std::to_string(n);
      auto io = std::make_shared<CrashFileIo>();
      auto cut = delete_over(io, shot, [&] { io->crash_at(n); });
      EXPECT_TRUE(cut.deleted.status == 204 || cut.deleted.status == 500) << where << ": " << cut.deleted.status;
      ASSERT_TRUE(io->settle(loss, n)) << where;
      check_after_restart(cut.dir, cut.p, shot, cut.deleted.status, where);
      fs::remove_all(cut.dir);
    }
  }
}

TEST(DeleteSession, AFailedWriteIsWholeOrGoneBeforeAndAfterTheRestart) {
  const std::string shot = png_of(64, 48);
  auto counted = std::make_shared<FaultyFileIo>();
  std::uint64_t writes = 0;
  auto whole = delete_over(counted, shot, [&] { writes = counted->writes(); });
  ASSERT_EQ(whole.deleted.status, 204);
  writes = counted->writes() - writes;
  fs::remove_all(whole.dir);
  ASSERT_GT(writes, 0u);
  RecordProperty("writes", static_cast<int>(writes));
  // A disk that stays full, and one that has room again right after the failed write.
  for (bool stays_full : {true, false}) {
    for (std::uint64_t n = 1; n <= writes; ++n) {
      const std::string where = std::string(stays_full ? "full" : "full once") + ", write " + std::to_string(n);
      auto io = std::make_shared<FaultyFileIo>();
      auto cut = delete_over(io, shot, [&] { io->fail_write(n, stays_full); }, [&](SessionServer& s, const Cut& c) {
        if (c.deleted.status != 204)
          EXPECT_TRUE(c.deleted.body.starts_with("delete failed: ")) << where << ": " << c.deleted.body;
        // Listed means whole, right away too (what is left unlisted goes at the next open).
        EXPECT_FALSE(whole_or_gone(s, c.p.victim, shot).starts_with("listed")) << where;
        io->reset();
      });
      check_after_restart(cut.dir, cut.p, shot, cut.deleted.status, where);
      fs::remove_all(cut.dir);
    }
  }
}

TEST(DeleteSession, RacingTheFirstThumbnailViewLeavesNothingBehind) {
  const std::string shot = png_of(1200, 900);
  fs::path dir;
  std::vector<std::string> ids;
  {
    SessionServer s({.keep_dir = true});
    dir = s.dir;
    for (int round = 0; round < 40; ++round) {
      const std::string id = create_full(s, shot);
      ids.push_back(id);
      test_http::Answer view;
      std::thread viewer([&] { view = s.get("/api/v1/sessions/" + id + "/thumbnail"); });
      std::this_thread::sleep_for(std::chrono::milliseconds(round % 8));
      auto d = s.send("DELETE", "/api/v1/sessions/" + id);
      viewer.join();
      EXPECT_EQ(d.status, 204) << round << ": " << d.body;
      EXPECT_TRUE(view.status == 200 || view.status == 404) << round << ": " << view.status;
      s.state.background->wait_idle();
      EXPECT_EQ(whole_or_gone(s, id, shot), "gone") << round;
    }
  }
  SessionServer again({.dir = dir});
  for (const auto& id : ids) EXPECT_EQ(whole_or_gone(again, id, shot), "gone") << id;
  EXPECT_EQ(tessivar::store::list_dir(again.db, "/sessions"), std::vector<std::string>{".keep"});
  fs::remove_all(dir);
}

}  // namespace

