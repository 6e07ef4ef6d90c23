// docs/FORMAT.md, executed: a database written through the API, then read back from its bytes
// alone by the small decoders below, which follow the document and read with nothing of the
// engine's (no engine struct, parser or constant). A change of the bytes that forgets the
// document fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include "ymradb/index/index_store.h"
#include "ymradb/storage/crash_file_io.h"
#include "ymradb/storage/storage_engine.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/version_manager.h"
#include "ymradb/util/hash.h"

namespace ymradb::engine {
namespace {

// --- Bytes as the document lays them out ---------------------------------------------------------

using Buf = std::vector<std::uint8_t>;
constexpr std::size_t H = 32;  // BLAKE3, algorithm 1

std::uint64_t le(const Buf& b, std::uint64_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}
Buf slice(const Buf& b, std::uint64_t at, std::uint64_t n) {
  if (at > b.size() || n > b.size() - at) throw std::out_of_range("slice past the end");
  return Buf(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}
Buf text(std::string_view s) { return Buf(s.begin(), s.end()); }
std::string str(const Buf& b) { return std::string(b.begin(), b.end()); }
Buf digest(const Buf& data) {
  auto d = util::blake3(std::span<const std::uint8_t>(data));
  return Buf(d.begin(), d.end());
}
// BLAKE3 of the documented text: a domain prefix followed by the data.
Buf key_of(std::string_view prefix, const Buf& data) {
  Buf all = text(prefix);
  all.insert(all.end(), data.begin(), data.end());
  return digest(all);
}
std::uint32_t crc(const Buf& b) { return util::crc32(std::span<const std::uint8_t>(b)); }

Buf read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Buf(std::istreambuf_iterator<char>(in), {});
}

// A cursor over a record: u16/u32-length texts and fixed fields, in order.
struct Cursor {
  const Buf& b;
  std::uint64_t at = 0;
  std::uint64_t u(int n) {
    const auto v = le(b, at, n);
    at += n;
    return v;
  }
  Buf bytes(std::uint64_t n) {
    Buf v = slice(b, at, n);
    at += n;
    return v;
  }
  std::string text16() { return str(bytes(u(2))); }
  bool done() const { return at == b.size(); }
};

// --- Header ----------------------------------------------------------------------------------------

struct Header {
  std::uint64_t sequence = 0;
  std::int64_t updated_at = 0;
  std::uint64_t kv_offset = 0, kv_length = 0;
  Buf root;
  std::uint64_t entry_count = 0;
  std::uint8_t expanding = 0;
  std::uint64_t tail = 0;
  std::uint8_t stage = 0, pending = 0, export_kind = 0;
};

std::optional<Header> header_slot(const Buf& f, std::uint64_t at) {
  const Buf s = slice(f, at, 256);
  if (str(slice(s, 0, 4)) != "YMRA" || s[4] != 3 || le(s, 5, 2) != 1) return std::nullopt;
  if (le(s, 252, 4) != crc(slice(s, 0, 252))) return std::nullopt;
  Header h;
  h.sequence = le(s, 7, 8);
  h.updated_at = static_cast<std::int64_t>(le(s, 23, 8));
  h.kv_offset = le(s, 31, 8);
  h.kv_length = le(s, 39, 8);
  EXPECT_EQ(s[47], 1) << "kv_format_version";
  EXPECT_EQ(s[64], 1) << "reserved_byte";
  h.root = slice(s, 65, H);
  h.entry_count = le(s, 65 + H, 8);
  h.expanding = s[73 + H];
  h.tail = le(s, 90 + H, 8);
  h.stage = s[98 + H];
  h.pending = s[99 + H];
  h.export_kind = s[100 + H];
  for (std::size_t i = 101 + 3 * H; i < 252; ++i) EXPECT_EQ(s[i], 0) << "header padding at " << i;
  return h;
}

// The valid slot with the higher sequence.
Header header_of(const Buf& f) {
  auto a = header_slot(f, 0), b = header_slot(f, 256);
  if (!a && !b) throw std::runtime_error("no valid header slot");
  if (!a) return *b;
  if (!b) return *a;
  return b->sequence > a->sequence ? *b : *a;
}

std::uint64_t block_size(unsigned stage) {
  constexpr std::uint64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB;
  constexpr std::uint64_t sizes[] = {64 * KiB, 512 * KiB, 4 * MiB,  32 * MiB, 128 * MiB,
                                     512 * MiB, 1 * GiB,  2 * GiB, 4 * GiB,  8 * GiB};
  if (stage < 10) return sizes[stage];
  return sizes[9] << (stage - 9);
}

// --- Log entries -----------------------------------------------------------------------------------

struct Entry {
  std::uint64_t offset = 0;
  std::uint8_t version = 0, type = 0, compression = 0;
  std::int64_t timestamp = 0;
  std::uint32_t total = 0;
  Buf key, value;
};

constexpr std::uint8_t kChunk = 1, kFileRecord = 2, kDirectory = 3, kDeletion = 4, kSnapshot = 5, kVoid = 6;

std::uint8_t kv_kind(std::uint8_t type) {
  constexpr std::uint8_t kinds[] = {0, 0, 1, 2, 3, 4, 5, 7, 9};
  return kinds[type];
}

// A whole entry at `at` that ends by `end`, its hash verified; nothing otherwise.
std::optional<Entry> entry_at(const Buf& f, std::uint64_t at, std::uint64_t end) {
  if (at > end || end - at < 31 + H || le(f, at, 4) != 0x3C91F5D7) return std::nullopt;
  Entry e;
  e.offset = at;
  e.version = f[at + 4];
  e.type = f[at + 5];
  e.compression = f[at + 9];
  const std::uint64_t kl = le(f, at + 11, 4), vl = le(f, at + 15, 4);
  e.timestamp = static_cast<std::int64_t>(le(f, at + 19, 8));
  e.total = static_cast<std::uint32_t>(le(f, at + 27, 4));
  if (e.type < 1 || e.type > 8 || le(f, at + 7, 2) != 1 || kl > (1u << 30) || vl > (1u << 30)) return std::nullopt;
  if (e.total < 31 + H + kl + vl || e.total > end - at) return std::nullopt;
  e.key = slice(f, at + 31 + H, kl);
  e.value = slice(f, at + 31 + H + kl, vl);
  Buf hashed{e.type};
  hashed.insert(hashed.end(), e.key.begin(), e.key.end());
  hashed.insert(hashed.end(), e.value.begin(), e.value.end());
  if (digest(hashed) != slice(f, at + 31, H)) return std::nullopt;
  return e;
}

// Entries back to back from `from`; with `resync`, past bytes that are no entry a byte at a time
// (the scan of a rebuild), without it every step must be an entry and the walk must end at `end`.
std::vector<Entry> scan(const Buf& f, std::uint64_t from, std::uint64_t end, bool resync) {
  std::vector<Entry> out;
  std::uint64_t at = from;
  while (at < end) {
    auto e = entry_at(f, at, end);
    if (!e) {
      if (!resync) {
        ADD_FAILURE() << "no entry at " << at << " (log " << from << ".." << end << ")";
        return out;
      }
      ++at;
      continue;
    }
    at += e->total;
    out.push_back(std::move(*e));
  }
  return out;
}

// --- Index: bucket pages and the hot tail ----------------------------------------------------------

struct Slot {
  std::uint8_t kind = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

struct HotTail {
  std::map<std::string, Slot> slots;  // by key; the last record of a key wins
  std::vector<std::pair<std::uint64_t, std::uint32_t>> voids;
  std::uint64_t end = 0;
};

std::optional<HotTail> hot_tail_at(const Buf& f, std::uint64_t at) {
  if (at + 18 > f.size() || le(f, at, 4) != 0x5E2A7C43 || f[at + 4] != 0x0D || f[at + 5] != 0x01) return std::nullopt;
  if (le(f, at + 14, 4) != crc(slice(f, at, 14))) return std::nullopt;
  const std::uint64_t slots = le(f, at + 6, 4), voids = le(f, at + 10, 4);
  const std::uint64_t body = 18 + slots * (H + 14) + voids * 13;
  if (at + body + 4 > f.size() || le(f, at + body, 4) != crc(slice(f, at, body))) return std::nullopt;
  HotTail t;
  std::uint64_t p = at + 18;
  for (std::uint64_t i = 0; i < slots; ++i, p += H + 14) {
    EXPECT_EQ(f[p], 0x01);
    t.slots[str(slice(f, p + 1, H))] = Slot{f[p + 1 + H], le(f, p + 2 + H, 8), static_cast<std::uint32_t>(le(f, p + 10 + H, 4))};
  }
  for (std::uint64_t i = 0; i < voids; ++i, p += 13) {
    EXPECT_EQ(f[p], 0x01);
    t.voids.emplace_back(le(f, p + 1, 8), static_cast<std::uint32_t>(le(f, p + 9, 4)));
  }
  t.end = at + body + 4;
  return t;
}

std::uint64_t bucket_of(const Buf& key, std::uint64_t buckets) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < 8; ++i) x = (x << 8) | key[i];  // big-endian
  const double pos = static_cast<double>(x) * std::ldexp(1.0, -64);
  return std::min(static_cast<std::uint64_t>(std::floor(pos * static_cast<double>(buckets))), buckets - 1);
}

// Every page's slots by key, each checked against its page's bucket.
std::map<std::string, Slot> page_slots(const Buf& f, const Header& h) {
  constexpr std::uint64_t kPage = 426 + 32 * H;
  const std::uint64_t buckets = h.kv_length / kPage;
  std::map<std::string, Slot> out;
  for (std::uint64_t b = 0; b < buckets; ++b) {
    Buf page = slice(f, h.kv_offset + b * kPage, kPage);
    const std::uint64_t magic = le(page, 0, 4), count = le(page, 8, 2);
    if (magic == 0 && count == 0) continue;
    EXPECT_EQ(magic, 0x6B2E4C19u) << "page " << b;
    const std::uint64_t stored = le(page, 4, 4);
    std::fill(page.begin() + 4, page.begin() + 8, 0);
    EXPECT_EQ(stored, crc(page)) << "page " << b;
    EXPECT_LE(count, 32u);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t s = 10 + i * (H + 13);
      Buf key = slice(page, s, H);
      EXPECT_EQ(bucket_of(key, buckets), b) << "a slot filed in the wrong bucket";
      out[str(key)] = Slot{page[s + H], le(page, s + H + 1, 8), static_cast<std::uint32_t>(le(page, s + H + 9, 4))};
    }
    EXPECT_TRUE(std::all_of(page.begin() + static_cast<std::ptrdiff_t>(10 + count * (H + 13)), page.end(), [](auto c) { return c == 0; })) << "unused slot bytes";
  }
  return out;
}

