/*
 * Pairs a retrieval database with a graph engine built over the same corpus, and lets a graph
 * result narrow a semantic or hybrid search to the chunks it projects onto. Each database takes a
 * serial from a process-wide counter when constructed. prepare_projection stamps its projection
 * and scan offsets with that serial, and the three-argument search overloads reuse them only when
 * the stamp matches; any other prepared value is ignored and the projection is recomputed. The
 * builder forwards records to a retrieval builder, and its consuming build() makes the retrieval
 * database first, then the graph over that database's corpus.
 */
#include "graph/db/retrieval_database.h"

#include <atomic>
#include <string>
#include <utility>

#include "core/base/error.h"

namespace tallowbridge::graph {

namespace {
// Starts at 1 and is only ever incremented. Relaxed ordering is enough because all that matters is
// that each fetch_add returns a distinct value; no other memory is published through the counter.
std::atomic<std::uint64_t> next_database_serial{1};
}  // namespace

// The serial is drawn once here, so it identifies this construction and not the contents.
GraphRetrievalDatabase::GraphRetrievalDatabase(RetrievalDatabase database, GraphEngine engine)
    : serial_(next_database_serial.fetch_add(1, std::memory_order_relaxed)),
      database_(std::move(database)),
      engine_(std::move(engine)) {}

// The engine is built from database.corpus() while the database is still a parameter, and only
// then is the database moved into the object. If the graph build fails, its error is returned and
// the retrieval database is dropped.
GraphExpected<GraphRetrievalDatabase> GraphRetrievalDatabase::build(RetrievalDatabase database,
                                                                    const GraphSchema& schema) {
  TB_ASSIGN_OR_RETURN(GraphEngine engine, GraphEngine::build(database.corpus(), schema));
  return GraphRetrievalDatabase(std::move(database), std::move(engine));
}

// Unrestricted search: the graph plays no part, and the hits come straight from the retrieval
// database.
GraphExpected<std::vector<SearchHit>> GraphRetrievalDatabase::semantic_search(
    const SearchQuery& query) const {
  TB_ASSIGN_OR_RETURN(std::vector<SearchHit> hits, database_.semantic_search(query));
  return hits;
}

GraphExpected<std::vector<HybridHit>> GraphRetrievalDatabase::hybrid_search(
    const HybridQuery& query) const {
  TB_ASSIGN_OR_RETURN(std::vector<HybridHit> hits, database_.hybrid_search(query));
  return hits;
}

GraphExpected<PreparedProjection> GraphRetrievalDatabase::prepare_projection(
    const GraphResult& result) const {
  // The projection and the offsets the retrieval index scans for its scope are computed once. The
  // result is stamped with this database's serial so that later searches here can skip both steps.
  TB_ASSIGN_OR_RETURN(CandidateProjection projection, graph().project_candidates(result));
  std::vector<std::uint64_t> offsets = database_.index().candidate_offsets(projection.scope);
  return PreparedProjection{serial_, std::move(projection), std::move(offsets)};
}

GraphExpected<std::vector<SearchHit>> GraphRetrievalDatabase::semantic_search_in_selection(
    const SearchQuery& query, const GraphResult& result) const {
  return semantic_search_in_selection(query, result, nullptr);
}

GraphExpected<std::vector<HybridHit>> GraphRetrievalDatabase::hybrid_search_in_selection(
    const HybridQuery& query, const GraphResult& result) const {
  return hybrid_search_in_selection(query, result, nullptr);
}

GraphExpected<std::vector<SearchHit>> GraphRetrievalDatabase::semantic_search_in_selection(
    const SearchQuery& query, const GraphResult& result, const PreparedProjection* prepared) const {
  // The stored scope and offsets are used only after the result itself has been checked against
  // this corpus's generation. A prepared value carrying another database's serial falls through to
  // the path below.
  if (prepared_here(prepared)) {
    TB_TRY(check_result_generation(corpus(), result));
    TB_ASSIGN_OR_RETURN(std::vector<SearchHit> hits,
                        database_.semantic_search_in_candidates(query, prepared->projection.scope,
                                                                prepared->offsets));
    return hits;
  }
  // Without a usable prepared value, the projection is recomputed, and the retrieval database is
  // left to work out the offsets for the scope itself.
  TB_ASSIGN_OR_RETURN(const CandidateProjection projection, graph().project_candidates(result));
  TB_ASSIGN_OR_RETURN(std::vector<SearchHit> hits,
                      database_.semantic_search_in_candidates(query, projection.scope));
  return hits;
}

GraphExpected<std::vector<HybridHit>> GraphRetrievalDatabase::hybrid_search_in_selection(
    const HybridQuery& query, const GraphResult& result, const PreparedProjection* prepared) const {
  if (prepared_here(prepared)) {
    TB_TRY(check_result_generation(corpus(), result));
    TB_ASSIGN_OR_RETURN(std::vector<HybridHit> hits,
                        database_.hybrid_search_in_candidates(query, prepared->projection.scope,
                                                              prepared->offsets));
    return hits;
  }
  // Same two paths as the semantic search above, with hybrid hits.
  TB_ASSIGN_OR_RETURN(const CandidateProjection projection, graph().project_candidates(result));
  TB_ASSIGN_OR_RETURN(std::vector<HybridHit> hits,
                      database_.hybrid_search_in_candidates(query, projection.scope));
  return hits;
}

GraphExpected<std::vector<std::uint64_t>> GraphRetrievalDatabaseBuilder::upsert_record(
    Record record, MetadataMap projected_metadata) {
  // An empty chunk list, so the record is stored without chunks.
  return upsert_record_chunks(std::move(record), std::move(projected_metadata), {});
}

GraphExpected<std::vector<std::uint64_t>> GraphRetrievalDatabaseBuilder::upsert_record_chunks(
    Record record, MetadataMap projected_metadata, std::vector<RecordChunkInput> chunks) {
  TB_ASSIGN_OR_RETURN(
      std::vector<std::uint64_t> ids,
      builder_.upsert_record(std::move(record), std::move(projected_metadata), std::move(chunks)));
  return ids;
}

GraphExpected<std::vector<std::uint64_t>>
GraphRetrievalDatabaseBuilder::upsert_record_with_embedding(Record record,
                                                            MetadataMap projected_metadata,
                                                            std::vector<float> embedding) {
  // A record without content is rejected before content_chunk or the retrieval builder sees it.
  if (!record.content) {
    return std::unexpected(GraphError(TallowbridgeError(errors::MissingEmbedding{
        "record '" + record.id.str() + "' has no content to pair with the embedding"})));
  }
  // Only the first chunk's key and text are paired with the caller's embedding; the chunk's last
  // field is left default-constructed.
  TB_ASSIGN_OR_RETURN(std::vector<CorpusChunkInput> content, content_chunk(record));
  std::vector<RecordChunkInput> chunks;
  chunks.push_back(RecordChunkInput{std::move(content[0].key), std::move(content[0].text),
                                    std::move(embedding), {}});
  return upsert_record_chunks(std::move(record), std::move(projected_metadata), std::move(chunks));
}

// Consumes the builder. The retrieval builder is moved into its own build, and a failure there
// returns before any graph work starts. The schema is then moved out and the graph is built over
// the new database's corpus.
GraphExpected<GraphRetrievalDatabase> GraphRetrievalDatabaseBuilder::build() && {
  TB_ASSIGN_OR_RETURN(RetrievalDatabase database,
                      RetrievalDatabaseBuilder::build(std::move(builder_)));
  const GraphSchema schema = std::move(schema_);
  return GraphRetrievalDatabase::build(std::move(database), schema);
}

}  // namespace tallowbridge::graph
