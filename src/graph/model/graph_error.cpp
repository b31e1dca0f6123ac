#include "graph/model/graph_error.h"

#include <string>

namespace tallowbridge::graph {
namespace {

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
  std::string operator()(const graph_errors::CoreDimensionMismatch& e) const { return e.message; }
  std::string operator()(const graph_errors::CoreMissingEmbedding& e) const { return e.message; }
  std::string operator()(const graph_errors::InvalidSnapshot& e) const {
    return "invalid graph snapshot: " + e.message;
  }
  std::string operator()(const graph_errors::StaleGeneration& e) const {
    return "stale graph generation: " + e.message;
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
    return "Tallowbridge core operation failed: " + e.message;
  }
};

GraphError::Data convert(const TallowbridgeError& core) {
  std::string text = core.message();
  switch (core.kind()) {
    case ErrorKind::StaleCandidateScope:
      return graph_errors::StaleGeneration{std::move(text)};
    case ErrorKind::DimensionMismatch:
      return graph_errors::CoreDimensionMismatch{std::move(text)};
    case ErrorKind::MissingEmbedding:
      return graph_errors::CoreMissingEmbedding{std::move(text)};
    default:
      return graph_errors::Core{std::move(text)};
  }
}

}  // namespace

GraphError::GraphError(const TallowbridgeError& core) : data_(convert(core)) {}

GraphError from_core_error(const TallowbridgeError& core) { return GraphError(core); }

std::string GraphError::message() const { return std::visit(Render{}, data_); }

}  // namespace tallowbridge::graph
