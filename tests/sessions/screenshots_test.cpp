// The latest capture, the image history, its export to disk and the thumbnails.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <zlib.h>
// jpeglib.h needs the standard I/O declarations first.
#include <cstdio>
#include <jpeglib.h>

#include "session_server.h"
#include "src/imaging/image_encoding.h"
#include "src/sessions/history.h"
#include "ymradb/tree/engine_counters.h"
#include "ymradb/util/log.h"

namespace {

using namespace session_test;
namespace fs = std::filesystem;

// The bytes follow i * 7 modulo 256, alpha included, so a given size always yields the same image
// and different sizes yield different ones. Tests rely on this when they compare stored or
// exported files with the bytes they uploaded.
std::string png_of(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  auto png = tessivar::imaging::encode_rgba_png(rgba, w, h).value();
  return std::string(png.begin(), png.end());
}

// Fills the slot directly instead of going through a route. With with_png false the png member
// stays unset, so a route that answers with a PNG has to encode the pixels itself.
void put_capture(SessionServer& s, std::uint32_t w, std::uint32_t h, bool with_png) {
  tessivar::server::LatestCapture c;
  c.capture_id = 77;
  c.width = w;
  c.height = h;
  c.rgba = std::make_shared<const std::vector<std::uint8_t>>(std::size_t{w} * h * 4, std::uint8_t{200});
  if (with_png) c.png = tessivar::imaging::encode_rgba_png(*c.rgba, w, h).value();
  // Taken after the encoding, so the mutex that the server's handlers share is held just for the
  // move.
  std::lock_guard lock(s.state.latest_capture->mutex);
  s.state.latest_capture->value = std::move(c);
}

// Uploads through the real route and returns the name the server chose. It uses EXPECT because
// gtest's ASSERT macros need a function returning void; after a failed upload the parsing below
// may therefore throw as well.
std::string save_upload(SessionServer& s, std::string_view bytes) {
  auto a = s.post_json("/api/v1/screenshots", R"({"screenshot":")" + data_url(bytes) + "\"}");
  EXPECT_EQ(a.status, 200) << a.body;
  return nlohmann::json::parse(a.body)["filename"].get<std::string>();
}

