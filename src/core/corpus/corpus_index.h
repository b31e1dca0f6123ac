// The canonical side of a record-based corpus: canonical records, the chunks
// derived from them, the stable external identity of every live chunk, and a
// generation number that changes with every change of content.
//
// The corpus turns identities into internal chunk ids and back, and issues
// and checks candidate scopes. It is used on its own by the graph database
// and embedded in the exact vector index, which keeps its vector rows,
// filter index and keyword index in step through the hooks at the end of
// the class (the upsert outcome, delete_document and the two-phase
// compaction).
//
// Costs. Chunk id lookups are array lookups. Every document keeps a list of
// its live chunk offsets, threaded through a flat array indexed by offset,
// so replacing or deleting a document costs in proportion to its own chunks,
// never to the size of the corpus. Live offsets are an OffsetSet.
//
// Storage. Chunks sit in a columnar ChunkTable. Document ids and record ids
// share its name pool, and everything kept per name (document version, live
// list, the record, the record's identities) lives in a flat array indexed
// by name id, so an upsert finds its document with one hash lookup. A record
// is kept as its interned type, its interned field map and its content.
// Identities are slots in a flat array, a list per record (walked for
// records with few chunks, hash-indexed by (record, key) for records with
// many) and a reverse table by chunk id. Whatever must be
// ordered (records by id, identities by record id then key) is sorted when
// it is asked for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/pod_vector.h"
#include "core/corpus/candidate_scope.h"
#include "core/corpus/chunk_table.h"
#include "core/filter/filter.h"
#include "core/filter/offset_set.h"
#include "core/records/metadata.h"
#include "core/records/record_store.h"
#include "core/records/types.h"

namespace tallowbridge {

class JsonWriter;

// The largest chunk id value. No chunk gets it: the next id after it would
// wrap, so it marks the end of the id space.
inline constexpr std::uint64_t kLastChunkId = UINT64_MAX;

// Chunk identities with their chunk ids, in ascending identity order.
using ChunkIdentityList = std::vector<std::pair<ChunkIdentity, std::uint64_t>>;

namespace detail {

// A map from chunk id to a small value. Ids are issued sequentially from 0,
// so they normally index a flat array. An id far beyond the populated range
// (only a hostile payload produces one) goes to a hash map instead, so that
// one huge id cannot force a huge allocation; such entries move into the
// array once it grows over them.
template <class T>
class ChunkIdTable {
 public:
  explicit ChunkIdTable(T empty) : empty_(empty) {}

  T get(std::uint64_t id) const {
    if (id < dense_.size()) return dense_[id];
    if (sparse_.empty()) return empty_;
    auto it = sparse_.find(id);
    return it == sparse_.end() ? empty_ : it->second;
  }
  // `value` must not be the empty value.
  void set(std::uint64_t id, T value) {
    if (id < dense_.size()) {
      if (dense_[id] == empty_) ++count_;
      dense_[id] = value;
      return;
    }
    const std::uint64_t limit = 2 * count_ + kSlack;
    if (id >= limit) {
      auto [it, inserted] = sparse_.try_emplace(id, value);
      if (inserted)
        ++count_;
      else
        it->second = value;
      return;
    }
    // Grow geometrically, but never past the limit, and take over the
    // sparse entries the array now covers.
    const std::uint64_t doubled = std::max<std::uint64_t>(dense_.size() * 2, 1024);
    const std::uint64_t size = std::max<std::uint64_t>(id + 1, std::min(doubled, limit));
    dense_.resize(size, empty_);
    for (auto it = sparse_.begin(); it != sparse_.end();) {
      if (it->first < size) {
        dense_[it->first] = it->second;
        it = sparse_.erase(it);
      } else {
        ++it;
      }
    }
    if (dense_[id] == empty_) ++count_;
    dense_[id] = value;
  }
  void erase(std::uint64_t id) {
    if (id < dense_.size()) {
      if (dense_[id] != empty_) --count_;
      dense_[id] = empty_;
      return;
    }
    count_ -= sparse_.erase(id);
  }
  void clear() {
    dense_.clear();
    sparse_.clear();
    count_ = 0;
  }
  std::uint64_t count() const { return count_; }

