/*
 * Turns graph errors into text and core errors into graph errors. convert picks the graph kind for
 * a core error by its ErrorKind, and the GraphError constructor stores that alternative. core()
 * digs the wrapped core error back out, and message() renders the stored alternative through the
 * Render visitor only when called. Equality in the header depends on both core() and message().
 */
#include "graph/model/graph_error.h"

#include <string>
#include <variant>

namespace tallowbridge::graph {
namespace {

// A string cause is the graph's own detail and comes back unchanged, while a core cause
// contributes its message. For example, StaleGeneration with cause "x" renders as "stale graph
// generation: x".
std::string cause_text(const graph_errors::CoreCause& cause) {
  if (const auto* core = std::get_if<TallowbridgeError>(&cause)) return core->message();
  return std::get<std::string>(cause);
}

// There is one overload per Data alternative. std::visit requires all of them to compile, so a new
// error kind needs its template here.
struct Render {
  std::string operator()(const graph_errors::InvalidSchema& e) const {
    return "invalid graph schema: " + e.message;
  }
  std::string operator()(const graph_errors::InvalidRecord& e) const {
    return "invalid graph record '" + e.record_id + "': " + e.message;
  }
  std::string operator()(const graph_errors::InvalidQuery& e) const {
    return "invalid graph query: " + e.message;
  }
  // The two wrapped-core kinds render the core message with no graph prefix, unlike Core, which
  // prefixes it.
  std::string operator()(const graph_errors::CoreDimensionMismatch& e) const {
    return e.core.message();
  }
  std::string operator()(const graph_errors::CoreMissingEmbedding& e) const {
    return e.core.message();
  }
  std::string operator()(const graph_errors::InvalidSnapshot& e) const {
    return "invalid graph snapshot: " + e.message;
  }
  std::string operator()(const graph_errors::StaleGeneration& e) const {
    return "stale graph generation: " + cause_text(e.cause);
  }
  std::string operator()(const graph_errors::IncompatibleVersion& e) const {
    return "incompatible graph version: " + e.message;
  }
  std::string operator()(const graph_errors::WriterActive& e) const {
    return "graph database writer is already active for '" + e.path + "'";
  }
  std::string operator()(const graph_errors::MissingTarget& e) const {
    return "relationship '" + e.relationship + "' from record '" + e.record_id +
           "' references missing target '" + e.target_id + "'";
  }
  std::string operator()(const graph_errors::LimitExceeded& e) const {
    return "graph query limit exceeds the engine safety cap: " + e.message;
  }
  std::string operator()(const graph_errors::Cancelled&) const {
    return "graph query was cancelled";
  }
  std::string operator()(const graph_errors::TimedOut& e) const {
    return "graph operation timed out: " + e.message;
  }
  std::string operator()(const graph_errors::Core& e) const {
    return "Tallowbridge core operation failed: " + cause_text(e.cause);
  }
};

// Only three core kinds get a graph kind of their own; the default branch puts every other kind
// into Core. The core error is stored as a TallowbridgeError in all four branches, never as text.
GraphError::Data convert(const TallowbridgeError& core) {
  switch (core.kind()) {
    case ErrorKind::StaleCandidateScope:
      return graph_errors::StaleGeneration{core};
    case ErrorKind::DimensionMismatch:
      return graph_errors::CoreDimensionMismatch{core};
    case ErrorKind::MissingEmbedding:
      return graph_errors::CoreMissingEmbedding{core};
    default:
      return graph_errors::Core{core};
  }
}

const TallowbridgeError* core_of(const graph_errors::CoreCause& cause) {
  return std::get_if<TallowbridgeError>(&cause);
}

}  // namespace

GraphError::GraphError(const TallowbridgeError& core) : data_(convert(core)) {}

GraphError from_core_error(const TallowbridgeError& core) { return GraphError(core); }

// Returns null for kinds the graph raises on its own. It also returns null for StaleGeneration or
// Core when they were built with a string cause rather than a core error.
const TallowbridgeError* GraphError::core() const {
  if (const auto* e = as<graph_errors::CoreDimensionMismatch>()) return &e->core;
  if (const auto* e = as<graph_errors::CoreMissingEmbedding>()) return &e->core;
  if (const auto* e = as<graph_errors::StaleGeneration>()) return core_of(e->cause);
  if (const auto* e = as<graph_errors::Core>()) return core_of(e->cause);
  return nullptr;
}

// Rendering happens on every call, and nothing is cached.
std::string GraphError::message() const { return std::visit(Render{}, data_); }

}  // namespace tallowbridge::graph
