// The configuration from which the retrieval side of every exact index is
// created, and the one constructor of an empty exact index in a named corpus.
#pragma once

#include <cstdint>

#include "core/base/error.h"
#include "core/index/index.h"
#include "core/keyword/bm25.h"
#include "core/records/types.h"
#include "core/vector/vector.h"

namespace tallowbridge {

struct RetrievalConfiguration {
  Bm25Parameters hybrid_configuration;  // k1 1.2, b 0.75, no stop words by default
  std::uint64_t dimension = 0;
  VectorEncoding encoding = VectorEncoding::I8ScalarQuantized;
  VectorMetric metric = VectorMetric::Cosine;

  RetrievalConfiguration with_hybrid_configuration(Bm25Parameters parameters) const {
    RetrievalConfiguration copy = *this;
    copy.hybrid_configuration = std::move(parameters);
    return copy;
  }
};

// An empty exact index in `corpus_id` (generation 0, no records or chunks)
// whose retrieval side is made from `configuration`, in mode Hybrid with a
// keyword index. BinaryQuantized fails with UnsupportedEncoding.
Result<ExactVectorIndex> try_with_retrieval_configuration_in_corpus(
    const RetrievalConfiguration& configuration, CorpusId corpus_id);

}  // namespace tallowbridge
