#include "core/keyword/bm25_payload.h"

#include <simdjson.h>

#include <cstring>
#include <limits>
#include <utility>

namespace tallowbridge {

namespace bm25_payload_detail {

TallowbridgeError format_error(std::string message) {
  return errors::InvalidIndexFormat{std::move(message)};
}

TallowbridgeError ended_unexpectedly() { return format_error("bm25 file ended unexpectedly"); }

Status check_u32(std::uint64_t value, std::string_view label) {
  if (value <= std::numeric_limits<std::uint32_t>::max()) return {};
  std::string message(label);
  message += " does not fit in u32";
  return std::unexpected(format_error(std::move(message)));
}

// Describes the first ill-formed sequence the way a standard UTF-8 decoder
// does: "invalid utf-8 sequence of {n} bytes from index {i}", where n is the
// length of the maximal ill-formed prefix, or "incomplete utf-8 byte sequence
// from index {i}" when the bytes end inside a character.
std::string utf8_error(std::span<const std::uint8_t> bytes) {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  auto invalid = [&](std::size_t n) {
    return "invalid utf-8 sequence of " + std::to_string(n) + " bytes from index " +
           std::to_string(i);
  };
  auto incomplete = [&] {
    return "incomplete utf-8 byte sequence from index " + std::to_string(i);
  };
  auto continuation = [](std::uint8_t b) { return (b & 0xC0) == 0x80; };

  while (i < size) {
    const std::uint8_t b0 = bytes[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
    } else {
      return invalid(1);
    }
    if (i + 1 >= size) return incomplete();
    const std::uint8_t b1 = bytes[i + 1];
    bool second_ok = continuation(b1);
    if (b0 == 0xE0) second_ok = b1 >= 0xA0 && b1 <= 0xBF;
    if (b0 == 0xED) second_ok = b1 >= 0x80 && b1 <= 0x9F;
    if (b0 == 0xF0) second_ok = b1 >= 0x90 && b1 <= 0xBF;
    if (b0 == 0xF4) second_ok = b1 >= 0x80 && b1 <= 0x8F;
    if (!second_ok) return invalid(1);
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= size) return incomplete();
      if (!continuation(bytes[i + k])) return invalid(k);
    }
    i += width;
  }
  return {};
}

}  // namespace bm25_payload_detail

using namespace bm25_payload_detail;

namespace {

std::string quoted_term_message(std::string_view term, std::string_view what, std::uint64_t id) {
  std::string message = "bm25 term '";
  message += term;
  message += "' ";
  message += what;
  message += std::to_string(id);
  return message;
}

}  // namespace

// ---------------------------------------------------------------- reader

Result<std::span<const std::uint8_t>> Bm25ByteReader::read_exact(std::size_t n) {
  if (n > std::numeric_limits<std::size_t>::max() - position_) {
    return std::unexpected(format_error("bm25 reader offset overflow"));
  }
  const std::size_t end = position_ + n;
  if (end > bytes_.size()) return std::unexpected(ended_unexpectedly());
  const auto out = bytes_.subspan(position_, n);
  position_ = end;
  return out;
}

Result<std::uint32_t> Bm25ByteReader::read_u32() {
  auto bytes = read_exact(4);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | (*bytes)[i];
  return value;
}

Result<std::uint64_t> Bm25ByteReader::read_u64() {
  auto bytes = read_exact(8);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | (*bytes)[i];
  return value;
}

Status Bm25ByteReader::check_count(std::uint64_t count) const {
  if (count > remaining()) return std::unexpected(ended_unexpectedly());
  return {};
}

Status Bm25ByteReader::finish() const {
  if (remaining() == 0) return {};
  return std::unexpected(
      format_error("bm25 file has " + std::to_string(remaining()) + " trailing bytes"));
}

Status read_bm25_header(Bm25ByteReader& reader) {
  if (reader.remaining() < 4) return std::unexpected(ended_unexpectedly());
  auto magic = reader.read_exact(4);
  if (std::memcmp(magic->data(), kBm25Magic, 4) != 0) {
    return std::unexpected(format_error("bm25 file has invalid magic"));
  }
  auto version = reader.read_u32();
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version != kBm25PayloadVersion) {
    return std::unexpected(
        format_error("unsupported bm25 file version " + std::to_string(*version)));
  }
  return {};
}

Result<std::string_view> read_bm25_term(Bm25ByteReader& reader) {
  auto length = reader.read_u32();
  if (!length) return std::unexpected(std::move(length.error()));
  auto bytes = reader.read_exact(*length);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const auto* data = reinterpret_cast<const char*>(bytes->data());
  if (!simdjson::validate_utf8(data, bytes->size())) {
    return std::unexpected(format_error("invalid UTF-8 string in bm25 file: " + utf8_error(*bytes)));
  }
  return std::string_view(data, bytes->size());
}

// ---------------------------------------------------------------- persisted form

Status PersistedBm25Index::validate() const {
  for (std::uint64_t id : active_chunks) {
    if (!chunk_lengths.contains(id)) {
      return std::unexpected(
          format_error("bm25 active chunk " + std::to_string(id) + " has no stored chunk length"));
    }
  }
  for (const auto& [term, postings] : terms) {
    if (term.empty()) return std::unexpected(format_error("bm25 term cannot be empty"));
    for (const auto& [id, tf] : postings) {
      if (tf == 0) {
        return std::unexpected(
            format_error(quoted_term_message(term, "has zero frequency for chunk ", id)));
      }
      if (!chunk_lengths.contains(id)) {
        return std::unexpected(
            format_error(quoted_term_message(term, "references missing chunk ", id)));
      }
    }
  }
  return {};
}


