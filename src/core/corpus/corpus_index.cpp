/*
 * Keeps a corpus's chunks and canonical records together and answers lookups by chunk id, record
 * id and external chunk identity. Every document or record id is a number from the chunk table's
 * name pool. Per-name arrays hold each name's record, version and first live chunk, and next_live_
 * threads each document's live offsets in ascending order. Identity slots pair a record name with
 * a pooled chunk key and a chunk id; they are reached by a short per-record list, a hash index for
 * long lists, and identities_by_chunk_ in reverse. Loading runs start_load, then records, then
 * finish_load, then identities. Upserts, deletions that change something and compactions advance
 * generation_, which makes earlier candidate scopes stale.
 */
#include "core/corpus/corpus_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "core/base/json_reader.h"
#include "core/base/json_writer.h"
#include "core/corpus/canonical_json.h"
#include "core/corpus/written_records.h"

namespace tallowbridge {
namespace {

// Reasons attached to InvalidCandidateScopeChunk errors. The first two are for ids that resolve to
// no chunk or to a deleted one; the last two are for the identity checks in
// candidate_scope_identities.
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

// Used only in error messages: record r with key k reads r/k.
std::string identity_text(const ChunkIdentity& identity) {
  return identity.record_id.str() + "/" + identity.chunk_key.str();
}

// Calls f(id, chunk) for each member of the scope in ascending order, with
// the member's chunk from live(id) (CorpusIndex::live_chunk); f returns
// Status. The first failure, a member that is not live or f's, ends the walk
// and is returned.
template <class Live, class F>
Status for_each_live_member(const CandidateScope& scope, Live&& live, F&& f) {
  // A lookup failure is returned before f runs, so f only ever sees live chunks.
  auto visit = [&](std::uint64_t id) -> Status {
    TB_ASSIGN_OR_RETURN(const ChunkView chunk, live(id));
    return f(id, chunk);
  };
  if (!scope.uses_bitset()) {
    for (std::uint64_t id : scope.ids()) TB_TRY(visit(id));
    return {};
  }
  const auto& words = scope.words();
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::uint64_t bits = words[w];
    while (bits != 0) {
      // Bit b of word w stands for id w*64+b. Taking the lowest set bit first yields ids in
      // ascending order: words[1] = 0b1010 gives 65, then 67.
      const auto id =
          static_cast<std::uint64_t>(w) * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
      TB_TRY(visit(id));
      bits &= bits - 1;
    }
  }
  return {};
}

// Grows a vector's capacity geometrically so that repeated appends stay
// amortised, allocating before any element is changed.
template <class Column>
void reserve_for_append(Column& v, std::size_t extra) {
  const std::size_t needed = v.size() + extra;
  // Capacity 8 holding 8 with 3 extra reserves max(11, 16) = 16.
  if (needed > v.capacity()) v.reserve(std::max(needed, v.capacity() * 2));
}

// The first chunk metadata value that JSON cannot carry, as a message.
std::optional<std::string> unencodable_metadata(const ChunkTable& chunks) {
  // Deleted chunks are checked too, since the snapshot writes every row of the table.
  for (std::uint64_t offset = 0; offset < chunks.size(); ++offset) {
    for (const auto& [key, value] : chunks.metadata(offset)) {
      const double* f = value.get_if<double>();
      // NaN and both infinities fail isfinite. Only the first such value in offset order is
      // reported.
      if (f != nullptr && !std::isfinite(*f)) {
        return "chunk " + std::to_string(chunks.chunk_id(offset)) + " metadata field '" + key +
               "' holds a non-finite Float, which JSON cannot represent";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- construction

CorpusIndex::CorpusIndex(CorpusId corpus_id)
    : corpus_id_(corpus_id), record_store_corpus_id_(std::move(corpus_id)) {}

CorpusIndex CorpusIndex::from_parts(CorpusId corpus_id, GenerationId generation,
                                    RecordStore record_store, std::vector<StoredChunk> chunks) {
  return from_parts(std::move(corpus_id), generation, std::move(record_store),
                    ChunkTable::from_chunks(std::move(chunks)));
}

CorpusIndex CorpusIndex::from_parts(CorpusId corpus_id, GenerationId generation,
                                    RecordStore record_store, ChunkTable chunks) {
  CorpusIndex corpus = start_load(std::move(corpus_id), generation, std::move(chunks));
  corpus.record_store_corpus_id_ = std::move(record_store.corpus_id);
  // A store that fails validation is still loaded. Its error is kept and returned by validate(),
  // so building the corpus here never fails.
  if (auto ok = record_store.validate(); !ok) corpus.records_error_ = std::move(ok.error());
  // Records are stored under their keys; a key that differs from the
  // embedded id has already failed validation above.
  while (!record_store.records.empty()) {
    // Extracting each node moves its record out without copying and shrinks the store as the loop
    // goes, which is what ends the loop.
    auto node = record_store.records.extract(record_store.records.begin());
    // The record's key becomes a name in the same pool as document ids, so a record and its
    // document share one number.
    const std::uint32_t name = corpus.chunks_.names().intern(node.key().view());
    corpus.store_record(name, std::move(node.mapped()));
  }
  // finish_load derives offsets, versions and live lists from the chunks; until it runs, no chunk
  // id resolves.
  corpus.finish_load();
  return corpus;
}

CorpusIndex CorpusIndex::start_load(CorpusId corpus_id, GenerationId generation,
                                    ChunkTable chunks) {
  // The constructor gives both corpus ids the same value; the callers that load a record store
  // overwrite the record store's afterwards.
  CorpusIndex corpus(std::move(corpus_id));
  corpus.generation_ = generation;
  corpus.chunks_ = std::move(chunks);
  return corpus;
}

bool CorpusIndex::load_record(Record&& record) {
  const std::uint32_t name = chunks_.names().intern(record.id.view());
  // A name that already holds a record is left as it is, and false is returned.
  if (has_record(name)) return false;
  store_record(name, std::move(record));
  return true;
}

// Must follow the last load_record. chunk_offsets_ stays as constructed from start_load until
// here.
void CorpusIndex::finish_load() { rebuild_offsets_and_versions(); }

bool CorpusIndex::insert_chunk_identity(ChunkIdentity&& identity, std::uint64_t chunk_id) {
  return insert_chunk_identity(identity.record_id.view(), identity.chunk_key.str(), chunk_id);
}

bool CorpusIndex::insert_chunk_identity(std::string_view record_id, const std::string& chunk_key,
                                        std::uint64_t chunk_id) {
  // Interning a name changes nothing observable, so the record's name is
  // interned before the check.
  const std::uint32_t record = chunks_.names().intern(record_id);
  // keys_.find adds no key, so a duplicate is detected without touching reference counts. A key
  // that was never pooled cannot be a duplicate.
  const std::uint32_t existing_key = keys_.find(chunk_key);
  if (existing_key != kNoEntry && find_identity(record, existing_key) != kNoEntry) {
    return false;
  }
  // acquire_copy adds a reference even when the key is already pooled; remove_identities_of gives
  // it back.
  const std::uint32_t key = keys_.acquire_copy(chunk_key);
  // If another slot already claimed this chunk id, its reverse entry is overwritten. validate
  // reports two identities on one chunk id.
  identities_by_chunk_.set(chunk_id, add_identity(record, key, chunk_id));
  return true;
}

// ---------------------------------------------------------------- per-name state

CorpusIndex::NameState& CorpusIndex::state_of(std::uint32_t name) {
  if (name >= states_.size()) {
    if (name >= states_.capacity()) {
      // Reserving ahead keeps the three per-name arrays growing geometrically together. With 4
      // names, name 9 reserves max(10, 8) = 10; with 8 names, name 8 reserves 16.
      const std::size_t capacity = std::max<std::size_t>(name + 1, states_.size() * 2);
      states_.reserve(capacity);
      versions_.reserve(capacity);
      first_live_.reserve(capacity);
    }
    // All three arrays take the same length, so any name below states_.size() is valid in each.
    // New names start at version 0 with no live chunk.
    states_.resize(name + 1);
    versions_.resize(name + 1, 0);
    first_live_.resize(name + 1, kNone);
  }
  return states_[name];
}

void CorpusIndex::mark_document(std::uint32_t name) {
  // One bit per name: name 70 is bit 6 of word 1, and the bitmap grows just enough words to cover
  // it.
  if (name >= document_bits_.size() * 64) document_bits_.resize(name / 64 + 1, 0);
  document_bits_[name >> 6] |= std::uint64_t{1} << (name & 63);
}

Record CorpusIndex::record_of(std::uint32_t name) const {
  const NameState& s = states_[name];
  std::optional<std::string> content;
  // Empty content is kept as kEmptyContent with no slot in contents_, so only non-empty texts take
  // storage. kNoEntry means the record has no content at all.
  if (s.content == kEmptyContent) {
    content.emplace();
  } else if (s.content != kNoEntry) {
    content.emplace(contents_[s.content]);
  }
  return Record{RecordId::unchecked(std::string(chunks_.names().view(name))),
                RecordType::unchecked(types_.get(s.type)), fields_.get(s.fields),
                std::move(content)};
}

void CorpusIndex::store_record(std::uint32_t name, Record&& record) {
  state_of(name);
  // Replacing a record first releases the old one's pool references and content slot, so
  // record_count_ counts each name once.
  if (has_record(name)) {
    drop_record(name);
  }
  NameState& s = states_[name];
  // Types and fields are pooled, so records with the same type or equal fields share one stored
  // value.
  s.type = types_.acquire_copy(record.record_type.str());
  s.fields = fields_.acquire(std::move(record.fields));
  if (!record.content) {
    s.content = kNoEntry;
  } else if (record.content->empty()) {
    s.content = kEmptyContent;
  } else if (!free_contents_.empty()) {
    s.content = free_contents_.back();
    free_contents_.pop_back();
    contents_[s.content] = std::move(*record.content);
  } else {
    s.content = static_cast<std::uint32_t>(contents_.size());
    contents_.push_back(std::move(*record.content));
  }
  ++record_count_;
}

void CorpusIndex::drop_record(std::uint32_t name) {
  NameState& s = states_[name];
  // Releasing the fields pool's entry 0, the empty default, does nothing.
  types_.release(s.type);
  fields_.release(s.fields);
  if (s.content != kNoEntry && s.content != kEmptyContent) {
    contents_[s.content] = std::string();
    free_contents_.push_back(s.content);
  }
  // The name goes back to holding no record; its version, live list and identities are left alone.
  s.type = kNoEntry;
  s.fields = 0;
  s.content = kNoEntry;
  --record_count_;
}

// ---------------------------------------------------------------- identities

std::uint64_t CorpusIndex::identity_hash(std::uint32_t record, std::uint32_t key) const {
  // Packs record into the high 32 bits and key into the low ones before mixing: record 2 with key
  // 5 packs to 0x0000000200000005.
  return detail::mix_hash((static_cast<std::uint64_t>(record) << 32) | key);
}

std::uint32_t CorpusIndex::identity_run(std::uint32_t record) const {
  std::uint32_t length = 0;
  if (record >= states_.size()) return 0;
  // Stops one past kListedIdentities. A result above that limit therefore only says the list is
  // longer than lookups walk, not how long it is.
  for (std::uint32_t slot = states_[record].first_identity;
       slot != kNoEntry && length <= kListedIdentities; slot = identities_[slot].next) {
    ++length;
  }
  return length;
}

void CorpusIndex::index_identity(std::uint32_t slot) {
  // The lambda gives the hash of any stored entry from its slot's record and key, so the index can
  // obtain it without storing it.
  identity_index_.insert(
      identity_hash(identities_[slot].record, identities_[slot].key), slot,
      [&](std::uint32_t e) { return identity_hash(identities_[e].record, identities_[e].key); });
}

std::uint32_t CorpusIndex::find_identity(std::uint32_t record, std::uint32_t key) const {
  if (record >= states_.size()) return kNoEntry;
  std::uint32_t slot = states_[record].first_identity;
  for (std::uint32_t steps = 0; slot != kNoEntry; ++steps, slot = identities_[slot].next) {
    if (steps == kListedIdentities) {
      // A longer list: every identity of the record is in the index.
      return identity_index_.find(identity_hash(record, key), [&](std::uint32_t e) {
        return identities_[e].record == record && identities_[e].key == key;
      });
    }
    // The record is fixed by whose list is walked, so only the key is compared on the short path.
    if (identities_[slot].key == key) return slot;
  }
  return kNoEntry;
}

std::uint32_t CorpusIndex::add_identity(std::uint32_t record, std::uint32_t key,
                                        std::uint64_t chunk_id) {
  std::uint32_t slot;
  // Slots freed by remove_identities_of are reused before identities_ and identity_chunks_ grow;
  // the two stay the same length.
  if (!free_identities_.empty()) {
    slot = free_identities_.back();
    free_identities_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(identities_.size());
    identities_.push_back(IdentitySlot{});
    identity_chunks_.push_back(0);
  }
  // Measured before the new slot is linked in, so it tells whether this addition takes the list
  // past the limit.
  const std::uint32_t before = identity_run(record);
  NameState& owner = state_of(record);
  identities_[slot] = IdentitySlot{record, key, owner.first_identity};
  identity_chunks_.set(slot, chunk_id);
  owner.first_identity = slot;
  // With limit L, the identity that makes the list L+1 long indexes all L+1 slots. After that,
  // each addition indexes only itself, since the older slots are already in the index.
  if (before == kListedIdentities) {
    // The list outgrows what lookups walk: index all of it.
    for (std::uint32_t s = slot; s != kNoEntry; s = identities_[s].next) index_identity(s);
  } else if (before > kListedIdentities) {
    index_identity(slot);
  }
  ++identity_count_;
  return slot;
}

void CorpusIndex::remove_identities_of(std::uint32_t record) {
  if (record >= states_.size()) return;
  // Measured before the head is cleared, since identity_run walks from it. An indexed list has
  // every slot in the index, so each slot is erased from it below.
  const bool indexed = identity_run(record) > kListedIdentities;
  std::uint32_t slot = states_[record].first_identity;
  states_[record].first_identity = kNoEntry;
  while (slot != kNoEntry) {
    IdentitySlot& entry = identities_[slot];
    const std::uint64_t chunk_id = identity_chunks_.get(slot);
    // The reverse entry is dropped only if it still names this slot, so a chunk id that another
    // identity has since claimed keeps its mapping.
    if (identities_by_chunk_.get(chunk_id) == slot) identities_by_chunk_.erase(chunk_id);
    if (indexed) {
      identity_index_.erase(identity_hash(entry.record, entry.key), slot, [&](std::uint32_t e) {
        return identity_hash(identities_[e].record, identities_[e].key);
      });
    }
    // Each identity held one reference to its key, taken by acquire or acquire_copy.
    keys_.release(entry.key);
    const std::uint32_t next = entry.next;
    entry = IdentitySlot{};
    identity_chunks_.set(slot, 0);
    free_identities_.push_back(slot);
    --identity_count_;
    slot = next;
  }
}

ChunkIdentity CorpusIndex::identity_at(std::uint32_t slot) const {
  const IdentitySlot& entry = identities_[slot];
  return ChunkIdentity{RecordId::unchecked(std::string(chunks_.names().view(entry.record))),
                       ChunkKey::unchecked(keys_.get(entry.key))};
}

namespace {

// Sorts `items` by a text each has (its first key), then by `less` among
// items whose texts are equal. Items are compared first by the text's first
// 16 bytes packed big-endian into two numbers, which orders texts as those
// bytes do; the texts themselves are compared only on a tie, so most
// comparisons touch no text.
template <class TextOf, class Less>
void sort_by_text(std::vector<std::uint32_t>& items, TextOf&& text_of, Less&& less) {
  struct Keyed {
    std::uint64_t high;
    std::uint64_t low;
    std::uint32_t item;
  };
  auto pack = [](std::string_view text, std::size_t from) {
    // Big-endian packing makes numeric order match byte order. Bytes past the text's end count as
    // 0, so "ab" packs to 0x6162000000000000 and 0.
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t at = from + i;
      const std::uint64_t byte = at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
      key |= byte << (56 - 8 * i);
    }
    return key;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (std::uint32_t item : items) {
    const std::string_view text = text_of(item);
    keyed.push_back(Keyed{pack(text, 0), pack(text, 8), item});
  }
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    // Reached when the first 16 bytes agree. That covers texts that differ only after byte 16, and
    // a text that is another followed by zero bytes.
    const std::string_view x = text_of(a.item);
    const std::string_view y = text_of(b.item);
    if (x != y) return x < y;
    // std::sort is not stable, so items with equal texts for which less is false both ways end in
    // no fixed order.
    return less(a.item, b.item);
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) items[i] = keyed[i].item;
}

}  // namespace

std::vector<std::uint32_t> CorpusIndex::sorted_identity_slots() const {
  std::vector<std::uint32_t> slots;
  slots.reserve(identity_count_);
  for (std::uint32_t s = 0; s < identities_.size(); ++s) {
    if (identities_[s].record != kNoEntry) slots.push_back(s);
  }
  const detail::NamePool& names = chunks_.names();
  // Orders identities by record id text and, within one record, by chunk key text, so the output
  // does not depend on slot numbers.
  sort_by_text(
      slots, [&](std::uint32_t slot) { return names.view(identities_[slot].record); },
      [&](std::uint32_t a, std::uint32_t b) {
        return std::string_view(keys_.get(identities_[a].key)) <
               std::string_view(keys_.get(identities_[b].key));
      });
  return slots;
}

void CorpusIndex::write_chunk_identities_json(JsonWriter& w) const {
  const detail::NamePool& names = chunks_.names();
  w.begin_array();
  for (const std::uint32_t s : sorted_identity_slots()) {
    const IdentitySlot& slot = identities_[s];
    // Each identity is written as a two-element array: an object with record_id and chunk_key,
    // then the chunk id.
    w.begin_array();
    w.begin_object();
    w.key("record_id");
    w.string(names.view(slot.record));
    w.key("chunk_key");
    w.string(keys_.get(slot.key));
    w.end_object();
    w.u64(identity_chunks_.get(s));
    w.end_array();
  }
  w.end_array();
}

ChunkIdentityList CorpusIndex::chunk_identities() const {
  ChunkIdentityList out;
  const std::vector<std::uint32_t> slots = sorted_identity_slots();
  out.reserve(slots.size());
  for (std::uint32_t s : slots) out.emplace_back(identity_at(s), identity_chunks_.get(s));
  return out;
}

void CorpusIndex::remove_chunk_identities_for_record(std::string_view record_id) {
  // Uses find rather than intern, so an unknown record id adds no name.
  const std::uint32_t name = chunks_.names().find(record_id);
  if (name != kNoEntry) remove_identities_of(name);
}

// ---------------------------------------------------------------- changes

Result<std::vector<std::uint64_t>> CorpusIndex::upsert(Record record,
                                                       std::vector<CorpusChunkInput> chunks,
                                                       const MetadataMap& projected_metadata) {
  TB_ASSIGN_OR_RETURN(auto outcome,
                      upsert_tracked(std::move(record), std::move(chunks), projected_metadata));
  return std::move(outcome.chunk_ids);
}

Result<CorpusUpsert> CorpusIndex::upsert_tracked(Record record,
                                                 std::vector<CorpusChunkInput> chunks,
                                                 const MetadataMap& projected_metadata) {
  TB_TRY(record.validate());
  // Key uniqueness is checked before anything changes. The set holds views into the inputs, which
  // outlive it, and a single chunk skips the set.
  if (chunks.size() > 1) {
    std::unordered_set<std::string_view> keys;
    keys.reserve(chunks.size());
    for (const CorpusChunkInput& input : chunks) {
      if (!keys.insert(input.key.view()).second) {
        return fail(errors::InvalidIdentifier{ChunkKey::label, input.key.str(),
                                              "must be unique within one record generation"});
      }
    }
  }

  // Ids are never handed out twice: the new chunks need n ids from
  // next_chunk_id on, all below the largest value.
  const std::size_t n = chunks.size();
  // Written so nothing overflows: min keeps the subtraction from wrapping when next_chunk_id_ is
  // past kLastChunkId. With next_chunk_id_ = kLastChunkId - 3, three chunks fit, using ids up to
  // kLastChunkId - 1, and four fail.
  if (n > kLastChunkId - std::min(next_chunk_id_, kLastChunkId)) {
    return index_format("no chunk ID is left for " + std::to_string(n) +
                        " new chunks: the next chunk ID is " + std::to_string(next_chunk_id_) +
                        " and the last one is " + std::to_string(kLastChunkId - 1) +
                        "; rebuild the index to renumber its chunks");
  }

  // Nothing below fails. Reserve room first, so that the corpus is changed
  // only by appends.
  for (CorpusChunkInput& input : chunks) {
    // The chunk's own entries win over the projected ones.
    for (const auto& [key, value] : projected_metadata) input.metadata.try_emplace(key, value);
  }
  chunks_.reserve_for_append(n);
  reserve_for_append(next_live_, n);
  CorpusUpsert outcome;
  outcome.chunk_ids.reserve(n);

  const std::uint32_t name = chunks_.names().intern(record.id.view());
  state_of(name);
  // Marked as a document even when chunks is empty.
  mark_document(name);
  // Saturating, so a version already at the largest value stays there instead of wrapping to 0.
  const std::uint64_t version = saturating_add(versions_.get(name), 1);

  // The old live chunks are retired and the record's identities dropped before appending. The new
  // chunks then start a fresh live list, and the record keeps only the new identities.
  outcome.retired_offsets = retire_live_chunks(name);
  remove_identities_of(name);

  outcome.first_offset = chunks_.size();
  std::uint64_t previous = kNone;
  for (std::size_t i = 0; i < n; ++i) {
    // Ids are consecutive from next_chunk_id_, and the check above keeps each one below
    // kLastChunkId.
    const std::uint64_t id = next_chunk_id_;
    next_chunk_id_ = saturating_add(next_chunk_id_, 1);
    const std::uint64_t offset = chunks_.size();

    CorpusChunkInput& input = chunks[i];
    chunks_.append(id, name, input.text, std::move(input.metadata), false, version);
    next_live_.push_back(kNone);
    set_offset(id, offset);

    const std::uint32_t key = keys_.acquire(std::string(input.key.view()));
    identities_by_chunk_.set(id, add_identity(name, key, id));
    active_.insert(offset);
    // The list is linked in append order, which is ascending offset order, matching what
    // relink_live_lists builds.
    if (previous == kNone) {
      first_live_.set(name, offset);
    } else {
      next_live_.set(previous, offset);
    }
    previous = offset;
    outcome.chunk_ids.push_back(id);
  }

  versions_.set(name, version);
  // Replaces any previous record of this name.
  store_record(name, std::move(record));
  // A new generation makes every scope taken before this upsert stale.
  generation_ = saturating_add(generation_, 1);
  return outcome;
}

std::vector<std::uint64_t> CorpusIndex::retire_live_chunks(std::uint32_t name) {
  std::vector<std::uint64_t> retired;
  // Offsets come out ascending, the order the live list is threaded in; each is marked deleted and
  // unlinked.
  for (std::uint64_t offset = first_live_.get(name); offset != kNone;) {
    chunks_.set_deleted(offset);
    active_.erase(offset);
    retired.push_back(offset);
    const std::uint64_t next = next_live_.get(offset);
    next_live_.set(offset, kNone);
    offset = next;
  }
  first_live_.set(name, kNone);
  return retired;
}

void CorpusIndex::set_offset(std::uint64_t chunk_id, std::uint64_t offset) {
  chunk_offsets_.set(chunk_id, offset);
  // Kept one past the largest id given an offset: setting id 41 makes it at least 42. It is the id
  // range passed to candidate scopes.
  chunk_offsets_length_ = std::max(chunk_offsets_length_, saturating_add(chunk_id, 1));
}

void CorpusIndex::rebuild_offsets_and_versions() {
  // Everything derived from the chunks is reset; records, names and identities are kept.
  chunk_offsets_.clear();
  chunk_offsets_length_ = 0;
  active_.clear();
  versions_.assign(states_.size(), 0);
  first_live_.assign(states_.size(), kNone);
  document_bits_.clear();
  next_chunk_id_ = 0;
  holds_last_chunk_id_ = false;
  next_live_.assign(chunks_.size(), kNone);

  for (std::uint64_t offset = 0; offset < chunks_.size(); ++offset) {
    const std::uint64_t id = chunks_.chunk_id(offset);
    if (id == kLastChunkId) holds_last_chunk_id_ = true;
    // next_chunk_id_ ends one past the largest id in the table, deleted or not, so new ids never
    // repeat a stored one.
    next_chunk_id_ = std::max(next_chunk_id_, saturating_add(id, 1));
    set_offset(id, offset);
    const std::uint32_t name = chunks_.document(offset);
    state_of(name);
    mark_document(name);
    // A document's version is the largest version among its chunks, deleted ones included.
    versions_.set(name, std::max(versions_.get(name), chunks_.version(offset)));
    if (!chunks_.deleted(offset)) active_.insert(offset);
  }
  relink_live_lists();
}

// Threads every document's live offsets, ascending, through next_live_.
void CorpusIndex::relink_live_lists() {
  first_live_.assign(states_.size(), kNone);
  // Walks offsets downward and pushes each live one onto its document's list, so lists come out
  // ascending. Live offsets 2, 5 and 7 give first 2, then 5, then 7.
  for (std::uint64_t offset = chunks_.size(); offset-- > 0;) {
    // Deleted rows leave every list and point nowhere.
    if (chunks_.deleted(offset)) {
      next_live_.set(offset, kNone);
      continue;
    }
    const std::uint32_t name = chunks_.document(offset);
    state_of(name);
    mark_document(name);
    next_live_.set(offset, first_live_.get(name));
    first_live_.set(name, offset);
  }
}

CorpusDeletion CorpusIndex::delete_document(std::string_view document_id,
                                            const RecordId* record_id) {
  CorpusDeletion outcome;
  const detail::NamePool& names = chunks_.names();
  // Chunks and record are looked up separately; an id that was never interned touches nothing.
  if (const std::uint32_t name = names.find(document_id); name != kNoEntry && has_document(name)) {
    outcome.retired_offsets = retire_live_chunks(name);
  }
  if (record_id != nullptr) {
    if (const std::uint32_t name = names.find(record_id->view()); name != kNoEntry) {
      if (has_record(name)) {
        drop_record(name);
        outcome.record_removed = true;
      }
      // Identities are removed even when the name holds no record.
      remove_identities_of(name);
    }
  }
  // The generation moves only when chunks were retired or a record was dropped; removing
  // identities alone does not move it.
  if (!outcome.retired_offsets.empty() || outcome.record_removed) {
    generation_ = saturating_add(generation_, 1);
  }
  return outcome;
}

// Plans a compaction without changing the index: kept chunk i gets offset i, and only kept chunks'
// ids are given offsets.
Result<CorpusCompaction> CorpusIndex::prepare_compaction() const {
  CorpusCompaction compaction;
  compaction.kept_offsets_ = active_.to_vector();
  const std::uint64_t n = compaction.kept_offsets_.size();
  compaction.next_live_.assign(n, kNone);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t old = compaction.kept_offsets_[i];
    // An active offset beyond the table ends the plan with an error before take_selection would be
    // asked to read it.
    if (old >= chunks_.size()) {
      return index_format("active chunk offset " + std::to_string(old) +
                          " is unavailable during compaction; reload the index from its last "
                          "saved snapshot before retrying");
    }
    const std::uint64_t id = chunks_.chunk_id(old);
    compaction.offsets_.set(id, i);
    compaction.offsets_length_ = std::max(compaction.offsets_length_, saturating_add(id, 1));
    compaction.active_.insert(i);
  }
  return compaction;
}

void CorpusIndex::commit_compaction(CorpusCompaction&& compaction) {
  // The kept offsets refer to the table as it was when the plan was made, and take_selection
  // leaves that table empty.
  chunks_ = std::move(chunks_).take_selection(compaction.kept_offsets_);
  chunk_offsets_ = std::move(compaction.offsets_);
  chunk_offsets_length_ = compaction.offsets_length_;
  active_ = std::move(compaction.active_);
  next_live_ = std::move(compaction.next_live_);
  relink_live_lists();
  generation_ = saturating_add(generation_, 1);
}

// ---------------------------------------------------------------- checks and lookups

Status CorpusIndex::validate() const {
  // Checks run in this order, and the first failure is returned: corpus ids, the record store's
  // own error, the last chunk id, then each identity in sorted order.
  if (record_store_corpus_id_ != corpus_id_) {
    return index_format("canonical record corpus does not match the index corpus");
  }
  if (records_error_) return std::unexpected(*records_error_);
  if (holds_last_chunk_id_) {
    return index_format("chunk ID " + std::to_string(kLastChunkId) +
                        " leaves no chunk ID for the next chunk");
  }

  std::unordered_set<std::uint64_t> seen;
  seen.reserve(identity_count_);
  // Each identity must have a distinct chunk id and an existing record. Its chunk must exist, be
  // live and belong to that record, and a reverse entry must name this slot.
  for (std::uint32_t slot : sorted_identity_slots()) {
    const IdentitySlot& entry = identities_[slot];
    const std::uint64_t id = identity_chunks_.get(slot);
    if (!seen.insert(id).second) {
      return index_format("multiple external chunk identities resolve to internal chunk ID " +
                          std::to_string(id));
    }
    if (!has_record(entry.record)) {
      return index_format("chunk identity " + identity_text(identity_at(slot)) +
                          " references a missing canonical record");
    }
    const auto offset = offset_of(id);
    if (!offset || *offset >= chunks_.size()) {
      return index_format("chunk identity " + identity_text(identity_at(slot)) +
                          " references unavailable internal chunk ID " + std::to_string(id));
    }
    if (chunks_.deleted(*offset) || chunks_.document(*offset) != entry.record) {
      return index_format("chunk identity " + identity_text(identity_at(slot)) +
                          " does not resolve to its active canonical record");
    }
    if (identities_by_chunk_.get(id) != slot) {
      return index_format("reverse identity mapping is missing for internal chunk ID " +
                          std::to_string(id));
    }
  }
  // Together with the per-slot checks, equal counts mean no reverse entry lacks a forward
  // identity.
  if (identity_count_ != identities_by_chunk_.count()) {
    return index_format("forward and reverse chunk identity mapping sizes differ");
  }
  return {};
}

std::optional<std::uint64_t> CorpusIndex::chunk_id_for_identity(
    const ChunkIdentity& identity) const {
  // Names and keys are only looked up, so a query never adds to either pool.
  const std::uint32_t record = chunks_.names().find(identity.record_id.view());
  if (record == kNoEntry) return std::nullopt;
  const std::uint32_t key = keys_.find(identity.chunk_key.str());
  if (key == kNoEntry) return std::nullopt;
  const std::uint32_t slot = find_identity(record, key);
  if (slot == kNoEntry) return std::nullopt;
  return identity_chunks_.get(slot);
}

std::vector<std::uint32_t> CorpusIndex::sorted_record_names() const {
  std::vector<std::uint32_t> names;
  names.reserve(record_count_);
  for (std::uint32_t name = 0; name < states_.size(); ++name) {
    if (has_record(name)) names.push_back(name);
  }
  const detail::NamePool& pool = chunks_.names();
  sort_by_text(
      names, [&](std::uint32_t name) { return pool.view(name); },
      [](std::uint32_t, std::uint32_t) { return false; });
  return names;
}

void CorpusIndex::write_record_store_json(JsonWriter& w) const {
  const detail::NamePool& names = chunks_.names();
  w.begin_object();
  w.key("corpus_id");
  write_json(w, record_store_corpus_id_);
  w.key("records");
  w.begin_object();
  for (const std::uint32_t name : sorted_record_names()) {
    const NameState& s = states_[name];
    const std::string_view id = names.view(name);
    w.key(id);
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("record_type");
    w.string(types_.get(s.type));
    w.key("fields");
    write_json(w, fields_.get(s.fields));
    w.key("content");
    // A missing content is written as null and kEmptyContent as an empty string, so the two stay
    // apart after a reload.
    if (s.content == kNoEntry) {
      w.null();
    } else {
      w.string(s.content == kEmptyContent ? std::string_view() : contents_[s.content]);
    }
    w.end_object();
  }
  w.end_object();
  w.end_object();
}

RecordStore CorpusIndex::record_store() const {
  RecordStore store{record_store_corpus_id_, {}};
  for_each_record([&](Record record) {
    RecordId key = record.id;
    store.records.emplace_hint(store.records.end(), std::move(key), std::move(record));
  });
  return store;
}

std::optional<Record> CorpusIndex::record(std::string_view record_id) const {
  const std::uint32_t name = chunks_.names().find(record_id);
  if (name == kNoEntry || !has_record(name)) return std::nullopt;
  return record_of(name);
}

std::optional<std::string_view> CorpusIndex::record_type_of(std::string_view record_id) const {
  const std::uint32_t name = chunks_.names().find(record_id);
  if (name == kNoEntry || !has_record(name)) return std::nullopt;
  return std::string_view(types_.get(states_[name].type));
}

std::uint64_t CorpusIndex::estimated_record_bytes() const {
  // Sums with saturation, so a huge corpus caps at the largest value. Shared type and field
  // entries are counted once per record that uses them.
  std::uint64_t total = record_store_corpus_id_.size();
  for (std::uint32_t name = 0; name < states_.size(); ++name) {
    if (!has_record(name)) continue;
    const NameState& s = states_[name];
    total = saturating_add(total, chunks_.names().view(name).size());
    total = saturating_add(total, types_.get(s.type).size());
    if (s.content != kNoEntry && s.content != kEmptyContent) {
      total = saturating_add(total, contents_[s.content].size());
    }
    for (const auto& [field, value] : fields_.get(s.fields)) {
      total = saturating_add(total, field.size());
      total = saturating_add(total, value.estimated_payload_bytes());
    }
  }
  return total;
}

std::vector<std::optional<Record>> CorpusIndex::hydrate_records(
    std::span<const RecordId> record_ids) const {
  std::vector<std::optional<Record>> out;
  out.reserve(record_ids.size());
  for (const RecordId& id : record_ids) out.push_back(record(id.view()));
  return out;
}

std::vector<std::optional<ChunkView>> CorpusIndex::hydrate_chunks(
    std::span<const std::uint64_t> chunk_ids) const {
  std::vector<std::optional<ChunkView>> out;
  out.reserve(chunk_ids.size());
  for (std::uint64_t id : chunk_ids) {
    auto chunk = this->chunk(id);
    // Deleted chunks come back as nullopt just as unknown ids do. The views stay valid only until
    // the table changes.
    if (chunk && !chunk->deleted) {
      out.push_back(chunk);
    } else {
      out.push_back(std::nullopt);
    }
  }
  return out;
}

std::optional<ChunkView> CorpusIndex::chunk(std::uint64_t chunk_id) const {
  const std::uint64_t offset = chunk_offsets_.get(chunk_id);
  // Deleted chunks are returned too; an offset at or past the table's end counts as absent.
  if (offset == kNone || offset >= chunks_.size()) return std::nullopt;
  return chunks_[offset];
}

std::optional<std::uint64_t> CorpusIndex::offset_of(std::uint64_t chunk_id) const {
  const std::uint64_t offset = chunk_offsets_.get(chunk_id);
  if (offset == kNone) return std::nullopt;
  return offset;
}

std::optional<ChunkIdentity> CorpusIndex::identity_for_chunk(std::uint64_t chunk_id) const {
  const std::uint32_t slot = identities_by_chunk_.get(chunk_id);
  if (slot == kNoEntry) return std::nullopt;
  return identity_at(slot);
}

std::optional<std::uint64_t> CorpusIndex::document_version(std::string_view document_id) const {
  const std::uint32_t name = chunks_.names().find(document_id);
  if (name == kNoEntry || !has_document(name)) return std::nullopt;
  return versions_.get(name);
}

// ---------------------------------------------------------------- candidate scopes

Status CorpusIndex::check_live(std::uint64_t chunk_id) const {
  const std::uint64_t offset = chunk_offsets_.get(chunk_id);
  if (offset == kNone || offset >= chunks_.size()) return scope_chunk(chunk_id, kUnavailable);
  if (chunks_.deleted(offset)) return scope_chunk(chunk_id, kSuperseded);
  return {};
}

Result<ChunkView> CorpusIndex::live_chunk(std::uint64_t chunk_id) const {
  auto chunk = this->chunk(chunk_id);
  if (!chunk) return scope_chunk(chunk_id, kUnavailable);
  if (chunk->deleted) return scope_chunk(chunk_id, kSuperseded);
  return *chunk;
}

Result<CandidateScope> CorpusIndex::candidate_scope(
    std::span<const std::uint64_t> chunk_ids) const {
  std::vector<std::uint64_t> ids(chunk_ids.begin(), chunk_ids.end());
  // Ids are copied, sorted if needed and deduplicated, so an id repeated in the input gives one
  // member.
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (std::uint64_t id : ids) {
    // Every id must be live; the first that is not fails the whole call.
    TB_TRY(check_live(id));
  }
  return CandidateScope::from_sorted_ids(corpus_id_.str(), generation_, ids, chunk_offsets_length_);
}

Status CorpusIndex::validate_candidate_scope(const CandidateScope& scope) const {
  // Any generation change since the scope was made makes it stale, even one that left the scope's
  // chunks alone.
  if (scope.corpus_id() != corpus_id_.view() || scope.generation() != generation_) {
    return fail(errors::StaleCandidateScope{corpus_id_.str(), generation_, scope.corpus_id(),
                                            scope.generation()});
  }
  return {};
}

Result<ChunkView> CorpusIndex::validate_candidate_scope_member(std::uint64_t chunk_id) const {
  return live_chunk(chunk_id);
}

Result<CandidateScope> CorpusIndex::filter_candidate_scope(const CandidateScope& scope,
                                                           const Filter* filter) const {
  TB_TRY(validate_candidate_scope(scope));
  // Without a filter the scope is returned as given, after the staleness check.
  if (filter == nullptr) return scope;

  std::vector<std::uint64_t> kept;
  TB_TRY(for_each_live_member(
      scope, [this](std::uint64_t id) { return live_chunk(id); },
      [&](std::uint64_t id, const ChunkView& chunk) -> Status {
        // A filter error ends the walk and is returned.
        TB_ASSIGN_OR_RETURN(const bool matched, filter->matches(chunk.metadata));
        if (matched) kept.push_back(id);
        return {};
      }));
  return CandidateScope::from_sorted_ids(corpus_id_.str(), generation_, kept,
                                         chunk_offsets_length_);
}

Result<std::vector<ChunkIdentity>> CorpusIndex::candidate_scope_identities(
    const CandidateScope& scope) const {
  TB_TRY(validate_candidate_scope(scope));

  std::vector<ChunkIdentity> identities;
  TB_TRY(for_each_live_member(
      scope, [this](std::uint64_t id) { return live_chunk(id); },
      [&](std::uint64_t id, const ChunkView& chunk) -> Status {
        const std::uint32_t slot = identities_by_chunk_.get(id);
        if (slot == kNoEntry) return scope_chunk(id, kIdentityUnavailable);
        // A reverse entry always points at the slot holding its identity, so
        // the forward lookup is the slot's own chunk id.
        const IdentitySlot& entry = identities_[slot];
        // The reverse slot must belong to the chunk's own document, point back to this chunk id
        // and have a record.
        if (chunks_.names().view(entry.record) != chunk.document_id ||
            identity_chunks_.get(slot) != id || !has_record(entry.record)) {
          return scope_chunk(id, kIdentityInconsistent);
        }
        identities.push_back(identity_at(slot));
        return {};
      }));
  // Sorted and deduplicated, so the result does not depend on member order.
  std::sort(identities.begin(), identities.end());
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
  return identities;
}

// ---------------------------------------------------------------- corpus payload

Result<std::string> CorpusIndex::snapshot_bytes() const {
  // A snapshot is written only for an index that passes validate and has no non-finite float in
  // chunk metadata.
  TB_TRY(validate());
  if (auto problem = unencodable_metadata(chunks_)) {
    return index_format("could not encode canonical corpus snapshot: " + *problem);
  }

  JsonWriter w;
  w.begin_object();
  w.key("corpus_id");
  write_json(w, corpus_id_);
  w.key("generation");
  w.u64(generation_);
  // The record store as write_json(record_store()) writes it, without
  // building one.
  w.key("record_store");
  write_record_store_json(w);
  w.key("chunk_identities");
  write_chunk_identities_json(w);
  w.key("chunks");
  w.begin_array();
  // Every row is written, deleted ones included, so offsets and versions are restored exactly on
  // reload.
  for (ChunkView chunk : chunks_) write_json(w, chunk);
  w.end_array();
  w.key("next_chunk_id");
  w.u64(next_chunk_id_);
  w.end_object();
  return std::move(w).take();
}

namespace {

// A record store object as the writer writes it: its records' keys strictly
// ascending, each the record's own id, each record valid. Such records need
// no map to be sorted, checked or found in. Anything else is `nullopt`, and
// the store is read the general way, which reports what it reports; a
// decoding error returned here is the one the general way meets first, as
// both read the corpus id, then the records in document order.
struct RecordsInOrder {
  CorpusId corpus_id;
  std::vector<Record> records;
};

struct DecodedCorpus {
  CorpusId corpus_id;
  GenerationId generation;
  // Either the records in ascending id order, each validated and stored
  // under its own id (`in_order`), or the record store as read.
  std::optional<RecordStore> record_store;
  std::optional<RecordsInOrder> in_order;
  ChunkIdentityList identities;
  std::vector<StoredChunk> chunks;
};

JsonResult<std::optional<RecordsInOrder>> read_records_in_order(json::element value) {
  static constexpr std::array<std::string_view, 2> kNames = {"corpus_id", "records"};
  TB_ASSIGN_OR_RETURN(auto m, json::struct_members(value, "struct RecordStore", kNames));
  // A missing member or one of the wrong type sends the store to the general reader, which reports
  // the problem itself.
  if (!m[0] || !m[1]) return std::nullopt;
  auto corpus_id = read_identifier<CorpusId>(*m[0]);
  auto records = m[1]->get_object();
  if (!corpus_id || records.error() != simdjson::SUCCESS) return std::nullopt;
  RecordsInOrder out{std::move(*corpus_id), {}};
  out.records.reserve(records.value_unsafe().size());
  std::string_view previous;
  for (auto member : records.value_unsafe()) {
    TB_ASSIGN_OR_RETURN(Record record, read_record(member.value));
    // Keys must rise strictly. A repeated or smaller key, a key that is not the record's id, or an
    // invalid record sends the store to the general reader.
    if ((!out.records.empty() && member.key <= previous) || member.key != record.id.view() ||
        !record.validate()) {
      return std::nullopt;
    }
    previous = member.key;
    out.records.push_back(std::move(record));
  }
  return out;
}

JsonResult<DecodedCorpus> decode_corpus(std::string_view bytes) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "corpus_id", "generation", "record_store", "chunk_identities", "chunks", "next_chunk_id"};
  TB_ASSIGN_OR_RETURN(auto doc, JsonDocument::parse(bytes));
  TB_ASSIGN_OR_RETURN(auto members,
                      json::struct_members(doc.root(), "struct PersistedCorpus", kNames));
  std::array<json::element, 6> e;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // Each of the six members is required; the first missing one is the error.
    TB_ASSIGN_OR_RETURN(auto found, json::required((members)[i], kNames[i]));
    e[i] = found;
  }

  TB_ASSIGN_OR_RETURN(auto corpus_id, read_identifier<CorpusId>(e[0]));
  TB_ASSIGN_OR_RETURN(auto generation, json::as_u64(e[1]));
  DecodedCorpus out{std::move(corpus_id), generation, std::nullopt, std::nullopt, {}, {}};
  // The ordered form is tried first; the record store is read into a map only when that form
  // declines.
  TB_ASSIGN_OR_RETURN(out.in_order, read_records_in_order(e[2]));
  if (!out.in_order) {
    TB_ASSIGN_OR_RETURN(out.record_store, read_record_store(e[2]));
  }
  TB_ASSIGN_OR_RETURN(auto identities, read_chunk_identity_list(e[3]));
  TB_ASSIGN_OR_RETURN(auto array, json::as_array(e[4], "a list of stored chunks"));
  std::vector<StoredChunk> chunks;
  chunks.reserve(array.size());
  for (json::element item : array) {
    TB_ASSIGN_OR_RETURN(auto chunk, read_stored_chunk(item));
    chunks.push_back(std::move(chunk));
  }
  // Required and type-checked, but recomputed from the chunks on load.
  TB_TRY(json::as_u64(e[5]));

  out.identities = std::move(identities);
  out.chunks = std::move(chunks);
  return out;
}

}  // namespace

