#include "ymradb/index/index_store.h"
#include "ymradb/index/index_store_internal.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "ymradb/index/engine_slots.h"
#include "ymradb/index/file_keys.h"
#include "ymradb/index/indexing_pipeline.h"
#include "ymradb/index/pipeline_config.h"
#include "ymradb/tree/btree.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/tree/path_keys.h"
#include "ymradb/tree/path_utils.h"
#include "ymradb/util/hash.h"
#include "ymradb/util/parallel.h"
#include "ymradb/util/zstd_bounded.h"
#include "ymradb/util/log.h"
#include "ymradb/util/memory.h"

namespace ymradb::index {

using engine::EngineError;
using engine::fail;
using engine::StorageEngine;
namespace dir_ops = engine::directory_ops;

namespace {

auto logger() { return ymradb::log::get("ymradb::index::index_store"); }

constexpr std::string_view kIndexFolder = "/.ymradb-indexes/";

// Where an entry's path puts an indexed directory: the text before the first index folder.
std::optional<std::string> contribution_of(std::string_view path) {
  const auto at = path.find(kIndexFolder);
  if (at == std::string_view::npos) return std::nullopt;
  return at == 0 ? std::string("/") : std::string(path.substr(0, at));
}

// Listings known to hold no index folder anywhere below them, by content key: a directory's
// listing names each subdirectory by its own listing's content key, so a key stands for its whole
// subtree and what was found of it stays true. Kept in the database for the next handle's first
// discovery, which then reads only the directories that changed since. Layout: the magic, u32 key
// length, then the keys in ascending order.
constexpr std::string_view kCleanListingsPath = "/.ymradb-system/index-discovery";
constexpr std::string_view kCleanListingsMagic = "YMRADSC1";

// The directories a walk below a base finds through their index folders. Each base is walked
// once per database handle; afterwards the files stored into or deleted from index folders (every
// store and delete reports its path) keep the result current, so a search lists no session
// folders. Changes are kept in a log that each base reads from the point its walk began. The walk
// passes over the listings known to hold no index folder (see kCleanListingsPath).
class Discovery {
 public:
  bool walked(std::string_view base) {
    const std::string b = engine::path_utils::normalize_path(base);
    std::lock_guard lock(mu_);
    return bases_.contains(b);
  }

  engine::Result<std::set<std::string>> contributions(StorageEngine& engine, std::string_view base) {
    const std::string b = engine::path_utils::normalize_path(base);
    std::optional<Bytes> keep;  // the clean listings to store
    std::unique_lock lock(mu_);
    auto it = bases_.find(b);
    if (it == bases_.end()) {
      const std::size_t start = log_.size() + trimmed_;
      if (!known_) known_ = read_clean_listings(engine);
      const std::shared_ptr<const std::vector<Bytes>> known = known_;
      lock.unlock();
      Walked w;
      w.seen = start;
      std::vector<Bytes> clean;
      if (auto r = walk_for_index_folders(engine, b, *known, w.paths, clean); !r) return fail(r.error());
      lock.lock();
      it = bases_.insert_or_assign(b, std::move(w)).first;
      keep = remember_clean(*known, std::move(clean));
    }
    catch_up(engine, b, it->second);
    std::set<std::string> out;
    for (const auto& [_, c] : it->second.paths) out.insert(c);
    trim();
    lock.unlock();
    if (keep) {
      index_store_internal::run_in_background(engine, [bytes = std::move(*keep)](StorageEngine& e) {
        auto r = dir_ops::store_file(e, engine::RequestContext::system(), std::string(kCleanListingsPath), bytes,
                                     std::string("application/octet-stream"), false);
        if (!r) logger()->debug("could not keep the index discovery: {}", r.error().to_string());
      });
    }
    return out;
  }

  void changed(std::string_view path) {
    std::lock_guard lock(mu_);
    if (bases_.empty()) return;
    log_.emplace_back(path);
  }

 private:
  struct Walked {
    std::map<std::string, std::string> paths;  // file or link below the base -> its directory
    std::size_t seen = 0;                      // log position read up to
  };

