// Run-time detection of the instruction sets the product engine can use.
#pragma once

#include <cstdint>

namespace matbench::gemm {

// True when the CPU executes AVX2 and FMA3 and the operating system saves the
// ymm registers across context switches. Detected on the first call, cached.
bool cpu_has_avx2_fma();

// True when the CPU executes AVX-512F, AVX2 and FMA3 (the AVX-512 kernels use
// AVX2 for their edges) and the operating system saves the opmask and all 32
// zmm registers. Detected on the first call, cached.
bool cpu_has_avx512f();

// The raw CPUID and XCR0 values the instruction set decisions are made from.
// A leaf the CPU does not have reads as 0; xcr0 is 0 unless OSXSAVE is set.
struct CpuidBits {
  std::uint32_t leaf1_ecx = 0;  // CPUID 1: FMA (bit 12), OSXSAVE (27), AVX (28)
  std::uint32_t leaf7_ebx = 0;  // CPUID 7.0: AVX2 (bit 5), AVX512F (16)
  std::uint64_t xcr0 = 0;       // state the OS saves: xmm (bit 1), ymm (2), opmask,
                                // zmm_hi256, hi16_zmm (5, 6, 7)
};

// The decisions behind cpu_has_avx2_fma and cpu_has_avx512f.
bool avx2_fma_usable(const CpuidBits& bits);
bool avx512f_usable(const CpuidBits& bits);

}  // namespace matbench::gemm