Result<CorpusIndex> CorpusIndex::from_snapshot_bytes(std::string_view bytes) {
  // The form snapshot_bytes writes is read in one pass, without a document
  // tree; the reader declines anything else, which the general decoder
  // reads (and reports on) below.
  if (std::optional<CorpusIndex> written = read_written_corpus_snapshot(bytes)) {
    // The one-pass reader's result is still validated before use.
    TB_TRY(written->validate());
    return std::move(*written);
  }
  auto decoded = decode_corpus(bytes);
  if (!decoded) {
    return index_format("could not decode canonical corpus snapshot: " + decoded.error().message);
  }
  // Ordered records are loaded one by one after start_load. Any other store goes through
  // from_parts, which validates and stores it itself.
  CorpusIndex corpus =
      decoded->in_order
          ? start_load(std::move(decoded->corpus_id), decoded->generation,
                       ChunkTable::from_chunks(std::move(decoded->chunks)))
          : from_parts(std::move(decoded->corpus_id), decoded->generation,
                       std::move(*decoded->record_store), std::move(decoded->chunks));
  if (decoded->in_order) {
    // As from_parts stores a valid store: in key order, each under its id.
    corpus.set_record_store_corpus_id(std::move(decoded->in_order->corpus_id));
    // Keys were checked to be strictly ascending and the corpus starts with no records, so no
    // record is refused as a duplicate here.
    for (Record& record : decoded->in_order->records) corpus.load_record(std::move(record));
    decoded->in_order.reset();
    corpus.finish_load();
  }
  // Identities are inserted once chunks and records are in place; a repeated record and key pair
  // fails the load.
  for (auto& [identity, id] : decoded->identities) {
    if (!corpus.insert_chunk_identity(identity.record_id.view(), identity.chunk_key.str(), id)) {
      return index_format("canonical corpus repeats chunk identity " + identity_text(identity));
    }
  }
  // The final validate checks the identities against the loaded chunks and records.
  TB_TRY(corpus.validate());
  return corpus;
}

Result<std::vector<CorpusChunkInput>> content_chunk(const Record& record) {
  std::vector<CorpusChunkInput> chunks;
  // A record without content yields no chunks. With content, it yields one chunk keyed by the
  // record id with empty metadata, and an id that ChunkKey::create rejects fails the call.
  if (!record.content) return chunks;
  TB_ASSIGN_OR_RETURN(ChunkKey key, ChunkKey::create(record.id.str()));
  chunks.push_back(CorpusChunkInput{std::move(key), *record.content, MetadataMap{}});
  return chunks;
}

}  // namespace tallowbridge
