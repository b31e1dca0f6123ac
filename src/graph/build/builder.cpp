/*
 * Turns a corpus and a validated schema into GraphStorageParts through one Builder whose run()
 * calls its steps in a fixed order, each reading tables the earlier ones filled. The record pass
 * gives each record an index and collects its references and queryable values. Node placement
 * turns those indexes into ordinals grouped by node type. The relationship and chunk steps emit
 * edges keyed by ordinals, which are then sorted into per-relationship ranges; the property index
 * and the chunk projections are grouped the same way, as sorted values with end offsets. The first
 * failing step's error is the result.
 */
#include "graph/build/builder.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/records/record_store.h"
#include "core/records/types.h"

namespace tallowbridge::graph {
namespace {

// Ordinals and edge positions are u32, so the node total must stay below 2^32 and the edge count
// at most 2^32-1.
constexpr std::uint64_t kOrdinalSpace = std::uint64_t{1} << 32;
// The largest storable occurrence: a relationship reference past it fails, while a chunk
// occurrence stops at it.
constexpr std::uint32_t kMaxOccurrence = std::numeric_limits<std::uint32_t>::max();
// Marks a relationship or chunk schema with no inverse, so no inverse edge is pushed.
constexpr std::uint32_t kNoRelationship = std::numeric_limits<std::uint32_t>::max();

GraphError invalid_record(std::string_view record_id, std::string message) {
  return graph_errors::InvalidRecord{std::string(record_id), std::move(message)};
}

// The value at `path` in a record's fields: the first segment names a field,
// every further one a key of a Map value. Nothing when a key is missing or a
// value on the way is not a Map.
const RecordValue* read_field(const RecordFields& fields, const FieldPath& path) {
  const auto& segments = path.segments();
  // An empty path resolves to nothing rather than to a field.
  if (segments.empty()) return nullptr;
  auto it = fields.find(segments[0].view());
  if (it == fields.end()) return nullptr;
  const RecordValue* value = &it->second;
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const RecordMap* map = value->get_if<RecordMap>();
    if (map == nullptr) return nullptr;
    auto next = map->find(segments[i].view());
    if (next == map->end()) return nullptr;
    value = &next->second;
  }
  return value;
}

// The target ids a relationship's field holds in one record, in occurrence
// order, or the record's failure.
GraphExpected<std::vector<std::string>> read_references(const RelationshipSchema& relationship,
                                                        const Record& record) {
  const std::string& name = relationship.relationship_type.str();
  const RecordValue* value = read_field(record.fields, relationship.source_field);
  // A Null value is treated exactly like a missing field.
  const bool absent = value == nullptr || value->kind() == RecordValue::Kind::Null;
  auto cardinality_mismatch = [&] {
    return std::unexpected(
        invalid_record(record.id.view(),
                       "relationship '" + name + "' field value does not match its cardinality"));
  };
  std::vector<std::string> targets;
  switch (relationship.cardinality) {
    case Cardinality::One:
    case Cardinality::OptionalOne:
      // When the field is absent, OptionalOne yields an empty list and One fails.
      if (absent) {
        if (relationship.cardinality == Cardinality::OptionalOne) return targets;
        return std::unexpected(
            invalid_record(record.id.view(), "relationship '" + name + "' requires one reference"));
      }
      // A single reference must be a string passing the record id rule; a failed check is returned
      // as it stands.
      if (const std::string* s = value->get_if<std::string>()) {
        TB_TRY(id_rules::RecordId::check(*s));
        targets.push_back(*s);
        return targets;
      }
      return cardinality_mismatch();
    case Cardinality::Many:
      // An absent Many field means no references, not an error.
      if (absent) return targets;
      if (const RecordList* list = value->get_if<RecordList>()) {
        targets.reserve(list->size());
        for (const RecordValue& element : *list) {
          const std::string* s = element.get_if<std::string>();
          // One non-string element fails the whole list, and elements accepted before it are
          // dropped with it.
          if (s == nullptr) {
            return std::unexpected(
                invalid_record(record.id.view(),
                               "relationship '" + name + "' requires a list of RecordId strings"));
          }
          TB_TRY(id_rules::RecordId::check(*s));
          targets.push_back(*s);
        }
        return targets;
      }
      return cardinality_mismatch();
  }
  // Reached only when cardinality holds a value outside the three handled cases.
  return cardinality_mismatch();
}

// One relationship's references in one record, read during the record pass
// and resolved once every record is known.
struct ReferenceList {
  // The record's index from the record pass, not its node ordinal.
  std::uint32_t record = 0;
  // A failed read is kept here and surfaces only when emit_relationship_edges reaches this list.
  GraphExpected<std::vector<std::string>> targets;
};

// One queryable value of one record: field indexes the deduplicated queryable_fields table, and
// record is the index from the record pass.
struct PropertyHit {
  std::uint32_t field = 0;
  std::uint32_t record = 0;
  GraphScalar value;
};

// An edge before storage: relationship indexes parts_.relationships, and source and target are
// node ordinals. Its ordering groups edges by relationship first, which store_edges relies on to
// build its per-relationship ranges.
struct BuildEdge {
  std::uint32_t relationship = 0;
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint32_t occurrence = 0;

