#include "kernels/gemm/pack.hpp"

#include <emmintrin.h>

#include <cstring>

namespace matbench::gemm {

namespace {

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

// Packs one strip of `width` lines (rows of A or columns of B) and `depth`
// steps along k into dst[p·W + idx] = src[idx·line_step + p·depth_step],
// zero for width ≤ idx < W. Three forms, chosen by the layout:
//   line_step == 1: each step p is W consecutive floats, copied whole;
//   depth_step == 1: each line is consecutive along p (a transposed A, or a
//     column-major B): 4 × 4 blocks are transposed in registers;
//   otherwise: element by element.
template <int W>
void pack_strip(float* dst, const float* src, std::int64_t line_step, std::int64_t depth_step,
                int width, std::int64_t depth) {
  if (width == W && line_step == 1) {
    for (std::int64_t p = 0; p < depth; ++p) {
      std::memcpy(dst + p * W, src + p * depth_step, sizeof(float) * W);
    }
    return;
  }
  if (width == W && depth_step == 1) {
    constexpr int kQuads = W / 4;
    std::int64_t p = 0;
    for (; p + 4 <= depth; p += 4) {
      for (int q = 0; q < kQuads; ++q) {
        const float* line = src + (4 * q) * line_step + p;
        __m128 r0 = _mm_loadu_ps(line);
        __m128 r1 = _mm_loadu_ps(line + line_step);
        __m128 r2 = _mm_loadu_ps(line + 2 * line_step);
        __m128 r3 = _mm_loadu_ps(line + 3 * line_step);
        transpose4(r0, r1, r2, r3);
        float* out = dst + p * W + 4 * q;
        _mm_storeu_ps(out, r0);
        _mm_storeu_ps(out + W, r1);
        _mm_storeu_ps(out + 2 * W, r2);
        _mm_storeu_ps(out + 3 * W, r3);
      }
      for (int idx = 4 * kQuads; idx < W; ++idx) {
        const float* line = src + idx * line_step + p;
        for (int s = 0; s < 4; ++s) dst[(p + s) * W + idx] = line[s];
      }
    }
    for (; p < depth; ++p) {
      for (int idx = 0; idx < W; ++idx) dst[p * W + idx] = src[idx * line_step + p];
    }
    return;
  }
  for (std::int64_t p = 0; p < depth; ++p) {
    const float* step = src + p * depth_step;
    float* out = dst + p * W;
    int idx = 0;
    for (; idx < width; ++idx) out[idx] = step[idx * line_step];
    for (; idx < W; ++idx) out[idx] = 0.0F;
  }
}

using StripPacker = void (*)(float*, const float*, std::int64_t, std::int64_t, int, std::int64_t);

StripPacker strip_packer(int w) {
  switch (w) {
    case 4:
      return &pack_strip<4>;
    case 6:
      return &pack_strip<6>;
    case 8:
      return &pack_strip<8>;
    case 12:
      return &pack_strip<12>;
    case 16:
      return &pack_strip<16>;
    case 24:
      return &pack_strip<24>;
    default:
      return nullptr;
  }
}

// Packs `lines` lines of `depth` steps in strips of w lines each.
void pack_strips(float* dst, const float* src, std::int64_t lines, std::int64_t line_step,
                 std::int64_t depth, std::int64_t depth_step, int w) {
  const StripPacker pack = strip_packer(w);
  for (std::int64_t first = 0; first < lines; first += w) {
    const std::int64_t left = lines - first;
    const int width = left < w ? static_cast<int>(left) : w;
    pack(dst, src + first * line_step, line_step, depth_step, width, depth);
    dst += static_cast<std::int64_t>(w) * depth;
  }
}

}  // namespace

void pack_a(float* dst, ConstMatrixView a, int mr) {
  pack_strips(dst, a.data, a.rows, a.row_step, a.cols, a.col_step, mr);
}

void pack_b(float* dst, ConstMatrixView b, int nr) {
  pack_strips(dst, b.data, b.cols, b.col_step, b.rows, b.row_step, nr);
}

}  // namespace matbench::gemm
