// Indexing and search benchmark on synthetic sessions (a few comments and 50-800 words of OCR
// text each), beside SQLite FTS5 with the trigram tokenizer on the same corpus, in one run.
//
// Store phase: sessions are stored one by one as the application stores them (indexed store,
// session index configuration); printed per window of N: bytes appended to the data file per
// session and p50/p95 store latency, with the same for SQLite (one transaction per session,
// synchronous=FULL), and the p50 of storing the same document in a database without indexes.
// Then the bytes per session since the start (a window's bytes depend on whether an index merge fell
// into it). Bytes per session must stay flat as N grows. After the last save and merge: where the
// data file's bytes are (each log entry by the file that wrote it, the KV block, the hot tail), the
// index files as they stand and their sections, beside the same documents unindexed and FTS5.
//
// Search phase, for each corpus size: the session route's search (every trigram field; the first
// page of 50 in session order, its documents read and parsed) for one word, one word with a typo,
// two words and a 3-letter text; cold (a freshly opened database) and warm (p50/p95 of repeated
// runs), beside an FTS5 MATCH on the same text (every matching document read, ranked). "hits"
// counts every matching session.
//
// Usage: index_bench [--store N] [--reopen N] [--search N,N...] [--dir PATH] [--keep] [--repeat N]
// --reopen N closes and reopens the indexed database every N stored sessions (a program restarted
// now and then), so the bytes per session show what restarts leave behind.
// --keep leaves the databases in PATH; a later run with the same PATH searches them again.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/sessions/search.h"
#include "ymradb/index/index_store.h"
#include "ymradb/index/query_engine.h"
#include "ymradb/storage/binary_utils.h"
#include "ymradb/storage/entry_scanner.h"
#include "ymradb/storage/file_header.h"
#include "ymradb/storage/file_io.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/tree_records.h"

namespace fs = std::filesystem;
using namespace ymradb;

namespace {

int g_repeat = 15;  // warm runs per query
std::size_t g_reopen = 0;  // store phase: close and reopen the indexed database every N sessions

constexpr const char* kConfig = R"({"glob":"*/session.json","indexes":[
  {"name":"id","type":["string","trigram"]},{"name":"created_at","type":"string"},
  {"name":"comment_text","type":"trigram","source":["comments","","text"]},
  {"name":"bubble_text","type":"trigram","source":["bubbles","","text"]},
  {"name":"text_text","type":"trigram","source":["texts","","text"]},
  {"name":"ocr_text","type":"trigram"},{"name":"alternative_description","type":"trigram"}]})";

struct Session {
  std::string id;
  std::string json;
  std::string comments;
  std::string ocr;
};

std::vector<std::string> vocabulary(std::mt19937_64& rng) {
  static const char* syl[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zi", "an", "el", "or", "us", "ip",
                              "qu", "ba", "de", "fi", "go", "hu", "ja", "ly", "pe", "ro", "st", "tr", "ch", "sh"};
  std::vector<std::string> words;
  for (int i = 0; i < 6000; ++i) {
    std::string w;
    const int n = 2 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) w += syl[rng() % std::size(syl)];
    words.push_back(w);
  }
  return words;
}

std::vector<Session> corpus(std::size_t n, const std::vector<std::string>& words, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // Zipf-like: low ranks are far more frequent.
  auto word = [&] {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return words[static_cast<std::size_t>(std::pow(u, 3.0) * static_cast<double>(words.size() - 1))];
  };
  std::vector<Session> out;
  for (std::size_t i = 0; i < n; ++i) {
    Session s;
    char id[64];
    std::snprintf(id, sizeof id, "session-2026-01-%02zu-%06zu", i % 28 + 1, i);
    s.id = id;
    nlohmann::ordered_json doc;
    doc["id"] = s.id;
    doc["created_at"] = "2026-01-01T00:00:00.000Z";
    doc["screenshot"] = "screenshot.png";
    nlohmann::ordered_json comments = nlohmann::ordered_json::array();
    for (std::size_t c = 0, nc = 1 + rng() % 3; c < nc; ++c) {
      std::string text;
      for (std::size_t w = 0, nw = 2 + rng() % 6; w < nw; ++w) text += (w ? " " : "") + word();
      comments.push_back({{"text", text}});
      s.comments += text + " ";
    }
    doc["comments"] = comments;
    doc["bubbles"] = nlohmann::ordered_json::array();
    doc["texts"] = nlohmann::ordered_json::array();
    for (std::size_t w = 0, nw = 50 + rng() % 751; w < nw; ++w) s.ocr += (w ? " " : "") + word();
    doc["ocr_text"] = s.ocr;
    s.json = doc.dump(2);
    out.push_back(std::move(s));
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Page faults of the process so far that needed no read (fresh memory, mostly).
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "index_bench: %s\n", what.c_str());
    std::exit(1);
  }
}

