// The strict JSON reader beside nlohmann::json's parser on the same documents: a request-sized
// object, a permissions document, and a 1 MiB array of records. Compare the ratios, not the times.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "ymradb/engine/permission_records.h"
#include "ymradb/util/json_reader.h"

namespace {

std::string request_body() {
  return R"({"screenshot":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk",)"
         R"("comments":[{"x":10,"y":20,"text":"a comment \u00e9"},{"x":1.5,"y":-2,"text":"second"}],)"
         R"("bubbles":[],"texts":[{"text":"hello","size":14}],"emojis":[],"canvas_objects":null})";
}

std::string permissions_doc() {
  std::string s = R"({"$v":0,"links":[)";
  for (int i = 0; i < 16; ++i) {
    if (i) s += ",";
    s += R"({"group":"group-)" + std::to_string(i) + R"(","allow":"-r--l---","deny":"--------","others_allow":null,"others_deny":"---d----","path_pattern":null})";
  }
  return s + "]}";
}

std::string big_array() {
  std::string s = "[";
  for (int i = 0; s.size() < (1 << 20); ++i) {
    if (i) s += ",";
    s += R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) + R"(","score":)" +
         std::to_string(i * 0.25) + R"(,"tags":["a","b"],"ok":true})";
  }
  return s + "]";
}

void run_reader(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = ymradb::json::parse_value(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void run_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Reader_Request(benchmark::State& s) { run_reader(s, request_body()); }
void BM_Nlohmann_Request(benchmark::State& s) { run_nlohmann(s, request_body()); }
void BM_Reader_BigArray(benchmark::State& s) { run_reader(s, big_array()); }
void BM_Nlohmann_BigArray(benchmark::State& s) { run_nlohmann(s, big_array()); }

// A typed record read (schema check, parse, decode) against parsing alone with nlohmann.
void BM_Reader_PathPermissionsRecord(benchmark::State& state) {
  std::string doc = permissions_doc();
  for (auto _ : state) {
    auto p = ymradb::engine::PathPermissions::from_document(doc);
    benchmark::DoNotOptimize(p);
  }
}
void BM_Nlohmann_PathPermissionsParse(benchmark::State& state) {
  std::string doc = permissions_doc();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
}

BENCHMARK(BM_Reader_Request);
BENCHMARK(BM_Nlohmann_Request);
BENCHMARK(BM_Reader_BigArray);
BENCHMARK(BM_Nlohmann_BigArray);
BENCHMARK(BM_Reader_PathPermissionsRecord);
BENCHMARK(BM_Nlohmann_PathPermissionsParse);

}  // namespace

BENCHMARK_MAIN();
