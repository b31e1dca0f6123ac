#include "core/storage/compression.h"

// For ZSTD_c_stableInBuffer, a parameter of zstd's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string_view>

namespace tallowbridge {
namespace {

// A payload whose frame announces no more than this is decoded in one pass
// into a buffer of the announced size; beyond it, only when the input is
// large enough to make the size plausible.
constexpr std::size_t kEagerOutputBytes = std::size_t{16} << 20;
// The expansion below which a frame's claim is believed for the first
// allocation; real payloads compress far less than this.
constexpr std::uint64_t kEagerExpansion = 64;
// Any other frame is decoded in steps, into a buffer that starts at this
// size, so that the first output (a payload's header) is looked at before
// much more is decoded.
constexpr std::size_t kFirstStepBytes = std::size_t{1} << 20;
// Largest decoding window accepted: payloads are written at level 3, whose
// window is 2 MiB; this bounds what a hostile header can make the decoder
// allocate for its window.
constexpr int kMaxWindowLog = 24;

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* ctx) const { ZSTD_freeCCtx(ctx); }
};

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

std::unexpected<std::string> failure(std::string_view reason) {
  return std::unexpected(std::string(reason));
}

std::unexpected<std::string> zstd_failure(std::size_t code) {
  return failure(ZSTD_getErrorName(code));
}

constexpr std::string_view kSizeMismatch = "zstd frame content size mismatch";

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> zstd_compress(
    std::span<const std::uint8_t> input, int level) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(input.size()));
  const std::size_t written =
      ZSTD_compress(out.data(), out.size(), input.data(), input.size(), level);
  if (ZSTD_isError(written)) return zstd_failure(written);
  out.resize(written);
  return out;
}

std::expected<void, std::string> zstd_compress_to(
    std::span<const std::uint8_t> input, int level,
    const std::function<bool(std::span<const std::uint8_t>)>& sink) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx(ZSTD_createCCtx());
  if (!ctx) return failure("could not allocate a zstd compression context");
  // The whole input stays in place until the frame ends (stable), so zstd
  // matches against it as the one-shot compressor does; without this, it
  // copies the input into a window of its own and finds other matches.
  for (const std::size_t r :
       {ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, level),
        ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_stableInBuffer, 1),
        ZSTD_CCtx_setPledgedSrcSize(ctx.get(), input.size())}) {
    if (ZSTD_isError(r)) return zstd_failure(r);
  }
  std::vector<std::uint8_t> buffer(ZSTD_CStreamOutSize() * 8);
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    const std::size_t left = ZSTD_compressStream2(ctx.get(), &out, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) return zstd_failure(left);
    if (out.pos > 0 && !sink(std::span<const std::uint8_t>(buffer.data(), out.pos))) {
      return failure("");
    }
    if (left == 0) return {};
  }
}

std::expected<std::vector<std::uint8_t>, std::string> zstd_decompress(
    std::span<const std::uint8_t> input, std::size_t max_output_bytes,
    const OutputWatch& watch) try {
  const std::size_t frame = ZSTD_findFrameCompressedSize(input.data(), input.size());
  if (ZSTD_isError(frame)) return zstd_failure(frame);
  if (frame != input.size()) return failure("trailing bytes after zstd frame");
  const unsigned long long size = ZSTD_getFrameContentSize(input.data(), input.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) return failure("invalid zstd frame header");
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) {
    return failure("zstd frame does not record its content size");
  }
  if (size > max_output_bytes) {
    return std::unexpected("zstd content size " + std::to_string(size) + " exceeds the limit of " +
                           std::to_string(max_output_bytes) + " bytes");
  }
  const auto announced = static_cast<std::size_t>(size);
  const std::uint64_t eager_limit =
      std::max<std::uint64_t>(kEagerOutputBytes, kEagerExpansion * input.size());

  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
  if (!ctx) return failure("could not allocate a zstd decompression context");
  if (const std::size_t r = ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
      ZSTD_isError(r)) {
    return zstd_failure(r);
  }

  if (announced <= eager_limit) {
    std::vector<std::uint8_t> out(announced);
    const std::size_t got =
        ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), input.data(), input.size());
    if (ZSTD_isError(got)) return zstd_failure(got);
    if (got != out.size()) return failure(kSizeMismatch);
    return out;
  }

  // A claim out of proportion to the input: decode step by step into a
  // buffer that starts small and grows (geometrically, never past the claim)
  // with the output, which the watcher sees after every step.
  std::vector<std::uint8_t> out(std::min(announced, kFirstStepBytes));
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size() && out.size() < announced) {
      out.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(announced, 2 * std::uint64_t{out.size()})));
    }
    ZSTD_outBuffer sink{out.data() + produced, out.size() - produced, 0};
    const std::size_t consumed_before = in.pos;
    const std::size_t r = ZSTD_decompressStream(ctx.get(), &sink, &in);
    if (ZSTD_isError(r)) return zstd_failure(r);
    produced += sink.pos;
    if (r == 0) break;  // frame complete
    if (sink.pos == 0 && in.pos == consumed_before) {
      // No progress: either more output than announced, or the data ran out.
      return failure(produced == announced ? kSizeMismatch : "zstd frame ended unexpectedly");
    }
    if (watch && sink.pos > 0 &&
        !watch(std::span<const std::uint8_t>(out.data(), produced), announced)) {
      return failure("");
    }
  }
  if (produced != announced) return failure(kSizeMismatch);
  out.resize(produced);
  return out;
} catch (const std::bad_alloc&) {
  return failure("out of memory");
}

}  // namespace tallowbridge