// --- The file as the document reads it -------------------------------------------------------------

struct DecodedFile {
  std::string content;
  std::string content_type;
  Buf identity;  // its size as u64 followed by its chunk keys
};

struct Tree {
  std::map<std::string, DecodedFile> files;
  std::map<std::string, std::set<std::string>> dirs;  // path -> child names
  std::map<std::string, Buf> content_keys;            // path -> the key its parent lists it under
};

// Content-addressed values by key (a rebuild's view) or the index's live slots (a clean file's).
using Lookup = std::function<std::optional<Entry>(const Buf& key)>;

struct Child {
  std::uint8_t type = 0;
  Buf key;
  std::uint64_t size = 0;
  std::string name, content_type;
};

Child child_at(Cursor& c) {
  Child ch;
  ch.type = static_cast<std::uint8_t>(c.u(1));
  ch.key = c.bytes(H);
  ch.size = c.u(8);
  c.u(8);  // created_at
  c.u(8);  // updated_at
  ch.name = c.text16();
  ch.content_type = c.text16();
  c.u(8);  // listed_at
  EXPECT_EQ(c.u(8), 0u) << "reserved";
  EXPECT_TRUE(ch.type == 2 || ch.type == 3) << ch.name;
  return ch;
}

// The children of a listing or of a B+ tree under its root node, in name order for a tree.
std::vector<Child> children_of(const Buf& value, const Lookup& get) {
  std::vector<Child> out;
  if (value.empty()) return out;
  Cursor c{value};
  if (value[0] > 1) {
    while (!c.done()) out.push_back(child_at(c));
    return out;
  }
  const bool leaf = c.u(1) == 0;
  const std::uint64_t n = c.u(2);
  if (leaf) {
    EXPECT_LE(n, 40u);
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(child_at(c));
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; }));
  } else {
    EXPECT_LE(n, 77u);
    for (std::uint64_t i = 0; i < n; ++i) c.text16();
    for (std::uint64_t i = 0; i <= n; ++i) {
      const Buf node_key = c.bytes(H);
      auto node = get(node_key);
      if (!node) {
        ADD_FAILURE() << "a B+ tree node is missing";
        continue;
      }
      EXPECT_EQ(node_key, key_of("btree:", node->value));
      auto more = children_of(node->value, get);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  EXPECT_TRUE(c.done()) << "bytes left over in a directory node";
  return out;
}

// The content key a listing or node is filed under: `dirc:` or `btree:` of its bytes.
Buf content_key_of(const Buf& value) {
  return !value.empty() && value[0] <= 1 ? key_of("btree:", value) : key_of("dirc:", value);
}

// A file record under its documented layout; its path, content type and chunk keys.
struct Record {
  std::string path, content_type;
  std::uint64_t size = 0;
  std::vector<Buf> chunks;
};

Record record_of(const Buf& v) {
  Cursor c{v};
  Record r;
  r.path = c.text16();
  r.content_type = c.text16();
  r.size = c.u(8);
  c.u(8);
  c.u(8);
  c.bytes(c.u(4));  // metadata
  const std::uint64_t n = c.u(4);
  for (std::uint64_t i = 0; i < n; ++i) r.chunks.push_back(c.bytes(H));
  EXPECT_TRUE(c.done()) << "bytes left over in the record of " << r.path;
  return r;
}

std::string join(const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; }

// The tree from a directory's content key down, every key checked against the text it digests.
void walk(const std::string& path, const Buf& content_key, const Lookup& get, Tree& out) {
  auto listing = get(content_key);
  ASSERT_TRUE(listing) << "listing of " << path;
  EXPECT_EQ(listing->type, kDirectory);
  EXPECT_EQ(content_key, content_key_of(listing->value)) << path;
  out.content_keys[path] = content_key;
  auto& names = out.dirs[path];
  for (const Child& ch : children_of(listing->value, get)) {
    const std::string child = join(path, ch.name);
    names.insert(ch.name);
    if (ch.type == 3) {
      // A child directory is listed under its content key, with the size of its listing or root node.
      auto sub = get(ch.key);
      ASSERT_TRUE(sub) << child;
      EXPECT_EQ(ch.size, sub->value.size()) << child;
      walk(child, ch.key, get, out);
      continue;
    }
    auto rec_entry = get(ch.key);
    ASSERT_TRUE(rec_entry) << child;
    EXPECT_EQ(rec_entry->type, kFileRecord);
    const Record rec = record_of(rec_entry->value);
    EXPECT_EQ(rec.path, child);
    EXPECT_EQ(ch.size, rec.size) << child;
    Buf identity = text(rec.path);
    identity.push_back(0);
    Buf ctype = text(rec.content_type);
    identity.insert(identity.end(), ctype.begin(), ctype.end());
    identity.push_back(0);
    for (const auto& k : rec.chunks) identity.insert(identity.end(), k.begin(), k.end());
    EXPECT_EQ(ch.key, key_of("fileid:", identity)) << child;
    auto by_content = get(key_of("filec:", rec_entry->value));
    EXPECT_TRUE(by_content && by_content->value == rec_entry->value) << child;
    DecodedFile& file = out.files[child];
    file.content_type = rec.content_type;
    for (int i = 0; i < 8; ++i) file.identity.push_back(static_cast<std::uint8_t>(rec.size >> (8 * i)));
    for (const auto& k : rec.chunks) file.identity.insert(file.identity.end(), k.begin(), k.end());
    for (const auto& k : rec.chunks) {
      if (!file.content.empty()) {
        EXPECT_EQ(file.content.size() % (256 * 1024), 0u) << "only the last chunk is short";
      }
      auto chunk = get(k);
      ASSERT_TRUE(chunk) << child;
      EXPECT_EQ(chunk->type, kChunk);
      Buf bytes = chunk->value;
      if (chunk->compression == 1) {
        bytes.resize(ZSTD_getFrameContentSize(chunk->value.data(), chunk->value.size()));
        EXPECT_EQ(ZSTD_decompress(bytes.data(), bytes.size(), chunk->value.data(), chunk->value.size()), bytes.size());
      } else {
        EXPECT_EQ(chunk->compression, 0);
      }
      EXPECT_EQ(k, key_of("chunk:", bytes));
      file.content += str(bytes);
    }
    EXPECT_EQ(file.content.size(), rec.size) << child;
  }
}

// --- The API's view --------------------------------------------------------------------------------

Tree api_tree(StorageEngine& e) {
  Tree t;
  std::vector<std::string> todo{"/"};
  while (!todo.empty()) {
    const std::string dir = todo.back();
    todo.pop_back();
    auto list = directory_ops::list_directory(e, dir);
    EXPECT_TRUE(list) << dir;
    if (!list) continue;
    auto& names = t.dirs[dir];
    for (const auto& c : *list) {
      names.insert(c.name);
      const std::string child = join(dir, c.name);
      if (c.entry_type == 3) {
        todo.push_back(child);
      } else {
        auto bytes = directory_ops::read_file(e, child);
        EXPECT_TRUE(bytes) << child;
        if (bytes) t.files[child] = DecodedFile{str(*bytes), c.content_type.value_or("")};
      }
    }
  }
  return t;
}

void expect_same(const Tree& decoded, const Tree& api) {
  EXPECT_EQ(decoded.dirs, api.dirs);
  ASSERT_EQ(decoded.files.size(), api.files.size());
  for (const auto& [path, f] : api.files) {
    auto it = decoded.files.find(path);
    ASSERT_NE(it, decoded.files.end()) << path;
    EXPECT_EQ(it->second.content, f.content) << path;
    EXPECT_EQ(it->second.content_type, f.content_type) << path;
  }
}

// --- Writing ---------------------------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ymradb-format-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::filesystem::path db() const { return path_ / "format.ymradb"; }

 private:
  std::filesystem::path path_;
};

