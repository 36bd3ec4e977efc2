// Portable matrix–vector kernels (SSE2, products and sums rounded separately).

#include <emmintrin.h>

#include <cstdint>

#include "kernels/gemm/micro_kernel.hpp"

namespace matbench::gemm {

// y ← A·x, A column-major. y is swept once per group of four columns, so it
// stays in L1 while the four columns stream in order; each y_i gathers its
// products in order p = 0, 1, ...
void sgemv_columns_sse2(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda,
                        const float* x, std::int64_t incx, float* y) {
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
    const __m128 x0 = _mm_set1_ps(s0);
    const __m128 x1 = _mm_set1_ps(s1);
    const __m128 x2 = _mm_set1_ps(s2);
    const __m128 x3 = _mm_set1_ps(s3);
    std::int64_t i = 0;
    for (; i + 4 <= m; i += 4) {
      __m128 yi = _mm_loadu_ps(y + i);
      yi = _mm_add_ps(yi, _mm_mul_ps(_mm_loadu_ps(a0 + i), x0));
      yi = _mm_add_ps(yi, _mm_mul_ps(_mm_loadu_ps(a1 + i), x1));
      yi = _mm_add_ps(yi, _mm_mul_ps(_mm_loadu_ps(a2 + i), x2));
      yi = _mm_add_ps(yi, _mm_mul_ps(_mm_loadu_ps(a3 + i), x3));
      _mm_storeu_ps(y + i, yi);
    }
    for (; i < m; ++i) {
      float yi = y[i];
      yi = yi + a0[i] * s0;
      yi = yi + a1[i] * s1;
      yi = yi + a2[i] * s2;
      yi = yi + a3[i] * s3;
      y[i] = yi;
    }
  }
  for (; p < k; ++p) {
    const float* ap = a + p * lda;
    const float s = x[p * incx];
    for (std::int64_t i = 0; i < m; ++i) y[i] = y[i] + ap[i] * s;
  }
}

namespace {

float horizontal_sum(__m128 v) {
  alignas(16) float lane[4];
  _mm_store_ps(lane, v);
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// One row's dot product with x; 8 lanes in two registers, then the tail.
float dot_sse2(std::int64_t k, const float* row, const float* x) {
  __m128 lo = _mm_setzero_ps();
  __m128 hi = _mm_setzero_ps();
  std::int64_t p = 0;
  for (; p + 8 <= k; p += 8) {
    lo = _mm_add_ps(lo, _mm_mul_ps(_mm_loadu_ps(row + p), _mm_loadu_ps(x + p)));
    hi = _mm_add_ps(hi, _mm_mul_ps(_mm_loadu_ps(row + p + 4), _mm_loadu_ps(x + p + 4)));
  }
  float tail = 0.0F;
  for (; p < k; ++p) tail = tail + row[p] * x[p];
  return horizontal_sum(_mm_add_ps(lo, hi)) + tail;
}

}  // namespace

// y ← A·x, A row-major: one dot product per row, four rows per sweep of x so
// that x is loaded once for four rows.
void sgemv_rows_sse2(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda,
                     const float* x, float* y) {
  std::int64_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const float* r0 = a + i * lda;
    const float* r1 = r0 + lda;
    const float* r2 = r1 + lda;
    const float* r3 = r2 + lda;
    __m128 s0 = _mm_setzero_ps();
    __m128 s1 = _mm_setzero_ps();
    __m128 s2 = _mm_setzero_ps();
    __m128 s3 = _mm_setzero_ps();
    __m128 t0 = _mm_setzero_ps();
    __m128 t1 = _mm_setzero_ps();
    __m128 t2 = _mm_setzero_ps();
    __m128 t3 = _mm_setzero_ps();
    std::int64_t p = 0;
    for (; p + 8 <= k; p += 8) {
      const __m128 xlo = _mm_loadu_ps(x + p);
      const __m128 xhi = _mm_loadu_ps(x + p + 4);
      s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(r0 + p), xlo));
      s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(r1 + p), xlo));
      s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(r2 + p), xlo));
      s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(r3 + p), xlo));
      t0 = _mm_add_ps(t0, _mm_mul_ps(_mm_loadu_ps(r0 + p + 4), xhi));
      t1 = _mm_add_ps(t1, _mm_mul_ps(_mm_loadu_ps(r1 + p + 4), xhi));
      t2 = _mm_add_ps(t2, _mm_mul_ps(_mm_loadu_ps(r2 + p + 4), xhi));
      t3 = _mm_add_ps(t3, _mm_mul_ps(_mm_loadu_ps(r3 + p + 4), xhi));
    }
    float tail0 = 0.0F;
    float tail1 = 0.0F;
    float tail2 = 0.0F;
    float tail3 = 0.0F;
    for (; p < k; ++p) {
      tail0 = tail0 + r0[p] * x[p];
      tail1 = tail1 + r1[p] * x[p];
      tail2 = tail2 + r2[p] * x[p];
      tail3 = tail3 + r3[p] * x[p];
    }
    // Same order as dot_sse2, so a row's result does not depend on i % 4.
    y[i] = horizontal_sum(_mm_add_ps(s0, t0)) + tail0;
    y[i + 1] = horizontal_sum(_mm_add_ps(s1, t1)) + tail1;
    y[i + 2] = horizontal_sum(_mm_add_ps(s2, t2)) + tail2;
    y[i + 3] = horizontal_sum(_mm_add_ps(s3, t3)) + tail3;
  }
  for (; i < m; ++i) y[i] = dot_sse2(k, a + i * lda, x);
}

}  // namespace matbench::gemm