  friend bool operator<(const BuildEdge& a, const BuildEdge& b) {
    return std::tie(a.relationship, a.source, a.target, a.occurrence) <
           std::tie(b.relationship, b.source, b.target, b.occurrence);
  }
};

// Holds references to the corpus and both schema views without owning them, so it must not outlive
// them. Each step fills members that later steps read, so the order of calls in run() is required.
class Builder {
 public:
  Builder(const CorpusIndex& corpus, const GraphSchema& schema, const ValidatedSchema& validated)
      : corpus_(corpus), schema_(schema), validated_(validated) {}

  GraphExpected<GraphStorage> run() {
    prepare_schema_tables();
    TB_TRY(read_records());
    // identities_ must be set before the chunk check, node placement, chunk edges and projections,
    // all of which index it by position.
    identities_ = corpus_.chunk_identities();
    TB_TRY(check_chunk_identities());
    TB_TRY(place_nodes());
    TB_TRY(emit_relationship_edges());
    TB_TRY(emit_chunk_edges());
    TB_TRY(store_edges());
    TB_TRY(build_property_index());
    TB_TRY(build_chunk_projections());
    parts_.record_count = corpus_.record_count();
    parts_.diagnostics = std::move(diagnostics_);
    return GraphStorage::assemble(std::move(parts_));
  }

 private:
  // Valid only for pointers into schema_.record_nodes; the difference from its start is the
  // entry's position.
  std::uint32_t entry_index(const RecordNodeSchema* entry) const {
    return static_cast<std::uint32_t>(entry - schema_.record_nodes.data());
  }
  std::uint32_t entry_of_node_type(const NodeType& type) const {
    return entry_index(validated_.node_types.at(type));
  }
  std::string_view record_id(std::uint32_t record) const {
    // Ids sit back to back in id_pool_, and id_end_ holds cumulative ends: ids "a" and "bc" give
    // pool "abc" and ends [1, 3], so record 1 starts at 1 with length 2.
    const std::uint64_t begin = record == 0 ? 0 : id_end_[record - 1];
    return std::string_view(id_pool_).substr(begin, id_end_[record] - begin);
  }
  std::optional<std::uint32_t> find_record(std::string_view id) const {
    auto it = record_by_id_.find(id);
    if (it == record_by_id_.end()) return std::nullopt;
    return it->second;
  }
  std::uint32_t relationship_type_index(const RelationshipType& type) const {
    // lower_bound needs parts_.relationships sorted by type; the position found is what
    // BuildEdge::relationship and relationship_end use.
    auto it = std::lower_bound(
        parts_.relationships.begin(), parts_.relationships.end(), type,
        [](const RelationshipInfo& r, const RelationshipType& t) { return r.type < t; });
    return static_cast<std::uint32_t>(it - parts_.relationships.begin());
  }