// Walks the slot from empty to filled to saved. The three routes must report 404 while it is
// empty, and afterwards must agree on the same capture.
TEST(LatestCapture, EmptySlotThenRawAndPng) {
  SessionServer s;
  EXPECT_EQ(s.get("/api/v1/screenshot/latest").status, 404);
  EXPECT_EQ(s.get("/api/v1/screenshot/latest").body, "");
  EXPECT_EQ(s.get("/api/v1/screenshot/latest/raw").status, 404);
  auto none = s.send("POST", "/api/v1/screenshots/latest");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "no latest screenshot available");

  put_capture(s, 64, 48, false);
  // The query string must not keep the route from matching. The body is bare RGBA without a header
  // of its own, 64 * 48 * 4 = 12288 bytes, so a client learns the dimensions from the X-Tessivar
  // headers.
  auto raw = s.get("/api/v1/screenshot/latest/raw?t=123");
  ASSERT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body.size(), 64u * 48 * 4);
  EXPECT_EQ(raw.header("X-Tessivar-Capture-ID"), "77");
  EXPECT_EQ(raw.header("X-Tessivar-Width"), "64");
  EXPECT_EQ(raw.header("X-Tessivar-Height"), "48");
  EXPECT_EQ(raw.header("content-type"), "application/octet-stream");
  EXPECT_EQ(raw.header("cache-control"), "no-cache");

  auto png = s.get("/api/v1/screenshot/latest");
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.header("cache-control"), "no-cache");
  auto decoded = tessivar::imaging::decode_png(std::span(reinterpret_cast<const std::uint8_t*>(png.body.data()), png.body.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_EQ(decoded->height, 48u);
  {
    std::lock_guard lock(s.state.latest_capture->mutex);
    EXPECT_FALSE(s.state.latest_capture->value->png);  // encoded for that answer only
  }

  auto saved = s.send("POST", "/api/v1/screenshots/latest");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto name = nlohmann::json::parse(saved.body)["filename"].get<std::string>();
  // The slot kept no PNG after the GET, so the POST had to encode the pixels again. Equal bodies
  // therefore also need the encoder to give the same bytes for the same pixels.
  EXPECT_EQ(s.get("/api/v1/screenshots/" + name).body, png.body);
}

// The manual clock stands still unless advanced, which makes the generated file names exact. Names
// come from the time in milliseconds, and a name already taken moves on to the next millisecond,
// as the second upload shows with .001.
TEST(ImageHistory, SavesListsAndServes) {
  auto clock = std::make_shared<ymradb::util::ManualClock>(1772719629000);  // 2026-03-05T14:07:09.000Z
  SessionServer s({.clock = clock});
  EXPECT_EQ(s.get("/api/v1/screenshots/list").body, "[]");

  const auto first = png_of(3, 2);
  EXPECT_EQ(save_upload(s, first), "screenshot-2026-03-05-14-07-09.000.png");
  EXPECT_EQ(save_upload(s, png_of(2, 3)), "screenshot-2026-03-05-14-07-09.001.png");  // same millisecond
  clock->advance_ms(1000);
  EXPECT_EQ(save_upload(s, png_of(1, 1)), "screenshot-2026-03-05-14-07-10.000.png");
  // Uploads queue thumbnails that are stored below /screenshots/thumbs/. Waiting for them first
  // means the list is read with those entries present, and it must still hold just the three
  // originals, newest first.
  s.state.background->wait_idle();

  auto list = s.get("/api/v1/screenshots/list");
  EXPECT_EQ(list.header("content-type"), "application/json");
  EXPECT_EQ(list.body, R"(["screenshot-2026-03-05-14-07-10.000.png","screenshot-2026-03-05-14-07-09.001.png","screenshot-2026-03-05-14-07-09.000.png"])");
  auto one = s.get("/api/v1/screenshots/screenshot-2026-03-05-14-07-09.000.png");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.body, first);
  EXPECT_EQ(one.header("content-type"), "image/png");
  // The original is served without a caching header, unlike its thumbnail, which gets a max-age.
  EXPECT_FALSE(one.header("cache-control"));

  auto missing = s.get("/api/v1/screenshots/nope.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "screenshot nope.png not found");
  // The names are checked after percent-decoding: %2E%2E is "..", %2F a slash and %5C a backslash.
  // Two dots in a row are enough for refusal, even in "a..png", which names no other folder. The
  // answer is 400 rather than the 404 of an unknown name, and the thumbnail route must apply the
  // same rule.
  for (std::string bad : {"a..png", "%2E%2E", "a%2Fb.png", "a%5Cb.png", "..%2Fconfig%2Fsettings.json"}) {
    for (std::string suffix : {"", "/thumbnail"}) {
      auto r = s.get("/api/v1/screenshots/" + bad + suffix);
      EXPECT_EQ(r.status, 400) << bad << suffix;
      EXPECT_EQ(r.body, "invalid filename") << bad << suffix;
    }
  }
  // The payload starts after the comma, and the offset in the message counts from there. Symbol 64
  // is the byte value of "@".
  auto bad64 = s.post_json("/api/v1/screenshots", R"({"screenshot":"data:,@@@@"})");
  EXPECT_EQ(bad64.status, 400);
  EXPECT_EQ(bad64.body, "invalid screenshot base64: base64 decode error: Invalid symbol 64, offset 0.");
}

// The longer side becomes 320 and the other follows in proportion: 3840x2160 shrinks by 12 to
// 320x180. Small images are enlarged, so 100x50 grows by 3.2 to 320x160. A side never drops below
// one pixel: for 1x10000 the width would be 0.032 and is held at 1.
TEST(Thumbnails, SizesFollowTheBox) {
  struct Case {
    std::uint32_t w, h, tw, th;
  };
  for (auto c : std::vector<Case>{{3840, 2160, 320, 180}, {1080, 1920, 180, 320}, {100, 50, 320, 160},
                                  {1, 10000, 1, 320}, {320, 320, 320, 320}}) {
    auto png = png_of(c.w, c.h);
    auto thumb = tessivar::imaging::reencode_png(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()),
                                             tessivar::sessions::kThumbnailSide);
    ASSERT_TRUE(thumb) << thumb.error();
    auto d = tessivar::imaging::decode_png(*thumb);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(d->height, c.th) << c.w << "x" << c.h;
  }
}

