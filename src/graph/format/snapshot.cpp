/*
 * Turns graph storage into graph.bin bytes and reads them back, checking the bytes at each step.
 * Writing runs put_graph twice over the same input. The first walk, into SizeCheck, applies every
 * count and string check and adds up the size. The second fills a ByteWriter of exactly that size.
 * Reading goes through GraphReader, which decodes the sections in a fixed order into
 * GraphStorageParts and rejects trailing bytes. Some problems are only flagged during the read,
 * and decode_payload reports them after it has matched the schema hash and the corpus identity and
 * run validate_storage. Only after those checks does it run check_graph_structure.
 */
#include "graph/format/snapshot.h"

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/coding.h"
#include "graph/format/snapshot_layout.h"
#include "graph/format/storage_checks.h"
#include "core/storage/checksums.h"

namespace tallowbridge::graph {
namespace {

using namespace snapshot_layout;

// An owned copy of a view, for error messages and for names stored in the decoded parts.
std::string text(std::string_view s) { return std::string(s); }

// Reinterprets the characters as bytes without copying, so the span is only valid while `s` is.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The schema hash is the BLAKE3 hash of the canonical schema bytes, computed the same way when
// encoding and decoding so that the stored and recomputed hashes can be compared.
SchemaHash hash_of(std::string_view bytes) { return blake3(as_bytes(bytes)); }

// ================================================================ writing
//
// One walk over the graph in file order, run twice: first into a SizeCheck,
// which checks every count and string as the reader will and adds up the
// size, then into a ByteWriter of exactly that size.

// Counts the bytes a ByteWriter would append.
class SizeCheck {
 public:
  // Each put adds the width that the matching ByteWriter call appends: 1 byte for a u8, 4 for a
  // u32 and 8 for a u64.
  void put_u8(std::uint8_t) { size_ += 1; }
  void put_u32(std::uint32_t) { size_ += 4; }
  void put_u64(std::uint64_t) { size_ += 8; }
  void put_bytes(const void*, std::size_t n) { size_ += n; }
  void put_bytes(std::string_view s) { size_ += s.size(); }
  // A 4-byte length prefix, then the bytes: "abc" adds 7. It always reports success, so call sites
  // can discard the result in both walks alike.
  bool put_string(std::string_view s) {
    size_ += 4 + s.size();
    return true;
  }

  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_ = 0;
};

// Whether the walk is the one that checks.
template <class Out>
constexpr bool kChecks = std::is_same_v<Out, SizeCheck>;

template <class Out>
GraphStatus put_count(Out& out, std::string_view label, std::uint64_t n) {
  // Only the sizing walk checks. The writing walk runs afterwards on the same input, so repeating
  // the checks there would find nothing new. For example, n = 4294967296 fails with "exceeds u32"
  // here before the narrowing cast below could wrap it to 0.
  if constexpr (kChecks<Out>) {
    if (n > kU32Max) return fail(text(label) + " exceeds u32");
    TB_TRY(check_count(label, n));
  }
  out.put_u32(static_cast<std::uint32_t>(n));
  return {};
}

template <class Out>
GraphStatus put_string(Out& out, const StringItem& item, std::string_view s) {
  // The raw size is bounded by u32 first, then by the item's own byte limit and text rules, all
  // before anything is counted or written.
  if constexpr (kChecks<Out>) {
    if (s.size() > kU32Max) return fail(text(item.label) + " exceeds u32");
    TB_TRY(check_length(item, s.size()));
    TB_TRY(check_text(item, s));
  }
  (void)out.put_string(s);  // the checking walk has bounded every length
  return {};
}

// Holds references only, so the storage, corpus ID and hash must outlive both walks.
struct WriteInput {
  const GraphStorage& storage;
  std::string_view corpus_id;
  std::uint64_t generation;
  const SchemaHash& schema_hash;
};

template <class Out>
GraphStatus put_field_path(Out& out, const FieldPath& path) {
  // The count is emitted before the emptiness test, but in the sizing walk an empty path still
  // fails, so no empty path ever reaches the writer. field_path on the reading side rejects empty
  // paths too.
  TB_TRY(put_count(out, kSegmentCount, path.segments().size()));
  if constexpr (kChecks<Out>) {
    if (path.empty()) return empty_path_error();
  }
  for (const FieldName& segment : path.segments())
    TB_TRY(put_string(out, kSegmentItem, segment.view()));
  return {};
}

template <class Out>
GraphStatus put_graph(Out& out, const WriteInput& in) {
  const GraphStorage& g = in.storage;
  // Header order: magic, format version, corpus ID, generation, then the raw schema hash bytes
  // with no length prefix. read_header reads back exactly schema_hash.size() bytes for the hash.
  out.put_bytes(kMagic);
  out.put_u32(kGraphFormatVersion);
  TB_TRY(put_string(out, kCorpusIdItem, in.corpus_id));
  out.put_u64(in.generation);
  out.put_bytes(in.schema_hash.data(), in.schema_hash.size());

  // Nodes go out block by block in ordinal order. Every node repeats its block's type string, is
  // tagged 1 if it is a chunk node, and only chunk nodes carry a chunk key.
  TB_TRY(put_count(out, "node count", g.node_count()));
  for (const NodeBlock& block : g.node_blocks()) {
    for (std::uint32_t o = block.begin; o < block.end; ++o) {
      TB_TRY(put_string(out, kNodeTypeItem, block.node_type.view()));
      out.put_u8(block.chunk_nodes ? 1 : 0);
      TB_TRY(put_string(out, kRecordIdItem, g.node_record_id(o)));
      if (block.chunk_nodes) TB_TRY(put_string(out, kChunkKeyItem, g.node_chunk_key(o)));
    }
  }

  TB_TRY(put_count(out, "edge count", g.edge_count()));
  const auto& relationships = g.relationships();
  for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
    // Each edge looks up its relationship type's info, which supplies the type string, the rule
    // index and the provenance flags written with the edge.
    const RelationshipInfo& info = relationships[g.relationship_index_of_edge(e)];
    const EdgeRecord& edge = g.edge_record(e);
    TB_TRY(put_string(out, kRelationshipTypeItem, info.type.view()));
    // The four numbers are placed by their kEdge* indexes and then written in array order. That
    // order is the layout plain_edge_size decodes through edge_number_at.
    std::array<std::uint32_t, kEdgeNumberLabels.size()> numbers{};
    numbers[kEdgeSource] = edge.source;
    numbers[kEdgeTarget] = edge.target;
    numbers[kEdgeOccurrence] = edge.occurrence;
    numbers[kEdgeRuleIndex] = info.schema_rule_index;
    for (const std::uint32_t n : numbers) out.put_u32(n);
    // The provenance record is the target's record ID for a derived inverse and the source's
    // otherwise. The reader derives the expected record with the same choice.
    TB_TRY(put_string(out, kProvenanceRecordIdItem,
                      g.node_record_id(info.derived_inverse ? edge.target : edge.source)));
    // The trailing flags are: source field presence, the path if present, derived inverse, then
    // built-in.
    out.put_u8(info.source_field ? 1 : 0);
    if (info.source_field) TB_TRY(put_field_path(out, *info.source_field));
    out.put_u8(info.derived_inverse ? 1 : 0);
    out.put_u8(info.built_in ? 1 : 0);
  }

