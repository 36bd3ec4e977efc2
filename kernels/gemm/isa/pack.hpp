// Packing of operand blocks into the contiguous, zero-padded panels the
// micro-kernels read, for panels of any width W. Header-only with internal
// linkage, like kernel_template.hpp, which instantiates it for each tile it
// makes: every instruction set's file gets its own copies, built with its own
// flags. The code itself needs only SSE2.
//
// pack_panels<W> packs `lines` lines of `depth` steps into ⌈lines / W⌉ panels
// of W lines, one after another: element (line, p) of the source, at
// src[line·line_step + p·depth_step], goes to panel[p·W + line % W] of panel
// line / W; lines past the last are zero. An A block (mc × kc) is packed with
// its rows as lines (line_step = row step, depth_step = column step), a B
// block (kc × nc) with its columns as lines.
#pragma once

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels/gemm/isa/prefetch.hpp"

namespace matbench::gemm {
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per ISA file

// Strips are written as dst[p·W + idx] = src[idx·line_step + p·depth_step],
// zero for width ≤ idx < W, one strip after another (strip_size = W·depth).
// Three forms, chosen by the layout:
//   line_step == 1: each step p is W consecutive floats (a column-major A, a
//     row-major B). Several strips are packed side by side, step by step, so
//     each source line is used whole while it is in L1: with a power-of-two
//     leading dimension successive steps all map to one L1 set.
//   depth_step == 1: each line is consecutive along p (a row-major A, a
//     column-major B): 4 × 4 blocks are transposed in registers, 16 steps at
//     a time so that the 64-byte line read from each source line is used
//     whole before moving on.
//   otherwise: element by element.

// Transposes the 4 × 4 block whose rows are r0..r3, in place.
inline void transpose4(__m128& r0, __m128& r1, __m128& r2, __m128& r3) {
  const __m128 t0 = _mm_unpacklo_ps(r0, r1);  // r0[0] r1[0] r0[1] r1[1]
  const __m128 t1 = _mm_unpackhi_ps(r0, r1);  // r0[2] r1[2] r0[3] r1[3]
  const __m128 t2 = _mm_unpacklo_ps(r2, r3);
  const __m128 t3 = _mm_unpackhi_ps(r2, r3);
  r0 = _mm_movelh_ps(t0, t2);
  r1 = _mm_movehl_ps(t2, t0);
  r2 = _mm_movelh_ps(t1, t3);
  r3 = _mm_movehl_ps(t3, t1);
}

// How many steps ahead the copying loops prefetch their source.
inline constexpr std::int64_t kPrefetchSteps = 1;

// Full strips, line_step == 1: groups of strips side by side.
template <int W>
void pack_copy(float* dst, const float* src, std::int64_t depth_step, std::int64_t strips,
               std::int64_t depth) {
  // Strips packed side by side: at least 128 floats of the source per step
  // (a column-major A is then read in runs of whole lines that the hardware
  // prefetcher follows, not in scattered 64-byte pieces), but at most 16
  // strips, since each one is a write stream.
  constexpr std::int64_t kGroup = std::min<std::int64_t>(16, (128 + W - 1) / W);
  const std::int64_t strip_size = W * depth;
  for (std::int64_t first = 0; first < strips; first += kGroup) {
    const std::int64_t group = std::min(kGroup, strips - first);
    float* out = dst + first * strip_size;
    const float* in = src + first * W;
    const std::int64_t span = group * W;
    for (std::int64_t p = 0; p < depth; ++p) {
      // Successive steps lie in different pages when the leading dimension
      // is large, beyond the hardware prefetcher's reach: fetch a few steps
      // ahead by hand (prefetches past the block are harmless).
      const std::int64_t ahead = kPrefetchSteps * depth_step;
      for (std::int64_t e = 0; e < span; e += 16) prefetch(in, ahead + e);
      prefetch(in, ahead + span - 1);
      for (std::int64_t s = 0; s < group; ++s) {
        std::memcpy(out + s * strip_size + p * W, in + s * W, sizeof(float) * W);
      }
      in += depth_step;
    }
  }
}

// One full strip, depth_step == 1.
template <int W>
void pack_transpose(float* dst, const float* src, std::int64_t line_step, std::int64_t depth) {
  constexpr int kQuads = W / 4;
  const std::int64_t depth4 = depth / 4 * 4;
  for (std::int64_t p0 = 0; p0 < depth4; p0 += 16) {
    const std::int64_t p_end = std::min(p0 + 16, depth4);
    // No software fetch: each line is read in ascending order, which the
    // hardware prefetcher follows, and a fetch of the line after next only
    // added work.
    for (int q = 0; q < kQuads; ++q) {
      const float* line = src + (4 * q) * line_step;
      for (std::int64_t p = p0; p < p_end; p += 4) {
        __m128 r0 = _mm_loadu_ps(line + p);
        __m128 r1 = _mm_loadu_ps(line + line_step + p);
        __m128 r2 = _mm_loadu_ps(line + 2 * line_step + p);
        __m128 r3 = _mm_loadu_ps(line + 3 * line_step + p);
        transpose4(r0, r1, r2, r3);
        float* out = dst + p * W + 4 * q;
        _mm_storeu_ps(out, r0);
        _mm_storeu_ps(out + W, r1);
        _mm_storeu_ps(out + 2 * W, r2);
        _mm_storeu_ps(out + 3 * W, r3);
      }
    }
    if constexpr (W % 4 == 2) {
      // The last two lines: pairs of elements, two steps per register.
      const float* line = src + (4 * kQuads) * line_step;
      for (std::int64_t p = p0; p < p_end; p += 4) {
        const __m128 x = _mm_loadu_ps(line + p);
        const __m128 y = _mm_loadu_ps(line + line_step + p);
        const __m128 lo = _mm_unpacklo_ps(x, y);  // x[0] y[0] x[1] y[1]
        const __m128 hi = _mm_unpackhi_ps(x, y);  // x[2] y[2] x[3] y[3]
        float* out = dst + p * W + 4 * kQuads;
        _mm_storel_pi(reinterpret_cast<__m64*>(out), lo);
        _mm_storeh_pi(reinterpret_cast<__m64*>(out + W), lo);
        _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * W), hi);
        _mm_storeh_pi(reinterpret_cast<__m64*>(out + 3 * W), hi);
      }
    } else {
      for (int idx = 4 * kQuads; idx < W; ++idx) {
        const float* line = src + idx * line_step;
        for (std::int64_t p = p0; p < p_end; ++p) dst[p * W + idx] = line[p];
      }
    }
  }
  for (std::int64_t p = depth4; p < depth; ++p) {
    for (int idx = 0; idx < W; ++idx) dst[p * W + idx] = src[idx * line_step + p];
  }
}

