#include "graph/query.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "core/base/hashing.h"

namespace tallowbridge::graph {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// ---------------------------------------------------------------- rendering

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// ---------------------------------------------------------------- validation

GraphStatus validate_query(const GraphQuery& query) {
  if (query.traversals.size() > kMaxQuerySteps) {
    return graph_fail(graph_errors::LimitExceeded{"steps " +
                                                  std::to_string(query.traversals.size()) + " > " +
                                                  std::to_string(kMaxQuerySteps)});
  }
  if (query.max_hops > kMaxQueryHops || query.max_visited > kMaxVisitedCap ||
      query.max_results > kMaxResultsCap || query.max_working_bytes > kMaxWorkingBytesCap) {
    return graph_fail(
        graph_errors::LimitExceeded{"one or more caller limits exceed hard safety caps"});
  }
  if (query.max_visited == 0 || query.max_results == 0 || query.max_working_bytes == 0) {
    return graph_fail(
        graph_errors::LimitExceeded{"visited, result, and working-byte limits must be positive"});
  }
  for (const Traverse& step : query.traversals) {
    if (step.max_hops < step.min_hops || step.max_hops > kMaxQueryHops) {
      return graph_fail(graph_errors::LimitExceeded{
          "relationship '" + step.relationship.str() + "' has invalid hop bounds " +
          std::to_string(step.min_hops) + ".." + std::to_string(step.max_hops)});
    }
  }
  return {};
}

// ---------------------------------------------------------------- seeds

// Distinct seed ordinals, ascending. Ordinals follow node id order, so this
// is node id order.
GraphExpected<std::vector<std::uint32_t>> resolve_seeds(const GraphStorage& storage,
                                                        const Seed& seed) {
  std::vector<std::uint32_t> ordinals;
  if (const auto* nodes = std::get_if<SeedNodes>(&seed)) {
    ordinals.reserve(nodes->nodes.size());
    for (const NodeId& node : nodes->nodes) {
      const auto ordinal = storage.ordinal_of(node);
      if (!ordinal) {
        return graph_fail(
            graph_errors::InvalidQuery{"seed node " + render_node_id(node) + " is unavailable"});
      }
      ordinals.push_back(*ordinal);
    }
  } else {
    const auto& equals = std::get<SeedEquals>(seed);
    if (!storage.is_queryable(equals.node_type, equals.field)) {
      return graph_fail(graph_errors::InvalidQuery{"field " + render_field_path(equals.field) +
                                                   " is not declared queryable for node type '" +
                                                   equals.node_type.str() + "'"});
    }
    // Repeated values select the same nodes: look each distinct value up once.
    std::vector<const GraphScalar*> values;
    values.reserve(equals.values.size());
    for (const GraphScalar& value : equals.values) values.push_back(&value);
    std::sort(values.begin(), values.end(),
              [](const GraphScalar* a, const GraphScalar* b) { return *a < *b; });
    values.erase(std::unique(values.begin(), values.end(),
                             [](const GraphScalar* a, const GraphScalar* b) { return *a == *b; }),
                 values.end());
    for (const GraphScalar* value : values) {
      const auto found = storage.property_ordinals(equals.node_type, equals.field, *value);
      ordinals.insert(ordinals.end(), found.begin(), found.end());
    }
  }
  std::sort(ordinals.begin(), ordinals.end());
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
  return ordinals;
}

// ---------------------------------------------------------------- traversal

// A step with its relationship resolved against the graph once; a type the
// graph does not know has no edges.
struct Step {
  std::optional<std::uint32_t> relationship;
  Direction direction = Direction::Outgoing;
  std::uint8_t min_hops = 0;  // validated: min_hops <= max_hops <= 64
  std::uint8_t max_hops = 0;
};

// An admitted state. The states vector is also the queue: states are
// admitted at the back and taken from the front, and a taken state stays in
// place as the parent of the states it produced. A path is kept as its last
// edge and the state whose path is all the edges before it (kNone for the
// empty path), so it is rebuilt by walking `depth` parents back.
struct State {
  std::uint32_t parent = kNone;
  std::uint32_t edge = kNone;
  std::uint32_t node = 0;
  std::uint8_t step = 0;    // <= 32
  std::uint8_t hops = 0;    // < 64
  std::uint16_t depth = 0;  // <= 64
};
static_assert(sizeof(State) == 16);

// The visited (node, step, hops) keys, packed into 48 bits, in an open
// addressing table with linear probing, at most half full.
class VisitedKeys {
 public:
  static std::uint64_t key(std::uint32_t node, std::uint8_t step, std::uint8_t hops) {
    return (std::uint64_t{node} << 16) | (std::uint64_t{step} << 8) | hops;
  }

