/*
 * Validates a decoded GraphStorage against its schema and corpus, in two depths.
 * check_graph_structure finds the chunk-node ordinal block and then runs check_edges. check_edges
 * builds one EdgeRule per relationship from the schema's node-type blocks, scans every edge's ends
 * and self edges, and then tests each derived inverse against its forward relationship;
 * check_projections runs after it. check_against_rebuild builds a fresh graph and walks both
 * storages section by section with first_difference, describing the first mismatch on each side.
 * The end checks rely on each node type occupying one contiguous ordinal block.
 */
#include "graph/format/storage_checks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/build/builder.h"

namespace tallowbridge::graph {
namespace {

// Every failure in this file is InvalidSnapshot.
std::unexpected<GraphError> fail(std::string message) {
  return graph_fail(graph_errors::InvalidSnapshot{std::move(message)});
}

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// "Person 'a'", or "Chunk 'b' chunk 'k1'" for a chunk node.
std::string describe_node(const GraphStorage& g, std::uint32_t o) {
  // The chunk key is appended only for chunk nodes, so record nodes print as type and record ID
  // alone.
  std::string out = g.node_type(o).str() + " " + in_quotes(g.node_record_id(o));
  if (g.is_chunk_node(o)) out += " chunk " + in_quotes(g.node_chunk_key(o));
  return out;
}

// The node ordinals [begin, end) of one block.
struct OrdinalRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  // Half-open, so the default {0, 0} range contains no ordinal.
  bool contains(std::uint32_t o) const { return o >= begin && o < end; }
};

// A linear scan over the blocks; a type with no block gives the empty range, which admits no node.
OrdinalRange block_range(const GraphStorage& g, const NodeType& type) {
  for (const NodeBlock& block : g.node_blocks()) {
    if (block.node_type == type) return {block.begin, block.end};
  }
  return {};
}

// What one end of a relationship's edges must be: a node of one node type,
// or any record node (the owner end of chunk ownership edges).
struct EndRule {
  OrdinalRange nodes;
  // When set, the range is ignored and any node outside the chunk block is admitted.
  bool any_record = false;
};

// The rules one relationship type's edges follow.
struct EdgeRule {
  EndRule source;
  EndRule target;
  // Defaults to allowing self edges.
  bool self_edges = true;
  std::optional<std::uint32_t> forward;  // a derived inverse's forward relationship
};

// The rule of every relationship type of the storage, by its index there.
// validate_storage has checked that every type is declared by the schema and
// that node types are single blocks of one kind.
std::vector<EdgeRule> edge_rules(const GraphStorage& g, const GraphSchema& schema,
                                 const OrdinalRange& chunk_nodes) {
  // Sized by the storage's relationships; an entry the schema never sets keeps empty end ranges
  // and so admits no edge.
  std::vector<EdgeRule> rules(g.relationships().size());
  // A schema relationship with no index in the storage is skipped; the index is returned so an
  // inverse can name its forward.
  auto set = [&](const RelationshipType& type, EdgeRule rule) -> std::optional<std::uint32_t> {
    const std::optional<std::uint32_t> index = g.relationship_index(type.view());
    if (index) rules[*index] = rule;
    return index;
  };
  for (const RelationshipSchema& r : schema.relationships) {
    const EndRule source{block_range(g, r.source_node_type), false};
    const EndRule target{block_range(g, r.target_node_type), false};
    // The forward rule goes from the source type's block to the target type's block.
    const auto forward = set(r.relationship_type, {source, target, r.allow_self_edge, {}});
    if (r.inverse_relationship) {
      set(*r.inverse_relationship, {target, source, r.allow_self_edge, forward});
    }
  }
  if (schema.chunk_nodes) {
    const EndRule owner{{}, true};
    const EndRule chunk{chunk_nodes, false};
    // Ownership edges go from any record node to a chunk node, and self edges are not restricted.
    const auto forward = set(schema.chunk_nodes->owns_relationship, {owner, chunk, true, {}});
    if (schema.chunk_nodes->inverse_relationship) {
      set(*schema.chunk_nodes->inverse_relationship, {chunk, owner, true, forward});
    }
  }
  return rules;
}

// With no chunk schema the chunk range is empty, so an any-record end admits every node.
bool admits(const EndRule& rule, std::uint32_t o, const OrdinalRange& chunk_nodes) {
  return rule.any_record ? !chunk_nodes.contains(o) : rule.nodes.contains(o);
}

// Whether the edges of the derived inverse `inverse` are those of `forward`
// reversed. The inverse edges of one source t ascend by (target,
// occurrence); so do the forward edges into t, which are t's incoming
// entries of `forward` in edge order. The two lists must be equal for every
// t, and the counts equal, so that no forward edge is left over.
bool paired(const GraphStorage& g, std::uint32_t inverse, std::uint32_t forward) {
  const auto [begin, end] = g.relationship_edges(inverse);
  const auto [forward_begin, forward_end] = g.relationship_edges(forward);
  // Equal totals mean that once every inverse edge has matched a distinct forward edge, no forward
  // edge is left unmatched.
  if (end - begin != forward_end - forward_begin) return false;
  for (std::uint32_t e = begin; e < end;) {
    const std::uint32_t t = g.edge_record(e).source;
    const NeighborRange into = g.neighbors(t, Direction::Incoming, forward);
    // The inverse has an edge out of t but the forward relationship has none into t.
    if (into.empty()) return false;
    for (const AdjacencyEntry entry : into) {
      // The inverse edges ran out while forward edges into t remain.
      if (e == end) return false;
      const EdgeRecord& edge = g.edge_record(e);
      // Example: forward edges A→B and C→B, both with occurrence 0, give t = B; the incoming row
      // yields A and then C, so the inverse must hold B→A and then B→C with occurrence 0.
      if (edge.source != t || edge.target != entry.neighbor ||
          edge.occurrence != g.edge_record(entry.edge).occurrence) {
        return false;
      }
      ++e;
    }
    // Another inverse edge from t after t's incoming list is used up means the inverse has more
    // edges from t than the forward relationship has into t.
    if (e < end && g.edge_record(e).source == t) return false;
  }
  return true;
}

GraphStatus check_edges(const GraphStorage& g, const GraphSchema& schema,
                        const OrdinalRange& chunk_nodes) {
  // All end and self-edge checks run before any pairing check, so those errors are reported first.
  const std::vector<EdgeRule> rules = edge_rules(g, schema, chunk_nodes);
  for (std::uint32_t r = 0; r < rules.size(); ++r) {
    const EdgeRule& rule = rules[r];
    const auto [begin, end] = g.relationship_edges(r);
    for (std::uint32_t e = begin; e < end; ++e) {
      const EdgeRecord& edge = g.edge_record(e);
      const char* end_name = nullptr;
      // The source is tested first; an edge that is wrong at both ends reports only the source.
      if (!admits(rule.source, edge.source, chunk_nodes)) {
        end_name = "source";
      } else if (!admits(rule.target, edge.target, chunk_nodes)) {
        end_name = "target";
      }
      if (end_name != nullptr) {
        return fail("edge " + std::to_string(e) + " " + end_name +
                    " node type does not match relationship " +
                    in_quotes(g.relationships()[r].type.view()));
      }
      if (!rule.self_edges && edge.source == edge.target) {
        return fail("edge " + std::to_string(e) + " is a self edge but relationship " +
                    in_quotes(g.relationships()[r].type.view()) + " forbids self edges");
      }
    }
  }
  for (std::uint32_t r = 0; r < rules.size(); ++r) {
    // Only derived inverses carry a forward index, so only they are paired.
    if (rules[r].forward && !paired(g, r, *rules[r].forward)) {
      return fail("derived inverse edges of relationship " +
                  in_quotes(g.relationships()[r].type.view()) +
                  " are not paired with their forward edges");
    }
  }
  return {};
}

GraphStatus check_projections(const GraphStorage& g, const CorpusIndex& active,
                              const OrdinalRange& chunk_nodes) {
  GraphStatus status;
  g.for_each_chunk_projection([&](std::uint32_t node, std::span<const std::uint64_t> ids) {
    if (!status) return;
    const std::string_view record = g.node_record_id(node);
    // A chunk node must project onto exactly one chunk id: the id the corpus gives its own record
    // ID and chunk key.
    if (chunk_nodes.contains(node)) {
      const ChunkIdentity identity{RecordId::unchecked(std::string(record)),
                                   ChunkKey::unchecked(std::string(g.node_chunk_key(node)))};
      const std::optional<std::uint64_t> own = active.chunk_id_for_identity(identity);
      if (!own || ids.size() != 1 || ids[0] != *own) {
        status = fail("projection of node " + std::to_string(node) + " (" +
                      describe_node(g, node) + ") targets chunks other than its own");
      }
      // Done with a chunk node; the record check below applies to record nodes only.
      return;
    }
    // Every chunk id of a record node must resolve in the corpus to that node's record; an empty
    // id list passes.
    for (const std::uint64_t id : ids) {
      const std::optional<ChunkIdentity> identity = active.identity_for_chunk(id);
      if (!identity || identity->record_id.view() != record) {
        status = fail("projection of node " + std::to_string(node) + " (" +
                      describe_node(g, node) + ") targets chunks outside its record");
        return;
      }
    }
  });
  return status;
}

// ---------------------------------------------------------------- rebuild comparison

constexpr std::size_t kListed = 8;

// Lists at most kListed items; for example, 10 ids print as the first 8, then ", ... (10 in all)".
template <class T>
std::string list_text(std::span<const T> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size() && i < kListed; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(items[i]);
  }
  if (items.size() > kListed) out += ", ... (" + std::to_string(items.size()) + " in all)";
  return out + "]";
}