  // The stored keys, ascending; none when there are none or they cannot be read (every listing
  // is then read).
  static std::shared_ptr<const std::vector<Bytes>> read_clean_listings(StorageEngine& engine) {
    auto out = std::make_shared<std::vector<Bytes>>();
    auto bytes = dir_ops::read_file(engine, std::string(kCleanListingsPath));
    if (!bytes) return out;
    const Bytes& b = *bytes;
    const std::size_t head = kCleanListingsMagic.size() + 4;
    if (b.size() < head || std::memcmp(b.data(), kCleanListingsMagic.data(), kCleanListingsMagic.size()) != 0)
      return out;
    const std::size_t hlen = engine::get_u32(b.data() + kCleanListingsMagic.size());
    if (hlen != index_store::hash_length(engine) || (b.size() - head) % hlen != 0) return out;
    out->reserve((b.size() - head) / hlen);
    for (std::size_t at = head; at < b.size(); at += hlen) {
      out->emplace_back(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + hlen));
      if (out->size() > 1 && !(out->end()[-2] < out->back())) return std::make_shared<std::vector<Bytes>>();
    }
    return out;
  }

  // Adds a walk's clean listings to those of the handle's earlier walks; gives the keys to store
  // again when the walks found listings they lack (keys of listings no walk met any more are left
  // out then). The caller holds mu_.
  std::optional<Bytes> remember_clean(const std::vector<Bytes>& known, std::vector<Bytes> clean) {
    std::sort(clean.begin(), clean.end());
    std::vector<Bytes> merged;
    merged.reserve(clean_.size() + clean.size());
    std::set_union(clean_.begin(), clean_.end(), clean.begin(), clean.end(), std::back_inserter(merged));
    clean_ = std::move(merged);
    const bool news = std::any_of(clean_.begin(), clean_.end(),
                                  [&](const Bytes& k) { return !std::binary_search(known.begin(), known.end(), k); });
    if (!news || clean_.empty()) return std::nullopt;
    Bytes out(kCleanListingsMagic.begin(), kCleanListingsMagic.end());
    engine::append_u32(out, static_cast<std::uint32_t>(clean_.front().size()));
    out.reserve(out.size() + clean_.size() * clean_.front().size());
    for (const auto& k : clean_) engine::append_bytes(out, k);
    known_ = std::make_shared<const std::vector<Bytes>>(clean_);
    return out;
  }