// Builds a JPEG of one flat colour in memory with libjpeg. The order of calls matters: the
// destination and the image's properties are set before jpeg_start_compress, and the buffer is
// complete only after jpeg_finish_compress.
std::vector<std::uint8_t> jpeg_of(std::uint32_t w, std::uint32_t h) {
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  // A null pointer makes jpeg_mem_dest allocate the buffer itself, growing it as needed. It then
  // belongs to the caller, and jpeg_destroy_compress does not release it, hence the std::free
  // after the copy.
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &mem, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // Derives its settings from in_color_space, so that has to be set already.
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(std::size_t{w} * 3, 90);
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop. The same row is
  // written h times.
  while (info.next_scanline < h) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> out(mem, mem + size);
  std::free(mem);
  return out;
}

TEST(Thumbnails, KeepTheColourTypeAndReadJpeg) {
  // Byte 25 of a PNG is the colour type: 8 bytes of signature, 8 of chunk length and type, 4 each
  // for width and height, and 1 for the bit depth come before it. Type 2 is RGB and 6 is RGB with
  // alpha.
  auto colour_type = [](const std::vector<std::uint8_t>& png) { return png.at(25); };
  auto thumb = tessivar::imaging::reencode_png(jpeg_of(640, 480), 320);
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(colour_type(*thumb), 2);  // RGB
  auto d = tessivar::imaging::decode_png(*thumb);
  EXPECT_EQ(d->width, 320u);
  EXPECT_EQ(d->height, 240u);
  auto rgba = png_of(50, 50);
  EXPECT_EQ(colour_type(*tessivar::imaging::reencode_png(std::span(reinterpret_cast<const std::uint8_t*>(rgba.data()), rgba.size()), 320)), 6);

  // A header that promises more than 512 MiB of pixels is refused before any pixel is read.
  std::vector<std::uint8_t> huge(rgba.begin(), rgba.end());
  // Writes v with its highest byte first, as PNG stores integers: 20000 becomes 00 00 4E 20.
  auto be = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) huge[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
  };
  // Width sits at offset 16 and height at 20. At four bytes a pixel, 20000x20000 needs
  // 1,600,000,000 bytes, well above the limit of 536,870,912.
  be(16, 20000);
  be(20, 20000);
  // The header chunk's checksum covers its 4 type bytes and 13 data bytes, 17 in all from offset
  // 12, and is stored right behind them at 29. It must be computed after both sizes are changed;
  // with a stale checksum the decoder could refuse the file for that instead of for its size.
  be(29, static_cast<std::uint32_t>(crc32(0, huge.data() + 12, 17)));
  auto refused = tessivar::imaging::reencode_png(huge, 320);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "decode: image of 20000x20000 exceeds the decoding limit of 536870912 bytes");
  auto junk = tessivar::imaging::reencode_png(std::vector<std::uint8_t>{1, 2, 3}, 320);
  EXPECT_EQ(junk.error(), "decode: The image format could not be determined");
}

TEST(Thumbnails, MadeInTheBackgroundAndServedFromTheStore) {
  SessionServer s;
  ymradb::log::Capture log;
  auto name = save_upload(s, png_of(640, 320));
  // Uploads must be PNGs; a damaged entry can still be in the store.
  const std::string empty = "damaged.png";
  ASSERT_TRUE(tessivar::store::put_file(s.db, "/screenshots/" + empty, {}, "image/png"));
  // The upload answers before its thumbnail need exist, so reading the store without this wait
  // would be a race.
  s.state.background->wait_idle();
  auto stored = tessivar::store::read_file(s.db, "/screenshots/thumbs/" + name);
  ASSERT_TRUE(stored);
  auto a = s.get("/api/v1/screenshots/" + name + "/thumbnail");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, as_text(*stored));
  EXPECT_EQ(a.header("cache-control"), "public, max-age=86400");
  auto d = tessivar::imaging::decode_png(*stored);
  EXPECT_EQ(d->width, 320u);
  EXPECT_EQ(d->height, 160u);

  // Not an image: 500 on every request, and nothing stored.
  auto bad = s.get("/api/v1/screenshots/" + empty + "/thumbnail");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.body.starts_with("thumbnail encode failed: decode: ")) << bad.body;
  EXPECT_EQ(s.get("/api/v1/screenshots/none.png/thumbnail").body, "screenshot none.png not found");

  // An entry without a thumbnail gets one on demand, stored for the next request.
  ASSERT_TRUE(tessivar::store::put_file(s.db, "/screenshots/late.png",
                                        [&] {
                                          auto p = png_of(10, 40);
                                          return std::vector<std::uint8_t>(p.begin(), p.end());
                                        }(),
                                        "image/png"));
  // late.png was put straight into the store, past the upload route that queues thumbnails. The
  // read below follows without wait_idle, so the new thumbnail has to be stored by the time the
  // answer arrives.
  auto late = s.get("/api/v1/screenshots/late.png/thumbnail");
  ASSERT_EQ(late.status, 200);
  EXPECT_EQ(as_text(*tessivar::store::read_file(s.db, "/screenshots/thumbs/late.png")), late.body);
}