  // Relationship types with their provenance, queryable fields, and which
  // relationships and fields each record-node entry feeds.
  void prepare_schema_tables() {
    const auto rule_count = static_cast<std::uint32_t>(schema_.relationships.size());
    parts_.relationships = relationship_table(schema_);

    const std::size_t entries = schema_.record_nodes.size();
    // relationships_of_entry_[e] lists, in schema order, the relationships whose source node type
    // is entry e's, so each record is read only for those.
    relationships_of_entry_.assign(entries, {});
    for (std::uint32_t i = 0; i < rule_count; ++i) {
      relationships_of_entry_[entry_of_node_type(schema_.relationships[i].source_node_type)]
          .push_back(i);
    }

    auto& fields = parts_.queryable_fields;
    for (const RecordNodeSchema& entry : schema_.record_nodes) {
      for (const FieldPath& path : entry.queryable_fields)
        fields.push_back({entry.node_type, path});
    }
    // Sorting and deduplicating gives each (node type, path) a single index, so entries sharing a
    // node type and a path share that index.
    std::sort(fields.begin(), fields.end());
    fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
    field_of_entry_.assign(entries, {});
    for (std::size_t e = 0; e < entries; ++e) {
      const RecordNodeSchema& entry = schema_.record_nodes[e];
      for (const FieldPath& path : entry.queryable_fields) {
        // field_of_entry_[e][p] is the table index of entry e's p-th queryable path, matching the
        // order in which the record pass walks those paths.
        auto it =
            std::lower_bound(fields.begin(), fields.end(), QueryableField{entry.node_type, path});
        field_of_entry_[e].push_back(static_cast<std::uint32_t>(it - fields.begin()));
      }
    }
  }

  // One pass over the records in id order: each record's id rule and node
  // mapping (failing at once), its references for every relationship it is
  // the source of, and its queryable values. Failures of the later steps are
  // kept and reported when their step comes.
  GraphStatus read_records() {
    relationship_refs_.assign(schema_.relationships.size(), {});
    records_of_entry_.assign(schema_.record_nodes.size(), {});
    std::optional<GraphError> failure;
    corpus_.for_each_record([&](const Record& record) {
      // The callback cannot stop the traversal, so after the first failure it returns at once for
      // every remaining record.
      if (failure) return;
      if (auto ok = id_rules::RecordId::check(record.id.view()); !ok) {
        failure.emplace(ok.error());
        return;
      }
      auto mapped = validated_.record_types.find(record.record_type);
      if (mapped == validated_.record_types.end()) {
        failure.emplace(
            invalid_record(record.id.view(),
                           "record type '" + record.record_type.str() + "' has no node mapping"));
        return;
      }
      const std::uint32_t entry = entry_index(mapped->second);
      // The record's position in this pass; id_pool_, id_end_, record_entry_ and records_of_entry_
      // all use it.
      const auto index = static_cast<std::uint32_t>(record_entry_.size());
      record_entry_.push_back(entry);
      records_of_entry_[entry].push_back(index);
      id_pool_.append(record.id.view());
      id_end_.push_back(id_pool_.size());

      for (std::uint32_t rule : relationships_of_entry_[entry]) {
        // A read failure is stored, not returned, so a bad reference is reported only when its
        // relationship is reached during edge emission.
        relationship_refs_[rule].push_back(
            ReferenceList{index, read_references(schema_.relationships[rule], record)});
      }
      const auto& paths = schema_.record_nodes[entry].queryable_fields;
      // Once a property error is stored, no more hits are collected for this or any later record;
      // build_property_index returns that error.
      for (std::size_t p = 0; p < paths.size() && !property_error_; ++p) {
        const RecordValue* value = read_field(record.fields, paths[p]);
        // A missing path adds no hit, and neither does a Null value below.
        if (value == nullptr) continue;
        const std::uint32_t field = field_of_entry_[entry][p];
        switch (value->kind()) {
          case RecordValue::Kind::Null:
            break;
          case RecordValue::Kind::String: {
            const std::string& s = *value->get_if<std::string>();
            // Strings longer than a snapshot can hold are refused here rather than at save time.
            if (s.size() > kMaxPropertyStringBytes) {
              property_error_.emplace(invalid_record(
                  record.id.view(), "property string length " + std::to_string(s.size()) +
                                        " exceeds " + std::to_string(kMaxPropertyStringBytes) +
                                        " bytes"));
              break;
            }
            property_hits_.push_back({field, index, GraphScalar::string(s)});
            break;
          }
          case RecordValue::Kind::I64:
            property_hits_.push_back(
                {field, index, GraphScalar::i64(*value->get_if<std::int64_t>())});
            break;
          case RecordValue::Kind::Bool:
            property_hits_.push_back({field, index, GraphScalar::boolean(*value->get_if<bool>())});
            break;
          // Any kind other than Null, String, I64 and Bool is refused.
          default:
            property_error_.emplace(invalid_record(
                record.id.view(), "queryable graph properties support String, I64, and Bool"));
            break;
        }
      }
    });
    if (failure) return std::unexpected(std::move(*failure));
    record_by_id_.reserve(record_entry_.size());
    // The keys are views into id_pool_, so the map is filled only after the pool stops growing,
    // since a later append could reallocate it and leave the views dangling.
    for (std::uint32_t r = 0; r < record_entry_.size(); ++r) record_by_id_.emplace(record_id(r), r);
    return {};
  }

