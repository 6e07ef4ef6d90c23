// The field index's own file: its layouts written and read.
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
#include "ymradb/index/text_features.h"
#include "ymradb/index/value_bytes.h"
#include "ymradb/util/parallel.h"
#include "ymradb/util/text.h"

namespace ymradb::index {

using engine::EngineError;
using namespace field_codec;

// --- Files ------------------------------------------------------------------------------------------

Bytes FieldIndex::serialize(std::size_t hash_len, bool with_table) const {
  // An index read with an owner may still sit in its raw bytes. The buckets, files and values
  // walked below exist only in the full form, so that is built first.
  full();
  const Bytes conv = converter_->serialize();
  Bytes table;
  if (!with_table) {
    // One bucket: the smallest table a reader tells apart from none.
    NVT one(copy_for_nvt(*converter_), 1);
    // The bucket starts at entry 0 and counts them all, so the table stays true to the entries
    // without the cost of bringing the real one up to date.
    one.set_buckets({NvtBucket{0, static_cast<std::uint32_t>(entry_count())}});
    table = one.serialize();
  } else if (fan_) {
    table = fan_table().serialize();
  } else {
    // Inserts and removals may have left the counts behind the buckets, and a stale table must not
    // reach the file.
    if (nvt_stale_) rebuild_nvt();
    table = nvt_.serialize();
  }
  // Each file key once, numbered in the order the entries first name it (fan-out: in group order).
  std::vector<ByteView> file_table;
  EntryPacker packed;
  std::uint64_t entries = 0;
  std::vector<std::pair<ByteView, ValueList>> records;
  if (fan_) {
    fan_->read_whole();
    const std::vector<std::uint32_t> keys = fan_->keys_by_position();
    // A group is marked only when some key posts it and it is live. Dead groups therefore drop out
    // of the written file, and a live group without postings takes no place in the file table.
    std::vector<std::uint8_t> used(fan_->group_file_.size(), 0);
    for (std::uint32_t k : keys) fan_->postings(k).for_each([&](std::uint32_t g) { used[g] = fan_->group_live_[g]; });
    std::unordered_map<std::uint32_t, std::uint32_t> number_of;  // file-key number -> table number
    std::vector<std::uint32_t> group_number(used.size(), 0);
    for (std::uint32_t g = 0; g < used.size(); ++g) {
      if (!used[g]) continue;
      // Several groups can belong to one file key and then share its table number. Groups 0, 1, 2
      // of keys 7, 9, 7 get numbers 0, 1, 0, and the table holds two keys.
      auto [it, fresh] = number_of.try_emplace(fan_->group_file_[g], static_cast<std::uint32_t>(file_table.size()));
      if (fresh) file_table.push_back(file_keys::key(fan_->group_file_[g]));
      group_number[g] = it->second;
    }
    for (std::uint32_t k : keys) {
      std::uint64_t bits;
      const double p = fan_->key_pos_[k];
      // The position is carried as the raw bits of the double, so it comes back exactly as it was,
      // with no rounding through text or a narrower type.
      std::memcpy(&bits, &p, 8);
      fan_->postings(k).for_each([&](std::uint32_t g) {
        // The same filter as in the numbering pass. An unused group still has number 0 in
        // group_number and would be written as an entry of the first file.
        if (!used[g]) return;
        packed.add(bits, group_number[g]);
        ++entries;
      });
    }
    fan_->full();
    for (std::uint32_t n : fan_->file_order_) {
      const ValueList texts = fan_->files_.at(n).texts();
      // A file without values gets no record; its entries above are all that is written of it.
      if (!texts.empty()) records.emplace_back(file_keys::key(n), texts);
    }
  } else {
    // UINT32_MAX marks a file not yet numbered. Files that no bucket names stay unmarked and out
    // of the table, which keeps the table no longer than the entry list, as the reader demands.
    std::vector<std::uint32_t> number_of(files_.size(), UINT32_MAX);
    for (const auto& bucket : buckets_)
      for (const auto& e : bucket) {
        if (number_of[e.file] == UINT32_MAX) {
          number_of[e.file] = static_cast<std::uint32_t>(file_table.size());
          file_table.push_back(files_[e.file]);
        }
        std::uint64_t bits;
        std::memcpy(&bits, &e.scalar, 8);
        packed.add(bits, number_of[e.file]);
        ++entries;
      }
    for (const auto& [id, v] : values_) records.emplace_back(ByteView(files_[id]), ValueList(v));
  }
  const Bytes entry_bytes = packed.finish();
  Bytes out;
  // The 27 is the fixed part: 1 layout byte, 2 for the name length, and six 4-byte numbers
  // (converter length, table length, entry count, file count, packed length, value count). Value
  // records are not in the estimate, so the buffer may still grow for them.
  out.reserve(27 + field_name_.size() + conv.size() + table.size() + file_table.size() * hash_len + entry_bytes.size());
  // Layout 1 is the only one written; layout 0 is still read. The order of the fields from here on
  // must match deserialize step by step, as nothing in the bytes names them.
  engine::append_u8(out, 1);
  engine::append_u16(out, static_cast<std::uint16_t>(field_name_.size()));
  out.insert(out.end(), field_name_.begin(), field_name_.end());
  engine::append_u32(out, static_cast<std::uint32_t>(conv.size()));
  engine::append_bytes(out, conv);
  engine::append_u32(out, static_cast<std::uint32_t>(table.size()));
  engine::append_bytes(out, table);
  engine::append_u32(out, static_cast<std::uint32_t>(entries));
  engine::append_u32(out, static_cast<std::uint32_t>(file_table.size()));
  for (ByteView h : file_table) engine::append_bytes(out, h);
  engine::append_u32(out, static_cast<std::uint32_t>(entry_bytes.size()));
  engine::append_bytes(out, entry_bytes);
  // Sorting by file key makes the order independent of how the values are held in memory. It also
  // lets the reader leave the records in the bytes, since keys out of order force it into a full
  // read.
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return compare(a.first, b.first) < 0; });
  std::uint32_t count = 0;
  // The count is of values, not files. A file with three values adds 3 here and is written below
  // as three records in a row, each repeating its key.
  for (const auto& r : records) count += static_cast<std::uint32_t>(r.second.size());
  engine::append_u32(out, count);
  for (const auto& [h, values] : records) {
    for (ByteView v : values) {
      engine::append_bytes(out, h);
      engine::append_u32(out, static_cast<std::uint32_t>(v.size()));
      engine::append_bytes(out, v);
    }
  }
  return out;
}

