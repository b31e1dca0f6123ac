// Compact storage for a corpus: an open-addressing index over numbered
// entries, interned names, reference-counted pools of shared values, and the
// columnar chunk table.
//
// Memory per chunk is a handful of flat array cells plus its text bytes: the
// text lives in one arena, the document id is a number into a name pool that
// holds each id once, and the metadata map is a number into a pool where
// equal maps are stored once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/open_addressing.h"
#include "core/base/pod_vector.h"
#include "core/records/metadata.h"
#include "core/records/record_store.h"

namespace tallowbridge {

namespace detail {

inline constexpr std::uint32_t kNoEntry = open_addressing::kNoEntry;

std::uint64_t mix_hash(std::uint64_t x) noexcept;
std::uint64_t hash_text(std::string_view text) noexcept;

// Entry numbers by the hash of keys their owner keeps, in 4-byte slots; the
// load stays at most 3/4.
using FlatIndex = OpenAddressingTable<open_addressing::EntrySlot, 3, 4>;

// Strings appended back to back into one buffer. Each block of kBlock
// strings records where it starts; a string's end is kept relative to that
// start, in a 32-bit cell unless the block is over 4 GiB long.
class StringColumn {
 public:
  static constexpr std::size_t kBlock = 4096;

  std::size_t size() const { return ends_.size(); }
  std::string_view view(std::size_t i) const {
    const std::uint64_t base = bases_[i / kBlock];
    const std::uint64_t begin = i % kBlock == 0 ? base : base + ends_.get(i - 1);
    return std::string_view(bytes_.data() + begin, base + ends_.get(i) - begin);
  }
  void push_back(std::string_view s) {
    if (ends_.size() % kBlock == 0) bases_.push_back(bytes_.size());
    bytes_.append(s.data(), s.size());
    ends_.push_back(bytes_.size() - bases_.back());
  }
  // Makes room for `extra` more strings, growing geometrically.
  void reserve_for_append(std::size_t extra) {
    const std::size_t needed = ends_.size() + extra;
    if (needed > ends_.capacity()) ends_.reserve(std::max(needed, ends_.capacity() * 2));
  }
  void reserve(std::size_t strings, std::size_t bytes) {
    ends_.reserve(strings);
    bytes_.reserve(bytes);
  }

 private:
  PodVector<char> bytes_;
  PodVector<std::uint64_t> bases_;  // per block: where its first string starts
  NarrowColumn ends_;               // per string: its end, relative to its block's start
};

// The same in 8-byte slots that keep 32 bits of the key's hash, so that a
// probe run is scanned without touching the keys and growth needs nothing
// from the owner.
using TaggedIndex = OpenAddressingTable<open_addressing::TaggedSlot, 3, 4>;

// Strings numbered densely from 0 in order of first appearance, each stored
// once. Names are never removed. The index keeps part of each name's hash,
// so that a lookup compares the text of a matching name only and growth
// hashes nothing again (a corpus interns a name per record and document).
class NamePool {
 public:
  std::uint32_t find(std::string_view name) const;  // kNoEntry when absent
  std::uint32_t intern(std::string_view name);
  std::string_view view(std::uint32_t id) const { return names_.view(id); }
  std::uint32_t size() const { return static_cast<std::uint32_t>(names_.size()); }

 private:
  StringColumn names_;
  TaggedIndex index_;
};

// Exact equality and hashing of stored values for interning: floats compare
// by their bits, so 0.0 and -0.0 stay apart and a NaN matches its own bits.
std::uint64_t hash_metadata(const MetadataMap& metadata) noexcept;
bool same_metadata(const MetadataMap& a, const MetadataMap& b) noexcept;
std::uint64_t hash_record_fields(const RecordFields& fields) noexcept;
bool same_record_fields(const RecordFields& a, const RecordFields& b) noexcept;

struct MetadataTraits {
  static std::uint64_t hash(const MetadataMap& m) noexcept { return hash_metadata(m); }
  static bool same(const MetadataMap& a, const MetadataMap& b) noexcept {
    return same_metadata(a, b);
  }
};
struct RecordFieldsTraits {
  static std::uint64_t hash(const RecordFields& f) noexcept { return hash_record_fields(f); }
  static bool same(const RecordFields& a, const RecordFields& b) noexcept {
    return same_record_fields(a, b);
  }
};
struct TextTraits {
  static std::uint64_t hash(const std::string& s) noexcept { return hash_text(s); }
  static bool same(const std::string& a, const std::string& b) noexcept { return a == b; }
};

// Values stored once however many holders share them, with a reference count
// each; a value goes when its last holder releases it. Entry 0 holds the
// default value and is never released.
template <class T, class Traits>
class InternPool {
 public:
  InternPool() {
    values_.emplace_back();
    refs_.push_back(1);
    index_.insert(tag(values_[0]), 0);
  }

