// A probe of one core's peak fused multiply-add rate.
#pragma once

#include <cstdint>

namespace matbench::bench {

// Whether this CPU runs AVX2 with FMA, which the probe needs.
bool fma_peak_supported();

// Floating-point operations done by one fma_peak_run() call.
inline constexpr std::int64_t fma_peak_chains = 12;
inline constexpr std::int64_t fma_peak_rounds = 1 << 16;
inline constexpr std::int64_t fma_peak_flops = fma_peak_rounds * fma_peak_chains * 8 * 2;

// Runs fma_peak_rounds rounds of fma_peak_chains independent 8-lane FMA
// chains and returns a value that depends on all of them. Only call it when
// fma_peak_supported().
float fma_peak_run(float seed);

}  // namespace matbench::bench
