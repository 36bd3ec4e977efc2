// Run-time detection of the instruction sets the product engine can use.
#pragma once

namespace matbench::gemm {

// True when the CPU executes AVX2 and FMA3 and the operating system saves the
// ymm registers across context switches. Detected on the first call, cached.
bool cpu_has_avx2_fma();

}  // namespace matbench::gemm

// Placeholders until run-time detection lands: no AVX-512, Zen 1 caches.
#include <cstdint>
namespace matbench::gemm {
bool cpu_has_avx512f();
struct CacheSizes {
  std::int64_t l1d;
  std::int64_t l2;
  std::int64_t l3;
};
const CacheSizes& cpu_caches();
}  // namespace matbench::gemm