Result<std::vector<std::uint8_t>> PersistedBm25Index::to_payload_bytes() const {
  TB_TRY(validate());

  std::size_t size = 4 + 4 + 4 + 4 + 4;
  for (const auto& [term, postings] : terms) size += 8 + term.size() + 12 * postings.size();
  size += 12 * chunk_lengths.size() + 8 * active_chunks.size();
  PayloadWriter out(size);
  out.put_bytes(kBm25Magic, 4);
  out.put_u32(kBm25PayloadVersion);
  TB_TRY(check_u32(terms.size(), "bm25 term count"));
  out.put_u32(static_cast<std::uint32_t>(terms.size()));
  for (const auto& [term, postings] : terms) {
    TB_TRY(check_u32(term.size(), "bm25 string length"));
    out.put_u32(static_cast<std::uint32_t>(term.size()));
    out.put_bytes(term.data(), term.size());
    TB_TRY(check_u32(postings.size(), "bm25 posting count"));
    out.put_u32(static_cast<std::uint32_t>(postings.size()));
    for (const auto& [id, tf] : postings) {
      out.put_u64(id);
      TB_TRY(check_u32(tf, "bm25 term frequency"));
      out.put_u32(static_cast<std::uint32_t>(tf));
    }
  }
  TB_TRY(check_u32(chunk_lengths.size(), "bm25 chunk length count"));
  out.put_u32(static_cast<std::uint32_t>(chunk_lengths.size()));
  for (const auto& [id, length] : chunk_lengths) {
    out.put_u64(id);
    TB_TRY(check_u32(length, "bm25 chunk length"));
    out.put_u32(static_cast<std::uint32_t>(length));
  }
  TB_TRY(check_u32(active_chunks.size(), "bm25 active chunk count"));
  out.put_u32(static_cast<std::uint32_t>(active_chunks.size()));
  for (std::uint64_t id : active_chunks) out.put_u64(id);
  return std::move(out).take();
}

#define BM25_ASSIGN(var, expr)                               \
  auto var##_result = (expr);                                \
  if (!var##_result) {                                       \
    return std::unexpected(std::move(var##_result.error())); \
  }                                                          \
  auto var = *var##_result

Result<PersistedBm25Index> PersistedBm25Index::from_payload_bytes(
    std::span<const std::uint8_t> bytes) {
  Bm25ByteReader reader(bytes);
  TB_TRY(read_bm25_header(reader));
  PersistedBm25Index persisted;

  BM25_ASSIGN(term_count, reader.read_u32());
  TB_TRY(reader.check_count(term_count));
  for (std::uint32_t t = 0; t < term_count; ++t) {
    BM25_ASSIGN(term, read_bm25_term(reader));
    BM25_ASSIGN(posting_count, reader.read_u32());
    TB_TRY(reader.check_count(posting_count));
    std::map<std::uint64_t, std::uint64_t> postings;
    for (std::uint32_t p = 0; p < posting_count; ++p) {
      BM25_ASSIGN(id, reader.read_u64());
      BM25_ASSIGN(tf, reader.read_u32());
      postings[id] = tf;
    }
    persisted.terms[std::string(term)] = std::move(postings);
  }

  BM25_ASSIGN(length_count, reader.read_u32());
  TB_TRY(reader.check_count(length_count));
  for (std::uint32_t i = 0; i < length_count; ++i) {
    BM25_ASSIGN(id, reader.read_u64());
    BM25_ASSIGN(length, reader.read_u32());
    persisted.chunk_lengths[id] = length;
  }

  BM25_ASSIGN(active_count, reader.read_u32());
  TB_TRY(reader.check_count(active_count));
  for (std::uint32_t i = 0; i < active_count; ++i) {
    BM25_ASSIGN(id, reader.read_u64());
    persisted.active_chunks.insert(id);
  }

  TB_TRY(reader.finish());
  TB_TRY(persisted.validate());
  return persisted;
}

#undef BM25_ASSIGN

Status validate_bm25_ids_match_chunks(std::span<const std::uint64_t> active_ids,
                                      std::span<const std::uint64_t> length_ids,
                                      const Bm25ChunkRecordLookup& lookup) {
  for (std::uint64_t id : active_ids) {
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
    if (lookup(id) == Bm25ChunkRecordState::Missing) {
      return std::unexpected(format_error("bm25 length chunk " + std::to_string(id) +
                                          " is missing from chunk records"));
    }
  }
  return {};
}

Status validate_bm25_state_matches_chunks(const PersistedBm25Index& persisted,
                                          const Bm25ChunkRecordLookup& lookup) {
  const std::vector<std::uint64_t> active(persisted.active_chunks.begin(),
                                          persisted.active_chunks.end());
  std::vector<std::uint64_t> lengths;
  lengths.reserve(persisted.chunk_lengths.size());
  for (const auto& entry : persisted.chunk_lengths) lengths.push_back(entry.first);
  return validate_bm25_ids_match_chunks(active, lengths, lookup);
}

}  // namespace tallowbridge
