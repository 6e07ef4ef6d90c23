#pragma once
// FieldIndex: the index of one field over the files of one directory: (position, file key)
// entries sorted by position, a bucket table over them, and the raw values last inserted per file.
//
// Two forms in memory, one file format:
//  - Plain indexes (one key per value: strings, numbers, hashes, times) keep the sorted entry list
//    cut at the bucket boundaries (one vector per bucket), with file keys interned per index.
//  - Fan-out indexes (trigram and phonetic keys, hundreds per value) keep posting lists: per
//    distinct key position the ascending numbers of the entry groups that hold it (a group is one
//    insert of one file's values), delta-coded as varints, about a byte an entry. Groups and
//    values are only ever appended; removing a file kills its groups, and the lists drop dead
//    groups once they are as many as the live ones. A trigram index also keeps, per value, its
//    length in characters, its distinct trigram count and posting lists of its words' Soundex and
//    double-metaphone codes, so the fuzzy recheck settles most values without reading them.
//
// A fan-out index read from a compact image may hold it only in part: the image's tables are read
// at once, its posting lists and texts as they are first used (see ImageBytes). Its per-file tables
// are answered where they lie; the states per file are built from them only for a use that needs
// them (a copy, a save); a change makes the states of the files it touches only.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ymradb/index/nvt.h"
#include "ymradb/index/scalar_converter.h"

namespace ymradb::index {

struct IndexEntry {
  double scalar = 0;
  std::uint32_t file = 0;  // number of the file key (per index)
};

// What a lookup hands back: one matching entry.
struct EntryRef {
  double scalar = 0;
  ByteView file_hash;
};

struct BytesHash {
  std::size_t operator()(const Bytes& b) const noexcept;
};

// Ascending numbers, delta-coded as varints; equal neighbours allowed (a key twice in a group).
// A list read from an image starts with bytes viewed there (the index holds the image); numbers
// pushed later follow in bytes of its own.
class PackedList {
  friend class FieldIndex;
  friend class FanOut;
  friend class LazyImage;

 public:
  void push(std::uint32_t v) {
    std::uint32_t d = count_ == 0 ? v : v - last_;
    while (d >= 0x80) {
      data_.push_back(static_cast<std::uint8_t>(d | 0x80));
      d >>= 7;
    }
    data_.push_back(static_cast<std::uint8_t>(d));
    last_ = v;
    ++count_;
  }
  std::uint32_t size() const { return count_; }
  std::size_t bytes() const { return base_.size() + data_.size(); }
  // The list's bytes, in at most two parts.
  template <class F>
  void for_bytes(F&& f) const {
    if (!base_.empty()) f(base_);
    f(ByteView(data_));
  }
  template <class F>
  void for_each(F&& f) const {
    std::uint32_t v = 0;
    bool first = true;
    auto decode = [&](const std::uint8_t* p, const std::uint8_t* end) {
      while (p < end) {
        std::uint32_t d = 0;
        int shift = 0;
        while (*p & 0x80) {
          d |= std::uint32_t(*p++ & 0x7F) << shift;
          shift += 7;
        }
        d |= std::uint32_t(*p++) << shift;
        v = first ? d : v + d;
        first = false;
        f(v);
      }
    };
    if (!base_.empty()) decode(base_.data(), base_.data() + base_.size());
    decode(data_.data(), data_.data() + data_.size());
  }

 private:
  // Copies the viewed bytes in front of its own.
  void own() {
    if (base_.empty()) return;
    data_.insert(data_.begin(), base_.begin(), base_.end());
    base_ = {};
  }