  // The slot that holds `key`, or the free slot where it would go.
  struct Probe {
    std::size_t slot = 0;
    bool found = false;
  };
  Probe probe(std::uint64_t k) const {
    if (slots_.empty()) return {};
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix64(k) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == k) return {i, true};
      if (slots_[i] == kEmpty) return {i, false};
    }
  }

  // Adds a key that `probe` did not find, at the slot it returned unless the
  // table has to grow first.
  void insert(std::uint64_t k, Probe where) {
    if ((count_ + 1) * 2 > slots_.size()) {
      grow();
      where = probe(k);
    }
    slots_[where.slot] = k;
    ++count_;
  }

  std::size_t size() const { return count_; }

 private:
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();

  void grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, kEmpty);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t k : old) {
      if (k == kEmpty) continue;
      std::size_t i = mix64(k) & mask;
      while (slots_[i] != kEmpty) i = (i + 1) & mask;
      slots_[i] = k;
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
};

struct Traversal {
  const GraphStorage& storage;
  const GraphQuery& query;
  std::vector<Step> steps;

  std::vector<State> states;
  VisitedKeys visited;
  std::uint64_t working_bytes = 0;
  std::uint64_t traversed_edges = 0;
  std::optional<TruncationReason> truncated;
  std::vector<std::uint32_t> results;  // result states, in the order taken

  // Admits a state, or refuses it when a limit is reached. A state whose key
  // was admitted before is dropped, which counts as success.
  bool enqueue(const State& state) {
    const std::uint64_t k = VisitedKeys::key(state.node, state.step, state.hops);
    const VisitedKeys::Probe where = visited.probe(k);
    if (where.found) return true;
    if (visited.size() >= query.max_visited) {
      truncated = TruncationReason::MaxVisited;
      return false;
    }
    const std::uint64_t bytes = saturating_add(working_bytes, state_working_bytes(state.depth));
    if (bytes > query.max_working_bytes) {
      truncated = TruncationReason::MaxWorkingBytes;
      return false;
    }
    working_bytes = bytes;
    visited.insert(k, where);
    states.push_back(state);
    return true;
  }

  // Runs the queue until it is empty or the traversal ends; fails only when
  // cancelled.
  GraphStatus run(const CancellationToken* cancellation) {
    const auto step_count = static_cast<std::uint8_t>(steps.size());
    for (std::size_t front = 0; front < states.size(); ++front) {
      if (cancellation != nullptr && cancellation->is_cancelled()) {
        return graph_fail(graph_errors::Cancelled{});
      }
      const State s = states[front];  // enqueue may reallocate `states`
      if (s.step == step_count) {
        // Only one state with key (node, step count, 0) is ever admitted, so
        // every result state is a new node.
        results.push_back(static_cast<std::uint32_t>(front));
        if (results.size() >= query.max_results) {
          if (front + 1 < states.size()) truncated = TruncationReason::MaxResults;
          return {};
        }
        continue;
      }
      const Step& step = steps[s.step];
      if (s.hops == 0 && step.min_hops == 0) {
        // Skip the step: the same path, at the next step.
        if (!enqueue(State{s.parent, s.edge, s.node, static_cast<std::uint8_t>(s.step + 1), 0,
                           s.depth})) {
          return {};
        }
      }
      if (s.hops >= step.max_hops) continue;
      if (s.depth >= query.max_hops) {
        truncated = TruncationReason::MaxHops;
        continue;
      }
      if (!step.relationship) continue;
      const auto self = static_cast<std::uint32_t>(front);
      const auto hops = static_cast<std::uint8_t>(s.hops + 1);
      const auto depth = static_cast<std::uint16_t>(s.depth + 1);
      for (const AdjacencyEntry entry :
           storage.neighbors(s.node, step.direction, *step.relationship)) {
        ++traversed_edges;
        if (hops >= step.min_hops &&
            !enqueue(State{self, entry.edge, entry.neighbor, static_cast<std::uint8_t>(s.step + 1),
                           0, depth})) {
          return {};
        }
        if (hops < step.max_hops &&
            !enqueue(State{self, entry.edge, entry.neighbor, s.step, hops, depth})) {
          return {};
        }
      }
    }
    return {};
  }

  // The path of a state, appended to `out` in traversal order.
  void append_path(std::uint32_t state, std::vector<std::uint32_t>& out) const {
    const std::size_t begin = out.size();
    out.resize(begin + states[state].depth);
    for (std::size_t i = out.size(); i > begin; --i) {
      out[i - 1] = states[state].edge;
      state = states[state].parent;
    }
  }
};

}  // namespace

