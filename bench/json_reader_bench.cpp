// The strict JSON reader beside nlohmann::json's parser on the same documents: a request-sized
// object, a permissions document, and a 1 MiB array of records. Compare the ratios, not the times.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "ymradb/tree/permission_records.h"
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
    // Skipping the comma for i == 0 keeps the array valid, since JSON allows neither a leading nor
    // a trailing comma.
    if (i) s += ",";
    s += R"({"group":"group-)" + std::to_string(i) + R"(","allow":"-r--l---","deny":"--------","others_allow":null,"others_deny":"---d----","path_pattern":null})";
  }
  return s + "]}";
}

std::string big_array() {
  std::string s = "[";
  // The size is tested before a record is appended, so the text ends a little above 1,048,576
  // bytes and on a whole record.
  for (int i = 0; s.size() < (1 << 20); ++i) {
    if (i) s += ",";
    // std::to_string writes a double with six decimals, so i = 3 gives 0.750000 and even i = 4
    // gives 1.000000, not a plain integer.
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
  // The total is iterations times document size, so the reported rate is input text consumed per
  // second and both parsers are measured in the same unit.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void run_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // ordered_json keeps members in insertion order, while the nlohmann::json used by the
    // permissions and request-record rows sorts them by key, so these rows measure a different
    // object container.
    auto v = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The temporary document lives until run_reader returns, so the reference stays valid, and it is
// built before the timed loop starts.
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

// Typed reading of a request record: the reader's record decoder against nlohmann parse + get.
struct Comment {
  double x = 0, y = 0;
  std::string text;
};

// Decodes straight into Comment values through two nested field tables. Each field callback stores
// its value through a captured reference and returns std::nullopt on success or the error on
// failure.
void BM_Reader_RequestRecord(benchmark::State& state) {
  namespace j = ymradb::json;
  std::string body = request_body();
  for (auto _ : state) {
    auto r = j::decode(body, [](const j::Cursor& c) -> j::Result<std::vector<Comment>> {
      std::vector<Comment> comments;
      std::string screenshot;
      // The callbacks refer to the two locals above, so this table must not outlive the current
      // call of the lambda.
      const j::Field fields[] = {
          {"screenshot", j::Presence::Required,
           [&](const j::Cursor& v) -> std::optional<j::Error> {
             auto s = v.string();
             if (!s) return s.error();
             screenshot = std::move(*s);
             return std::nullopt;
           }},
          {"comments", j::Presence::Required,
           [&](const j::Cursor& v) -> std::optional<j::Error> {
             auto list = v.sequence([](const j::Cursor& item) -> j::Result<Comment> {
               Comment cm;
               // This table is built again for each comment because its callbacks write into that
               // element's own cm; a shared table would keep pointing at one object.
               const j::Field cf[] = {
                   {"x", j::Presence::Required,
                    [&](const j::Cursor& n) -> std::optional<j::Error> {
                      auto d = n.f64();
                      if (!d) return d.error();
                      cm.x = *d;
                      return std::nullopt;
                    }},
                   {"y", j::Presence::Required,
                    [&](const j::Cursor& n) -> std::optional<j::Error> {
                      auto d = n.f64();
                      if (!d) return d.error();
                      cm.y = *d;
                      return std::nullopt;
                    }},
                   {"text", j::Presence::Required,
                    [&](const j::Cursor& n) -> std::optional<j::Error> {
                      auto t = n.string();
                      if (!t) return t.error();
                      cm.text = std::move(*t);
                      return std::nullopt;
                    }},
               };
               // An engaged optional means failure here, so it is rewrapped as the unexpected side
               // of the Result.
               if (auto e = j::read_record(item, "struct Comment", cf)) return std::unexpected(*e);
               return cm;
             });
             if (!list) return list.error();
             comments = std::move(*list);
             return std::nullopt;
           }},
      };
      if (auto e = j::read_record(c, "struct Submit", fields)) return std::unexpected(*e);
      // The screenshot is decoded and then dropped, so its string work is timed although the
      // comments alone are returned.
      return comments;
    });
    benchmark::DoNotOptimize(r);
  }
}

// Parses the whole body into a tree, all six top-level members, then copies out the same two that
// the reader's version extracts. A missing key or wrong type would throw from at() or get().
void BM_Nlohmann_RequestRecord(benchmark::State& state) {
  std::string body = request_body();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(body);
    std::string screenshot = v.at("screenshot").get<std::string>();
    std::vector<Comment> comments;
    for (const auto& e : v.at("comments"))
      comments.push_back({e.at("x").get<double>(), e.at("y").get<double>(), e.at("text").get<std::string>()});
    benchmark::DoNotOptimize(comments);
    benchmark::DoNotOptimize(screenshot);
  }
}

BENCHMARK(BM_Reader_RequestRecord);
BENCHMARK(BM_Nlohmann_RequestRecord);
BENCHMARK(BM_Reader_Request);
BENCHMARK(BM_Nlohmann_Request);
BENCHMARK(BM_Reader_BigArray);
BENCHMARK(BM_Nlohmann_BigArray);
BENCHMARK(BM_Reader_PathPermissionsRecord);
BENCHMARK(BM_Nlohmann_PathPermissionsParse);

}  // namespace

// This macro defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