// One strip of `width` ≤ W lines in any layout, zero-padded. The strip is
// cleared first, with whole-vector stores, and then only its `width` lines
// are copied, in the source's own order (a partial strip is a panel of a
// small product's edge, where an element-by-element loop over all W lines of
// every step cost as much as a third of the product).
template <int W>
void pack_any(float* dst, const float* src, std::int64_t line_step, std::int64_t depth_step,
              std::int64_t width, std::int64_t depth) {
  if (width < W) std::fill_n(dst, W * depth, 0.0F);
  if (depth_step == 1) {
    for (std::int64_t idx = 0; idx < width; ++idx) {
      const float* line = src + idx * line_step;
      for (std::int64_t p = 0; p < depth; ++p) dst[p * W + idx] = line[p];
    }
    return;
  }
  for (std::int64_t p = 0; p < depth; ++p) {
    const float* step = src + p * depth_step;
    float* out = dst + p * W;
    for (std::int64_t idx = 0; idx < width; ++idx) out[idx] = step[idx * line_step];
  }
}

// Packs `lines` lines of `depth` steps into panels of W lines.
template <int W>
void pack_panels(float* dst, const float* src, std::int64_t lines, std::int64_t line_step,
                 std::int64_t depth, std::int64_t depth_step) {
  const std::int64_t full = lines / W;
  if (line_step == 1) {
    pack_copy<W>(dst, src, depth_step, full, depth);
  } else if (depth_step == 1) {
    for (std::int64_t s = 0; s < full; ++s) {
      pack_transpose<W>(dst + s * W * depth, src + s * W * line_step, line_step, depth);
    }
  } else {
    for (std::int64_t s = 0; s < full; ++s) {
      pack_any<W>(dst + s * W * depth, src + s * W * line_step, line_step, depth_step, W, depth);
    }
  }
  if (full * W < lines) {
    pack_any<W>(dst + full * W * depth, src + full * W * line_step, line_step, depth_step,
                lines - full * W, depth);
  }
}

}  // namespace
}  // namespace matbench::gemm
