/*
 * Reads, screens, checks and converts the binary BM25 payload: a 4-byte magic, a u32 version, a
 * term section (each term a string, a u32 posting count, then u64 id and u32 frequency pairs), a
 * length section of u64 id and u32 length pairs, and an active section of u64 ids, each section
 * led by a u32 count. Bm25Payload::read walks a complete buffer once, recording where sections
 * begin and their counts. Bm25PayloadScreen checks the same layout as bytes arrive, resuming from
 * a saved stage and position between calls. PersistedBm25Index converts between payloads and
 * ordered maps, validating on both paths.
 */
#include "core/keyword/bm25_payload.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tallowbridge {

namespace payload_format {

TallowbridgeError format_error(std::string message) {
  return errors::InvalidIndexFormat{std::move(message)};
}

// Worked example: too_large_for_u32("term count") yields "term count does not fit in u32", as an
// InvalidIndexFormat error.
TallowbridgeError too_large_for_u32(std::string_view label) {
  std::string message(label);
  message += " does not fit in u32";
  return format_error(std::move(message));
}

}  // namespace payload_format

using payload_format::format_error;

// ---------------------------------------------------------------- checks

namespace bm25_checks {

// Raised by validate for an id in active_chunks that has no entry in chunk_lengths.
TallowbridgeError active_without_length(std::uint64_t chunk_id) {
  return format_error("bm25 active chunk " + std::to_string(chunk_id) +
                      " has no stored chunk length");
}

TallowbridgeError empty_term() { return format_error("bm25 term cannot be empty"); }

// One message builder for two cases, chosen by tf: with term "x", chunk 7 and tf 0 it gives "bm25
// term 'x' has zero frequency for chunk 7"; with any nonzero tf it reports a missing chunk
// instead.
TallowbridgeError bad_posting(std::string_view term, std::uint64_t chunk_id, std::uint64_t tf) {
  std::string message = "bm25 term '";
  message += term;
  message += tf == 0 ? "' has zero frequency for chunk " : "' references missing chunk ";
  message += std::to_string(chunk_id);
  return format_error(std::move(message));
}

}  // namespace bm25_checks

// ---------------------------------------------------------------- reading

namespace {

// The payload holds no varints; their message is there for completeness.
constexpr CodingMessages kBm25FileMessages{
    "bm25 file ended unexpectedly", "bm25 reader offset overflow",
    "variable-length integer in bm25 file is longer than 10 bytes",
    "invalid UTF-8 string in bm25 file: "};

// Reads from a cursor over a payload, with the payload's messages.
struct Bm25Reader {
  ByteCursor in;

  // Unwraps a decoded value, or turns its error into an InvalidIndexFormat whose text the cursor
  // builds with this payload's messages.
  template <class T>
  Result<T> operator()(Decoded<T> value) const {
    if (value) [[likely]]
      return *value;
    return std::unexpected(format_error(in.message(value.error(), kBm25FileMessages)));
  }
  // Fails when `count` records cannot all start in the bytes left.
  Status check_count(std::uint64_t count) const {
    // Every record takes at least one byte, so a count larger than the bytes left can never be
    // met; with 20 bytes left, a count of 1000 fails here instead of after a long loop.
    if (count <= in.remaining()) return {};
    return std::unexpected(format_error(std::string(kBm25FileMessages.ended)));
  }
};

}  // namespace