  ByteView base_;
  std::vector<std::uint8_t> data_;
  std::uint32_t count_ = 0;
  std::uint32_t last_ = 0;
};

// A file's raw values as an index holds them: owned byte strings, or views into the bytes of a
// loaded image (which the index keeps alive). Valid while the index is unchanged.
class ValueList {
 public:
  ValueList() = default;
  ValueList(const std::vector<Bytes>& owned) : owned_(owned.data()), size_(owned.size()) {}
  ValueList(const std::vector<ByteView>& views) : views_(views.data()), size_(views.size()) {}
  ValueList(const ByteView* views, std::size_t n) : views_(views), size_(n) {}
  // Values lying one after another in `base`: value i is [offsets[i], offsets[i + 1]).
  ValueList(const std::uint8_t* base, const std::uint64_t* offsets, std::size_t n)
      : base_(base), offsets_(offsets), size_(n) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ByteView operator[](std::size_t i) const {
    if (owned_) return owned_[i];
    if (views_) return views_[i];
    return {base_ + offsets_[i], static_cast<std::size_t>(offsets_[i + 1] - offsets_[i])};
  }
  ByteView front() const { return (*this)[0]; }
  ByteView back() const { return (*this)[size_ - 1]; }
  std::vector<Bytes> to_bytes() const {
    std::vector<Bytes> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) out.emplace_back((*this)[i].begin(), (*this)[i].end());
    return out;
  }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ByteView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ByteView;
    iterator() = default;
    iterator(const ValueList* list, std::size_t i) : list_(list), i_(i) {}
    ByteView operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const ValueList* list_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size_}; }

  friend bool operator==(const ValueList& a, const ValueList& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i)
      if (!std::ranges::equal(a[i], b[i])) return false;
    return true;
  }

 private:
  const Bytes* owned_ = nullptr;
  const ByteView* views_ = nullptr;
  const std::uint8_t* base_ = nullptr;
  const std::uint64_t* offsets_ = nullptr;
  std::size_t size_ = 0;
};

// An image's bytes as they are read: all at hand, or read piece by piece as they are first used
// (the index store reads a stored image's chunks on demand). A range may be read only once a
// load of it succeeded; loads may run on several threads at once.
class ImageBytes {
 public:
  virtual ~ImageBytes() = default;
  virtual ByteView bytes() const = 0;
  // Makes [offset, offset + length) of bytes() readable.
  virtual engine::Result<void> load(std::size_t offset, std::size_t length) const = 0;
  // Makes each (offset, length) readable; a reader may read them side by side.
  virtual engine::Result<void> load_ranges(std::span<const std::pair<std::size_t, std::size_t>> ranges) const {
    for (const auto& [offset, length] : ranges)
      if (auto r = load(offset, length); !r) return r;
    return {};
  }
  // Whether every byte is readable already.
  virtual bool complete() const = 0;
};

// A vector that holds one element in place: a file's state in a fan-out index nearly always has
// one group, one value and one text, and an index read from its image holds 100,000 states and
// more, which then cost no allocation each.
template <class T>
class SmallVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SmallVector() = default;
  SmallVector(const SmallVector& o) { *this = o; }
  SmallVector(SmallVector&& o) noexcept { *this = std::move(o); }
  SmallVector& operator=(const SmallVector& o) {
    if (this == &o) return *this;
    size_ = 0;
    reserve(o.size_);
    std::copy(o.begin(), o.end(), data());
    size_ = o.size_;
    return *this;
  }
  SmallVector& operator=(SmallVector&& o) noexcept {
    if (this == &o) return *this;
    delete[] heap_;
    heap_ = std::exchange(o.heap_, nullptr);
    one_ = o.one_;
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 1);
    return *this;
  }
  ~SmallVector() { delete[] heap_; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return heap_ ? heap_ : &one_; }
  const T* data() const { return heap_ ? heap_ : &one_; }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  void clear() { size_ = 0; }
  void push_back(T v) {
    if (size_ == cap_) reserve(2 * cap_);
    data()[size_++] = v;
  }
  void reserve(std::size_t n) {
    if (n <= cap_) return;
    T* more = new T[n];
    std::copy(begin(), end(), more);
    delete[] heap_;
    heap_ = more;
    cap_ = static_cast<std::uint32_t>(n);
  }
  void resize(std::size_t n) {
    reserve(n);
    std::fill(data() + std::min<std::size_t>(size_, n), data() + n, T{});
    size_ = static_cast<std::uint32_t>(n);
  }

 private:
  T one_{};
  T* heap_ = nullptr;
  std::uint32_t size_ = 0, cap_ = 1;
};

// The parts of an image that a fan-out index has not read yet (field_index.cpp).
class LazyImage;

