// The layout of graph.bin and the checks its items pass, shared by the
// snapshot writer and reader (graph/format/snapshot.cpp).
//
// Integers are little-endian (u8, u32, u64; i64 as the u64 of its two's
// complement); a string is a u32 byte length and that many UTF-8 bytes; a
// count is a u32; a boolean is one byte, 0 or 1; a field path is a u32
// segment count and each segment as a string. Nothing is aligned. In order:
//
//   "VKGS" | version u32 (1) | corpus ID | generation u64 | schema hash (32)
//   node count | nodes:       node type, source tag u8 (0 record, 1 chunk),
//                             record ID, chunk key (tag 1 only)
//   edge count | edges:       relationship type, source u32, target u32,
//                             occurrence u32, schema rule index u32,
//                             provenance record ID, field presence u8 (0, 1),
//                             field path (when present), derived inverse,
//                             built-in provenance
//   queryable field count | queryable fields: node type, field path
//   property count | properties: node type, field path, scalar tag u8
//                             (0 string, 1 i64, 2 bool) and value,
//                             ordinal count, node ordinals u32 (ascending)
//   projection count | projections: node ordinal u32, chunk count,
//                             chunk ids u64 (ascending)
//   diagnostic count | diagnostics: string each
//
// Nodes and edges are in node id and edge id order (positions are ordinals);
// the adjacency is not stored but rebuilt from the edges. Provenance is
// written per edge although the storage keeps it per relationship type.
//
// Reader limits: every count and string length at most 10,000,000, then per
// string: corpus ID 128 bytes, node type and field path segment 64, record ID
// (node and provenance) and chunk key 512, relationship type, property string
// and diagnostic 1,048,576. Node types, relationship types, record ids, chunk
// keys and field path segments must also follow their identifier rules,
// and a field path must have a segment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "core/base/coding.h"
#include "graph/model/graph_error.h"
#include "graph/model/storage.h"