std::uintmax_t file_bytes(const fs::path& p) {
  std::error_code ec;
  std::uintmax_t n = 0;
  for (const char* suffix : {"", "-wal"}) {
    auto s = fs::file_size(fs::path(p.string() + suffix), ec);
    if (!ec) n += s;
  }
  return n;
}

engine::StorageEngine::Ptr open_db(const fs::path& path, bool create) {
  auto e = create ? engine::StorageEngine::create(path) : engine::StorageEngine::open(path);
  check(e.has_value(), "open database: " + (e ? std::string() : e.error().to_string()));
  auto root = engine::directory_ops::ensure_root_directory(**e);
  check(root.has_value(), "root");
  return *e;
}

void store_session(engine::StorageEngine& db, const Session& s) {
  auto r = engine::directory_ops::store_file_indexed(db, engine::RequestContext::system(),
                                                     "/sessions/" + s.id + "/session.json",
                                                     engine::as_view(s.json), std::string("application/json"));
  check(r.has_value(), "store: " + (r ? std::string() : r.error().to_string()));
}

sqlite3* open_sqlite(const fs::path& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  return db;
}

void sqlite_schema(sqlite3* db) {
  check(sqlite3_exec(db,
                     "CREATE TABLE sessions(id TEXT PRIMARY KEY, doc TEXT);"
                     "CREATE VIRTUAL TABLE fts USING fts5(id, comments, ocr, tokenize='trigram');",
                     nullptr, nullptr, nullptr) == SQLITE_OK,
        "sqlite schema");
}

void sqlite_store(sqlite3* db, const Session& s) {
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db, "INSERT INTO sessions VALUES(?,?)", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, s.id.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, s.json.c_str(), -1, SQLITE_STATIC);
  check(sqlite3_step(st) == SQLITE_DONE, "sqlite insert");
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db, "INSERT INTO fts VALUES(?,?,?)", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, s.id.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, s.comments.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 3, s.ocr.c_str(), -1, SQLITE_STATIC);
  check(sqlite3_step(st) == SQLITE_DONE, "sqlite fts insert");
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

std::size_t sqlite_search(sqlite3* db, const std::string& text) {
  sqlite3_stmt* st;
  sqlite3_prepare_v2(db, "SELECT s.doc FROM fts JOIN sessions s ON s.id = fts.id WHERE fts MATCH ? ORDER BY rank",
                     -1, &st, nullptr);
  // Each word a quoted phrase (implicit AND), as a user's words would be passed.
  std::string q;
  std::istringstream in(text);
  for (std::string w; in >> w;) q += (q.empty() ? "\"" : " \"") + w + "\"";
  sqlite3_bind_text(st, 1, q.c_str(), -1, SQLITE_TRANSIENT);
  std::size_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) ++n;
  sqlite3_finalize(st);
  return n;
}

// What the session route does for a search: the hits below /sessions/, the first page of 50 in
// session order, and that page's documents read and parsed.
std::size_t ymra_search(const engine::StorageEngine::Ptr& db, const std::string& text) {
  auto page = tessivar::sessions::search_page(db, text, 0, 50);
  check(page.has_value(), "search: " + (page ? std::string() : page.error()));
  return page->size();
}

// Every hit of the search (not timed).
std::size_t ymra_hits(engine::StorageEngine& db, const std::string& text) {
  auto found = index::search::find_files(db, "/sessions/", text);
  check(found.has_value(), "search: " + (found ? std::string() : found.error().to_string()));
  return found->files.size();
}