  // Chunk nodes store the identity's record id and key.
  GraphStatus check_chunk_identities() {
    // Without chunk nodes the identities never become node text, so their ids and keys are not
    // checked.
    if (!schema_.chunk_nodes) return {};
    for (const auto& [identity, chunk_id] : identities_) {
      TB_TRY(id_rules::RecordId::check(identity.record_id.view()));
      TB_TRY(id_rules::ChunkKey::check(identity.chunk_key.view()));
    }
    return {};
  }

  // Node blocks in node type order: the records of each entry in id order,
  // then (in its place among the names) the chunk node type's identities.
  GraphStatus place_nodes() {
    std::uint64_t total = record_entry_.size();
    if (schema_.chunk_nodes) total += identities_.size();
    // Records plus, with chunk nodes, chunk identities must number below 2^32, so every ordinal
    // fits a u32.
    if (total >= kOrdinalSpace) {
      return graph_fail(graph_errors::InvalidSchema{"node count exceeds the u32 ordinal envelope"});
    }
    struct Block {
      const NodeType* type;
      std::optional<std::uint32_t> entry;  // absent for the chunk node type
    };
    std::vector<Block> blocks;
    for (std::uint32_t e = 0; e < schema_.record_nodes.size(); ++e) {
      blocks.push_back({&schema_.record_nodes[e].node_type, e});
    }
    if (schema_.chunk_nodes) blocks.push_back({&schema_.chunk_nodes->node_type, std::nullopt});
    // Sorting by node type makes each node type's ordinals contiguous and places the chunk node
    // type among the record types by its own name.
    std::sort(blocks.begin(), blocks.end(),
              [](const Block& a, const Block& b) { return *a.type < *b.type; });

    record_ordinal_.assign(record_entry_.size(), 0);
    // The record ids alone fill id_pool_'s length, so this is a lower bound on the text.
    parts_.node_text.reserve(id_pool_.size());
    std::uint32_t next = 0;
    for (const Block& block : blocks) {
      const std::uint32_t begin = next;
      if (block.entry) {
        for (std::uint32_t r : records_of_entry_[*block.entry]) {
          // Ordinals run on across blocks: if block A holds records 3 and 5 and block B record 4,
          // they get ordinals 0, 1 and 2.
          record_ordinal_[r] = next++;
          parts_.node_text.append(record_id(r));
          parts_.node_text_end.push_back(parts_.node_text.size());
          parts_.record_id_length.push_back(static_cast<std::uint32_t>(record_id(r).size()));
        }
      } else {
        // Chunk j gets ordinal chunk_begin_ + j; the chunk edges and projections recompute it the
        // same way.
        chunk_begin_ = next;
        for (const auto& [identity, chunk_id] : identities_) {
          ++next;
          // A chunk node's text is its record id directly followed by its chunk key, and
          // record_id_length tells where to split them.
          parts_.node_text.append(identity.record_id.view());
          parts_.node_text.append(identity.chunk_key.view());
          parts_.node_text_end.push_back(parts_.node_text.size());
          parts_.record_id_length.push_back(static_cast<std::uint32_t>(identity.record_id.size()));
        }
      }
      // Node types with no nodes get no block; the flag is true only for the chunk block.
      if (next > begin) parts_.node_blocks.push_back({*block.type, !block.entry, begin, next});
    }
    return {};
  }