  // The entry holding a value equal to `value`, with one more reference.
  std::uint32_t acquire(T&& value) {
    const std::uint32_t hash = tag(value);
    std::uint32_t id = find(value, hash);
    if (id == kNoEntry) {
      if (!free_.empty()) {
        id = free_.back();
        free_.pop_back();
        values_[id] = std::move(value);
        refs_[id] = 0;
      } else {
        id = static_cast<std::uint32_t>(values_.size());
        values_.push_back(std::move(value));
        refs_.push_back(0);
      }
      index_.insert(hash, id);
    }
    ++refs_[id];
    return id;
  }
  std::uint32_t acquire_copy(const T& value) {
    const std::uint32_t hash = tag(value);
    const std::uint32_t id = find(value, hash);
    if (id != kNoEntry) {
      ++refs_[id];
      return id;
    }
    T copy = value;
    return acquire(std::move(copy));
  }
  void add_ref(std::uint32_t id) { ++refs_[id]; }
  void release(std::uint32_t id) {
    if (id == 0 || --refs_[id] != 0) return;
    index_.erase(tag(values_[id]), id);
    values_[id] = T{};
    free_.push_back(id);
  }
  const T& get(std::uint32_t id) const { return values_[id]; }
  // The entry equal to `value`, or kNoEntry.
  std::uint32_t find(const T& value) const { return find(value, tag(value)); }

 private:
  static std::uint32_t tag(const T& value) {
    return static_cast<std::uint32_t>(Traits::hash(value));
  }
  std::uint32_t find(const T& value, std::uint32_t hash) const {
    return index_.find(hash, [&](std::uint32_t e) { return Traits::same(values_[e], value); });
  }

  std::vector<T> values_;
  std::vector<std::uint64_t> refs_;
  std::vector<std::uint32_t> free_;
  TaggedIndex index_;
};

using MetadataPool = InternPool<MetadataMap, MetadataTraits>;
using RecordFieldsPool = InternPool<RecordFields, RecordFieldsTraits>;
using TextPool = InternPool<std::string, TextTraits>;

}  // namespace detail

// One chunk as the table stores it, by reference into the table; valid until
// the table changes. The members carry the names of StoredChunk's.
struct ChunkView {
  std::uint64_t chunk_id = 0;
  std::string_view document_id;
  std::string_view text;
  const MetadataMap& metadata;
  bool deleted = false;
  std::uint64_t version = 0;

  StoredChunk to_stored() const {
    return StoredChunk{chunk_id, std::string(document_id), std::string(text), metadata, deleted,
                       version};
  }
  friend bool operator==(const ChunkView& a, const ChunkView& b) {
    return a.chunk_id == b.chunk_id && a.document_id == b.document_id && a.text == b.text &&
           a.metadata == b.metadata && a.deleted == b.deleted && a.version == b.version;
  }
  friend bool operator==(const ChunkView& a, const StoredChunk& b) {
    return a.chunk_id == b.chunk_id && a.document_id == b.document_id && a.text == b.text &&
           a.metadata == b.metadata && a.deleted == b.deleted && a.version == b.version;
  }
};

// The chunks of a corpus in offset order, column by column. Document ids are
// numbers into names(), which the owner may use for its own per-document
// state; names are never dropped, not even by select.
class ChunkTable {
 public:
  explicit ChunkTable() = default;
  // The table of the given chunks, in order.
  static ChunkTable from_chunks(std::vector<StoredChunk> chunks);

  std::uint64_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }

  ChunkView operator[](std::uint64_t offset) const {
    return ChunkView{ids_.get(offset), document_id(offset),   text(offset),
                     metadata(offset), deleted_[offset] != 0, versions_.get(offset)};
  }
  std::uint64_t chunk_id(std::uint64_t offset) const { return ids_.get(offset); }
  std::uint32_t document(std::uint64_t offset) const { return documents_[offset]; }
  std::string_view document_id(std::uint64_t offset) const {
    return names_.view(documents_[offset]);
  }
  std::string_view text(std::uint64_t offset) const { return texts_.view(offset); }
  const MetadataMap& metadata(std::uint64_t offset) const {
    return metadata_pool_.get(metadata_[offset]);
  }
  bool deleted(std::uint64_t offset) const { return deleted_[offset] != 0; }
  std::uint64_t version(std::uint64_t offset) const { return versions_.get(offset); }

  void set_deleted(std::uint64_t offset) { deleted_[offset] = 1; }
  // Appends a chunk of the document with name id `document`.
  void append(std::uint64_t chunk_id, std::uint32_t document, std::string_view text,
              MetadataMap metadata, bool deleted, std::uint64_t version);
  // Makes room for `extra` more chunks, growing geometrically.
  void reserve_for_append(std::size_t extra);
  // The chunks at `offsets` (each below size()), in that order, with the
  // same names; this table is left empty.
  ChunkTable take_selection(std::span<const std::uint64_t> offsets) &&;

  detail::NamePool& names() { return names_; }
  const detail::NamePool& names() const { return names_; }

  std::vector<StoredChunk> to_vector() const;

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ChunkView;
    using difference_type = std::ptrdiff_t;
    using reference = ChunkView;
    using pointer = void;
    Iterator(const ChunkTable* table, std::uint64_t offset) : table_(table), offset_(offset) {}
    ChunkView operator*() const { return (*table_)[offset_]; }
    Iterator& operator++() {
      ++offset_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++offset_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.offset_ == b.offset_; }

   private:
    const ChunkTable* table_;
    std::uint64_t offset_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  friend bool operator==(const ChunkTable& a, const ChunkTable& b);

 private:
  NarrowColumn ids_;
  PodVector<std::uint32_t> documents_;  // name ids
  PodVector<std::uint32_t> metadata_;   // metadata pool entries
  NarrowColumn versions_;
  PodVector<std::uint8_t> deleted_;
  detail::StringColumn texts_;
  detail::NamePool names_;
  detail::MetadataPool metadata_pool_;
};

}  // namespace tallowbridge
