#include "bench/fma_peak.hpp"

#include <immintrin.h>

#include <cstddef>
#include <utility>

#include "kernels/gemm/engine/cpu_features.hpp"

namespace matbench::bench {

namespace {

constexpr std::int64_t rounds = 1 << 16;

// Twelve 256-bit accumulators cover an FMA latency of up to 6 cycles at two
// FMAs per cycle; sixteen 512-bit ones cover up to 8 cycles at two per cycle.
// The loop then runs at the core's FMA throughput rather than its latency.
// With x and y the 256-bit loop holds 14 of AVX2's 16 registers: more chains
// would spill to memory and slow it down.
constexpr std::size_t chains_256 = 12;
constexpr std::size_t chains_512 = 16;

// Each chain is acc ← acc·x + y with |x| < 1, which stays finite and normal
// however long it runs. The accumulators are indexed by constants only, so
// the compiler keeps every one in a register.
template <std::size_t... I>
__attribute__((target("avx2,fma"))) float run_256(float seed, std::index_sequence<I...>) {
  const __m256 x = _mm256_set1_ps(0.999F);
  const __m256 y = _mm256_set1_ps(seed);
  __m256 acc[] = {_mm256_set1_ps(0.1F * static_cast<float>(I))...};
  for (std::int64_t round = 0; round < rounds; ++round) {
    ((acc[I] = _mm256_fmadd_ps(acc[I], x, y)), ...);
  }
  __m256 sum = _mm256_setzero_ps();
  ((sum = _mm256_add_ps(sum, acc[I])), ...);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, sum);
  float total = 0.0F;
  for (const float lane : lanes) total += lane;
  return total;
}

template <std::size_t... I>
__attribute__((target("avx512f"))) float run_512(float seed, std::index_sequence<I...>) {
  const __m512 x = _mm512_set1_ps(0.999F);
  const __m512 y = _mm512_set1_ps(seed);
  __m512 acc[] = {_mm512_set1_ps(0.1F * static_cast<float>(I))...};
  for (std::int64_t round = 0; round < rounds; ++round) {
    ((acc[I] = _mm512_fmadd_ps(acc[I], x, y)), ...);
  }
  __m512 sum = _mm512_setzero_ps();
  ((sum = _mm512_add_ps(sum, acc[I])), ...);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, sum);
  float total = 0.0F;
  for (const float lane : lanes) total += lane;
  return total;
}

float fma_256(float seed) { return run_256(seed, std::make_index_sequence<chains_256>{}); }
float fma_512(float seed) { return run_512(seed, std::make_index_sequence<chains_512>{}); }

constexpr FmaPeakProbe probes[] = {
    {.bits = 256,
     .flops = rounds * static_cast<std::int64_t>(chains_256) * 8 * 2,
     .supported = gemm::cpu_has_avx2_fma,
     .run = fma_256},
    {.bits = 512,
     .flops = rounds * static_cast<std::int64_t>(chains_512) * 16 * 2,
     .supported = gemm::cpu_has_avx512f,
     .run = fma_512},
};

}  // namespace

std::span<const FmaPeakProbe> fma_peak_probes() { return probes; }

}  // namespace matbench::bench
