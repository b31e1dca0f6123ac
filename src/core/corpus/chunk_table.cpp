/*
 * Provides the exact hashes and equality tests that the intern pools rely on, the name pool's
 * lookups, and the chunk table's bulk building, appending and selection. A value's hash folds its
 * kind number with its payload through combine. A map's hash starts from the map's size and folds
 * in each key and value in iteration order. Equality walks both maps in lockstep, so it matches
 * only maps whose entries line up pair by pair. The chunk table keeps its columns in step, with
 * one cell per chunk in each, and take_selection moves both pools into the new table while
 * settling metadata reference counts.
 */
#include "core/corpus/chunk_table.h"

#include <algorithm>
#include <bit>
#include <functional>

#include "core/base/hashing.h"

namespace tallowbridge {
namespace detail {

std::uint64_t mix_hash(std::uint64_t x) noexcept { return mix64(x); }

std::uint64_t hash_text(std::string_view text) noexcept {
  // The std::hash result is passed through mix_hash, so text hashes get the same mixing as the
  // numbers folded by combine.
  return mix_hash(std::hash<std::string_view>{}(text));
}

namespace {

std::uint64_t combine(std::uint64_t seed, std::uint64_t value) noexcept {
  return mix64(hash_combine(seed, value));
}

std::uint64_t double_bits(double d) noexcept { return std::bit_cast<std::uint64_t>(d); }

// The kind number is folded first, so values of different kinds with the same payload bits, such
// as Integer 1 and Boolean true, are folded from different seeds.
std::uint64_t hash_metadata_value(const MetadataValue& value) noexcept {
  const auto kind = static_cast<std::uint64_t>(value.kind());
  switch (value.kind()) {
    case MetadataValue::Kind::String:
      return combine(kind, hash_text(*value.get_if<std::string>()));
    case MetadataValue::Kind::Integer:
      // Negative integers are hashed by their two's complement bits, so -1 folds as
      // 0xFFFFFFFFFFFFFFFF.
      return combine(kind, static_cast<std::uint64_t>(*value.get_if<std::int64_t>()));
    case MetadataValue::Kind::Float:
      return combine(kind, double_bits(*value.get_if<double>()));
    case MetadataValue::Kind::Boolean:
      return combine(kind, *value.get_if<bool>() ? 1 : 0);
    case MetadataValue::Kind::TimestampMillis:
      return combine(kind, static_cast<std::uint64_t>(value.get_if<TimestampMillis>()->millis));
  }
  // Reached only for a kind number outside the listed cases, which hashes as the bare kind.
  return kind;
}

bool same_metadata_value(const MetadataValue& a, const MetadataValue& b) noexcept {
  if (a.kind() != b.kind()) return false;
  // Kinds are equal here, so b also holds a double. Floats compare by bits so that equality agrees
  // with the bit-based hash; every other kind uses the value's own operator==.
  if (const double* x = a.get_if<double>())
    return double_bits(*x) == double_bits(*b.get_if<double>());
  return a == b;
}

std::uint64_t hash_record_value(const RecordValue& value) noexcept;

std::uint64_t hash_record_map(const RecordMap& map) noexcept {
  // Seeding with the size gives an empty map the hash 0 and starts maps of different lengths from
  // different seeds.
  std::uint64_t h = map.size();
  for (const auto& [key, value] : map)
    h = combine(combine(h, hash_text(key)), hash_record_value(value));
  return h;
}

std::uint64_t hash_record_value(const RecordValue& value) noexcept {
  const auto kind = static_cast<std::uint64_t>(value.kind());
  switch (value.kind()) {
    case RecordValue::Kind::Null:
      return combine(kind, 0);
    case RecordValue::Kind::Bool:
      return combine(kind, *value.get_if<bool>() ? 1 : 0);
    case RecordValue::Kind::I64:
      return combine(kind, static_cast<std::uint64_t>(*value.get_if<std::int64_t>()));
    case RecordValue::Kind::F64:
      return combine(kind, double_bits(*value.get_if<double>()));
    case RecordValue::Kind::String:
      return combine(kind, hash_text(*value.get_if<std::string>()));
    case RecordValue::Kind::List: {
      std::uint64_t h = combine(kind, value.get_if<RecordList>()->size());
      for (const RecordValue& item : *value.get_if<RecordList>())
        h = combine(h, hash_record_value(item));
      return h;
    }
    case RecordValue::Kind::Map:
      return combine(kind, hash_record_map(*value.get_if<RecordMap>()));
  }
  return kind;
}

bool same_record_value(const RecordValue& a, const RecordValue& b) noexcept;

bool same_record_map(const RecordMap& a, const RecordMap& b) noexcept {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !same_record_value(i->second, j->second)) return false;
  }
  return true;
}

bool same_record_value(const RecordValue& a, const RecordValue& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case RecordValue::Kind::Null:
      return true;
    case RecordValue::Kind::Bool:
      return *a.get_if<bool>() == *b.get_if<bool>();
    case RecordValue::Kind::I64:
      return *a.get_if<std::int64_t>() == *b.get_if<std::int64_t>();
    case RecordValue::Kind::F64:
      return double_bits(*a.get_if<double>()) == double_bits(*b.get_if<double>());
    case RecordValue::Kind::String:
      return *a.get_if<std::string>() == *b.get_if<std::string>();
    case RecordValue::Kind::List: {
      const RecordList& x = *a.get_if<RecordList>();
      const RecordList& y = *b.get_if<RecordList>();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_record_value);
    }
    case RecordValue::Kind::Map:
      return same_record_map(*a.get_if<RecordMap>(), *b.get_if<RecordMap>());
  }
  return false;
}

}  // namespace

