// Pieces of the graph classes that every graph database class shares: query
// arguments, selections and cancellation tokens.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "graph/model/graph_error.h"
#include "graph/query/projection.h"
#include "graph/query/query.h"
#include "graph/query/query_controls.h"
#include "graph/model/storage.h"
#include "python/borrow.h"
#include "python/exceptions.h"

namespace tallowbridge::python {

struct PyGraphCancellationToken {
  graph::CancellationToken token;
};

struct PyGraphSelection {
  BorrowFlag flag;
  std::optional<graph::GraphResult> result;  // absent once closed
  std::uint64_t projected_chunk_count = 0;   // kept after closing
  // The projection made by the database that ran the query, for its searches;
  // null for a graph-only database and once closed.
  std::shared_ptr<const graph::PreparedProjection> prepared;
};

// The result of an open selection, or StaleGraphSelectionError "graph
// selection has been closed".
const graph::GraphResult& open_selection(const PyGraphSelection& selection);

// A query request converted from the arguments of query_nodes / query_equals,
// with its controls.
struct QueryRequest {
  graph::GraphQuery query;
  std::optional<graph::CancellationToken> cancellation;
  std::optional<std::uint64_t> timeout_ms;
};

QueryRequest convert_nodes_query(nanobind::handle nodes, nanobind::handle traversals,
                                 nanobind::handle limits, nanobind::handle cancellation,
                                 nanobind::handle timeout_ms);
QueryRequest convert_equals_query(nanobind::handle node_type, nanobind::handle field,
                                  nanobind::handle values, nanobind::handle traversals,
                                  nanobind::handle limits, nanobind::handle cancellation,
                                  nanobind::handle timeout_ms);

// Runs the request on `database` (either graph database: its graph() view
// queries and projects) without the interpreter lock, under the request's
// time-out and token, and returns the new selection, whose borrow waits when
// `waits` is set.
template <class Database>
nanobind::object run_query(const Database& database, const QueryRequest& request, bool waits) {
  const graph::CancellationToken* token = request.cancellation ? &*request.cancellation : nullptr;
  struct Outcome {
    graph::GraphResult result;
    std::uint64_t projected_chunk_count = 0;
    std::shared_ptr<const graph::PreparedProjection> prepared;
  };
  auto outcome = without_gil([&]() -> graph::GraphExpected<Outcome> {
    auto result = graph::execute_query_with_controls(
        token, request.timeout_ms,
        [&](const graph::CancellationToken* t) {
          return database.graph().graph_query(request.query, t);
        });
    if (!result) return std::unexpected(std::move(result).error());
    if constexpr (requires { database.prepare_projection(*result); }) {
      // A database that searches keeps the projection for the searches that
      // follow.
      auto prepared = database.prepare_projection(*result);
      if (!prepared) return std::unexpected(std::move(prepared).error());
      const std::uint64_t count = prepared->projection.projected_chunk_count;
      return Outcome{std::move(*result), count,
                     std::make_shared<const graph::PreparedProjection>(std::move(*prepared))};
    } else {
      auto projection = database.graph().project_candidates(*result);
      if (!projection) return std::unexpected(std::move(projection).error());
      return Outcome{std::move(*result), projection->projected_chunk_count, nullptr};
    }
  });
  Outcome done = unwrap(std::move(outcome));
  return new_instance_in_mode<PyGraphSelection>(
      waits, std::optional<graph::GraphResult>(std::move(done.result)), done.projected_chunk_count,
      std::move(done.prepared));
}

// The project_candidates dictionary.
nanobind::dict candidate_projection_to_py(const graph::GraphCandidateProjection& projection);

}  // namespace tallowbridge::python