  TB_TRY(put_count(out, "queryable field count", g.queryable_fields().size()));
  for (const QueryableField& field : g.queryable_fields()) {
    TB_TRY(put_string(out, kNodeTypeItem, field.node_type.view()));
    TB_TRY(put_field_path(out, field.path));
  }

  TB_TRY(put_count(out, "property count", g.property_count()));
  // Shared by both callbacks below. The for_each_* walks cannot be stopped, so after the first
  // failure every later call returns at once, and the error surfaces at the TB_TRY after the walk.
  GraphStatus status;
  g.for_each_property([&](const QueryableField& field, const GraphScalar& value,
                          std::span<const std::uint32_t> ordinals) {
    if (!status) return;
    status = [&]() -> GraphStatus {
      TB_TRY(put_string(out, kNodeTypeItem, field.node_type.view()));
      TB_TRY(put_field_path(out, field.path));
      // The tag is the scalar kind's value. read_properties maps tags 0, 1 and 2 to string,
      // integer and boolean, so kind() must number them the same way.
      out.put_u8(static_cast<std::uint8_t>(value.kind()));
      if (const std::string* s = value.get_if<std::string>()) {
        TB_TRY(put_string(out, kPropertyStringItem, *s));
      } else if (const std::int64_t* i = value.get_if<std::int64_t>()) {
        // Integers travel as their two's-complement bits in a u64; read_properties casts them
        // back, so -1 round-trips through 0xFFFFFFFFFFFFFFFF.
        out.put_u64(static_cast<std::uint64_t>(*i));
      } else {
        out.put_u8(*value.get_if<bool>() ? 1 : 0);
      }
      TB_TRY(put_count(out, "property ordinal count", ordinals.size()));
      for (std::uint32_t o : ordinals) out.put_u32(o);
      return {};
    }();
  });
  TB_TRY(status);

  TB_TRY(put_count(out, "projection count", g.projection_count()));
  g.for_each_chunk_projection([&](std::uint32_t node, std::span<const std::uint64_t> chunk_ids) {
    if (!status) return;
    status = [&]() -> GraphStatus {
      // Not limited to the checking walk, so either walk stops on a projection node outside the
      // node range.
      if (node >= g.node_count()) {
        return fail("projection references a node without an internal ordinal");
      }
      out.put_u32(node);
      TB_TRY(put_count(out, "projected chunk count", chunk_ids.size()));
      for (std::uint64_t id : chunk_ids) out.put_u64(id);
      return {};
    }();
  });
  TB_TRY(status);

  TB_TRY(put_count(out, "diagnostic count", g.diagnostic_count()));
  for (const std::string& line : g.diagnostics()) TB_TRY(put_string(out, kDiagnosticItem, line));
  return {};
}

// ================================================================ reading

// Detects repeats among items that may arrive in any order, in linear time
// while they arrive ascending (as the writer writes them): each item is
// compared with the one before, and the first that is not greater switches
// to an ordered set of every item seen. `less(i, j)` compares items by index.
template <class Less>
class RepeatDetector {
 public:
  // The set's comparator points at this object's less_, which is why copying and assignment are
  // deleted: a copy would keep comparing through the other object's function.
  explicit RepeatDetector(Less less) : less_(std::move(less)), seen_(ByIndex{&less_}) {}
  RepeatDetector(const RepeatDetector&) = delete;
  RepeatDetector& operator=(const RepeatDetector&) = delete;

  // Whether item `i`, the newest, differs from items 0..i-1.
  bool is_new(std::size_t i) {
    // While items keep ascending, each call costs one comparison and the set stays empty. For 1,
    // 3, 5 the set is never used.
    if (ascending_) {
      if (i == 0 || less_(i - 1, i)) return true;
      ascending_ = false;
      // At the first item that is not greater, every earlier index enters the set. They are
      // already ascending, so each insert at end() is cheap. For 1, 3, 2: at i = 2, indexes 0 and
      // 1 go in and 2 inserts as new. For 1, 3, 3, inserting 2 finds index 1 equal and returns
      // false.
      for (std::size_t j = 0; j < i; ++j) seen_.insert(seen_.end(), j);
    }
    return seen_.insert(i).second;
  }
  // Whether every item so far was greater than the one before.
  bool ascending() const { return ascending_; }

 private:
  struct ByIndex {
    const Less* less;
    bool operator()(std::size_t a, std::size_t b) const { return (*less)(a, b); }
  };
  Less less_;
  bool ascending_ = true;
  std::set<std::size_t, ByIndex> seen_;
};

// Segments of a field path read from the payload, as views into it.
using PathView = std::vector<std::string_view>;

// Segment-by-segment three-way comparison, so a path that is a strict prefix of another orders
// before it.
std::strong_ordering compare_path(const FieldPath& a, const PathView& b) {
  const auto& segs = a.segments();
  return std::lexicographical_compare_three_way(
      segs.begin(), segs.end(), b.begin(), b.end(),
      [](const FieldName& x, std::string_view y) { return x.view() <=> y; });
}

// Equal when both are absent, or both present with equal segments; presence on only one side is
// unequal.
bool same_path(const std::optional<FieldPath>& a, bool present, const PathView& b) {
  if (a.has_value() != present) return false;
  return !present || compare_path(*a, b) == 0;
}

// The unchecked constructors are used because every segment already passed its string checks in
// field_path.
FieldPath owned_path(const PathView& segments) {
  std::vector<FieldName> names;
  names.reserve(segments.size());
  for (std::string_view s : segments) names.push_back(FieldName::unchecked(text(s)));
  return FieldPath::unchecked(std::move(names));
}

// Everything graph.bin holds, with what the checks after reading need.
struct DecodedGraph {
  std::string corpus_id;
  std::uint64_t generation = 0;
  SchemaHash schema_hash{};
  // Handed to GraphStorage::assemble after the read. record_count is filled from the active
  // corpus, not from the payload.
  GraphStorageParts parts;
  // Found while reading, reported only once every other check has passed:
  // an edge whose provenance differs from its relationship type's in the
  // schema (or whose record is not its source's, or target's for a derived
  // inverse), and a property of a field that is not queryable. The storage
  // keeps provenance per relationship type and properties per queryable
  // field, so it cannot hold either.
  bool provenance_mismatch = false;
  bool property_not_queryable = false;
};

class GraphReader {
 public:
  // declared_info binary-searches table_ by type, so it relies on relationship_table returning
  // entries in type order.
  GraphReader(std::string_view bytes, const GraphSchema& schema, EdgeReading edges)
      : bytes_(as_bytes(bytes)),
        in_(bytes_),
        table_(relationship_table(schema)),
        fast_edges_(edges == EdgeReading::Fast) {}