Result<Bm25Payload> Bm25Payload::read(std::span<const std::uint8_t> bytes) {
  Bm25Payload payload(bytes);
  Bm25Reader r{ByteCursor(bytes)};
  ByteCursor& in = r.in;
  TB_ASSIGN_OR_RETURN(const auto magic, r(in.read_exact(4)));
  if (std::memcmp(magic.data(), kBm25Magic, 4) != 0) {
    return std::unexpected(format_error("bm25 file has invalid magic"));
  }
  TB_ASSIGN_OR_RETURN(const std::uint32_t version, r(in.read_u32()));
  if (version != kBm25PayloadVersion) {
    return std::unexpected(
        format_error("unsupported bm25 file version " + std::to_string(version)));
  }

  TB_ASSIGN_OR_RETURN(payload.term_count_, r(in.read_u32()));
  TB_TRY(r.check_count(payload.term_count_));
  // Offset of the first term, kept so the term section can be walked again later without
  // re-reading the header.
  payload.terms_begin_ = in.position();
  std::string_view previous_term;
  for (std::uint32_t t = 0; t < payload.term_count_; ++t) {
    TB_ASSIGN_OR_RETURN(const std::string_view term, r(in.read_string()));
    // string_view compares bytes as unsigned, so this is the byte-wise ascending order; a
    // duplicate or out-of-order term only clears canonical_ and reading goes on.
    if (t > 0 && !(previous_term < term)) payload.canonical_ = false;
    previous_term = term;
    TB_ASSIGN_OR_RETURN(const std::uint32_t posting_count, r(in.read_u32()));
    TB_TRY(r.check_count(posting_count));
    std::uint64_t previous_id = 0;
    for (std::uint32_t i = 0; i < posting_count; ++i) {
      TB_ASSIGN_OR_RETURN(const std::uint64_t id, r(in.read_u64()));
      // The frequency is read only to step past it; its value is not checked here.
      TB_TRY(r(in.read_u32()));
      // Posting ids must be strictly ascending to stay canonical; an equal id also clears the
      // flag.
      if (i > 0 && id <= previous_id) payload.canonical_ = false;
      previous_id = id;
    }
  }

  // The chunk sections: ids, each followed by a length in the first.
  auto read_ids = [&](std::uint32_t& count, std::size_t& begin, bool with_length) -> Status {
    TB_ASSIGN_OR_RETURN(count, r(in.read_u32()));
    TB_TRY(r.check_count(count));
    begin = in.position();
    std::uint64_t previous_id = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      TB_ASSIGN_OR_RETURN(const std::uint64_t id, r(in.read_u64()));
      if (with_length) TB_TRY(r(in.read_u32()));
      if (i > 0 && id <= previous_id) payload.canonical_ = false;
      previous_id = id;
    }
    return {};
  };
  // The length section must come before the active section; the order of these two calls is the
  // file order.
  TB_TRY(read_ids(payload.length_count_, payload.lengths_begin_, true));
  TB_TRY(read_ids(payload.active_count_, payload.active_begin_, false));
  // Every byte must be consumed; a well-formed payload followed by extra bytes is rejected.
  if (!in.at_end()) {
    return std::unexpected(
        format_error("bm25 file has " + std::to_string(in.remaining()) + " trailing bytes"));
  }
  return payload;
}

// ---------------------------------------------------------------- screening

Status Bm25PayloadScreen::operator()(std::span<const std::uint8_t> prefix, std::uint64_t size) {
  // Units are processed until one needs bytes beyond the prefix; position_ and stage_ persist, so
  // the next call with a longer prefix resumes from there.
  bool waiting = false;
  while (!waiting && position_ < prefix.size()) TB_TRY(read_unit(prefix, size, waiting));
  return {};
}