  GraphStatus emit_relationship_edges() {
    for (std::uint32_t rule = 0; rule < schema_.relationships.size(); ++rule) {
      const RelationshipSchema& relationship = schema_.relationships[rule];
      const std::string& name = relationship.relationship_type.str();
      const std::uint32_t type = relationship_type_index(relationship.relationship_type);
      const std::uint32_t inverse =
          relationship.inverse_relationship
              ? relationship_type_index(*relationship.inverse_relationship)
              : kNoRelationship;
      const std::uint32_t target_entry = entry_of_node_type(relationship.target_node_type);
      const RecordType& expected = schema_.record_nodes[target_entry].record_type;

      for (ReferenceList& list : relationship_refs_[rule]) {
        // The read failure stored during the record pass becomes the result here.
        if (!list.targets) return std::unexpected(std::move(list.targets.error()));
        const std::vector<std::string>& targets = *list.targets;
        const std::string_view source_id = record_id(list.record);
        // One set per source list, since duplicates are judged only within one record's
        // references.
        std::unordered_set<std::string_view> seen_large;
        for (std::size_t occurrence = 0; occurrence < targets.size(); ++occurrence) {
          const std::string& target = targets[occurrence];
          // Duplicates are checked before the lookup, so a repeated target is refused or skipped
          // even when it is missing or has the wrong type.
          if (seen(targets, occurrence, seen_large)) {
            if (relationship.duplicate_references == DuplicateReferencePolicy::Error) {
              return std::unexpected(invalid_record(
                  source_id, "relationship '" + name + "' repeats target '" + target + "'"));
            }
            // A skipped duplicate still uses up its position: for [a, b, a, c] under a skipping
            // policy the edges carry occurrences 0, 1 and 3.
            continue;
          }
          const std::optional<std::uint32_t> found = find_record(target);
          // A target found among the records must belong to the relationship's target entry.
          if (found && record_entry_[*found] != target_entry) {
            const RecordType& actual = schema_.record_nodes[record_entry_[*found]].record_type;
            return std::unexpected(invalid_record(
                source_id, "relationship '" + name + "' target '" + target + "' has record type '" +
                               actual.str() + "', expected '" + expected.str() + "'"));
          }
          if (!found) {
            if (relationship.missing_target == MissingTargetPolicy::Error) {
              return graph_fail(graph_errors::MissingTarget{name, std::string(source_id), target});
            }
            // Missing targets under a non-Error policy leave a diagnostic and add no edge.
            diagnostics_.push_back("omitted " + name + " from " + std::string(source_id) +
                                   " to missing " + target);
            continue;
          }
          // A record referencing itself is refused unless allow_self_edge is set.
          if (*found == list.record && !relationship.allow_self_edge) {
            return std::unexpected(
                invalid_record(source_id, "relationship '" + name + "' does not allow self edges"));
          }
          if (occurrence > kMaxOccurrence) {
            return std::unexpected(invalid_record(source_id, "reference occurrence exceeds u32"));
          }
          const std::uint32_t from = record_ordinal_[list.record];
          const std::uint32_t to = record_ordinal_[*found];
          const auto occ = static_cast<std::uint32_t>(occurrence);
          edges_.push_back({type, from, to, occ});
          // The inverse edge swaps source and target and keeps the same occurrence.
          if (inverse != kNoRelationship) edges_.push_back({inverse, to, from, occ});
        }
      }
      // The references of this relationship are no longer needed, so their memory is released.
      relationship_refs_[rule].clear();
      relationship_refs_[rule].shrink_to_fit();
    }
    return {};
  }

