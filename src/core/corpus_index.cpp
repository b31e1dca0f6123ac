/*
 * Keeps a corpus of canonical records and the text chunks built from them, with the indexes that
 * let chunks be found by internal id, by external identity (record id plus chunk key) and by
 * document. Upsert and delete never remove chunks from the chunk vector: they mark them deleted
 * and unlink them from their document's live list, and only commit_compaction drops them. Every
 * change that alters content bumps the generation, and candidate scopes carry the generation they
 * were built at, so a scope from before a change is refused as stale. Compaction runs in two
 * calls: prepare_compaction may fail and changes nothing, and commit_compaction then applies the
 * result by moves. Snapshots are written as JSON with a fixed member order; loading rebuilds every
 * derived index from the chunks, inserts the identities one by one and validates the result.
 */
#include "core/corpus_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "core/canonical_json.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace tallowbridge {
namespace {

// Reasons carried by InvalidCandidateScopeChunk: a chunk id that resolves to nothing, one whose
// chunk is marked deleted, and identity lookups that fail or disagree while listing a scope's
// identities.
constexpr std::string_view kUnavailable = "the ID is unavailable in this generation";
constexpr std::string_view kSuperseded = "the ID is deleted or superseded in this generation";
constexpr std::string_view kIdentityUnavailable = "the stable external identity is unavailable";
constexpr std::string_view kIdentityInconsistent = "the stable external identity is inconsistent";

std::unexpected<TallowbridgeError> index_format(std::string message) {
  return fail(errors::InvalidIndexFormat{std::move(message)});
}

std::unexpected<TallowbridgeError> scope_chunk(std::uint64_t id, std::string_view reason) {
  return fail(errors::InvalidCandidateScopeChunk{id, std::string(reason)});
}

// Formats an identity as "record/key" for error messages, e.g. record "r1" with key "c0" gives
// "r1/c0".
std::string identity_text(const ChunkIdentity& identity) {
  return identity.record_id.str() + "/" + identity.chunk_key.str();
}

// Calls f(id) for each member of the scope in ascending order until f
// returns false.
template <class F>
void for_each_member_until(const CandidateScope& scope, F&& f) {
  // A scope holds its members either as an id list or as a bitset of 64-bit words, and both are
  // walked in ascending id order.
  if (!scope.uses_bitset()) {
    for (std::uint64_t id : scope.ids()) {
      if (!f(id)) return;
    }
    return;
  }
  const auto& words = scope.words();
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::uint64_t bits = words[w];
    while (bits != 0) {
      // The id is the word index times 64 plus the position of the lowest set bit; e.g. word 2
      // with value 0b1000 yields 2 * 64 + 3 = 131.
      const auto id = static_cast<std::uint64_t>(w) * 64 +
                      static_cast<std::uint64_t>(__builtin_ctzll(bits));
      if (!f(id)) return;
      // Clears the lowest set bit, so each word's bits are visited from low to high and the loop
      // ends when the word is empty.
      bits &= bits - 1;
    }
  }
}

// Grows a vector's capacity geometrically so that repeated appends stay
// amortised, allocating before any element is changed.
template <class T>
void reserve_for_append(std::vector<T>& v, std::size_t extra) {
  const std::size_t needed = v.size() + extra;
  // At least doubles the capacity when it must grow; e.g. size 10, capacity 10 and extra 1 reserve
  // 20 rather than 11. Any allocation failure then happens here, before the caller changes
  // anything, and later push_backs within extra do not reallocate.
  if (needed > v.capacity()) v.reserve(std::max(needed, v.capacity() * 2));
}

