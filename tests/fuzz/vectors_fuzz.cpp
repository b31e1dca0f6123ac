// The vector payload (`vectors.vec`) through the store's two readers.
//
// Input: byte 0 picks the encoding (low bits, mod 5, BinaryQuantized
// included) and, with its top bit set, makes the row count follow from the
// payload length; byte 1 is the dimension (mod 33); byte 2 the row count
// (mod 17) when it does not follow from the length. The rest is the payload.
//
// Load reads the payload either straight into a store laid out by
// for_payload (when the manifest's sizes describe one) or through
// from_payload_bytes. Both must accept the same payloads and build the same
// store, whose payload is the input again; scoring every row of a decoded
// store, one by one or as a range, must work and agree.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/vector/scoring.h"
#include "core/vector/vector.h"
#include "fuzz_common.h"

using namespace tallowbridge;
using namespace tallowbridge::fuzz;

namespace {

std::size_t element_bytes(VectorEncoding encoding) {
  switch (encoding) {
    case VectorEncoding::F32:
      return 4;
    case VectorEncoding::F16:
    case VectorEncoding::BF16:
      return 2;
    default:
      return 1;
  }
}

std::vector<std::uint8_t> joined(const std::vector<std::span<const std::uint8_t>>& parts) {
  std::vector<std::uint8_t> out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputCursor in(data, size);
  const std::uint8_t mode = in.u8();
  const auto encoding = static_cast<VectorEncoding>((mode & 0x7F) % 5);
  const std::size_t d = in.u8() % 33;
  std::size_t n = in.u8() % 17;
  const auto payload = in.rest();
  if ((mode & 0x80) != 0 && encoding != VectorEncoding::BinaryQuantized) {
    const std::size_t row_bytes =
        d * element_bytes(encoding) + (encoding == VectorEncoding::I8ScalarQuantized ? 4 : 0);
    if (row_bytes != 0) n = payload.size() / row_bytes;
  }

  auto decoded = EncodedVectorStore::from_payload_bytes(encoding, n, d, payload);
  auto laid_out = EncodedVectorStore::for_payload(encoding, n, d, payload.size());
  FUZZ_CHECK(decoded.has_value() == laid_out.has_value());
  if (!decoded) {
    if (encoding == VectorEncoding::BinaryQuantized) {
      FUZZ_CHECK(decoded.error().kind() == ErrorKind::UnsupportedEncoding);
    } else {
      FUZZ_CHECK(decoded.error().kind() == ErrorKind::InvalidIndexFormat);
      FUZZ_CHECK_MSG(
          decoded.error().message().find("vector payload size mismatch") != std::string::npos,
          decoded.error().message());
    }
    return 0;
  }
  const EncodedVectorStore& store = *decoded;
  const std::vector<std::uint8_t> input(payload.begin(), payload.end());

  // The store filled in place equals the decoded one; both hold the payload.
  std::size_t filled = 0;
  for (std::span<std::uint8_t> part : laid_out->payload_spans()) {
    FUZZ_CHECK(filled + part.size() <= input.size());
    if (!part.empty()) std::memcpy(part.data(), input.data() + filled, part.size());
    filled += part.size();
  }
  FUZZ_CHECK(filled == input.size());
  FUZZ_CHECK(store.encoding() == encoding && laid_out->encoding() == encoding);
  FUZZ_CHECK(store.to_payload_bytes() == input);
  FUZZ_CHECK(laid_out->to_payload_bytes() == input);
  auto views = store.payload_views();
  FUZZ_CHECK(views.has_value() && joined(*views) == input);
  FUZZ_CHECK(store.estimated_payload_bytes() == input.size());
  if (d != 0 || encoding == VectorEncoding::I8ScalarQuantized) FUZZ_CHECK(store.row_count(d) == n);

  // Scoring every row: one at a time and as a range give the same bits.
  std::vector<float> values(d);
  for (std::size_t i = 0; i < d; ++i)
    values[i] = static_cast<float>(static_cast<int>(i % 5) - 2) * 0.75f;
  auto query = encode_query_owned(encoding, values);
  FUZZ_CHECK(query.has_value());
  std::vector<float> scores(n);
  FUZZ_CHECK(store.score_rows(*query, 0, n, d, scores.data()));
  for (std::size_t r = 0; r < n; ++r) {
    auto one = store.score_at(*query, r, d);
    FUZZ_CHECK(one.has_value());
    FUZZ_CHECK(std::bit_cast<std::uint32_t>(*one) == std::bit_cast<std::uint32_t>(scores[r]));
  }
  if (d != 0 || encoding == VectorEncoding::I8ScalarQuantized) {
    FUZZ_CHECK(!store.score_at(*query, n, d).has_value());
  }
  auto wrong = encode_query_owned(encoding, std::vector<float>(d + 1, 1.0f));
  if (n > 0) FUZZ_CHECK(!store.score_at(*wrong, 0, d).has_value());

  // Selecting every row in order rebuilds the payload; in reverse order, the
  // rows come out reversed.
  std::vector<std::size_t> rows(n);
  for (std::size_t r = 0; r < n; ++r) rows[r] = r;
  auto all = store.select_rows(rows, d);
  FUZZ_CHECK(all.has_value() && all->to_payload_bytes() == input);
  std::vector<std::size_t> reversed(rows.rbegin(), rows.rend());
  auto back = store.select_rows(reversed, d);
  FUZZ_CHECK(back.has_value());
  auto again = back->select_rows(reversed, d);
  FUZZ_CHECK(again.has_value() && again->to_payload_bytes() == input);
  return 0;
}