// File-key numbers to places (in a table, in an image), by open addressing: a power of two of
// slots, at most half of them used, so that 100,000 numbers cost one allocation.
class NumberSlots {
 public:
  std::size_t capacity() const { return slots_.size() / 2; }
  // Empty, with room for `count` numbers.
  void reset(std::size_t count);
  // The number's place; UINT32_MAX when it has none.
  std::uint32_t find(std::uint32_t number) const {
    if (slots_.empty()) return UINT32_MAX;
    const Slot& s = slots_[slot_of(number)];
    return s.number == number ? s.at : UINT32_MAX;
  }
  // Gives a number that has no place yet its place (within the room made by reset).
  void put(std::uint32_t number, std::uint32_t at) { slots_[slot_of(number)] = {number, at}; }

 private:
  struct Slot {
    std::uint32_t number = UINT32_MAX;  // UINT32_MAX: free
    std::uint32_t at = 0;
  };
  // The slot of the number, or of the free one where it would go.
  std::size_t slot_of(std::uint32_t number) const {
    const std::size_t mask = slots_.size() - 1;
    // Numbers are handed out in sequence: a multiplicative hash spreads neighbours apart.
    std::size_t i = (static_cast<std::uint64_t>(number) * 0x9E3779B97F4A7C15ull >> 20) & mask;
    while (slots_[i].number != UINT32_MAX && slots_[i].number != number) i = (i + 1) & mask;
    return i;
  }
  std::vector<Slot> slots_;
};

// The fan-out form. Numbers of files are the process-wide file-key numbers (file_keys.h).
class FanOut {
 public:
  struct Value {
    std::uint32_t file = 0;               // file-key number
    std::uint32_t slot = 0;               // place in the file's record
    std::uint32_t char_len = 0;           // characters of the repaired text
    std::uint32_t distinct_trigrams = 0;  // of the repaired text
    bool live = true;
    // Its trigrams are among the file's entries (UTF-8, keys made from it): a candidate's count
    // of query trigrams found in the file bounds its similarity.
    bool keyed = false;
  };
  struct FileState {
    SmallVector<std::uint32_t> groups;  // live entry groups
    SmallVector<std::uint32_t> record;  // value numbers of the file's raw values
    // The raw values: owned (given to set_record), or views into the loaded image (only one of
    // the two is ever filled).
    std::vector<Bytes> owned;
    SmallVector<ByteView> viewed;
    std::uint64_t entries = 0;
    // Set while the viewed texts lie in an image that may not have read them yet.
    const LazyImage* lazy = nullptr;
    // The texts, read first where need be; none when they cannot be read (the index's read_error
    // says why).
    ValueList texts() const;
    // The texts whose bytes may not be read yet: only their count and sizes may be used (and their
    // bytes once texts() was called).
    ValueList views() const { return viewed.empty() ? ValueList(owned) : ValueList(viewed.data(), viewed.size()); }
  };

  // The file states by file-key number. An index holds one state per file, 100,000 and more once
  // built from an image: they are kept in blocks, found through an open-addressing table, so that
  // reading them takes a few large allocations instead of a hash-map node each. A state stays at
  // its address while the index lives; states are never removed.
  class FileTable {
   public:
    struct value_type {
      std::uint32_t first = 0;  // the file-key number
      FileState second;
    };

    FileTable() = default;
    FileTable(const FileTable& o);
    FileTable(FileTable&&) noexcept = default;
    FileTable& operator=(const FileTable&) = delete;
    FileTable& operator=(FileTable&&) noexcept = default;

    std::size_t size() const { return count_; }
    void reserve(std::size_t n);
    // The state of the file, made empty when it has none yet; true when it was made.
    std::pair<value_type*, bool> try_emplace(std::uint32_t number);
    value_type* get(std::uint32_t number);
    const value_type* get(std::uint32_t number) const;
    FileState& at(std::uint32_t number);
    const FileState& at(std::uint32_t number) const;

