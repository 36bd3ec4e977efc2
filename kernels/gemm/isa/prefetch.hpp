// Software prefetch for the packing loops and kernels that read an operand
// where it lies: successive columns a leading dimension apart usually sit in
// different pages, where the hardware prefetcher does not follow. It has
// internal linkage, so that the copy in a file compiled with AVX flags never
// stands in for another file's.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

namespace matbench::gemm {
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): internal to each file, whatever its
             // ISA flags

// The address of base + offset floats, formed as an integer, not as a
// pointer: it may lie past the operand (a prefetch never faults).
inline const char* prefetch_address(const float* base, std::int64_t offset) {
  const auto address =
      reinterpret_cast<std::uintptr_t>(base) + static_cast<std::uintptr_t>(offset) * sizeof(float);
  return reinterpret_cast<const char*>(address);
}

// Prefetches base + offset floats into L1.
inline void prefetch(const float* base, std::int64_t offset) {
  _mm_prefetch(prefetch_address(base, offset), _MM_HINT_T0);
}

// The same into L2 only, for lines that would evict each other's sets in L1
// before their use.
inline void prefetch_to_l2(const float* base, std::int64_t offset) {
  _mm_prefetch(prefetch_address(base, offset), _MM_HINT_T1);
}

// The same for a line about to be written: prefetchw where the file's flags
// allow it (every AVX-512 CPU has it), otherwise a plain fetch.
inline void prefetch_for_write(const float* base, std::int64_t offset) {
#ifdef __PRFCHW__
  __builtin_prefetch(prefetch_address(base, offset), 1, 3);
#else
  _mm_prefetch(prefetch_address(base, offset), _MM_HINT_T0);
#endif
}

}  // namespace
}  // namespace matbench::gemm
