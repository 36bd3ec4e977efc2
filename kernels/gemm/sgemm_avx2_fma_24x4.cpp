// The AVX2 + FMA micro-kernel for narrow blocks: a 24 × 4 tile of C in twelve
// ymm accumulators. The driver picks it over 16 × 6 when it pads C less, e.g.
// for n = 16 (four whole tiles instead of three tiles of six).
//
// Compiled for baseline x86-64; only the functions carrying
// target("avx2,fma") use the wider instructions, and the driver calls them
// only after cpu_has_avx2_fma() said yes.

#include <immintrin.h>

#include <cstdint>

#include "kernels/gemm/micro_kernel.hpp"
#include "kernels/gemm/prefetch.hpp"

namespace matbench::gemm {

namespace {

#define MATBENCH_AVX2 __attribute__((target("avx2,fma")))

// The C tile, column-major, 24 rows × 4 columns:
//
//                b[p][0]  b[p][1]  b[p][2]  b[p][3]
//   a[p][0:8]     c0_top   c1_top   c2_top   c3_top
//   a[p][8:16]    c0_mid   c1_mid   c2_mid   c3_mid
//   a[p][16:24]   c0_bot   c1_bot   c2_bot   c3_bot
//
// Per step p: three loads of the A column, four broadcasts of the B row,
// twelve FMAs. 12 accumulators + 3 A registers + 1 broadcast = all 16 ymm.
//
// With kCopyA the A columns are also stored to a_copy, and, since A is then
// read where it lies (columns a leading dimension apart, usually in different
// pages, which the hardware prefetcher does not follow), fetched a few steps
// ahead by hand.
template <bool kCopyA>
MATBENCH_AVX2 void sgemm_avx2_fma_24x4(std::int64_t k, const float* a, std::int64_t a_step,
                                       const float* b, std::int64_t b_row_step,
                                       std::int64_t b_col_step, float* c, std::int64_t ldc,
                                       bool accumulate, float* a_copy) {
  __m256 c0_top = _mm256_setzero_ps();
  __m256 c0_mid = _mm256_setzero_ps();
  __m256 c0_bot = _mm256_setzero_ps();
  __m256 c1_top = _mm256_setzero_ps();
  __m256 c1_mid = _mm256_setzero_ps();
  __m256 c1_bot = _mm256_setzero_ps();
  __m256 c2_top = _mm256_setzero_ps();
  __m256 c2_mid = _mm256_setzero_ps();
  __m256 c2_bot = _mm256_setzero_ps();
  __m256 c3_top = _mm256_setzero_ps();
  __m256 c3_mid = _mm256_setzero_ps();
  __m256 c3_bot = _mm256_setzero_ps();

  // The C tile toward L1 while the products are formed: 24 floats per column
  // span two or three lines.
  for (int j = 0; j < 4; ++j) {
    _mm_prefetch(reinterpret_cast<const char*>(c + j * ldc), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c + j * ldc + 12), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c + j * ldc + 23), _MM_HINT_T0);
  }

  // Column 3 of B from a second base, so every broadcast address is
  // base + {0, 1, 2}·b_col_step.
  const float* b_lo = b;
  const float* b_hi = b + 3 * b_col_step;
  for (std::int64_t p = 0; p < k; ++p) {
    const __m256 a_top = _mm256_loadu_ps(a);
    const __m256 a_mid = _mm256_loadu_ps(a + 8);
    const __m256 a_bot = _mm256_loadu_ps(a + 16);
    if constexpr (kCopyA) {
      prefetch(a, kCopyPrefetchSteps * a_step);
      prefetch(a, kCopyPrefetchSteps * a_step + 23);
      _mm256_store_ps(a_copy, a_top);
      _mm256_store_ps(a_copy + 8, a_mid);
      _mm256_store_ps(a_copy + 16, a_bot);
      a_copy += 24;
    }
    __m256 bj = _mm256_broadcast_ss(b_lo);
    c0_top = _mm256_fmadd_ps(a_top, bj, c0_top);
    c0_mid = _mm256_fmadd_ps(a_mid, bj, c0_mid);
    c0_bot = _mm256_fmadd_ps(a_bot, bj, c0_bot);
    bj = _mm256_broadcast_ss(b_lo + b_col_step);
    c1_top = _mm256_fmadd_ps(a_top, bj, c1_top);
    c1_mid = _mm256_fmadd_ps(a_mid, bj, c1_mid);
    c1_bot = _mm256_fmadd_ps(a_bot, bj, c1_bot);
    bj = _mm256_broadcast_ss(b_lo + 2 * b_col_step);
    c2_top = _mm256_fmadd_ps(a_top, bj, c2_top);
    c2_mid = _mm256_fmadd_ps(a_mid, bj, c2_mid);
    c2_bot = _mm256_fmadd_ps(a_bot, bj, c2_bot);
    bj = _mm256_broadcast_ss(b_hi);
    c3_top = _mm256_fmadd_ps(a_top, bj, c3_top);
    c3_mid = _mm256_fmadd_ps(a_mid, bj, c3_mid);
    c3_bot = _mm256_fmadd_ps(a_bot, bj, c3_bot);
    a += a_step;
    b_lo += b_row_step;
    b_hi += b_row_step;
  }

  auto put = [&](float* col, __m256 top, __m256 mid, __m256 bot) MATBENCH_AVX2 {
    if (accumulate) {
      top = _mm256_add_ps(_mm256_loadu_ps(col), top);
      mid = _mm256_add_ps(_mm256_loadu_ps(col + 8), mid);
      bot = _mm256_add_ps(_mm256_loadu_ps(col + 16), bot);
    }
    _mm256_storeu_ps(col, top);
    _mm256_storeu_ps(col + 8, mid);
    _mm256_storeu_ps(col + 16, bot);
  };
  put(c + 0 * ldc, c0_top, c0_mid, c0_bot);
  put(c + 1 * ldc, c1_top, c1_mid, c1_bot);
  put(c + 2 * ldc, c2_top, c2_mid, c2_bot);
  put(c + 3 * ldc, c3_top, c3_mid, c3_bot);
}

}  // namespace

// The same cache budget as the 16 × 6 kernel: kc = 256 (B micro-panel 4 KiB,
// A micro-panel 24 KiB), mc = 144 (a 144 KiB A block in L2), nc = 384 (a 384 KiB B block).
extern const KernelInfo kSgemmAvx2Fma24x4 = {
    .name = "avx2_fma_24x4",
    .mr = 24,
    .nr = 4,
    .mc = 144,
    .kc = 256,
    .nc = 384,
    .micro_kernel = &sgemm_avx2_fma_24x4<false>,
    .micro_kernel_copying_a = &sgemm_avx2_fma_24x4<true>,
    .gemv_columns = &sgemv_columns_avx2_fma,
    .gemv_rows = &sgemv_rows_avx2_fma,
};

}  // namespace matbench::gemm