  // The order follows the file. read_nodes sets node_count_, which bounds every later ordinal, and
  // read_queryable_fields sorts the fields that property_field then searches.
  GraphExpected<DecodedGraph> read() {
    TB_TRY(read_header());
    TB_TRY(read_nodes());
    TB_TRY(read_edges());
    TB_TRY(read_queryable_fields());
    TB_TRY(read_properties());
    TB_TRY(read_projections());
    TB_TRY(read_diagnostics());
    if (!in_.at_end()) {
      return fail("graph payload has " + std::to_string(in_.remaining()) + " trailing bytes");
    }
    // Moves the result out, so each reader decodes once.
    return std::move(out_);
  }

 private:
  // ------------------------------------------------------------ primitives

  template <class T>
  GraphExpected<T> take(Decoded<T> value, std::string_view label, std::size_t at) const {
    // The position is taken before the read, so a truncation error names the byte where the item
    // began. An offset overflow is reported as a length overflow instead.
    if (value) [[likely]]
      return *value;
    if (value.error() == CodingError::OffsetOverflow) return fail(text(label) + " length overflow");
    return fail("graph payload ended while reading " + text(label) + " at byte " +
                std::to_string(at));
  }
  GraphExpected<std::uint8_t> u8(std::string_view label) {
    const std::size_t at = in_.position();
    return take(in_.read_u8(), label, at);
  }
  GraphExpected<std::uint32_t> u32(std::string_view label) {
    const std::size_t at = in_.position();
    return take(in_.read_u32(), label, at);
  }
  GraphExpected<std::uint64_t> u64(std::string_view label) {
    const std::size_t at = in_.position();
    return take(in_.read_u64(), label, at);
  }
  GraphExpected<std::span<const std::uint8_t>> bytes(std::string_view label, std::size_t n) {
    const std::size_t at = in_.position();
    return take(in_.read_exact(n), label, at);
  }
  // A count must also pass check_count's limit, not just fit in a u32.
  GraphExpected<std::uint32_t> count(std::string_view label) {
    TB_ASSIGN_OR_RETURN(const std::uint32_t n, u32(label));
    TB_TRY(check_count(label, n));
    return n;
  }
  // Only 0 and 1 are accepted: a byte of 2 is an error, not true.
  GraphExpected<bool> boolean(std::string_view label) {
    TB_ASSIGN_OR_RETURN(const std::uint8_t b, u8(label));
    if (b > 1) return fail(text(label) + " byte " + std::to_string(b) + " is not 0 or 1");
    return b == 1;
  }
  // Length (a count), byte limit, bytes, UTF-8, then the item's rule unless
  // the caller knows the text passed it already.
  GraphExpected<std::string_view> string(const StringItem& item, bool check_text_rule = true) {
    // The length is checked before any bytes are taken, so an oversized length fails without
    // reading. The returned view points into the payload. Callers pass false for check_text_rule
    // when the same bytes already passed the item's rule.
    TB_ASSIGN_OR_RETURN(const std::uint32_t n, u32(item.label));
    TB_TRY(check_length(item, n));
    TB_ASSIGN_OR_RETURN(const auto raw, bytes(item.label, n));
    const std::string_view s(reinterpret_cast<const char*>(raw.data()), raw.size());
    TB_TRY(check_text(item, s, check_text_rule));
    return s;
  }
  // The segments are views into the payload and stay valid only while bytes_ does.
  GraphStatus field_path(PathView& segments) {
    segments.clear();
    TB_ASSIGN_OR_RETURN(const std::uint32_t n, count(kSegmentCount));
    for (std::uint32_t i = 0; i < n; ++i) {
      TB_ASSIGN_OR_RETURN(const std::string_view segment, string(kSegmentItem));
      segments.push_back(segment);
    }
    if (segments.empty()) return empty_path_error();
    return {};
  }
  // Room for `count` items, but never more than the bytes left can hold.
  template <class T>
  void reserve(std::vector<T>& v, std::uint64_t count, std::size_t min_item_bytes) const {
    // A forged count cannot force a huge allocation. For example, a claimed count of 4000000000
    // with 100 bytes left and 10 bytes per item reserves room for 10. Bad counts still fail later
    // when the reads run out.
    v.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(count, in_.remaining() / min_item_bytes)));
  }

  // ------------------------------------------------------------ sections

  GraphStatus read_header() {
    TB_ASSIGN_OR_RETURN(const auto magic, bytes("graph magic", kMagic.size()));
    if (std::memcmp(magic.data(), kMagic.data(), kMagic.size()) != 0) {
      return fail("graph payload has invalid magic");
    }
    TB_ASSIGN_OR_RETURN(const std::uint32_t version, u32("graph format version"));
    // A version mismatch is reported as IncompatibleVersion, not as a generic payload failure.
    if (version != kGraphFormatVersion) {
      return graph_fail(graph_errors::IncompatibleVersion{"unsupported graph format version " +
                                                          std::to_string(version)});
    }
    TB_ASSIGN_OR_RETURN(const std::string_view corpus_id, string(kCorpusIdItem));
    out_.corpus_id = text(corpus_id);
    TB_ASSIGN_OR_RETURN(out_.generation, u64("generation"));
    TB_ASSIGN_OR_RETURN(const auto hash, bytes("schema hash", out_.schema_hash.size()));
    std::copy(hash.begin(), hash.end(), out_.schema_hash.begin());
    return {};
  }

  // node_text concatenates each node's record ID followed by its chunk key, and node_text_end
  // holds where each node's text ends. With nodes "r1" and "r2" keyed "k", node_text is "r1r2k",
  // ends are [2, 5] and lengths [2, 2], so node 1 gives substr(2, 2) = "r2". The node must already
  // have been read.
  std::string_view record_id_of(std::uint32_t node) const {
    const GraphStorageParts& p = out_.parts;
    const std::uint64_t begin = node == 0 ? 0 : p.node_text_end[node - 1];
    return std::string_view(p.node_text).substr(begin, p.record_id_length[node]);
  }

  GraphStatus read_nodes() {
    GraphStorageParts& p = out_.parts;
    TB_ASSIGN_OR_RETURN(node_count_, count("node count"));
    reserve(p.node_text_end, node_count_, kMinNodeBytes);
    reserve(p.record_id_length, node_count_, kMinNodeBytes);
    bool sorted = true;
    std::string_view previous_type;
    std::uint8_t previous_tag = 0;
    std::string_view previous_id;
    std::string_view previous_key;
    for (std::uint32_t i = 0; i < node_count_; ++i) {
      // Equal type bytes passed the rule with the node before.
      TB_ASSIGN_OR_RETURN(const std::string_view type, string(kNodeTypeItem, false));
      // The type rule runs only when the type differs from the previous node's, because equal
      // bytes already passed it.
      const bool new_type = i == 0 || type != previous_type;
      if (new_type) TB_TRY(check_rule(TextRule::NodeType, type));
      TB_ASSIGN_OR_RETURN(const std::uint8_t tag, u8("node source tag"));
      if (tag > 1) return fail("unknown node source tag " + std::to_string(tag));
      TB_ASSIGN_OR_RETURN(const std::string_view id, string(kRecordIdItem));
      std::string_view key;
      if (tag == 1) {
        TB_ASSIGN_OR_RETURN(key, string(kChunkKeyItem));
      }

      // Nodes must strictly ascend by (type, tag, record ID, key), which makes them unique. Within
      // a type, record nodes (tag 0, empty key) come before chunk nodes. Reading continues after a
      // violation, and the error is returned once the section is read.
      if (i > 0 && sorted) {
        const auto order = std::tie(type, tag, id, key) <=>
                           std::tie(previous_type, previous_tag, previous_id, previous_key);
        sorted = order > 0;
      }
      // Blocks split wherever the type or the kind of node changes; a type
      // holding both kinds fails validation.
      if (new_type || tag != previous_tag) {
        p.node_blocks.push_back({NodeType::unchecked(text(type)), tag == 1, i, i + 1});
      } else {
        p.node_blocks.back().end = i + 1;
      }
      p.node_text.append(id);
      p.node_text.append(key);
      p.node_text_end.push_back(p.node_text.size());
      p.record_id_length.push_back(static_cast<std::uint32_t>(id.size()));
      previous_type = type;
      previous_tag = tag;
      previous_id = id;
      previous_key = key;
    }
    if (!sorted) return fail("nodes must be sorted and unique");
    return {};
  }

  // A run of consecutive edges of one relationship type.
  struct EdgeRun {
    // A view into the payload, compared byte for byte with the next edges' types.
    std::string_view type;
    std::uint32_t count = 0;
    const RelationshipInfo* declared = nullptr;  // its schema entry, if any
    std::optional<RelationshipInfo> undeclared;  // else the first edge's provenance
  };

  // The size of the edge at the cursor, and the edge, when it is of the
  // common kind: of the current run's declared type, its ends in bounds, its
  // provenance exactly the declared one, and each string byte for byte one
  // that passed its checks before (the run's type, the record ID of the node
  // the provenance names, `path_bytes`). Otherwise 0, and the edge is read
  // the long way, which finds whatever is wrong with it.
  std::size_t plain_edge_size(const RelationshipInfo& info, std::string_view type,
                              std::span<const std::uint8_t> path_bytes, EdgeRecord& edge) const {
    // Inspects raw bytes at the cursor without moving it, checking each length against the
    // payload's end before decoding past it. The first check covers the type's length prefix, the
    // type, the four numbers and the record ID's length prefix.
    const std::uint8_t* const begin = bytes_.data() + in_.position();
    const std::uint8_t* const end = bytes_.data() + bytes_.size();
    // Type, numbers and the record ID's length.
    const std::uint8_t* p = begin;
    const std::size_t head = kCountBytes + type.size() + kEdgeNumbersBytes + kCountBytes;
    if (static_cast<std::size_t>(end - p) < head) return 0;
    // The type must equal the run's type byte for byte, which is what lets this path skip the type
    // rule check.
    if (decode_fixed<std::uint32_t>(p) != type.size() ||
        !same_bytes(p + kCountBytes, type.data(), type.size())) {
      return 0;
    }
    p += kCountBytes + type.size();
    auto number = [p](EdgeNumber n) { return decode_fixed<std::uint32_t>(p + edge_number_at(n)); };
    edge = EdgeRecord{number(kEdgeSource), number(kEdgeTarget), number(kEdgeOccurrence)};
    // An out-of-range ordinal falls back to the long path, which returns the bounds error.
    if (!in_bounds(edge)) return 0;
    const std::uint32_t rule_index = number(kEdgeRuleIndex);
    p += kEdgeNumbersBytes;
    // The expected record ID is only looked up after the ordinals are known to be in range.
    const std::string_view record = record_id_of(info.derived_inverse ? edge.target : edge.source);
    if (decode_fixed<std::uint32_t>(p) != record.size()) return 0;
    p += kCountBytes;
    // The record ID, the flags and the declared path.
    const std::size_t path_size = info.source_field ? path_bytes.size() : 0;
    // The second length check covers the record ID bytes, the flags and, when the type declares a
    // source field, the remembered path bytes.
    if (static_cast<std::size_t>(end - p) < record.size() + kEdgeFlagsBytes + path_size) return 0;
    const std::string_view stated(reinterpret_cast<const char*>(p), record.size());
    p += record.size();
    if (*p != (info.source_field ? 1 : 0)) return 0;
    p += kFlagBytes;
    if (info.source_field) {
      // An empty span means no path has been remembered for this run yet, so the first edge with a
      // path in each run is always read the long way.
      if (path_bytes.empty() || !same_bytes(p, path_bytes.data(), path_size)) return 0;
      p += path_size;
    }
    // The stated rule index, record ID and the derived and built-in bytes must all be the declared
    // provenance. The returned size runs up to the end of those last two flags.
    if (!declared_provenance(info, {rule_index, stated, p[0], p[1]}, record)) return 0;
    return static_cast<std::size_t>(p + 2 * kFlagBytes - begin);
  }

  bool in_bounds(const EdgeRecord& edge) const {
    return edge.source < node_count_ && edge.target < node_count_;
  }

  // The record ID a plain edge's provenance names is that of a node read
  // far back (the target, for a derived inverse, lies anywhere). Edges of a
  // run mostly have one size, so the edges 8 and 16 ahead of the one at the
  // cursor, of `size` bytes, are guessed to start at those multiples: the
  // node's text offsets are fetched 16 edges ahead and its text 8 ahead. A
  // wrong guess only fetches something unneeded.
  void prefetch_provenance(const RelationshipInfo& info, std::size_t type_size,
                           std::size_t size) const {
    // Returns node_count_ as a sentinel when the guessed position lies past the payload. Node 0 is
    // skipped because its text begins at offset 0 with no previous end to fetch. With 40-byte
    // edges, the far guess reads the ordinal about 640 bytes ahead.
    const GraphStorageParts& p = out_.parts;
    auto node_at = [&](std::size_t edges_ahead) -> std::uint32_t {
      const std::size_t at =
          in_.position() + edges_ahead * size + kCountBytes + type_size +
          edge_number_at(info.derived_inverse ? kEdgeTarget : kEdgeSource);
      if (at + kNumberBytes > bytes_.size()) return node_count_;
      return decode_fixed<std::uint32_t>(bytes_.data() + at);
    };
    if (const std::uint32_t far = node_at(16); far < node_count_ && far > 0) {
      prefetch(&p.node_text_end[far - 1]);
      prefetch(&p.record_id_length[far]);
    }
    if (const std::uint32_t near = node_at(8); near < node_count_ && near > 0) {
      prefetch(p.node_text.data() + p.node_text_end[near - 1]);
    }
  }
  // GCC drops a __builtin_prefetch whose address it computes from loaded
  // pointers, so on x86-64 the instruction is written out.
  static void prefetch(const void* address) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 (%0)" : : "r"(address));