// Segments are joined by dots, so segments a and b give "a.b".
std::string path_text(const FieldPath& path) {
  std::string out;
  for (const FieldName& segment : path.segments()) {
    if (!out.empty()) out += ".";
    out += segment.str();
  }
  return out;
}

std::string scalar_text(const GraphScalar& value) {
  if (const std::string* s = value.get_if<std::string>()) return in_quotes(*s);
  if (const std::int64_t* i = value.get_if<std::int64_t>()) return std::to_string(*i);
  // Any value that is neither a string nor an i64 is read as a bool.
  return *value.get_if<bool>() ? "true" : "false";
}

// The rule index, field and flags come from the edge's relationship, because provenance is held
// per relationship type.
std::string edge_text(const GraphStorage& g, std::uint32_t e) {
  const RelationshipInfo& info = g.relationships()[g.relationship_index_of_edge(e)];
  const EdgeRecord& edge = g.edge_record(e);
  std::string out = info.type.str() + " from " + describe_node(g, edge.source) + " to " +
                    describe_node(g, edge.target) + " occurrence " +
                    std::to_string(edge.occurrence) + ", rule " +
                    std::to_string(info.schema_rule_index);
  if (info.source_field) out += ", field " + path_text(*info.source_field);
  if (info.derived_inverse) out += ", derived inverse";
  if (info.built_in) out += ", built in";
  return out;
}

