/*
 * Computes a graph's content fingerprint by streaming the schema hash and then the storage's
 * nodes, relationships with their edges, queryable fields and property index into a single BLAKE3
 * hasher. Feed does the encoding, and the sections go in a fixed order. GraphFingerprint::digest
 * runs this once per object and caches the result.
 */
#include "graph/model/fingerprint.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace tallowbridge::graph {
namespace {

// Feeds BLAKE3 with length-prefixed strings and little-endian integers, so
// that different contents never give the same byte stream.
class Feed {
 public:
  void u8(std::uint8_t v) { bytes({&v, 1}); }
  // Writes the least significant byte first, so u32(0x01020304) feeds 04 03 02 01 and the stream
  // does not depend on the host's byte order.
  void u32(std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes(b);
  }
  void u64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes(b);
  }
  // The 64-bit length goes first, so "ab" then "c" feeds 2,a,b,1,c while "a" then "bc" feeds
  // 1,a,2,b,c, and the two digests differ.
  void text(std::string_view s) {
    u64(s.size());
    bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  // The segment count comes before the segments, so a path cannot run into the text that follows
  // it.
  void path(const FieldPath& p) {
    u64(p.segments().size());
    for (const FieldName& segment : p.segments()) text(segment.view());
  }
  void bytes(std::span<const std::uint8_t> b) { hasher_.update(b); }
  Blake3Digest finish() const { return hasher_.finish(); }

 private:
  Blake3 hasher_;
};

}  // namespace

Blake3Digest graph_fingerprint(const SchemaHash& schema_hash, const GraphStorage& storage) {
  Feed f;
  // A fixed tag comes first, then the schema hash. Each later section starts with its count, which
  // keeps section boundaries unambiguous.
  f.text("tallowbridge graph fingerprint 1");
  f.bytes(schema_hash);

  const std::uint64_t nodes = storage.node_count();
  f.u64(nodes);
  // Each node feeds its type, a record/chunk flag byte, its record id and its chunk key. The
  // 64-bit counter is narrowed to the 32-bit ordinal that the storage accessors take.
  for (std::uint64_t n = 0; n < nodes; ++n) {
    const auto ordinal = static_cast<std::uint32_t>(n);
    f.text(storage.node_type(ordinal).view());
    f.u8(storage.is_chunk_node(ordinal) ? 1 : 0);
    f.text(storage.node_record_id(ordinal));
    f.text(storage.node_chunk_key(ordinal));
  }

  const auto& relationships = storage.relationships();
  f.u64(relationships.size());
  for (std::uint32_t r = 0; r < relationships.size(); ++r) {
    const RelationshipInfo& info = relationships[r];
    f.text(info.type.view());
    f.u32(info.schema_rule_index);
    f.u8(info.source_field ? 1 : 0);
    if (info.source_field) f.path(*info.source_field);
    f.u8(info.derived_inverse ? 1 : 0);
    f.u8(info.built_in ? 1 : 0);
    // relationship_edges(r) is the half-open ordinal range [begin, end) of r's edges, so end -
    // begin is its edge count.
    const auto [begin, end] = storage.relationship_edges(r);
    f.u64(end - begin);
    for (std::uint32_t e = begin; e < end; ++e) {
      const EdgeRecord& edge = storage.edge_record(e);
      f.u32(edge.source);
      f.u32(edge.target);
      f.u32(edge.occurrence);
    }
  }

  const auto& fields = storage.queryable_fields();
  f.u64(fields.size());
  for (const QueryableField& field : fields) {
    f.text(field.node_type.view());
    f.path(field.path);
  }
  f.u64(storage.property_count());
  storage.for_each_property([&](const QueryableField& field, const GraphScalar& value,
                                std::span<const std::uint32_t> ordinals) {
    f.text(field.node_type.view());
    f.path(field.path);
    // The kind byte precedes the value, so the string "1" and the integer 1 never feed the same
    // bytes. An I64 is fed as its two's-complement bits, so -1 becomes eight 0xFF bytes.
    f.u8(static_cast<std::uint8_t>(value.kind()));
    switch (value.kind()) {
      case GraphScalar::Kind::String:
        f.text(*value.get_if<std::string>());
        break;
      case GraphScalar::Kind::I64:
        f.u64(static_cast<std::uint64_t>(*value.get_if<std::int64_t>()));
        break;
      case GraphScalar::Kind::Bool:
        f.u8(*value.get_if<bool>() ? 1 : 0);
        break;
    }
    f.u64(ordinals.size());
    for (const std::uint32_t ordinal : ordinals) f.u32(ordinal);
  });
  return f.finish();
}

const Blake3Digest& GraphFingerprint::digest() const {
  // std::call_once makes concurrent first callers wait while one of them hashes. Every later call
  // returns the cached digest_ without touching the storage again.
  std::call_once(once_, [this] {
    // A canonical schema always has a hash; should it not, the graph alone
    // still tells contents apart.
    const GraphExpected<SchemaHash> schema_hash = schema_.schema_hash();
    digest_ = graph_fingerprint(schema_hash ? *schema_hash : SchemaHash{}, *storage_);
  });
  return digest_;
}

}  // namespace tallowbridge::graph