// Changes the settings document between uploads on a running server, so each export must pick up
// the current values. Exports run in the background, hence a wait_idle before each look at the
// disk or the log.
TEST(ScreenshotExport, WritesByTheTemplateInsideTheFolderOnly) {
  const std::int64_t ms = 1777818610042;  // 2026-05-03T14:30:10.042Z
  auto clock = std::make_shared<ymradb::util::ManualClock>(ms);
  SessionServer s({.clock = clock});
  ymradb::log::Capture log;
  // The shots folder does not exist yet, so the export has to create it. Its parent belongs to the
  // test too, which lets the end of the test look there for files that escaped.
  auto out = fresh_dir("export") / "shots";

  save_upload(s, png_of(4, 1));  // no setting: nothing written
  s.state.background->wait_idle();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(log.contains("export"));

  ASSERT_TRUE(tessivar::store::merge_json_doc(s.db, "/config/settings.json", {{"screenshot_path", out.string()}}));
  const auto one = png_of(5, 1);
  save_upload(s, one);
  s.state.background->wait_idle();
  // No template is set at this point, so this pins the default one. The expected name comes from
  // export_path itself, which keeps the test independent of how the date and time digits are
  // formatted.
  auto expected = out / tessivar::sessions::export_path(out, "Screenshot_{date}_{time}.png", ms)->filename();
  std::ifstream in(expected, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, one);

  ASSERT_TRUE(tessivar::store::merge_json_doc(s.db, "/config/settings.json", {{"screenshot_template", "sub/{date}-{date}.png"}}));
  save_upload(s, png_of(6, 1));
  s.state.background->wait_idle();
  bool found = false;
  // Two dates of 8 digits, a hyphen and ".png" make 8 + 1 + 8 + 4 = 21 characters. The iterator
  // throws if the template's subfolder was not created.
  for (auto& e : fs::directory_iterator(out / "sub")) found = e.path().filename().string().size() == 21;
  EXPECT_TRUE(found);

  // One template climbs directly, one is absolute and would replace the folder when joined to it,
  // and one climbs out only once "a/.." is resolved.
  for (std::string escape : {"../outside.png", "/tmp/abs.png", "a/../../b.png"}) {
    ASSERT_TRUE(tessivar::store::merge_json_doc(s.db, "/config/settings.json", {{"screenshot_template", escape}}));
    // Without clearing, the message from an earlier template would satisfy the check for the next
    // one. The upload itself must still succeed although its export fails.
    log.clear();
    save_upload(s, png_of(7, 1));
    s.state.background->wait_idle();
    EXPECT_TRUE(log.contains("failed to export screenshot to")) << escape;
  }
  EXPECT_FALSE(fs::exists(out.parent_path() / "outside.png"));
  EXPECT_FALSE(fs::exists(out.parent_path() / "b.png"));
  fs::remove_all(out.parent_path());
}

