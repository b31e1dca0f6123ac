// Fast reading of the record file of an index directory and of a corpus
// snapshot, in the exact form their writers write them.
//
// Both are written as compact JSON with members in a fixed order, records by
// ascending id, each stored under its own id, identities in ascending order,
// and each chunk's metadata by ascending name. Such a text is read here in
// one pass, straight into a corpus being loaded, without a document tree or
// an intermediate record store or chunk list.
//
// The reader answers with a bool, on purpose: true when it read the text,
// false when it declines. It declines at the first departure from the
// written form (whitespace, other member orders, repeated or unordered keys,
// other number spellings, invalid text) and at the first failed check; the
// caller then discards the corpus and runs the general reader
// (decode_records, then the identities taken into the corpus one by one; or
// the general corpus snapshot decoder).
// It and the general reader share every check and message: the checks on
// content are the ones the general path runs (Record::validate, the nesting
// limit kMaxRecordValueDepth, and CorpusIndex::insert_chunk_identity, through
// which load takes identities in and refuses a repeated one), and the reader
// has no messages of its own, so every error a load reports is the general
// reader's. For every text accepted here the general reader gives the same
// corpus.
#pragma once

#include <optional>
#include <string_view>

#include "core/corpus/corpus_index.h"

namespace tallowbridge {

// Reads the record store's corpus id, the records and the identities of a
// record file in written form into `corpus` (started with start_load; the
// caller runs finish_load afterwards). Returns false when the text is not
// in that form; `corpus` is then partly filled and must be discarded.
bool read_written_record_file(std::string_view text, CorpusIndex& corpus);

// The corpus of a corpus snapshot (CorpusIndex::snapshot_bytes) in written
// form, with finish_load run; the caller validates it. The stored next chunk
// id is read as a number and, as in the general decoder, recomputed from the
// chunks. nullopt when the text is not in written form.
std::optional<CorpusIndex> read_written_corpus_snapshot(std::string_view text);

}  // namespace tallowbridge
