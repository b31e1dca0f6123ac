/*
 * Wraps zstd's one-shot compress and decompress calls, returning zstd's error name or a short
 * description as the unexpected value of std::expected.
 */
#include "core/compression.h"

#include <zstd.h>

namespace tallowbridge {

std::expected<std::vector<std::uint8_t>, std::string> zstd_compress(
    std::span<const std::uint8_t> input, int level) {
  // The buffer starts at ZSTD_compressBound, the worst-case output size, so the single call has
  // room; it is then cut to the bytes written.
  std::vector<std::uint8_t> out(ZSTD_compressBound(input.size()));
  const std::size_t written =
      ZSTD_compress(out.data(), out.size(), input.data(), input.size(), level);
  if (ZSTD_isError(written)) return std::unexpected(std::string(ZSTD_getErrorName(written)));
  out.resize(written);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> zstd_decompress(
    std::span<const std::uint8_t> input, std::size_t max_output_bytes) {
  // The input must be exactly one frame: a second frame or any trailing bytes is refused, not
  // ignored.
  const std::size_t frame = ZSTD_findFrameCompressedSize(input.data(), input.size());
  if (ZSTD_isError(frame)) return std::unexpected(std::string(ZSTD_getErrorName(frame)));
  if (frame != input.size()) return std::unexpected(std::string("trailing bytes after zstd frame"));
  const unsigned long long size = ZSTD_getFrameContentSize(input.data(), input.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) return std::unexpected(std::string("invalid zstd frame header"));
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
    return std::unexpected(std::string("zstd frame does not record its content size"));
  }
  // The recorded size is checked before anything is allocated, so a header claiming a huge size
  // costs no memory.
  if (size > max_output_bytes) {
    return std::unexpected("zstd content size " + std::to_string(size) + " exceeds the limit of " +
                           std::to_string(max_output_bytes) + " bytes");
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  const std::size_t got = ZSTD_decompress(out.data(), out.size(), input.data(), input.size());
  if (ZSTD_isError(got)) return std::unexpected(std::string(ZSTD_getErrorName(got)));
  // A result shorter than the header's recorded size is refused.
  if (got != out.size()) return std::unexpected(std::string("zstd frame content size mismatch"));
  return out;
}

}  // namespace tallowbridge