    template <class T>
    class basic_iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = FileTable::value_type;
      using difference_type = std::ptrdiff_t;
      using pointer = T*;
      using reference = T&;
      basic_iterator() = default;
      basic_iterator(const FileTable* t, std::size_t i) : t_(t), i_(i) {}
      T& operator*() const { return t_->element(i_); }
      T* operator->() const { return &t_->element(i_); }
      basic_iterator& operator++() {
        ++i_;
        return *this;
      }
      bool operator==(const basic_iterator& o) const { return i_ == o.i_; }

     private:
      const FileTable* t_ = nullptr;
      std::size_t i_ = 0;
    };
    using iterator = basic_iterator<value_type>;
    using const_iterator = basic_iterator<const value_type>;
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, count_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, count_}; }

   private:
    static constexpr std::size_t kBlock = 1024;
    value_type& element(std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
    void grow_table(std::size_t states);

    NumberSlots table_;  // number -> the state's place
    std::vector<std::unique_ptr<value_type[]>> blocks_;
    std::size_t count_ = 0;
  };

  // An image's per-file tables as read (field_index.cpp).
  struct Placed;

  // A file's values as the index holds them: in its state, or where an image read in place left
  // them. Valid while the index is unchanged.
  class FileRef {
   public:
    FileRef() = default;
    explicit operator bool() const { return state_ != nullptr || placed_ != nullptr; }
    // The texts, read first where need be; none when they cannot be read (see read_error).
    ValueList texts() const;
    // The texts whose bytes may not be read yet: only their count and sizes may be used (and their
    // bytes once texts() was called).
    ValueList views() const;
    // The value number of the file's value at this place in its record.
    std::uint32_t value_number(std::size_t slot) const {
      return state_ ? state_->record[slot] : first_ + static_cast<std::uint32_t>(slot);
    }

   private:
    friend class FanOut;
    const FileState* state_ = nullptr;
    const Placed* placed_ = nullptr;
    const LazyImage* lazy_ = nullptr;
    std::uint32_t first_ = 0, count_ = 0;  // the file's values, one after another
  };

  // Keys whose position lies within 1e-10 of x and in x's bucket, ascending by position.
  template <class F>
  void keys_near(double x, std::uint64_t bucket_count, F&& f) const;
  // A key's list, read first where need be; empty when it cannot be read (see read_error).
  const PackedList& postings(std::uint32_t key) const { return ready(key_list_[key]); }
  // Reads the unread image bytes of these keys' lists at once (a query's lists, before it goes
  // through them one by one); what cannot be read is left for postings() to report.
  void prefetch(const std::vector<std::uint32_t>& keys) const;
  double position(std::uint32_t key) const { return key_pos_[key]; }
  std::uint32_t group_file(std::uint32_t group) const { return group_file_[group]; }
  bool group_live(std::uint32_t group) const { return group_live_[group] != 0; }
  std::uint32_t group_count() const { return static_cast<std::uint32_t>(group_file_.size()); }

  // The file's values; none when the index has no state for the file.
  FileRef file(std::uint32_t number) const;
  // f(file-key number, FileRef) for every file the index has a state for, in first-seen order.
  template <class F>
  void for_each_file(F&& f) const {
    if (built_.done.load(std::memory_order_acquire))
      for (std::uint32_t n : file_order_) f(n, file(n));
    else {
      for (std::uint32_t n : placed_numbers()) f(n, file(n));
      for (std::uint32_t n : changed_new_) f(n, file(n));
    }
  }
  const Value& value(std::uint32_t v) const { return values_[v]; }
  ByteView text(std::uint32_t v) const {
    const ValueList texts = file(values_[v].file).texts();
    return texts.empty() ? ByteView() : texts[values_[v].slot];
  }
  std::uint32_t value_count() const { return static_cast<std::uint32_t>(values_.size()); }
  bool has_features() const { return features_; }
  // Values with a word of this Soundex (double-metaphone) code, as a code number; null when none.
  const PackedList* soundex_values(std::uint32_t code) const;
  const PackedList* metaphone_values(std::uint32_t code) const;
  // Why a part of the image could not be read when it was first used (lists and texts then read
  // as empty); none while everything read so far was read.
  std::optional<engine::EngineError> read_error() const;

 private:
  friend class FieldIndex;
  // The list with its bytes read (and checked) where need be.
  const PackedList& ready(const PackedList& list) const;
  // Whether the whole image is read (or none is held).
  bool complete() const;
  // Reads what is still unread of the image before a use of the whole index, on several threads
  // (a part that cannot be read is left for ready() and texts() to report).
  void read_whole() const;
  // The file states built from an image's tables where they were left in place: every use of
  // files_ and file_order_ calls it first (a copy, a save, a walk over every file's entries).
  void full() const;
  const std::vector<std::uint32_t>& placed_numbers() const;
  std::uint32_t key_of(double position);  // creates a key for a new position
  // Appends the keys of an ASCII value's distinct trigrams in order of first occurrence: what the
  // trigram converter's expansion gives, without making its strings.
  void add_ascii_trigram_keys(std::string_view value, const ScalarConverter& converter,
                              std::vector<std::uint32_t>& keys);
  FileState& state(std::uint32_t file);
  // The file's state among the changed ones while the image's tables answer: made at its first
  // change from those tables, as full() would make it.
  FileState& changed_state(std::uint32_t file);
  // A value's measures and phonetic codes: worked out from its text alone (on any thread), then
  // added to the index in order.
  struct Features {
    std::uint32_t char_len = 0, distinct_trigrams = 0;
    std::vector<std::uint32_t> soundex, metaphone;
  };
  static void features_of(std::string_view repaired_text, Features& out);
  // Makes the values the file's record (the old record's values die); their features worked out
  // here, or given (one for each value).
  void set_record(std::uint32_t file, const std::vector<Bytes>& values, const Features* given = nullptr);
  void add_features(std::uint32_t value, std::string_view repaired_text);
  void add_features(std::uint32_t value, const Features& f);
  void add_group(std::uint32_t file, std::vector<std::uint32_t> keys);
  // Kills the file's groups; false when it had none.
  bool kill_groups(std::uint32_t file);
  // Every live group's keys, for the groups asked for (all when null).
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> group_keys(
      const std::vector<std::uint32_t>* groups) const;
  std::vector<std::uint32_t> keys_by_position() const;
  void compact_if_worth_it();
  void compact();
  // Copies the texts and lists still viewing the image into owned ones and lets the image go.
  void own_image();

  // The loaded image the viewed texts and lists lie in, its size, and the bytes of the texts still
  // viewing it.
  std::shared_ptr<const void> image_;
  std::shared_ptr<const LazyImage> lazy_;  // when the image may be read in part
  std::uint64_t image_bytes_ = 0, viewed_bytes_ = 0;

  bool features_ = false;
  // An image's per-file tables, while file(n) answers from them; the states are built from them
  // once (full()), after which files_ answers.
  std::shared_ptr<const Placed> placed_;
  // Whether the states are built; a copy takes the flag (and the states, built or not).
  struct Built {
    std::mutex mu;
    std::atomic<bool> done{true};
    Built() = default;
    Built(const Built& o) : done(o.done.load(std::memory_order_acquire)) {}
    Built& operator=(const Built&) = delete;
  };
  mutable Built built_;
  // Changes made while the image's tables answer (a start's delta files) change only the states of
  // the files they touch, kept here apart from files_: full() builds files_ from the tables and
  // copies these over it, while readers on other threads may still read these. The changed files
  // the image has no place for are listed in first-seen order; the image's groups by the place of
  // their file (offsets, then groups) are made at the first change, dropped when the changed files
  // are taken.
  FileTable changed_;
  std::vector<std::uint32_t> changed_new_;
  std::vector<std::uint32_t> placed_group_at_, placed_groups_;
  mutable FileTable files_;
  mutable std::vector<std::uint32_t> file_order_;  // file numbers in first-seen order
  std::vector<double> key_pos_;
  std::vector<std::uint32_t> key_next_;    // next key of the same 1e-10 cell, or UINT32_MAX
  std::unordered_map<std::int64_t, std::uint32_t> cells_;  // floor(position * 1e10) -> first key
  std::vector<PackedList> key_list_;       // key -> groups
  std::vector<std::uint32_t> group_file_;
  std::vector<std::uint8_t> group_live_;
  std::vector<std::uint32_t> group_size_;
  std::vector<Value> values_;
  std::unordered_map<std::uint32_t, PackedList> soundex_, metaphone_;
  // The keys of the ASCII trigrams inserted so far (a key's position is a digest of its bytes, so
  // it never changes), with the number of the last value that had each.
  struct TrigramKey {
    std::uint32_t trigram = 0;  // three 7-bit characters, plus one; 0 for a free slot
    std::uint32_t key = 0;
    std::uint32_t seen = 0;
  };
  std::vector<TrigramKey> trigram_keys_;
  std::uint32_t trigram_key_count_ = 0, trigram_value_stamp_ = 0;
  // Keys of the groups made since the changed files were last taken (for delta files).
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> pending_keys_;
  std::uint64_t live_entries_ = 0, dead_entries_ = 0;
  std::uint32_t live_values_ = 0, records_ = 0;
};