std::unexpected<GraphError> differs(std::string_view what, const std::string& where,
                                    const std::optional<std::string>& stored,
                                    const std::optional<std::string>& rebuilt) {
  // An empty side prints "none", meaning that list had already ended at this position.
  return fail("graph differs from the graph rebuilt from corpus and schema: " + std::string(what) +
              " (first difference at " + where + ": stored " + stored.value_or("none") +
              ", rebuilt " + rebuilt.value_or("none") + ")");
}

// The first index below both sizes at which same(i) is false, else the
// smaller size when the sizes differ; nothing when the lists are equal.
template <class Same>
std::optional<std::uint64_t> first_difference(std::uint64_t a, std::uint64_t b, Same&& same) {
  // Example: sizes 3 and 5 with the first 3 items equal give 3; sizes 4 and 4 with all items equal
  // give nothing.
  const std::uint64_t n = std::min(a, b);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!same(i)) return i;
  }
  if (a != b) return n;
  return std::nullopt;
}

// The item at i of a list of n, described, or nothing past its end.
template <class Describe>
std::optional<std::string> item(std::uint64_t i, std::uint64_t n, Describe&& describe) {
  // Gives nothing for the shorter list at the position where it ended, so differs prints "none"
  // for it.
  if (i >= n) return std::nullopt;
  return describe(i);
}

bool same_node(const GraphStorage& a, const GraphStorage& b, std::uint32_t o) {
  // Compares the same ordinal in both storages; callers stay below both node counts.
  return a.node_record_id(o) == b.node_record_id(o) &&
         a.node_chunk_key(o) == b.node_chunk_key(o) &&
         a.is_chunk_node(o) == b.is_chunk_node(o) && a.node_type(o) == b.node_type(o);
}

