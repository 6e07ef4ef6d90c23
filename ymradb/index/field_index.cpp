/*
 * Finds the files that hold a field value, by turning values into double positions through the
 * converter. A plain index keeps sorted entries in buckets by position; a fan-out index keeps, for
 * each position, a packed list of groups, each group belonging to one file. Either can start on
 * bytes as read, and full() unpacks them once, under a lock, when a use needs it. Changes note the
 * file, drop the cached table of values by number and mark the NVT stale, so that both are made
 * again on demand.
 */
#include "ymradb/index/field_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ymradb/index/field_codec.h"
#include "ymradb/index/file_keys.h"
#include "ymradb/index/lazy_image.h"
#include "ymradb/index/text_features.h"
#include "ymradb/index/value_bytes.h"
#include "ymradb/util/parallel.h"
#include "ymradb/util/text.h"

namespace ymradb::index {

using engine::EngineError;

namespace {

constexpr std::uint64_t kBuckets = 1024;
// lookup_exact takes two positions as equal when they differ by less than this.
constexpr double kEpsilon = 2.220446049250313e-16;

using namespace field_codec;
using value_bytes::read_be;

bool equal_bytes(ByteView a, ByteView b) { return a.size() == b.size() && compare(a, b) == 0; }

// Numbers the 1e-10 wide cell a position falls in. The cast cuts toward zero, so negatives are
// moved down by one first: 0.5e-10 lands in cell 0 and -0.5e-10 in cell -1, where both would
// otherwise share cell 0. NaN, infinities and positions too large for the cast fail the range test
// and share INT64_MIN.
std::int64_t cell_of(double p) {
  const double scaled = p * 1e10;
  if (!(scaled > -1e18 && scaled < 1e18)) return INT64_MIN;
  return static_cast<std::int64_t>(scaled < 0 ? scaled - 1 : scaled);
}

}  // namespace

// Orders two stored values by meaning where their bytes would mislead. Under tag 6 the big-endian
// bytes of -1 (all 0xFF) sort after those of 1, so both are read as signed numbers first. A value
// of tag 6 or 7 that is not 8 bytes long falls through to the plain byte order.
int FieldIndex::compare_values(std::uint8_t tag, ByteView a, ByteView b) {
  if (tag == 6 && a.size() == 8 && b.size() == 8) {
    const auto x = static_cast<std::int64_t>(read_be(a, 8)), y = static_cast<std::int64_t>(read_be(b, 8));
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (tag == 7 && a.size() == 8 && b.size() == 8) {
    const double x = std::bit_cast<double>(read_be(a, 8)), y = std::bit_cast<double>(read_be(b, 8));
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (tag == 9) {
    const auto x = TimestampConverter::parse_millis(a), y = TimestampConverter::parse_millis(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  return compare(a, b);
}

std::size_t BytesHash::operator()(const Bytes& b) const noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

namespace {

// Stands in for a list whose bytes could not be read. ready() returns references, so the empty
// list has to live as long as the program.
const PackedList kNoList;
}  // namespace

// Names all lists a query is about to read in one call to the lazy image, ahead of the single
// ready() calls. Key numbers this index does not have are skipped.
void FanOut::prefetch(const std::vector<std::uint32_t>& keys) const {
  if (!lazy_) return;
  std::vector<const PackedList*> lists;
  lists.reserve(keys.size());
  for (std::uint32_t k : keys)
    if (k < key_list_.size()) lists.push_back(&key_list_[k]);
  lazy_->prefetch(lists);
}

// The file's values, with their bytes first made present when they lie in a lazy image. An empty
// result can therefore also mean that the image could not deliver them; views() skips that step
// and must not be read through before it.
ValueList FanOut::FileState::texts() const {
  if (lazy && !lazy->ready({viewed.data(), viewed.size()})) return {};
  return views();
}

ValueList FanOut::FileRef::views() const {
  if (state_) return state_->views();
  if (count_ == 0) return {};
  return ValueList(placed_->base, placed_->text_at.data() + first_, count_);
}

ValueList FanOut::FileRef::texts() const {
  if (state_) return state_->texts();
  if (count_ == 0) return {};
  // text_at holds one offset more than there are values, so the end of the last text is the next
  // offset. With offsets 0, 3, 8, 10, first_ 1 and count_ 2, the range is bytes 3 to 10, which is
  // 7 bytes.
  const std::uint64_t from = placed_->text_at[first_], to = placed_->text_at[first_ + count_];
  if (lazy_ && !lazy_->ready(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from))) return {};
  return views();
}

// Looks a file up without creating anything. Once the states are built they alone answer; before
// that a state in changed_ hides the image's own record of the file. The result points into these
// tables, and state() may drop the image's table, so do not keep it across a change. An unknown
// file gives an empty reference.
FanOut::FileRef FanOut::file(std::uint32_t number) const {
  FileRef out;
  if (built_.done.load(std::memory_order_acquire)) {
    if (const auto* e = files_.get(number)) out.state_ = &e->second;
    return out;
  }
  if (const auto* e = changed_.get(number)) {
    out.state_ = &e->second;
    return out;
  }
  const Placed& p = *placed_;
  const std::uint32_t at = p.place_of(number);
  if (at == UINT32_MAX) return out;
  out.placed_ = &p;
  out.lazy_ = lazy_.get();
  out.first_ = p.values[at].first;
  out.count_ = p.values[at].count;
  return out;
}

const std::vector<std::uint32_t>& FanOut::placed_numbers() const { return placed_->numbers; }

// Builds one state per file from the image's tables. The first test is the cheap path for readers;
// its acquire pairs with the release store at the end, so a thread that sees `done` also sees the
// finished states. The second test, under the lock, catches a thread that waited while another one
// built.
void FanOut::full() const {
  if (built_.done.load(std::memory_order_acquire)) return;
  std::lock_guard lock(built_.mu);
  if (built_.done.load(std::memory_order_relaxed)) return;
  // Built in a const use: an index is made, then shared as const; no use reads the states before
  // `done` says they are built.
  const Placed& p = *placed_;
  files_.reserve(p.numbers.size());
  file_order_.reserve(p.numbers.size());
  std::vector<FileState*> states;
  states.reserve(p.numbers.size());
  for (std::uint32_t n : p.numbers) {
    // The pointers stay good while more files are added, because FileTable keeps its elements in
    // blocks that do not move.
    states.push_back(&files_.try_emplace(n).first->second);
    file_order_.push_back(n);
  }
  // Only the image's groups are walked; later ones belong to files in changed_. Going up by group
  // number leaves each file's groups ascending.
  for (std::uint32_t g = 0; g < p.groups; ++g) {
    FileState& st = *states[p.place_of(group_file_[g])];
    st.groups.push_back(g);
    st.entries += group_size_[g];
  }
  for (std::size_t at = 0; at < states.size(); ++at) {
    states[at]->record.reserve(p.values[at].count);
    states[at]->viewed.reserve(p.values[at].count);
    if (p.values[at].count > 0) states[at]->lazy = lazy_.get();
  }
  // In value order, which is each file's values' order (their slots).
  for (std::uint32_t v = 0; v + 1 < p.text_at.size(); ++v) {
    FileState& st = *states[p.place_of(values_[v].file)];
    st.record.push_back(v);
    st.viewed.push_back(ByteView(p.base + p.text_at[v], static_cast<std::size_t>(p.text_at[v + 1] - p.text_at[v])));
  }
  // The changes made since, in the states they left.
  for (const auto& [n, st] : changed_) files_.try_emplace(n).first->second = st;
  // Files the image did not hold follow its own in the order they were first changed, which is the
  // order state() would have given them.
  file_order_.insert(file_order_.end(), changed_new_.begin(), changed_new_.end());
  // Must stay the last step. placed_ and changed_ are left in place, since another thread may
  // still be reading through them; the next call of state() frees them.
  built_.done.store(true, std::memory_order_release);
}

// Makes sure a list's bytes can be read before anyone walks it. When the image fails to supply
// them the caller gets an empty list, not an error, so a query that must tell "no match" from "not
// read" has to ask read_error() afterwards.
const PackedList& FanOut::ready(const PackedList& list) const {
  if (!lazy_ || list.base_.empty() || lazy_->ready(list)) return list;
  return kNoList;
}

bool FanOut::complete() const { return !lazy_ || lazy_->complete(); }

void FanOut::read_whole() const {
  // The outcome of the load is dropped here because the callers are walks with no error result of
  // their own.
  if (lazy_ && !lazy_->complete()) (void)lazy_->load_all();
}

std::optional<EngineError> FanOut::read_error() const {
  if (!lazy_) return std::nullopt;
  return lazy_->error();
}

// --- Fan-out form ---------------------------------------------------------------------------------

const PackedList* FanOut::soundex_values(std::uint32_t code) const {
  auto it = soundex_.find(code);
  return it == soundex_.end() ? nullptr : &ready(it->second);
}

const PackedList* FanOut::metaphone_values(std::uint32_t code) const {
  auto it = metaphone_.find(code);
  return it == metaphone_.end() ? nullptr : &ready(it->second);
}

// Finds or makes the key for exactly this position. Keys of one cell form a chain through
// key_next_, newest first: 0.5 and 0.5 + 1e-12 share a cell yet get two keys. NaN is tested apart
// because it never equals itself, and every NaN would otherwise add another key. key_pos_,
// key_next_ and key_list_ share one numbering and must grow together.
std::uint32_t FanOut::key_of(double position) {
  const std::int64_t cell = cell_of(position);
  auto [it, fresh] = cells_.try_emplace(cell, UINT32_MAX);
  for (std::uint32_t k = it->second; k != UINT32_MAX; k = key_next_[k])
    if (key_pos_[k] == position || (std::isnan(position) && std::isnan(key_pos_[k]))) return k;
  const auto k = static_cast<std::uint32_t>(key_pos_.size());
  key_pos_.push_back(position);
  key_next_.push_back(it->second);
  key_list_.emplace_back();
  it->second = k;
  return k;
}

void FanOut::add_ascii_trigram_keys(std::string_view value, const ScalarConverter& converter,
                                    std::vector<std::uint32_t>& keys) {
  // Appends the key of each distinct trigram in the value, remembering trigram keys across calls
  // so that the converter runs once per trigram. The value must be pure ASCII. A slot whose `seen`
  // equals the current stamp was already emitted for this value; when the counter wraps to 0, old
  // stamps are cleared so that none can match a later value by chance.
  if (++trigram_value_stamp_ == 0) {
    for (auto& slot : trigram_keys_) slot.seen = 0;
    trigram_value_stamp_ = 1;
  }
  const std::uint32_t stamp = trigram_value_stamp_;
  // The high half of the product: every character moves it (the low bits see only the last ones).
  auto home = [](std::uint32_t t) { return static_cast<std::size_t>((t * 0x9E3779B97F4A7C15ull) >> 32); };
  auto emit = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    // Packs three 7-bit characters and adds 1, as 0 marks a free slot and three NUL characters
    // would pack to 0. "abc" gives (97 << 14 | 98 << 7 | 99) + 1 = 1601892.
    const std::uint32_t t = ((a << 14) | (b << 7) | c) + 1;
    // Doubling before the table is more than half full keeps free slots in it, which the probing
    // loops need to end. The size stays a power of two, so the mask can replace a division.
    if ((trigram_key_count_ + 1) * 2 > trigram_keys_.size()) {
      std::vector<TrigramKey> old = std::move(trigram_keys_);
      trigram_keys_.assign(std::max<std::size_t>(1024, old.size() * 2), TrigramKey{});
      const std::size_t mask = trigram_keys_.size() - 1;
      for (const auto& slot : old) {
        if (slot.trigram == 0) continue;
        std::size_t i = home(slot.trigram) & mask;
        while (trigram_keys_[i].trigram != 0) i = (i + 1) & mask;
        trigram_keys_[i] = slot;
      }
    }
    const std::size_t mask = trigram_keys_.size() - 1;
    std::size_t i = home(t) & mask;
    while (trigram_keys_[i].trigram != 0 && trigram_keys_[i].trigram != t) i = (i + 1) & mask;
    TrigramKey& slot = trigram_keys_[i];
    if (slot.trigram == 0) {
      const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                     static_cast<std::uint8_t>(c)};
      // The key can be remembered because compact() renumbers groups and values but not keys. The
      // table does not record which converter made it, so each call must pass the same one.
      slot = TrigramKey{t, key_of(converter.to_scalar(ByteView(bytes, 3))), 0};
      ++trigram_key_count_;
    }
    if (slot.seen == stamp) return;
    slot.seen = stamp;
    keys.push_back(slot.key);
  };
  // The expansion's trigrams (lower-cased words padded "  word "), each character 7 bits here.
  features::for_each_trigram(value, [&](std::uint64_t t) {
    // for_each_trigram packs each character into 21 bits; they are taken apart here, the first
    // character from the top.
    emit(std::uint32_t(t >> 42), std::uint32_t(t >> 21) & 0x1FFFFF, std::uint32_t(t) & 0x1FFFFF);
    return true;
  });
}

// Copies element by element in insertion order, because the blocks are owned and cannot be shared
// between two tables.
FanOut::FileTable::FileTable(const FileTable& o) {
  reserve(o.count_);
  for (const auto& [n, st] : o) try_emplace(n).first->second = st;
}

void NumberSlots::reset(std::size_t count) {
  // Finds the smallest power of two, at least 16, that leaves half the slots free: a count of 20
  // needs 40 and gets 64.
  std::size_t size = 16;
  while (size < 2 * count) size *= 2;
  slots_.assign(size, Slot{});
}

void FanOut::FileTable::reserve(std::size_t n) {
  if (table_.capacity() < n) grow_table(n);
}

// Only the lookup from number to index is made again; the elements stay where they are.
void FanOut::FileTable::grow_table(std::size_t states) {
  table_.reset(states);
  for (std::size_t i = 0; i < count_; ++i) table_.put(element(i).first, static_cast<std::uint32_t>(i));
}

// Returns the file's element, adding an empty one if there is none; the bool tells which. The
// returned pointer survives later additions, because growth appends a block of kBlock elements and
// moves none. The lookup table grows to twice the count at a time, so rebuilding it stays rare.
std::pair<FanOut::FileTable::value_type*, bool> FanOut::FileTable::try_emplace(std::uint32_t number) {
  if (table_.capacity() < count_ + 1) grow_table(std::max<std::size_t>(count_ + 1, 2 * count_));
  if (const std::uint32_t at = table_.find(number); at != UINT32_MAX) return {&element(at), false};
  if (count_ % kBlock == 0 && count_ / kBlock == blocks_.size()) {
    blocks_.push_back(std::unique_ptr<value_type[]>(new value_type[kBlock]));
  }
  value_type& e = element(count_);
  e.first = number;
  table_.put(number, static_cast<std::uint32_t>(count_));
  ++count_;
  return {&e, true};
}

FanOut::FileTable::value_type* FanOut::FileTable::get(std::uint32_t number) {
  const std::uint32_t at = table_.find(number);
  return at == UINT32_MAX ? nullptr : &element(at);
}

const FanOut::FileTable::value_type* FanOut::FileTable::get(std::uint32_t number) const {
  return const_cast<FileTable*>(this)->get(number);
}

FanOut::FileState& FanOut::FileTable::at(std::uint32_t number) {
  auto* e = get(number);
  if (!e) throw std::out_of_range("FanOut: no state for the file");
  return e->second;
}

const FanOut::FileState& FanOut::FileTable::at(std::uint32_t number) const {
  return const_cast<FileTable*>(this)->at(number);
}

// Gives a file's state for changing and creates it when missing, so code that only wants to look
// must go through file() first, as kill_groups does. Before the states are built the change is
// kept apart in changed_. After that the image's tables are no longer needed and are freed, which
// is why no reader may run beside a change.
FanOut::FileState& FanOut::state(std::uint32_t file) {
  if (!built_.done.load(std::memory_order_acquire)) return changed_state(file);
  if (changed_.size() > 0) {
    changed_ = FileTable();
    changed_new_ = {};
  }
  placed_group_at_ = {};
  placed_groups_ = {};
  placed_.reset();  // the states answer from now on
  auto [it, fresh] = files_.try_emplace(file);
  if (fresh) file_order_.push_back(file);
  return it->second;
}

// The first change to a file copies its groups and values out of the image into a state of its
// own; later changes find that state. This avoids building the states of all files for one change.
FanOut::FileState& FanOut::changed_state(std::uint32_t file) {
  auto [e, fresh] = changed_.try_emplace(file);
  FileState& st = e->second;
  if (!fresh) return st;
  const Placed& p = *placed_;
  const std::uint32_t at = p.place_of(file);
  if (at == UINT32_MAX) {
    changed_new_.push_back(file);
    return st;
  }
  // Sorts the image's groups by file with a counting pass, once for many changes. If groups 0, 1,
  // 2 belong to the files at places 1, 0, 1, the starts become {0, 1, 3} and placed_groups_ {1, 0,
  // 2}, so the file at place 1 owns groups 0 and 2. Counting one place higher turns the running
  // sums into starts.
  if (placed_group_at_.empty()) {
    placed_group_at_.assign(p.numbers.size() + 1, 0);
    for (std::uint32_t g = 0; g < p.groups; ++g) ++placed_group_at_[p.place_of(group_file_[g]) + 1];
    for (std::size_t i = 1; i < placed_group_at_.size(); ++i) placed_group_at_[i] += placed_group_at_[i - 1];
    std::vector<std::uint32_t> next(placed_group_at_.begin(), placed_group_at_.end() - 1);
    placed_groups_.resize(p.groups);
    for (std::uint32_t g = 0; g < p.groups; ++g) placed_groups_[next[p.place_of(group_file_[g])]++] = g;
  }
  for (std::uint32_t i = placed_group_at_[at]; i < placed_group_at_[at + 1]; ++i) {
    st.groups.push_back(placed_groups_[i]);
    st.entries += group_size_[placed_groups_[i]];
  }
  const Placed::Values mine = p.values[at];
  for (std::uint32_t v = mine.first; v < mine.first + mine.count; ++v) {
    st.record.push_back(v);
    st.viewed.push_back(ByteView(p.base + p.text_at[v], static_cast<std::size_t>(p.text_at[v + 1] - p.text_at[v])));
  }
  if (mine.count > 0) st.lazy = lazy_.get();
  return st;
}

// Works on the text alone and keeps its scratch data per thread, so replace_all_values can run it
// on several threads at once. The memo of phonetic codes is thrown away beyond 200000 entries to
// bound its memory.
void FanOut::features_of(std::string_view text, Features& out) {
  thread_local features::TrigramSet seen;
  thread_local features::CodeMemo memo;
  const auto m = features::measure(text, seen);
  out.char_len = m.char_len;
  out.distinct_trigrams = m.distinct_trigrams;
  if (memo.size() > 200000) memo = features::CodeMemo();
  features::phonetic_codes(text, memo, out.soundex, out.metaphone);
}

void FanOut::add_features(std::uint32_t v, std::string_view text) {
  if (!features_) return;
  thread_local Features f;
  features_of(text, f);
  add_features(v, f);
}

void FanOut::add_features(std::uint32_t v, const Features& f) {
  if (!features_) return;
  // Each value is added under the newest number, so the numbers in every code's list go up.
  // Without features_ nothing is recorded and the counts stay 0.
  values_[v].char_len = f.char_len;
  values_[v].distinct_trigrams = f.distinct_trigrams;
  for (auto c : f.soundex) soundex_[c].push(v);
  for (auto c : f.metaphone) metaphone_[c].push(v);
}

// Replaces a file's values but leaves its entries alone; kill_groups and add_group deal with
// those. Old values are only marked dead, since the phonetic lists still name them until
// compact(). `given`, when present, must hold one element per value in the same order.
void FanOut::set_record(std::uint32_t file, const std::vector<Bytes>& values, const Features* given) {
  FileState& st = state(file);
  for (std::uint32_t v : st.record) values_[v].live = false;
  live_values_ -= static_cast<std::uint32_t>(st.record.size());
  if (!st.record.empty()) --records_;
  st.record.clear();
  if (!st.viewed.empty()) {
    // The count of image bytes still in use has to fall with each text let go, as it decides below
    // whether the image is worth keeping.
    for (ByteView t : st.viewed) viewed_bytes_ -= t.size();
    st.viewed.clear();
    st.lazy = nullptr;
  }
  st.owned = values;
  std::string scratch;
  for (std::uint32_t i = 0; i < values.size(); ++i) {
    const auto v = static_cast<std::uint32_t>(values_.size());
    values_.push_back(Value{file, i, 0, 0, true});
    st.record.push_back(v);
    // Without given features they are taken from the repaired text, while the stored value keeps
    // its bytes as they came.
    if (given) add_features(v, given[i]);
    else add_features(v, features::repaired(values[i], scratch));
  }
  live_values_ += static_cast<std::uint32_t>(values.size());
  if (!values.empty()) ++records_;
  // The image stays only while most of its texts are live (one read in part stays until it is
  // read whole: its unread parts cost no memory).
  if (image_ && viewed_bytes_ * 2 < image_bytes_ && complete()) own_image();
}

// Only for an image read whole.
void FanOut::own_image() {
  // Copies everything that still points into the image, texts and lists alike, before the image is
  // released. The states must be complete first, or files that were never changed would keep
  // reading the image.
  full();
  for (auto& [n, st] : files_) {
    if (st.viewed.empty()) continue;
    st.owned = st.views().to_bytes();
    st.viewed = {};
    st.lazy = nullptr;
  }
  for (auto& list : key_list_) list.own();
  for (auto* codes : {&soundex_, &metaphone_})
    for (auto& [code, list] : *codes) list.own();
  image_.reset();
  lazy_.reset();
  image_bytes_ = viewed_bytes_ = 0;
}

// Records one insertion of a file as a group: every key's list gets the group's number, so
// dropping the file later means clearing one flag per group and not searching the lists. A key
// that occurs twice is pushed and counted twice. No keys means no group. The keys are also held in
// pending_keys_ for group_keys().
void FanOut::add_group(std::uint32_t file, std::vector<std::uint32_t> keys) {
  if (keys.empty()) return;
  const auto g = static_cast<std::uint32_t>(group_file_.size());
  group_file_.push_back(file);
  group_live_.push_back(1);
  group_size_.push_back(static_cast<std::uint32_t>(keys.size()));
  for (std::uint32_t k : keys) key_list_[k].push(g);
  FileState& st = state(file);
  st.groups.push_back(g);
  st.entries += keys.size();
  live_entries_ += keys.size();
  pending_keys_.emplace(g, std::move(keys));
}

// Takes a file's entries out of the answers by marking its groups dead; their numbers stay in the
// lists until compact(), so every walk must test group_live_. Returns whether entries were
// dropped, which tells remove() if the NVT is stale.
bool FanOut::kill_groups(std::uint32_t file) {
  if (!this->file(file)) return false;
  FileState& st = state(file);
  if (st.entries == 0) return false;
  for (std::uint32_t g : st.groups) {
    group_live_[g] = 0;
    dead_entries_ += group_size_[g];
    pending_keys_.erase(g);
  }
  live_entries_ -= st.entries;
  st.groups.clear();
  st.entries = 0;
  return true;
}

std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> FanOut::group_keys(
    const std::vector<std::uint32_t>* groups) const {
  // The keys of the given groups, or of all live groups when `groups` is null. Groups inserted
  // since the last take_changed_files() are answered from memory. If even one is older, every list
  // is walked, so ask for all the groups in one call.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> out;
  std::vector<std::uint8_t> wanted(group_file_.size(), groups ? 0 : 1);
  bool all_pending = groups != nullptr;
  if (groups)
    for (std::uint32_t g : *groups) {
      wanted[g] = 1;
      if (auto it = pending_keys_.find(g); it != pending_keys_.end()) out.emplace(g, it->second);
      else all_pending = false;
    }
  if (all_pending) return out;
  // The walk finds the remembered groups again, so what was gathered so far must go or their keys
  // would appear twice.
  out.clear();
  read_whole();
  for (std::uint32_t k = 0; k < key_list_.size(); ++k)
    ready(key_list_[k]).for_each([&](std::uint32_t g) {
      if (wanted[g] && group_live_[g]) out[g].push_back(k);
    });
  return out;
}

std::vector<std::uint32_t> FanOut::keys_by_position() const {
  std::vector<std::uint32_t> keys(key_pos_.size());
  for (std::uint32_t k = 0; k < keys.size(); ++k) keys[k] = k;
  std::sort(keys.begin(), keys.end(), [&](std::uint32_t a, std::uint32_t b) { return key_pos_[a] < key_pos_[b]; });
  return keys;
}

// Waits for an image read in part to be read whole.
void FanOut::compact_if_worth_it() {
  if (!complete()) return;
  const std::uint64_t dead_values = values_.size() - live_values_;
  // Compacts only when the dead outnumber the living and there are more than 4096 of them, so the
  // cost is spread over many changes. 5000 dead entries beside 4000 live ones start it; beside
  // 6000 they do not.
  if ((dead_entries_ > 4096 && dead_entries_ > live_entries_) || (dead_values > 4096 && dead_values > live_values_))
    compact();
}

// Drops dead groups and values from every list and renumbers the live ones in their order.
void FanOut::compact() {
  // Needs the states of all files, as their group and value numbers change below and the image's
  // tables speak of the old ones. The lists are read directly, so the image, if there is one, must
  // have been read whole.
  full();
  std::vector<std::uint32_t> group_map(group_file_.size(), UINT32_MAX);
  std::vector<std::uint32_t> files, sizes;
  std::vector<std::uint8_t> live;
  for (std::uint32_t g = 0; g < group_file_.size(); ++g) {
    if (!group_live_[g]) continue;
    group_map[g] = static_cast<std::uint32_t>(files.size());
    files.push_back(group_file_[g]);
    sizes.push_back(group_size_[g]);
  }
  live.assign(files.size(), 1);
  // A list that ends up empty is kept, since its index is the key's number and key_pos_, key_next_
  // and the remembered trigrams refer to it. The phonetic lists are found by code and can be
  // erased.
  for (auto& list : key_list_) {
    PackedList next;
    list.for_each([&](std::uint32_t g) {
      if (group_map[g] != UINT32_MAX) next.push(group_map[g]);
    });
    list = std::move(next);
  }
  group_file_ = std::move(files);
  group_live_ = std::move(live);
  group_size_ = std::move(sizes);
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> pending;
  for (auto& [g, keys] : pending_keys_)
    if (group_map[g] != UINT32_MAX) pending.emplace(group_map[g], std::move(keys));
  pending_keys_ = std::move(pending);
  dead_entries_ = 0;

  std::vector<std::uint32_t> value_map(values_.size(), UINT32_MAX);
  std::vector<Value> values;
  for (std::uint32_t v = 0; v < values_.size(); ++v) {
    if (!values_[v].live) continue;
    value_map[v] = static_cast<std::uint32_t>(values.size());
    values.push_back(values_[v]);
  }
  for (auto* codes : {&soundex_, &metaphone_}) {
    for (auto it = codes->begin(); it != codes->end();) {
      PackedList next;
      it->second.for_each([&](std::uint32_t v) {
        if (value_map[v] != UINT32_MAX) next.push(value_map[v]);
      });
      if (next.size() == 0) {
        it = codes->erase(it);
      } else {
        it->second = std::move(next);
        ++it;
      }
    }
  }
  values_ = std::move(values);
  // The states name live groups and values only, because kill_groups and set_record clear them as
  // they mark the old ones dead; each lookup here therefore finds a new number.
  for (auto& [file, st] : files_) {
    for (auto& g : st.groups) g = group_map[g];
    for (auto& v : st.record) v = value_map[v];
  }
}

// --- FieldIndex -------------------------------------------------------------------------------------

void FieldIndex::full() const {
  if (fan_) fan_->full();
  if (!flat_answers()) return;
  std::lock_guard lock(full_built_.mu);
  if (full_built_.done.load(std::memory_order_relaxed)) return;
  // Built in a const use: an index is made, then shared as const, so the object itself is never
  // const; and no use reads these members before `done` says they are built.
  auto* self = const_cast<FieldIndex*>(this);
  if (auto parsed = deserialize(flat_->bytes, flat_->hash_len)) {
    // file_ids_ holds views of the bytes in files_. Moving both containers whole leaves those
    // bytes in place, so the views stay right.
    self->buckets_ = std::move(parsed->buckets_);
    self->entry_total_ = parsed->entry_total_;
    self->file_buckets_ = std::move(parsed->file_buckets_);
    self->files_ = std::move(parsed->files_);
    self->file_ids_ = std::move(parsed->file_ids_);
    self->values_ = std::move(parsed->values_);
    self->entry_counts_ = std::move(parsed->entry_counts_);
  }
  // The changes kept aside, made now in their order (they were noted when kept). The list stays:
  // a use on another thread may still read it until `done` says the full form answers.
  for (const auto& [h, values] : kept_) self->replace_plain(h, values);
  full_built_.done.store(true, std::memory_order_release);
}

std::optional<ValueList> FieldIndex::flat_values(ByteView h) const {
  // Finds a file's values in the flat file by binary search, then runs to the end of its key. A
  // hash of another length cannot be in it, as key_at() steps back by a fixed length. The result
  // points into the file's bytes.
  const Flat& f = *flat_;
  if (h.size() != f.hash_len) return std::nullopt;
  std::size_t first = f.lower(h), last = first;
  while (last < f.values.size() && compare(f.key_at(last), h) == 0) ++last;
  if (first == last) return std::nullopt;
  return ValueList(f.values.data() + first, last - first);
}

FieldIndex::FieldIndex(std::string field_name, std::unique_ptr<ScalarConverter> converter)
    : field_name_(std::move(field_name)), converter_(std::move(converter)), bucket_count_(kBuckets),
      nvt_(copy_for_nvt(*converter_), kBuckets) {
  if (fans_out(*converter_)) {
    fan_ = std::make_unique<FanOut>();
    // Text features are kept for converter tag 11 only; the other fan-out tag has groups and keys
    // but no phonetic lists.
    fan_->features_ = converter_->type_tag() == 11;
  } else {
    buckets_.resize(kBuckets);
  }
}

// The comma expression makes the fan-out's states complete before they are copied. kept_ is not
// copied, because o.full() has already worked those changes into the buckets taken over below.
FieldIndex::FieldIndex(const FieldIndex& o)
    : field_name_(o.field_name_), converter_(copy_for_nvt(*o.converter_)), bucket_count_(o.bucket_count_),
      nvt_(o.nvt_), nvt_stale_(o.nvt_stale_), changed_(o.changed_), changed_seen_(o.changed_seen_),
      outdated_(o.outdated_), layered_(o.layered_),
      fan_(o.fan_ ? std::make_unique<FanOut>((o.fan_->full(), *o.fan_)) : nullptr) {
  // A copy is made to be changed: it starts in the full form.
  o.full();
  buckets_ = o.buckets_;
  entry_total_ = o.entry_total_;
  file_buckets_ = o.file_buckets_;
  files_ = o.files_;
  values_ = o.values_;
  entry_counts_ = o.entry_counts_;
  // Built anew and not copied: the views in o.file_ids_ point at the bytes of `o`, which may be
  // gone before this copy.
  file_ids_.reserve(files_.size());
  for (std::uint32_t id = 0; id < files_.size(); ++id)
    file_ids_.emplace(std::string_view(reinterpret_cast<const char*>(files_[id].data()), files_[id].size()), id);
}

FieldIndex::FieldIndex(FieldIndex&&) noexcept = default;
FieldIndex::~FieldIndex() = default;

std::uint64_t FieldIndex::bucket_index(double position) const {
  return NVT::bucket_of_position(position, bucket_count_);
}

// Gives a file its number in this plain index. entry_counts_ and file_buckets_ are indexed by that
// number and must grow with files_. The map's key is a view of the stored copy, as the caller's
// bytes may not last.
std::uint32_t FieldIndex::intern(ByteView h) {
  auto it = file_ids_.find(view_of(h));
  if (it != file_ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(files_.size());
  files_.emplace_back(h.begin(), h.end());
  entry_counts_.push_back(0);
  file_buckets_.emplace_back();
  file_ids_.emplace(view_of(files_.back()), id);
  return id;
}

std::optional<std::uint32_t> FieldIndex::find_file(ByteView h) const {
  if (fan_) {
    // A fan-out index uses the numbers of file_keys, which are shared beyond this index. Having a
    // number therefore does not mean that the file is known here, hence the second test. A plain
    // index hands out its own ids, so the two kinds of number must not be mixed.
    auto n = file_keys::find(h);
    if (!n || !fan_->file(*n)) return std::nullopt;
    return n;
  }
  full();
  auto it = file_ids_.find(view_of(h));
  if (it == file_ids_.end()) return std::nullopt;
  return it->second;
}

bool FieldIndex::values_current(ByteView h) const {
  return outdated_.empty() || !outdated_.contains(Bytes(h.begin(), h.end()));
}

// True only when the file has values and was not marked yet. The next change to the file takes the
// mark away again in note_changed.
bool FieldIndex::mark_values_outdated(ByteView h) {
  if (!values_of(h)) return false;
  return outdated_.emplace(Bytes(h.begin(), h.end()), true).second;
}

// Lists each changed file once, in the order of first change, until take_changed_files() starts a
// new list.
void FieldIndex::note_changed(ByteView h) {
  Bytes key(h.begin(), h.end());
  if (!outdated_.empty()) outdated_.erase(key);
  if (changed_seen_.emplace(key, true).second) changed_.push_back(std::move(key));
}

std::vector<Bytes> FieldIndex::take_changed_files() {
  changed_seen_.clear();
  if (fan_) {
    // From here on the keys of these groups are found by walking the lists, as group_keys() does
    // for older groups.
    fan_->pending_keys_.clear();
    // The image's groups by file are made again if a change needs them.
    fan_->placed_group_at_ = {};
    fan_->placed_groups_ = {};
  }
  return std::exchange(changed_, {});
}

std::optional<ValueList> FieldIndex::values_of(ByteView h) const {
  if (flat_answers()) {
    // The newest kept change decides. An empty one means the values were removed, so it must
    // answer here; going on to the flat file would bring the old values back.
    if (auto it = kept_last_.find(Bytes(h.begin(), h.end())); it != kept_last_.end()) {
      const auto& values = kept_[it->second].second;
      if (values.empty()) return std::nullopt;
      return ValueList(values);
    }
    return flat_values(h);
  }
  auto id = find_file(h);
  if (!id) return std::nullopt;
  if (fan_) {
    const ValueList texts = fan_->file(*id).texts();
    if (texts.empty()) return std::nullopt;
    return texts;
  }
  auto it = values_.find(*id);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return ValueList(it->second);
}

std::optional<ByteView> FieldIndex::value_of(ByteView h) const {
  auto v = values_of(h);
  if (!v) return std::nullopt;
  // Of several values the last one counts as the file's single value.
  return v->back();
}

std::size_t FieldIndex::value_count() const {
  if (fan_) return fan_->records_;
  // kept_records_ is the net change and may be negative: 10 records in the file, one removed and
  // two added since, give 11.
  return flat_answers() ? static_cast<std::size_t>(flat_->records + kept_records_) : values_.size();
}

std::size_t FieldIndex::entry_count() const {
  if (fan_) return fan_->live_entries_;
  if (flat_lookups()) return flat_->entries;
  full();
  return entry_total_;
}

std::shared_ptr<const FieldIndex::ValuesByNumber> FieldIndex::values_by_number() const {
  // Builds the table once and shares it until a change resets it. Lists made from the flat file
  // point into its bytes and are not copies, so the index has to outlive the use of the table.
  std::lock_guard lock(by_number_.mu);
  if (by_number_.table) return by_number_.table;
  auto table = std::make_shared<ValuesByNumber>(file_keys::count());
  auto put = [&](std::uint32_t n, ValueList v) {
    if (v.empty()) return;
    if (n >= table->size()) table->resize(n + 1);
    (*table)[n] = v;
  };
  if (fan_) {
    fan_->read_whole();
    fan_->for_each_file([&](std::uint32_t n, const FanOut::FileRef& file) { put(n, file.texts()); });
  } else if (flat_answers()) {
    // Each key's run of values, its key's number taken with the others' at once.
    const Flat& f = *flat_;
    std::vector<ByteView> keys;
    std::vector<std::size_t> runs;
    keys.reserve(f.records);
    runs.reserve(f.records + 1);
    // Notes where each key's run starts. Values under keys A, A, B give the runs {0, 2} and then
    // the closing 3, so that every run ends where the next one begins.
    for (std::size_t first = 0; first < f.values.size();) {
      const ByteView key = f.key_at(first);
      keys.push_back(key);
      runs.push_back(first);
      while (++first < f.values.size() && compare(f.key_at(first), key) == 0) {
      }
    }
    runs.push_back(f.values.size());
    const std::vector<std::uint32_t> numbers = file_keys::intern_all(keys);
    for (std::size_t i = 0; i < numbers.size(); ++i)
      put(numbers[i], ValueList(f.values.data() + runs[i], runs[i + 1] - runs[i]));
    // The kept changes over them.
    for (const auto& [h, at] : kept_last_) {
      const std::uint32_t n = file_keys::intern(h);
      // Cleared first because put() ignores an empty list; a file whose values were removed would
      // otherwise keep the flat file's run.
      if (n < table->size()) (*table)[n].reset();
      put(n, ValueList(kept_[at].second));
    }
  } else {
    full();
    for (const auto& [id, v] : values_) put(file_keys::intern(files_[id]), v);
  }
  by_number_.table = table;
  return table;
}

void FieldIndex::for_each_value(const std::function<void(ByteView, ValueList)>& f) const {
  if (fan_) {
    fan_->read_whole();
    fan_->for_each_file([&](std::uint32_t n, const FanOut::FileRef& file) {
      const ValueList texts = file.texts();
      if (!texts.empty()) f(file_keys::key(n), texts);
    });
    return;
  }
  full();
  for (const auto& [id, v] : values_) f(ByteView(files_[id]), v);
}

std::vector<ByteView> FieldIndex::indexed_files() const {
  std::vector<ByteView> out;
  if (fan_) {
    fan_->full();
    // Files without live entries are left out, among them removed ones, which keep their state and
    // their place in the order.
    for (std::uint32_t n : fan_->file_order_)
      if (fan_->files_.at(n).entries > 0) out.push_back(file_keys::key(n));
    return out;
  }
  full();
  for (std::uint32_t id = 0; id < files_.size(); ++id)
    if (entry_counts_[id] > 0) out.push_back(files_[id]);
  return out;
}

// Each new entry lands where inserting it alone into the sorted list would put it: after every
// smaller position, and among equal positions just before the last of them.
void FieldIndex::insert_keys(std::uint32_t file, std::vector<double> positions) {
  if (positions.empty()) return;
  auto& mine = file_buckets_[file];
  for (double s : positions) {
    auto& bucket = buckets_[bucket_index(s)];
    auto lo = std::lower_bound(bucket.begin(), bucket.end(), s, [](const IndexEntry& e, double x) { return e.scalar < x; });
    auto hi = std::upper_bound(lo, bucket.end(), s, [](double x, const IndexEntry& e) { return x < e.scalar; });
    // Into A and B, both at 0.3, a new C at 0.3 goes between them: A, C, B. lookup_exact repeats
    // this rule for kept changes, so the two places must change together.
    bucket.insert(hi == lo ? lo : hi - 1, IndexEntry{s, file});
    // Each file's buckets are kept sorted and without repeats; drop_plain relies on the list being
    // complete to find all of the file's entries.
    const auto b = static_cast<std::uint32_t>(bucket_index(s));
    if (auto at = std::lower_bound(mine.begin(), mine.end(), b); at == mine.end() || *at != b) mine.insert(at, b);
  }
  entry_counts_[file] += static_cast<std::uint32_t>(positions.size());
  entry_total_ += positions.size();
  nvt_stale_ = true;
}

void FieldIndex::insert(ByteView h, ByteView value) {
  full();
  by_number_.reset();
  note_changed(h);
  if (fan_) {
    insert_all(h, {Bytes(value.begin(), value.end())});
    return;
  }
  const std::uint32_t id = intern(h);
  // The values are replaced but the earlier entries stay, so the file's entries no longer match
  // its values alone. layered_ remembers that until the file is removed.
  if (entry_counts_[id] > 0) layered_.emplace(Bytes(h.begin(), h.end()), true);
  values_[id] = {Bytes(value.begin(), value.end())};
  std::vector<double> positions;
  for (const auto& key : converter_->expand_keys(value)) positions.push_back(converter_->to_scalar(key));
  insert_keys(id, std::move(positions));
}

void FieldIndex::insert_all(ByteView h, const std::vector<Bytes>& values) { insert_all(h, values, nullptr); }

void FieldIndex::insert_all(ByteView h, const std::vector<Bytes>& values, const FanOut::Features* given) {
  if (!fan_) full();  // a fan-out index read in place keeps its changed files apart (FanOut::state)
  by_number_.reset();
  // An empty list changes nothing; to clear a file, call remove().
  if (values.empty()) return;
  note_changed(h);
  if (fan_) {
    const std::uint32_t n = file_keys::intern(h);
    // file() is asked before state() so that an unknown file does not get a state just for this
    // test.
    if (fan_->file(n) && fan_->state(n).entries > 0) layered_.emplace(Bytes(h.begin(), h.end()), true);
    fan_->set_record(n, values, given);
    const auto& record = fan_->state(n).record;
    std::vector<std::uint32_t> keys;
    const bool trigrams = converter_->type_tag() == 11;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::size_t before = keys.size();
      const std::string_view text = view_of(values[i]);
      // ASCII text under tag 11 takes the quick route with remembered keys. Other text may have
      // characters that do not fit into 7 bits, so it goes through the converter's full expansion.
      if (trigrams && std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        fan_->add_ascii_trigram_keys(text, *converter_, keys);
      else
        for (const auto& key : converter_->expand_keys(values[i])) keys.push_back(fan_->key_of(converter_->to_scalar(key)));
      auto& v = fan_->values_[record[i]];
      // Marks a value whose number of keys equals its count of distinct trigrams. The features
      // come from the repaired text, so for invalid UTF-8 the two counts do not describe the same
      // bytes and the mark stays off.
      v.keyed = fan_->features_ && util::valid_utf8(values[i]) && keys.size() - before == v.distinct_trigrams;
    }
    if (!keys.empty()) nvt_stale_ = true;
    // All values of the call share one group, so the file comes and goes as a whole.
    fan_->add_group(n, std::move(keys));
    return;
  }
  const std::uint32_t id = intern(h);
  if (entry_counts_[id] > 0) layered_.emplace(Bytes(h.begin(), h.end()), true);
  add_plain(id, values);
}

void FieldIndex::remove(ByteView h) {
  if (!fan_) full();  // as in insert_all
  by_number_.reset();
  auto id = find_file(h);
  if (!id) return;
  // A file this index does not know is not noted, so removing it leaves no trace among the
  // changes.
  note_changed(h);
  if (!layered_.empty()) layered_.erase(Bytes(h.begin(), h.end()));
  if (fan_) {
    fan_->set_record(*id, {});
    if (fan_->kill_groups(*id)) nvt_stale_ = true;
    // Comes last, when the values and groups just marked dead are already counted.
    fan_->compact_if_worth_it();
    return;
  }
  drop_plain(*id);
}

void FieldIndex::drop_plain(std::uint32_t id) {
  values_.erase(id);
  if (entry_counts_[id] == 0) return;
  // Searches only the buckets the file is listed in. The id itself stays, so a file inserted again
  // gets the same one.
  for (std::uint32_t b : file_buckets_[id])
    std::erase_if(buckets_[b], [&](const IndexEntry& e) { return e.file == id; });
  file_buckets_[id].clear();
  entry_total_ -= entry_counts_[id];
  entry_counts_[id] = 0;
  nvt_stale_ = true;
}

// Replaces a file's values in the full form without noting the change. full() calls it while
// holding its lock, so it must not call remove() or insert_all(), which would enter full() and ask
// for that lock again.
void FieldIndex::replace_plain(ByteView h, const std::vector<Bytes>& values) {
  if (!layered_.empty()) layered_.erase(Bytes(h.begin(), h.end()));
  if (auto it = file_ids_.find(view_of(h)); it != file_ids_.end()) drop_plain(it->second);
  if (values.empty()) return;
  add_plain(intern(h), values);
}

void FieldIndex::add_plain(std::uint32_t id, const std::vector<Bytes>& values) {
  values_[id] = values;
  std::vector<double> positions;
  for (const auto& value : values)
    for (const auto& key : converter_->expand_keys(value)) positions.push_back(converter_->to_scalar(key));
  insert_keys(id, std::move(positions));
}

void FieldIndex::replace_values(ByteView h, std::vector<Bytes> values) {
  // A plain index still read in place keeps the change aside and does not unpack the whole file
  // for it. Every other form is changed directly.
  if (fan_ || !flat_answers()) {
    remove(h);
    insert_all(h, values);
    return;
  }
  // Read before the change is kept, as afterwards values_of() would answer with the new values.
  const bool had = values_of(h).has_value();
  if (!had && values.empty()) {
    remove(h);  // entries without values only the full form knows
    return;
  }
  // What remove and insert_all note, noted now.
  by_number_.reset();
  note_changed(h);
  // Adds 1 when the file gains values and takes 1 away when it loses them; replacing values by
  // others leaves the count alone.
  kept_records_ += static_cast<std::int64_t>(!values.empty()) - static_cast<std::int64_t>(had);
  nvt_stale_ = true;
  Bytes key(h.begin(), h.end());
  // Points at the newest change of the file. Older ones stay in kept_, because replaying them all
  // in order gives the entries the order that direct changes would have given.
  kept_last_.insert_or_assign(key, kept_.size());
  kept_.emplace_back(std::move(key), std::move(values));
}

void FieldIndex::replace_all_values(std::vector<std::pair<ByteView, std::vector<Bytes>>> records) {
  std::size_t count = 0;
  for (const auto& r : records) count += r.second.size();
  // With fewer than 64 values, or without features to work out, the records are simply replaced
  // one after another.
  if (!fan_ || !fan_->features_ || count < 64) {
    for (auto& [h, values] : records) replace_values(h, std::move(values));
    return;
  }
  // Each value's features depend on its text alone: worked out side by side, then added in the
  // order the records are replaced in, as replace_values would add them.
  std::vector<std::size_t> first(records.size() + 1, 0);
  // Where each record's features start in `given`: records of 2, 0 and 3 values give {0, 2, 2, 5}.
  // Each worker writes only the slots of its own record, so no lock is needed.
  for (std::size_t i = 0; i < records.size(); ++i) first[i + 1] = first[i] + records[i].second.size();
  std::vector<FanOut::Features> given(count);
  util::parallel_for(records.size(), std::min(8u, util::worker_count()), [&](std::size_t i) {
    std::string scratch;
    const auto& values = records[i].second;
    for (std::size_t k = 0; k < values.size(); ++k)
      FanOut::features_of(features::repaired(values[k], scratch), given[first[i] + k]);
  });
  for (std::size_t i = 0; i < records.size(); ++i) {
    remove(records[i].first);
    insert_all(records[i].first, records[i].second, given.data() + first[i]);
  }
}

NVT FieldIndex::fan_table() const {
  // Each bucket gets its count of live entries and the number of entries before it. With 5 live
  // entries in bucket 5 and 1 in bucket 9 the table holds {0, 5} and {5, 1}. The keys must come in
  // order of position, or `first` would not fit the buckets.
  std::vector<NvtBucket> table(bucket_count_);
  std::uint64_t first = 0;
  fan_->read_whole();
  for (std::uint32_t k : fan_->keys_by_position()) {
    std::uint32_t live = 0;
    fan_->postings(k).for_each([&](std::uint32_t g) { live += fan_->group_live_[g]; });
    // A key whose groups are all dead must not set its bucket's start.
    if (live == 0) continue;
    auto& b = table[bucket_index(fan_->key_pos_[k])];
    if (b.count == 0) b.first = first;
    b.count += live;
    first += live;
  }
  NVT out(copy_for_nvt(*converter_), 0);
  out.set_buckets(std::move(table));
  return out;
}

void FieldIndex::rebuild_nvt() const {
  if (fan_) {
    nvt_ = fan_table();
    nvt_stale_ = false;
    return;
  }
  full();
  std::vector<NvtBucket> table(buckets_.size());
  std::uint64_t first = 0;
  for (std::size_t b = 0; b < buckets_.size(); ++b) {
    // Empty buckets keep the default entry; only those with entries get a start and a count.
    if (!buckets_[b].empty()) table[b] = {first, static_cast<std::uint32_t>(buckets_[b].size())};
    first += buckets_[b].size();
  }
  nvt_.set_buckets(std::move(table));
  nvt_stale_ = false;
}

const NVT& FieldIndex::nvt() const {
  // The fan-out table is only made when asked for (its lists are not walked at every change).
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (nvt_stale_) rebuild_nvt();
  return nvt_;
}

// Collects the entries that pass `keep` from the buckets first to last, both included. `last` may
// lie beyond the end, and UINT64_MAX means up to the last bucket. The results view the hashes in
// files_, so they end with the next change to the index.
template <class Keep>
std::vector<EntryRef> FieldIndex::scan_buckets(std::uint64_t first, std::uint64_t last, Keep&& keep) const {
  full();
  if (nvt_stale_) rebuild_nvt();
  std::vector<EntryRef> out;
  if (buckets_.empty()) return out;
  last = std::min<std::uint64_t>(last, buckets_.size() - 1);
  for (std::uint64_t b = first; b <= last; ++b)
    for (const IndexEntry& e : buckets_[b])
      if (keep(e)) out.push_back({e.scalar, files_[e.file]});
  return out;
}

// Narrows the search by position, then compares the stored values, since different values can
// share a position. A file with no recorded values is accepted on its position alone. The three
// branches must agree on this, as which one runs depends only on how the index is held at the
// moment.
std::vector<EntryRef> FieldIndex::lookup_exact(ByteView v) const {
  const double t = converter_->to_scalar(v);
  if (fan_) {
    std::vector<EntryRef> out;
    const bool have_values = fan_->records_ > 0;
    fan_->keys_near(t, bucket_count_, [&](std::uint32_t k) {
      const double p = fan_->key_pos_[k];
      if (!(std::fabs(p - t) < kEpsilon)) return;
      fan_->postings(k).for_each([&](std::uint32_t g) {
        if (!fan_->group_live_[g]) return;
        const std::uint32_t n = fan_->group_file_[g];
        if (have_values) {
          const ValueList texts = fan_->file(n).texts();
          if (!texts.empty() && std::none_of(texts.begin(), texts.end(), [&](ByteView r) { return equal_bytes(r, v); }))
            return;
        }
        out.push_back({p, file_keys::key(n)});
      });
    });
    return out;
  }
  const std::uint64_t b = NVT::bucket_of_position(nvt_.converter().to_scalar(v), buckets_.size());
  if (flat_answers()) {
    // The bucket's entries near t in the order the full form holds them (as packed), then the
    // kept changes made to them in their order as insert_keys makes them (entries elsewhere in
    // the bucket lie before or after these), each checked as below.
    const Flat& f = *flat_;
    std::vector<EntryRef> near;
    f.for_each_entry(b, [this](double s) { return bucket_index(s); }, [&](std::uint32_t file, double s) {
      // The file table holds hashes of equal length end to end: number 3 with 32-byte hashes
      // starts at byte 96.
      if (std::fabs(s - t) < kEpsilon) near.push_back({s, f.file_table.subspan(std::size_t{file} * f.hash_len, f.hash_len)});
    });
    for (const auto& [h, values] : kept_) {
      // A kept change replaces all earlier entries of its file, so those go before the new ones
      // are placed.
      std::erase_if(near, [&](const EntryRef& e) { return equal_bytes(e.file_hash, h); });
      for (const auto& value : values)
        for (const auto& key : converter_->expand_keys(value)) {
          const double s = converter_->to_scalar(key);
          // An entry close to t but across a bucket border is left out, as the full form scans
          // bucket b only.
          if (!(std::fabs(s - t) < kEpsilon) || bucket_index(s) != b) continue;
          auto lo = std::lower_bound(near.begin(), near.end(), s, [](const EntryRef& e, double x) { return e.scalar < x; });
          auto hi = std::upper_bound(lo, near.end(), s, [](double x, const EntryRef& e) { return x < e.scalar; });
          near.insert(hi == lo ? lo : hi - 1, EntryRef{s, h});
        }
    }
    const bool have_values = value_count() > 0;
    std::vector<EntryRef> out;
    for (const EntryRef& e : near) {
      if (have_values)
        if (auto values = values_of(e.file_hash))
          if (std::none_of(values->begin(), values->end(), [&](ByteView r) { return equal_bytes(r, v); })) continue;
      out.push_back(e);
    }
    return out;
  }
  full();
  const bool have_values = !values_.empty();
  return scan_buckets(b, b, [&](const IndexEntry& e) {
    if (!(std::fabs(e.scalar - t) < kEpsilon)) return false;
    if (!have_values) return true;
    auto it = values_.find(e.file);
    if (it == values_.end()) return true;
    return std::any_of(it->second.begin(), it->second.end(), [&](const Bytes& r) { return equal_bytes(r, v); });
  });
}

engine::Result<std::vector<EntryRef>> FieldIndex::lookup_greater(ByteView v) const {
  // Positions of a converter that does not keep the order say nothing about greater or less, so
  // such a query is refused and not answered wrongly.
  if (!converter_->is_order_preserving()) return engine::fail(EngineError::range_query_not_supported(converter_->name()));
  full();
  const double t = converter_->to_scalar(v);
  const bool have_values = !values_.empty();
  const std::uint8_t tag = converter_->type_tag();
  // Starts in the bucket of v itself, which can hold values on both sides of it. Where a file has
  // values they decide, and one greater value is enough; the position counts only for files
  // without any.
  return scan_buckets(bucket_index(t), UINT64_MAX, [&](const IndexEntry& e) {
    if (have_values) {
      auto it = values_.find(e.file);
      if (it != values_.end())
        return std::any_of(it->second.begin(), it->second.end(), [&](const Bytes& r) { return compare_values(tag, r, v) > 0; });
    }
    return e.scalar > t;
  });
}

engine::Result<std::vector<EntryRef>> FieldIndex::lookup_less(ByteView v) const {
  if (!converter_->is_order_preserving()) return engine::fail(EngineError::range_query_not_supported(converter_->name()));
  full();
  const double t = converter_->to_scalar(v);
  const bool have_values = !values_.empty();
  const std::uint8_t tag = converter_->type_tag();
  // The mirror of lookup_greater: from the first bucket through the one of v, whose entries still
  // have to be tested one by one.
  return scan_buckets(0, bucket_index(t), [&](const IndexEntry& e) {
    if (have_values) {
      auto it = values_.find(e.file);
      if (it != values_.end())
        return std::any_of(it->second.begin(), it->second.end(), [&](const Bytes& r) { return compare_values(tag, r, v) < 0; });
    }
    return e.scalar < t;
  });
}

engine::Result<std::vector<EntryRef>> FieldIndex::lookup_between(ByteView lo, ByteView hi) const {
  if (!converter_->is_order_preserving()) return engine::fail(EngineError::range_query_not_supported(converter_->name()));
  full();
  const double tl = converter_->to_scalar(lo), th = converter_->to_scalar(hi);
  const std::uint64_t bl = bucket_index(tl), bh = bucket_index(th);
  // Reversed bounds give an empty result and no error. Both bounds belong to the range.
  if (bh < bl) return std::vector<EntryRef>{};
  const bool have_values = !values_.empty();
  const std::uint8_t tag = converter_->type_tag();
  return scan_buckets(bl, bh, [&](const IndexEntry& e) {
    if (have_values) {
      auto it = values_.find(e.file);
      if (it != values_.end())
        return std::any_of(it->second.begin(), it->second.end(),
                           [&](const Bytes& r) { return compare_values(tag, lo, r) <= 0 && compare_values(tag, r, hi) <= 0; });
    }
    return tl <= e.scalar && e.scalar <= th;
  });
}

std::vector<EntryRef> FieldIndex::lookup_bucket(double x) const {
  if (fan_) {
    std::vector<EntryRef> out;
    // Positions only: unlike lookup_exact, stored values are not compared.
    fan_->keys_near(x, bucket_count_, [&](std::uint32_t k) {
      const double p = fan_->key_pos_[k];
      fan_->postings(k).for_each([&](std::uint32_t g) {
        if (fan_->group_live_[g]) out.push_back({p, file_keys::key(fan_->group_file_[g])});
      });
    });
    return out;
  }
  const std::uint64_t b = bucket_index(x);
  // Keeps just the entries within 1e-10 of x, not everything in the bucket.
  return scan_buckets(b, b, [&](const IndexEntry& e) { return std::fabs(e.scalar - x) < 1e-10; });
}

// --- Delta files --------------------------------------------------------------------------------------

FieldIndex FieldIndex::subset(const std::vector<Bytes>& file_hashes) const {
  // Copies the named files, with values and entries, into an index of its own. The states and
  // buckets are read directly below, so they must be built. Unknown files are skipped, and the
  // copy lists nothing as changed.
  full();
  FieldIndex out(field_name_, copy_for_nvt(*converter_));
  out.bucket_count_ = bucket_count_;
  if (!fan_) out.buckets_.assign(bucket_count_, {});
  if (fan_) {
    std::vector<std::uint32_t> wanted_groups;
    std::vector<std::uint32_t> numbers;
    for (const auto& h : file_hashes) {
      auto n = file_keys::find(h);
      if (!n) continue;
      const auto* e = fan_->files_.get(*n);
      if (!e) continue;
      numbers.push_back(*n);
      wanted_groups.insert(wanted_groups.end(), e->second.groups.begin(), e->second.groups.end());
    }
    auto keys = fan_->group_keys(&wanted_groups);
    for (std::uint32_t n : numbers) {
      const auto& st = fan_->files_.at(n);
      out.fan_->set_record(n, st.texts().to_bytes());
      for (std::uint32_t g : st.groups) {
        std::vector<std::uint32_t> mine;
        // Keys are numbered per index, so each is carried over by its position. File numbers come
        // from file_keys and can be used as they are.
        for (std::uint32_t k : keys[g]) mine.push_back(out.fan_->key_of(fan_->key_pos_[k]));
        out.fan_->add_group(n, std::move(mine));
      }
    }
    out.nvt_stale_ = true;
    return out;
  }
  std::unordered_map<std::uint32_t, std::uint32_t> ids;
  // From this index's file ids to those of the copy, which are handed out in the order of the
  // request.
  for (const auto& h : file_hashes)
    if (auto id = find_file(h)) ids.emplace(*id, out.intern(h));
  for (std::size_t b = 0; b < buckets_.size(); ++b)
    for (const auto& e : buckets_[b])
      if (auto it = ids.find(e.file); it != ids.end()) {
        out.buckets_[b].push_back({e.scalar, it->second});
        auto& mine = out.file_buckets_[it->second];
        // Buckets are visited in ascending order, so a look at the last one is enough to keep the
        // list sorted and without repeats.
        if (mine.empty() || mine.back() != b) mine.push_back(static_cast<std::uint32_t>(b));
        ++out.entry_counts_[it->second];
        ++out.entry_total_;
      }
  for (const auto& [id, mine] : ids)
    if (auto it = values_.find(id); it != values_.end()) out.values_[mine] = it->second;
  out.nvt_stale_ = true;
  return out;
}

void FieldIndex::overlay(const FieldIndex& newer) {
  full();
  newer.full();
  by_number_.reset();
  std::vector<ByteView> files;
  // Only files with values in `newer` are taken over; one that it holds without values leaves this
  // index's record as it is.
  newer.for_each_value([&](ByteView h, ValueList) { files.push_back(h); });
  if (files.empty()) return;
  // The old values and entries go first, so the newer ones replace them and are not layered on
  // top.
  for (ByteView h : files) remove(h);
  if (fan_ && newer.fan_) {
    std::vector<std::uint32_t> groups;
    for (ByteView h : files) {
      const auto& st = newer.fan_->files_.at(*file_keys::find(h));
      groups.insert(groups.end(), st.groups.begin(), st.groups.end());
    }
    // Fetched for all files together, because a group that is no longer remembered costs a walk
    // over every list.
    auto keys = newer.fan_->group_keys(&groups);
    for (ByteView h : files) {
      const std::uint32_t n = *file_keys::find(h);
      const auto& st = newer.fan_->files_.at(n);
      fan_->set_record(n, st.texts().to_bytes());
      for (std::uint32_t g : st.groups) {
        std::vector<std::uint32_t> mine;
        for (std::uint32_t k : keys[g]) mine.push_back(fan_->key_of(newer.fan_->key_pos_[k]));
        fan_->add_group(n, std::move(mine));
      }
    }
    nvt_stale_ = true;
    return;
  }
  // Plain indexes: the newer entries of each file, in their order.
  std::unordered_map<std::string_view, std::vector<double>> positions;
  // Gathers the positions of each file in a single pass over the newer buckets, so they are not
  // scanned again for each file.
  for (std::size_t b = 0; b < newer.buckets_.size(); ++b)
    for (const auto& e : newer.buckets_[b]) positions[view_of(newer.files_[e.file])].push_back(e.scalar);
  for (ByteView h : files) {
    const std::uint32_t id = intern(h);
    values_[id] = newer.values_of(h)->to_bytes();
    insert_keys(id, positions[view_of(h)]);
  }
}

}  // namespace ymradb::index

namespace ymradb::index {

// False when values were inserted over existing entries without a remove in between: the file may
// then still be found at positions of values it no longer has.
bool FieldIndex::entries_follow_values(ByteView h) const {
  return layered_.empty() || !layered_.contains(Bytes(h.begin(), h.end()));
}

}  // namespace ymradb::index
