#include "graph/query/query.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <tuple>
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
  // One node id or one property value yields ascending ordinals already.
  if (!std::is_sorted(ordinals.begin(), ordinals.end())) {
    std::sort(ordinals.begin(), ordinals.end());
  }
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
  return ordinals;
}

// ---------------------------------------------------------------- traversal

// A step with its relationship resolved against the graph once; a type the
// graph does not know has no edges.
struct Step {
  std::optional<std::uint32_t> relationship;
  std::pair<std::uint32_t, std::uint32_t> edges;  // the relationship's block of edge ordinals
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

// The visited (node, step, hops) keys. They start in an open addressing
// table with linear probing, at most half full, which is cheap for a query
// that admits few states. Once the keys pass a share of the node count the
// table would grow into a cache miss per probe, so each (step, hops) pair
// moves to a bitmap over the node ordinals, as far as a fixed memory budget
// allows; the pairs that do not fit keep their keys in the table. A pair is
// either wholly in its bitmap or wholly in the table.
class VisitedKeys {
 public:
  static constexpr std::size_t kPairs = (kMaxQuerySteps + 1) * kMaxQueryHops;
  static constexpr std::uint64_t kBitmapBudgetBytes = std::uint64_t{64} << 20;

  explicit VisitedKeys(std::uint64_t node_count)
      : bitmap_words_((node_count + 63) / 64),
        threshold_(std::max<std::uint64_t>(node_count / 64, kMinBitmapKeys)) {}

  static std::uint64_t key(std::uint32_t node, std::uint8_t step, std::uint8_t hops) {
    return (std::uint64_t{node} << 16) | (std::uint64_t{step} << 8) | hops;
  }
  static std::size_t pair(std::uint8_t step, std::uint8_t hops) {
    return std::size_t{step} * kMaxQueryHops + hops;
  }

  // Where a key is or would go: a bit of a bitmap word, or a table slot.
  struct Probe {
    std::uint64_t* word = nullptr;  // set for a key of a bitmap pair
    std::uint64_t bit = 0;
    std::size_t slot = 0;
    bool found = false;
  };

  Probe probe(std::uint32_t node, std::uint8_t step, std::uint8_t hops) {
    if (!bitmaps_.empty()) {
      std::uint64_t* bits = bitmaps_[pair(step, hops)];
      if (bits == nullptr && !out_of_budget_) bits = add_bitmap(pair(step, hops));
      if (bits != nullptr) {
        Probe p;
        p.word = bits + (node >> 6);
        p.bit = std::uint64_t{1} << (node & 63);
        p.found = (*p.word & p.bit) != 0;
        return p;
      }
    }
    return probe_table(key(node, step, hops));
  }

  // Adds a key that `probe` did not find, where `probe` said it would go.
  void insert(std::uint32_t node, std::uint8_t step, std::uint8_t hops, Probe where) {
    ++count_;
    if (where.word != nullptr) {
      *where.word |= where.bit;
      return;
    }
    const std::uint64_t k = key(node, step, hops);
    if ((table_count_ + 1) * 2 > slots_.size()) {
      grow();
      where = probe_table(k);
    }
    slots_[where.slot] = k;
    ++table_count_;
    if (bitmaps_.empty() && count_ >= threshold_ && bitmap_words_ != 0) move_to_bitmaps();
  }

  std::size_t size() const { return count_; }

 private:
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
  // Fewer keys than this stay in the table whatever the node count.
  static constexpr std::uint64_t kMinBitmapKeys = 256;

  struct FreeDeleter {
    void operator()(std::uint64_t* p) const noexcept { std::free(p); }
  };