std::string content_of(const std::string& path, std::size_t size) {
  std::string s = path + "|";
  std::uint64_t x = std::hash<std::string>{}(path);
  while (s.size() < size) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    s += static_cast<char>('a' + (x >> 59));
  }
  return s;
}

void put(StorageEngine& e, const std::string& path, std::size_t size) {
  auto r = directory_ops::store_file(e, RequestContext::system(), path, util::as_bytes(content_of(path, size)),
                                     std::string("text/plain"), false);
  ASSERT_TRUE(r) << path << ": " << r.error().to_string();
}

constexpr int kLargeFolder = 300;  // past 255 children: a B+ tree of several leaves

// --- A cleanly closed file -------------------------------------------------------------------------

// A cleanly closed file read by the document: its layout, log, index and the tree from HEAD.
struct CleanFile {
  Header h;
  HotTail tail;
  std::vector<Entry> log;
  std::map<std::uint64_t, const Entry*> by_offset;  // into `log`
  std::map<std::string, Slot> index;               // pages, then the hot tail over them
  Tree tree;

  // The entry a key's live slot names.
  Lookup lookup() const {
    return [this](const Buf& key) -> std::optional<Entry> {
      auto it = index.find(str(key));
      if (it == index.end() || (it->second.kind & 0x20) != 0) return std::nullopt;
      return *by_offset.at(it->second.offset);
    };
  }
};

