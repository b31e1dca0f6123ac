// Core errors raised inside graph operations keep their core kind and fields
// while rendering the same text as the graph error that carries them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/corpus/corpus_index.h"
#include "core/records/record_store.h"
#include "graph/db/database.h"
#include "graph/db/persistence.h"
#include "graph/db/retrieval_database.h"
#include "graph/model/graph_error.h"
#include "graph/model/schema.h"
#include "graph/query/projection.h"

using namespace tallowbridge;
using namespace tallowbridge::graph;
namespace fs = std::filesystem;

namespace {

// Parses a one-node schema: record type Person mapped to node type Person, with no queryable
// fields, no relationships and no chunk nodes.
GraphSchema person_schema() {
  auto schema = GraphSchema::from_json(
      R"({"version":1,"record_nodes":[{"record_type":"Person","node_type":"Person",)"
      R"("queryable_fields":[]}],"relationships":[],"chunk_nodes":null})");
  EXPECT_TRUE(schema) << schema.error().message();
  return *schema;
}

// Builds a Person record with the given id; whether content is present decides if an embedding
// upsert is accepted in the cases below.
Record person(const std::string& id, std::optional<std::string> content) {
  return Record{RecordId::create(id).value(), RecordType::create("Person").value(), {},
                std::move(content)};
}

// Builds one chunk input per key; passing the same key twice gives the duplicate the first case
// needs.
std::vector<CorpusChunkInput> chunks_keyed(std::vector<std::string> keys) {
  std::vector<CorpusChunkInput> out;
  for (auto& key : keys) {
    out.push_back(CorpusChunkInput{ChunkKey::create(std::move(key)).value(), "t", {}});
  }
  return out;
}

// A fresh directory, removed with its contents at the end of the scope.
struct ScratchDir {
  // mkdtemp rewrites the XXXXXX suffix in place, so path ends up naming the created directory.
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "tb_graph_error_XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path = pattern;
  }
  // Copying is deleted so that two objects never remove the same directory.
  ~ScratchDir() { fs::remove_all(path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string path;
};

// The outcome of a graph operation without its value.
template <class T>
GraphStatus status_of(GraphExpected<T> result) {
  // Keeps only the error, so cases whose operations return different value types fit one
  // std::function<GraphStatus()>.
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

}  // namespace

TEST(GraphErrorCore, CoreKindSurvivesGraphOperations) {
  struct Case {
    const char* name;
    std::function<GraphStatus()> run;
    GraphErrorKind kind;
    std::optional<ErrorKind> core;  // none: raised by the graph itself
    std::string prefix;             // the graph template around the core text
  };
  // Each case runs one failing operation and gives the expected graph kind, the core kind it must
  // carry (none when the graph raises the error itself) and the text placed before the core
  // message.
  const Case cases[] = {
      {"builder upsert with a repeated chunk key",
       []() -> GraphStatus {
         // Two chunks keyed k in one upsert are refused as an InvalidIdentifier core error wrapped
         // under GraphErrorKind::Core.
         GraphDatabaseBuilder builder(CorpusId::create("c").value(), person_schema());
         return status_of(
             builder.upsert_input(person("a", std::nullopt), chunks_keyed({"k", "k"}), {}));
       },
       GraphErrorKind::Core, ErrorKind::InvalidIdentifier, "Tallowbridge core operation failed: "},
      {"load of a generation whose index directory is gone",
       []() -> GraphStatus {
         const ScratchDir dir;
         GraphRetrievalDatabaseBuilder builder(CorpusId::create("c").value(), VectorMetric::Cosine,
                                               VectorEncoding::F32, person_schema());
         TB_TRY(builder.upsert_record_with_embedding(person("a", "x"), {}, {1.0F, 0.0F}));
         TB_ASSIGN_OR_RETURN(const GraphRetrievalDatabase database, std::move(builder).build());
         TB_TRY(save_graph_retrieval_database(database, dir.path));
         // Deleting retrieval inside every generation under .snapshots leaves a saved database
         // without its index data, so loading fails with a Persistence core error.
         for (const auto& generation : fs::directory_iterator(fs::path(dir.path) / ".snapshots")) {
           fs::remove_all(generation.path() / "retrieval");
         }
         return status_of(load_graph_retrieval_database(dir.path));
       },
       GraphErrorKind::Core, ErrorKind::Persistence, "Tallowbridge core operation failed: "},
      {"embedded record without content",
       []() -> GraphStatus {
         // Record a has no content, so the embedding upsert fails; this kind has its own graph
         // kind and no text before the core message.
         GraphRetrievalDatabaseBuilder builder(CorpusId::create("c").value(), VectorMetric::Cosine,
                                               VectorEncoding::F32, person_schema());
         return status_of(
             builder.upsert_record_with_embedding(person("a", std::nullopt), {}, {1.0F, 0.0F}));
       },
       GraphErrorKind::CoreMissingEmbedding, ErrorKind::MissingEmbedding, ""},
      {"embedding of another dimension",
       []() -> GraphStatus {
         GraphRetrievalDatabaseBuilder builder(CorpusId::create("c").value(), VectorMetric::Cosine,
                                               VectorEncoding::F32, person_schema());
         // The first upsert fixes the dimension at 2; the second, with 3 values, is refused.
         TB_TRY(builder.upsert_record_with_embedding(person("a", "x"), {}, {1.0F, 0.0F}));
         return status_of(
             builder.upsert_record_with_embedding(person("b", "y"), {}, {1.0F, 0.0F, 0.0F}));
       },
       GraphErrorKind::CoreDimensionMismatch, ErrorKind::DimensionMismatch, ""},
      {"core scope of another corpus",
       []() -> GraphStatus {
         // A scope made by corpus a is validated against corpus b, which reports a stale candidate
         // scope.
         const CorpusIndex a = CorpusIndex::create(CorpusId::create("a").value());
         const CorpusIndex b = CorpusIndex::create(CorpusId::create("b").value());
         TB_ASSIGN_OR_RETURN(const CandidateScope scope, a.candidate_scope({}));
         TB_TRY(b.validate_candidate_scope(scope));
         return {};
       },
       GraphErrorKind::StaleGeneration, ErrorKind::StaleCandidateScope, "stale graph generation: "},
      {"graph result of another corpus",
       []() -> GraphStatus {
         // Here the graph itself checks a result tagged with corpus a against index b, so no core
         // error is carried.
         const CorpusIndex b = CorpusIndex::create(CorpusId::create("b").value());
         GraphResult result;
         result.corpus_id = "a";
         return check_result_generation(b, result);
       },
       GraphErrorKind::StaleGeneration, std::nullopt, "stale graph generation: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GraphStatus status = c.run();
    ASSERT_FALSE(status);
    const GraphError& error = status.error();
    EXPECT_EQ(error.kind(), c.kind);
    // Errors raised by the graph itself must carry no core error, and the text check applies only
    // to wrapped ones.
    if (!c.core) {
      EXPECT_EQ(error.core(), nullptr);
      continue;
    }
    ASSERT_NE(error.core(), nullptr);
    EXPECT_EQ(error.core()->kind(), *c.core);
    // The text is the graph template around the core error's full text.
    EXPECT_EQ(error.message(), c.prefix + error.core()->message());
  }
}

TEST(GraphErrorCore, RenderedTextOfWrappedErrorsIsUnchanged) {
  // The text is pinned exactly: the Core template, then the core error's own text naming the
  // label, the value and the reason.
  const GraphError identifier = from_core_error(errors::InvalidIdentifier{
      ChunkKey::label, "k", "must be unique within one record generation"});
  EXPECT_EQ(identifier.message(),
            "Tallowbridge core operation failed: invalid ChunkKey 'k': must be unique within one "
            "record generation");
  // The fields are the expected corpus and generation, then those actually seen, in the order the
  // text shows them.
  const GraphError stale = from_core_error(errors::StaleCandidateScope{"a", 2, "b", 1});
  EXPECT_EQ(stale.message(),
            "stale graph generation: stale candidate scope: expected corpus 'a' generation 2, got "
            "corpus 'b' generation 1; rebuild the scope from the active index");
}

TEST(GraphErrorCore, EqualityComparesTheWrappedCoreKind) {
  const TallowbridgeError filter = errors::InvalidRangeFilter{"year"};
  const GraphError wrapped = from_core_error(filter);
  // Same kind and text, but one carries the core error and one only its text.
  const GraphError text_only = graph_errors::Core{filter.message()};
  EXPECT_EQ(wrapped.message(), text_only.message());
  // Equality looks past kind and text: a Core error built from text alone differs from one
  // wrapping the core error, while two wraps of the same error, or two text-only errors with the
  // same text, are equal.
  EXPECT_NE(wrapped, text_only);
  EXPECT_EQ(wrapped, from_core_error(filter));
  EXPECT_EQ(text_only, GraphError(graph_errors::Core{filter.message()}));
}