GraphPathEdge GraphPathEdge::from_stored(StoredEdge edge) {
  return GraphPathEdge{std::move(edge.id.relationship),
                       std::move(edge.id.source),
                       std::move(edge.id.target),
                       edge.id.occurrence_ordinal,
                       std::move(edge.provenance.source_record_id),
                       std::move(edge.provenance.source_field),
                       edge.provenance.schema_rule_index,
                       edge.provenance.derived_inverse,
                       edge.provenance.built_in};
}

std::string_view truncation_reason_name(TruncationReason reason) noexcept {
  switch (reason) {
    case TruncationReason::MaxHops:
      return "MaxHops";
    case TruncationReason::MaxVisited:
      return "MaxVisited";
    case TruncationReason::MaxResults:
      return "MaxResults";
    case TruncationReason::MaxWorkingBytes:
      return "MaxWorkingBytes";
  }
  return "";
}

std::string render_node_id(const NodeId& node) {
  std::string out = "NodeId { node_type: NodeType(";
  append_quoted(out, node.node_type.view());
  out += "), source: ";
  if (node.is_record()) {
    out += "Record(RecordId(";
    append_quoted(out, node.record_id().view());
    out += "))";
  } else {
    const ChunkIdentity& chunk = std::get<1>(node.source);
    out += "Chunk(ChunkIdentity { record_id: RecordId(";
    append_quoted(out, chunk.record_id.view());
    out += "), chunk_key: ChunkKey(";
    append_quoted(out, chunk.chunk_key.view());
    out += ") })";
  }
  out += " }";
  return out;
}

std::string render_field_path(const FieldPath& path) {
  std::string out = "[";
  bool first = true;
  for (const FieldName& segment : path.segments()) {
    if (!first) out += ", ";
    first = false;
    out += "FieldName(";
    append_quoted(out, segment.view());
    out += ')';
  }
  out += ']';
  return out;
}

GraphMatch GraphResult::match(std::size_t i) const {
  const MatchEntry& entry = matches[i];
  GraphMatch out{storage->node(entry.node), {}, entry.depth};
  out.path.reserve(entry.depth);
  for (std::uint64_t k = entry.path_begin; k < entry.path_begin + entry.depth; ++k) {
    // Ordinals outside the edges array have no edge and are skipped.
    if (path_edges[k] < storage->edge_count()) {
      out.path.push_back(GraphPathEdge::from_stored(storage->edge(path_edges[k])));
    }
  }
  return out;
}

std::vector<GraphMatch> GraphResult::materialize() const {
  std::vector<GraphMatch> out;
  out.reserve(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i) out.push_back(match(i));
  return out;
}

GraphExpected<GraphResult> graph_query(std::shared_ptr<const GraphStorage> shared,
                                       const GraphQuery& query, std::string_view corpus_id,
                                       std::uint64_t generation,
                                       const CancellationToken* cancellation) {
  const GraphStorage& storage = *shared;
  TB_TRY(validate_query(query));
  TB_ASSIGN_OR_RETURN(const std::vector<std::uint32_t> seeds, resolve_seeds(storage, query.seed));

  Traversal t{storage, query, {}, {}, {}, 0, 0, std::nullopt, {}};
  t.steps.reserve(query.traversals.size());
  for (const Traverse& step : query.traversals) {
    t.steps.push_back(Step{storage.relationship_index(step.relationship.view()), step.direction,
                           static_cast<std::uint8_t>(step.min_hops),
                           static_cast<std::uint8_t>(step.max_hops)});
  }
  for (const std::uint32_t seed : seeds) {
    if (!t.enqueue(State{kNone, kNone, seed, 0, 0, 0})) break;
  }
  TB_TRY(t.run(cancellation));

  // By depth, then node id (ordinal order is node id order); every result
  // state is a distinct node, so the order is total.
  std::sort(t.results.begin(), t.results.end(), [&](std::uint32_t a, std::uint32_t b) {
    const State& x = t.states[a];
    const State& y = t.states[b];
    return x.depth != y.depth ? x.depth < y.depth : x.node < y.node;
  });

  GraphResult result;
  result.corpus_id = std::string(corpus_id);
  result.generation = generation;
  result.matches.reserve(t.results.size());
  for (const std::uint32_t r : t.results) {
    const State& s = t.states[r];
    result.matches.push_back(MatchEntry{s.node, s.depth, result.path_edges.size()});
    t.append_path(r, result.path_edges);
  }
  result.seed_count = seeds.size();
  result.visited_states = t.visited.size();
  result.traversed_edges = t.traversed_edges;
  result.result_count = result.matches.size();
  result.diagnostics = storage.diagnostic_count();
  result.truncated = t.truncated;
  result.storage = std::move(shared);
  return result;
}

}  // namespace tallowbridge::graph