#else
    __builtin_prefetch(address);
#endif
  }

  // Each edge either takes the plain path, when it matches its run's declared provenance byte for
  // byte, or is decoded field by field. Every type seen forms a run, and at the end the runs fill
  // the relationship table and its end offsets.
  GraphStatus read_edges() {
    GraphStorageParts& p = out_.parts;
    TB_ASSIGN_OR_RETURN(const std::uint32_t n, count("edge count"));
    reserve(p.edges, n, kMinEdgeBytes);
    std::vector<EdgeRun> runs;
    PathView path;
    bool sorted = true;
    EdgeRecord previous;
    // The field path bytes of the last edge read the long way, when they
    // were a path equal to its run's declared one.
    std::span<const std::uint8_t> declared_path_bytes;
    for (std::uint32_t i = 0; i < n; ++i) {
      // The first edge of each run and every edge of an undeclared type take the long path, since
      // the plain path needs a declared run to compare against.
      if (fast_edges_ && !runs.empty() && runs.back().declared != nullptr) {
        EdgeRecord edge;
        const std::size_t size =
            plain_edge_size(*runs.back().declared, runs.back().type, declared_path_bytes, edge);
        if (size != 0) {
          prefetch_provenance(*runs.back().declared, runs.back().type.size(), size);
          // Within a run the type is the same, so only the numbers decide the order.
          if (sorted) {
            sorted = std::tie(edge.source, edge.target, edge.occurrence) >
                     std::tie(previous.source, previous.target, previous.occurrence);
          }
          previous = edge;
          p.edges.push_back(edge);
          ++runs.back().count;
          (void)in_.read_exact(size);
          continue;
        }
      }
      // The type rule is skipped for text that repeats the current run's type, and runs only when
      // a new run begins.
      TB_ASSIGN_OR_RETURN(const std::string_view type, string(kRelationshipTypeItem, false));
      const bool new_run = runs.empty() || type != runs.back().type;
      if (new_run) TB_TRY(check_rule(TextRule::RelationshipType, type));
      TB_ASSIGN_OR_RETURN(const std::uint32_t source, u32(kEdgeNumberLabels[kEdgeSource]));
      TB_ASSIGN_OR_RETURN(const std::uint32_t target, u32(kEdgeNumberLabels[kEdgeTarget]));
      // Out-of-range ordinals fail at once, unlike provenance mismatches, which are only flagged.
      if (source >= node_count_) return fail("edge source ordinal is out of bounds");
      if (target >= node_count_) return fail("edge target ordinal is out of bounds");
      TB_ASSIGN_OR_RETURN(const std::uint32_t occurrence,
                          u32(kEdgeNumberLabels[kEdgeOccurrence]));
      TB_ASSIGN_OR_RETURN(const std::uint32_t rule_index, u32(kEdgeNumberLabels[kEdgeRuleIndex]));
      TB_ASSIGN_OR_RETURN(const std::string_view record, string(kProvenanceRecordIdItem));
      TB_ASSIGN_OR_RETURN(const std::uint8_t presence, u8("source field presence"));
      if (presence > 1) {
        return fail("invalid source field presence byte " + std::to_string(presence));
      }
      // The raw bytes of the path, count prefix included, are kept so that later edges of the run
      // can be matched on the plain path.
      const std::size_t path_begin = in_.position();
      if (presence == 1) TB_TRY(field_path(path));
      const std::span<const std::uint8_t> path_bytes =
          bytes_.subspan(path_begin, in_.position() - path_begin);
      TB_ASSIGN_OR_RETURN(const bool derived, boolean("derived inverse"));
      TB_ASSIGN_OR_RETURN(const bool built_in, boolean("built-in provenance"));

      // The previous type is the current run's type, compared before a new run is pushed. Edges
      // must strictly ascend by type and then by source, target and occurrence, so a type whose
      // edges are not adjacent fails as unsorted.
      if (i > 0 && sorted) {
        const auto order =
            std::tie(type, source, target, occurrence) <=>
            std::tie(runs.back().type, previous.source, previous.target, previous.occurrence);
        sorted = order > 0;
      }
      if (new_run) {
        // An undeclared type keeps the first edge's provenance as it was stated; validate_storage
        // later refuses undeclared types.
        EdgeRun run{type, 0, declared_info(type), std::nullopt};
        if (run.declared == nullptr) {
          run.undeclared = RelationshipInfo{
              RelationshipType::unchecked(text(type)), rule_index,
              presence == 1 ? std::optional<FieldPath>(owned_path(path)) : std::nullopt, derived,
              built_in};
        }
        runs.push_back(std::move(run));
        // Cleared at each new run so that one run's path is never matched against another type's
        // edges.
        declared_path_bytes = {};
      }
      if (const RelationshipInfo* info = runs.back().declared) {
        const std::string_view expected_record =
            record_id_of(info->derived_inverse ? target : source);
        const bool declared_path = same_path(info->source_field, presence == 1, path);
        // Remembered only when this edge's path is present and equals the declared one, which
        // makes it exactly the bytes the plain path expects.
        if (declared_path && presence == 1) declared_path_bytes = path_bytes;
        const StatedProvenance stated{rule_index, record, std::uint8_t{derived},
                                      std::uint8_t{built_in}};
        // Only flagged, not returned: decode_payload reports this after the other checks.
        if (!declared_path || !declared_provenance(*info, stated, expected_record)) {
          out_.provenance_mismatch = true;
        }
      }
      previous = EdgeRecord{source, target, occurrence};
      p.edges.push_back(previous);
      ++runs.back().count;
    }
    if (!sorted) return fail("edges must be sorted and unique");

    // Sorted edges give one run per type, in ascending type order. The
    // storage lists every declared type, with or without edges, and here
    // also the undeclared ones, which validation refuses.
    p.relationships = table_;
    // The relationship list is the schema table plus the undeclared run types, sorted by type.
    for (EdgeRun& run : runs) {
      if (run.undeclared) p.relationships.push_back(std::move(*run.undeclared));
    }
    std::sort(p.relationships.begin(), p.relationships.end(),
              [](const RelationshipInfo& a, const RelationshipInfo& b) { return a.type < b.type; });
    // Edge counts per relationship are turned into end offsets by a running sum. For declared A
    // with no edges, B with 3 and C with 2, the counts [0, 3, 2] become [0, 3, 5], so edges 0–2
    // are B's and 3–4 are C's. Runs ascend by type, so r only moves forward.
    p.relationship_end.assign(p.relationships.size(), 0);
    std::size_t r = 0;
    for (const EdgeRun& run : runs) {
      while (p.relationships[r].type.view() != run.type) ++r;
      p.relationship_end[r] = run.count;
    }
    std::partial_sum(p.relationship_end.begin(), p.relationship_end.end(),
                     p.relationship_end.begin());
    return {};
  }

  // Null for a type the schema does not declare; otherwise a pointer into table_, which the reader
  // keeps unchanged.
  const RelationshipInfo* declared_info(std::string_view type) const {
    auto it = std::lower_bound(
        table_.begin(), table_.end(), type,
        [](const RelationshipInfo& info, std::string_view t) { return info.type.view() < t; });
    if (it == table_.end() || it->type.view() != type) return nullptr;
    return &*it;
  }

  GraphStatus read_queryable_fields() {
    auto& fields = out_.parts.queryable_fields;
    TB_ASSIGN_OR_RETURN(const std::uint32_t n, count("queryable field count"));
    reserve(fields, n, kMinQueryableBytes);
    // Compares by index into `fields`, which is looked up again at each call, so growth of the
    // vector does not invalidate it.
    RepeatDetector repeats([&](std::size_t a, std::size_t b) { return fields[a] < fields[b]; });
    PathView path;
    for (std::uint32_t i = 0; i < n; ++i) {
      TB_ASSIGN_OR_RETURN(const std::string_view type, string(kNodeTypeItem));
      TB_TRY(field_path(path));
      fields.push_back({NodeType::unchecked(text(type)), owned_path(path)});
      if (!repeats.is_new(i)) return fail("queryable field entry is duplicated");
    }
    // The writer emits these fields in order, so the sort runs only for payloads that arrive out
    // of order. property_field relies on the result being sorted.
    if (!repeats.ascending()) std::sort(fields.begin(), fields.end());
    return {};
  }

  // The index of a queryable field, or of a field outside them (numbered
  // after them) that a property names.
  std::uint32_t property_field(std::string_view type, const PathView& path) {
    // Binary search over the sorted queryable fields. A field outside them gets the next index
    // after them, shared by repeats through try_emplace. With 3 queryable fields, the first
    // unknown field gets 3, a second gets 4, and the first one again gets 3.
    const auto& fields = out_.parts.queryable_fields;
    auto it = std::lower_bound(fields.begin(), fields.end(), 0, [&](const QueryableField& f, int) {
      const auto order = f.node_type.view() <=> type;
      return order < 0 || (order == 0 && compare_path(f.path, path) < 0);
    });
    if (it != fields.end() && it->node_type.view() == type && compare_path(it->path, path) == 0) {
      return static_cast<std::uint32_t>(it - fields.begin());
    }
    QueryableField other{NodeType::unchecked(text(type)), owned_path(path)};
    const auto next = static_cast<std::uint32_t>(fields.size() + other_fields_.size());
    return other_fields_.try_emplace(std::move(other), next).first->second;
  }

  GraphStatus read_properties() {
    GraphStorageParts& p = out_.parts;
    TB_ASSIGN_OR_RETURN(const std::uint32_t n, count("property count"));
    struct Entry {
      std::uint32_t field;
      GraphScalar value;
      std::uint64_t begin;
      std::uint64_t end;
    };
    std::vector<Entry> entries;
    reserve(entries, n, kMinPropertyBytes);
    // other_fields_ maps fields to indexes. This vector inverts it and is rebuilt only when the
    // map has grown since the last lookup.
    std::vector<const QueryableField*> other_by_index;  // filled only when needed
    auto field_at = [&](std::uint32_t f) -> const QueryableField& {
      if (f < p.queryable_fields.size()) return p.queryable_fields[f];
      if (other_by_index.size() != other_fields_.size()) {
        other_by_index.assign(other_fields_.size(), nullptr);
        for (const auto& [field, index] : other_fields_) {
          other_by_index[index - p.queryable_fields.size()] = &field;
        }
      }
      return *other_by_index[f - p.queryable_fields.size()];
    };
    // Entries order by their fields' key order, which for non-queryable fields is not their index
    // order, and then by value. Two entries compare equal only when both field and value are the
    // same.
    auto less = [&](std::size_t a, std::size_t b) {
      const Entry& x = entries[a];
      const Entry& y = entries[b];
      if (x.field != y.field) return field_at(x.field) < field_at(y.field);
      return x.value < y.value;
    };
    RepeatDetector repeats(less);
    std::vector<std::uint32_t> ordinals;
    PathView path;
    for (std::uint32_t i = 0; i < n; ++i) {
      TB_ASSIGN_OR_RETURN(const std::string_view type, string(kNodeTypeItem));
      TB_TRY(field_path(path));
      TB_ASSIGN_OR_RETURN(const std::uint8_t tag, u8("property scalar tag"));
      std::optional<GraphScalar> value;
      switch (tag) {
        case 0: {
          TB_ASSIGN_OR_RETURN(const std::string_view s, string(kPropertyStringItem));
          value = GraphScalar::string(text(s));
          break;
        }
        case 1: {
          TB_ASSIGN_OR_RETURN(const std::uint64_t v, u64("property integer"));
          // Reverses the writer's cast to recover the signed value.
          value = GraphScalar::i64(static_cast<std::int64_t>(v));
          break;
        }
        case 2: {
          TB_ASSIGN_OR_RETURN(const bool v, boolean("property boolean"));
          value = GraphScalar::boolean(v);
          break;
        }
        default:
          return fail("unknown property scalar tag " + std::to_string(tag));
      }
      TB_ASSIGN_OR_RETURN(const std::uint32_t k, count("property ordinal count"));
      // Ordinals of all entries share one vector; each entry keeps its [begin, end) range in it.
      const std::uint64_t begin = ordinals.size();
      for (std::uint32_t j = 0; j < k; ++j) {
        TB_ASSIGN_OR_RETURN(const std::uint32_t o, u32("property node ordinal"));
        if (o >= node_count_) return fail("property node ordinal is out of bounds");
        // Each property's node ordinals must strictly ascend, which also rules out repeats.
        if (j > 0 && o <= ordinals.back())
          return fail("property ordinals must be sorted and unique");
        ordinals.push_back(o);
      }
      const std::uint32_t field = property_field(type, path);
      entries.push_back({field, std::move(*value), begin, ordinals.size()});
      // A repeat means the same field with the same value, wherever it appears in the section.
      if (!repeats.is_new(i)) return fail("property entry is duplicated");
    }

    // Into key order, keeping only properties of queryable fields.
    std::vector<std::uint32_t> order(entries.size());
    // The identity permutation, which is already key order when the entries arrived ascending.
    std::iota(order.begin(), order.end(), 0);
    if (!repeats.ascending()) std::sort(order.begin(), order.end(), less);
    // When the entries were in order and all queryable, the shared ordinals are already final and
    // each entry's end is its final offset, so nothing is copied.
    const bool in_place = repeats.ascending() && other_fields_.empty();
    if (in_place) {
      p.property_ordinals = std::move(ordinals);
    } else {
      p.property_ordinals.reserve(ordinals.size());
    }
    p.property_values.reserve(entries.size());
    for (std::uint32_t index : order) {
      Entry& e = entries[index];
      // Properties of non-queryable fields are dropped and flagged; decode_payload reports them
      // after the other checks.
      if (e.field >= p.queryable_fields.size()) {
        out_.property_not_queryable = true;
        continue;
      }
      if (!in_place) {
        p.property_ordinals.insert(p.property_ordinals.end(), ordinals.begin() + e.begin,
                                   ordinals.begin() + e.end);
      }
      // Each value stores the end of its ordinals within property_ordinals.
      p.property_values.push_back(
          {e.field, std::move(e.value), in_place ? e.end : p.property_ordinals.size()});
    }
    return {};
  }

  GraphStatus read_projections() {
    GraphStorageParts& p = out_.parts;
    TB_ASSIGN_OR_RETURN(const std::uint32_t n, count("projection count"));
    struct Entry {
      std::uint32_t node;
      std::uint64_t begin;
      std::uint64_t end;
    };
    std::vector<Entry> entries;
    reserve(entries, n, kMinProjectionBytes);
    std::vector<bool> seen;
    // Allocated only when there are projections; one flag per node detects repeated nodes.
    if (n > 0) seen.assign(node_count_, false);
    bool ascending = true;
    std::vector<std::uint64_t> chunk_ids;
    for (std::uint32_t i = 0; i < n; ++i) {
      TB_ASSIGN_OR_RETURN(const std::uint32_t node, u32("projection node ordinal"));
      if (node >= node_count_) return fail("projection node ordinal is out of bounds");
      TB_ASSIGN_OR_RETURN(const std::uint32_t k, count("projected chunk count"));
      const std::uint64_t begin = chunk_ids.size();
      for (std::uint32_t j = 0; j < k; ++j) {
        TB_ASSIGN_OR_RETURN(const std::uint64_t id, u64("projected chunk ID"));
        if (j > 0 && id <= chunk_ids.back()) {
          return fail("projected chunk IDs must be sorted and unique");
        }
        chunk_ids.push_back(id);
      }
      if (seen[node]) return fail("projection entry is duplicated");
      seen[node] = true;
      // Repeats were already refused, so any descent means the entries need sorting.
      if (!entries.empty() && node < entries.back().node) ascending = false;
      entries.push_back({node, begin, chunk_ids.size()});
    }
    // In node order, the chunk IDs move over whole. Otherwise the entries are sorted by node and
    // their ranges copied in that order.
    if (ascending) {
      p.projected_chunks = std::move(chunk_ids);
      p.projections.reserve(entries.size());
      for (const Entry& e : entries) p.projections.push_back({e.node, e.end});
      return {};
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.node < b.node; });
    p.projected_chunks.reserve(chunk_ids.size());
    p.projections.reserve(entries.size());
    for (const Entry& e : entries) {
      p.projected_chunks.insert(p.projected_chunks.end(), chunk_ids.begin() + e.begin,
                                chunk_ids.begin() + e.end);
      p.projections.push_back({e.node, p.projected_chunks.size()});
    }
    return {};
  }

  GraphStatus read_diagnostics() {
    auto& lines = out_.parts.diagnostics;
    TB_ASSIGN_OR_RETURN(const std::uint32_t n, count("diagnostic count"));
    reserve(lines, n, kMinDiagnosticBytes);
    for (std::uint32_t i = 0; i < n; ++i) {
      TB_ASSIGN_OR_RETURN(const std::string_view line, string(kDiagnosticItem));
      // Copied out of the payload, so the lines outlive the bytes.
      lines.emplace_back(line);
    }
    return {};
  }

  // The whole payload. Views taken while reading point into it, and the decoded parts hold only
  // owned copies.
  std::span<const std::uint8_t> bytes_;
  ByteCursor in_;
  std::vector<RelationshipInfo> table_;  // the schema's relationship types
  bool fast_edges_;                      // plain edges through plain_edge_size
  std::uint32_t node_count_ = 0;
  // Keyed by type and path; the values are indexes numbered after the queryable fields.
  std::map<QueryableField, std::uint32_t> other_fields_;  // property fields not queryable
  DecodedGraph out_;
};

}  // namespace