// Where a data file's bytes are: every log entry counted by what wrote it (the file it belongs to,
// by kind of path; directory upkeep; deletions; voids), then the KV block, the hot tail and the
// two header slots. Read after the run; superseded versions of a file count with their kind.
void byte_split(engine::StorageEngine& db, const fs::path& path, std::size_t sessions) {
  auto file = engine::posix_file_io()->open(path, engine::OpenMode::Read);
  check(file.has_value(), "open for the byte split");
  auto header = engine::FileHeader::read_from(**file);
  check(header.has_value(), "header for the byte split");
  const auto& h = header->first;
  const std::size_t hash_len = index::index_store::hash_length(db);
  auto scanner = engine::EntryScanner::create(std::move(*file), false, false);
  check(scanner.has_value(), "scanner for the byte split");
  auto kind_of = [](const std::string& p) -> std::string {
    if (p.find("/.ymradb-indexes/") == std::string::npos) return p.ends_with("/session.json") ? "documents" : "other files";
    if (p.ends_with("/unsaved")) return "unsaved marker";
    if (p.ends_with(".idx.image")) return "index images";
    if (p.ends_with(".idx")) return "index base files";
    if (p.find(".idx.") != std::string::npos) return "index delta files";
    return "other index files";
  };
  std::map<std::string, std::uint64_t> chunk_bytes;  // chunk key -> bytes
  std::map<std::string, std::string> chunk_owner;
  std::map<std::string, std::uint64_t> bytes, entries;
  std::uint64_t log_total = 0;
  scanner->walk(
      [&](const engine::EntryRef& e) {
        log_total += e.total_length;
        const std::string key(reinterpret_cast<const char*>(e.key.data()), e.key.size());
        switch (e.type) {
          case engine::EntryType::Chunk:
            chunk_bytes[key] += e.total_length;
            break;
          case engine::EntryType::FileRecord: {
            auto rec = engine::FileRecord::deserialize(e.value, hash_len, e.version);
            const std::string k = rec ? kind_of(rec->path) : "other files";
            bytes[k + " (records)"] += e.total_length;
            ++entries[k + " (records)"];
            if (rec)
              for (const auto& c : rec->chunk_hashes)
                chunk_owner.emplace(std::string(reinterpret_cast<const char*>(c.data()), c.size()), k);
            break;
          }
          case engine::EntryType::Directory: bytes["directory upkeep"] += e.total_length; ++entries["directory upkeep"]; break;
          case engine::EntryType::Deletion: bytes["deletion records"] += e.total_length; ++entries["deletion records"]; break;
          case engine::EntryType::Void: bytes["voids"] += e.total_length; ++entries["voids"]; break;
          default: bytes["other entries"] += e.total_length; ++entries["other entries"]; break;
        }
      },
      [](const engine::EngineError&) {});
  for (const auto& [key, n] : chunk_bytes) {
    auto it = chunk_owner.find(key);
    const std::string k = (it == chunk_owner.end() ? std::string("unowned") : it->second) + " (chunks)";
    bytes[k] += n;
    ++entries[k];
  }
  const std::uint64_t total = file_bytes(path);
  const std::uint64_t tail = total > h.hot_tail_offset ? total - h.hot_tail_offset : 0;
  bytes["KV block"] = h.kv_block_length;
  bytes["hot tail"] = tail;
  bytes["header slots"] = 512;
  const std::uint64_t counted = log_total + h.kv_block_length + tail + 512;
  if (total > counted) bytes["unscanned"] = total - counted;
  std::printf("\n-- where the data file's %ju bytes are (%zu sessions) --\n", static_cast<std::uintmax_t>(total),
              sessions);
  std::printf("%-32s %14s %10s %12s %7s\n", "what", "bytes", "entries", "B/session", "share");
  for (const auto& [k, n] : bytes)
    std::printf("%-32s %14ju %10ju %12.0f %6.1f%%\n", k.c_str(), static_cast<std::uintmax_t>(n),
                static_cast<std::uintmax_t>(entries[k]), static_cast<double>(n) / static_cast<double>(sessions),
                100.0 * static_cast<double>(n) / static_cast<double>(total));
  // The index files as they stand (the newest version of each), per session.
  auto files = engine::directory_ops::list_directory(db, "/sessions/.ymradb-indexes");
  check(files.has_value(), "index folder");
  std::printf("\n%-40s %12s %12s\n", "index file (current)", "bytes", "B/session");
  std::map<std::string, std::uint64_t> live;
  std::uint64_t positions = 0, hashes = 0, value_hashes = 0, value_bytes = 0, rest = 0;
  for (const auto& c : *files) {
    live[kind_of("/sessions/.ymradb-indexes/" + c.name)] += c.total_size;
    if (c.name.ends_with(".idx") || c.name.ends_with(".image"))
      std::printf("%-40s %12ju %12.0f\n", c.name.c_str(), static_cast<std::uintmax_t>(c.total_size),
                  static_cast<double>(c.total_size) / static_cast<double>(sessions));
    if (!c.name.ends_with(".idx")) continue;
    // The base file's sections: entries (older layout: f64 position + file key each; current: a
    // table of file keys, then the packed entries), then value records (file key, u32 length, the
    // value).
    auto bytes = engine::directory_ops::read_file(db, "/sessions/.ymradb-indexes/" + c.name);
    check(bytes.has_value(), "read " + c.name);
    const auto& b = *bytes;
    std::size_t p = 3 + engine::get_u16(b.data() + 1);
    p += 4 + engine::get_u32(b.data() + p);
    const std::uint32_t t = engine::get_u32(b.data() + p);
    if (t != 0 && p + 8 + t <= b.size() && b[p + 4] >= 1 && b[p + 4] <= 127) p += 4 + t;
    const std::uint64_t e = engine::get_u32(b.data() + p);
    const std::size_t head = p + 4;
    if (b[0] == 0) {
      p += 4 + e * (8 + hash_len);
      positions += e * 8;
      hashes += e * hash_len;
    } else {
      const std::uint64_t f = engine::get_u32(b.data() + p + 4);
      p += 8 + f * hash_len;
      const std::uint64_t l = engine::get_u32(b.data() + p);
      p += 4 + l;
      hashes += f * hash_len;
      positions += l;
    }
    const std::uint64_t m = engine::get_u32(b.data() + p);
    value_hashes += m * (hash_len + 4);
    value_bytes += b.size() - p - 4 - m * (hash_len + 4);
    rest += head + 4;
  }
  const auto per = [&](std::uint64_t n) { return static_cast<double>(n) / static_cast<double>(sessions); };
  std::printf("%-40s %12.0f\n%-40s %12.0f\n%-40s %12.0f\n%-40s %12.0f\n%-40s %12.0f\n",
              "base entries: positions/packed B/session", per(positions), "base entries: file keys B/session",
              per(hashes), "base values: key + length B/session", per(value_hashes), "base values: bytes B/session",
              per(value_bytes), "base name, converter, table B/session", per(rest));
  for (const auto& [k, n] : live)
    std::printf("%-40s %12ju %12.0f\n", ("all " + k).c_str(), static_cast<std::uintmax_t>(n),
                static_cast<double>(n) / static_cast<double>(sessions));
}