bool same_edge(const GraphStorage& a, const GraphStorage& b, std::uint32_t e) {
  const EdgeRecord& x = a.edge_record(e);
  const EdgeRecord& y = b.edge_record(e);
  // The whole RelationshipInfo is compared rather than the relationship index, so provenance and
  // type must match even if indices are numbered differently.
  return x.source == y.source && x.target == y.target && x.occurrence == y.occurrence &&
         a.relationships()[a.relationship_index_of_edge(e)] ==
             b.relationships()[b.relationship_index_of_edge(e)];
}

struct PropertyView {
  // The pointers and span refer into the storage and stay valid only while it does.
  const QueryableField* field;
  const GraphScalar* value;
  std::span<const std::uint32_t> ordinals;
};

std::vector<PropertyView> properties_of(const GraphStorage& g) {
  std::vector<PropertyView> out;
  out.reserve(g.property_count());
  g.for_each_property([&](const QueryableField& field, const GraphScalar& value,
                          std::span<const std::uint32_t> ordinals) {
    // Entries keep the order of for_each_property, so the comparison is positional.
    out.push_back({&field, &value, ordinals});
  });
  return out;
}

struct ProjectionView {
  std::uint32_t node;
  std::span<const std::uint64_t> chunk_ids;
};

std::vector<ProjectionView> projections_of(const GraphStorage& g) {
  std::vector<ProjectionView> out;
  out.reserve(g.projection_count());
  g.for_each_chunk_projection([&](std::uint32_t node, std::span<const std::uint64_t> ids) {
    out.push_back({node, ids});
  });
  return out;
}