// ================================================================ interface

GraphExpected<GraphSnapshotPayload> encode_snapshot(const GraphStorage& storage,
                                                    const GraphSchema& canonical_schema,
                                                    std::string_view corpus_id,
                                                    std::uint64_t generation) {
  // The canonical schema bytes are made first because their hash goes into the graph header. The
  // first walk checks everything and sizes the output, so the second only writes. The payload
  // returns the schema bytes, the graph bytes as a string, and the hash.
  TB_ASSIGN_OR_RETURN(std::string schema_bytes, canonical_schema.canonical_bytes());
  const SchemaHash hash = hash_of(schema_bytes);
  const WriteInput input{storage, corpus_id, generation, hash};
  SizeCheck check;
  TB_TRY(put_graph(check, input));
  ByteWriter writer(static_cast<std::size_t>(check.size()));
  TB_TRY(put_graph(writer, input));
  const std::vector<std::uint8_t> bytes = std::move(writer).take();
  return GraphSnapshotPayload{std::move(schema_bytes), std::string(bytes.begin(), bytes.end()),
                              hash};
}

namespace {

// decode_snapshot; with `release`, the graph bytes are dropped as soon as
// they are read, before the adjacency is built.
GraphExpected<GraphParts> decode_payload(const CorpusIndex& active,
                                          const GraphSnapshotPayload& payload, std::string* release,
                                          EdgeReading edges) {
  // The schema is parsed before the graph is read because the reader needs its relationship table.
  // The schema bytes must then hash to the hash the payload declares.
  TB_ASSIGN_OR_RETURN(GraphSchema schema, GraphSchema::from_canonical_bytes(payload.schema_bytes));
  const SchemaHash hash = hash_of(payload.schema_bytes);
  if (hash != payload.schema_hash)
    return fail("schema bytes do not match the declared BLAKE3 hash");

  TB_ASSIGN_OR_RETURN(DecodedGraph graph, GraphReader(payload.graph_bytes, schema, edges).read());
  // DecodedGraph holds only owned copies, so the graph bytes are no longer needed and are freed
  // before the storage is assembled.
  if (release != nullptr) std::string().swap(*release);
  // The hash in the graph header must match the schema bytes, and the corpus ID and generation
  // must be the active corpus's.
  if (graph.schema_hash != hash)
    return fail("graph payload schema hash does not match schema bytes");
  if (graph.corpus_id != active.corpus_id().view() || graph.generation != active.generation()) {
    return fail("graph payload belongs to corpus '" + graph.corpus_id + "' generation " +
                std::to_string(graph.generation) + ", active core is '" + active.corpus_id().str() +
                "' generation " + std::to_string(active.generation()));
  }
  graph.parts.record_count = active.record_count();
  // Storage errors from validate_storage come first, then the flagged provenance and property
  // problems, then check_graph_structure.
  GraphStorage storage = GraphStorage::assemble(std::move(graph.parts));
  TB_TRY(validate_storage(storage, active, schema));
  if (graph.provenance_mismatch) {
    return fail("persisted edge provenance does not match the canonical schema");
  }
  if (graph.property_not_queryable) {
    return fail("persisted property entry is not a queryable field of the canonical schema");
  }
  TB_TRY(check_graph_structure(storage, schema, active));
  return GraphParts{std::move(schema), std::move(storage)};
}

}  // namespace