Status Bm25PayloadScreen::read_unit(std::span<const std::uint8_t> prefix, std::uint64_t size,
                                    bool& waiting) {
  // Cursor positions are relative to position_, the start of the unit being read.
  ByteCursor in(prefix.subspan(position_));
  // A read that runs past the bytes so far waits for more, and the unit is
  // read again from its start then; any other failed read is the decoder's.
  PrefixReads reads;
  auto halt = [&]() -> Status {
    if (reads.ran_out()) {
      waiting = true;
      return {};
    }
    return std::unexpected(format_error(in.message(reads.error(), kBm25FileMessages)));
  };
  // Bm25Reader::check_count against the full payload's bytes after the cursor.
  auto check_count = [&](std::uint64_t count) -> Status {
    // Counts are checked against the full payload size, not the prefix: with size 100, position_
    // 40 and the cursor 8 bytes in, 52 bytes remain, so a count of 60 fails at once.
    if (count <= size - position_ - in.position()) return {};
    return std::unexpected(format_error(std::string(kBm25FileMessages.ended)));
  };
  // A count read, checked, and the entries of `bytes` each that follow it.
  auto entries = [&](std::size_t bytes, Stage next) -> Status {
    std::uint32_t count = 0;
    if (!reads.take(in.read_u32(), count)) return halt();
    TB_TRY(check_count(count));
    entries_left_ = count;
    entry_bytes_ = bytes;
    after_entries_ = next;
    stage_ = Stage::Entries;
    return {};
  };

  switch (stage_) {
    case Stage::Header: {
      std::span<const std::uint8_t> magic;
      if (!reads.take(in.read_exact(4), magic)) return halt();
      if (std::memcmp(magic.data(), kBm25Magic, 4) != 0) {
        return std::unexpected(format_error("bm25 file has invalid magic"));
      }
      std::uint32_t version = 0;
      if (!reads.take(in.read_u32(), version)) return halt();
      if (version != kBm25PayloadVersion) {
        return std::unexpected(
            format_error("unsupported bm25 file version " + std::to_string(version)));
      }
      if (!reads.take(in.read_u32(), terms_left_)) return halt();
      TB_TRY(check_count(terms_left_));
      stage_ = Stage::Terms;
      break;
    }
    case Stage::Terms: {
      if (terms_left_ == 0) {
        stage_ = Stage::Lengths;
        break;
      }
      std::string_view term;
      if (!reads.take(in.read_string(), term)) return halt();
      TB_TRY(bm25_checks::term(term));
      // Each posting is a u64 chunk id plus a u32 frequency, 12 bytes; after its count the
      // postings are passed over in the Entries stage, then the stage returns to Terms.
      TB_TRY(entries(8 + 4, Stage::Terms));
      // When the count was not yet available, the term is read again on the next call, because
      // neither position_ nor terms_left_ has moved.
      if (waiting) return {};
      --terms_left_;
      break;
    }
    case Stage::Lengths:
      TB_TRY(entries(8 + 4, Stage::Active));
      break;
    case Stage::Active:
      TB_TRY(entries(8, Stage::End));
      break;
    case Stage::Entries: {
      // Fixed-size entries are passed over as they arrive.
      const std::uint64_t whole =
          std::min<std::uint64_t>(entries_left_, in.remaining() / entry_bytes_);
      // Less than one full entry is available, so the screen waits; a zero count falls through and
      // moves on to the next stage.
      if (whole == 0 && entries_left_ != 0) {
        waiting = true;
        return {};
      }
      entries_left_ -= whole;
      position_ += static_cast<std::size_t>(whole) * entry_bytes_;
      if (entries_left_ == 0) stage_ = after_entries_;
      // Returns early because position_ was already advanced directly by the bytes skipped.
      return {};
    }
    // Reaching this stage with bytes still in the prefix means the payload is longer than its
    // sections.
    case Stage::End:
      return std::unexpected(
          format_error("bm25 file has " + std::to_string(size - position_) + " trailing bytes"));
  }
  // position_ moves only once a unit is read completely, so a unit that waited is restarted from
  // its first byte.
  if (!waiting) position_ += in.position();
  return {};
}

// ---------------------------------------------------------------- persisted form

Status PersistedBm25Index::validate() const {
  for (std::uint64_t id : active_chunks) {
    if (!chunk_lengths.contains(id)) return std::unexpected(bm25_checks::active_without_length(id));
  }
  for (const auto& [term, postings] : terms) {
    TB_TRY(bm25_checks::term(term));
    for (const auto& [id, tf] : postings) {
      TB_TRY(bm25_checks::posting(term, id, tf, chunk_lengths.contains(id)));
    }
  }
  return {};
}

