// The session document as creation writes it, the data-URL decoder and the time texts.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "src/sessions/dispatch.h"
#include "src/sessions/document.h"
#include "src/state/json_doc.h"

namespace {

using namespace tessivar::sessions;

TEST(DecodeDataUrl, AcceptsAndRefusesLikeStrictBase64) {
  struct Case {
    std::string in;
    std::string out_or_error;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"QUJD", "ABC", true},
      {"data:image/png;base64,QUJD", "ABC", true},
      {"anything,QUI=", "AB", true},
      {"", "", true},
      {"data:,", "", true},
      {"QUI", "Invalid padding", false},
      {"QUJD\nQUJD", "Invalid symbol 10, offset 4.", false},
      {"a,QU,I=", "Invalid symbol 44, offset 2.", false},
      {"QUJDR", "Invalid input length: 5", false},
      {"QUJD=", "Invalid symbol 61, offset 4.", false},
      {"Q===", "Invalid symbol 61, offset 1.", false},
      {"QU=D", "Invalid symbol 61, offset 2.", false},
      {"QUJ=", "Invalid last symbol 74, offset 2.", false},
      {"QR==", "Invalid last symbol 82, offset 1.", false},
      {"QQ", "Invalid padding", false},
      {"QUJD\n", "Invalid symbol 10, offset 4.", false},
      {"QU=DQUJD", "Invalid symbol 61, offset 2.", false},
  };
  // Long texts: every byte value round-trips, and a bad symbol deep inside is named where it is,
  // whichever place of its quad it holds.
  std::string bytes;
  for (int i = 0; i < 3 * 40000; ++i) bytes.push_back(static_cast<char>((i * 7919) & 0xFF));
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  auto whole = decode_data_url(text);
  ASSERT_TRUE(whole);
  EXPECT_EQ(std::string(whole->begin(), whole->end()), bytes);
  for (std::size_t at : {40001, 40002, 40003, 40004}) {
    std::string bad = text;
    bad[at] = '-';
    EXPECT_EQ(decode_data_url(bad).error(), "base64 decode error: Invalid symbol 45, offset " + std::to_string(at) + ".");
  }
  // Over its own text, inside a larger buffer (as in a request body): the same bytes from where
  // the base64 began, the text after it untouched, and a bad symbol named where it was.
  auto in_place = [](const std::string& url) {
    const std::string head = "{\"screenshot\":\"";
    std::string body = head + url + "\",\"tail\":1}";
    const std::size_t at = head.size();
    auto r = decode_data_url_in_place(std::span(body.data() + at, url.size()));
    EXPECT_EQ(body.substr(at + url.size()), "\",\"tail\":1}") << url.substr(0, 40);
    if (!r) return std::expected<std::string, std::string>(std::unexpected(r.error()));
    const auto* first = reinterpret_cast<const char*>(r->data());
    EXPECT_EQ(first, body.data() + at + (url.find(',') == std::string::npos ? 0 : url.find(',') + 1));
    return std::expected<std::string, std::string>(std::string(first, r->size()));
  };
  EXPECT_EQ(in_place("data:image/png;base64," + text), bytes);
  for (std::size_t at : {std::size_t{40001}, std::size_t{40002}, std::size_t{40003}, std::size_t{40004}, text.size() - 1}) {
    std::string bad = text;
    bad[at] = '-';
    EXPECT_EQ(in_place("data:image/png;base64," + bad).error(),
              "base64 decode error: Invalid symbol 45, offset " + std::to_string(at) + ".");
  }
  // The decoding into a buffer that held a longer text before keeps nothing of it.
  std::string reused = bytes;
  EXPECT_FALSE(decode_data_url_into(text, reused));
  EXPECT_EQ(reused, bytes);
  for (const auto& c : cases) {
    auto r = decode_data_url(c.in);
    reused = bytes;
    auto fault = decode_data_url_into(c.in, reused);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.out_or_error) << c.in;
      EXPECT_FALSE(fault) << c.in << ": " << *fault;
      EXPECT_EQ(reused, c.out_or_error) << c.in;
      EXPECT_EQ(in_place(c.in), c.out_or_error) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), "base64 decode error: " + c.out_or_error) << c.in;
      EXPECT_EQ(fault, "base64 decode error: " + c.out_or_error) << c.in;
      EXPECT_EQ(in_place(c.in).error(), "base64 decode error: " + c.out_or_error) << c.in;
    }
  }
}

