// Run-time detection of the instruction sets the product engine can use.
#pragma once

namespace matbench::gemm {

// True when the CPU executes AVX2 and FMA3 and the operating system saves the
// ymm registers across context switches. Detected on the first call, cached.
bool cpu_has_avx2_fma();

}  // namespace matbench::gemm
