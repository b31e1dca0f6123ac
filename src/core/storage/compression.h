// Single-frame zstd compression of payload files.
//
// Failures are the bare reason, a std::string, and not a Result: the caller
// (compress_payload, payload_from_file_bytes) embeds it in its own message,
// which names the file ("could not zstd-decompress '{path}': {reason}"), and
// a TallowbridgeError would bring a kind and a rendered prefix of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tallowbridge {

inline constexpr int kPayloadCompressionLevel = 3;

// One zstd frame holding `input`, at `level`.
std::expected<std::vector<std::uint8_t>, std::string> zstd_compress(
    std::span<const std::uint8_t> input, int level = kPayloadCompressionLevel);

// Decompresses exactly one zstd frame. The decompressed size must be known
// from the frame header and must not exceed `max_output_bytes`; trailing
// bytes after the frame are an error. Memory follows the output the frame
// actually produces: a header's claim is trusted for the first allocation
// only as far as the input could possibly expand, and the rest is decoded in
// a loop whose buffer grows with what arrives.
std::expected<std::vector<std::uint8_t>, std::string> zstd_decompress(
    std::span<const std::uint8_t> input, std::size_t max_output_bytes);

}  // namespace tallowbridge