Result<std::vector<std::uint8_t>> PersistedBm25Index::to_payload_bytes() const {
  TB_TRY(validate());
  std::size_t term_bytes = 0;
  std::size_t postings = 0;
  // Totals are gathered first so bm25_payload_size can give the encoder the exact output size.
  for (const auto& [term, term_postings] : terms) {
    term_bytes += term.size();
    postings += term_postings.size();
  }
  return encode_bm25_payload(terms, chunk_lengths, active_chunks,
                             bm25_payload_size(terms.size(), term_bytes, postings,
                                               chunk_lengths.size(), active_chunks.size()));
}

Result<PersistedBm25Index> PersistedBm25Index::from_payload_bytes(
    std::span<const std::uint8_t> bytes) {
  TB_ASSIGN_OR_RETURN(const Bm25Payload payload, Bm25Payload::read(bytes));
  return from_payload(payload);
}

Result<PersistedBm25Index> PersistedBm25Index::from_payload(const Bm25Payload& payload) {
  PersistedBm25Index persisted;
  // Set by the term callback and used by the posting callback that follows it, so postings land
  // under their own term.
  std::map<std::uint64_t, std::uint64_t>* postings = nullptr;
  TB_TRY(payload.for_each_term(
      [&](std::string_view text, std::uint32_t) -> Status {
        postings = &persisted.terms[std::string(text)];
        // A repeated term text maps to the same map entry; clearing it keeps only the postings of
        // the last occurrence.
        postings->clear();
        return {};
      },
      [&](std::uint64_t id, std::uint32_t tf) -> Status {
        (*postings)[id] = tf;
        return {};
      }));
  payload.for_each_length(
      [&](std::uint64_t id, std::uint32_t length) { persisted.chunk_lengths[id] = length; });
  payload.for_each_active([&](std::uint64_t id) { persisted.active_chunks.insert(id); });
  // Checked after all sections are loaded, since postings and active ids refer to the length
  // section read afterwards.
  TB_TRY(persisted.validate());
  return persisted;
}

Status validate_bm25_ids_match_chunks(std::span<const std::uint64_t> active_ids,
                                      std::span<const std::uint64_t> length_ids,
                                      const Bm25ChunkRecordLookup& lookup) {
  for (std::uint64_t id : active_ids) {
    // Active ids must have a live record; a missing or tombstoned record stops the check at the
    // first such id.
    switch (lookup(id)) {
      case Bm25ChunkRecordState::Missing:
        return std::unexpected(format_error("bm25 active chunk " + std::to_string(id) +
                                            " is missing from chunk records"));
      case Bm25ChunkRecordState::Tombstoned:
        return std::unexpected(
            format_error("bm25 active chunk " + std::to_string(id) + " is tombstoned"));
      case Bm25ChunkRecordState::Live:
        break;
    }
  }
  for (std::uint64_t id : length_ids) {
    // Length ids only need some record, so a tombstoned chunk may keep its length.
    if (lookup(id) == Bm25ChunkRecordState::Missing) {
      return std::unexpected(format_error("bm25 length chunk " + std::to_string(id) +
                                          " is missing from chunk records"));
    }
  }
  return {};
}

Status validate_bm25_state_matches_chunks(const PersistedBm25Index& persisted,
                                          const Bm25ChunkRecordLookup& lookup) {
  // std::set iterates in ascending order, so the active ids are passed sorted; the lengths come
  // from the map's keys, also ascending.
  const std::vector<std::uint64_t> active(persisted.active_chunks.begin(),
                                          persisted.active_chunks.end());
  std::vector<std::uint64_t> lengths;
  lengths.reserve(persisted.chunk_lengths.size());
  for (const auto& entry : persisted.chunk_lengths) lengths.push_back(entry.first);
  return validate_bm25_ids_match_chunks(active, lengths, lookup);
}

}  // namespace tallowbridge