void read_clean(const Buf& f, CleanFile& out) {
  out.h = header_of(f);
  const Header& h = out.h;
  // Layout: the block at 512 sized by its stage, the log behind it up to the hot tail, the file
  // ending right behind the tail (a clean close leaves an index the next open trusts).
  EXPECT_EQ(h.kv_offset, 512u);
  EXPECT_EQ(h.kv_length, block_size(h.stage));
  EXPECT_EQ(h.expanding, 0);
  EXPECT_EQ(h.pending, 0);
  EXPECT_EQ(h.export_kind, 0);
  auto tail = hot_tail_at(f, h.tail);
  ASSERT_TRUE(tail) << "no hot tail at " << h.tail;
  EXPECT_EQ(tail->end, f.size());
  out.tail = *tail;
  out.log = scan(f, h.kv_offset + h.kv_length, h.tail, false);
  ASSERT_FALSE(out.log.empty());

  // Every entry stamped by the time the header names.
  for (const auto& e : out.log) {
    out.by_offset[e.offset] = &e;
    EXPECT_LE(e.timestamp, h.updated_at);
    if (e.type == kVoid) {
      EXPECT_TRUE(e.key.empty());
      EXPECT_TRUE(std::all_of(e.value.begin(), e.value.end(), [](auto c) { return c == 0; }));
    }
  }

  // Every live slot names an entry of its key and kind (a deleted one may name a region given back
  // to the free space since).
  out.index = page_slots(f, h);
  for (const auto& [k, s] : tail->slots) out.index[k] = s;
  for (const auto& [k, s] : out.index) {
    if ((s.kind & 0x20) != 0) continue;
    auto it = out.by_offset.find(s.offset);
    ASSERT_NE(it, out.by_offset.end()) << "a slot names no entry start: " << s.offset;
    EXPECT_EQ(str(it->second->key), k);
    EXPECT_EQ(it->second->total, s.length);
    EXPECT_EQ(s.kind & 0x0F, kv_kind(it->second->type));
  }
  EXPECT_EQ(h.entry_count, out.index.size()) << "a commit's header counts the index's slots";

  // The tree from HEAD; each directory's `dir:` key holds the content key its parent lists.
  const Lookup live = out.lookup();
  walk("/", h.root, live, out.tree);
  for (const auto& [path, names] : out.tree.dirs) {
    auto at_path = live(key_of("dir:", text(path)));
    ASSERT_TRUE(at_path) << path;
    EXPECT_EQ(at_path->value, out.tree.content_keys.at(path)) << path;
  }
  for (const auto& [path, file] : out.tree.files) {
    auto rec = live(key_of("file:", text(path)));
    ASSERT_TRUE(rec) << path;
    EXPECT_EQ(record_of(rec->value).path, path);
  }
}