  Probe probe_table(std::uint64_t k) const {
    if (slots_.empty()) return {};
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = mix64(k) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == k) return {nullptr, 0, i, true};
      if (slots_[i] == kEmpty) return {nullptr, 0, i, false};
    }
  }

  void place(std::vector<std::uint64_t>& slots, std::uint64_t k) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = mix64(k) & mask;
    while (slots[i] != kEmpty) i = (i + 1) & mask;
    slots[i] = k;
  }

  void grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, kEmpty);
    for (const std::uint64_t k : old) {
      if (k != kEmpty) place(slots_, k);
    }
  }

  // A zeroed bitmap for a pair, or null once the budget is spent. All
  // bitmaps have the same size, so after one is refused every later one is,
  // and no pair that keeps keys in the table ever gets a bitmap.
  std::uint64_t* add_bitmap(std::size_t p) {
    const std::uint64_t bytes = bitmap_words_ * sizeof(std::uint64_t);
    if (bitmap_bytes_ + bytes > kBitmapBudgetBytes) {
      out_of_budget_ = true;
      return nullptr;
    }
    auto* bits = static_cast<std::uint64_t*>(std::calloc(bitmap_words_, sizeof(std::uint64_t)));
    if (bits == nullptr) {
      out_of_budget_ = true;
      return nullptr;
    }
    owned_.emplace_back(bits);
    bitmap_bytes_ += bytes;
    bitmaps_[p] = bits;
    return bits;
  }

  void move_to_bitmaps() {
    bitmaps_.assign(kPairs, nullptr);
    std::vector<std::uint64_t> kept(slots_.size(), kEmpty);
    std::size_t kept_count = 0;
    for (const std::uint64_t k : slots_) {
      if (k == kEmpty) continue;
      const auto node = static_cast<std::uint32_t>(k >> 16);
      const std::size_t p = pair(static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k));
      std::uint64_t* bits = bitmaps_[p];
      if (bits == nullptr && !out_of_budget_) bits = add_bitmap(p);
      if (bits != nullptr) {
        bits[node >> 6] |= std::uint64_t{1} << (node & 63);
      } else {
        place(kept, k);
        ++kept_count;
      }
    }
    if (kept_count == 0) kept.clear();
    slots_ = std::move(kept);
    table_count_ = kept_count;
  }

  std::uint64_t bitmap_words_ = 0;
  std::uint64_t threshold_ = 0;
  std::size_t count_ = 0;        // all keys
  std::size_t table_count_ = 0;  // keys in the table
  std::vector<std::uint64_t> slots_;
  std::vector<std::uint64_t*> bitmaps_;  // per pair once moved; null: in the table
  std::vector<std::unique_ptr<std::uint64_t, FreeDeleter>> owned_;
  std::uint64_t bitmap_bytes_ = 0;
  bool out_of_budget_ = false;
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

  Traversal(const GraphStorage& g, const GraphQuery& q)
      : storage(g), query(q), visited(g.node_count()) {}

  // Admits a state, or refuses it when a limit is reached. A state whose key
  // was admitted before is dropped, which counts as success.
  bool enqueue(const State& state) {
    const VisitedKeys::Probe where = visited.probe(state.node, state.step, state.hops);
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
    visited.insert(state.node, state.step, state.hops, where);
    states.push_back(state);
    return true;
  }

  // Enqueues the states one state's neighbours produce. False when a limit
  // ended the traversal.
  bool expand(std::uint32_t self, const State& s, const Step& step,
              const NeighborRange& neighbors) {
    const auto hops = static_cast<std::uint8_t>(s.hops + 1);
    const auto depth = static_cast<std::uint16_t>(s.depth + 1);
    const auto next_step = static_cast<std::uint8_t>(s.step + 1);
    const bool to_next = hops >= step.min_hops;
    const bool to_same = hops < step.max_hops;
    return neighbors.all_of([&](const AdjacencyEntry& entry) {
      ++traversed_edges;
      if (to_next && !enqueue(State{self, entry.edge, entry.neighbor, next_step, 0, depth})) {
        return false;
      }
      return !to_same || enqueue(State{self, entry.edge, entry.neighbor, s.step, hops, depth});
    });
  }

  static constexpr std::size_t kRowsAhead = 12;
  static constexpr std::size_t kEdgesAhead = 4;

  // Touches the adjacency a state will read when it is taken: its row, or
  // with `edges` the edge records its outgoing row points at. Inlined: out
  // of line, a function that only prefetches is taken for one without
  // effects and its calls are dropped.
  [[gnu::always_inline]] void prefetch(const State& s, bool edges) const {
    if (s.step >= steps.size()) return;
    const Step& step = steps[s.step];
    if (s.hops >= step.max_hops || !step.relationship) return;
    if (step.direction == Direction::Outgoing) {
      const std::span<const std::uint32_t> row = storage.outgoing_row(s.node);
      if (row.empty()) return;
      if (!edges) {
        __builtin_prefetch(row.data());
      } else if (row.front() < storage.edge_count()) {
        __builtin_prefetch(&storage.edge_record(row.front()));
      }
    } else if (!edges) {
      const std::span<const AdjacencyEntry> row = storage.incoming_row(s.node);
      if (!row.empty()) __builtin_prefetch(row.data());
    }
  }

  // Runs the queue until it is empty or the traversal ends; fails only when
  // cancelled.
  GraphStatus run(const CancellationToken* cancellation) {
    const auto step_count = static_cast<std::uint8_t>(steps.size());
    for (std::size_t front = 0; front < states.size(); ++front) {
      if (cancellation != nullptr && cancellation->is_cancelled()) {
        return graph_fail(graph_errors::Cancelled{});
      }
      // The queue ahead is known: start loading the rows, then the edges,
      // of the states a few places further on, so that their cache misses
      // overlap.
      if (front + kRowsAhead < states.size()) prefetch(states[front + kRowsAhead], false);
      if (front + kEdgesAhead < states.size()) prefetch(states[front + kEdgesAhead], true);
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
      const NeighborRange neighbors = storage.neighbors(s.node, step.direction, step.edges);
      if (!expand(static_cast<std::uint32_t>(front), s, step, neighbors)) return {};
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

  // Result states by depth, then node id (ordinal order is node id order);
  // every result state is a distinct node, so the order is total. Each
  // result is packed as depth, node and state index in one word, and the
  // words are sorted on their depth and node bits.
  void sort_results() {
    static_assert(kMaxVisitedCap <= (std::uint64_t{1} << kIndexBits));
    static_assert(kMaxQueryHops < (std::uint64_t{1} << 7));
    const std::size_t n = results.size();
    if (n < 2) return;
    std::vector<std::uint64_t> keys(n);
    bool sorted = true;
    for (std::size_t i = 0; i < n; ++i) {
      const State& s = states[results[i]];
      keys[i] = (std::uint64_t{s.depth} << (32 + kIndexBits)) |
                (std::uint64_t{s.node} << kIndexBits) | results[i];
      sorted = sorted && (i == 0 || keys[i - 1] < keys[i]);
    }
    if (sorted) return;
    if (n < 512) {
      std::sort(keys.begin(), keys.end());
    } else {
      // Least significant digit first over the node bits the graph uses,
      // then the depth bits.
      unsigned node_bits = 0;
      while (node_bits < 32 && (storage.node_count() - 1) >> node_bits != 0) ++node_bits;
      std::vector<std::uint64_t> other(n);
      std::vector<std::uint32_t> counts;
      auto pass = [&](unsigned shift, unsigned bits) {
        const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
        counts.assign(std::size_t{1} << bits, 0);
        for (const std::uint64_t k : keys) ++counts[(k >> shift) & mask];
        std::uint32_t sum = 0;
        for (std::uint32_t& c : counts) sum += std::exchange(c, sum);
        for (const std::uint64_t k : keys) other[counts[(k >> shift) & mask]++] = k;
        keys.swap(other);
      };
      constexpr unsigned kDigit = 11;
      for (unsigned b = 0; b < node_bits; b += kDigit) {
        pass(kIndexBits + b, std::min(kDigit, node_bits - b));
      }
      pass(32 + kIndexBits, 7);
    }
    for (std::size_t i = 0; i < n; ++i) {
      results[i] = static_cast<std::uint32_t>(keys[i] & ((std::uint64_t{1} << kIndexBits) - 1));
    }
  }

  static constexpr unsigned kIndexBits = 20;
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

  Traversal t(storage, query);
  t.steps.reserve(query.traversals.size());
  for (const Traverse& step : query.traversals) {
    Step resolved{storage.relationship_index(step.relationship.view()), {}, step.direction,
                  static_cast<std::uint8_t>(step.min_hops),
                  static_cast<std::uint8_t>(step.max_hops)};
    if (resolved.relationship) resolved.edges = storage.relationship_edges(*resolved.relationship);
    t.steps.push_back(resolved);
  }
  for (const std::uint32_t seed : seeds) {
    if (!t.enqueue(State{kNone, kNone, seed, 0, 0, 0})) break;
  }
  TB_TRY(t.run(cancellation));
  t.sort_results();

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
