// The AVX2 + FMA micro-kernel: a 16 × 6 tile of C in twelve ymm accumulators.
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

// The C tile, column-major: each column is 16 floats = one 64-byte line when
// aligned, and the benchmark's C has a 4096-byte leading dimension, so the six
// columns map to one L1 set; six lines fit its 8 ways. Row-oriented tiles
// (6 × 16) would instead touch sixteen columns = sixteen lines of one set.
//
//              b[p][0]  b[p][1]  b[p][2]  b[p][3]  b[p][4]  b[p][5]
//   a[p][0:8]   c0_top   c1_top   c2_top   c3_top   c4_top   c5_top
//   a[p][8:16]  c0_bot   c1_bot   c2_bot   c3_bot   c4_bot   c5_bot
//
// Per step p: two loads of the A column, six broadcasts of the B row,
// twelve FMAs. 12 accumulators + 2 A registers + 1 broadcast = 15 of 16 ymm.
// With twelve independent chains the FMA latency (5 cycles on Zen 1, where a
// 256-bit FMA issues as two 128-bit halves, one per cycle) is covered. Measured
// on Zen 1: 96–98 % of the FMA peak with its panels in L1/L2; unrolling the k
// loop by 2 or 4 was no faster (and makes GCC spill an accumulator).
//
// With kCopyA the A columns are also stored to a_copy and, since A is then
// read where it lies, fetched a few steps ahead by hand.
template <bool kCopyA>
MATBENCH_AVX2 void sgemm_avx2_fma_16x6(std::int64_t k, const float* a, std::int64_t a_step,
                                       const float* b, std::int64_t b_row_step,
                                       std::int64_t b_col_step, float* c, std::int64_t ldc,
                                       bool accumulate, float* a_copy) {
  __m256 c0_top = _mm256_setzero_ps();
  __m256 c0_bot = _mm256_setzero_ps();
  __m256 c1_top = _mm256_setzero_ps();
  __m256 c1_bot = _mm256_setzero_ps();
  __m256 c2_top = _mm256_setzero_ps();
  __m256 c2_bot = _mm256_setzero_ps();
  __m256 c3_top = _mm256_setzero_ps();
  __m256 c3_bot = _mm256_setzero_ps();
  __m256 c4_top = _mm256_setzero_ps();
  __m256 c4_bot = _mm256_setzero_ps();
  __m256 c5_top = _mm256_setzero_ps();
  __m256 c5_bot = _mm256_setzero_ps();

  // Bring the C tile toward L1 while the products are formed; it is needed
  // only at the end, and each column may straddle two lines.
  for (int j = 0; j < 6; ++j) {
    _mm_prefetch(reinterpret_cast<const char*>(c + j * ldc), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(c + j * ldc + 15), _MM_HINT_T0);
  }

  // Columns 3..5 of B from a second base, so every broadcast address is
  // base + {0, 1, 2}·b_col_step: one register each for base and step.
  const float* b_lo = b;
  const float* b_hi = b + 3 * b_col_step;
  for (std::int64_t p = 0; p < k; ++p) {
    const __m256 a_top = _mm256_loadu_ps(a);
    const __m256 a_bot = _mm256_loadu_ps(a + 8);
    if constexpr (kCopyA) {
      prefetch(a, kCopyPrefetchSteps * a_step);
      prefetch(a, kCopyPrefetchSteps * a_step + 15);
      _mm256_store_ps(a_copy, a_top);
      _mm256_store_ps(a_copy + 8, a_bot);
      a_copy += 16;
    }
    __m256 bj = _mm256_broadcast_ss(b_lo);
    c0_top = _mm256_fmadd_ps(a_top, bj, c0_top);
    c0_bot = _mm256_fmadd_ps(a_bot, bj, c0_bot);
    bj = _mm256_broadcast_ss(b_lo + b_col_step);
    c1_top = _mm256_fmadd_ps(a_top, bj, c1_top);
    c1_bot = _mm256_fmadd_ps(a_bot, bj, c1_bot);
    bj = _mm256_broadcast_ss(b_lo + 2 * b_col_step);
    c2_top = _mm256_fmadd_ps(a_top, bj, c2_top);
    c2_bot = _mm256_fmadd_ps(a_bot, bj, c2_bot);
    bj = _mm256_broadcast_ss(b_hi);
    c3_top = _mm256_fmadd_ps(a_top, bj, c3_top);
    c3_bot = _mm256_fmadd_ps(a_bot, bj, c3_bot);
    bj = _mm256_broadcast_ss(b_hi + b_col_step);
    c4_top = _mm256_fmadd_ps(a_top, bj, c4_top);
    c4_bot = _mm256_fmadd_ps(a_bot, bj, c4_bot);
    bj = _mm256_broadcast_ss(b_hi + 2 * b_col_step);
    c5_top = _mm256_fmadd_ps(a_top, bj, c5_top);
    c5_bot = _mm256_fmadd_ps(a_bot, bj, c5_bot);
    a += a_step;
    b_lo += b_row_step;
    b_hi += b_row_step;
  }

  auto put = [&](float* col, __m256 top, __m256 bot) MATBENCH_AVX2 {
    if (accumulate) {
      top = _mm256_add_ps(_mm256_loadu_ps(col), top);
      bot = _mm256_add_ps(_mm256_loadu_ps(col + 8), bot);
    }
    _mm256_storeu_ps(col, top);
    _mm256_storeu_ps(col + 8, bot);
  };
  put(c + 0 * ldc, c0_top, c0_bot);
  put(c + 1 * ldc, c1_top, c1_bot);
  put(c + 2 * ldc, c2_top, c2_bot);
  put(c + 3 * ldc, c3_top, c3_bot);
  put(c + 4 * ldc, c4_top, c4_bot);
  put(c + 5 * ldc, c5_top, c5_bot);
}

}  // namespace

// Block sizes for Zen 1 (32 KiB L1d, 512 KiB L2, 8 MiB L3 shared by all
// cores):
//   kc = 256: the B micro-panel is 256·6·4 = 6 KiB and stays in L1 while
//             A micro-panels (16 KiB each) stream past it from L2;
//   mc = 144: the packed A block is 144·256·4 = 144 KiB of the 512 KiB L2;
//   nc = 384: the packed B block is 384 KiB, so that it is reread from L2
//             (or the L3 victim lines of it) rather than from the shared L3.
// Measured at n = 1000, 1024 and 2048 against OpenBLAS in the same runs, on
// a machine whose other cores were busy: nc = 384 gave 0.97–1.05 × OpenBLAS,
// nc = 3072 (a 3 MiB B block meant for L3) 0.90–0.97 ×, nc = 252 and 768 in
// between. kc from 192 to 512 and mc from 64 to 256 came within ±2 % of
// each other. These values are also sound for Intel cores (256 KiB to 2 MiB
// L2) and Zen 3.
extern const KernelInfo kSgemmAvx2Fma16x6 = {
    .name = "avx2_fma_16x6",
    .mr = 16,
    .nr = 6,
    .mc = 144,
    .kc = 256,
    .nc = 384,
    .micro_kernel = &sgemm_avx2_fma_16x6<false>,
    .micro_kernel_copying_a = &sgemm_avx2_fma_16x6<true>,
    .gemv_columns = &sgemv_columns_avx2_fma,
    .gemv_rows = &sgemv_rows_avx2_fma,
};

}  // namespace matbench::gemm
