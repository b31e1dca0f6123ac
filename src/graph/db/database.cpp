/*
 * Collects records and their chunks into a corpus, then build() consumes the builder, builds a
 * graph engine over that corpus and schema, and pairs the corpus and the engine in a
 * GraphDatabase.
 */
#include "graph/db/database.h"

#include <utility>

#include "core/base/error.h"

namespace tallowbridge::graph {

GraphExpected<std::vector<std::uint64_t>> GraphDatabaseBuilder::upsert_input(
    Record record, std::vector<CorpusChunkInput> chunks, const MetadataMap& projected_metadata) {
  TB_ASSIGN_OR_RETURN(std::vector<std::uint64_t> ids,
                      corpus_.upsert(std::move(record), std::move(chunks), projected_metadata));
  return ids;
}

GraphExpected<std::vector<std::uint64_t>> GraphDatabaseBuilder::upsert_record(
    Record record, const MetadataMap& projected_metadata) {
  // Chunks are taken from the record before it is moved, and a chunking failure returns before the
  // corpus is touched.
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