  // The files and links below `base` that lie in index folders (what the recursive walk would
  // find there), and the content keys of the listings below it found to hold no index folder.
  // Below the base, each directory's listing is read under the content key its parent's listing
  // names, which is the listing HEAD leads to: neither its path key nor the way down from HEAD is
  // read again, so a directory costs one read, and a listing known to hold no index folder none.
  // A large directory's listing is a B-tree whose nodes are content-addressed too: a node known
  // to hold no index folder below any of its children is passed over, so a base of many thousand
  // folders costs the few nodes that changed, not one read per child. A child whose path key is
  // not live is passed over, as a listing does.
  static engine::Result<void> walk_for_index_folders(StorageEngine& engine, const std::string& base,
                                                     const std::vector<Bytes>& known,
                                                     std::map<std::string, std::string>& paths,
                                                     std::vector<Bytes>& clean) {
    auto top = dir_ops::directory_listing(engine, base);
    if (!top) return fail(top.error());
    if (!*top) return fail(EngineError::not_found(base));
    const std::uint16_t alg = engine.hash_algorithm();
    const std::size_t hlen = index_store::hash_length(engine);
    auto live = [&](std::uint8_t type, const std::string& path) {
      auto key = type == 2 ? dir_ops::file_path_hash(path, alg)
                 : type == 3 ? dir_ops::directory_path_hash(path, alg)
                             : dir_ops::symlink_path_hash(path, alg);
      return key && engine.has_entry(*key);
    };
    auto known_clean = [&](const Bytes& key) { return std::binary_search(known.begin(), known.end(), key); };
    // Level by level: a level's listings and nodes are read on several threads (a base holding
    // thousands of session folders is otherwise thousands of reads in a row). Of a listing only
    // its subdirectories, its B-tree nodes and the live files of index folders are kept. Each
    // listing or node read is a node here: clean until an index folder is met at or below it, or
    // a part of it is not read. The nodes of a directory whose files count (one in an index
    // folder) are never clean.
    struct Node {
      Bytes hash;
      std::size_t parent = SIZE_MAX;
      bool clean = true;
    };
    std::vector<Node> nodes;
    struct Sub {
      std::string path;  // the directory
      Bytes hash;        // its listing's content key, or the key of a B-tree node of its listing
      std::size_t parent = SIZE_MAX;
      bool index_folder = false;
      bool tree_node = false;
    };
    struct Found {
      std::vector<Sub> dirs;
      std::vector<std::pair<std::string, std::string>> files;  // path, its indexed directory
      std::vector<Bytes> known;                                // clean listings passed over
      std::optional<EngineError> error;
      bool partly = false;  // not every part of it was read
    };
    auto in_index_folder = [](const std::string& dir) { return contribution_of(dir + "/").has_value(); };
    auto sort_out = [&](const std::string& dir, std::size_t node, std::vector<engine::ChildEntry>& children, Found& out) {
      for (auto& c : children) {
        if (c.entry_type < 1 || c.entry_type > 8) continue;
        std::string path = dir == "/" ? "/" + c.name : dir + "/" + c.name;
        if (c.entry_type == 2 || c.entry_type == 8) {
          if (auto at = contribution_of(path); at && live(c.entry_type, path))
            out.files.emplace_back(std::move(path), std::move(*at));
        } else if (c.entry_type == 3) {
          const bool index_folder = c.name == kIndexFolder.substr(1, kIndexFolder.size() - 2) || in_index_folder(path);
          if (!index_folder && known_clean(c.hash)) {
            out.known.push_back(std::move(c.hash));
            continue;
          }
          out.dirs.push_back({std::move(path), std::move(c.hash), node, index_folder, false});
        }
      }
    };
    // A listing's value: a flat list of children, or a B-tree node whose children are nodes.
    auto sort_out_value = [&](const std::string& dir, std::size_t node, engine::ByteView value, std::uint8_t version,
                              bool tree_node, Found& out) {
      if (value.empty()) return;
      if (!tree_node && value[0] > 1) {
        auto list = engine::ChildEntry::deserialize_list(value, hlen, version);
        if (!list) {
          logger()->warn("Corrupt directory index at '{}': {}. Returning empty listing.", dir, list.error().to_string());
          out.partly = true;
          return;
        }
        sort_out(dir, node, *list, out);
        return;
      }
      auto tree = engine::BTreeNode::deserialize(value, hlen, tree_node ? version : 0);
      if (!tree) {
        logger()->warn("Corrupt directory index at '{}': {}. Returning empty listing.", dir, tree.error().to_string());
        out.partly = true;
        return;
      }
      if (tree->is_leaf) {
        sort_out(dir, node, tree->records, out);
        return;
      }
      const bool counts = in_index_folder(dir);
      for (auto& child : tree->children) {
        if (!counts && known_clean(child)) {
          out.known.push_back(std::move(child));
          continue;
        }
        out.dirs.push_back({dir, std::move(child), node, counts, true});
      }
    };
    auto taint = [&](std::size_t n) {
      for (; n != SIZE_MAX && nodes[n].clean; n = nodes[n].parent) nodes[n].clean = false;
    };
    std::vector<Found> level(1);
    sort_out_value(base, SIZE_MAX, (*top)->value, (*top)->header.entry_version, false, level[0]);
    if (level[0].partly) return fail(EngineError::corrupt_entry(0, "directory listing of " + base));
    std::vector<std::size_t> level_nodes(1, SIZE_MAX);
    while (!level.empty()) {
      std::vector<Sub> next;
      for (std::size_t i = 0; i < level.size(); ++i) {
        auto& f = level[i];
        if (f.error) return fail(std::move(*f.error));
        if (f.partly) taint(level_nodes[i]);
        for (auto& [path, at] : f.files) paths.emplace(std::move(path), std::move(at));
        for (auto& k : f.known) clean.push_back(std::move(k));
        for (auto& d : f.dirs) next.push_back(std::move(d));
      }
      level.assign(next.size(), Found{});
      level_nodes.assign(next.size(), SIZE_MAX);
      for (std::size_t i = 0; i < next.size(); ++i) {
        level_nodes[i] = nodes.size();
        nodes.push_back({next[i].hash, next[i].parent, true});
        if (next[i].index_folder) taint(level_nodes[i]);
      }
      const unsigned threads = next.size() < 64 ? 1 : std::min(8u, util::worker_count());
      util::parallel_for(next.size(), threads, [&](std::size_t i) {
        const Sub& d = next[i];
        Found& out = level[i];
        if (d.tree_node) {
          // Nodes are immutable under their keys: a cached copy is the node.
          if (auto cached = engine.cache_get(d.hash)) {
            sort_out_value(d.path, level_nodes[i], *cached, 0, true, out);
            return;
          }
          auto node = engine.get_entry(d.hash);
          if (d.path == base && (!node || !*node)) {
            // The base's own listing must be read whole, as a listing of it would be.
            out.error = node ? EngineError::not_found(d.path) : node.error();
            return;
          }
          if (!node || !*node) {
            logger()->warn("Corrupt B-tree directory index at '{}': {}. Returning empty listing.", d.path,
                           node ? std::string("a node is missing") : node.error().to_string());
            out.partly = true;
            return;
          }
          engine.cache_insert(d.hash, (*node)->value);
          sort_out_value(d.path, level_nodes[i], (*node)->value, (*node)->header.entry_version, true, out);
          return;
        }
        if (!live(3, d.path)) {
          out.partly = true;
          return;
        }
        auto listing = engine.get_entry(d.hash);
        if (!listing) {
          out.error = listing.error();
          return;
        }
        if (!*listing) {
          out.error = EngineError::not_found(d.path);
          return;
        }
        sort_out_value(d.path, level_nodes[i], (*listing)->value, (*listing)->header.entry_version, false, out);
      });
    }
    for (auto& n : nodes)
      if (n.clean) clean.push_back(std::move(n.hash));
    return {};
  }

