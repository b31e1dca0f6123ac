// The immutable storage of a built property graph.
//
// Nodes. Node ordinals follow node id order (node type, records before
// chunks, record id, chunk key), so the nodes of one node type form one
// contiguous block of ordinals and a block holds record nodes only or chunk
// nodes only. A node is kept as its block and its strings (record id, and
// chunk key for chunk nodes) in one text pool; a node id is looked up by
// binary search in its block.
//
// Edges. Edge ordinals follow edge id order (relationship type, source,
// target, occurrence). Relationship names are distinct across a schema, so a
// relationship type alone decides an edge's provenance except its record,
// which is the record of the edge's source node, or of its target node for a
// derived inverse. An edge is therefore kept as three 32-bit numbers (source
// ordinal, target ordinal, occurrence); its relationship is the block of edge
// ordinals it falls in, one block per relationship type.
//
// Adjacency. Both directions are compressed rows with 32-bit offsets. Within
// a row entries ascend by edge ordinal, so they are grouped by relationship
// type (types ascend with edge ordinals), and the entries of one type are
// found by two binary searches against that type's block of edge ordinals.
// An outgoing row holds edge ordinals only: the edges of one source and one
// type are consecutive ordinals, so a step reads their targets from the edge
// records in order. An incoming row holds (source ordinal, edge ordinal).
// Edges and both directions cost 12 + 4 + 8 = 24 bytes per directed edge,
// plus 8 bytes per node of row offsets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/model/graph_types.h"
#include "graph/model/schema.h"

namespace tallowbridge::graph {

// One relationship type of the graph and the provenance all its edges share.
struct RelationshipInfo {
  RelationshipType type;
  std::uint32_t schema_rule_index = 0;
  std::optional<FieldPath> source_field;
  bool derived_inverse = false;
  bool built_in = false;

  friend bool operator==(const RelationshipInfo&, const RelationshipInfo&) = default;
};

// Every relationship type a schema declares (relationships, their inverses,
// the chunk ownership relationship and its inverse) with its provenance,
// ascending by type. Schema validation keeps the names distinct.
std::vector<RelationshipInfo> relationship_table(const GraphSchema& schema);

// The contiguous ordinals [begin, end) of one node type.
struct NodeBlock {
  NodeType node_type;
  bool chunk_nodes = false;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// One edge as stored; its relationship is given by its ordinal's block.
struct EdgeRecord {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint32_t occurrence = 0;
};

// A queryable (node type, field path) pair.
struct QueryableField {
  NodeType node_type;
  FieldPath path;

  friend bool operator==(const QueryableField&, const QueryableField&) = default;
  friend std::strong_ordering operator<=>(const QueryableField&, const QueryableField&) = default;
};

// Everything a GraphStorage is assembled from, already sorted and checked:
// nodes in ordinal order, edges in edge id order, properties in key order.
struct GraphStorageParts {
  std::uint64_t record_count = 0;

  std::vector<NodeBlock> node_blocks;           // ascending node type, covering 0..node count
  std::string node_text;                        // per node: record id, then chunk key
  std::vector<std::uint64_t> node_text_end;     // per node: end of its text in node_text
  std::vector<std::uint32_t> record_id_length;  // per node

  std::vector<RelationshipInfo> relationships;  // ascending type
  std::vector<std::uint32_t> relationship_end;  // per type: end of its block of edge ordinals
  std::vector<EdgeRecord> edges;

  std::vector<QueryableField> queryable_fields;  // ascending
  struct PropertyValue {
    std::uint32_t field = 0;  // index into queryable_fields
    GraphScalar value;
    std::uint64_t end = 0;  // end of its ordinals in property_ordinals
  };
  std::vector<PropertyValue> property_values;  // ascending (field, value)
  std::vector<std::uint32_t> property_ordinals;

  struct Projection {
    std::uint32_t node = 0;
    std::uint64_t end = 0;  // end of its chunk ids in projected_chunks
  };
  std::vector<Projection> projections;  // ascending node ordinal
  std::vector<std::uint64_t> projected_chunks;

  std::vector<std::string> diagnostics;
};

// Compressed rows: the entries of row n are entries[offsets[n], offsets[n+1]).
template <class Entry>
struct CompressedRows {
  std::vector<std::uint32_t> offsets;  // row count + 1 values, the first 0
  std::vector<Entry> entries;

  std::span<const Entry> row(std::uint32_t n) const {
    if (std::size_t{n} + 1 >= offsets.size()) return {};
    return std::span<const Entry>(entries).subspan(offsets[n], offsets[n + 1] - offsets[n]);
  }
};

// The entries of one node, one direction and one relationship type, in
// ascending edge ordinal.
class NeighborRange {
 public:
  NeighborRange() = default;
  // Outgoing: the consecutive edges [first_edge, first_edge + count).
  NeighborRange(const EdgeRecord* edges, std::uint32_t first_edge, std::uint32_t count)
      : edges_(edges), first_edge_(first_edge), count_(count) {}
  // Incoming: a slice of an incoming row.
  explicit NeighborRange(std::span<const AdjacencyEntry> entries)
      : entries_(entries.data()), count_(static_cast<std::uint32_t>(entries.size())) {}

