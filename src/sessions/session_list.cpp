#include "src/sessions/session_list.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/sessions/session_order.h"
#include "ymradb/index/file_keys.h"
#include "ymradb/index/query_engine.h"
#include "ymradb/tree/directory_ops.h"
#include "ymradb/util/log.h"

namespace tessivar::sessions {
namespace {

using Json = nlohmann::json;
using ymradb::engine::Bytes;
namespace dir = ymradb::engine::directory_ops;
namespace yi = ymradb::index;

constexpr std::string_view kFolder = "/sessions";
// More changed session folders than this at once take their created_at from the index.
constexpr std::size_t kReadAtMost = 64;
// Answer texts kept for the pages asked for again, in bytes.
constexpr std::size_t kTextBudget = std::size_t{8} << 20;

std::string document_path_of(std::string_view name) { return std::string(kFolder) + "/" + std::string(name) + "/session.json"; }

std::string answer_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

struct Session {
  std::string name;
  Bytes folder;                       // the folder's hash in the /sessions listing
  std::string key;                    // the created_at text, "" for none
  std::uint64_t head[3] = {0, 0, 0};  // KeyCode::of(key).head
  bool document = false;              // a JSON value is stored as its session.json

  void set_key(std::string_view k) {
    key = k;
    const KeyCode c = KeyCode::of(key);
    std::copy(std::begin(c.head), std::end(c.head), head);
  }
  KeyCode code() const {
    KeyCode c;
    std::copy(std::begin(head), std::end(head), c.head);
    c.text = key;
    return c;
  }
};

struct Listing {
  std::vector<Session> sessions;     // in listing order
  std::vector<std::uint32_t> order;  // the sessions with a document, in session order
};

// Finds the sessions of the listing before by name: in step with the new listing while the two
// agree (a listing keeps its order), by a table otherwise.
class Before {
 public:
  explicit Before(const std::vector<Session>& sessions) : sessions_(sessions) {}

  const Session* find(std::string_view name) {
    if (next_ < sessions_.size() && sessions_[next_].name == name) return &sessions_[next_++];
    if (by_name_.empty() && !sessions_.empty()) {
      by_name_.reserve(sessions_.size());
      for (std::uint32_t i = 0; i < sessions_.size(); ++i) by_name_.emplace(sessions_[i].name, i);
    }
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return nullptr;
    next_ = it->second + 1;
    return &sessions_[it->second];
  }

 private:
  const std::vector<Session>& sessions_;
  std::size_t next_ = 0;
  std::unordered_map<std::string_view, std::uint32_t> by_name_;
};

// The sessions of one database, in session order, and the answer texts of recent pages.
class Catalogue {
 public:
  struct Checked {
    std::shared_ptr<const Listing> listing;
    std::optional<Bytes> head;  // HEAD that the listing was found current for
  };

  Checked current(const store::Db& db);

  std::shared_ptr<const std::string> text(const Session& s);
  void keep_text(const Session& s, std::shared_ptr<const std::string> text);

 private:
  void resolve(const store::Db& db, Listing& listing, std::vector<std::uint32_t> changed,
               std::vector<std::pair<const Session*, std::shared_ptr<const std::string>>>& texts);

  std::mutex mutex_;
  std::optional<Bytes> head_;  // nothing: check the folder again
  Bytes folder_;
  std::shared_ptr<const Listing> listing_ = std::make_shared<Listing>();

  struct Text {
    Bytes folder;
    std::shared_ptr<const std::string> text;
    std::uint64_t used = 0;
  };
  std::mutex texts_mutex_;
  std::unordered_map<std::string, Text> texts_;
  std::size_t text_bytes_ = 0;
  std::uint64_t tick_ = 0;
};

// Whether HEAD is still `head`.
bool head_is(const store::Db& db, const std::optional<Bytes>& head) {
  auto now = db->head_hash();
  return head && now && *now == *head;
}

std::shared_ptr<spdlog::logger> store_log() {
  static auto l = ymradb::log::get("tessivar::store");
  return l;
}

// The created_at texts of the session index, for sessions whose documents were indexed as they
// now are; the others are left to be read.
std::vector<std::uint32_t> keys_from_index(const store::Db& db, Listing& listing, const std::vector<std::uint32_t>& changed) {
  auto all = yi::QueryEngine::load_field_index(*db, kFolder, "created_at");
  if (!all || all->empty()) return changed;
  const yi::FieldIndex& index = *all->front();
  const auto values = index.values_by_number();
  const auto algorithm = db->hash_algorithm();
  std::vector<std::uint32_t> rest;
  for (std::uint32_t i : changed) {
    Session& s = listing.sessions[i];
    auto key = dir::file_path_hash(document_path_of(s.name), algorithm);
    if (!key) {
      rest.push_back(i);
      continue;
    }
    const auto number = yi::file_keys::find(*key);
    std::optional<std::string_view> text;
    if (number && *number < values->size()) text = trusted_created_at((*values)[*number]);
    if (!text || !(index.all_values_current() || index.values_current(*key))) {
      rest.push_back(i);
      continue;
    }
    s.document = db->has_entry(*key);
    if (s.document) s.set_key(*text);
  }
  return rest;
}

void Catalogue::resolve(const store::Db& db, Listing& listing, std::vector<std::uint32_t> changed,
                        std::vector<std::pair<const Session*, std::shared_ptr<const std::string>>>& texts) {
  if (changed.size() > kReadAtMost) changed = keys_from_index(db, listing, changed);
  for (std::uint32_t i : changed) {
    Session& s = listing.sessions[i];
    auto doc = store::read_json(db, document_path_of(s.name));
    s.document = doc.has_value();
    if (!doc) continue;
    s.set_key(created_at_of(*doc));
    if (changed.size() <= kReadAtMost) texts.emplace_back(&s, std::make_shared<const std::string>(answer_text(*doc)));
  }
}

Catalogue::Checked Catalogue::current(const store::Db& db) {
  std::lock_guard lock(mutex_);
  auto head = db->head_hash();
  if (head && head_ && *head == *head_) return {listing_, head_};
  std::optional<Bytes> folder;
  if (auto root = dir::list_directory(*db, "/"))
    for (auto& c : *root)
      if (c.entry_type == 3 && c.name == kFolder.substr(1)) folder = std::move(c.hash);
  if (head && folder && *folder == folder_) {
    head_ = std::move(*head);
    return {listing_, head_};
  }

  auto children = dir::list_directory(*db, kFolder);
  if (!children) {
    store_log()->warn("failed to list {}: {}", kFolder, children.error().to_string());
    head_.reset();
    listing_ = std::make_shared<Listing>();
    return {listing_, std::nullopt};
  }
  auto next = std::make_shared<Listing>();
  next->sessions.reserve(children->size());
  std::vector<std::uint32_t> changed;
  Before before(listing_->sessions);
  for (auto& c : *children) {
    const Session* old = before.find(c.name);
    if (old && old->folder == c.hash) {
      next->sessions.push_back(*old);
      continue;
    }
    changed.push_back(static_cast<std::uint32_t>(next->sessions.size()));
    Session& s = next->sessions.emplace_back();
    s.name = std::move(c.name);
    s.folder = std::move(c.hash);
  }
  std::vector<std::pair<const Session*, std::shared_ptr<const std::string>>> texts;
  resolve(db, *next, std::move(changed), texts);

  const auto& sessions = next->sessions;
  for (std::uint32_t i = 0; i < sessions.size(); ++i)
    if (sessions[i].document) next->order.push_back(i);
  std::sort(next->order.begin(), next->order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (const int c = sessions[a].code().compare(sessions[b].code())) return c > 0;
    return a < b;
  });