 private:
  static constexpr std::uint64_t kSlack = 65536;

  T empty_;
  PodVector<T> dense_;                           // ids below dense_.size()
  std::unordered_map<std::uint64_t, T> sparse_;  // ids at or above dense_.size()
  std::uint64_t count_ = 0;
};

// Chunk id -> offset in 32-bit cells; an offset that does not fit one
// lives in a side map.
class ChunkOffsetTable {
 public:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t get(std::uint64_t id) const {
    const std::uint32_t cell = cells_.get(id);
    if (cell == kEmptyCell) return kNone;
    if (cell != kWideCell) return cell;
    return wide_.at(id);
  }
  // `offset` must not be kNone.
  void set(std::uint64_t id, std::uint64_t offset) {
    if (!wide_.empty()) wide_.erase(id);
    if (offset < kWideCell) {
      cells_.set(id, static_cast<std::uint32_t>(offset));
    } else {
      cells_.set(id, kWideCell);
      wide_[id] = offset;
    }
  }
  void clear() {
    cells_.clear();
    wide_.clear();
  }

 private:
  static constexpr std::uint32_t kEmptyCell = 0xFFFFFFFFu;
  static constexpr std::uint32_t kWideCell = 0xFFFFFFFEu;

  ChunkIdTable<std::uint32_t> cells_{kEmptyCell};
  std::unordered_map<std::uint64_t, std::uint64_t> wide_;
};

}  // namespace detail

// One chunk of a record upsert.
struct CorpusChunkInput {
  ChunkKey key;
  std::string text;
  MetadataMap metadata;
};

// The chunk a record's content becomes where a record is one chunk: keyed
// by the record id, the content as its text, no metadata of its own. None
// for a record without content.
Result<std::vector<CorpusChunkInput>> content_chunk(const Record& record);

// What an upsert changed, for an owner that keeps other structures keyed by
// offset or chunk id.
struct CorpusUpsert {
  std::vector<std::uint64_t> chunk_ids;        // the new chunks, in input order
  std::vector<std::uint64_t> retired_offsets;  // chunks tombstoned by this upsert, ascending
  std::uint64_t first_offset = 0;              // the new chunks occupy offsets first_offset + i
};

// What delete_document changed.
struct CorpusDeletion {
  std::vector<std::uint64_t> retired_offsets;  // chunks tombstoned, ascending
  bool record_removed = false;
};

// The new tables of a compaction, built before anything is changed.
class CorpusCompaction {
 public:
  std::uint64_t chunk_count() const { return kept_offsets_.size(); }
  // The old offsets of the surviving chunks; the i-th becomes offset i.
  const std::vector<std::uint64_t>& kept_offsets() const { return kept_offsets_; }

 private:
  friend class CorpusIndex;
  CorpusCompaction() = default;

  std::vector<std::uint64_t> kept_offsets_;  // old offsets of the surviving chunks, ascending
  detail::ChunkOffsetTable offsets_;
  std::uint64_t offsets_length_ = 0;
  OffsetSet active_;
  NarrowColumn next_live_;
};

class CorpusIndex {
 public:
  // An empty corpus: empty record store with the same corpus id, generation
  // 0, no chunks.
  explicit CorpusIndex(CorpusId corpus_id);
  static CorpusIndex create(CorpusId corpus_id) { return CorpusIndex(std::move(corpus_id)); }

  // ------------------------------------------------------------ changes

  // Replaces the record and all of its chunks; returns the new chunk ids in
  // input order. Fails, changing nothing, when the record does not validate
  // or two inputs share a key.
  Result<std::vector<std::uint64_t>> upsert(Record record, std::vector<CorpusChunkInput> chunks,
                                            const MetadataMap& projected_metadata);
  // The same, reporting the offsets it retired and where the new chunks lie.
  Result<CorpusUpsert> upsert_tracked(Record record, std::vector<CorpusChunkInput> chunks,
                                      const MetadataMap& projected_metadata);

  // Drops every identity of the record from both identity maps.
  void remove_chunk_identities_for_record(std::string_view record_id);

  // Recomputes chunk offsets, live offsets, document versions and
  // next_chunk_id from the chunks.
  void rebuild_offsets_and_versions();

