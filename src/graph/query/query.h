// Bounded traversal queries over a built property graph.
//
// A query starts from a set of seed nodes (listed ids, or the nodes of one
// node type whose queryable field equals one of some values) and applies its
// steps in order, breadth-first. Each step follows edges of one relationship
// type in one direction, taking between min_hops and max_hops edges. A node
// reached after the last step is a match, listed once with the path of the
// first state that reached it.
//
// The traversal works on states (node, step, hops within the step, path).
// Only the first state admitted for a (node, step, hops) key survives, so
// cycles and self-loops end, and the work is bounded by caller limits under
// hard caps: at most max_visited admitted states, at most max_results
// matches, at most max_hops edges on any path, and a working-byte estimate
// of 48 + 4 x (path length) per admitted state under max_working_bytes.
// Reaching a limit is not an error: the query returns what it found and
// names the limit in `truncated`.
//
// Matches are ordered by depth, then by node id. A result shares the storage
// and keeps its matches as ordinals; materialising builds their node ids and
// path edges.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph/model/graph_error.h"
#include "graph/model/graph_types.h"
#include "graph/model/schema.h"
#include "graph/model/storage.h"

namespace tallowbridge::graph {

// ---------------------------------------------------------------- caps

// Most steps in one query.
inline constexpr std::uint64_t kMaxQuerySteps = 32;
// Cap on the query's max_hops and on every step's max_hops.
inline constexpr std::uint64_t kMaxQueryHops = 64;
// Caps on the caller limits.
inline constexpr std::uint64_t kMaxVisitedCap = 1'000'000;
inline constexpr std::uint64_t kMaxResultsCap = 100'000;
inline constexpr std::uint64_t kMaxWorkingBytesCap = 536'870'912;  // 512 MiB
// Working-byte estimate of one admitted state: a base plus 4 bytes per edge
// of its path, whatever the real layout costs.
inline constexpr std::uint64_t kStateBaseBytes = 48;
inline constexpr std::uint64_t kStatePathEdgeBytes = 4;

constexpr std::uint64_t state_working_bytes(std::uint64_t path_length) noexcept {
  return kStateBaseBytes + kStatePathEdgeBytes * path_length;
}

// ---------------------------------------------------------------- request

// Start from these nodes; caller order, repeats allowed.
struct SeedNodes {
  std::vector<NodeId> nodes;
};

// Start from every node of `node_type` whose queryable property at `field`
// equals one of `values`.
struct SeedEquals {
  NodeType node_type;
  FieldPath field;
  std::vector<GraphScalar> values;
};

using Seed = std::variant<SeedNodes, SeedEquals>;

// One step: follow `relationship` edges in `direction` (Outgoing from source
// to target, Incoming from target to source), min_hops to max_hops times.
struct Traverse {
  RelationshipType relationship;
  Direction direction = Direction::Outgoing;
  std::uint64_t min_hops = 0;
  std::uint64_t max_hops = 0;
};

struct GraphQuery {
  Seed seed;
  std::vector<Traverse> traversals;  // applied in order; may be empty
  std::uint64_t max_hops = 0;        // edges on any path, over all steps
  std::uint64_t max_visited = 0;     // admitted states
  std::uint64_t max_results = 0;     // distinct matched nodes
  std::uint64_t max_working_bytes = 0;
};

// ---------------------------------------------------------------- result

// A copy of one stored edge. `source` and `target` are the stored ends, also
// for an edge walked in the incoming direction.
struct GraphPathEdge {
  RelationshipType relationship;
  NodeId source;
  NodeId target;
  std::uint32_t occurrence_ordinal = 0;
  RecordId source_record_id;
  std::optional<FieldPath> source_field;
  std::uint32_t schema_rule_index = 0;
  bool derived_inverse = false;
  bool built_in = false;

  static GraphPathEdge from_stored(StoredEdge edge);

  friend bool operator==(const GraphPathEdge&, const GraphPathEdge&) = default;
};

struct GraphMatch {
  NodeId node;                      // the node reached after the last step
  std::vector<GraphPathEdge> path;  // from the seed to `node`, in traversal order
  std::uint64_t depth = 0;          // path length