  // What was read stands for the folders listed only when nothing moved meanwhile.
  const bool settled = head && folder && head_is(db, *head);
  if (settled)
    for (auto& [s, text] : texts) keep_text(*s, std::move(text));
  head_ = settled ? std::optional<Bytes>(std::move(*head)) : std::nullopt;
  folder_ = settled ? std::move(*folder) : Bytes{};
  listing_ = std::move(next);
  return {listing_, head_};
}

std::shared_ptr<const std::string> Catalogue::text(const Session& s) {
  std::lock_guard lock(texts_mutex_);
  auto it = texts_.find(s.name);
  if (it == texts_.end() || it->second.folder != s.folder) return nullptr;
  it->second.used = ++tick_;
  return it->second.text;
}

void Catalogue::keep_text(const Session& s, std::shared_ptr<const std::string> text) {
  if (text->size() > kTextBudget / 16) return;
  std::lock_guard lock(texts_mutex_);
  auto& t = texts_[s.name];
  if (t.text) text_bytes_ -= t.text->size();
  text_bytes_ += text->size();
  t = Text{s.folder, std::move(text), ++tick_};
  if (text_bytes_ <= kTextBudget) return;
  // Over the budget: the least recently used go until a quarter of it is free.
  std::vector<std::pair<std::uint64_t, const std::string*>> by_use;
  by_use.reserve(texts_.size());
  for (const auto& [name, kept] : texts_) by_use.emplace_back(kept.used, &name);
  std::sort(by_use.begin(), by_use.end());
  for (const auto& [used, name] : by_use) {
    if (text_bytes_ <= kTextBudget / 4 * 3) break;
    auto it = texts_.find(*name);
    text_bytes_ -= it->second.text->size();
    texts_.erase(it);
  }
}

// One catalogue per open database, dropped with it.
std::shared_ptr<Catalogue> catalogue_of(const store::Db& db) {
  static std::mutex mu;
  static std::vector<std::pair<std::weak_ptr<ymradb::engine::StorageEngine>, std::shared_ptr<Catalogue>>> all;
  std::lock_guard lock(mu);
  std::erase_if(all, [](const auto& c) { return c.first.expired(); });
  for (const auto& [engine, catalogue] : all)
    if (engine.lock() == db) return catalogue;
  return all.emplace_back(db, std::make_shared<Catalogue>()).second;
}

}  // namespace

std::string list_page(const store::Db& db, const PageQuery& query) {
  auto catalogue = catalogue_of(db);
  const auto checked = catalogue->current(db);
  const Listing& listing = *checked.listing;
  const KeyCode since = KeyCode::of(query.since ? std::string_view(*query.since) : std::string_view());
  std::string out = "[";
  std::uint64_t skipped = 0, kept = 0;
  std::vector<std::pair<const Session*, std::shared_ptr<const std::string>>> read;
  for (std::uint32_t i : listing.order) {
    if (query.limit && kept >= *query.limit) break;
    const Session& s = listing.sessions[i];
    // Newest first: once one is not newer than `since`, none after it is.
    if (query.since && s.code().compare(since) <= 0) break;
    if (skipped < query.offset) {
      ++skipped;
      continue;
    }
    auto text = catalogue->text(s);
    if (!text) {
      auto doc = store::read_json(db, document_path_of(s.name));
      if (!doc) continue;  // gone since: passed over
      text = read.emplace_back(&s, std::make_shared<const std::string>(answer_text(*doc))).second;
    }
    if (kept++ > 0) out += ',';
    out += *text;
  }
  out += ']';
  if (!read.empty() && head_is(db, checked.head))
    for (auto& [s, text] : read) catalogue->keep_text(*s, std::move(text));
  return out;
}

}  // namespace tessivar::sessions