class FieldIndex {
 public:
  FieldIndex(std::string field_name, std::unique_ptr<ScalarConverter> converter);
  FieldIndex(const FieldIndex& other);
  FieldIndex& operator=(const FieldIndex&) = delete;
  FieldIndex(FieldIndex&&) noexcept;
  ~FieldIndex();

  const std::string& field_name() const { return field_name_; }
  const ScalarConverter& converter() const { return *converter_; }
  const NVT& nvt() const;
  std::uint64_t bucket_count() const { return bucket_count_; }
  bool nvt_stale() const { return nvt_stale_; }
  std::size_t entry_count() const;
  // The raw value last inserted for the file, if any.
  std::optional<ByteView> value_of(ByteView file_hash) const;
  // Every raw value of the file's last insert (several for a multi-valued field).
  std::optional<ValueList> values_of(ByteView file_hash) const;
  std::size_t value_count() const;
  // Every raw value of each file by file-key number (file_keys.h; null where the index holds
  // none), for callers that look up many files: built on first use for the index as it then is.
  using ValuesByNumber = std::vector<std::optional<ValueList>>;
  std::shared_ptr<const ValuesByNumber> values_by_number() const;
  // Every (file key, raw values) pair, in no order.
  void for_each_value(const std::function<void(ByteView, ValueList)>& f) const;
  // Every file key that has at least one entry.
  std::vector<ByteView> indexed_files() const;
  // The fan-out form of a trigram or phonetic index; null for the others.
  const FanOut* fan_out() const { return fan_.get(); }

