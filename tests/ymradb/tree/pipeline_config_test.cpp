/*
 * Checks how the compression setting is read from a JSON document: a string is returned as it
 * stands, and a missing or non-string value gives nullopt, not an error. Unsupported versions and
 * malformed JSON do fail.
 */
#include <gtest/gtest.h>

#include "ymradb/index/pipeline_config.h"
#include "ymradb/util/hash.h"

namespace ymradb::index {
namespace {

engine::Result<std::optional<std::string>> read(std::string_view doc) {
  return PipelineConfig::read_compression(util::as_bytes(doc));
}

TEST(PipelineConfig, ReadCompression) {
  EXPECT_EQ(*read(R"({"compression":"zstd","indexes":[]})"), "zstd");
  EXPECT_EQ(*read(R"({"compression":"gzip"})"), "gzip");
  // An explicit version 0 reads the same as no "$v" at all.
  EXPECT_EQ(*read(R"({"$v":0,"compression":"zstd"})"), "zstd");
  EXPECT_EQ(*read(R"({"compression":1})"), std::nullopt);
  EXPECT_EQ(*read(R"({"indexes":[]})"), std::nullopt);
  EXPECT_EQ(*read(R"([1,2])"), std::nullopt);

  EXPECT_EQ(read(R"({"$v":1,"compression":"zstd"})").error().to_string(), "Invalid entry version: 1");
  // The reported version saturates at 255; wrapping to eight bits would show 44.
  EXPECT_EQ(read(R"({"$v":300})").error().to_string(), "Invalid entry version: 255");
  auto bad = read("{\"compression\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), engine::EngineError::Kind::JsonParseError);
  EXPECT_TRUE(bad.error().to_string().starts_with("JSON parse error: schema_version: payload is not valid JSON: "))
      << bad.error().to_string();
}

}  // namespace
}  // namespace ymradb::index