  // ------------------------------------------------------------ checks and lookups

  // The identity invariants; every failure is InvalidIndexFormat except the
  // record store's own validation, whose error passes through.
  Status validate() const;

  std::optional<std::uint64_t> chunk_id_for_identity(const ChunkIdentity& identity) const;
  // For each id in order, its canonical record or nothing.
  std::vector<std::optional<Record>> hydrate_records(std::span<const RecordId> record_ids) const;
  // For each id in order, its live chunk or nothing (unknown and deleted ids).
  std::vector<std::optional<ChunkView>> hydrate_chunks(
      std::span<const std::uint64_t> chunk_ids) const;

  // ------------------------------------------------------------ candidate scopes

  // A scope over the given ids (any order, repeats allowed); every id must be
  // live in this generation.
  Result<CandidateScope> candidate_scope(std::span<const std::uint64_t> chunk_ids) const;
  // The scope must carry this corpus id and generation.
  Status validate_candidate_scope(const CandidateScope& scope) const;
  // The live chunk the id names.
  Result<ChunkView> validate_candidate_scope_member(std::uint64_t chunk_id) const;
  // The members whose chunk metadata matches `filter`; a copy of the scope
  // when `filter` is nullptr.
  Result<CandidateScope> filter_candidate_scope(const CandidateScope& scope,
                                                const Filter* filter) const;
  // The identities of the members, sorted and distinct.
  Result<std::vector<ChunkIdentity>> candidate_scope_identities(const CandidateScope& scope) const;

  // ------------------------------------------------------------ corpus payload

  // Compact JSON: corpus_id, generation, record_store, chunk_identities,
  // chunks, next_chunk_id.
  Result<std::string> snapshot_bytes() const;
  static Result<CorpusIndex> from_snapshot_bytes(std::string_view bytes);

  // ------------------------------------------------------------ read access

  const CorpusId& corpus_id() const { return corpus_id_; }
  GenerationId generation() const { return generation_; }
  // The records as a record store, in byte-wise id order. Built on each call.
  RecordStore record_store() const;
  // The record store's corpus id, and its records one at a time in id order
  // (what record_store() holds, without building it).
  const CorpusId& record_store_corpus_id() const { return record_store_corpus_id_; }
  template <class F>
  void for_each_record(F&& f) const {
    for (std::uint32_t name : sorted_record_names()) f(record_of(name));
  }
  // What write_json writes for record_store() and for chunk_identities(),
  // written from the corpus's own storage without building either.
  void write_record_store_json(JsonWriter& w) const;
  void write_chunk_identities_json(JsonWriter& w) const;
  // The record with that id, or nothing.
  std::optional<Record> record(std::string_view record_id) const;
  // The record type of the record with that id, or nothing; reads no field.
  std::optional<std::string_view> record_type_of(std::string_view record_id) const;
  std::uint64_t record_count() const { return record_count_; }
  // RecordStore::estimated_payload_bytes of record_store(), without building it.
  std::uint64_t estimated_record_bytes() const;

  // Every chunk in offset order, tombstoned ones included.
  const ChunkTable& chunks() const { return chunks_; }
  std::uint64_t chunk_count() const { return chunks_.size(); }
  ChunkView chunk_at(std::uint64_t offset) const { return chunks_[offset]; }
  // The chunk (live or tombstoned) with that id, or nothing.
  std::optional<ChunkView> chunk(std::uint64_t chunk_id) const;
  std::optional<std::uint64_t> offset_of(std::uint64_t chunk_id) const;
  // One more than the highest chunk id with an offset (0 when there is
  // none), saturating: the id universe of scopes.
  std::uint64_t chunk_offsets_length() const { return chunk_offsets_length_; }

  // Offsets of the live chunks, ascending.
  const OffsetSet& active_offsets() const { return active_; }
  std::uint64_t active_chunk_count() const { return active_.size(); }
  std::uint64_t tombstoned_chunk_count() const { return chunks_.size() - active_.size(); }

