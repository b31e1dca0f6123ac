// Fast reading of the record file in the exact form save writes it.
//
// save writes the record file as compact JSON with members in a fixed order,
// records by ascending id, each stored under its own id, and identities in
// ascending order. Such a text is read here in one pass, straight into a
// corpus being loaded, without a document tree or an intermediate record
// store. Anything else (whitespace, other member orders, repeated or
// unordered keys, other number spellings, invalid text) is not read here:
// the reader says so and the caller discards the corpus and uses the
// general reader, which gives the same result for every text accepted here
// and the exact error for every text it rejects.
#pragma once

#include <string_view>

#include "core/corpus/corpus_index.h"

namespace tallowbridge {

// Reads the record store's corpus id, the records and the identities of a
// record file in written form into `corpus` (started with start_load; the
// caller runs finish_load afterwards). Returns false when the text is not
// in that form; `corpus` is then partly filled and must be discarded.
bool read_written_record_file(std::string_view text, CorpusIndex& corpus);

}  // namespace tallowbridge
