#include "kernels/gemm/cpu_features.hpp"

#include <cpuid.h>

#include <cstdint>

namespace matbench::gemm {

namespace {

constexpr std::uint32_t kFma = 1U << 12;      // CPUID 1 ECX
constexpr std::uint32_t kOsxsave = 1U << 27;  // CPUID 1 ECX
constexpr std::uint32_t kAvx = 1U << 28;      // CPUID 1 ECX
constexpr std::uint32_t kAvx2 = 1U << 5;      // CPUID 7.0 EBX
constexpr std::uint32_t kAvx512f = 1U << 16;  // CPUID 7.0 EBX
constexpr std::uint64_t kYmmState = 0x6U;     // XCR0: xmm, ymm
constexpr std::uint64_t kZmmState = 0xE6U;    // XCR0: xmm, ymm, opmask, zmm_hi256, hi16_zmm

// XCR0 via xgetbv, written as asm so that this file needs no target attribute.
// Only valid when OSXSAVE is set; otherwise the instruction faults.
std::uint64_t read_xcr0() {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

CpuidBits read_cpuid_bits() {
  CpuidBits bits;
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return bits;
  bits.leaf1_ecx = ecx;
  if ((ecx & kOsxsave) != 0) bits.xcr0 = read_xcr0();
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) bits.leaf7_ebx = ebx;
  return bits;
}

bool all_set(std::uint64_t value, std::uint64_t mask) { return (value & mask) == mask; }

}  // namespace

bool avx2_fma_usable(const CpuidBits& bits) {
  return all_set(bits.leaf1_ecx, kFma | kOsxsave | kAvx) && all_set(bits.xcr0, kYmmState) &&
         all_set(bits.leaf7_ebx, kAvx2);
}

bool avx512f_usable(const CpuidBits& bits) {
  return avx2_fma_usable(bits) && all_set(bits.leaf7_ebx, kAvx512f) &&
         all_set(bits.xcr0, kZmmState);
}

bool cpu_has_avx2_fma() {
  static const bool has = avx2_fma_usable(read_cpuid_bits());
  return has;
}

bool cpu_has_avx512f() {
  static const bool has = avx512f_usable(read_cpuid_bits());
  return has;
}

}  // namespace matbench::gemm