// This overload leaves the payload intact and reads edges on the fast path.
GraphExpected<GraphParts> decode_snapshot(const CorpusIndex& active,
                                           const GraphSnapshotPayload& payload) {
  return decode_payload(active, payload, nullptr, EdgeReading::Fast);
}

GraphExpected<GraphParts> decode_snapshot(const CorpusIndex& active,
                                           GraphSnapshotPayload&& payload) {
  // Passes the payload's own graph bytes as the buffer to release. decode_payload empties them
  // only after GraphReader has finished with them.
  return decode_payload(active, payload, &payload.graph_bytes, EdgeReading::Fast);
}

// The caller chooses the edge reading, and the payload is left intact.
GraphExpected<GraphParts> decode_snapshot(const CorpusIndex& active,
                                           const GraphSnapshotPayload& payload, EdgeReading edges) {
  return decode_payload(active, payload, nullptr, edges);
}

GraphStatus validate_storage(const GraphStorage& storage, const CorpusIndex& active,
                             const GraphSchema& schema) {
  // The validated schema supplies the mapping from record types to their record-node schemas used
  // below.
  TB_ASSIGN_OR_RETURN(const ValidatedSchema validated, schema.validate_internal());

  // The schema's queryable fields are collected, sorted and deduplicated, and must equal the
  // storage's list exactly.
  std::vector<QueryableField> expected_fields;
  for (const RecordNodeSchema& entry : schema.record_nodes) {
    for (const FieldPath& path : entry.queryable_fields) {
      expected_fields.push_back({entry.node_type, path});
    }
  }
  std::sort(expected_fields.begin(), expected_fields.end());
  expected_fields.erase(std::unique(expected_fields.begin(), expected_fields.end()),
                        expected_fields.end());
  if (expected_fields != storage.queryable_fields()) {
    return fail("persisted queryable fields do not match the canonical schema");
  }

  // Record nodes mostly follow one another by type: the schema's mapping of
  // the last record type is kept and looked up again only when it changes.
  std::string_view last_type;
  const RecordNodeSchema* last_mapping = nullptr;
  for (const NodeBlock& block : storage.node_blocks()) {
    for (std::uint32_t o = block.begin; o < block.end; ++o) {
      if (!block.chunk_nodes) {
        // Each record node's record must exist in the active corpus, and its record type must map,
        // through the schema, to the node's block type.
        const std::optional<std::string_view> record_type =
            active.record_type_of(storage.node_record_id(o));
        if (!record_type) return fail("record node source is unavailable");
        if (last_mapping == nullptr || *record_type != last_type) {
          const auto mapped =
              validated.record_types.find(RecordType::unchecked(text(*record_type)));
          if (mapped == validated.record_types.end()) {
            return fail("record node type has no canonical schema mapping");
          }
          last_type = *record_type;
          last_mapping = mapped->second;
        }
        if (last_mapping->node_type != block.node_type) {
          return fail("record node type does not match its canonical schema mapping");
        }
        continue;
      }
      // A chunk node needs the schema's chunk-node mapping, that mapping's type, and an identity
      // the active corpus resolves to a chunk.
      if (!schema.chunk_nodes)
        return fail("chunk node exists but schema has no chunk-node mapping");
      const ChunkIdentity identity{RecordId::unchecked(text(storage.node_record_id(o))),
                                   ChunkKey::unchecked(text(storage.node_chunk_key(o)))};
      if (block.node_type != schema.chunk_nodes->node_type ||
          !active.chunk_id_for_identity(identity)) {
        return fail("chunk node does not resolve in the active core generation");
      }
    }
  }

  // Edge ordinals ascend with relationship types, so the types of the edges
  // are found block by block.
  const std::vector<RelationshipInfo> declared = relationship_table(schema);
  const auto edge_count = static_cast<std::uint32_t>(storage.edge_count());
  // Checks one edge per relationship, jumping past the rest by binary search for the first edge
  // with a larger relationship index. With indexes [0, 0, 2, 2, 2], it checks edges 0 and 2 and
  // stops at 5. The search relies on the indexes never decreasing.
  for (std::uint32_t e = 0; e < edge_count;) {
    const std::uint32_t r = storage.relationship_index_of_edge(e);
    const RelationshipType& type = storage.relationships()[r].type;
    const bool known = std::binary_search(
        declared.begin(), declared.end(), RelationshipInfo{type, 0, std::nullopt, false, false},
        [](const RelationshipInfo& a, const RelationshipInfo& b) { return a.type < b.type; });
    if (!known) return fail("persisted edge relationship is not declared by the canonical schema");
    // The first edge of a later relationship.
    std::uint32_t lo = e + 1;
    std::uint32_t hi = edge_count;
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (storage.relationship_index_of_edge(mid) <= r)
        lo = mid + 1;
      else
        hi = mid;
    }
    e = lo;
  }

  bool nodes_known = true;
  std::vector<std::uint64_t> chunk_ids;
  storage.for_each_chunk_projection([&](std::uint32_t node, std::span<const std::uint64_t> ids) {
    if (node >= storage.node_count()) nodes_known = false;
    chunk_ids.insert(chunk_ids.end(), ids.begin(), ids.end());
  });
  if (!nodes_known) return fail("projection references an unavailable node");
  // All projected chunk IDs are passed to the active corpus's candidate_scope, and its error is
  // returned as a graph error.
  if (auto scope = active.candidate_scope(chunk_ids); !scope) {
    return std::unexpected(from_core_error(scope.error()));
  }
  return {};
}

}  // namespace tallowbridge::graph