TEST(ScreenshotExport, TemplatePlaceholders) {
  const std::int64_t ms = 1777818610042;
  const fs::path dir = "/data/shots";
  auto p = tessivar::sessions::export_path(dir, "{date}-{date}_{time}.png", ms);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->parent_path(), dir);
  // Comparing lengths shows that both {date} placeholders were replaced, while the result holds in
  // whatever time zone the digits are written.
  EXPECT_EQ(p->filename().string().size(), std::string("20260503-20260503_143010.png").size());
  EXPECT_EQ(tessivar::sessions::export_path(dir, "fixed.png", ms), dir / "fixed.png");
  // A template may contain ".." as long as the result stays inside the folder. Path comparison is
  // lexical, so the returned path must keep "a/.." unresolved.
  EXPECT_EQ(tessivar::sessions::export_path(dir, "a/../b.png", ms), dir / "a/../b.png");
  EXPECT_FALSE(tessivar::sessions::export_path(dir, "../b.png", ms));
  EXPECT_FALSE(tessivar::sessions::export_path(dir, "/etc/b.png", ms));
  auto ts = tessivar::sessions::export_path(dir, "{timestamp}", ms);
  ASSERT_TRUE(ts);
  // Seconds and milliseconds of the given time, 10.042.
  EXPECT_NE(ts->filename().string().find(":10.042"), std::string::npos) << *ts;
}

}  // namespace

// The image goes straight into the store, so no thumbnail exists when the eight requests start.
// Requests that overlap must share one making, and later ones must find the stored result.
TEST(Thumbnails, SimultaneousFirstViewsShareOneMaking) {
  SessionServer s;
  const auto png = png_of(2400, 1800);
  ASSERT_TRUE(tessivar::store::put_file(s.db, "/screenshots/big.png", std::vector<std::uint8_t>(png.begin(), png.end()),
                                        "image/png"));
  // Read after the image was stored, so that its own write is not part of the difference checked
  // at the end.
  auto counters = ymradb::engine::engine_counters::record(*s.db);
  const auto writes = counters->write_ops.load();
  std::vector<test_http::Answer> views(8);
  std::vector<std::thread> viewers;
  // v refers to an element of the vector, so each thread writes its own answer. The vector is
  // sized beforehand and must not grow while the threads run; joining them comes before any answer
  // is read.
  for (auto& v : views) viewers.emplace_back([&] { v = s.get("/api/v1/screenshots/big.png/thumbnail"); });
  for (auto& t : viewers) t.join();
  for (const auto& v : views) {
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, views[0].body);
  }
  EXPECT_EQ(counters->write_ops.load() - writes, 1u) << "one thumbnail made and stored";
  EXPECT_EQ(as_text(*tessivar::store::read_file(s.db, "/screenshots/thumbs/big.png")), views[0].body);
}

// The thumbnail is made from the session's screenshot, here 1600x400 scaled by 5 to 320x80, and
// stored in the session's folder, so deleting the session must remove it too.
TEST(Thumbnails, OfASessionAreMadeOnceAndKeptInItsFolder) {
  SessionServer s;
  auto a = s.post_json("/api/v1/sessions", R"({"screenshot":")" + data_url(png_of(1600, 400)) +
                                               R"(","comments":[],"bubbles":[],"texts":[]})");
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = nlohmann::json::parse(a.body)["session_id"].get<std::string>();
  auto thumb = s.get("/api/v1/sessions/" + id + "/thumbnail");
  ASSERT_EQ(thumb.status, 200) << thumb.body;
  EXPECT_EQ(thumb.header("content-type"), "image/png");
  auto d = tessivar::imaging::decode_png(std::vector<std::uint8_t>(thumb.body.begin(), thumb.body.end()));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 320u);
  EXPECT_EQ(d->height, 80u);
  auto kept = tessivar::store::read_file(s.db, "/sessions/" + id + "/thumbnail.png");
  ASSERT_TRUE(kept);
  EXPECT_EQ(as_text(*kept), thumb.body);
  // The stored one is served from then on, and it goes with the session.
  EXPECT_EQ(s.get("/api/v1/sessions/" + id + "/thumbnail").body, thumb.body);
  EXPECT_EQ(s.send("DELETE", "/api/v1/sessions/" + id).status, 204);
  EXPECT_FALSE(tessivar::store::read_file(s.db, "/sessions/" + id + "/thumbnail.png"));

  auto missing = s.get("/api/v1/sessions/session-none/thumbnail");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no screenshot.png for session-none");
  // Decodes to "../config", which is refused as an id with 400 instead of being looked up and
  // reported as missing.
  EXPECT_EQ(s.get("/api/v1/sessions/..%2Fconfig/thumbnail").status, 400);
}