TEST(FileFormat, ACleanFileReadsByTheDocument) {
  TempDir dir;
  Tree api;
  std::vector<SnapshotInfo> snapshots;
  {
    auto engine = StorageEngine::create(dir.db());
    ASSERT_TRUE(engine) << engine.error().to_string();
    StorageEngine& e = **engine;
    ASSERT_TRUE(directory_ops::ensure_root_directory(e));
    put(e, "/docs/a.txt", 120);
    put(e, "/docs/sub/b.txt", 2000);
    put(e, "/docs/sub/two-chunks.txt", 256 * 1024 + 10);  // chunks are 256 KiB
    put(e, "/top.txt", 10);
    e.begin_transaction();
    for (int i = 0; i < kLargeFolder; ++i) put(e, "/large/f" + std::to_string(1000 + i), 40 + i);
    ASSERT_TRUE(e.end_transaction());
    ASSERT_TRUE(version_manager::create_snapshot(e, RequestContext::system(), "kept", {{"by", "test"}}));
    put(e, "/docs/gone.txt", 30);
    ASSERT_TRUE(directory_ops::delete_file(e, RequestContext::system(), "/docs/gone.txt"));
    api = api_tree(e);
    auto list = version_manager::list_snapshots(e);
    ASSERT_TRUE(list);
    snapshots = *list;
  }
  const Buf f = read_all(dir.db());
  CleanFile file;
  read_clean(f, file);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const Header& h = file.h;
  const std::vector<Entry>& log = file.log;
  const std::map<std::string, Slot>& index = file.index;
  const Lookup live = file.lookup();
  const Tree& decoded = file.tree;
  const std::uint64_t log_start = h.kv_offset + h.kv_length;
  EXPECT_GT(h.stage, 0) << "the large folder is meant to grow the block";
  expect_same(decoded, api);
  {
    const Buf large = live(live(key_of("dir:", text("/large")))->value)->value;
    EXPECT_EQ(large[0], 1) << "a folder of " << kLargeFolder << " children has an internal root node";
  }

  // The first start: `dir:/` with an empty value and the empty listing under its content key.
  const Entry* first_root = nullptr;
  for (const auto& e : log)
    if (e.type == kDirectory && e.key == key_of("dir:", text("/")) && (!first_root || e.timestamp < first_root->timestamp))
      first_root = &e;
  ASSERT_TRUE(first_root);
  EXPECT_TRUE(first_root->value.empty());
  auto empty_listing = live(key_of("dirc:", {}));
  ASSERT_TRUE(empty_listing);
  EXPECT_TRUE(empty_listing->value.empty());

  // The deletion: its record under `del:` + path + ":" + decimal time, the file's slot marked
  // deleted, its name gone from the listing.
  int deletions = 0;
  for (const auto& e : log) {
    if (e.type != kDeletion) continue;
    ++deletions;
    Cursor c{e.value};
    const std::string path = c.text16();
    const auto time = static_cast<std::int64_t>(c.u(8));
    EXPECT_EQ(c.text16(), "");
    EXPECT_TRUE(c.done());
    EXPECT_EQ(path, "/docs/gone.txt");
    EXPECT_EQ(e.key, key_of("del:", text(path + ":" + std::to_string(time))));
    EXPECT_EQ(index.at(str(e.key)).kind & 0x0F, kv_kind(kDeletion));
  }
  EXPECT_EQ(deletions, 1);
  {
    auto gone = index.find(str(key_of("file:", text("/docs/gone.txt"))));
    ASSERT_NE(gone, index.end());
    EXPECT_NE(gone->second.kind & 0x20, 0) << "the deleted file's slot is marked deleted";
    EXPECT_FALSE(decoded.dirs.at("/docs").contains("gone.txt"));
  }

  // Snapshots (the named one and the one the delete took): u16 + name, root hash, time, u32 + JSON.
  ASSERT_EQ(snapshots.size(), 2u);
  for (const auto& s : snapshots) {
    auto e = live(key_of("snap:", text(s.name)));
    ASSERT_TRUE(e) << s.name;
    EXPECT_EQ(e->type, kSnapshot);
    Cursor c{e->value};
    EXPECT_EQ(c.text16(), s.name);
    const Buf root = c.bytes(H);
    EXPECT_EQ(root, Buf(s.root_hash.begin(), s.root_hash.end()));
    EXPECT_EQ(static_cast<std::int64_t>(c.u(8)), s.created_at);
    const std::string json = str(c.bytes(c.u(4)));
    EXPECT_TRUE(c.done());
    if (s.name == "kept") {
      EXPECT_NE(json.find("\"by\":\"test\""), std::string::npos) << json;
    }
    EXPECT_TRUE(live(root)) << "a snapshot's root listing stays reachable";
  }

  // Growth's one void entry at the new log start is never registered in the hot tail.
  for (const auto& [offset, size] : file.tail.voids) EXPECT_NE(offset, log_start);
}