  // Every identity with its chunk id, in ascending identity order. Built on
  // each call.
  ChunkIdentityList chunk_identities() const;
  std::uint64_t chunk_identity_count() const { return identity_count_; }
  // Calls f(record_id, chunk_key, chunk_id) for every identity, in no
  // particular order.
  template <class F>
  void for_each_chunk_identity(F&& f) const {
    for (const IdentitySlot& slot : identities_) {
      if (slot.record != detail::kNoEntry) {
        f(chunks_.names().view(slot.record), keys_.get(slot.key),
          identity_chunks_.get(&slot - identities_.begin()));
      }
    }
  }
  // The identity the reverse map holds for a chunk id, or nothing.
  std::optional<ChunkIdentity> identity_for_chunk(std::uint64_t chunk_id) const;
  std::uint64_t reverse_identity_count() const { return identities_by_chunk_.count(); }

  std::uint64_t next_chunk_id() const { return next_chunk_id_; }
  // The latest version given to a document's chunks, or nothing.
  std::optional<std::uint64_t> document_version(std::string_view document_id) const;

  // ------------------------------------------------------------ hooks for an owning index

  // A corpus from stored parts, with offsets and versions rebuilt. Identities
  // are added afterwards with insert_chunk_identity; then run validate.
  static CorpusIndex from_parts(CorpusId corpus_id, GenerationId generation,
                                RecordStore record_store, std::vector<StoredChunk> chunks);
  static CorpusIndex from_parts(CorpusId corpus_id, GenerationId generation,
                                RecordStore record_store, ChunkTable chunks);
  // The same in steps, for records that are read one by one and known to
  // validate: start_load takes the chunks, load_record each record,
  // finish_load rebuilds offsets and versions; identities follow.
  static CorpusIndex start_load(CorpusId corpus_id, GenerationId generation, ChunkTable chunks);
  void set_record_store_corpus_id(CorpusId corpus_id) {
    record_store_corpus_id_ = std::move(corpus_id);
  }
  // Stores a record (whose fields validate) under its own id. Returns
  // false, storing nothing, when a record with that id is stored already.
  bool load_record(Record&& record);
  // The chunk table of a corpus being loaded, for chunks read after its
  // records; only between start_load and finish_load.
  ChunkTable& chunks_for_load() { return chunks_; }
  void finish_load();
  // Maps the identity to the chunk id in both maps; a chunk id that is
  // already mapped gets the new identity in the reverse map. Returns false,
  // changing nothing, when the identity is already mapped.
  // `identity` is left untouched when it returns false.
  bool insert_chunk_identity(ChunkIdentity&& identity, std::uint64_t chunk_id);
  bool insert_chunk_identity(std::string_view record_id, const std::string& chunk_key,
                             std::uint64_t chunk_id);

  // Tombstones every live chunk whose document id is exactly `document_id`.
  // With a record id, also removes that record and its identities. The
  // generation advances when a chunk was tombstoned or a record removed.
  CorpusDeletion delete_document(std::string_view document_id, const RecordId* record_id);

  // Compaction in two phases: prepare builds the new tables from the live
  // chunks without changing anything (failing with InvalidIndexFormat if a
  // live offset is unavailable); commit moves the surviving chunks to
  // offsets 0..n-1 in their old order and advances the generation. Chunk
  // ids, next_chunk_id, records, identities and versions are kept. Callers
  // compact only when tombstoned_chunk_count() > 0. The owner maps old to
  // new offsets through active_offsets() read before the commit: the i-th
  // live offset becomes offset i. Commit right after prepare, with no
  // change to the corpus in between.
  Result<CorpusCompaction> prepare_compaction() const;
  void commit_compaction(CorpusCompaction&& compaction);

 private:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::uint32_t kNoEntry = detail::kNoEntry;
  static constexpr std::uint32_t kEmptyContent = 0xFFFFFFFEu;

  // Per name (document id and record id share one name pool), besides the
  // document's version and first live offset: the first of the record's
  // identities, and the record itself (type kNoEntry when the name has no
  // record).
  struct NameState {
    std::uint32_t first_identity = kNoEntry;
    std::uint32_t type = kNoEntry;     // types_ entry
    std::uint32_t fields = 0;          // fields_ entry
    std::uint32_t content = kNoEntry;  // contents_ index, kEmptyContent, or kNoEntry (absent)
  };
  // One identity: record name, chunk key, and the next identity of the same
  // record; its chunk id is in identity_chunks_. A free slot has record
  // kNoEntry.
  struct IdentitySlot {
    std::uint32_t record = kNoEntry;
    std::uint32_t key = 0;  // keys_ entry
    std::uint32_t next = kNoEntry;
  };

