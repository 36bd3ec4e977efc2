// Probes of one core's peak fused multiply-add rate, one per vector width.
#pragma once

#include <cstdint>
#include <span>

namespace matbench::bench {

struct FmaPeakProbe {
  int bits;             // vector width: 256 (AVX2 + FMA) or 512 (AVX-512F)
  std::int64_t flops;   // floating-point operations done by one run() call
  bool (*supported)();  // the CPU has the instructions and the OS saves their registers
  // Runs independent FMA chains, enough of them to keep every FMA unit busy
  // through the instruction's latency, and returns a value that depends on
  // all of them. Call it only when supported().
  float (*run)(float seed);
};

// Every probe this build has, narrowest first.
std::span<const FmaPeakProbe> fma_peak_probes();

}  // namespace matbench::bench