  // Whether targets[i] occurs among targets[0..i); short lists are scanned,
  // long ones go through `set`, which holds targets[0..i) on entry.
  static bool seen(const std::vector<std::string>& targets, std::size_t i,
                   std::unordered_set<std::string_view>& set) {
    // Lists of at most 16 targets are scanned quadratically and leave `set` unused; longer lists
    // need seen called for every i in order, so that `set` holds all earlier targets.
    constexpr std::size_t kScanned = 16;
    if (targets.size() <= kScanned) {
      for (std::size_t j = 0; j < i; ++j) {
        if (targets[j] == targets[i]) return true;
      }
      return false;
    }
    return !set.insert(targets[i]).second;
  }

  GraphStatus emit_chunk_edges() {
    if (!schema_.chunk_nodes) return {};
    const ChunkNodeSchema& chunk = *schema_.chunk_nodes;
    const std::uint32_t owns = relationship_type_index(chunk.owns_relationship);
    const std::uint32_t inverse = chunk.inverse_relationship
                                      ? relationship_type_index(*chunk.inverse_relationship)
                                      : kNoRelationship;
    std::uint32_t occurrence = 0;
    for (std::size_t j = 0; j < identities_.size(); ++j) {
      const RecordId& owner_id = identities_[j].first.record_id;
      // Every identity's record must be among the mapped records, or the build fails.
      TB_ASSIGN_OR_RETURN(const std::uint32_t owner, owner_record(owner_id));
      // Runs of identities sharing an owner are numbered 0, 1, ...: owners [r, r, s] give 0, 1, 0.
      // The count stops at kMaxOccurrence instead of wrapping.
      if (j > 0 && identities_[j - 1].first.record_id == owner_id) {
        if (occurrence < kMaxOccurrence) ++occurrence;
      } else {
        occurrence = 0;
      }
      const std::uint32_t from = record_ordinal_[owner];
      const auto to = static_cast<std::uint32_t>(chunk_begin_ + j);
      edges_.push_back({owns, from, to, occurrence});
      if (inverse != kNoRelationship) edges_.push_back({inverse, to, from, occurrence});
    }
    return {};
  }

  // The record owning an active chunk; every record is mapped once the
  // record pass has succeeded.
  GraphExpected<std::uint32_t> owner_record(const RecordId& owner_id) const {
    const std::optional<std::uint32_t> owner = find_record(owner_id.view());
    if (!owner) {
      return std::unexpected(
          invalid_record(owner_id.view(), "active chunk mapping has no canonical record"));
    }
    return *owner;
  }

  GraphStatus store_edges() {
    // Edge positions must fit a u32, so at most 2^32-1 edges are stored.
    if (edges_.size() > kOrdinalSpace - 1) {
      return graph_fail(graph_errors::InvalidSchema{"edge count exceeds the u32 ordinal envelope"});
    }
    // After sorting, each relationship's edges are contiguous and ordered by source, then target,
    // then occurrence.
    std::sort(edges_.begin(), edges_.end());
    parts_.edges.reserve(edges_.size());
    parts_.relationship_end.assign(parts_.relationships.size(), 0);
    for (const BuildEdge& e : edges_) {
      parts_.edges.push_back({e.source, e.target, e.occurrence});
      ++parts_.relationship_end[e.relationship];
    }
    // Per-relationship counts become cumulative ends, so relationship t occupies [end[t-1],
    // end[t]): counts [2, 0, 3] become [2, 2, 5].
    for (std::size_t t = 1; t < parts_.relationship_end.size(); ++t) {
      parts_.relationship_end[t] += parts_.relationship_end[t - 1];
    }
    // Assigning an empty vector releases the build-time edge memory.
    edges_ = {};
    return {};
  }

