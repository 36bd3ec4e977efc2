#include "kernels/gemm/cpu_features.hpp"

#include <cpuid.h>

#include <cstdint>

namespace matbench::gemm {

namespace {

// XCR0 via xgetbv, written as asm so that this file needs no target attribute.
std::uint64_t read_xcr0() {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

bool detect_avx2_fma() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool fma = (ecx & (1U << 12)) != 0;
  const bool osxsave = (ecx & (1U << 27)) != 0;
  const bool avx = (ecx & (1U << 28)) != 0;
  if (!fma || !osxsave || !avx) return false;
  // The OS must have enabled both the xmm (bit 1) and ymm (bit 2) state.
  if ((read_xcr0() & 0x6U) != 0x6U) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1U << 5)) != 0;
}

}  // namespace

bool cpu_has_avx2_fma() {
  static const bool has = detect_avx2_fma();
  return has;
}

}  // namespace matbench::gemm
namespace matbench::gemm {
bool cpu_has_avx512f() { return false; }
const CacheSizes& cpu_caches() {
  static const CacheSizes caches{32 * 1024, 512 * 1024, 8 * 1024 * 1024};
  return caches;
}
}  // namespace matbench::gemm