  // Adds the value's entries (one per key of the converter's expansion); older entries of the
  // file stay. Among entries of equal position a new one goes just before the last of them
  // (plain indexes; a fan-out index orders equal positions by group).
  void insert(ByteView file_hash, ByteView value);
  // Adds every value of one field of one file at once: the entries of each value, and all the
  // values as the file's record, so that every value of a multi-valued field can be matched.
  void insert_all(ByteView file_hash, const std::vector<Bytes>& values);
  // Removes the file's entries and its value record.
  void remove(ByteView file_hash);
  // remove, then insert_all of the values (none: the file is only removed). A plain index read in
  // place keeps the change aside and answers its values from it; the full form, when a use needs
  // it, is built with the changes made in their order (a delta file read at a start costs no full
  // form). A fan-out index read in place makes the states of the changed files only.
  void replace_values(ByteView file_hash, std::vector<Bytes> values);
  // replace_values of each record in order; a fan-out index works out the new values' features
  // on several threads first (a delta file read at a start brings hundreds of texts).
  void replace_all_values(std::vector<std::pair<ByteView, std::vector<Bytes>>> records);
  void rebuild_nvt() const;

  std::vector<EntryRef> lookup_exact(ByteView value) const;
  engine::Result<std::vector<EntryRef>> lookup_greater(ByteView value) const;
  engine::Result<std::vector<EntryRef>> lookup_less(ByteView value) const;
  engine::Result<std::vector<EntryRef>> lookup_between(ByteView lower, ByteView upper) const;
  std::vector<EntryRef> lookup_bucket(double position) const;

  // Raw values in the order of the numbers they encode where bytes would misorder them (negative
  // signed integers, floats, timestamps: tags 6, 7, 9); everything else in byte order.
  static int compare_values(std::uint8_t tag, ByteView a, ByteView b);

