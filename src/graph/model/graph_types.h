// Values of the property graph: node identities, property scalars, edge
// identities and provenance, and adjacency entries.
//
// A node stands for a record or for one chunk of a record. Nodes order by
// node type, then record nodes before chunk nodes, then record id, then chunk
// key, all byte-wise; this order is the order of node ordinals in a built
// graph. Edges order by relationship type, source node, target node and
// occurrence, which is the order of edge ordinals.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/records/types.h"
#include "graph/model/schema.h"

namespace tallowbridge::graph {

// What a node stands for: a record (by id) or a chunk (by its identity). The
// variant order puts records before chunks.
using NodeSource = std::variant<RecordId, ChunkIdentity>;

struct NodeId {
  NodeType node_type;
  NodeSource source;

  static NodeId record(NodeType type, RecordId id) {
    return NodeId{std::move(type), NodeSource(std::in_place_index<0>, std::move(id))};
  }
  static NodeId chunk(NodeType type, ChunkIdentity identity) {
    return NodeId{std::move(type), NodeSource(std::in_place_index<1>, std::move(identity))};
  }

  bool is_record() const noexcept { return source.index() == 0; }
  bool is_chunk() const noexcept { return source.index() == 1; }
  // The record id of a record node, or the owning record's id of a chunk node.
  const RecordId& record_id() const noexcept {
    return is_record() ? std::get<0>(source) : std::get<1>(source).record_id;
  }

  friend bool operator==(const NodeId&, const NodeId&) = default;
  friend std::strong_ordering operator<=>(const NodeId& a, const NodeId& b) {
    if (auto c = a.node_type <=> b.node_type; c != 0) return c;
    if (auto c = a.source.index() <=> b.source.index(); c != 0) return c;
    if (a.is_record()) return std::get<0>(a.source) <=> std::get<0>(b.source);
    return std::get<1>(a.source) <=> std::get<1>(b.source);
  }
};

// A queryable property value. Every String sorts before every I64, every I64
// before every Bool; strings byte-wise, integers signed, false before true.
class GraphScalar {
 public:
  enum class Kind : std::uint8_t { String = 0, I64 = 1, Bool = 2 };
  using Data = std::variant<std::string, std::int64_t, bool>;

  static GraphScalar string(std::string v) {
    return GraphScalar(Data(std::in_place_index<0>, std::move(v)));
  }
  static GraphScalar i64(std::int64_t v) { return GraphScalar(Data(std::in_place_index<1>, v)); }
  static GraphScalar boolean(bool v) { return GraphScalar(Data(std::in_place_index<2>, v)); }

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  const Data& data() const noexcept { return data_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data_);
  }

  friend bool operator==(const GraphScalar&, const GraphScalar&) = default;
  // std::variant orders by alternative first; std::string compares bytes as
  // unsigned char.
  friend std::strong_ordering operator<=>(const GraphScalar& a, const GraphScalar& b) {
    if (auto c = a.data_.index() <=> b.data_.index(); c != 0) return c;
    switch (a.kind()) {
      case Kind::String:
        return std::get<0>(a.data_) <=> std::get<0>(b.data_);
      case Kind::I64:
        return std::get<1>(a.data_) <=> std::get<1>(b.data_);
      case Kind::Bool:
        return std::get<2>(a.data_) <=> std::get<2>(b.data_);
    }
    return std::strong_ordering::equal;
  }

 private:
  explicit GraphScalar(Data data) : data_(std::move(data)) {}
  Data data_;
};

struct EdgeId {
  RelationshipType relationship;
  NodeId source;
  NodeId target;
  std::uint32_t occurrence_ordinal = 0;

  friend bool operator==(const EdgeId&, const EdgeId&) = default;
  friend std::strong_ordering operator<=>(const EdgeId&, const EdgeId&) = default;
};

// Why an edge exists.
struct EdgeProvenance {
  // Position of the relationship in the canonical relationships array; the
  // number of relationships for chunk ownership edges.
  std::uint32_t schema_rule_index = 0;
  // The referencing record, or the owning record of a chunk ownership edge.
  RecordId source_record_id;
  // The relationship's source field; absent for chunk ownership edges.
  std::optional<FieldPath> source_field;
  bool derived_inverse = false;
  bool built_in = false;

  friend bool operator==(const EdgeProvenance&, const EdgeProvenance&) = default;
};

// An edge with its provenance and the ordinals of its ends, as a value.
struct StoredEdge {
  EdgeId id;
  EdgeProvenance provenance;
  std::uint32_t source_ordinal = 0;
  std::uint32_t target_ordinal = 0;

  friend bool operator==(const StoredEdge&, const StoredEdge&) = default;
};

// One entry of a node's adjacency: the node at the other end and the edge.
struct AdjacencyEntry {
  std::uint32_t neighbor = 0;
  std::uint32_t edge = 0;

  friend bool operator==(const AdjacencyEntry&, const AdjacencyEntry&) = default;
};

enum class Direction : std::uint8_t { Outgoing, Incoming };

}  // namespace tallowbridge::graph