  static bool below(const std::string& base, const std::string& path) {
    return base == "/" ? path.starts_with('/') : path.starts_with(base + "/");
  }

  // Applies the logged changes the base has not seen; the caller holds mu_.
  void catch_up(StorageEngine& engine, const std::string& base, Walked& w) {
    for (std::size_t i = w.seen; i < log_.size() + trimmed_; ++i) {
      const std::string& path = log_[i - trimmed_];
      if (!below(base, path)) continue;
      auto c = contribution_of(path);
      if (!c) continue;
      auto rec = engine::directory_ops::get_file_record(engine, path);
      if (rec && *rec) w.paths.insert_or_assign(path, std::move(*c));
      else w.paths.erase(path);
    }
    w.seen = log_.size() + trimmed_;
  }

  void trim() {
    std::size_t low = log_.size() + trimmed_;
    for (const auto& [_, w] : bases_) low = std::min(low, w.seen);
    if (low > trimmed_) {
      log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(low - trimmed_));
      trimmed_ = low;
    }
  }

  std::mutex mu_;
  std::map<std::string, Walked> bases_;
  std::vector<std::string> log_;
  std::size_t trimmed_ = 0;
  std::shared_ptr<const std::vector<Bytes>> known_;  // as stored (or last written), ascending
  std::vector<Bytes> clean_;                         // found by this handle's walks, ascending
};

std::shared_ptr<Discovery> discovery_of(StorageEngine& engine) {
  return engine_slot<Discovery>(engine, [] { return std::make_shared<Discovery>(); });
}

