/*
 * Answers graph queries from flat, pre-sorted arrays. `assemble` takes ownership of the parts and
 * derives three indexes from them: outgoing rows keyed by source, incoming rows keyed by target,
 * and a per-node index into the projections. The remaining methods work by binary search over
 * sorted arrays (node blocks, node text offsets, relationship block ends, queryable fields,
 * property values) and rebuild node and edge values from ordinals when asked. `relationship_table`
 * derives, from a schema, a provenance table sorted by type, in the shape `parts_.relationships`
 * holds.
 */
#include "graph/model/storage.h"

#include <algorithm>
#include <string_view>
#include <tuple>

namespace tallowbridge::graph {
namespace {

// Rows keyed by one end of every edge, walked in ascending edge ordinal so
// that every row ascends by edge ordinal.
template <class Entry, class Key, class Make>
CompressedRows<Entry> build_rows(std::uint64_t node_count, const std::vector<EdgeRecord>& edges,
                                 Key&& key, Make&& make) {
  // A two-pass counting sort. Each count goes to slot k + 1, so the prefix sum turns the counts
  // into row starts. Example: keys 2, 0, 2 over 3 nodes give counts [0,1,0,2], then offsets
  // [0,1,1,3], and row 2 is entries [1,3).
  CompressedRows<Entry> rows;
  rows.offsets.assign(node_count + 1, 0);
  std::uint64_t kept = 0;
  for (const EdgeRecord& e : edges) {
    const std::uint32_t k = key(e);
    // An edge whose key is not a node ordinal is skipped here and again in the second pass, so
    // `kept` matches the number of entries filled.
    if (k >= node_count) continue;
    ++rows.offsets[k + 1];
    ++kept;
  }
  for (std::uint64_t n = 0; n < node_count; ++n) rows.offsets[n + 1] += rows.offsets[n];
  rows.entries.resize(kept);
  // Each row start serves as that row's write cursor. Filling in edge order keeps every row
  // ascending by edge ordinal, which `block_slice` relies on.
  std::vector<std::uint32_t> next(rows.offsets.begin(), rows.offsets.end() - 1);
  for (std::uint32_t i = 0; i < edges.size(); ++i) {
    const std::uint32_t k = key(edges[i]);
    if (k >= node_count) continue;
    rows.entries[next[k]++] = make(edges[i], i);
  }
  return rows;
}

}  // namespace

std::vector<RelationshipInfo> relationship_table(const GraphSchema& schema) {
  const auto rule_count = static_cast<std::uint32_t>(schema.relationships.size());
  std::vector<RelationshipInfo> infos;
  for (std::uint32_t i = 0; i < rule_count; ++i) {
    const RelationshipSchema& r = schema.relationships[i];
    // Each rule contributes its own type and, when declared, its inverse. Both carry the rule's
    // index `i` and its source field.
    infos.push_back({r.relationship_type, i, r.source_field, false, false});
    if (r.inverse_relationship) {
      infos.push_back({*r.inverse_relationship, i, r.source_field, true, false});
    }
  }
  if (schema.chunk_nodes) {
    // The chunk ownership entries use `rule_count`, one past the last rule, as their rule index.
    // They have no source field and are marked built in.
    infos.push_back({schema.chunk_nodes->owns_relationship, rule_count, std::nullopt, false, true});
    if (schema.chunk_nodes->inverse_relationship) {
      infos.push_back(
          {*schema.chunk_nodes->inverse_relationship, rule_count, std::nullopt, true, true});
    }
  }
  // Sorts by type only. Validation keeps the names distinct, so equal keys cannot occur and the
  // unstable sort still gives one order.
  std::sort(infos.begin(), infos.end(),
            [](const RelationshipInfo& a, const RelationshipInfo& b) { return a.type < b.type; });
  return infos;
}

GraphStorage GraphStorage::assemble(GraphStorageParts parts) {
  GraphStorage storage;
  storage.parts_ = std::move(parts);
  // The node count is the length of `record_id_length`, one entry per node.
  const std::uint64_t n = storage.node_count();
  const auto& edges = storage.parts_.edges;
  storage.outgoing_ = build_rows<std::uint32_t>(
      n, edges, [](const EdgeRecord& e) { return e.source; },
      [](const EdgeRecord&, std::uint32_t i) { return i; });
  storage.incoming_ = build_rows<AdjacencyEntry>(
      n, edges, [](const EdgeRecord& e) { return e.target; },
      [](const EdgeRecord& e, std::uint32_t i) { return AdjacencyEntry{e.source, i}; });
  // Each node's projection found in one step (4 bytes per node).
  storage.projection_of_node_.assign(n, kNoProjection);
  // Projections whose node is out of range are skipped. A node without a projection keeps
  // `kNoProjection`.
  for (std::size_t i = 0; i < storage.parts_.projections.size(); ++i) {
    const std::uint32_t node = storage.parts_.projections[i].node;
    if (node < n) storage.projection_of_node_[node] = static_cast<std::uint32_t>(i);
  }
  return storage;
}

// The blocks cover [0, node count) contiguously, so the first block whose end exceeds `ordinal`
// holds it. Example: for blocks [0,3) and [3,5), ordinal 3 falls in the second. The ordinal must
// be below the node count.
const NodeBlock& GraphStorage::block_of(std::uint32_t ordinal) const {
  const auto& blocks = parts_.node_blocks;
  auto it = std::upper_bound(blocks.begin(), blocks.end(), ordinal,
                             [](std::uint32_t o, const NodeBlock& b) { return o < b.end; });
  return *it;
}

std::string_view GraphStorage::node_record_id(std::uint32_t ordinal) const {
  // A node's text slice starts with its record id, which is `record_id_length` bytes long.
  return std::string_view(parts_.node_text)
      .substr(node_text_begin(ordinal), parts_.record_id_length[ordinal]);
}

std::string_view GraphStorage::node_chunk_key(std::uint32_t ordinal) const {
  // The chunk key is the rest of the slice. It is empty for record nodes.
  const std::uint64_t begin = node_text_begin(ordinal) + parts_.record_id_length[ordinal];
  return std::string_view(parts_.node_text).substr(begin, parts_.node_text_end[ordinal] - begin);
}

NodeId GraphStorage::node(std::uint32_t ordinal) const {
  const NodeBlock& block = block_of(ordinal);
  // The stored text was checked when the parts were built, so the ids are made unchecked.
  RecordId id = RecordId::unchecked(std::string(node_record_id(ordinal)));
  if (!block.chunk_nodes) return NodeId::record(block.node_type, std::move(id));
  return NodeId::chunk(
      block.node_type,
      ChunkIdentity{std::move(id), ChunkKey::unchecked(std::string(node_chunk_key(ordinal)))});
}

std::optional<std::uint32_t> GraphStorage::ordinal_of(const NodeId& node) const {
  const auto& blocks = parts_.node_blocks;
  auto block =
      std::lower_bound(blocks.begin(), blocks.end(), node.node_type,
                       [](const NodeBlock& b, const NodeType& t) { return b.node_type < t; });
  if (block == blocks.end() || block->node_type != node.node_type) return std::nullopt;
  // A block holds record nodes only or chunk nodes only, so a kind mismatch cannot match.
  if (block->chunk_nodes != node.is_chunk()) return std::nullopt;
  const std::string_view id = node.record_id().view();
  const std::string_view key =
      node.is_chunk() ? std::get<1>(node.source).chunk_key.view() : std::string_view();
  std::uint32_t lo = block->begin;
  std::uint32_t hi = block->end;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    // Within a block, ordinals follow (record id, chunk key) order, which keeps this search valid.
    const auto c = std::tie(id, key) <=> std::make_tuple(node_record_id(mid), node_chunk_key(mid));
    if (c == 0) return mid;
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return std::nullopt;
}

std::uint32_t GraphStorage::relationship_index_of_edge(std::uint32_t edge) const {
  const auto& ends = parts_.relationship_end;
  // Counts the types whose block ends at or before `edge`; that count is the index of the block
  // holding it. Example: with ends [4,4,9], edge 4 gives index 2, passing over the empty type 1.
  return static_cast<std::uint32_t>(std::upper_bound(ends.begin(), ends.end(), edge) -
                                    ends.begin());
}

StoredEdge GraphStorage::edge(std::uint32_t edge) const {
  const EdgeRecord& e = parts_.edges[edge];
  const RelationshipInfo& info = parts_.relationships[relationship_index_of_edge(edge)];
  StoredEdge out{EdgeId{info.type, node(e.source), node(e.target), e.occurrence},
                 EdgeProvenance{info.schema_rule_index, RecordId::unchecked(""), info.source_field,
                                info.derived_inverse, info.built_in},
                 e.source, e.target};
  out.provenance.source_record_id =
      info.derived_inverse ? out.id.target.record_id() : out.id.source.record_id();
  return out;
}

std::optional<std::uint32_t> GraphStorage::relationship_index(std::string_view type) const {
  const auto& types = parts_.relationships;
  auto it = std::lower_bound(
      types.begin(), types.end(), type,
      [](const RelationshipInfo& r, std::string_view t) { return r.type.view() < t; });
  if (it == types.end() || it->type.view() != type) return std::nullopt;
  return static_cast<std::uint32_t>(it - types.begin());
}

NeighborRange GraphStorage::neighbors(std::uint32_t node, Direction direction,
                                      const RelationshipType& relationship) const {
  const auto index = relationship_index(relationship.view());
  if (!index) return {};
  return neighbors(node, direction, *index);
}

bool GraphStorage::is_queryable(const NodeType& node_type, const FieldPath& path) const {
  return std::binary_search(parts_.queryable_fields.begin(), parts_.queryable_fields.end(),
                            QueryableField{node_type, path});
}

std::span<const std::uint32_t> GraphStorage::property_ordinals(const NodeType& node_type,
                                                               const FieldPath& path,
                                                               const GraphScalar& value) const {
  const auto& fields = parts_.queryable_fields;
  // Looks up the field's index `f`, because property values are keyed by (field index, value).
  auto field = std::lower_bound(fields.begin(), fields.end(), QueryableField{node_type, path});
  if (field == fields.end() || field->node_type != node_type || field->path != path) return {};
  const auto f = static_cast<std::uint32_t>(field - fields.begin());
  const auto& values = parts_.property_values;
  auto it = std::lower_bound(values.begin(), values.end(), std::tie(f, value),
                             [](const GraphStorageParts::PropertyValue& v, const auto& key) {
                               return std::tie(v.field, v.value) < key;
                             });
  if (it == values.end() || it->field != f || it->value != value) return {};
  // Each value's ordinals start where the previous entry's end, or at 0 for the first entry.
  const std::uint64_t begin = it == values.begin() ? 0 : std::prev(it)->end;
  return std::span<const std::uint32_t>(parts_.property_ordinals).subspan(begin, it->end - begin);
}

std::span<const std::uint64_t> GraphStorage::chunk_projection(std::uint32_t node) const {
  // Ordinals past the index and nodes without a projection give an empty span.
  if (node >= projection_of_node_.size() || projection_of_node_[node] == kNoProjection) return {};
  const std::uint32_t i = projection_of_node_[node];
  const auto& entries = parts_.projections;
  const std::uint64_t begin = i == 0 ? 0 : entries[i - 1].end;
  return std::span<const std::uint64_t>(parts_.projected_chunks)
      .subspan(begin, entries[i].end - begin);
}

std::span<const std::uint64_t> GraphStorage::chunk_projection(const NodeId& node) const {
  const auto ordinal = ordinal_of(node);
  if (!ordinal) return {};
  return chunk_projection(*ordinal);
}

GraphMemoryUsage GraphStorage::memory_usage() const {
  GraphMemoryUsage usage;
  usage.edges = parts_.edges.size() * sizeof(EdgeRecord);
  usage.outgoing_entries = outgoing_.entries.size() * sizeof(std::uint32_t);
  usage.incoming_entries = incoming_.entries.size() * sizeof(AdjacencyEntry);
  // Both directions keep node count + 1 offsets. Only element sizes are counted.
  usage.row_offsets = (outgoing_.offsets.size() + incoming_.offsets.size()) * sizeof(std::uint32_t);
  return usage;
}

}  // namespace tallowbridge::graph