// The first chunk metadata value that JSON cannot carry, as a message.
std::optional<std::string> unencodable_metadata(std::span<const StoredChunk> chunks) {
  // Only double values are checked; the first NaN or infinity found, in chunk order and then
  // metadata key order, is reported.
  for (const StoredChunk& chunk : chunks) {
    for (const auto& [key, value] : chunk.metadata) {
      const double* f = value.get_if<double>();
      if (f != nullptr && !std::isfinite(*f)) {
        return "chunk " + std::to_string(chunk.chunk_id) + " metadata field '" + key +
               "' holds a non-finite Float, which JSON cannot represent";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- construction

CorpusIndex::CorpusIndex(CorpusId corpus_id)
    : corpus_id_(corpus_id), record_store_{std::move(corpus_id), {}} {}

CorpusIndex::CorpusIndex(const CorpusIndex& other)
    : corpus_id_(other.corpus_id_),
      record_store_(other.record_store_),
      chunks_(other.chunks_),
      chunk_offsets_(other.chunk_offsets_),
      chunk_offsets_length_(other.chunk_offsets_length_),
      active_(other.active_),
      generation_(other.generation_),
      chunk_identities_(other.chunk_identities_),
      next_chunk_id_(other.next_chunk_id_),
      documents_(other.documents_),
      next_live_(other.next_live_) {
  // The reverse map points into the forward map, so it is rebuilt against
  // this object's entries. Both maps iterate in the same order.
  auto mine = chunk_identities_.begin();
  for (const IdentityEntry& theirs : other.chunk_identities_) {
    // Only a reverse entry that pointed at this very forward entry is copied; a forward entry that
    // had no reverse entry in the source gets none in the copy either.
    if (other.identities_by_chunk_.get(theirs.second) == &theirs) {
      identities_by_chunk_.set(mine->second, &*mine);
    }
    // Advances the copy's iterator in step with the source's, which relies on both maps holding
    // the same entries in the same order.
    ++mine;
  }
}

CorpusIndex& CorpusIndex::operator=(const CorpusIndex& other) {
  // Goes through the copy constructor so the reverse map is rebuilt to point at this object's
  // entries, then move-assigns that temporary; self-assignment is a no-op.
  if (this != &other) *this = CorpusIndex(other);
  return *this;
}

// Installs the persisted parts and recomputes offsets, live lists, document versions and the next
// chunk id from the chunks. No identities are added; the caller inserts them with
// insert_chunk_identity, as from_snapshot_bytes does.
CorpusIndex CorpusIndex::from_parts(CorpusId corpus_id, GenerationId generation,
                                    RecordStore record_store, std::vector<StoredChunk> chunks) {
  CorpusIndex corpus(std::move(corpus_id));
  corpus.generation_ = generation;
  corpus.record_store_ = std::move(record_store);
  corpus.chunks_ = std::move(chunks);
  corpus.rebuild_offsets_and_versions();
  return corpus;
}

// Returns false and changes nothing when the identity is already present, so the rvalue argument
// is left unmoved and can still be used for a message. On insert, the reverse entry for chunk_id
// is overwritten if one existed.
bool CorpusIndex::insert_chunk_identity(ChunkIdentity&& identity, std::uint64_t chunk_id) {
  if (chunk_identities_.find(identity) != chunk_identities_.end()) return false;
  auto it = chunk_identities_.emplace(std::move(identity), chunk_id).first;
  identities_by_chunk_.set(chunk_id, &*it);
  return true;
}

// ---------------------------------------------------------------- changes

Result<std::vector<std::uint64_t>> CorpusIndex::upsert(Record record,
                                                       std::vector<CorpusChunkInput> chunks,
                                                       const MetadataMap& projected_metadata) {
  // Same as upsert_tracked, keeping only the new chunk ids, in input order.
  auto outcome = upsert_tracked(std::move(record), std::move(chunks), projected_metadata);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(outcome->chunk_ids);
}

Result<CorpusUpsert> CorpusIndex::upsert_tracked(Record record,
                                                 std::vector<CorpusChunkInput> chunks,
                                                 const MetadataMap& projected_metadata) {
  // Every check that can fail runs before any state is touched: record validation, then uniqueness
  // of the chunk keys.
  if (auto ok = record.validate(); !ok) return std::unexpected(std::move(ok.error()));
  // A single chunk cannot repeat a key, so the set is built only for two or more.
  if (chunks.size() > 1) {
    std::unordered_set<std::string_view> keys;
    keys.reserve(chunks.size());
    for (const CorpusChunkInput& input : chunks) {
      // The set holds views into the inputs' keys, which stay alive until the loop ends; the first
      // repeated key is reported.
      if (!keys.insert(input.key.view()).second) {
        return fail(errors::InvalidIdentifier{ChunkKey::label, input.key.str(),
                                              "must be unique within one record generation"});
      }
    }
  }

  // Nothing below fails. Build the new chunks and reserve room first, so
  // that the corpus is changed only by moves and appends.
  const std::size_t n = chunks.size();
  std::vector<StoredChunk> fresh;
  fresh.reserve(n);
  for (CorpusChunkInput& input : chunks) {
    StoredChunk chunk;
    chunk.document_id = record.id.str();
    chunk.text = std::move(input.text);
    // The chunk's own entries win over the projected ones.
    chunk.metadata = std::move(input.metadata);
    for (const auto& [key, value] : projected_metadata) chunk.metadata.try_emplace(key, value);
    fresh.push_back(std::move(chunk));
  }
  // Reserving both vectors here, after which nothing fails, means the appends in the loop below do
  // not reallocate partway through the change.
  reserve_for_append(chunks_, n);
  reserve_for_append(next_live_, n);
  CorpusUpsert outcome;
  outcome.chunk_ids.reserve(n);

  // A record seen for the first time gets a new document state here; a returning record keeps its
  // old state, so its version keeps counting up.
  DocumentState& document = documents_.try_emplace(record.id.str()).first->second;
  // Every chunk of this upsert gets the same version, one more than the document's last,
  // saturating at the maximum instead of wrapping.
  const std::uint64_t version = saturating_add(document.version, 1);

  // The record's previous live chunks are marked deleted and unlinked; they stay in chunks_ until
  // compaction, and their offsets are returned to the caller.
  outcome.retired_offsets = retire_live_chunks(document);
  // Dropping the record's old identities first means the new keys, already checked unique among
  // themselves, can never collide with a previous generation's entries.
  remove_chunk_identities_for_record(record.id.view());

  // The new chunks occupy the offsets first_offset to first_offset + n - 1, in input order.
  outcome.first_offset = chunks_.size();
  std::uint64_t previous = kNone;
  for (std::size_t i = 0; i < n; ++i) {
    // Chunk ids come from one counter that only grows, so ids of retired chunks are not handed out
    // again.
    const std::uint64_t id = next_chunk_id_;
    next_chunk_id_ = saturating_add(next_chunk_id_, 1);
    const std::uint64_t offset = chunks_.size();

    StoredChunk& chunk = fresh[i];
    chunk.chunk_id = id;
    chunk.version = version;
    chunks_.push_back(std::move(chunk));
    next_live_.push_back(kNone);
    set_offset(id, offset);

    auto entry = chunk_identities_.insert_or_assign(
        ChunkIdentity{record.id, std::move(chunks[i].key)}, id).first;
    identities_by_chunk_.set(id, &*entry);
    active_.insert(offset);
    // The first new chunk becomes the head of the document's live list and each later one is
    // linked from the one before, so the list is in ascending offset order.
    if (previous == kNone) {
      document.first_live = offset;
    } else {
      next_live_[previous] = offset;
    }
    previous = offset;
    outcome.chunk_ids.push_back(id);
  }

  document.version = version;
  RecordId key = record.id;
  // The key is copied out before the record is moved, and an existing record with the same id is
  // replaced.
  record_store_.records.insert_or_assign(std::move(key), std::move(record));
  // The generation bump makes every candidate scope built before this upsert stale.
  generation_ = saturating_add(generation_, 1);
  return outcome;
}

// Walks the document's live list from its head, marking each chunk deleted, removing it from
// active_ and clearing its link, and returns the offsets in list order; a document with no live
// chunks yields an empty vector.
std::vector<std::uint64_t> CorpusIndex::retire_live_chunks(DocumentState& state) {
  std::vector<std::uint64_t> retired;
  for (std::uint64_t offset = state.first_live; offset != kNone;) {
    chunks_[offset].deleted = true;
    active_.erase(offset);
    retired.push_back(offset);
    const std::uint64_t next = next_live_[offset];
    next_live_[offset] = kNone;
    offset = next;
  }
  state.first_live = kNone;
  return retired;
}

void CorpusIndex::remove_chunk_identities_for_record(std::string_view record_id) {
  // Finds the record's identities by the record id alone, so all identities of one record must sit
  // in one contiguous range of the map.
  auto [first, last] = chunk_identities_.equal_range(record_id);
  for (auto it = first; it != last; ++it) {
    // A reverse entry is erased only when it still points at this forward entry, leaving any other
    // entry for that chunk id in place.
    if (identities_by_chunk_.get(it->second) == &*it) identities_by_chunk_.erase(it->second);
  }
  // Forward entries go last, after no reverse entry points at them any more.
  chunk_identities_.erase(first, last);
}

void CorpusIndex::set_offset(std::uint64_t chunk_id, std::uint64_t offset) {
  chunk_offsets_.set(chunk_id, offset);
  // chunk_offsets_length_ stays one past the highest chunk id ever placed, e.g. placing id 41
  // makes it at least 42; candidate scopes are sized by it.
  chunk_offsets_length_ = std::max(chunk_offsets_length_, saturating_add(chunk_id, 1));
}

// Recomputes every derived index from chunks_ alone: the next chunk id becomes one past the
// highest chunk id, each document's version the highest version among its chunks, and active_ the
// offsets of chunks not marked deleted.
void CorpusIndex::rebuild_offsets_and_versions() {
  chunk_offsets_.clear();
  chunk_offsets_length_ = 0;
  active_.clear();
  documents_.clear();
  next_chunk_id_ = 0;
  next_live_.assign(chunks_.size(), kNone);

  DocumentState* state = nullptr;
  std::string_view state_id;
  for (std::uint64_t offset = 0; offset < chunks_.size(); ++offset) {
    const StoredChunk& chunk = chunks_[offset];
    next_chunk_id_ = std::max(next_chunk_id_, saturating_add(chunk.chunk_id, 1));
    set_offset(chunk.chunk_id, offset);
    // Consecutive chunks mostly share their document.
    if (state == nullptr || state_id != chunk.document_id) {
      auto it = documents_.try_emplace(chunk.document_id).first;
      state = &it->second;
      // The cached id views the map's own key, so it remains valid while the state pointer is
      // reused for following chunks.
      state_id = it->first;
    }
    state->version = std::max(state->version, chunk.version);
    if (!chunk.deleted) active_.insert(offset);
  }
  relink_live_lists();
}

// Threads every document's live offsets, ascending, through next_live_.
void CorpusIndex::relink_live_lists() {
  // Heads are reset first because documents may already exist, as after compaction, and must not
  // keep stale offsets.
  for (auto& [id, state] : documents_) state.first_live = kNone;
  DocumentState* state = nullptr;
  std::string_view state_id;
  // Walking offsets from last to first and pushing each live chunk onto the front of its list
  // leaves every list ascending; e.g. a document's live chunks at offsets 5 and 2 give first_live
  // 2 and next_live_[2] = 5.
  for (std::uint64_t offset = chunks_.size(); offset-- > 0;) {
    const StoredChunk& chunk = chunks_[offset];
    if (chunk.deleted) {
      next_live_[offset] = kNone;
      continue;
    }
    if (state == nullptr || state_id != chunk.document_id) {
      auto it = documents_.try_emplace(chunk.document_id).first;
      state = &it->second;
      state_id = it->first;
    }
    next_live_[offset] = state->first_live;
    state->first_live = offset;
  }
}

// Retires the document's live chunks and, when a record id is given, removes the record and all of
// its identities. The generation is bumped only when chunks were retired or a record was removed;
// identities removed for an absent record do not bump it.
CorpusDeletion CorpusIndex::delete_document(std::string_view document_id,
                                            const RecordId* record_id) {
  CorpusDeletion outcome;
  if (auto it = documents_.find(document_id); it != documents_.end()) {
    outcome.retired_offsets = retire_live_chunks(it->second);
  }
  if (record_id != nullptr) {
    outcome.record_removed = record_store_.records.erase(*record_id) > 0;
    remove_chunk_identities_for_record(record_id->view());
  }
  if (!outcome.retired_offsets.empty() || outcome.record_removed) {
    generation_ = saturating_add(generation_, 1);
  }
  return outcome;
}

// Computes the compacted layout without changing the corpus: each active chunk keeps its chunk id
// and gets new offset i, its position in the list of active offsets. Fails when an active offset
// lies past the chunk vector; the chunk vector is only reserved here and filled by
// commit_compaction.
Result<CorpusCompaction> CorpusIndex::prepare_compaction() const {
  CorpusCompaction compaction;
  compaction.kept_offsets_ = active_.to_vector();
  const std::uint64_t n = compaction.kept_offsets_.size();
  // Links start empty and are rebuilt by relink_live_lists on commit.
  compaction.next_live_.assign(n, kNone);
  compaction.chunks_.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t old = compaction.kept_offsets_[i];
    if (old >= chunks_.size()) {
      return index_format("active chunk offset " + std::to_string(old) +
                          " is unavailable during compaction; reload the index from its last "
                          "saved snapshot before retrying");
    }
    const std::uint64_t id = chunks_[old].chunk_id;
    compaction.offsets_.set(id, i);
    compaction.offsets_length_ = std::max(compaction.offsets_length_, saturating_add(id, 1));
    compaction.active_.insert(i);
  }
  return compaction;
}

// The compaction must come from prepare_compaction on this corpus with no change in between, since
// chunks_[old] is indexed without a range check. Chunks not kept are dropped, so their ids no
// longer resolve through chunk(); document versions are left as they are.
void CorpusIndex::commit_compaction(CorpusCompaction&& compaction) {
  for (std::uint64_t old : compaction.kept_offsets_) {
    compaction.chunks_.push_back(std::move(chunks_[old]));
  }
  chunks_ = std::move(compaction.chunks_);
  chunk_offsets_ = std::move(compaction.offsets_);
  chunk_offsets_length_ = compaction.offsets_length_;
  active_ = std::move(compaction.active_);
  next_live_ = std::move(compaction.next_live_);
  relink_live_lists();
  generation_ = saturating_add(generation_, 1);
}

// ---------------------------------------------------------------- checks and lookups

Status CorpusIndex::validate() const {
  // Checks, in order: the record store belongs to this corpus and is itself valid, then each
  // identity maps to a distinct chunk id, names an existing record, and resolves to a live chunk
  // of that record whose reverse entry points back at it.
  if (record_store_.corpus_id != corpus_id_) {
    return index_format("canonical record corpus does not match the index corpus");
  }
  if (auto ok = record_store_.validate(); !ok) return ok;

  std::unordered_set<std::uint64_t> seen;
  seen.reserve(chunk_identities_.size());
  for (const IdentityEntry& entry : chunk_identities_) {
    const auto& [identity, id] = entry;
    if (!seen.insert(id).second) {
      return index_format("multiple external chunk identities resolve to internal chunk ID " +
                          std::to_string(id));
    }
    if (record_store_.get(identity.record_id) == nullptr) {
      return index_format("chunk identity " + identity_text(identity) +
                          " references a missing canonical record");
    }
    const StoredChunk* chunk = this->chunk(id);
    if (chunk == nullptr) {
      return index_format("chunk identity " + identity_text(identity) +
                          " references unavailable internal chunk ID " + std::to_string(id));
    }
    if (chunk->deleted || chunk->document_id != identity.record_id.view()) {
      return index_format("chunk identity " + identity_text(identity) +
                          " does not resolve to its active canonical record");
    }
    if (identities_by_chunk_.get(id) != &entry) {
      return index_format("reverse identity mapping is missing for internal chunk ID " +
                          std::to_string(id));
    }
  }
  // Every forward entry was shown to have its own reverse entry, so equal counts mean the reverse
  // map holds no extra entries.
  if (chunk_identities_.size() != identities_by_chunk_.count()) {
    return index_format("forward and reverse chunk identity mapping sizes differ");
  }
  return {};
}

std::optional<std::uint64_t> CorpusIndex::chunk_id_for_identity(
    const ChunkIdentity& identity) const {
  auto it = chunk_identities_.find(identity);
  if (it == chunk_identities_.end()) return std::nullopt;
  return it->second;
}

// The result has one entry per requested id, in the same order, with nullptr for ids that have no
// record.
std::vector<const Record*> CorpusIndex::hydrate_records(
    std::span<const RecordId> record_ids) const {
  std::vector<const Record*> out;
  out.reserve(record_ids.size());
  for (const RecordId& id : record_ids) out.push_back(record_store_.get(id));
  return out;
}

std::vector<const StoredChunk*> CorpusIndex::hydrate_chunks(
    std::span<const std::uint64_t> chunk_ids) const {
  std::vector<const StoredChunk*> out;
  out.reserve(chunk_ids.size());
  for (std::uint64_t id : chunk_ids) {
    const StoredChunk* chunk = this->chunk(id);
    // Unknown ids and chunks marked deleted both come back as nullptr, at the position of the
    // requested id.
    out.push_back(chunk != nullptr && !chunk->deleted ? chunk : nullptr);
  }
  return out;
}

const StoredChunk* CorpusIndex::chunk(std::uint64_t chunk_id) const {
  const std::uint64_t offset = chunk_offsets_.get(chunk_id);
  // Returns a chunk even when it is marked deleted; callers that need a live chunk use live_chunk.
  if (offset == kNone || offset >= chunks_.size()) return nullptr;
  return &chunks_[offset];
}

// Unlike chunk(), this checks neither the offset's range nor whether the chunk is deleted.
std::optional<std::uint64_t> CorpusIndex::offset_of(std::uint64_t chunk_id) const {
  const std::uint64_t offset = chunk_offsets_.get(chunk_id);
  if (offset == kNone) return std::nullopt;
  return offset;
}

const ChunkIdentity* CorpusIndex::identity_for_chunk(std::uint64_t chunk_id) const {
  const IdentityEntry* entry = identities_by_chunk_.get(chunk_id);
  return entry == nullptr ? nullptr : &entry->first;
}

std::optional<std::uint64_t> CorpusIndex::document_version(std::string_view document_id) const {
  auto it = documents_.find(document_id);
  if (it == documents_.end()) return std::nullopt;
  return it->second.version;
}

// ---------------------------------------------------------------- candidate scopes

Result<const StoredChunk*> CorpusIndex::live_chunk(std::uint64_t chunk_id) const {
  // Tells an id that resolves to nothing apart from one whose chunk is marked deleted, with a
  // different reason for each.
  const StoredChunk* chunk = this->chunk(chunk_id);
  if (chunk == nullptr) return scope_chunk(chunk_id, kUnavailable);
  if (chunk->deleted) return scope_chunk(chunk_id, kSuperseded);
  return chunk;
}

Result<CandidateScope> CorpusIndex::candidate_scope(
    std::span<const std::uint64_t> chunk_ids) const {
  // Duplicate ids are allowed and collapse to one member; an empty input gives an empty scope. Ids
  // are checked in ascending order and the first one not live is reported.
  std::vector<std::uint64_t> ids(chunk_ids.begin(), chunk_ids.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (std::uint64_t id : ids) {
    if (auto chunk = live_chunk(id); !chunk) return std::unexpected(std::move(chunk.error()));
  }
  return CandidateScope::from_sorted_ids(corpus_id_.str(), generation_, ids,
                                         chunk_offsets_length_);
}

Status CorpusIndex::validate_candidate_scope(const CandidateScope& scope) const {
  // Any corpus change since the scope was built has bumped the generation, so the scope is refused
  // as stale.
  if (scope.corpus_id() != corpus_id_.view() || scope.generation() != generation_) {
    return fail(errors::StaleCandidateScope{corpus_id_.str(), generation_, scope.corpus_id(),
                                            scope.generation()});
  }
  return {};
}

Result<const StoredChunk*> CorpusIndex::validate_candidate_scope_member(
    std::uint64_t chunk_id) const {
  return live_chunk(chunk_id);
}

Result<CandidateScope> CorpusIndex::filter_candidate_scope(const CandidateScope& scope,
                                                           const Filter* filter) const {
  if (auto ok = validate_candidate_scope(scope); !ok) return std::unexpected(std::move(ok.error()));
  // Without a filter the scope is returned as given, after only the staleness check.
  if (filter == nullptr) return scope;

  std::vector<std::uint64_t> kept;
  std::optional<TallowbridgeError> error;
  // Stops at the first member that is not live or that the filter cannot evaluate. Members are
  // visited in ascending order, so kept is already sorted as from_sorted_ids needs.
  for_each_member_until(scope, [&](std::uint64_t id) {
    auto chunk = live_chunk(id);
    if (!chunk) {
      error.emplace(std::move(chunk.error()));
      return false;
    }
    auto matched = filter->matches((*chunk)->metadata);
    if (!matched) {
      error.emplace(std::move(matched.error()));
      return false;
    }
    if (*matched) kept.push_back(id);
    return true;
  });
  if (error) return std::unexpected(std::move(*error));
  return CandidateScope::from_sorted_ids(corpus_id_.str(), generation_, kept,
                                         chunk_offsets_length_);
}

Result<std::vector<ChunkIdentity>> CorpusIndex::candidate_scope_identities(
    const CandidateScope& scope) const {
  if (auto ok = validate_candidate_scope(scope); !ok) return std::unexpected(std::move(ok.error()));

  std::vector<ChunkIdentity> identities;
  std::optional<TallowbridgeError> error;
  for_each_member_until(scope, [&](std::uint64_t id) {
    auto chunk = live_chunk(id);
    if (!chunk) {
      error.emplace(std::move(chunk.error()));
      return false;
    }
    // Each member must have a reverse entry, whose identity must name the chunk's own record, map
    // back to this chunk id, and name a record still in the store.
    const IdentityEntry* entry = identities_by_chunk_.get(id);
    if (entry == nullptr) {
      error.emplace(errors::InvalidCandidateScopeChunk{id, std::string(kIdentityUnavailable)});
      return false;
    }
    // A reverse entry always points at the forward entry holding its
    // identity, so the forward lookup is the entry's own chunk id.
    const ChunkIdentity& identity = entry->first;
    if (identity.record_id.view() != (*chunk)->document_id || entry->second != id ||
        record_store_.get(identity.record_id) == nullptr) {
      error.emplace(errors::InvalidCandidateScopeChunk{id, std::string(kIdentityInconsistent)});
      return false;
    }
    identities.push_back(identity);
    return true;
  });
  if (error) return std::unexpected(std::move(*error));
  // The result is sorted and free of duplicates, not in member order.
  std::sort(identities.begin(), identities.end());
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
  return identities;
}

// ---------------------------------------------------------------- corpus payload

Result<std::string> CorpusIndex::snapshot_bytes() const {
  // A snapshot is produced only from a corpus that passes validate and whose metadata holds no
  // non-finite Float.
  if (auto ok = validate(); !ok) return std::unexpected(std::move(ok.error()));
  if (auto problem = unencodable_metadata(chunks_)) {
    return index_format("could not encode canonical corpus snapshot: " + *problem);
  }

  JsonWriter w;
  w.begin_object();
  // Members are written in the order corpus_id, generation, record_store, chunk_identities,
  // chunks, next_chunk_id, the same order decode_corpus names them.
  w.key("corpus_id");
  write_json(w, corpus_id_);
  w.key("generation");
  w.u64(generation_);
  w.key("record_store");
  write_json(w, record_store_);
  w.key("chunk_identities");
  w.begin_array();
  // Each identity is written as a two-element array of the identity and its chunk id, in the map's
  // iteration order.
  for (const auto& [identity, id] : chunk_identities_) {
    w.begin_array();
    write_json(w, identity);
    w.u64(id);
    w.end_array();
  }
  w.end_array();
  w.key("chunks");
  w.begin_array();
  for (const StoredChunk& chunk : chunks_) write_json(w, chunk);
  w.end_array();
  w.key("next_chunk_id");
  w.u64(next_chunk_id_);
  w.end_object();
  return std::move(w).take();
}

namespace {

// The decoded parts a corpus is rebuilt from; next_chunk_id has no field because from_parts
// recomputes it.
struct DecodedCorpus {
  CorpusId corpus_id;
  GenerationId generation;
  RecordStore record_store;
  ChunkIdentityList identities;
  std::vector<StoredChunk> chunks;
};

JsonResult<DecodedCorpus> decode_corpus(std::string_view bytes) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "corpus_id", "generation", "record_store", "chunk_identities", "chunks", "next_chunk_id"};
  auto doc = JsonDocument::parse(bytes);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto members = json::struct_members(doc->root(), "struct PersistedCorpus", kNames);
  if (!members) return std::unexpected(std::move(members.error()));
  std::array<json::element, 6> e;
  // Every member is required, and e[i] holds the member named kNames[i], so the indexes below
  // follow the kNames order.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto found = json::required((*members)[i], kNames[i]);
    if (!found) return std::unexpected(std::move(found.error()));
    e[i] = *found;
  }

  auto corpus_id = read_identifier<CorpusId>(e[0]);
  if (!corpus_id) return std::unexpected(std::move(corpus_id.error()));
  auto generation = json::as_u64(e[1]);
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto store = read_record_store(e[2]);
  if (!store) return std::unexpected(std::move(store.error()));
  auto identities = read_chunk_identity_list(e[3]);
  if (!identities) return std::unexpected(std::move(identities.error()));
  auto array = json::as_array(e[4], "a list of stored chunks");
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<StoredChunk> chunks;
  chunks.reserve(array->size());
  for (json::element item : *array) {
    auto chunk = read_stored_chunk(item);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    chunks.push_back(std::move(*chunk));
  }
  // Required and type-checked, but recomputed from the chunks on load.
  auto next_chunk_id = json::as_u64(e[5]);
  if (!next_chunk_id) return std::unexpected(std::move(next_chunk_id.error()));

  return DecodedCorpus{std::move(*corpus_id), *generation, std::move(*store),
                       std::move(*identities), std::move(chunks)};
}

}  // namespace

// Decode errors are wrapped with a prefix into an index format error. Identities are inserted
// after from_parts has rebuilt the chunk offsets, and validate then checks that each one resolves
// to a live chunk of its record.
Result<CorpusIndex> CorpusIndex::from_snapshot_bytes(std::string_view bytes) {
  auto decoded = decode_corpus(bytes);
  if (!decoded) {
    return index_format("could not decode canonical corpus snapshot: " + decoded.error().message);
  }
  CorpusIndex corpus = from_parts(std::move(decoded->corpus_id), decoded->generation,
                                  std::move(decoded->record_store), std::move(decoded->chunks));
  for (auto& [identity, id] : decoded->identities) {
    if (!corpus.insert_chunk_identity(std::move(identity), id)) {
      // insert_chunk_identity leaves a refused identity unmoved, so it can still be formatted
      // here.
      return index_format("canonical corpus repeats chunk identity " + identity_text(identity));
    }
  }
  if (auto ok = corpus.validate(); !ok) return std::unexpected(std::move(ok.error()));
  return corpus;
}

}  // namespace tallowbridge