  NameState& state_of(std::uint32_t name);
  bool has_document(std::uint32_t name) const {
    return name < document_bits_.size() * 64 &&
           ((document_bits_[name >> 6] >> (name & 63)) & 1) != 0;
  }
  void mark_document(std::uint32_t name);
  bool has_record(std::uint32_t name) const {
    return name < states_.size() && states_[name].type != kNoEntry;
  }
  Record record_of(std::uint32_t name) const;
  // Names holding a record, in byte-wise order of the record id.
  std::vector<std::uint32_t> sorted_record_names() const;
  void store_record(std::uint32_t name, Record&& record);
  void drop_record(std::uint32_t name);

  // Records with at most this many identities are searched by walking their
  // list; the identities of longer lists are all in identity_index_.
  static constexpr std::uint32_t kListedIdentities = 8;
  // The length of the record's identity list, counted up to
  // kListedIdentities + 1.
  std::uint32_t identity_run(std::uint32_t record) const;
  void index_identity(std::uint32_t slot);
  std::uint64_t identity_hash(std::uint32_t record, std::uint32_t key) const;
  std::uint32_t find_identity(std::uint32_t record, std::uint32_t key) const;
  std::uint32_t add_identity(std::uint32_t record, std::uint32_t key, std::uint64_t chunk_id);
  void remove_identities_of(std::uint32_t record);
  ChunkIdentity identity_at(std::uint32_t slot) const;
  // Identity slots in use, in ascending identity order.
  std::vector<std::uint32_t> sorted_identity_slots() const;

  // Tombstones the document's live chunks; returns their offsets ascending.
  std::vector<std::uint64_t> retire_live_chunks(std::uint32_t name);
  // The live chunk an id names, or the scope-member error.
  Result<ChunkView> live_chunk(std::uint64_t chunk_id) const;
  // The same check without reading the chunk: one offset lookup and its
  // tombstone flag.
  Status check_live(std::uint64_t chunk_id) const;
  void set_offset(std::uint64_t chunk_id, std::uint64_t offset);
  void relink_live_lists();

  CorpusId corpus_id_;
  ChunkTable chunks_;
  detail::ChunkOffsetTable chunk_offsets_;
  std::uint64_t chunk_offsets_length_ = 0;
  OffsetSet active_;
  GenerationId generation_ = 0;
  std::uint64_t next_chunk_id_ = 0;
  // Whether some chunk carries kLastChunkId, after which next_chunk_id
  // cannot move on (validate refuses such a corpus).
  bool holds_last_chunk_id_ = false;
  // Indexed by offset: the next live offset of the same document, or kNone.
  NarrowColumn next_live_;

  // Indexed by name id; as long as each other, possibly shorter than the
  // name pool. A document's latest version and first live offset (the rest
  // follow through next_live_).
  PodVector<NameState> states_;
  NarrowColumn versions_;
  NarrowColumn first_live_;
  PodVector<std::uint64_t> document_bits_;  // names that have a document state

  // Records.
  CorpusId record_store_corpus_id_;
  detail::TextPool types_;
  detail::RecordFieldsPool fields_;
  std::vector<std::string> contents_;  // non-empty record contents
  std::vector<std::uint32_t> free_contents_;
  std::uint64_t record_count_ = 0;
  // The failure of the record store given to from_parts, reported by validate.
  std::optional<TallowbridgeError> records_error_;

  // Identities: slots, a list per record, a hash index over (record, key)
  // for records with long lists, and the reverse map from chunk id to slot.
  detail::TextPool keys_;
  PodVector<IdentitySlot> identities_;
  NarrowColumn identity_chunks_;  // by slot
  PodVector<std::uint32_t> free_identities_;
  detail::FlatIndex identity_index_;
  detail::ChunkIdTable<std::uint32_t> identities_by_chunk_{kNoEntry};
  std::uint64_t identity_count_ = 0;
};

}  // namespace tallowbridge