// The sections are compared in a fixed order and the first difference returns, so later sections
// are checked only when earlier ones agree.
GraphStatus compare_storage(const GraphStorage& s, const GraphStorage& r) {
  // Nodes first: once they agree, an ordinal names the same node in both.
  if (auto i = first_difference(s.node_count(), r.node_count(), [&](std::uint64_t o) {
        return same_node(s, r, static_cast<std::uint32_t>(o));
      })) {
    auto node = [](const GraphStorage& g) {
      return [&g](std::uint64_t o) { return describe_node(g, static_cast<std::uint32_t>(o)); };
    };
    return differs("nodes", "node " + std::to_string(*i), item(*i, s.node_count(), node(s)),
                   item(*i, r.node_count(), node(r)));
  }

  // Because the nodes agree, comparing edge endpoints by ordinal compares the same nodes.
  if (auto i = first_difference(s.edge_count(), r.edge_count(), [&](std::uint64_t e) {
        return same_edge(s, r, static_cast<std::uint32_t>(e));
      })) {
    auto edge = [](const GraphStorage& g) {
      return [&g](std::uint64_t e) { return edge_text(g, static_cast<std::uint32_t>(e)); };
    };
    return differs("edges", "edge " + std::to_string(*i), item(*i, s.edge_count(), edge(s)),
                   item(*i, r.edge_count(), edge(r)));
  }

  // Rebuilt from equal edges, the rows can differ only if the storage does
  // not hold what its edges say; compared all the same.
  const std::uint64_t nodes = s.node_count();
  // Outgoing rows print directly as numbers, while incoming rows hold AdjacencyEntry values and
  // are reduced to their edge ids below.
  for (std::uint32_t o = 0; o < nodes; ++o) {
    const auto a = s.outgoing_row(o);
    const auto b = r.outgoing_row(o);
    if (!std::ranges::equal(a, b)) {
      return differs("outgoing adjacency", "node " + std::to_string(o),
                     "edges " + list_text(a), "edges " + list_text(b));
    }
  }
  for (std::uint32_t o = 0; o < nodes; ++o) {
    const auto a = s.incoming_row(o);
    const auto b = r.incoming_row(o);
    if (!std::ranges::equal(a, b)) {
      auto edges = [](std::span<const AdjacencyEntry> row) {
        std::vector<std::uint32_t> ids;
        for (const AdjacencyEntry& entry : row) ids.push_back(entry.edge);
        return "edges " + list_text(std::span<const std::uint32_t>(ids));
      };
      return differs("incoming adjacency", "node " + std::to_string(o), edges(a), edges(b));
    }
  }

  const auto& sf = s.queryable_fields();
  const auto& rf = r.queryable_fields();
  if (auto i = first_difference(sf.size(), rf.size(),
                                [&](std::uint64_t k) { return sf[k] == rf[k]; })) {
    auto field = [](const std::vector<QueryableField>& fields) {
      return [&fields](std::uint64_t k) {
        return fields[k].node_type.str() + " " + path_text(fields[k].path);
      };
    };
    return differs("queryable fields", "field " + std::to_string(*i),
                   item(*i, sf.size(), field(sf)), item(*i, rf.size(), field(rf)));
  }

  const std::vector<PropertyView> sp = properties_of(s);
  const std::vector<PropertyView> rp = properties_of(r);
  if (auto i = first_difference(sp.size(), rp.size(), [&](std::uint64_t k) {
        // A property entry matches only when its field, its scalar value and its ordered node
        // ordinals all match.
        return *sp[k].field == *rp[k].field && *sp[k].value == *rp[k].value &&
               std::ranges::equal(sp[k].ordinals, rp[k].ordinals);
      })) {
    auto entry = [](const std::vector<PropertyView>& entries) {
      return [&entries](std::uint64_t k) {
        const PropertyView& p = entries[k];
        return p.field->node_type.str() + " " + path_text(p.field->path) + " " +
               scalar_text(*p.value) + " -> nodes " + list_text(p.ordinals);
      };
    };
    return differs("property index", "entry " + std::to_string(*i), item(*i, sp.size(), entry(sp)),
                   item(*i, rp.size(), entry(rp)));
  }

  const std::vector<ProjectionView> sj = projections_of(s);
  const std::vector<ProjectionView> rj = projections_of(r);
  if (auto i = first_difference(sj.size(), rj.size(), [&](std::uint64_t k) {
        // Projections match on node ordinal and on the exact sequence of chunk ids.
        return sj[k].node == rj[k].node && std::ranges::equal(sj[k].chunk_ids, rj[k].chunk_ids);
      })) {
    auto entry = [](const GraphStorage& g, const std::vector<ProjectionView>& entries) {
      return [&g, &entries](std::uint64_t k) {
        const ProjectionView& p = entries[k];
        return "node " + std::to_string(p.node) + " (" + describe_node(g, p.node) +
               ") -> chunks " + list_text(p.chunk_ids);
      };
    };
    return differs("chunk projections", "entry " + std::to_string(*i),
                   item(*i, sj.size(), entry(s, sj)), item(*i, rj.size(), entry(r, rj)));
  }

  const auto& sd = s.diagnostics();
  const auto& rd = r.diagnostics();
  // Diagnostics come last, compared line by line as exact strings.
  if (auto i = first_difference(sd.size(), rd.size(),
                                [&](std::uint64_t k) { return sd[k] == rd[k]; })) {
    auto line = [](const std::vector<std::string>& lines) {
      return [&lines](std::uint64_t k) { return in_quotes(lines[k]); };
    };
    return differs("diagnostics", "line " + std::to_string(*i), item(*i, sd.size(), line(sd)),
                   item(*i, rd.size(), line(rd)));
  }
  return {};
}

}  // namespace

GraphStatus check_graph_structure(const GraphStorage& storage, const GraphSchema& schema,
                                  const CorpusIndex& active) {
  // Without a chunk schema the range is empty, so no node counts as a chunk node.
  const OrdinalRange chunk_nodes =
      schema.chunk_nodes ? block_range(storage, schema.chunk_nodes->node_type) : OrdinalRange{};
  // Edge failures are returned before projections are looked at.
  TB_TRY(check_edges(storage, schema, chunk_nodes));
  return check_projections(storage, active, chunk_nodes);
}

GraphStatus check_against_rebuild(const GraphStorage& stored, const CorpusIndex& corpus,
                                  const GraphSchema& schema) {
  auto rebuilt = build_graph(corpus, schema);
  if (!rebuilt) {
    // The build error's message is carried into the InvalidSnapshot text.
    return fail("corpus and schema do not build a graph: " + rebuilt.error().message());
  }
  return compare_storage(stored, *rebuilt);
}

}  // namespace tallowbridge::graph
