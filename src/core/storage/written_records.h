// Fast reading of the record file in the exact form save writes it.
//
// save writes the record file as compact JSON with members in a fixed order,
// records by ascending id, each stored under its own id, and identities in
// ascending order. Such a text is read here in one pass, straight into a
// corpus being loaded, without a document tree or an intermediate record
// store.
//
// The reader answers with a bool, on purpose: true when it read the text,
// false when it declines. It declines at the first departure from the
// written form (whitespace, other member orders, repeated or unordered keys,
// other number spellings, invalid text) and at the first failed check; the
// caller then discards the corpus and runs the general reader
// (decode_records, then the identities taken into the corpus one by one).
// It and the general reader share every check and message: the checks on
// content are the ones the general path runs (Record::validate, the nesting
// limit kMaxRecordValueDepth, and CorpusIndex::insert_chunk_identity, through
// which load takes identities in and refuses a repeated one), and the reader
// has no messages of its own, so every error a load reports is the general
// reader's. For every text accepted here the general reader gives the same
// corpus.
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
