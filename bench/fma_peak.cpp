#include "bench/fma_peak.hpp"

#include <immintrin.h>

namespace matbench::bench {

bool fma_peak_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Twelve accumulators cover an FMA latency of up to 6 cycles at two FMAs per
// cycle, so the loop runs at the core's FMA throughput rather than its
// latency. Each chain is acc ← acc·x + y with |x| < 1, which stays finite and
// normal however long it runs.
__attribute__((target("avx2,fma"))) float fma_peak_run(float seed) {
  static_assert(fma_peak_chains == 12, "the loop below is written out for twelve chains");
  const __m256 x = _mm256_set1_ps(0.999F);
  const __m256 y = _mm256_set1_ps(seed);
  __m256 acc0 = _mm256_set1_ps(0.0F);
  __m256 acc1 = _mm256_set1_ps(0.1F);
  __m256 acc2 = _mm256_set1_ps(0.2F);
  __m256 acc3 = _mm256_set1_ps(0.3F);
  __m256 acc4 = _mm256_set1_ps(0.4F);
  __m256 acc5 = _mm256_set1_ps(0.5F);
  __m256 acc6 = _mm256_set1_ps(0.6F);
  __m256 acc7 = _mm256_set1_ps(0.7F);
  __m256 acc8 = _mm256_set1_ps(0.8F);
  __m256 acc9 = _mm256_set1_ps(0.9F);
  __m256 acc10 = _mm256_set1_ps(1.0F);
  __m256 acc11 = _mm256_set1_ps(1.1F);
  for (std::int64_t round = 0; round < fma_peak_rounds; ++round) {
    acc0 = _mm256_fmadd_ps(acc0, x, y);
    acc1 = _mm256_fmadd_ps(acc1, x, y);
    acc2 = _mm256_fmadd_ps(acc2, x, y);
    acc3 = _mm256_fmadd_ps(acc3, x, y);
    acc4 = _mm256_fmadd_ps(acc4, x, y);
    acc5 = _mm256_fmadd_ps(acc5, x, y);
    acc6 = _mm256_fmadd_ps(acc6, x, y);
    acc7 = _mm256_fmadd_ps(acc7, x, y);
    acc8 = _mm256_fmadd_ps(acc8, x, y);
    acc9 = _mm256_fmadd_ps(acc9, x, y);
    acc10 = _mm256_fmadd_ps(acc10, x, y);
    acc11 = _mm256_fmadd_ps(acc11, x, y);
  }
  const __m256 sum = _mm256_add_ps(
      _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)),
                    _mm256_add_ps(_mm256_add_ps(acc4, acc5), _mm256_add_ps(acc6, acc7))),
      _mm256_add_ps(_mm256_add_ps(acc8, acc9), _mm256_add_ps(acc10, acc11)));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + lanes[4] + lanes[5] + lanes[6] + lanes[7];
}

}  // namespace matbench::bench
