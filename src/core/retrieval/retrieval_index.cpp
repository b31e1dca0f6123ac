/*
 * Creates an empty exact index in the given corpus by passing the dimension, metric, encoding and
 * BM25 parameters to ExactVectorIndex::create.
 */
#include "core/retrieval/retrieval_index.h"

namespace tallowbridge {

Result<ExactVectorIndex> try_with_retrieval_configuration_in_corpus(
    const RetrievalConfiguration& configuration, CorpusId corpus_id) {
  return ExactVectorIndex::create(std::move(corpus_id), configuration.dimension,
                                  configuration.metric, configuration.encoding,
                                  configuration.hybrid_configuration);
}

}  // namespace tallowbridge