  std::uint32_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  AdjacencyEntry operator[](std::uint32_t i) const noexcept {
    if (entries_ != nullptr) return entries_[i];
    return AdjacencyEntry{edges_[first_edge_ + i].target, first_edge_ + i};
  }
  // f(entry) for the entries in order while it returns true; whether it
  // did for every one.
  template <class F>
  bool all_of(F&& f) const {
    if (entries_ != nullptr) {
      for (std::uint32_t i = 0; i < count_; ++i) {
        if (!f(entries_[i])) return false;
      }
      return true;
    }
    for (std::uint32_t e = first_edge_; e < first_edge_ + count_; ++e) {
      if (!f(AdjacencyEntry{edges_[e].target, e})) return false;
    }
    return true;
  }

  class iterator {
   public:
    using value_type = AdjacencyEntry;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const NeighborRange* range, std::uint32_t i) : range_(range), i_(i) {}
    AdjacencyEntry operator*() const { return (*range_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

   private:
    const NeighborRange* range_ = nullptr;
    std::uint32_t i_ = 0;
  };
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, count_); }

 private:
  const EdgeRecord* edges_ = nullptr;
  const AdjacencyEntry* entries_ = nullptr;
  std::uint32_t first_edge_ = 0;
  std::uint32_t count_ = 0;
};

// Resident bytes of the edge and adjacency arrays (element sizes, not
// allocator overhead).
struct GraphMemoryUsage {
  std::uint64_t edges = 0;
  std::uint64_t outgoing_entries = 0;
  std::uint64_t incoming_entries = 0;
  std::uint64_t row_offsets = 0;
};

class GraphStorage {
 public:
  GraphStorage() = default;
  // Builds the adjacency of both directions from the parts' edges.
  static GraphStorage assemble(GraphStorageParts parts);

  // ------------------------------------------------------------ counts
  std::uint64_t record_count() const noexcept { return parts_.record_count; }
  std::uint64_t node_count() const noexcept { return parts_.record_id_length.size(); }
  std::uint64_t edge_count() const noexcept { return parts_.edges.size(); }
  std::uint64_t diagnostic_count() const noexcept { return parts_.diagnostics.size(); }

  // ------------------------------------------------------------ nodes
  // `ordinal` must be below node_count().
  NodeId node(std::uint32_t ordinal) const;
  const NodeType& node_type(std::uint32_t ordinal) const { return block_of(ordinal).node_type; }
  bool is_chunk_node(std::uint32_t ordinal) const { return block_of(ordinal).chunk_nodes; }
  std::string_view node_record_id(std::uint32_t ordinal) const;
  // Empty for record nodes.
  std::string_view node_chunk_key(std::uint32_t ordinal) const;
  // The node map: the ordinal of a node id, or nothing.
  std::optional<std::uint32_t> ordinal_of(const NodeId& node) const;
  const std::vector<NodeBlock>& node_blocks() const noexcept { return parts_.node_blocks; }

  // ------------------------------------------------------------ edges
  // `edge` must be below edge_count().
  const EdgeRecord& edge_record(std::uint32_t edge) const { return parts_.edges[edge]; }
  std::uint32_t relationship_index_of_edge(std::uint32_t edge) const;
  const RelationshipType& edge_relationship(std::uint32_t edge) const {
    return parts_.relationships[relationship_index_of_edge(edge)].type;
  }
  // The edge as a value, with its node ids and provenance.
  StoredEdge edge(std::uint32_t edge) const;

  // Relationship types in ascending order; the index of one, or nothing when
  // the graph does not know it.
  const std::vector<RelationshipInfo>& relationships() const noexcept {
    return parts_.relationships;
  }
  std::optional<std::uint32_t> relationship_index(std::string_view type) const;
  // The block [first, second) of edge ordinals of one relationship type;
  // `relationship` must be below relationships().size().
  std::pair<std::uint32_t, std::uint32_t> relationship_edges(std::uint32_t relationship) const {
    return {relationship_begin(relationship), parts_.relationship_end[relationship]};
  }