  GraphStatus build_property_index() {
    // The first property error stored during the record pass becomes the result here.
    if (property_error_) return std::unexpected(std::move(*property_error_));
    // Records were visited in id order, so within one field (one node type)
    // the ordinals already ascend; a stable sort keeps them so.
    std::stable_sort(property_hits_.begin(), property_hits_.end(),
                     [](const PropertyHit& a, const PropertyHit& b) {
                       return std::tie(a.field, a.value) < std::tie(b.field, b.value);
                     });
    auto& values = parts_.property_values;
    auto& ordinals = parts_.property_ordinals;
    ordinals.reserve(property_hits_.size());
    for (PropertyHit& hit : property_hits_) {
      // A new value entry starts when the field or value changes: hits field 0 "x" on records 2
      // and 7 and "y" on record 5 give entries ("x", end 2) and ("y", end 3) over ordinals [o2,
      // o7, o5].
      if (values.empty() || values.back().field != hit.field || values.back().value != hit.value) {
        values.push_back({hit.field, std::move(hit.value), 0});
      }
      ordinals.push_back(record_ordinal_[hit.record]);
      values.back().end = ordinals.size();
    }
    property_hits_ = {};
    return {};
  }

  GraphStatus build_chunk_projections() {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs;
    // One pair per identity for its record node, plus one for its chunk node when chunk nodes
    // exist.
    pairs.reserve(identities_.size() * (schema_.chunk_nodes ? 2 : 1));
    for (std::size_t j = 0; j < identities_.size(); ++j) {
      // Owners are looked up even without chunk nodes, so an identity with no mapped record fails
      // the build either way.
      TB_ASSIGN_OR_RETURN(const std::uint32_t owner, owner_record(identities_[j].first.record_id));
      const std::uint64_t chunk_id = identities_[j].second;
      pairs.emplace_back(record_ordinal_[owner], chunk_id);
      if (schema_.chunk_nodes) {
        pairs.emplace_back(static_cast<std::uint32_t>(chunk_begin_ + j), chunk_id);
      }
    }
    // Sorting groups the pairs by node with chunk ids ascending, and unique drops pairs that
    // repeat exactly.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    parts_.projected_chunks.reserve(pairs.size());
    for (const auto& [node, chunk_id] : pairs) {
      // Pairs (0, 7), (0, 9), (3, 7) give projections (0, end 2) and (3, end 3) over chunks [7, 9,
      // 7].
      if (parts_.projections.empty() || parts_.projections.back().node != node) {
        parts_.projections.push_back({node, 0});
      }
      parts_.projected_chunks.push_back(chunk_id);
      parts_.projections.back().end = parts_.projected_chunks.size();
    }
    return {};
  }

  const CorpusIndex& corpus_;
  const GraphSchema& schema_;
  const ValidatedSchema& validated_;

  // Schema tables.
  std::vector<std::vector<std::uint32_t>> relationships_of_entry_;
  // By entry: the queryable-field table index of each of the entry's queryable paths.
  std::vector<std::vector<std::uint32_t>> field_of_entry_;

  // Records in id order, by index: entry, id, node ordinal.
  std::vector<std::uint32_t> record_entry_;
  // Every record id back to back, in record pass order.
  std::string id_pool_;
  std::vector<std::uint64_t> id_end_;
  // From id to record index; built after the record pass, and its keys view id_pool_.
  std::unordered_map<std::string_view, std::uint32_t> record_by_id_;
  std::vector<std::vector<std::uint32_t>> records_of_entry_;
  // Node ordinal of each record index, set by place_nodes.
  std::vector<std::uint32_t> record_ordinal_;

  std::vector<std::vector<ReferenceList>> relationship_refs_;  // by relationship
  std::vector<PropertyHit> property_hits_;
  std::optional<GraphError> property_error_;

  ChunkIdentityList identities_;
  // First chunk node ordinal; it is read only when chunk nodes exist.
  std::uint64_t chunk_begin_ = 0;

  std::vector<BuildEdge> edges_;
  std::vector<std::string> diagnostics_;
  // Filled step by step and moved whole into GraphStorage::assemble.
  GraphStorageParts parts_;
};

}  // namespace

GraphExpected<GraphStorage> build_graph(const CorpusIndex& corpus, const GraphSchema& schema) {
  // Validation runs before any building, and the same `schema` goes to Builder, whose entry_index
  // needs validated's entry pointers to point into that schema's record_nodes.
  TB_ASSIGN_OR_RETURN(const ValidatedSchema validated, schema.validate_internal());
  return Builder(corpus, schema, validated).run();
}

}  // namespace tallowbridge::graph
