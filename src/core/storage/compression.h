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
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace tallowbridge {

inline constexpr int kPayloadCompressionLevel = 3;

// One zstd frame holding `input`, at `level`.
std::expected<std::vector<std::uint8_t>, std::string> zstd_compress(
    std::span<const std::uint8_t> input, int level = kPayloadCompressionLevel);

// The same frame handed to `sink` in consecutive pieces as it is made,
// without holding it whole. The source size is pledged up front, so the
// frame is byte for byte the one zstd_compress makes. A sink that returns
// false stops the compression; the result is then an empty reason, and the
// sink reports its own failure.
std::expected<void, std::string> zstd_compress_to(
    std::span<const std::uint8_t> input, int level,
    const std::function<bool(std::span<const std::uint8_t>)>& sink);

// Looks at a frame's output while it is decoded in steps: `output` is all
// of it so far (a longer prefix at each call), `total` the size the frame
// announces. Returning false stops the decompression; the result is then an
// empty reason, and the watcher reports its own failure.
using OutputWatch = std::function<bool(std::span<const std::uint8_t> output, std::size_t total)>;

// Decompresses exactly one zstd frame. The decompressed size must be known
// from the frame header and must not exceed `max_output_bytes`; trailing
// bytes after the frame are an error. Memory follows the output the frame
// actually produces: a frame whose claim the input's size makes plausible is
// decoded in one pass into a buffer of that size; any other is decoded in
// steps into a buffer that starts small and grows (geometrically, never past
// the claim) with what arrives, and `watch`, when given, sees the output
// after each step. Failing to allocate the output is the reason
// "out of memory".
std::expected<std::vector<std::uint8_t>, std::string> zstd_decompress(
    std::span<const std::uint8_t> input, std::size_t max_output_bytes,
    const OutputWatch& watch = {});

}  // namespace tallowbridge
