// The binary32 product engine behind general_product(): c = a·b on strided views.
#pragma once

#include "kernels/gemm/matrix_view.hpp"

namespace matbench::gemm {

// The micro-kernels the engine can run; every one gives a valid product.
enum class KernelKind {
  portable,  // baseline x86-64 (SSE2), any CPU
  avx2_fma,  // 256-bit AVX2 with fused multiply-add
};

// Whether this CPU can run the kernel.
bool kernel_supported(KernelKind kernel);

// The fastest kernel this CPU runs, detected once.
KernelKind best_kernel();

// c ← a·b with c.rows == a.rows, a.cols == b.rows, b.cols == c.cols.
// Preconditions (checked by the caller): the elements of c lie at distinct
// addresses and share no memory with a or b. The old contents of c are never
// read; with a.cols == 0 every element of c becomes 0.
void sgemm(MatrixView c, ConstMatrixView a, ConstMatrixView b, KernelKind kernel);
inline void sgemm(MatrixView c, ConstMatrixView a, ConstMatrixView b) {
  sgemm(c, a, b, best_kernel());
}

}  // namespace matbench::gemm