std::uint64_t hash_metadata(const MetadataMap& metadata) noexcept {
  std::uint64_t h = metadata.size();
  for (const auto& [key, value] : metadata) {
    h = combine(combine(h, hash_text(key)), hash_metadata_value(value));
  }
  return h;
}

bool same_metadata(const MetadataMap& a, const MetadataMap& b) noexcept {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !same_metadata_value(i->second, j->second)) return false;
  }
  return true;
}

std::uint64_t hash_record_fields(const RecordFields& fields) noexcept {
  return hash_record_map(fields);
}

bool same_record_fields(const RecordFields& a, const RecordFields& b) noexcept {
  return same_record_map(a, b);
}

// ---------------------------------------------------------------- names

// The index keeps 4 bytes per slot (names are the corpus's most numerous
// keys), so probes compare texts and growth hashes them again.
std::uint32_t NamePool::find(std::string_view name) const {
  // The lambda confirms each candidate by comparing its stored text, so two names whose hashes
  // collide still resolve to their own ids.
  return index_.find(hash_text(name), [&](std::uint32_t id) { return view(id) == name; });
}

std::uint32_t NamePool::intern(std::string_view name) {
  // The hash is computed once and reused for both the probe and the insert.
  const std::uint64_t hash = hash_text(name);
  std::uint32_t id = index_.find(hash, [&](std::uint32_t e) { return view(e) == name; });
  if (id != kNoEntry) return id;
  // Ids are dense: the next id is the count of names so far, so the fourth distinct name gets 3.
  // The text is stored before the index learns of the id, so later probes can read it.
  id = size();
  names_.push_back(name);
  index_.insert(hash, id);
  return id;
}

}  // namespace detail

// ---------------------------------------------------------------- chunk table

namespace {

template <class Column>
void grow_for(Column& v, std::size_t extra) {
  const std::size_t needed = v.size() + extra;
  // Grows to at least double the capacity: with size 10, capacity 10 and extra 1 it reserves 20,
  // not 11, so appending one at a time stays amortised.
  if (needed > v.capacity()) v.reserve(std::max(needed, v.capacity() * 2));
}

}  // namespace