// File summaries by file-key number. A change bumps the file's generation and drops its
// summary; a summary read while the file changed is not kept. File-key numbers are dense, so
// both are tables indexed by number.
class Summaries {
 public:
  engine::Result<std::vector<index_store::SummaryPtr>> get(StorageEngine& engine, const std::vector<std::uint32_t>& numbers) {
    std::vector<index_store::SummaryPtr> out(numbers.size());
    std::vector<std::pair<std::size_t, std::uint64_t>> missing;  // (position, generation)
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::uint32_t n = numbers[i];
        if (n < known_.size() && known_[n] == kSummary) out[i] = summary_[n];
        else missing.emplace_back(i, n < generation_.size() ? generation_[n] : 0);
      }
    }
    if (missing.empty()) return out;
    // Records are read on several threads when there are many (a first search over thousands
    // of files).
    std::vector<std::optional<EngineError>> errors(missing.size());
    std::vector<std::uint8_t> read(missing.size(), 0);
    const unsigned threads = missing.size() < 256 ? 1 : std::min(8u, util::worker_count());
    constexpr std::size_t kPerTask = 64;
    util::parallel_for((missing.size() + kPerTask - 1) / kPerTask, threads, [&](std::size_t task) {
      for (std::size_t m = task * kPerTask, end = std::min(missing.size(), m + kPerTask); m < end; ++m) {
        const std::size_t i = missing[m].first;
        // An entry that cannot be read counts as absent (and is asked again next time).
        auto entry = engine.get_entry(file_keys::key(numbers[i]));
        if (!entry) continue;
        read[m] = 1;
        if (!*entry) continue;
        auto rec = engine::FileRecord::deserialize((*entry)->value, index_store::hash_length(engine),
                                                   (*entry)->header.entry_version);
        if (!rec) {
          errors[m] = rec.error();
          continue;
        }
        auto sum = std::make_shared<index_store::FileSummary>();
        sum->path = std::move(rec->path);
        sum->content_type = std::move(rec->content_type);
        sum->total_size = rec->total_size;
        sum->created_at = rec->created_at;
        sum->updated_at = rec->updated_at;
        out[i] = std::move(sum);
      }
    });
    for (auto& e : errors)
      if (e) return fail(std::move(*e));
    std::lock_guard lock(mu_);
    for (std::size_t m = 0; m < missing.size(); ++m) {
      const auto [i, gen] = missing[m];
      const std::uint32_t n = numbers[i];
      if (!read[m] || (n < generation_.size() ? generation_[n] : 0) != gen) continue;
      if (n >= known_.size()) {
        known_.resize(std::max<std::size_t>(n + 1, known_.size() * 2), 0);
        summary_.resize(known_.size());
      }
      known_[n] = kSummary;
      summary_[n] = out[i];
    }
    return out;
  }

  // Whether the files have records, from the summaries at hand or else the database's key table
  // (no record is read).
  std::vector<std::uint8_t> exist(StorageEngine& engine, const std::vector<std::uint32_t>& numbers) {
    std::vector<std::uint8_t> out(numbers.size(), 0);
    std::vector<std::pair<std::size_t, std::uint64_t>> ask;  // (position, generation)
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::uint32_t n = numbers[i];
        const std::uint8_t k = n < known_.size() ? known_[n] : kUnknown;
        if (k == kSummary) out[i] = summary_[n] != nullptr;
        else if (k == kExists) out[i] = 1;
        else ask.emplace_back(i, n < generation_.size() ? generation_[n] : 0);
      }
    }
    if (ask.empty()) return out;
    // Asked on several threads when there are many (a first search's candidates).
    constexpr std::size_t kPerTask = 256;
    const unsigned threads = ask.size() < 2 * kPerTask ? 1 : std::min(8u, util::worker_count());
    util::parallel_for((ask.size() + kPerTask - 1) / kPerTask, threads, [&](std::size_t task) {
      for (std::size_t a = task * kPerTask, end = std::min(ask.size(), a + kPerTask); a < end; ++a) {
        const std::size_t i = ask[a].first;
        out[i] = engine.has_entry(file_keys::key(numbers[i]));
      }
    });
    std::lock_guard lock(mu_);
    for (const auto& [i, gen] : ask) {
      const std::uint32_t n = numbers[i];
      if ((n < generation_.size() ? generation_[n] : 0) != gen) continue;
      if (n >= known_.size()) {
        known_.resize(std::max<std::size_t>(n + 1, known_.size() * 2), kUnknown);
        summary_.resize(known_.size());
      }
      // A file found absent is known as a summary-less one.
      known_[n] = out[i] ? kExists : kSummary;
    }
    return out;
  }

  void changed(std::uint32_t number) {
    std::lock_guard lock(mu_);
    if (number >= generation_.size()) generation_.resize(std::max<std::size_t>(number + 1, generation_.size() * 2), 0);
    ++generation_[number];
    if (number < known_.size()) {
      known_[number] = kUnknown;
      summary_[number].reset();
    }
  }

 private:
  // What is known of a file: nothing, that it has a record, or its summary (null: no record).
  static constexpr std::uint8_t kUnknown = 0, kExists = 1, kSummary = 2;
  std::mutex mu_;
  std::vector<std::uint8_t> known_;
  std::vector<index_store::SummaryPtr> summary_;  // null for a known file without a record
  std::vector<std::uint64_t> generation_;
};

bool name_matches_pattern(const std::string& pattern, const std::string& name, const std::string& rel,
                          const std::string& path) {
  return PipelineConfig::glob_matches(pattern, name) || PipelineConfig::glob_matches(pattern, rel) ||
         PipelineConfig::glob_matches(pattern, path);
}

