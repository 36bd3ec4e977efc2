// Packing of operand blocks into the contiguous, zero-padded panels the
// micro-kernels read, for panels of any width W. Header-only with internal
// linkage, like kernel_template.hpp, which instantiates it for each tile it
// makes: every instruction set's files get their own copies, built with its own
// flags. The code needs only SSE2; a file built for AVX-512F transposes
// strips of 16, 32 or 48 lines by 16 × 16 blocks.
//
// pack_panels<W> packs `lines` lines of `depth` steps into ⌈lines / W⌉ panels
// of W lines, one after another: element (line, p) of the source, at
// src[line·line_step + p·depth_step], goes to panel[p·W + line % W] of panel
// line / W; lines past the last are zero. An A block (mc × kc) is packed with
// its rows as lines (line_step = row step, depth_step = column step), a B
// block (kc × nc) with its columns as lines.
#pragma once

#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstddef>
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
//     column-major B): 4 × 4 blocks (16 × 16 with AVX-512F, for whole groups
//     of 16 lines) are transposed in registers, 16 steps at a time so that
//     the 64-byte line read from each source line is used whole before
//     moving on (by 16 × 16 blocks, from a line boundary on).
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

#ifdef __AVX512F__
// Transposes the 16 × 16 block whose rows are r[0..15], in place: unpacks of
// row pairs and of pairs of pairs within each 128-bit lane, then a 4 × 4
// transpose of the 128-bit lanes. Each step is the zero-masked form with
// every lane kept, the same instruction as the plain one, whose intrinsic
// hands GCC 12 an unset operand it warns about.
inline void transpose16(__m512 (&r)[16]) {
  constexpr __mmask16 kAll = 0xFFFF;
  constexpr __mmask8 kAllPairs = 0xFF;
  __m512 t[16];
  for (std::size_t i = 0; i < 16; i += 2) {
    t[i] = _mm512_maskz_unpacklo_ps(kAll, r[i], r[i + 1]);
    t[i + 1] = _mm512_maskz_unpackhi_ps(kAll, r[i], r[i + 1]);
  }
  // Once pairs of pairs are unpacked, r[4g + c], 128-bit lane L, holds rows
  // 4g .. 4g + 3 at column 4L + c.
  for (std::size_t g = 0; g < 16; g += 4) {
    const auto pairs = [&](std::size_t i) { return _mm512_castps_pd(t[i]); };
    r[g] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(kAllPairs, pairs(g), pairs(g + 2)));
    r[g + 1] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(kAllPairs, pairs(g), pairs(g + 2)));
    r[g + 2] = _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(kAllPairs, pairs(g + 1), pairs(g + 3)));
    r[g + 3] = _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(kAllPairs, pairs(g + 1), pairs(g + 3)));
  }
  for (std::size_t c = 0; c < 4; ++c) {
    const __m512 low01 = _mm512_maskz_shuffle_f32x4(kAll, r[c], r[4 + c], 0x44);
    const __m512 high01 = _mm512_maskz_shuffle_f32x4(kAll, r[c], r[4 + c], 0xEE);
    const __m512 low23 = _mm512_maskz_shuffle_f32x4(kAll, r[8 + c], r[12 + c], 0x44);
    const __m512 high23 = _mm512_maskz_shuffle_f32x4(kAll, r[8 + c], r[12 + c], 0xEE);
    t[c] = _mm512_maskz_shuffle_f32x4(kAll, low01, low23, 0x88);
    t[4 + c] = _mm512_maskz_shuffle_f32x4(kAll, low01, low23, 0xDD);
    t[8 + c] = _mm512_maskz_shuffle_f32x4(kAll, high01, high23, 0x88);
    t[12 + c] = _mm512_maskz_shuffle_f32x4(kAll, high01, high23, 0xDD);
  }
  for (std::size_t i = 0; i < 16; ++i) r[i] = t[i];
}

// One full strip of W lines, W a multiple of 16, depth_step == 1, by 16 × 16
// transposes: each group of 16 lines is read 16 steps (a 64-byte line of
// each) at a time and written as 16 rows of the panel; partial blocks of
// steps by masked loads.
//
// Where every line starts at the same place in a 64-byte line (line_step a
// multiple of 16), a first, shorter block reaches a line boundary, so that
// each later block reads one whole line of each source line: a block across
// two lines reads the second again in the next block, and with a 4 KiB line
// step, whose lines all fall in one L1 set, from L2. Each block fetches the
// line after next of every source line into L2: 16 or more lines a page
// apart each start a stream of their own, which the hardware prefetcher
// picks up late, and fetched into L1 they would evict one another. Together
// they made the pass over a row-major A much faster (docs/tuning.md).
template <int W>
void pack_transpose16(float* dst, const float* src, std::int64_t line_step, std::int64_t depth) {
  static_assert(W % 16 == 0, "whole groups of 16 lines");
  const auto block = [&](std::int64_t p0, int steps) {
    const auto in_steps = static_cast<__mmask16>((1U << steps) - 1U);
    for (int g = 0; g < W / 16; ++g) {
      __m512 r[16];
      for (int i = 0; i < 16; ++i) {
        const float* line = src + (16 * g + i) * line_step + p0;
        prefetch_to_l2(line, 32);
        r[i] = steps == 16 ? _mm512_loadu_ps(line) : _mm512_maskz_loadu_ps(in_steps, line);
      }
      transpose16(r);
      for (int q = 0; q < steps; ++q) _mm512_storeu_ps(dst + (p0 + q) * W + 16 * g, r[q]);
    }
  };
  std::int64_t p0 = 0;
  if (line_step % 16 == 0) {
    const auto lead = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(src) % 64) / 4;
    if (lead != 0) {
      p0 = std::min<std::int64_t>(16 - lead, depth);
      block(0, static_cast<int>(p0));
    }
  }
  for (; p0 + 16 <= depth; p0 += 16) block(p0, 16);
  if (p0 < depth) block(p0, static_cast<int>(depth - p0));
}
#endif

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
// every step took a large share of the product).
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
#ifdef __AVX512F__
      // Whole 16 × 16 blocks pack from L2 faster than 4 × 4 ones
      // (docs/tuning.md); a 12- or 8-line strip would waste a part of each.
      if constexpr (W % 16 == 0) {
        pack_transpose16<W>(dst + s * W * depth, src + s * W * line_step, line_step, depth);
        continue;
      }
#endif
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
