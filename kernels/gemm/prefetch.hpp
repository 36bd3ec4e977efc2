// Software prefetch for the packing loops and kernels that read an operand
// where it lies: successive columns a leading dimension apart usually sit in
// different pages, where the hardware prefetcher does not follow. Its body
// uses no vector register, so the ISA files may include it whatever their flags.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

namespace matbench::gemm {

// Prefetches base + offset floats into L1. The address may lie past the
// operand (a prefetch never faults), so it is formed as an integer, not as a
// pointer.
inline void prefetch(const float* base, std::int64_t offset) {
  const auto address =
      reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(offset) * sizeof(float);
  _mm_prefetch(reinterpret_cast<const char*>(address), _MM_HINT_T0);
}

}  // namespace matbench::gemm