// --- The index files of an indexed directory -----------------------------------------------------

std::uint64_t varint(Cursor& c) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint64_t b = c.u(1);
    v |= (b & 0x7F) << shift;
    if ((b & 0x80) == 0 || shift > 63) return v;
  }
}
std::int64_t zigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

std::string hex(const Buf& b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

// An index base (version 1): its file table and the file keys of its value records.
struct Base {
  std::string field;
  std::vector<Buf> files;
  std::vector<Buf> valued;
};

Base base_of(const Buf& b) {
  Cursor c{b};
  Base out;
  EXPECT_EQ(c.u(1), 1u) << "base version";
  out.field = c.text16();
  c.bytes(c.u(4));  // converter
  c.bytes(c.u(4));  // bucket table
  const std::uint64_t entries = c.u(4);
  const std::uint64_t files = c.u(4);
  for (std::uint64_t i = 0; i < files; ++i) out.files.push_back(c.bytes(H));
  const Buf packed = c.bytes(c.u(4));
  Cursor runs{packed};
  std::uint64_t seen = 0;
  for (std::uint64_t bits = 0; !runs.done();) {
    bits += static_cast<std::uint64_t>(zigzag(varint(runs)));
    const std::uint64_t n = varint(runs);
    std::int64_t number = 0;
    for (std::uint64_t i = 0; i < n; ++i, ++seen) {
      number += zigzag(varint(runs));
      EXPECT_TRUE(number >= 0 && static_cast<std::uint64_t>(number) < files) << number;
    }
  }
  EXPECT_EQ(seen, entries);
  const std::uint64_t records = c.u(4);
  for (std::uint64_t i = 0; i < records; ++i) {
    out.valued.push_back(c.bytes(H));
    c.bytes(c.u(4));
  }
  EXPECT_TRUE(std::is_sorted(out.valued.begin(), out.valued.end()));
  EXPECT_TRUE(c.done()) << "bytes left over in the base";
  return out;
}

TEST(FileFormat, IndexFilesReadByTheDocument) {
  TempDir dir;
  Tree api;
  const auto ctx = RequestContext::system();
  auto put_indexed = [](StorageEngine& e, const std::string& path, const std::string& content) {
    auto r = directory_ops::store_file_indexed(e, RequestContext::system(), path, util::as_bytes(content),
                                               std::string("application/json"));
    ASSERT_TRUE(r) << path << ": " << r.error().to_string();
  };
  {
    auto engine = StorageEngine::create(dir.db());
    ASSERT_TRUE(engine) << engine.error().to_string();
    StorageEngine& e = **engine;
    ASSERT_TRUE(directory_ops::ensure_root_directory(e));
    ymradb::index::index_store::set_save_policy(e, ymradb::index::SavePolicy{.min_changes = 0});
    put_indexed(e, "/d/.ymradb-config/indexes.json", R"({"indexes":[{"name":"t","type":"trigram"}]})");
    auto note = [&](int i) { put_indexed(e, "/d/n" + std::to_string(i) + ".json", R"({"t":"note )" + std::to_string(i) + R"("})"); };
    note(0);
    note(1);
    // The delete takes a snapshot, which ends the releasable state of the chunks stored before it.
    ASSERT_TRUE(directory_ops::delete_file(e, ctx, "/d/n1.json"));
    note(2);
    ymradb::index::index_store::wait_for_merges(e);
    api = api_tree(e);
  }
  CleanFile file;
  read_clean(read_all(dir.db()), file);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  expect_same(file.tree, api);
  const auto& files = file.tree.files;

  // The marker: one ASCII character, '0' with everything saved.
  ASSERT_TRUE(files.contains("/d/.ymradb-indexes/unsaved"));
  EXPECT_EQ(files.at("/d/.ymradb-indexes/unsaved").content, "0");

  // The manifest names the base by its tag: the BLAKE3 of its size and chunk keys, 8 bytes in hex.
  ASSERT_TRUE(files.contains("/d/.ymradb-indexes/t.trigram.idx"));
  const DecodedFile& base_file = files.at("/d/.ymradb-indexes/t.trigram.idx");
  ASSERT_TRUE(files.contains("/d/.ymradb-indexes/manifest"));
  const auto manifest = nlohmann::json::parse(files.at("/d/.ymradb-indexes/manifest").content);
  const auto& entry = manifest.at("indexes").at("t.trigram.idx");
  EXPECT_EQ(entry.at("base").get<std::string>(), hex(slice(digest(base_file.identity), 0, 8)));
  EXPECT_TRUE(entry.at("deltas").is_array());

  // The base: its runs hold the stated entries, and a deleted document keeps its place in it.
  const Base base = base_of(text(base_file.content));
  EXPECT_EQ(base.field, "t");
  for (const std::string doc : {"/d/n0.json", "/d/n1.json", "/d/n2.json"}) {
    const Buf key = key_of("file:", text(doc));
    EXPECT_NE(std::find(base.files.begin(), base.files.end(), key), base.files.end()) << doc;
    EXPECT_NE(std::find(base.valued.begin(), base.valued.end(), key), base.valued.end()) << doc;
  }
  EXPECT_FALSE(files.contains("/d/n1.json"));

  // The close carried the index files' releasable chunks over in the log's last entry.
  const Entry& last = file.log.back();
  EXPECT_EQ(last.type, kChunk);
  EXPECT_EQ(last.key, digest(text("releasable:")));
  Cursor c{last.value};
  EXPECT_EQ(str(c.bytes(8)), "YMRAREL1");
  EXPECT_EQ(c.u(8), last.offset);
  EXPECT_EQ(c.bytes(H), file.h.root);
  const std::uint64_t n = c.u(4);
  EXPECT_GT(n, 0u);
  const Lookup live = file.lookup();
  for (std::uint64_t i = 0; i < n; ++i) {
    auto chunk = live(c.bytes(H));
    EXPECT_TRUE(chunk && chunk->type == kChunk) << "a releasable chunk has a live Chunk slot";
  }
  EXPECT_TRUE(c.done());
}

// --- After a power loss ----------------------------------------------------------------------------

// The documented rebuild: every entry the scan finds (from the log start to the end of the file,
// past damaged bytes), the tree read from the header's HEAD by content keys.
Tree rebuilt_tree(const Buf& f) {
  const Header h = header_of(f);
  std::map<std::string, Entry> by_key;
  for (auto& e : scan(f, h.kv_offset + h.kv_length, f.size(), true))
    if (e.type != kVoid) by_key[str(e.key)] = std::move(e);
  Tree t;
  walk("/", h.root, [&](const Buf& k) -> std::optional<Entry> {
    auto it = by_key.find(str(k));
    if (it == by_key.end()) return std::nullopt;
    return it->second;
  }, t);
  return t;
}

TEST(FileFormat, APowerLossKeepsEveryAcknowledgedStoreReadable) {
  // Crash points a few writes into the next store, and loss modes that drop or tear what was not synced.
  const std::uint64_t points[] = {1, 4, 9, 20};
  for (std::uint64_t at : points) {
    for (auto loss : {CrashFileIo::Loss::Drop, CrashFileIo::Loss::Tear}) {
      SCOPED_TRACE(::testing::Message() << "crash at write " << at << ", loss " << static_cast<int>(loss));
      TempDir dir;
      auto io = std::make_shared<CrashFileIo>();
      std::set<std::string> acked;
      {
        auto engine = StorageEngine::create(dir.db(), EngineOptions{io, nullptr});
        ASSERT_TRUE(engine) << engine.error().to_string();
        StorageEngine& e = **engine;
        ASSERT_TRUE(directory_ops::ensure_root_directory(e));
        for (int i = 0; i < 12; ++i) {
          const std::string path = "/c/" + std::to_string(i % 3) + "/f" + std::to_string(i);
          put(e, path, 100 + 37 * i);
          acked.insert(path);
        }
        io->crash_at(at);
        for (int i = 0; i < 6; ++i) {
          const std::string path = "/c/late" + std::to_string(i);
          if (!directory_ops::store_file(e, RequestContext::system(), path, util::as_bytes(content_of(path, 500)),
                                         std::string("text/plain"), false))
            break;
          acked.insert(path);
        }
        ASSERT_TRUE(io->crashed());
      }
      ASSERT_TRUE(io->settle(loss, at));

      const Tree decoded = rebuilt_tree(read_all(dir.db()));
      for (const auto& path : acked) {
        auto it = decoded.files.find(path);
        ASSERT_NE(it, decoded.files.end()) << path << " was acknowledged";
        EXPECT_EQ(it->second.content, content_of(path, it->second.content.size())) << path;
      }
      // The engine's own reading of the file agrees on everything the documented one finds.
      auto engine = StorageEngine::open(dir.db());
      ASSERT_TRUE(engine) << engine.error().to_string();
      for (const auto& [path, file] : decoded.files) {
        auto bytes = directory_ops::read_file(**engine, path);
        ASSERT_TRUE(bytes) << path;
        EXPECT_EQ(str(*bytes), file.content) << path;
      }
    }
  }
}

}  // namespace
}  // namespace ymradb::engine
