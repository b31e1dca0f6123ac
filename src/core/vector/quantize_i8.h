// Per-vector scalar quantisation to signed 8-bit codes: a portable form and
// an AVX-512 form with identical results (every step is an exact or
// correctly rounded binary32 operation applied element by element, so the
// order in which the elements are visited cannot change any code or the
// scale). quantize_i8 (scoring.h) uses the fastest one the processor runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallowbridge::quantize {

// Writes n codes and returns the scale: m / 127 for the largest magnitude m
// (NaN ignored), 0 for a zero vector (all codes 0). Each code is
// round(x * (1 / scale)) with ties away from zero, clamped to -128..127, NaN
// giving 0.
using Kernel = float (*)(const float* values, std::size_t n, std::int8_t* codes);

float portable(const float* values, std::size_t n, std::int8_t* codes);

// The AVX-512 form, or nullptr where it is not built or the processor lacks
// AVX-512F.
Kernel avx512();

}  // namespace tallowbridge::quantize