void store_phase(const fs::path& dir, const std::vector<Session>& sessions) {
  std::printf("\n== store: %zu sessions ==\n", sessions.size());
  std::printf("%-8s | %14s %10s %10s | %10s | %14s %10s %10s | %11s | %14s %14s %s\n", "N", "ymra B/sess", "p50 ms",
              "p95 ms", "files p50", "fts5 B/sess", "p50 ms", "p95 ms", "bytes ratio", "ymra all B/s", "fts5 all B/s",
              "all ratio");
  auto db = open_db(dir / "store.ymradb", true);
  engine::directory_ops::store_file(*db, engine::RequestContext::system(), "/sessions/.ymradb-config/indexes.json",
                                    engine::as_view(std::string(kConfig)), std::string("application/json"), false);
  // The same documents in a database without an index configuration: what a store costs before
  // any indexing.
  auto plain = open_db(dir / "plain.ymradb", true);
  sqlite3* lite = open_sqlite(dir / "store.sqlite");
  sqlite_schema(lite);
  std::size_t window_start = 0;
  std::uintmax_t y0 = file_bytes(dir / "store.ymradb"), s0 = file_bytes(dir / "store.sqlite");
  // A window's bytes depend on whether an index merge fell into it; the bytes since the start
  // (per session) are the steady figure.
  const std::uintmax_t ystart = y0, sstart = s0;
  std::vector<double> ylat, plat, slat;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    auto t0 = std::chrono::steady_clock::now();
    store_session(*db, sessions[i]);
    ylat.push_back(seconds_since(t0) * 1000);
    // A program that is closed and started again now and then, as a user's is.
    if (g_reopen > 0 && (i + 1) % g_reopen == 0 && i + 1 < sessions.size()) {
      check(index::index_store::flush(*db).has_value(), "flush before reopen");
      index::index_store::wait_for_merges(*db);
      db.reset();
      db = open_db(dir / "store.ymradb", false);
    }
    t0 = std::chrono::steady_clock::now();
    store_session(*plain, sessions[i]);
    plat.push_back(seconds_since(t0) * 1000);
    t0 = std::chrono::steady_clock::now();
    sqlite_store(lite, sessions[i]);
    slat.push_back(seconds_since(t0) * 1000);
    const std::size_t n = i + 1;
    // Windows double (250, 500, 1000, 2000...), so each spans several index saves.
    if ((n % 250 == 0 && ((n / 250) & (n / 250 - 1)) == 0) || n == sessions.size()) {
      const double count = static_cast<double>(n - window_start);
      const auto y1 = file_bytes(dir / "store.ymradb"), s1 = file_bytes(dir / "store.sqlite");
      const double yb = static_cast<double>(y1 - y0) / count, sb = static_cast<double>(s1 - s0) / count;
      const double ya = static_cast<double>(y1 - ystart) / static_cast<double>(n),
                   sa = static_cast<double>(s1 - sstart) / static_cast<double>(n);
      std::printf("%-8zu | %14.0f %10.2f %10.2f | %10.2f | %14.0f %10.2f %10.2f | %11.2f | %14.0f %14.0f %.2f\n", n, yb,
                  pct(ylat, 0.5), pct(ylat, 0.95), pct(plat, 0.5), sb, pct(slat, 0.5), pct(slat, 0.95), yb / sb, ya, sa,
                  ya / sa);
      std::fflush(stdout);
      window_start = n;
      y0 = y1;
      s0 = s1;
      ylat.clear();
      plat.clear();
      slat.clear();
    }
  }
  auto flushed = index::index_store::flush(*db);
  check(flushed.has_value(), "flush");
  index::index_store::wait_for_merges(*db);
  sqlite3_close(lite);
  byte_split(*db, dir / "store.ymradb", sessions.size());
  std::printf("%-40s %12.0f\n%-40s %12.0f\n", "the same documents unindexed B/session",
              static_cast<double>(file_bytes(dir / "plain.ymradb")) / static_cast<double>(sessions.size()),
              "fts5 (database and log) B/session",
              static_cast<double>(file_bytes(dir / "store.sqlite")) / static_cast<double>(sessions.size()));
}