// Decoding a long text blocks at a time must agree, symbol for symbol, with its quads decoded
// one by one: any byte value at any place of a block (and of the blocks around the text's end)
// decodes to the same bits or is named as the same fault, into a buffer and over the text itself.
TEST(DecodeDataUrl, ALongTextDecodesAsItsQuadsDoOneByOne) {
  std::string bytes;
  for (int i = 0; i < 3 * 120; ++i) bytes.push_back(static_cast<char>((i * 7919 + 13) & 0xFF));
  std::string text(4 * bytes.size() / 3, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  // Texts of every length write nothing past the room they are given.
  for (std::size_t n = 4; n <= 200; n += 4) {
    const std::size_t room = n / 4 * 3 + 3;
    std::vector<std::uint8_t> out(room + 32, 0xA5);
    auto written = decode_base64(std::string_view(text).substr(0, n), out.data());
    ASSERT_TRUE(written) << n;
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*written)), bytes.substr(0, n / 4 * 3));
    EXPECT_EQ(std::count(out.begin() + static_cast<std::ptrdiff_t>(room), out.end(), 0xA5), 32) << n;
  }
  std::vector<std::size_t> places;
  for (std::size_t at = 0; at < 72; ++at) places.push_back(at);
  for (std::size_t at = text.size() - 56; at < text.size() - 4; ++at) places.push_back(at);
  for (std::size_t at : places) {
    for (int value = 0; value < 256; ++value) {
      std::string changed = text;
      changed[at] = static_cast<char>(value);
      // The quad holding the change, decoded alone (short enough never to go by blocks); "=" ends
      // a text, so it is a fault before its last quad.
      const std::size_t quad = at / 4 * 4;
      auto alone = decode_data_url("data:," + changed.substr(quad, value == '=' ? 1 : 4));
      auto whole = decode_data_url("data:," + changed);
      std::string in_place = "data:," + changed;
      auto over = decode_data_url_in_place(std::span(in_place.data(), in_place.size()));
      if (!alone) {
        const std::string fault = "base64 decode error: Invalid symbol " + std::to_string(value) + ", offset " +
                                  std::to_string(at) + ".";
        ASSERT_FALSE(whole) << at << " " << value;
        EXPECT_EQ(whole.error(), fault);
        ASSERT_FALSE(over) << at << " " << value;
        EXPECT_EQ(over.error(), fault);
        continue;
      }
      std::string expected = bytes;
      expected.replace(quad / 4 * 3, 3, std::string(alone->begin(), alone->end()));
      ASSERT_TRUE(whole) << at << " " << value << ": " << whole.error();
      EXPECT_EQ(std::string(whole->begin(), whole->end()), expected) << at << " " << value;
      ASSERT_TRUE(over) << at << " " << value;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(over->data()), over->size()), expected) << at << " " << value;
    }
  }
}

TEST(SessionDocument, StoredFormHasSortedKeysAndFloatNumbers) {
  SubmitSessionRequest req;
  req.comments = {{"note", "bottom", 120, 5.5, 10, 20, "img"}, {"", "top", 0, 0, 1, 1, ""}};
  req.bubbles = {{"b", 1, 2}};
  req.texts = {{"t", 3, 4}};
  req.emojis = {{"😀", 5, 6, std::nullopt}, {"x", 7, 8, 12}};
  const std::int64_t ms = 1741356309042;  // 2025-03-07T14:05:09.042Z
  auto doc = build_document(req, "session-2025-03-07-14-05-09.042", ms);
  auto text = tessivar::state::stored_json_text(doc).value();
  EXPECT_EQ(text, R"({
  "bubbles": [
    {
      "target_x": 1.0,
      "target_y": 2.0,
      "text": "b"
    }
  ],
  "canvas_objects": null,
  "comments": [
    {
      "focus_height": 20.0,
      "focus_image": "focus-0.png",
      "focus_width": 10.0,
      "focus_x": 120.0,
      "focus_y": 5.5,
      "index": 0,
      "side": "bottom",
      "text": "note"
    },
    {
      "focus_height": 1.0,
      "focus_image": "focus-1.png",
      "focus_width": 1.0,
      "focus_x": 0.0,
      "focus_y": 0.0,
      "index": 1,
      "side": "top",
      "text": ""
    }
  ],
  "created_at": "2025-03-07T14:05:09.042+00:00",
  "crop": null,
  "emojis": [
    {
      "emoji": "😀",
      "font_size": null,
      "x": 5.0,
      "y": 6.0
    },
    {
      "emoji": "x",
      "font_size": 12.0,
      "x": 7.0,
      "y": 8.0
    }
  ],
  "id": "session-2025-03-07-14-05-09.042",
  "screenshot": "screenshot.png",
  "texts": [
    {
      "text": "t",
      "x": 3.0,
      "y": 4.0
    }
  ]
})");
}

TEST(SessionDocument, KeepsACropOnlyWhenItHasAnArea) {
  SubmitSessionRequest req;
  EXPECT_TRUE(build_document(req, "s", 0).at("crop").is_null());
  req.crop = SessionCrop{0, 0, 0, 300};
  EXPECT_TRUE(build_document(req, "s", 0).at("crop").is_null());
  req.crop = SessionCrop{150, 120.5, 800, 300};
  EXPECT_EQ(build_document(req, "s", 0)["crop"].dump(), R"({"height":300.0,"width":800.0,"x":150.0,"y":120.5})");
}

TEST(SessionDocument, TimeTexts) {
  EXPECT_EQ(utc_stamp(1741356309042), "2025-03-07-14-05-09.042");
  EXPECT_EQ(utc_stamp(1741356309000), "2025-03-07-14-05-09.000");
  EXPECT_EQ(rfc3339_utc(1741356309000), "2025-03-07T14:05:09+00:00");
  EXPECT_EQ(rfc3339_utc(1741356309042), "2025-03-07T14:05:09.042+00:00");
  EXPECT_EQ(format_duration(std::chrono::milliseconds(1250)), "1.25s");
  EXPECT_EQ(format_duration(std::chrono::microseconds(250500)), "250.5ms");
  EXPECT_EQ(format_duration(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(format_duration(std::chrono::nanoseconds(12000)), "12µs");
  EXPECT_EQ(format_duration(std::chrono::nanoseconds(7)), "7ns");
}

TEST(SessionDocument, StampsNeverRepeatWhileHeld) {
  StampReservation r;
  {
    auto a = r.reserve(1000, nullptr);
    auto b = r.reserve(1000, nullptr);
    auto c = r.reserve(1001, nullptr);
    EXPECT_EQ(a.stamp(), 1000);
    EXPECT_EQ(b.stamp(), 1001);
    EXPECT_EQ(c.stamp(), 1002);
  }
  // Released stamps are free again unless their names are in use.
  EXPECT_EQ(r.reserve(1000, nullptr).stamp(), 1000);
  EXPECT_EQ(r.reserve(2000, [](std::int64_t ms) { return ms < 2003; }).stamp(), 2003);
}

}  // namespace