  // The index file; the value records are written in ascending key order so that saves of an
  // unchanged index are byte-identical.
  // Without its table (`with_table` false: a one-bucket table) the file is a delta's; readers
  // rebuild tables anyway.
  Bytes serialize(std::size_t hash_len, bool with_table = true) const;
  // With an `owner` (something that keeps `bytes` alive), a plain index answers its lookups of
  // values and exact keys from the bytes, and builds its full form from them only when a use needs
  // it (a range lookup, a change, a save), so that an index read for a few lookups costs no table
  // per file.
  static engine::Result<FieldIndex> deserialize(ByteView bytes, std::size_t hash_len,
                                                std::shared_ptr<const void> owner = nullptr);

  // Whether the file's values came from its latest indexing run: a run that finds no value leaves
  // the older entries and values in place, and marks them (in memory only) as outdated.
  bool values_current(ByteView file_hash) const;
  // Whether no file's values are marked outdated.
  bool all_values_current() const { return outdated_.empty(); }
  // False when the file has no values or they are already marked.
  bool mark_values_outdated(ByteView file_hash);

  // The fan-out form as a compact image: the posting lists as they are held, the values with
  // their measures and code lists, and `mirror` (the identity of the index file it stands for).
  // Empty for a plain index.
  Bytes serialize_image(ByteView mirror) const;
  // The index of an image whose mirror equals `mirror`; none when it does not (or the image is
  // damaged): the index file is read instead. With an `owner` (something that keeps `bytes`
  // alive), the texts stay in `bytes` and the index holds the owner; without, they are copied.
  static std::optional<FieldIndex> deserialize_image(ByteView bytes, ByteView mirror,
                                                     std::shared_ptr<const void> owner = nullptr);
  // The same from bytes that may be read on demand: the image's tables are read now, its lists and
  // texts when first used. None as above, and when the tables cannot be read.
  static std::optional<FieldIndex> open_image(std::shared_ptr<const ImageBytes> image, ByteView mirror);
  // Whether an image (its first 8 bytes at least) has the older layout, which is read whole.
  static bool image_layout_is_older(ByteView image);
  // Reads whatever of the image is still unread (and checks it): what every use that needs the
  // whole index (a save, a change) requires first.
  engine::Result<void> load_all() const;
  // Why a part of the image could not be read (see FanOut::read_error); none for other indexes.
  std::optional<engine::EngineError> read_error() const;

  // The files changed since the last call (a delta file holds their entries and records).
  std::vector<Bytes> take_changed_files();
  // A copy holding only these files' entries and records.
  FieldIndex subset(const std::vector<Bytes>& file_hashes) const;
  // Replaces the entries and records of every file that `newer` holds a record for.
  void overlay(const FieldIndex& newer);
  // Whether the file's entries are exactly those of its current values (no insert over older
  // entries since its last removal), so that inserting its values again rebuilds them.
  bool entries_follow_values(ByteView file_hash) const;

 private:
  // insert_all with the values' features given (a fan-out index with features; one each).
  void insert_all(ByteView file_hash, const std::vector<Bytes>& values, const FanOut::Features* given);
  std::uint32_t intern(ByteView file_hash);
  std::optional<std::uint32_t> find_file(ByteView file_hash) const;
  // The plain form built from the file's bytes, where it was left in them (see deserialize); every
  // use of the plain form's members but the flat lookups calls it first.
  void full() const;
  bool flat_answers() const { return flat_ && !full_built_.done.load(std::memory_order_acquire); }
  // The flat form's entry count: only while no change is kept aside.
  bool flat_lookups() const { return flat_answers() && kept_.empty(); }
  // The plain form's removal of a file's entries and values, its insert of a file's values, and
  // the two in turn (full form; nothing noted as changed).
  void drop_plain(std::uint32_t id);
  void add_plain(std::uint32_t id, const std::vector<Bytes>& values);
  void replace_plain(ByteView file_hash, const std::vector<Bytes>& values);
  // The values of a file in the flat form; none when it has no record.
  std::optional<ValueList> flat_values(ByteView file_hash) const;
  static std::optional<FieldIndex> read_old_image(ByteView bytes, ByteView mirror, std::shared_ptr<const void> owner);
  // Entries of buckets [first, last] that pass `keep`.
  template <class Keep>
  std::vector<EntryRef> scan_buckets(std::uint64_t first, std::uint64_t last, Keep&& keep) const;
  void insert_keys(std::uint32_t file, std::vector<double> positions);
  std::uint64_t bucket_index(double position) const;
  void note_changed(ByteView file_hash);
  NVT fan_table() const;

