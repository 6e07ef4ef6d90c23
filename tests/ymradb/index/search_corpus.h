#pragma once
// A generated corpus for the search tests: session documents as the application stores them
// (comments, bubbles, texts, OCR text) and a people directory with phonetic, numeric and
// multi-valued indexes. Words come from a small vocabulary with typos' sources, sound-alikes,
// tokens that differ only in digits and non-ASCII words, so every recheck test gets exercised.
// The same seed gives the same corpus everywhere (only the raw 64-bit generator is used).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ymradb::index::testing {

inline const char* kSessionConfig = R"({"glob":"*/session.json","indexes":[
  {"name":"id","type":["string","trigram"]},{"name":"created_at","type":"string"},
  {"name":"comment_text","type":"trigram","source":["comments","","text"]},
  {"name":"bubble_text","type":"trigram","source":["bubbles","","text"]},
  {"name":"text_text","type":"trigram","source":["texts","","text"]},
  {"name":"ocr_text","type":"trigram"},{"name":"alternative_description","type":"trigram"}]})";

inline const char* kPeopleConfig = R"({"indexes":[
  {"name":"name","type":["string","trigram","soundex","dmetaphone","dmetaphone_alt"]},
  {"name":"age","type":"i64","min":-50,"max":150},{"name":"score","type":"f64","min":-10,"max":10},
  {"name":"team","type":"string"},{"name":"joined","type":"timestamp"},
  {"name":"tags","type":"trigram","source":["tags",""]}]})";

inline const std::vector<std::string>& corpus_words() {
  static const std::vector<std::string> words = {
      "report", "quarterly", "invoice", "numbers", "meeting", "schedule", "budget", "review", "deploy", "server",
      "Robert", "Rupert", "Smith", "Smyth", "Schmidt", "Schneider", "Thomas", "Knight", "Phone", "Xavier",
      "Church", "colour", "color", "centre", "center", "lunch", "menu", "abc1", "abc2", "abc7", "v1.2", "v1.3",
      "2024", "2025", "404", "error", "errors", "Straße", "naïve", "İstanbul", "café", "résumé", "ß", "x",
      "ab", "cabin", "kitten", "sitting", "Ashcraft", "Tymczak", "Pfister", "Egg", "Box", "Back", "Aeon",
      "login", "logout", "password", "timeout", "retry", "click", "button", "window", "dialog", "screenshot"};
  return words;
}

struct CorpusDoc {
  std::string path;
  std::string json;
};

class CorpusGen {
 public:
  explicit CorpusGen(std::uint64_t seed) : rng_(seed) {}

  std::uint64_t next(std::uint64_t n) { return rng_() % n; }
  const std::string& word() {
    const auto& w = corpus_words();
    // Low ranks more often, so some words are everywhere and some rare.
    const std::uint64_t a = next(w.size()), b = next(w.size());
    return w[std::min(a, b)];
  }
  std::string phrase(std::size_t lo, std::size_t hi) {
    std::string out;
    for (std::size_t i = 0, n = lo + next(hi - lo + 1); i < n; ++i) out += (i ? " " : "") + word();
    return out;
  }

  // Session number i; some documents lack created_at or hold another kind there, some share one.
  nlohmann::json session(std::size_t i) {
    nlohmann::json doc;
    char id[64];
    std::snprintf(id, sizeof id, "session-2026-01-%02zu-10-00-%02zu.%03zu", i % 28 + 1, i % 60, i % 1000);
    doc["id"] = id;
    const std::uint64_t kind = next(20);
    if (kind == 0) {
      // no created_at
    } else if (kind == 1) {
      doc["created_at"] = 12345;
    } else if (kind == 2) {
      doc["created_at"] = "2026-01-05T10:00:00+00:00";  // shared by several
    } else {
      char at[64];
      std::snprintf(at, sizeof at, "2026-01-%02zu T%02zu:%02zu:00.%03zu+00:00", next(28) + 1, next(24), next(60), i % 1000);
      std::string s = at;
      s.erase(s.find(' '), 1);
      doc["created_at"] = s;
    }
    doc["screenshot"] = "screenshot.png";
    auto comments = nlohmann::json::array();
    for (std::size_t c = 0, n = next(4); c < n; ++c) comments.push_back({{"index", c}, {"text", phrase(1, 5)}});
    doc["comments"] = comments;
    auto bubbles = nlohmann::json::array();
    if (next(4) == 0) bubbles.push_back({{"text", phrase(1, 3)}});
    doc["bubbles"] = bubbles;
    auto texts = nlohmann::json::array();
    if (next(5) == 0) texts.push_back({{"text", phrase(1, 2)}});
    doc["texts"] = texts;
    doc["emojis"] = nlohmann::json::array();
    doc["canvas_objects"] = nullptr;
    if (next(3) != 0) doc["ocr_text"] = phrase(3, 60);
    if (next(6) == 0) doc["alternative_description"] = phrase(2, 12);
    return doc;
  }

  nlohmann::json person(std::size_t i) {
    nlohmann::json doc;
    doc["name"] = word() + std::string(" ") + word();
    if (next(5) != 0) doc["age"] = static_cast<std::int64_t>(next(120)) - 20;
    if (next(4) != 0) doc["score"] = static_cast<double>(static_cast<std::int64_t>(next(2000)) - 1000) / 100.0;
    doc["team"] = std::vector<std::string>{"red", "blue", "green", "Red"}[next(4)];
    if (next(3) != 0) {
      char at[32];
      std::snprintf(at, sizeof at, "2024-%02zu-%02zu", next(12) + 1, next(28) + 1);
      doc["joined"] = at;
    }
    auto tags = nlohmann::json::array();
    for (std::size_t t = 0, n = next(3); t < n; ++t) tags.push_back(word());
    doc["tags"] = tags;
    (void)i;
    return doc;
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace ymradb::index::testing
