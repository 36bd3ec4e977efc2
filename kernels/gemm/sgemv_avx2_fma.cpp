// AVX2 + FMA matrix–vector kernels. Only the functions carrying
// target("avx2,fma") use the wider instructions.

#include <immintrin.h>

#include <cstdint>

#include "kernels/gemm/micro_kernel.hpp"

namespace matbench::gemm {

#define MATBENCH_AVX2 __attribute__((target("avx2,fma")))

namespace {

MATBENCH_AVX2 inline float fma_scalar(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

}  // namespace

// y ← A·x, A column-major. y is swept once per group of four columns, so it
// stays in L1 while the four columns stream in order; each y_i gathers its
// products in order p = 0, 1, ... with one FMA each.
MATBENCH_AVX2 void sgemv_columns_avx2_fma(std::int64_t m, std::int64_t k, const float* a,
                                          std::int64_t lda, const float* x, std::int64_t incx,
                                          float* y) {
  for (std::int64_t i = 0; i < m; ++i) y[i] = 0.0F;
  std::int64_t p = 0;
  for (; p + 4 <= k; p += 4) {
    const float* a0 = a + p * lda;
    const float* a1 = a0 + lda;
    const float* a2 = a1 + lda;
    const float* a3 = a2 + lda;
    const float s0 = x[p * incx];
    const float s1 = x[(p + 1) * incx];
    const float s2 = x[(p + 2) * incx];
    const float s3 = x[(p + 3) * incx];
    const __m256 x0 = _mm256_set1_ps(s0);
    const __m256 x1 = _mm256_set1_ps(s1);
    const __m256 x2 = _mm256_set1_ps(s2);
    const __m256 x3 = _mm256_set1_ps(s3);
    std::int64_t i = 0;
    for (; i + 16 <= m; i += 16) {
      __m256 y_lo = _mm256_loadu_ps(y + i);
      __m256 y_hi = _mm256_loadu_ps(y + i + 8);
      y_lo = _mm256_fmadd_ps(_mm256_loadu_ps(a0 + i), x0, y_lo);
      y_hi = _mm256_fmadd_ps(_mm256_loadu_ps(a0 + i + 8), x0, y_hi);
      y_lo = _mm256_fmadd_ps(_mm256_loadu_ps(a1 + i), x1, y_lo);
      y_hi = _mm256_fmadd_ps(_mm256_loadu_ps(a1 + i + 8), x1, y_hi);
      y_lo = _mm256_fmadd_ps(_mm256_loadu_ps(a2 + i), x2, y_lo);
      y_hi = _mm256_fmadd_ps(_mm256_loadu_ps(a2 + i + 8), x2, y_hi);
      y_lo = _mm256_fmadd_ps(_mm256_loadu_ps(a3 + i), x3, y_lo);
      y_hi = _mm256_fmadd_ps(_mm256_loadu_ps(a3 + i + 8), x3, y_hi);
      _mm256_storeu_ps(y + i, y_lo);
      _mm256_storeu_ps(y + i + 8, y_hi);
    }
    for (; i + 8 <= m; i += 8) {
      __m256 yi = _mm256_loadu_ps(y + i);
      yi = _mm256_fmadd_ps(_mm256_loadu_ps(a0 + i), x0, yi);
      yi = _mm256_fmadd_ps(_mm256_loadu_ps(a1 + i), x1, yi);
      yi = _mm256_fmadd_ps(_mm256_loadu_ps(a2 + i), x2, yi);
      yi = _mm256_fmadd_ps(_mm256_loadu_ps(a3 + i), x3, yi);
      _mm256_storeu_ps(y + i, yi);
    }
    for (; i < m; ++i) {
      float yi = y[i];
      yi = fma_scalar(a0[i], s0, yi);
      yi = fma_scalar(a1[i], s1, yi);
      yi = fma_scalar(a2[i], s2, yi);
      yi = fma_scalar(a3[i], s3, yi);
      y[i] = yi;
    }
  }
  for (; p < k; ++p) {
    const float* ap = a + p * lda;
    const float s = x[p * incx];
    for (std::int64_t i = 0; i < m; ++i) y[i] = fma_scalar(ap[i], s, y[i]);
  }
}

namespace {

MATBENCH_AVX2 inline float horizontal_sum(__m256 v) {
  const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  alignas(16) float lane[4];
  _mm_store_ps(lane, pairs);
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// One row's dot product with x: 16 lanes in two registers, then the tail.
MATBENCH_AVX2 float dot_avx2_fma(std::int64_t k, const float* row, const float* x) {
  __m256 lo = _mm256_setzero_ps();
  __m256 hi = _mm256_setzero_ps();
  std::int64_t p = 0;
  for (; p + 16 <= k; p += 16) {
    lo = _mm256_fmadd_ps(_mm256_loadu_ps(row + p), _mm256_loadu_ps(x + p), lo);
    hi = _mm256_fmadd_ps(_mm256_loadu_ps(row + p + 8), _mm256_loadu_ps(x + p + 8), hi);
  }
  float tail = 0.0F;
  for (; p < k; ++p) tail = fma_scalar(row[p], x[p], tail);
  return horizontal_sum(_mm256_add_ps(lo, hi)) + tail;
}

}  // namespace

// y ← A·x, A row-major: one dot product per row, four rows per sweep of x so
// that each load of x serves four rows; eight independent FMA chains cover
// the FMA latency.
MATBENCH_AVX2 void sgemv_rows_avx2_fma(std::int64_t m, std::int64_t k, const float* a,
                                       std::int64_t lda, const float* x, float* y) {
  std::int64_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const float* r0 = a + i * lda;
    const float* r1 = r0 + lda;
    const float* r2 = r1 + lda;
    const float* r3 = r2 + lda;
    __m256 lo0 = _mm256_setzero_ps();
    __m256 lo1 = _mm256_setzero_ps();
    __m256 lo2 = _mm256_setzero_ps();
    __m256 lo3 = _mm256_setzero_ps();
    __m256 hi0 = _mm256_setzero_ps();
    __m256 hi1 = _mm256_setzero_ps();
    __m256 hi2 = _mm256_setzero_ps();
    __m256 hi3 = _mm256_setzero_ps();
    std::int64_t p = 0;
    for (; p + 16 <= k; p += 16) {
      const __m256 x_lo = _mm256_loadu_ps(x + p);
      const __m256 x_hi = _mm256_loadu_ps(x + p + 8);
      lo0 = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + p), x_lo, lo0);
      lo1 = _mm256_fmadd_ps(_mm256_loadu_ps(r1 + p), x_lo, lo1);
      lo2 = _mm256_fmadd_ps(_mm256_loadu_ps(r2 + p), x_lo, lo2);
      lo3 = _mm256_fmadd_ps(_mm256_loadu_ps(r3 + p), x_lo, lo3);
      hi0 = _mm256_fmadd_ps(_mm256_loadu_ps(r0 + p + 8), x_hi, hi0);
      hi1 = _mm256_fmadd_ps(_mm256_loadu_ps(r1 + p + 8), x_hi, hi1);
      hi2 = _mm256_fmadd_ps(_mm256_loadu_ps(r2 + p + 8), x_hi, hi2);
      hi3 = _mm256_fmadd_ps(_mm256_loadu_ps(r3 + p + 8), x_hi, hi3);
    }
    float tail0 = 0.0F;
    float tail1 = 0.0F;
    float tail2 = 0.0F;
    float tail3 = 0.0F;
    for (; p < k; ++p) {
      tail0 = fma_scalar(r0[p], x[p], tail0);
      tail1 = fma_scalar(r1[p], x[p], tail1);
      tail2 = fma_scalar(r2[p], x[p], tail2);
      tail3 = fma_scalar(r3[p], x[p], tail3);
    }
    // Same order as dot_avx2_fma, so a row's result does not depend on i % 4.
    y[i] = horizontal_sum(_mm256_add_ps(lo0, hi0)) + tail0;
    y[i + 1] = horizontal_sum(_mm256_add_ps(lo1, hi1)) + tail1;
    y[i + 2] = horizontal_sum(_mm256_add_ps(lo2, hi2)) + tail2;
    y[i + 3] = horizontal_sum(_mm256_add_ps(lo3, hi3)) + tail3;
  }
  for (; i < m; ++i) y[i] = dot_avx2_fma(k, a + i * lda, x);
}

}  // namespace matbench::gemm