  std::string field_name_;
  std::unique_ptr<ScalarConverter> converter_;
  std::uint64_t bucket_count_;
  mutable NVT nvt_;
  mutable bool nvt_stale_ = false;
  std::vector<Bytes> changed_;
  std::unordered_map<Bytes, bool, BytesHash> changed_seen_;
  std::unordered_map<Bytes, bool, BytesHash> outdated_;
  // Files whose entries include some of an older insert (inserted over without a removal).
  std::unordered_map<Bytes, bool, BytesHash> layered_;

  // Plain form.
  std::vector<std::vector<IndexEntry>> buckets_;   // as many as the table has
  std::uint64_t entry_total_ = 0;
  std::vector<std::vector<std::uint32_t>> file_buckets_;  // per file number: buckets holding its entries
  std::vector<Bytes> files_;
  // Views into the buffers of files_ (a vector's buffer stays put when the vector is moved).
  std::unordered_map<std::string_view, std::uint32_t> file_ids_;
  std::unordered_map<std::uint32_t, std::vector<Bytes>> values_;
  std::vector<std::uint32_t> entry_counts_;  // entries per file number

  // Fan-out form.
  std::unique_ptr<FanOut> fan_;

  // A plain index's file left as read (field_index.cpp), and whether its full form was built.
  struct Flat;
  std::shared_ptr<const Flat> flat_;
  // Changes kept aside by replace_values while the flat form answers, in order; the last one of
  // each file by its key, and the records the flat form's count gains or loses through them.
  std::vector<std::pair<Bytes, std::vector<Bytes>>> kept_;
  std::unordered_map<Bytes, std::size_t, BytesHash> kept_last_;
  std::int64_t kept_records_ = 0;
  struct Built {
    std::mutex mu;
    std::atomic<bool> done{true};
    Built() = default;
    Built(const Built&) {}
    Built(Built&& o) noexcept : done(o.done.load()) {}
    Built& operator=(const Built&) = delete;
  };
  mutable Built full_built_;

  // values_by_number's table; a copy or a change starts without it.
  struct NumberTable {
    std::mutex mu;
    std::shared_ptr<const ValuesByNumber> table;
    NumberTable() = default;
    NumberTable(const NumberTable&) {}
    NumberTable(NumberTable&&) noexcept {}
    NumberTable& operator=(const NumberTable&) = delete;
    void reset() {
      std::lock_guard lock(mu);
      table.reset();
    }
  };
  mutable NumberTable by_number_;
};

template <class F>
void FanOut::keys_near(double x, std::uint64_t bucket_count, F&& f) const {
  const double scaled = x * 1e10;
  if (!(scaled > -1e18 && scaled < 1e18)) return;  // NaN or far off the line: no key is near
  const std::uint64_t b = NVT::bucket_of_position(x, bucket_count);
  const auto cell = static_cast<std::int64_t>(scaled < 0 ? scaled - 1 : scaled);
  std::vector<std::uint32_t> found;
  // Two cells either side: the cell of a position within 1e-10 may differ by one after rounding.
  for (std::int64_t c = cell - 2; c <= cell + 2; ++c) {
    auto it = cells_.find(c);
    if (it == cells_.end()) continue;
    for (std::uint32_t k = it->second; k != UINT32_MAX; k = key_next_[k]) {
      const double p = key_pos_[k];
      if (!(p - x < 1e-10 && x - p < 1e-10)) continue;
      if (NVT::bucket_of_position(p, bucket_count) != b) continue;
      found.push_back(k);
    }
  }
  std::sort(found.begin(), found.end(), [&](std::uint32_t a, std::uint32_t c) { return key_pos_[a] < key_pos_[c]; });
  for (std::uint32_t k : found) f(k);
}

}  // namespace ymradb::index
