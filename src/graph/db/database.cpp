#include "graph/db/database.h"

#include <utility>

#include "core/base/error.h"
#include "graph/build/builder.h"
#include "graph/format/snapshot.h"

namespace tallowbridge::graph {

GraphExpected<GraphEngine> GraphEngine::build(const CorpusIndex& corpus,
                                              const GraphSchema& schema) {
  TB_ASSIGN_OR_RETURN(GraphSchema canonical, schema.canonicalized());
  TB_ASSIGN_OR_RETURN(GraphStorage storage, build_graph(corpus, canonical));
  return from_parts(std::move(canonical), std::move(storage));
}

GraphEngine GraphEngine::from_parts(GraphSchema canonical_schema, GraphStorage storage) {
  return GraphEngine(std::move(canonical_schema),
                     std::make_shared<const GraphStorage>(std::move(storage)));
}

GraphExpected<GraphEngine> GraphEngine::from_snapshot_payload(const CorpusIndex& active,
                                                              const GraphSnapshotPayload& payload) {
  TB_ASSIGN_OR_RETURN(GraphParts parts, decode_snapshot(active, payload));
  return from_parts(std::move(parts.schema), std::move(parts.storage));
}

GraphExpected<GraphCandidateProjection> GraphEngine::project_candidate_identities(
    const CorpusIndex& corpus, const GraphResult& result, const Filter* filter) const {
  TB_ASSIGN_OR_RETURN(CandidateProjection projection, project_candidates(corpus, result));
  return materialize_candidate_projection(corpus, projection, filter);
}

GraphExpected<std::vector<CorpusChunkInput>> content_chunk(const Record& record) {
  std::vector<CorpusChunkInput> chunks;
  if (!record.content) return chunks;
  TB_ASSIGN_OR_RETURN(ChunkKey key, ChunkKey::create(record.id.str()));
  chunks.push_back(CorpusChunkInput{std::move(key), *record.content, MetadataMap{}});
  return chunks;
}

GraphExpected<std::vector<std::uint64_t>> GraphDatabaseBuilder::upsert_input(
    Record record, std::vector<CorpusChunkInput> chunks, const MetadataMap& projected_metadata) {
  TB_ASSIGN_OR_RETURN(std::vector<std::uint64_t> ids,
                      corpus_.upsert(std::move(record), std::move(chunks), projected_metadata));
  return ids;
}

GraphExpected<std::vector<std::uint64_t>> GraphDatabaseBuilder::upsert_record(
    Record record, const MetadataMap& projected_metadata) {
  TB_ASSIGN_OR_RETURN(std::vector<CorpusChunkInput> chunks, content_chunk(record));
  return upsert_input(std::move(record), std::move(chunks), projected_metadata);
}

GraphExpected<GraphDatabase> GraphDatabaseBuilder::build() && {
  CorpusIndex corpus = std::move(corpus_);
  const GraphSchema schema = std::move(schema_);
  TB_ASSIGN_OR_RETURN(GraphEngine engine, GraphEngine::build(corpus, schema));
  return GraphDatabase(std::move(corpus), std::move(engine));
}

}  // namespace tallowbridge::graph
