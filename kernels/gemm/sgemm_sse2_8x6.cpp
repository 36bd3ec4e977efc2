// The portable micro-kernel: an 8 × 6 tile of C in twelve xmm accumulators,
// using only SSE2, which every x86-64 CPU has. Products and sums are rounded
// separately (baseline x86-64 has no fused multiply-add).

#include <emmintrin.h>

#include <cstdint>

#include "kernels/gemm/micro_kernel.hpp"
#include "kernels/gemm/prefetch.hpp"

namespace matbench::gemm {

namespace {

// The C tile, column-major, 8 rows × 6 columns:
//
//             b[p][0]  b[p][1]  b[p][2]  b[p][3]  b[p][4]  b[p][5]
//   a[p][0:4]  c0_top   c1_top   c2_top   c3_top   c4_top   c5_top
//   a[p][4:8]  c0_bot   c1_bot   c2_bot   c3_bot   c4_bot   c5_bot
//
// 12 accumulators + 2 A registers + 1 broadcast = 15 of the 16 xmm registers.
//
// With kCopyA the A columns are also stored to a_copy and, since A is then
// read where it lies, fetched a few steps ahead by hand.
template <bool kCopyA>
void sgemm_sse2_8x6(std::int64_t k, const float* a, std::int64_t a_step, const float* b,
                    std::int64_t b_row_step, std::int64_t b_col_step, float* c, std::int64_t ldc,
                    bool accumulate, float* a_copy) {
  __m128 c0_top = _mm_setzero_ps();
  __m128 c0_bot = _mm_setzero_ps();
  __m128 c1_top = _mm_setzero_ps();
  __m128 c1_bot = _mm_setzero_ps();
  __m128 c2_top = _mm_setzero_ps();
  __m128 c2_bot = _mm_setzero_ps();
  __m128 c3_top = _mm_setzero_ps();
  __m128 c3_bot = _mm_setzero_ps();
  __m128 c4_top = _mm_setzero_ps();
  __m128 c4_bot = _mm_setzero_ps();
  __m128 c5_top = _mm_setzero_ps();
  __m128 c5_bot = _mm_setzero_ps();

  const float* b_lo = b;
  const float* b_hi = b + 3 * b_col_step;
  for (std::int64_t p = 0; p < k; ++p) {
    const __m128 a_top = _mm_loadu_ps(a);
    const __m128 a_bot = _mm_loadu_ps(a + 4);
    if constexpr (kCopyA) {
      prefetch(a, kCopyPrefetchSteps * a_step);
      prefetch(a, kCopyPrefetchSteps * a_step + 7);
      _mm_store_ps(a_copy, a_top);
      _mm_store_ps(a_copy + 4, a_bot);
      a_copy += 8;
    }
    __m128 bj = _mm_load1_ps(b_lo);
    c0_top = _mm_add_ps(c0_top, _mm_mul_ps(a_top, bj));
    c0_bot = _mm_add_ps(c0_bot, _mm_mul_ps(a_bot, bj));
    bj = _mm_load1_ps(b_lo + b_col_step);
    c1_top = _mm_add_ps(c1_top, _mm_mul_ps(a_top, bj));
    c1_bot = _mm_add_ps(c1_bot, _mm_mul_ps(a_bot, bj));
    bj = _mm_load1_ps(b_lo + 2 * b_col_step);
    c2_top = _mm_add_ps(c2_top, _mm_mul_ps(a_top, bj));
    c2_bot = _mm_add_ps(c2_bot, _mm_mul_ps(a_bot, bj));
    bj = _mm_load1_ps(b_hi);
    c3_top = _mm_add_ps(c3_top, _mm_mul_ps(a_top, bj));
    c3_bot = _mm_add_ps(c3_bot, _mm_mul_ps(a_bot, bj));
    bj = _mm_load1_ps(b_hi + b_col_step);
    c4_top = _mm_add_ps(c4_top, _mm_mul_ps(a_top, bj));
    c4_bot = _mm_add_ps(c4_bot, _mm_mul_ps(a_bot, bj));
    bj = _mm_load1_ps(b_hi + 2 * b_col_step);
    c5_top = _mm_add_ps(c5_top, _mm_mul_ps(a_top, bj));
    c5_bot = _mm_add_ps(c5_bot, _mm_mul_ps(a_bot, bj));
    a += a_step;
    b_lo += b_row_step;
    b_hi += b_row_step;
  }

  auto put = [&](float* col, __m128 top, __m128 bot) {
    if (accumulate) {
      top = _mm_add_ps(_mm_loadu_ps(col), top);
      bot = _mm_add_ps(_mm_loadu_ps(col + 4), bot);
    }
    _mm_storeu_ps(col, top);
    _mm_storeu_ps(col + 4, bot);
  };
  put(c + 0 * ldc, c0_top, c0_bot);
  put(c + 1 * ldc, c1_top, c1_bot);
  put(c + 2 * ldc, c2_top, c2_bot);
  put(c + 3 * ldc, c3_top, c3_bot);
  put(c + 4 * ldc, c4_top, c4_bot);
  put(c + 5 * ldc, c5_top, c5_bot);
}

}  // namespace

// The same cache budget as the AVX2 kernel: a 6 KiB B micro-panel in L1,
// a 144 KiB A block in L2, a 384 KiB B block.
extern const KernelInfo kSgemmSse2_8x6 = {
    .name = "sse2_8x6",
    .mr = 8,
    .nr = 6,
    .mc = 144,
    .kc = 256,
    .nc = 384,
    .micro_kernel = &sgemm_sse2_8x6<false>,
    .micro_kernel_copying_a = &sgemm_sse2_8x6<true>,
    .gemv_columns = &sgemv_columns_sse2,
    .gemv_rows = &sgemv_rows_sse2,
};

}  // namespace matbench::gemm