ChunkTable ChunkTable::from_chunks(std::vector<StoredChunk> chunks) {
  ChunkTable table;
  table.reserve_for_append(chunks.size());
  for (StoredChunk& chunk : chunks) {
    // Each document id is interned, so all chunks of one document share one name number.
    const std::uint32_t document = table.names_.intern(chunk.document_id);
    table.append(chunk.chunk_id, document, chunk.text, std::move(chunk.metadata), chunk.deleted,
                 chunk.version);
    // Resetting the input chunk frees its strings right after they are copied, instead of all at
    // the end.
    chunk = StoredChunk{};
  }
  return table;
}

void ChunkTable::append(std::uint64_t chunk_id, std::uint32_t document, std::string_view text,
                        MetadataMap metadata, bool deleted, std::uint64_t version) {
  ids_.push_back(chunk_id);
  documents_.push_back(document);
  // An empty map takes pool entry 0, the pool's permanent default, so it needs no lookup and holds
  // no reference. Any other map shares the entry of an equal map already stored.
  metadata_.push_back(metadata.empty() ? 0 : metadata_pool_.acquire(std::move(metadata)));
  texts_.push_back(text);
  versions_.push_back(version);
  deleted_.push_back(deleted ? 1 : 0);
}

void ChunkTable::reserve_for_append(std::size_t extra) {
  grow_for(ids_, extra);
  grow_for(documents_, extra);
  grow_for(metadata_, extra);
  texts_.reserve_for_append(extra);
  grow_for(versions_, extra);
  grow_for(deleted_, extra);
}

ChunkTable ChunkTable::take_selection(std::span<const std::uint64_t> offsets) && {
  ChunkTable out;
  // The pools move over whole, so name ids and metadata entry numbers stay valid in the new table.
  out.names_ = std::move(names_);
  out.metadata_pool_ = std::move(metadata_pool_);
  const std::size_t n = offsets.size();
  out.ids_.reserve(n);
  out.documents_.reserve(n);
  out.metadata_.reserve(n);
  out.versions_.reserve(n);
  out.deleted_.reserve(n);
  std::uint64_t bytes = 0;
  // Summing the selected texts first lets the byte buffer be allocated once.
  for (std::uint64_t o : offsets) bytes += text(o).size();
  out.texts_.reserve(n, bytes);
  // Records which source rows have already been copied; each source row holds one metadata
  // reference.
  std::vector<std::uint8_t> kept(size(), 0);
  for (std::uint64_t o : offsets) {
    out.ids_.push_back(ids_.get(o));
    out.documents_.push_back(documents_[o]);
    out.metadata_.push_back(metadata_[o]);
    out.texts_.push_back(text(o));
    out.versions_.push_back(versions_.get(o));
    out.deleted_.push_back(deleted_[o]);
    // The first copy of a row takes over that row's reference, and each further copy of the same
    // offset adds one.
    if (kept[o] != 0) out.metadata_pool_.add_ref(metadata_[o]);
    kept[o] = 1;
  }
  for (std::uint64_t o = 0; o < size(); ++o) {
    // Rows never selected give their reference back, so metadata used only by dropped chunks
    // leaves the pool. Entry 0 ignores the release.
    if (kept[o] == 0) out.metadata_pool_.release(metadata_[o]);
  }
  *this = ChunkTable();
  return out;
}

std::vector<StoredChunk> ChunkTable::to_vector() const {
  std::vector<StoredChunk> out;
  out.reserve(size());
  for (ChunkView chunk : *this) out.push_back(chunk.to_stored());
  return out;
}

bool operator==(const ChunkTable& a, const ChunkTable& b) {
  if (a.size() != b.size()) return false;
  for (std::uint64_t o = 0; o < a.size(); ++o) {
    // Chunks compare by value, by document id text and metadata maps rather than by name ids or
    // pool entries. Tables that interned names in different orders can therefore still be equal.
    if (!(a[o] == b[o])) return false;
  }
  return true;
}

}  // namespace tallowbridge