namespace tallowbridge::graph::snapshot_layout {

inline constexpr std::string_view kMagic = "VKGS";
inline constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

inline constexpr std::size_t kCountBytes = 4;   // a count, and a string's length
inline constexpr std::size_t kNumberBytes = 4;  // a u32
inline constexpr std::size_t kFlagBytes = 1;    // a u8: tag, presence or boolean

// ---------------------------------------------------------------- edges
//
// An edge is its relationship type; its numbers; its provenance record ID;
// its field presence flag and the field path when the flag is 1; its
// derived inverse and built-in flags.

// The numbers of an edge, in file order, after its relationship type.
enum EdgeNumber : std::size_t { kEdgeSource, kEdgeTarget, kEdgeOccurrence, kEdgeRuleIndex };
inline constexpr std::array<std::string_view, 4> kEdgeNumberLabels = {
    "edge source", "edge target", "edge occurrence ordinal", "schema rule index"};
inline constexpr std::size_t kEdgeNumbersBytes = kEdgeNumberLabels.size() * kNumberBytes;
// Where number `n` lies from the start of the numbers.
constexpr std::size_t edge_number_at(EdgeNumber n) { return n * kNumberBytes; }
// The flags after the provenance record ID, besides the field path between
// the first and the others.
inline constexpr std::size_t kEdgeFlagsBytes = 3 * kFlagBytes;

// ---------------------------------------------------------------- list items
//
// Smallest encoded size of one item of each list, which bounds how many items
// the bytes left can still hold (and so what may be reserved for them).
inline constexpr std::size_t kMinNodeBytes = kCountBytes + kFlagBytes + kCountBytes;
inline constexpr std::size_t kMinEdgeBytes =
    kCountBytes + kEdgeNumbersBytes + kCountBytes + kEdgeFlagsBytes;
inline constexpr std::size_t kMinQueryableBytes = kCountBytes + kCountBytes;
inline constexpr std::size_t kMinPropertyBytes =
    kCountBytes + kCountBytes + kFlagBytes + kFlagBytes + kCountBytes;
inline constexpr std::size_t kMinProjectionBytes = kNumberBytes + kCountBytes;
inline constexpr std::size_t kMinDiagnosticBytes = kCountBytes;

// ---------------------------------------------------------------- strings

// The rule a string's text must follow, besides its byte limit and UTF-8.
enum class TextRule : std::uint8_t { None, NodeType, RelationshipType, RecordId, ChunkKey, Field };

struct StringItem {
  std::string_view label;
  std::uint64_t limit;
  TextRule rule;
};

inline constexpr StringItem kCorpusIdItem{"corpus ID", 128, TextRule::None};
inline constexpr StringItem kNodeTypeItem{"node type", 64, TextRule::NodeType};
inline constexpr StringItem kRecordIdItem{"record ID", 512, TextRule::RecordId};
inline constexpr StringItem kChunkKeyItem{"chunk key", 512, TextRule::ChunkKey};
inline constexpr StringItem kRelationshipTypeItem{"relationship type", 1048576,
                                                  TextRule::RelationshipType};
inline constexpr StringItem kProvenanceRecordIdItem{"provenance record ID", 512,
                                                    TextRule::RecordId};
inline constexpr StringItem kSegmentItem{"field path segment", 64, TextRule::Field};
inline constexpr StringItem kPropertyStringItem{"property string", 1048576, TextRule::None};
inline constexpr StringItem kDiagnosticItem{"diagnostic", 1048576, TextRule::None};

inline constexpr std::string_view kSegmentCount = "field path segment count";

// ---------------------------------------------------------------- checks
//
// Every failure is InvalidSnapshot; the writer refuses an item with the
// message the reader would give for it.

std::unexpected<GraphError> fail(std::string message);

// A count (or a string's length) above the safety cap.
GraphStatus check_count(std::string_view label, std::uint64_t n);
// A string's length: the safety cap, then the item's byte limit.
GraphStatus check_length(const StringItem& item, std::uint64_t n);
// A string's bytes: UTF-8, then the item's rule unless `rule` is false.
GraphStatus check_text(const StringItem& item, std::string_view s, bool rule = true);
// The text rule alone, for text the caller knows passed everything else.
GraphStatus check_rule(TextRule rule, std::string_view value);
// A field path of no segments.
std::unexpected<GraphError> empty_path_error();

// Whether n bytes at a and b are equal; short runs (the usual names and
// record IDs) without a library call.
inline bool same_bytes(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const std::uint8_t*>(a);
  const auto* y = static_cast<const std::uint8_t*>(b);
  if (n > 32) return std::memcmp(x, y, n) == 0;
  std::uint64_t diff = 0;
  for (; n >= 8; n -= 8, x += 8, y += 8) {
    diff |= decode_fixed<std::uint64_t>(x) ^ decode_fixed<std::uint64_t>(y);
  }
  for (; n > 0; --n) diff |= *x++ ^ *y++;
  return diff == 0;
}

// What an edge states of its provenance besides the field path, as read.
struct StatedProvenance {
  std::uint32_t rule_index;
  std::string_view record;
  std::uint8_t derived;  // the flag bytes, 0 or 1 when valid
  std::uint8_t built_in;
};

// Whether an edge of a declared relationship states the provenance `info`
// declares, `record` being the record ID of the node it must name (the
// source's, the target's for a derived inverse). The field path is compared
// by the caller.
inline bool declared_provenance(const RelationshipInfo& info, const StatedProvenance& read,
                                std::string_view record) {
  return read.rule_index == info.schema_rule_index &&
         read.derived == (info.derived_inverse ? 1 : 0) &&
         read.built_in == (info.built_in ? 1 : 0) && read.record.size() == record.size() &&
         same_bytes(read.record.data(), record.data(), record.size());
}

}  // namespace tallowbridge::graph::snapshot_layout