  // ------------------------------------------------------------ adjacency
  // The node's entries of that relationship in that direction, ascending by
  // edge ordinal; nothing for an ordinal without a row or an unknown type.
  NeighborRange neighbors(std::uint32_t node, Direction direction,
                          std::uint32_t relationship) const {
    if (relationship >= parts_.relationships.size()) return {};
    return neighbors(node, direction, relationship_edges(relationship));
  }
  // The same, by the relationship's block of edge ordinals
  // (relationship_edges), for a caller that resolves the type once. Rows
  // ascend by edge ordinal, so the entries are the part of the row inside
  // the block: often the whole row, found without a search.
  NeighborRange neighbors(std::uint32_t node, Direction direction,
                          std::pair<std::uint32_t, std::uint32_t> edges) const {
    const auto [first, last] = edges;
    if (direction == Direction::Outgoing) {
      const auto [lo, hi] = block_slice(outgoing_.row(node), first, last,
                                        [](std::uint32_t edge) { return edge; });
      if (lo == hi) return {};
      // The edges of one source and one type are consecutive ordinals.
      return NeighborRange(parts_.edges.data(), *lo, static_cast<std::uint32_t>(hi - lo));
    }
    const auto [lo, hi] = block_slice(incoming_.row(node), first, last,
                                      [](const AdjacencyEntry& a) { return a.edge; });
    return NeighborRange(std::span<const AdjacencyEntry>(lo, hi));
  }
  NeighborRange neighbors(std::uint32_t node, Direction direction,
                          const RelationshipType& relationship) const;
  // Whole rows, every relationship: edge ordinals (outgoing) or entries
  // (incoming), ascending by edge ordinal.
  std::span<const std::uint32_t> outgoing_row(std::uint32_t node) const {
    return outgoing_.row(node);
  }
  std::span<const AdjacencyEntry> incoming_row(std::uint32_t node) const {
    return incoming_.row(node);
  }

  // ------------------------------------------------------------ properties
  const std::vector<QueryableField>& queryable_fields() const noexcept {
    return parts_.queryable_fields;
  }
  bool is_queryable(const NodeType& node_type, const FieldPath& path) const;
  // Ascending ordinals of the nodes of that type whose field holds the value.
  std::span<const std::uint32_t> property_ordinals(const NodeType& node_type, const FieldPath& path,
                                                   const GraphScalar& value) const;
  // f(field, value, ordinals) for every property entry in key order.
  template <class F>
  void for_each_property(F&& f) const {
    std::uint64_t begin = 0;
    for (const auto& entry : parts_.property_values) {
      f(parts_.queryable_fields[entry.field], entry.value,
        std::span<const std::uint32_t>(parts_.property_ordinals).subspan(begin, entry.end - begin));
      begin = entry.end;
    }
  }
  std::uint64_t property_count() const noexcept { return parts_.property_values.size(); }

  // ------------------------------------------------------------ chunk projections
  // Ascending chunk ids of a node that owns or is a chunk; empty otherwise.
  std::span<const std::uint64_t> chunk_projection(std::uint32_t node) const;
  std::span<const std::uint64_t> chunk_projection(const NodeId& node) const;
  // f(node ordinal, chunk ids) for every projection in node order.
  template <class F>
  void for_each_chunk_projection(F&& f) const {
    std::uint64_t begin = 0;
    for (const auto& entry : parts_.projections) {
      f(entry.node,
        std::span<const std::uint64_t>(parts_.projected_chunks).subspan(begin, entry.end - begin));
      begin = entry.end;
    }
  }
  std::uint64_t projection_count() const noexcept { return parts_.projections.size(); }

  // ------------------------------------------------------------ diagnostics
  const std::vector<std::string>& diagnostics() const noexcept { return parts_.diagnostics; }

  GraphMemoryUsage memory_usage() const;

 private:
  const NodeBlock& block_of(std::uint32_t ordinal) const;
  std::uint64_t node_text_begin(std::uint32_t ordinal) const {
    return ordinal == 0 ? 0 : parts_.node_text_end[ordinal - 1];
  }
  std::uint32_t relationship_begin(std::uint32_t relationship) const {
    return relationship == 0 ? 0 : parts_.relationship_end[relationship - 1];
  }
  // The entries of `row` whose edge ordinal is in [first, last), as
  // pointers; a search only where the row reaches outside the block.
  template <class Entry, class EdgeOf>
  static std::pair<const Entry*, const Entry*> block_slice(std::span<const Entry> row,
                                                           std::uint32_t first, std::uint32_t last,
                                                           EdgeOf edge_of) {
    const Entry* lo = row.data();
    const Entry* hi = lo + row.size();
    if (lo == hi) return {lo, hi};
    auto before = [&](const Entry& a, std::uint32_t e) { return edge_of(a) < e; };
    if (edge_of(*lo) < first) lo = std::lower_bound(lo, hi, first, before);
    if (lo != hi && edge_of(hi[-1]) >= last) hi = std::lower_bound(lo, hi, last, before);
    return {lo, hi};
  }

  static constexpr std::uint32_t kNoProjection = 0xFFFFFFFFu;

  GraphStorageParts parts_;
  std::vector<std::uint32_t> projection_of_node_;  // per node: its projection entry, or none
  CompressedRows<std::uint32_t> outgoing_;         // edge ordinals, rows by source
  CompressedRows<AdjacencyEntry> incoming_;        // (source, edge), rows by target
};

}  // namespace tallowbridge::graph