  friend bool operator==(const GraphMatch&, const GraphMatch&) = default;
};

enum class TruncationReason : std::uint8_t { MaxHops, MaxVisited, MaxResults, MaxWorkingBytes };

// "MaxHops", "MaxVisited", "MaxResults" or "MaxWorkingBytes".
std::string_view truncation_reason_name(TruncationReason reason) noexcept;

// One match as a result keeps it: the node's ordinal and its path as edge
// ordinals, both into the storage the query ran on.
struct MatchEntry {
  std::uint32_t node = 0;
  std::uint32_t depth = 0;       // path length, at most 64
  std::uint64_t path_begin = 0;  // the path is path_edges[path_begin, path_begin + depth)
};

// A query's outcome. Matches are kept as ordinals into the storage, which the
// result shares, so a result costs a few bytes per match and path edge
// whatever the length of the node ids; node ids, path edges and provenance
// are built when asked for.
class GraphFingerprint;

struct GraphResult {
  std::string corpus_id;  // corpus of the database that ran the query
  std::uint64_t generation = 0;
  std::shared_ptr<const GraphStorage> storage;  // the graph the ordinals refer to
  // The content fingerprint of the database that ran the query; null for a
  // query run on bare storage.
  std::shared_ptr<const GraphFingerprint> fingerprint;
  std::vector<MatchEntry> matches;              // by depth, then node id
  std::vector<std::uint32_t> path_edges;
  std::uint64_t seed_count = 0;       // distinct seed nodes
  std::uint64_t visited_states = 0;   // admitted states
  std::uint64_t traversed_edges = 0;  // matching adjacency entries examined
  std::uint64_t result_count = 0;     // matches.size()
  std::uint64_t diagnostics = 0;      // the storage's diagnostic count
  std::optional<TruncationReason> truncated;

  std::size_t match_count() const noexcept { return matches.size(); }
  NodeId match_node(std::size_t i) const { return storage->node(matches[i].node); }
  // The i-th match with its node id and path edges.
  GraphMatch match(std::size_t i) const;
  // Every match, in result order.
  std::vector<GraphMatch> materialize() const;
};

// ---------------------------------------------------------------- cancellation

// A shared flag that only ever goes from false to true. Copies share the flag,
// so the caller, a running query and a timer thread can each hold one.
//
// A token made by `watching(other)` has a flag of its own and also reads as
// cancelled once `other` is: a query under a time-out runs on such a token,
// so that it sees the caller's cancellation at the first state it takes,
// not only when the timer next looks. `cancel` sets the token's own flag only.
class CancellationToken {
 public:
  CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  // Copies only (a move copies too), so no handle is ever left without a flag.
  CancellationToken(const CancellationToken&) = default;
  CancellationToken& operator=(const CancellationToken&) = default;

  static CancellationToken watching(const CancellationToken& other) {
    CancellationToken token;
    token.watched_ = std::make_shared<const CancellationToken>(other);
    return token;
  }

  void cancel() noexcept { flag_->store(true, std::memory_order_seq_cst); }
  bool is_cancelled() const noexcept {
    return flag_->load(std::memory_order_acquire) || (watched_ && watched_->is_cancelled());
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_ptr<const CancellationToken> watched_;  // null unless made by `watching`
};

// ---------------------------------------------------------------- execution

// Runs `query` over `storage`, which the result shares. `corpus_id` and
// `generation` are copied into the result. With a token, the query checks it
// once per state it takes from the queue and fails with Cancelled once it is
// set. Errors, first one wins: LimitExceeded for limits or steps beyond the
// caps (checked before anything else), InvalidQuery for an absent seed node
// or a field that is not queryable, Cancelled. No partial result is returned
// with an error. `storage` must not be null.
GraphExpected<GraphResult> graph_query(std::shared_ptr<const GraphStorage> storage,
                                       const GraphQuery& query, std::string_view corpus_id,
                                       std::uint64_t generation,
                                       const CancellationToken* cancellation = nullptr);
// The same over storage the caller keeps alive for as long as the result.
inline GraphExpected<GraphResult> graph_query(const GraphStorage& storage, const GraphQuery& query,
                                              std::string_view corpus_id, std::uint64_t generation,
                                              const CancellationToken* cancellation = nullptr) {
  return graph_query(
      std::shared_ptr<const GraphStorage>(std::shared_ptr<const GraphStorage>(), &storage), query,
      corpus_id, generation, cancellation);
}

// Diagnostic renderings used in error details, e.g.
//   NodeId { node_type: NodeType("Person"), source: Record(RecordId("a")) }
//   NodeId { node_type: NodeType("Chunk"), source: Chunk(ChunkIdentity {
//       record_id: RecordId("a"), chunk_key: ChunkKey("k") }) }   (one line)
//   [FieldName("meta"), FieldName("tier")]
// Quoted text escapes '"' and '\' with a backslash, writes tab, line feed and
// carriage return as \t, \n and \r, and other ASCII control bytes as \u{xx};
// every other byte is copied.
std::string render_node_id(const NodeId& node);
std::string render_field_path(const FieldPath& path);

}  // namespace tallowbridge::graph