void search_phase(const fs::path& dir, const std::vector<Session>& sessions, const std::vector<std::string>& words) {
  const std::size_t n = sessions.size();
  std::printf("\n== search: %zu sessions ==\n", n);
  const fs::path ypath = dir / ("search" + std::to_string(n) + ".ymradb");
  const fs::path spath = dir / ("search" + std::to_string(n) + ".sqlite");
  if (!fs::exists(ypath) || !fs::exists(spath)) {
    fs::remove(ypath);
    fs::remove(spath);
    auto db = open_db(ypath, true);
    engine::directory_ops::store_file(*db, engine::RequestContext::system(), "/sessions/.ymradb-config/indexes.json",
                                      engine::as_view(std::string(kConfig)), std::string("application/json"), false);
    index::index_store::set_save_policy(*db, index::SavePolicy{.min_changes = 1000000, .fraction = 1.0,
                                                               .min_delay = std::chrono::hours(1)});
    sqlite3* lite = open_sqlite(spath);
    sqlite_schema(lite);
    sqlite3_exec(lite, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    for (const auto& s : sessions) {
      store_session(*db, s);
      sqlite_store(lite, s);
    }
    check(index::index_store::flush(*db).has_value(), "flush");
    sqlite3_close(lite);
  }
  // A word of middling frequency, its typo, two words, three letters.
  const std::string w = words[40], w2 = words[90];
  std::string typo = w;
  std::swap(typo[1], typo[2]);
  struct Q { const char* name; std::string text; };
  const std::vector<Q> queries = {{"one word", w}, {"typo", typo}, {"two words", w + " " + w2}, {"3 letters", w.substr(0, 3)}};
  std::printf("%-10s %-14s | %8s %10s %10s %10s | %8s %10s %10s %10s | %9s | %s\n", "query", "text", "hits", "cold ms",
              "p50 ms", "p95 ms", "fts hits", "cold ms", "p50 ms", "p95 ms", "p50 ratio", "faults/warm search");
  for (const auto& q : queries) {
    std::size_t yh = 0, sh = 0;
    double ycold, scold, warm_faults = 0;
    std::vector<double> yw, sw;
    {
      auto db = open_db(ypath, false);
      auto t0 = std::chrono::steady_clock::now();
      ymra_search(db, q.text);
      ycold = seconds_since(t0) * 1000;
      yh = ymra_hits(*db, q.text);
      const long faults = minor_faults();
      for (int i = 0; i < g_repeat; ++i) {
        t0 = std::chrono::steady_clock::now();
        ymra_search(db, q.text);
        yw.push_back(seconds_since(t0) * 1000);
      }
      warm_faults = static_cast<double>(minor_faults() - faults) / g_repeat;
    }
    {
      sqlite3* lite = open_sqlite(spath);
      auto t0 = std::chrono::steady_clock::now();
      sh = sqlite_search(lite, q.text);
      scold = seconds_since(t0) * 1000;
      for (int i = 0; i < 15; ++i) {
        t0 = std::chrono::steady_clock::now();
        sqlite_search(lite, q.text);
        sw.push_back(seconds_since(t0) * 1000);
      }
      sqlite3_close(lite);
    }
    std::printf("%-10s %-14s | %8zu %10.1f %10.1f %10.1f | %8zu %10.1f %10.1f %10.1f | %8.1fx | %.0f\n", q.name,
                q.text.c_str(), yh, ycold, pct(yw, 0.5), pct(yw, 0.95), sh, scold, pct(sw, 0.5), pct(sw, 0.95),
                pct(yw, 0.5) / std::max(pct(sw, 0.5), 1e-6), warm_faults);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t store_n = 2000;
  std::vector<std::size_t> search_n = {2000, 10000};
  fs::path dir = fs::temp_directory_path() / ("index-bench-" + std::to_string(::getpid()));
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--profile") continue;
    if (a == "--keep") {
      --i;
      continue;
    }
    if (a == "--store") store_n = std::stoul(argv[i + 1]);
    else if (a == "--repeat") g_repeat = std::stoi(argv[i + 1]);
    else if (a == "--reopen") g_reopen = std::stoul(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--first" || a == "--warm-only" || a == "--hits" || a == "--add") continue;
    else if (a == "--search") {
      search_n.clear();
      std::stringstream ss(argv[i + 1]);
      for (std::string x; std::getline(ss, x, ',');)
        if (!x.empty()) search_n.push_back(std::stoul(x));
    }
  }
  bool keep = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--keep") keep = true;
  fs::create_directories(dir);
  // --profile N: the databases of a kept --search run, one cold search (of the query --first K,
  // 0-3 in the order printed; default the one word), then N warm rounds of every query (of query
  // --warm-only K alone when given) and each one's p50, for perf record -D (the warm part starts
  // after "warm"; FTS5's first search of the same text is printed before it); then waits for the
  // background work the searches started.
  std::size_t first_query = 0;
  std::optional<std::size_t> warm_only;  // --warm-only K: the warm rounds search query K alone
  // --hits 1: every hit of the first query is gathered before the warm rounds, as the search
  // table's runs do (what that leaves in the allocator changes what the warm searches cost).
  bool all_hits = false;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--first") first_query = std::stoul(argv[i + 1]) % 4;
    if (std::string(argv[i]) == "--warm-only") warm_only = std::stoul(argv[i + 1]) % 4;
    if (std::string(argv[i]) == "--hits") all_hits = std::string(argv[i + 1]) == "1";
  }
  // --add K: K more sessions stored into the databases of a kept --search run (both of them), with
  // the save policy a program uses, and written out: the indexes then have delta files over their
  // base until a merge folds them in (run --profile after it for the first search after writes).
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--add") {
      std::mt19937_64 rng(42);
      const auto words = vocabulary(rng);
      const std::size_t more = std::stoul(argv[i + 1]);
      for (std::size_t n : search_n) {
        const auto sessions = corpus(n + more, words, 11);
        auto db = open_db(dir / ("search" + std::to_string(n) + ".ymradb"), false);
        sqlite3* lite = open_sqlite(dir / ("search" + std::to_string(n) + ".sqlite"));
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t k = n; k < n + more; ++k) {
          store_session(*db, sessions[k]);
          sqlite_store(lite, sessions[k]);
        }
        check(index::index_store::flush(*db).has_value(), "flush");
        sqlite3_close(lite);
        std::printf("added %zu sessions to %zu in %.1f s\n", more, n, seconds_since(t0));
      }
      return 0;
    }
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--profile") {
      std::mt19937_64 rng(42);
      const auto words = vocabulary(rng);
      const std::vector<std::string> texts = {words[40], words[40].substr(0, 1) + words[40][2] + words[40][1] + words[40].substr(3),
                                              words[40] + " " + words[90], words[40].substr(0, 3)};
      for (std::size_t n : search_n) {
        auto db = open_db(dir / ("search" + std::to_string(n) + ".ymradb"), false);
        const auto t0 = std::chrono::steady_clock::now();
        ymra_search(db, texts[first_query]);
        std::printf("cold %.1f ms\n", seconds_since(t0) * 1000);
        // FTS5's first search of the same text on a freshly opened database, beside it.
        if (fs::exists(dir / ("search" + std::to_string(n) + ".sqlite"))) {
          sqlite3* lite = open_sqlite(dir / ("search" + std::to_string(n) + ".sqlite"));
          const auto s0 = std::chrono::steady_clock::now();
          sqlite_search(lite, texts[first_query]);
          std::printf("fts5 cold %.1f ms\n", seconds_since(s0) * 1000);
          sqlite3_close(lite);
        }
        if (all_hits) std::printf("hits %zu\n", ymra_hits(*db, texts[first_query]));
        std::printf("warm\n");
        std::fflush(stdout);
        std::vector<std::vector<double>> took(texts.size());
        const long faults = minor_faults();
        for (int r = 0, rounds = std::stoi(argv[i + 1]); r < rounds; ++r)
          for (std::size_t k = 0; k < texts.size(); ++k)
            if (!warm_only || *warm_only == k) {
              const auto w0 = std::chrono::steady_clock::now();
              ymra_search(db, texts[k]);
              took[k].push_back(seconds_since(w0) * 1000);
            }
        for (std::size_t k = 0; k < texts.size(); ++k)
          if (!took[k].empty()) std::printf("warm %zu p50 %.2f ms\n", k, pct(took[k], 0.5));
        std::printf("warm faults %ld\n", minor_faults() - faults);
        // What the searches left to do in the background (a database of an earlier version gets
        // its indexes' images written again) is done before the database is closed.
        index::index_store::wait_for_merges(*db);
      }
      return 0;
    }
  std::mt19937_64 rng(42);
  const auto words = vocabulary(rng);
  if (store_n > 0) store_phase(dir, corpus(store_n, words, 7));
  for (std::size_t n : search_n) search_phase(dir, corpus(n, words, 11), words);
  std::error_code ec;
  if (!keep) fs::remove_all(dir, ec);
  return 0;
}
