#include "bench/fma_peak.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <cstddef>
#include <utility>

#include "kernels/gemm/cpu_features.hpp"

namespace matbench::bench {

namespace {

constexpr std::int64_t rounds = 1 << 16;

// Twelve 256-bit accumulators cover an FMA latency of up to 6 cycles at two
// FMAs per cycle; sixteen 512-bit ones cover up to 8 cycles at two per cycle.
// The loop then runs at the core's FMA throughput rather than its latency.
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

// XCR0 via xgetbv, written as asm so that the check needs no target attribute.
std::uint64_t read_xcr0() {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

// AVX-512F in the CPU, and the OS saving the xmm, ymm, opmask and both halves
// of the zmm state (XCR0 bits 1, 2 and 5 to 7); without that last part the
// instructions fault.
bool avx512f_usable() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f")) return false;
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & (1U << 27)) == 0) return false;
  constexpr std::uint64_t zmm_state = 0xE6;
  return (read_xcr0() & zmm_state) == zmm_state;
}

constexpr FmaPeakProbe probes[] = {
    {.bits = 256,
     .flops = rounds * static_cast<std::int64_t>(chains_256) * 8 * 2,
     .supported = gemm::cpu_has_avx2_fma,
     .run = fma_256},
    {.bits = 512,
     .flops = rounds * static_cast<std::int64_t>(chains_512) * 16 * 2,
     .supported = avx512f_usable,
     .run = fma_512},
};

}  // namespace

std::span<const FmaPeakProbe> fma_peak_probes() { return probes; }

}  // namespace matbench::bench
