/*
 * Exercises the database and logging calls that a plug-in can make, with the exact JSON it gets
 * back. call() sends an argument through a module to the host and returns the answer; store() puts
 * files in place without going through the plug-in. The tests follow a file from writing to
 * deletion, then cover malformed arguments, text extraction by lines and characters, answers too
 * large for the guest, and log levels. Where a message ends in detail from a deeper layer, its
 * beginning is compared.
 */
#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "ymradb/util/log.h"

namespace ymradb::plugins {
namespace {

using testing::Call;

class HostCalls : public testing::HostCallTest {};

TEST_F(HostCalls, WriteReadMetadataListDelete) {
  EXPECT_EQ(call(Call::Write, R"({"path":"/docs/a.txt","data":"aGk=","content_type":"text/plain"})"),
            R"({"ok":true,"size":2})");
  EXPECT_EQ(call(Call::Read, R"({"path":"docs/a.txt"})"), R"({"content_type":"text/plain","data":"aGk=","size":2})");
  // Different spellings reach the same file, and the answer names the normalised path.
  EXPECT_EQ(call(Call::Metadata, R"({"path":"/docs//./a.txt"})"),
            R"({"content_type":"text/plain","created_at":1700000000000,"path":"/docs/a.txt","size":2,"updated_at":1700000000000})");
  store("/docs/sub/b.txt", "b");
  auto listing = nlohmann::json::parse(call(Call::List, R"({"path":"/docs"})"));
  ASSERT_EQ(listing["entries"].size(), 2u) << listing;
  EXPECT_EQ(listing["entries"][0].dump(), R"({"name":"a.txt","size":2,"type":"file"})");
  EXPECT_EQ(listing["entries"][1]["name"], "sub");
  EXPECT_EQ(listing["entries"][1]["type"], "directory");
  store("/empty/x", "x");
  // Deleting the last file leaves the folder behind, so listing it gives an empty array. A folder
  // that was not there, such as /none further down, is an error.
  ASSERT_TRUE(engine::directory_ops::delete_file(*engine_, engine::RequestContext::system(), "/empty/x"));
  EXPECT_EQ(call(Call::List, R"({"path":"/empty"})"), R"({"entries":[]})");
  EXPECT_EQ(call(Call::Delete, R"({"path":"/docs/a.txt"})"), R"({"ok":true})");
  // The message repeats the path as the caller wrote it, without the leading slash.
  EXPECT_EQ(call(Call::Metadata, R"({"path":"docs/a.txt"})"), R"({"error":"File not found: docs/a.txt"})");
  EXPECT_TRUE(call(Call::Read, R"({"path":"/docs/a.txt"})").starts_with(R"({"error":"Read failed: Not found: )"));
  EXPECT_TRUE(call(Call::Delete, R"({"path":"/docs/a.txt"})").starts_with(R"({"error":"Delete failed: )"));
  EXPECT_TRUE(call(Call::List, R"({"path":"/none"})").starts_with(R"({"error":"List failed: )"));
  // A content type that is not a string is left to detection, like an absent one.
  EXPECT_EQ(call(Call::Write, R"({"path":"/docs/c.json","data":"e30=","content_type":5})"), R"({"ok":true,"size":2})");
  EXPECT_NE(call(Call::Metadata, R"({"path":"/docs/c.json"})").find(R"("content_type":")"), std::string::npos);
}

TEST_F(HostCalls, ArgumentFailures) {
  // The entries follow the order of the checks: path, data, base64, then the write itself. "aGl="
  // fails because its last symbol, "l", stands for 37 or 100101 in binary, and the two lowest bits
  // before one padding sign must be zero; "k" is 36 and passes. Empty data is valid base64, so
  // that entry fails at writing to the root. In the last entry the stray "x" is the 15th
  // character.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"path":5})", R"({"error":"Missing 'path' argument"})"},
      {R"({"path":"/x"})", R"({"error":"Missing 'data' argument"})"},
      {R"({"path":"/x","data":"aGk"})", R"({"error":"Base64 decode failed: Invalid padding"})"},
      {R"({"path":"/x","data":"aG k="})", R"({"error":"Base64 decode failed: Invalid symbol 32, offset 2."})"},
      {R"({"path":"/x","data":"aGk\n"})", R"({"error":"Base64 decode failed: Invalid symbol 10, offset 3."})"},
      {R"({"path":"/x","data":"aGl="})", R"({"error":"Base64 decode failed: Invalid last symbol 108, offset 2."})"},
      {R"({"path":"/x","data":"a"})", R"({"error":"Base64 decode failed: Invalid input length: 1"})"},
      {R"({"path":"/","data":""})", R"({"error":"Write failed: )"},
      {R"({"path":"/x"} x)", R"({"error":"Failed to parse JSON arguments: trailing characters at line 1 column 15"})"},
  };
  for (const auto& [arg, want] : cases) {
    const std::string got = call(Call::Write, arg);
    EXPECT_TRUE(got.starts_with(want)) << arg << " -> " << got;
  }
  // Limits of the argument, checked before guest memory is looked at.
  PluginContext bare;
  EXPECT_EQ(wasm_runtime::read_guest_json(bare, -1, 4).error(),
            "Invalid guest memory access: ptr=-1, len=4 (negative values not allowed)");
  EXPECT_EQ(wasm_runtime::read_guest_json(bare, 0, 16777217).error(),
            "Guest message too large: 16777217 bytes (max 16777216 bytes)");
  // Exactly 16777216 bytes pass the size check, so the missing memory is the next thing reported.
  EXPECT_EQ(wasm_runtime::read_guest_json(bare, 0, 16777216).error(), "Memory not available");
  // Without guest memory there is nowhere to put the message, and the guest gets 0.
  EXPECT_EQ(wasm_runtime::write_guest_error(bare, "x"), 0);
}

TEST_F(HostCalls, ExtractLinesAndChars) {
  store("/t/lines.txt", "a\nb\r\nc\rd", "text/plain");
  store("/t/chars.txt", "h\xC3\xA9llo", "text/plain");
  auto extract = [&](const std::string& rest) {
    // The argument continues inside the path string, so a case supplies the rest of the file name,
    // the closing quote and the other fields. A truncated answer is marked with "|cut".
    auto answer = nlohmann::json::parse(call(Call::Extract, R"({"path":"/t/)" + rest + "}"));
    return answer.contains("error") ? "error: " + answer["error"].get<std::string>()
                                    : answer["text"].get<std::string>() + (answer["truncated"].get<bool>() ? "|cut" : "");
  };
  // Lines are counted from 1 with the end included and keep their terminators; "\n", "\r\n" and a
  // lone "\r" each end a line, which gives four lines here. Characters are counted from 0 with the
  // end excluded, so 1 to 3 of "héllo" is "él". A limit of 2 bytes would split the two-byte "é",
  // so the text stops after "h", while 3 bytes hold both. A limit of 2.5 is not an integer and is
  // ignored.
  const std::pair<std::string, std::string> cases[] = {
      {R"(lines.txt","mode":"lines","start":2,"end":3)", "b\r\nc\r"},
      {R"(lines.txt","mode":"lines","start":4)", "d"},
      {R"(lines.txt","mode":"lines","start":1,"end":1)", "a\n"},
      {R"(lines.txt","mode":"lines","start":5)", ""},
      {R"(lines.txt","mode":"lines","start":0)", "error: Line ranges are 1-based; start must be at least 1"},
      {R"(lines.txt","mode":"lines","start":3,"end":2)", "error: Range end must be greater than or equal to start"},
      {R"(lines.txt","mode":"lines","start":-3,"end":1)", "a\n"},
      {R"(chars.txt","mode":"chars","start":1,"end":3)", "\xC3\xA9l"},
      {R"(chars.txt","mode":"chars","start":2,"end":2)", ""},
      {R"(chars.txt","mode":"chars")", "h\xC3\xA9llo"},
      {R"(chars.txt","mode":"chars","max_bytes":2)", "h|cut"},
      {R"(chars.txt","mode":"chars","max_bytes":3)", "h\xC3\xA9|cut"},
      {R"(chars.txt","mode":"chars","max_bytes":2.5)", "h\xC3\xA9llo"},
      {R"(chars.txt","mode":"chars","max_bytes":0)", "error: Invalid max_bytes: must be between 1 and 16777216"},
      {R"(chars.txt","mode":"chars","max_bytes":16777217)", "error: Invalid max_bytes: must be between 1 and 16777216"},
      {R"(chars.txt","mode":"Chars")", "error: Unsupported extract mode; expected 'lines' or 'chars'"},
      {R"(none.txt","mode":"Chars")", "error: File not found: /t/none.txt"},
      {R"(chars.txt")", "error: Missing 'mode' argument"},
  };
  // The missing file is reported ahead of its unsupported mode, so the lookup comes first.
  for (const auto& [arg, want] : cases) EXPECT_EQ(extract(arg), want) << arg;

  // A negative start counts as not given: it comes back as null and the whole file is returned.
  auto full = nlohmann::json::parse(call(Call::Extract, R"({"path":"/t/lines.txt","mode":"lines","start":-3})"));
  EXPECT_EQ(full.dump(), R"({"content_type":"text/plain","end":null,"mode":"lines","source_size":8,"start":null,"text":"a\nb\r\nc\rd","truncated":false})");

  store("/t/bad.bin", "ab\xFFzz", "application/octet-stream");
  store("/t/cut.bin", "ab\xC3");
  // A byte that cannot occur in UTF-8 fails the call even though the range needs just the first
  // character. A sequence broken off at the end of the file is reported for the range 0 to 2, but
  // not for 0 to 1.
  EXPECT_EQ(extract(R"(bad.bin","mode":"chars","start":0,"end":1)"),
            "error: Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(extract(R"(cut.bin","mode":"chars","start":0,"end":2)"), "error: Invalid UTF-8: incomplete trailing character");
  EXPECT_EQ(extract(R"(cut.bin","mode":"chars")"), "error: Invalid UTF-8: incomplete trailing character");
  EXPECT_EQ(extract(R"(cut.bin","mode":"chars","start":0,"end":1)"), "a");
}

TEST_F(HostCalls, ExtractReadsOnlyTheChunksItNeeds) {
  // Three stored chunks; a range in the first never reaches the damaged third.
  std::string big(engine::directory_ops::kChunkSize * 2, 'x');
  // The 9 bytes of "line one\n" shift the content, so the third chunk holds the last 10 bytes,
  // with the invalid one at the very end. Decoding that chunk would turn both answers into errors.
  big += "\xFF";
  store("/t/big.txt", "line one\n" + big, "text/plain");
  auto answer = nlohmann::json::parse(call(Call::Extract, R"({"path":"/t/big.txt","mode":"lines","start":1,"end":1})"));
  EXPECT_EQ(answer["text"], "line one\n");
  answer = nlohmann::json::parse(call(Call::Extract, R"({"path":"/t/big.txt","mode":"chars","start":10,"end":20})"));
  EXPECT_EQ(answer["text"], "xxxxxxxxxx");
}

TEST_F(HostCalls, AnswersLongerThanGuestMemoryAreNotWritten) {
  store("/t/big.bin", std::string(60000, 'z'));  // base64 of it needs 80,000 bytes: more than one page
  // The guest gets an empty answer, not a shortened one.
  EXPECT_EQ(call(Call::Read, R"({"path":"/t/big.bin"})"), "");
}

TEST_F(HostCalls, LogLevels) {
  log::Capture capture;
  // Plug-in messages are let through down to trace; with a plain "info" filter the debug and trace
  // cases would find nothing.
  ASSERT_TRUE(log::set_filter("info,wasm_plugin=trace"));
  const std::pair<std::string, spdlog::level::level_enum> cases[] = {
      {"WARNING", spdlog::level::warn}, {"warn", spdlog::level::warn}, {"Error", spdlog::level::err},
      {"debug", spdlog::level::debug},  {"trace", spdlog::level::trace}, {"Info", spdlog::level::info},
      {"notice", spdlog::level::info},  {"", spdlog::level::info}};
  for (const auto& [level, want] : cases) {
    std::string arg(1, static_cast<char>(level.size()));
    call(Call::Log, arg + level + "message at " + level);
    auto found = capture.find("message at " + level, "wasm_plugin");
    ASSERT_FALSE(found.empty()) << level;
    // The latest match is taken because the search text can fit earlier messages: for the empty
    // level it is just "message at ", which all of them contain.
    EXPECT_EQ(found.back().level, want) << level;
  }
  // Invalid UTF-8 in the message is replaced, never refused.
  call(Call::Log, std::string("\x04") + "info" + "bad \xFF byte");
  EXPECT_TRUE(capture.contains("bad \xEF\xBF\xBD byte", "wasm_plugin"));
  log::set_filter("info");
}

}  // namespace
}  // namespace ymradb::plugins
