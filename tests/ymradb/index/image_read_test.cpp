// A database's first searches after it opens read only the parts of the indexes' images they use.
// A table of queries pins their answers (hits, scores, labels, order) to those of the indexes as
// built, and to those of images read whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "index_fixture.h"
#include "search_corpus.h"
#include "ymradb/index/query_engine.h"

namespace ymradb::index {
namespace {

using nlohmann::json;

class ImageReadTest : public testing::IndexTest {
 protected:
  // Sessions with long OCR texts from a wide vocabulary, so that the images span many chunks and
  // a query's lists and texts lie in a few of them.
  void build_corpus() {
    index_store::set_save_policy(*engine_, SavePolicy{.min_changes = 1000000, .fraction = 1.0,
                                                      .min_delay = std::chrono::hours(1)});
    config("/sessions", testing::kSessionConfig);
    testing::CorpusGen gen(20261215);
    static const char* syl[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zi", "an", "el", "or", "us", "qu"};
    std::vector<std::string> words;
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      for (int k = 0, n = 2 + static_cast<int>(gen.next(3)); k < n; ++k) w += syl[gen.next(std::size(syl))];
      words.push_back(w);
    }
    for (std::size_t i = 0; i < 1200; ++i) {
      clock_->advance_ms(5);
      json doc = gen.session(i);
      std::string ocr = doc.value("ocr_text", std::string());
      for (std::size_t w = 0, n = 80 + gen.next(200); w < n; ++w) ocr += " " + words[gen.next(words.size())];
      doc["ocr_text"] = ocr;
      store("/sessions/s" + std::to_string(1000 + i) + "/session.json", doc.dump(2), "application/json");
    }
    ASSERT_TRUE(index_store::flush(*engine_));
    index_store::wait_for_merges(*engine_);
    auto image = engine::directory_ops::get_file_record(*engine_, "/sessions/.ymradb-indexes/ocr_text.trigram.idx.image");
    ASSERT_TRUE(image && *image);
    ASSERT_GT((*image)->total_size, 6 * engine::directory_ops::kChunkSize) << "the image should span many chunks";
    probe_ = words[17];
  }

  void reopen() {
    index_store::wait_for_merges(*engine_);
    engine_.reset();
    auto e = engine::StorageEngine::open(dir_ / "t.ymradb");
    ASSERT_TRUE(e) << e.error().to_string();
    engine_ = *e;
  }

  static std::string num(double d) {
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", d);
    return b;
  }

  // The queries: free-text searches (exact words, typos, several words, short texts, words of the
  // wide vocabulary) and structured ones on one field.
  std::vector<std::string> queries() const {
    const std::string w = probe_;
    std::string typo = w;
    std::swap(typo[1], typo[2]);
    return {"search:report", "search:reprot", "search:" + w, "search:" + typo, "search:" + w + " report",
            "search:" + w.substr(0, 3), "search:Smyth", "search:naïve", "search:ab", "search:zzzzqqq",
            "search:session-2026-01-05", R"(where:{"field":"ocr_text","op":"contains","value":")" + w.substr(1) + R"("})",
            R"(where:{"field":"comment_text","op":"fuzzy","value":"reprot"})",
            R"(where:{"field":"comment_text","op":"similar","value":"quarterly report","threshold":0.3})",
            R"(where:{"field":"ocr_text","op":"match","value":"Schmidt"})",
            R"(where:{"field":"id","op":"match","value":"session-2026-01-07"})"};
  }

  // One query's answer as lines.
  std::vector<std::string> answer(const std::string& query) {
    std::vector<std::string> out;
    if (query.starts_with("search:")) {
      auto r = search::search_directory(*engine_, "/sessions", query.substr(7), std::nullopt, UINT64_MAX - 1, 0);
      if (!r) return {"ERR " + r.error().to_string()};
      out.push_back("total " + std::to_string(r->total));
      for (const auto& h : r->hits) {
        std::string labels;
        for (const auto& m : h.matched_by) labels += " " + m;
        out.push_back(h.path + " " + num(h.score) + labels);
      }
      return out;
    }
    auto q = parse_query(json{{"path", "/sessions"}, {"where", json::parse(query.substr(6))}});
    if (!q) return {"ERR " + q.error().to_string()};
    auto r = QueryEngine::execute(*engine_, *q);
    if (!r) return {"ERR " + r.error().to_string()};
    for (const auto& x : *r) out.push_back(x.record.path + " " + num(x.score));
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string probe_;
};

TEST_F(ImageReadTest, FirstSearchesAfterAStartAnswerAsTheWholeIndex) {
  build_corpus();
  // The indexes as built (never read from their files).
  std::map<std::string, std::vector<std::string>> built;
  for (const auto& q : queries()) {
    built[q] = answer(q);
    ASSERT_FALSE(built[q].empty() || built[q].front().starts_with("ERR")) << q;
  }
  // Each query the first after a start, then all of them again on the handle that has read only
  // what the last one needed, then after every image was read whole.
  for (const auto& q : queries()) {
    reopen();
    EXPECT_EQ(answer(q), built[q]) << "first search after a start: " << q;
  }
  for (const auto& q : queries()) EXPECT_EQ(answer(q), built[q]) << "images read in part: " << q;
  reopen();
  for (const char* field : {"id", "comment_text", "bubble_text", "text_text", "ocr_text", "alternative_description"}) {
    auto ix = index_store::load_index(*engine_, "/sessions", field, "trigram");
    ASSERT_TRUE(ix && *ix) << field;
    ASSERT_TRUE((*ix)->load_all()) << field;
  }
  for (const auto& q : queries()) EXPECT_EQ(answer(q), built[q]) << "images read whole: " << q;
}

}  // namespace
}  // namespace ymradb::index