engine::Result<void> walk(StorageEngine& engine, const std::string& dir_path, std::int32_t depth,
                          const std::optional<std::string>& pattern, std::optional<std::size_t> limit,
                          const std::string& base, std::vector<WalkEntry>& out) {
  auto children = dir_ops::list_directory(engine, dir_path);
  if (!children) return fail(children.error());
  const bool recursive = depth != 0;
  for (const auto& c : *children) {
    if (limit && out.size() >= *limit) return {};
    if (c.entry_type < 1 || c.entry_type > 8) return fail(EngineError::invalid_entry_type(c.entry_type));
    const std::string path = dir_path == "/" ? "/" + c.name : dir_path + "/" + c.name;
    auto make = [&] {
      WalkEntry w;
      w.path = path;
      w.name = c.name;
      w.kind = c.entry_type;
      w.hash = c.hash;
      w.content_type = c.content_type;
      w.size = c.total_size;
      w.created_at = c.created_at;
      w.updated_at = c.updated_at;
      return w;
    };
    auto passes = [&] {
      if (!pattern) return true;
      std::string rel;
      std::string b = base;
      while (b.size() > 1 && b.ends_with('/')) b.pop_back();
      if (b == "/") rel = path;
      else if (path.starts_with(b)) rel = path.substr(b.size());
      else rel = path;
      while (rel.starts_with('/')) rel.erase(0, 1);
      return name_matches_pattern(*pattern, c.name, rel, path);
    };
    if (c.entry_type == 2 || c.entry_type == 8) {
      if (!passes()) continue;
      WalkEntry w = make();
      if (c.entry_type == 8) {
        auto key = dir_ops::symlink_path_hash(engine::path_utils::normalize_path(path), engine.hash_algorithm());
        if (key) {
          auto entry = engine.get_entry(*key);
          if (entry && *entry) {
            auto rec = engine::SymlinkRecord::deserialize((*entry)->value, (*entry)->header.entry_version);
            if (rec) w.symlink_target = rec->target;
          }
        }
      }
      out.push_back(std::move(w));
    } else if (c.entry_type == 3) {
      if (recursive) {
        if (depth == -1 || depth > 0) {
          if (auto r = walk(engine, path, depth == -1 ? -1 : depth - 1, pattern, limit, base, out); !r) return r;
        }
      } else if (passes()) {
        out.push_back(make());
      }
    }
  }
  return {};
}

}  // namespace

namespace index_store {

engine::Result<std::vector<WalkEntry>> walk_directory_tree(StorageEngine& engine, std::string_view path,
                                                           std::int32_t max_depth,
                                                           const std::optional<std::string>& pattern,
                                                           std::optional<std::size_t> limit) {
  const std::string norm = engine::path_utils::normalize_path(path);
  std::vector<WalkEntry> out;
  if (auto r = walk(engine, norm, max_depth, pattern, limit, std::string(path), out); !r) return fail(r.error());
  return out;
}

engine::Result<std::vector<std::string>> discover_indexed_directories(StorageEngine& engine, std::string_view base) {
  std::set<std::string> found;
  auto own = list_index_files(engine, base);
  if (!own) return fail(own.error());
  if (!own->empty()) found.insert(engine::path_utils::normalize_path(base));
  auto walked = discovery_of(engine)->contributions(engine, base);
  if (walked) {
    found.insert(walked->begin(), walked->end());
  } else {
    logger()->warn(
        "discover_indexed_directories: recursive scan failed ({}). Returning base-path results only.",
        walked.error().to_string());
  }
  return std::vector<std::string>(found.begin(), found.end());
}

bool discovered(StorageEngine& engine, std::string_view base) {
  auto d = find_engine_slot<Discovery>(engine);
  return d && d->walked(base);
}

void path_changed(StorageEngine& engine, std::string_view normalized_path) {
  if (auto f = find_engine_slot<Summaries>(engine)) {
    if (auto key = dir_ops::file_path_hash(normalized_path, engine.hash_algorithm()))
      if (auto n = file_keys::find(*key)) f->changed(*n);
  }
  if (normalized_path.find(kIndexFolder) == std::string_view::npos) return;
  if (auto d = find_engine_slot<Discovery>(engine)) d->changed(normalized_path);
}

engine::Result<std::vector<SummaryPtr>> file_summaries(StorageEngine& engine, const std::vector<std::uint32_t>& numbers) {
  return engine_slot<Summaries>(engine, [] { return std::make_shared<Summaries>(); })->get(engine, numbers);
}

std::vector<std::uint8_t> files_exist(StorageEngine& engine, const std::vector<std::uint32_t>& numbers) {
  return engine_slot<Summaries>(engine, [] { return std::make_shared<Summaries>(); })->exist(engine, numbers);
}

}  // namespace index_store
}  // namespace ymradb::index