// Reads either layout into one of three forms: the fan-out form when the index has fan_, a flat
// form that points into the bytes when an owner is given and the layout is 1, or else plain
// buckets. The owner must keep the memory behind b alive, since the flat form holds views into it.
// H is the length of a file key and must equal the one used in writing, because the bytes do not
// record it.
engine::Result<FieldIndex> FieldIndex::deserialize(ByteView b, std::size_t H, std::shared_ptr<const void> owner) {
  auto corrupt = [](std::string reason) { return engine::fail(EngineError::corrupt_entry(0, std::move(reason))); };
  if (b.empty()) return corrupt("FieldIndex data is empty");
  // Layout 0 spells every entry out (position bits, file key); layout 1 packs them.
  const std::uint8_t layout = b[0];
  if (layout > 1) return engine::fail(EngineError::invalid_entry_version(b[0]));
  if (b.size() < 3) return corrupt("FieldIndex data too short for field name length");
  // Lengths are widened to 64 bits before they are added, so a large stored length cannot wrap
  // round and slip past a size check.
  const std::uint64_t N = engine::get_u16(b.data() + 1);
  if (b.size() < 3 + N) return corrupt("FieldIndex data too short for field name");
  const ByteView name_bytes = b.subspan(3, N);
  if (auto err = engine::binary_utils::utf8_error(name_bytes); !err.empty())
    return corrupt("Invalid UTF-8 field name: " + err);
  std::string name(name_bytes.begin(), name_bytes.end());
  if (b.size() < 7 + N) return corrupt("FieldIndex data too short for converter length");
  const std::uint64_t C = engine::get_u32(b.data() + 3 + N);
  if (b.size() < 7 + N + C) return corrupt("FieldIndex data too short for converter data");
  auto converter = ScalarConverter::deserialize(b.subspan(7 + N, C));
  if (!converter) return engine::fail(converter.error());

  const std::uint64_t P = 7 + N + C;
  std::optional<NVT> table;
  // The four bytes at P are either a table length or, in data without a table, the entry count
  // itself. They are taken as a length only if nonzero, if the table and a following count fit,
  // and if the table's first byte lies in 1 to 127.
  std::uint64_t count_at = P;
  if (P + 4 <= b.size()) {
    const std::uint64_t T = engine::get_u32(b.data() + P);
    if (T != 0 && P + 8 + T <= b.size() && b[P + 4] >= 1 && b[P + 4] <= 127) {
      auto t = NVT::deserialize(b.subspan(P + 4, T));
      // A table that fails to parse is not an error. It is stepped over by its length all the
      // same, and the index keeps the bucket count it was constructed with.
      if (t) table = std::move(*t);
      count_at = P + 4 + T;
    }
  }
  if (b.size() < count_at + 4) return corrupt("FieldIndex data too short for entry count");
  const std::uint64_t E = engine::get_u32(b.data() + count_at);
  std::size_t pos = count_at + 4;
  // Packed entries: the file table (F keys) and the runs (see EntryPacker).
  std::uint64_t F = 0;
  ByteView file_table;
  const std::uint8_t *packed = nullptr, *packed_end = nullptr;
  if (layout == 0) {
    const std::uint64_t R = b.size() - pos;
    // A spelled-out entry is 8 bytes of position and one file key. With 32-byte keys that is 40
    // bytes, so 10 entries need 400.
    const std::uint64_t need = E * (8 + H);
    if (need > R) return corrupt(fmt::format("FieldIndex data too short for {} entries (need {} bytes, have {})", E, need, R));
  } else {
    if (b.size() - pos < 4) return corrupt("FieldIndex data too short for its file table");
    F = engine::get_u32(b.data() + pos);
    pos += 4;
    // Each listed file is named by at least one entry, so more files than entries means damage.
    // Checking this before F is used also bounds the allocations made from it.
    if (F > E || F * H > b.size() - pos) return corrupt(fmt::format("FieldIndex data too short for {} file keys", F));
    file_table = b.subspan(pos, F * H);
    pos += F * H;
    if (b.size() - pos < 4) return corrupt("FieldIndex data too short for its entries");
    const std::uint64_t L = engine::get_u32(b.data() + pos);
    pos += 4;
    // Every entry takes a byte at least.
    if (L > b.size() - pos || E > L)
      return corrupt(fmt::format("FieldIndex data too short for {} entries (need {} bytes, have {})", E,
                                 std::max(L, E), b.size() - pos));
    packed = b.data() + pos;
    packed_end = packed + L;
    pos += L;
  }
  // Calls f(position bits, file number) for each packed entry; false when they are damaged.
  auto unpack = [&](auto&& f) -> bool {
    // A run is a position step, a count n and n file steps. Position steps add up across runs,
    // while file steps restart from 0 in each: steps 5, -2, 4 give files 5, 3, 7. A step below
    // zero wraps to a huge unsigned number and is caught by the check against F. Since f is called
    // before the end has been checked, a caller must throw away what it built when this returns
    // false.
    const std::uint8_t* p = packed;
    std::uint64_t bits = 0, seen = 0;
    while (p < packed_end) {
      std::uint64_t step, n;
      if (!read_varint(p, packed_end, step) || !read_varint(p, packed_end, n) || n == 0 || n > E - seen) return false;
      bits += unzigzag(step);
      std::uint64_t file = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t d;
        if (!read_varint(p, packed_end, d)) return false;
        file += unzigzag(d);
        if (file >= F) return false;
        f(bits, static_cast<std::uint32_t>(file));
      }
      seen += n;
    }
    // The n > E - seen test stops too many entries; this one catches too few.
    return seen == E;
  };
  auto damaged = [&] { return corrupt(fmt::format("FieldIndex entries are damaged ({} entries)", E)); };

  // Nothing below sets fan_, so the choice between fan-out and plain form is already settled once
  // the index is constructed from its converter.
  FieldIndex out(std::move(name), std::move(*converter));
  // A stored table keeps its bucket count; one without buckets cannot hold entries and is replaced.
  if (table && table->bucket_count() > 0) {
    out.bucket_count_ = table->bucket_count();
    if (!out.fan_) out.buckets_.assign(table->bucket_count(), {});
    out.nvt_ = std::move(*table);
  }
  if (out.fan_) {
    // One group per file, numbered in order of first appearance. The entries come sorted by
    // position, so each run of one position is one key's list (sorted before it is packed); a
    // position met again later (an unsorted file) is merged into its list at the end.
    FanOut& fan = *out.fan_;
    // The leading bytes of a file key serve as its hash, which spares hashing the key again. Keys
    // that agree in those bytes only collide, as the map still compares them in full.
    struct DigestHash {
      std::size_t operator()(std::string_view v) const noexcept {
        std::size_t h = 0;
        std::memcpy(&h, v.data(), std::min(sizeof h, v.size()));
        return h;
      }
    };
    std::unordered_map<std::string_view, std::uint32_t, DigestHash> group_of;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> revisited;
    std::vector<std::uint32_t> run;
    std::uint32_t run_key = UINT32_MAX, last_g = 0;
    std::uint64_t last_bits = 0;
    const std::uint8_t* prev_hash = nullptr;
    // Ends the run of the current key. An empty list can take the sorted groups directly; a list
    // already filled cannot take smaller numbers after larger ones, so the later run is set aside
    // for the merge.
    auto close_run = [&] {
      if (run_key == UINT32_MAX) return;
      std::sort(run.begin(), run.end());
      if (fan.key_list_[run_key].size() == 0) {
        for (std::uint32_t g : run) fan.key_list_[run_key].push(g);
      } else {
        auto& more = revisited[run_key];
        more.insert(more.end(), run.begin(), run.end());
      }
      run.clear();
    };
    bool any = false;
    auto add = [&](std::uint64_t bits, std::uint32_t g) {
      // The flag is needed besides last_bits: position 0.0 has all bits zero, the same as the
      // starting last_bits, and a first entry there would otherwise be added with no key chosen.
      if (!any || bits != last_bits) {
        close_run();
        double s;
        std::memcpy(&s, &bits, 8);
        run_key = fan.key_of(s);
        last_bits = bits;
        any = true;
      }
      run.push_back(g);
      ++fan.group_size_[g];
    };
    // A group's number is its index in group_file_, group_live_ and group_size_, so the three must
    // grow together. The group is also noted in the state of its file.
    auto new_group = [&](ByteView h) {
      const std::uint32_t n = file_keys::intern(h);
      const auto g = static_cast<std::uint32_t>(fan.group_file_.size());
      fan.group_file_.push_back(n);
      fan.group_live_.push_back(1);
      fan.group_size_.push_back(0);
      fan.state(n).groups.push_back(g);
      return g;
    };
    if (layout == 0) {
      for (std::uint64_t i = 0; i < E; ++i, pos += 8 + H) {
        const std::uint8_t* h = b.data() + pos + 8;
        // Neighbouring entries of the same file reuse the last group without a map lookup.
        if (!prev_hash || std::memcmp(h, prev_hash, H) != 0) {
          const std::string_view hv(reinterpret_cast<const char*>(h), H);
          // The number offered to the map is the current size of group_file_, which is the index
          // new_group then appends at. Nothing may add a group between the two.
          auto [it, fresh] = group_of.try_emplace(hv, static_cast<std::uint32_t>(fan.group_file_.size()));
          if (fresh) new_group(ByteView(h, H));
          last_g = it->second;
          prev_hash = h;
        }
        add(engine::get_u64(b.data() + pos), last_g);
      }
    } else {
      // The file table is in group order: group g is the table's file g.
      for (std::uint64_t f = 0; f < F; ++f) new_group(file_table.subspan(f * H, H));
      if (!unpack(add)) return damaged();
    }
    // Runs are closed when the position changes, so the last one has to be closed by hand.
    close_run();
    for (auto& [k, more] : revisited) {
      // The list is rebuilt rather than extended to stay in ascending order: a list of 1, 4 with
      // later groups 2, 9 becomes 1, 2, 4, 9.
      fan.key_list_[k].for_each([&](std::uint32_t g) { more.push_back(g); });
      std::sort(more.begin(), more.end());
      fan.key_list_[k] = PackedList();
      for (std::uint32_t g : more) fan.key_list_[k].push(g);
    }
    // Sizes are added, not assigned, because more than one group can carry the same file number.
    for (std::uint32_t g = 0; g < fan.group_file_.size(); ++g) fan.files_.at(fan.group_file_[g]).entries += fan.group_size_[g];
    fan.live_entries_ = E;
  } else if (owner && layout == 1) {
    // Left in the bytes: the entries are checked and counted per bucket (the table), the value
    // records' values found; the full form waits for a use that needs it (see full()).
    std::vector<NvtBucket> table(out.buckets_.size());
    if (!unpack([&](std::uint64_t bits, std::uint32_t) {
          double s;
          std::memcpy(&s, &bits, 8);
          ++table[out.bucket_index(s)].count;
        }))
      return damaged();
    auto flat = std::make_shared<Flat>();
    flat->hash_len = H;
    {
      // Each bucket's first run, while the runs come in bucket order (checked above: they decode).
      flat->starts.resize(table.size());
      const std::uint8_t* p = packed;
      std::uint64_t bits = 0, step = 0, n = 0, d = 0, last = 0;
      while (p < packed_end && !flat->starts.empty()) {
        // Taken before the run's step is read: the offset of the run and the position bits that
        // preceded it. Decoding can then begin here, as adding the step to those bits gives the
        // run's position.
        const Flat::Start start{static_cast<std::uint32_t>(p - packed), bits};
        read_varint(p, packed_end, step);
        read_varint(p, packed_end, n);
        bits += unzigzag(step);
        double s;
        std::memcpy(&s, &bits, 8);
        const std::uint64_t bucket = out.bucket_index(s);
        // Starts are of use only if buckets never go backwards and offsets fit in 32 bits.
        // Otherwise they are dropped as a whole, and the empty list stands for having none.
        if (bucket < last || packed_end - packed > UINT32_MAX) {
          flat->starts.clear();
          break;
        }
        if (flat->starts[bucket].offset == UINT32_MAX) flat->starts[bucket] = start;
        last = bucket;
        // File steps vary in length, so the next run can be found only by reading through them.
        for (std::uint64_t i = 0; i < n; ++i) read_varint(p, packed_end, d);
      }
    }
    if (b.size() - pos > 4) {
      const std::uint64_t M = engine::get_u32(b.data() + pos);
      pos += 4;
      // The stored count is capped by what the remaining bytes can hold. With 32-byte keys a
      // record takes at least 36 bytes, so 3600 bytes left reserve room for 100 at most, whatever
      // M says.
      flat->values.reserve(std::min<std::uint64_t>(M, (b.size() - pos) / (H + 4)));
      for (std::uint64_t i = 0; i < M; ++i) {
        // A record cut off at the end stops the reading without an error; the records before it
        // are kept.
        if (b.size() - pos < H + 4) break;
        const std::uint64_t L = engine::get_u32(b.data() + pos + H);
        if (b.size() - pos - H - 4 < L) break;
        const ByteView h = b.subspan(pos, H);
        if (!flat->values.empty()) {
          const int c = compare(flat->key_at(flat->values.size() - 1), h);
          // Records out of key order (a key's values are its last run of records): read in full.
          if (c > 0) return deserialize(b, H);
          // Counts distinct keys, not values: a record with the same key as the one before adds a
          // value only.
          if (c < 0) ++flat->records;
        } else {
          flat->records = 1;
        }
        flat->values.push_back(b.subspan(pos + H + 4, L));
        pos += H + 4 + L;
      }
    }
    std::uint64_t first = 0;
    for (auto& bucket : table) {
      // Counts 3, 0, 2 give the first bucket 0 and the third 3; the empty one keeps the value it
      // was created with.
      if (bucket.count > 0) bucket.first = first;
      first += bucket.count;
    }
    out.nvt_.set_buckets(std::move(table));
    out.nvt_stale_ = false;
    // The owner is stored beside the views into its memory, so the bytes live as long as the flat
    // form does.
    flat->owner = std::move(owner);
    flat->bytes = b;
    flat->file_table = file_table;
    flat->packed = packed;
    flat->packed_end = packed_end;
    flat->entries = E;
    out.flat_ = std::move(flat);
    // Tells full() that the full form is still to be built. Relaxed order is enough, as no other
    // thread can see the index yet.
    out.full_built_.done.store(false, std::memory_order_relaxed);
    return out;
  } else {
    auto add = [&](std::uint64_t bits, std::uint32_t id) {
      double s;
      std::memcpy(&s, &bits, 8);
      const auto bucket = static_cast<std::uint32_t>(out.bucket_index(s));
      out.buckets_[bucket].push_back({s, id});
      auto& mine = out.file_buckets_[id];
      // Keeps each file's buckets sorted and without repeats: 5 added to 2, 7 gives 2, 5, 7, and a
      // second 5 changes nothing.
      if (auto at = std::lower_bound(mine.begin(), mine.end(), bucket); at == mine.end() || *at != bucket) mine.insert(at, bucket);
      ++out.entry_counts_[id];
      ++out.entry_total_;
    };
    if (layout == 0) {
      for (std::uint64_t i = 0; i < E; ++i, pos += 8 + H) add(engine::get_u64(b.data() + pos), out.intern(b.subspan(pos + 8, H)));
    } else {
      // Translates table numbers into the ids this index hands out, so the entries need no key
      // lookup of their own.
      std::vector<std::uint32_t> ids(F);
      // The table names each file once: room for all of them up front (an index of many files is
      // otherwise rehashed and moved over and over as it is read).
      out.files_.reserve(F);
      out.entry_counts_.reserve(F);
      out.file_buckets_.reserve(F);
      out.file_ids_.reserve(F);
      out.values_.reserve(F);
      for (std::uint64_t f = 0; f < F; ++f) ids[f] = out.intern(file_table.subspan(f * H, H));
      if (!unpack([&](std::uint64_t bits, std::uint32_t f) { add(bits, ids[f]); })) return damaged();
    }
  }
  // Value records: several records of one key are the values of a multi-valued field.
  std::vector<std::pair<std::uint32_t, std::vector<Bytes>>> fan_records;
  // Both layouts share this part, with pos now just past the entries. Data that ends there, or
  // holds only a count, has no values and is still valid.
  if (b.size() - pos > 4) {
    const std::uint64_t M = engine::get_u32(b.data() + pos);
    pos += 4;
    std::uint32_t last = UINT32_MAX;
    for (std::uint64_t i = 0; i < M; ++i) {
      if (b.size() - pos < H + 4) break;
      const ByteView h = b.subspan(pos, H);
      const std::uint64_t L = engine::get_u32(b.data() + pos + H);
      if (b.size() - pos - H - 4 < L) break;
      Bytes v(b.begin() + static_cast<std::ptrdiff_t>(pos + H + 4),
              b.begin() + static_cast<std::ptrdiff_t>(pos + H + 4 + L));
      if (out.fan_) {
        const std::uint32_t n = file_keys::intern(h);
        if (n != last) fan_records.emplace_back(n, std::vector<Bytes>{});
        fan_records.back().second.push_back(std::move(v));
        last = n;
      } else {
        const std::uint32_t id = out.intern(h);
        auto& list = out.values_[id];
        // A change of key starts that key's list anew, so only its last unbroken run of records
        // counts. With records A, A, B, A the file A ends up with one value.
        if (id != last) list.clear();
        list.push_back(std::move(v));
        last = id;
      }
      pos += H + 4 + L;
    }
  }
  if (out.fan_) {
    // A later record group of the same key replaces an earlier one.
    std::unordered_map<std::uint32_t, std::size_t> latest;
    // Later indexes overwrite earlier ones, which leaves the last group of each key. The next loop
    // keeps those groups in record order.
    for (std::size_t i = 0; i < fan_records.size(); ++i) latest[fan_records[i].first] = i;
    FanOut& fan = *out.fan_;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < fan_records.size(); ++i)
      if (latest[fan_records[i].first] == i) order.push_back(i);
    // Values are numbered in record order; their measures are taken on several threads.
    struct Computed {
      features::Measures m;
      std::vector<std::uint32_t> sx, mp;
    };
    std::vector<std::pair<std::uint32_t, std::uint32_t>> value_at;  // (record, slot)
    for (std::size_t i : order) {
      auto& [n, texts] = fan_records[i];
      FanOut::FileState& st = fan.state(n);
      st.owned = std::move(texts);
      for (std::uint32_t slot = 0; slot < st.owned.size(); ++slot) {
        // A value's number is its index in fan.values_, and st.record lists these by slot. Slot i
        // of record and of owned must stay the same value, as the measuring and checking below
        // rely on it.
        const auto v = static_cast<std::uint32_t>(fan.values_.size());
        fan.values_.push_back(FanOut::Value{n, slot, 0, 0, true});
        st.record.push_back(v);
      }
      fan.live_values_ += static_cast<std::uint32_t>(st.owned.size());
      if (!st.owned.empty()) ++fan.records_;
    }
    if (fan.features_) {
      std::vector<Computed> computed(fan.values_.size());
      const unsigned workers = std::min(8u, util::worker_count());
      // Each worker has its own trigram set and code memo and writes only to the results of the
      // value it was handed, so the threads need no lock.
      std::vector<features::TrigramSet> seen(workers);
      std::vector<features::CodeMemo> memos(workers);
      util::parallel_for(fan.values_.size(), workers, [&](std::size_t v, unsigned w) {
        const auto& val = fan.values_[v];
        // Declared outside the call because text may point into it and is used by both steps that
        // follow.
        std::string scratch;
        const std::string_view text = features::repaired(fan.files_.at(val.file).owned[val.slot], scratch);
        computed[v].m = features::measure(text, seen[w]);
        features::phonetic_codes(text, memos[w], computed[v].sx, computed[v].mp);
      });
      // Back on one thread and in value order, so the code lists fill with ascending numbers
      // whichever worker finished first.
      for (std::uint32_t v = 0; v < computed.size(); ++v) {
        fan.values_[v].char_len = computed[v].m.char_len;
        fan.values_[v].distinct_trigrams = computed[v].m.distinct_trigrams;
        for (auto c : computed[v].sx) fan.soundex_[c].push(v);
        for (auto c : computed[v].mp) fan.metaphone_[c].push(v);
      }
      // A file's entries are the keys of its values when their counts agree (a file written by
      // inserts of whole records); anything else is checked on the text.
      for (auto& [n, st] : fan.files_) {
        std::uint64_t sum = 0;
        bool utf8 = true;
        for (std::uint32_t i = 0; i < st.record.size(); ++i) {
          sum += fan.values_[st.record[i]].distinct_trigrams;
          utf8 &= util::valid_utf8(st.owned[i]);
        }
        // Two values with 4 and 6 distinct trigrams match a file of 10 entries and are marked
        // keyed. With 9 entries, or any value that is not valid UTF-8, none of the file's values
        // are.
        if (!utf8 || sum != st.entries) continue;
        for (std::uint32_t v : st.record) fan.values_[v].keyed = true;
      }
    }
    // The table is left to be made when needed, unlike in the plain form below. Without entries
    // there is nothing to count.
    out.nvt_stale_ = E > 0;
    return out;
  }
  // The stored table supplied only the bucket count. Its contents are made again from the entries
  // just read, so they agree with the buckets even if the file's table did not.
  out.nvt_stale_ = true;
  out.rebuild_nvt();
  return out;
}

}  // namespace ymradb::index
