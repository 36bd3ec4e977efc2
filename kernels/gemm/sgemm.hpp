// The binary32 product engine behind general_product(): c = a·b on strided views.
#pragma once

#include "kernels/gemm/matrix_view.hpp"

namespace matbench::gemm {

// The micro-kernels the engine can run; every one gives a valid product.
enum class KernelKind {
  portable,  // baseline x86-64 (SSE2), any CPU; 8 × 6 tiles, separate multiply and add
  avx2_fma,  // 256-bit AVX2 with fused multiply-add; 16 × 6 or 24 × 4 tiles
};

// Whether this CPU can run the kernel.
bool kernel_supported(KernelKind kernel);

// The fastest kernel this CPU runs, detected once.
KernelKind best_kernel();

// c ← a·b with c.rows == a.rows, a.cols == b.rows, b.cols == c.cols.
// Preconditions (checked by the caller): the elements of c lie at distinct
// addresses and share no memory with a or b. The old contents of c are never
// read; with a.cols == 0 every element of c becomes 0. Steps of any sign and
// size are accepted for all three views. Each element of c is a binary32 sum
// of its a.cols products, the same bits every time for the same call and
// kernel. A kernel this CPU does not support (see kernel_supported) is
// replaced by the portable one.
void sgemm(MatrixView c, ConstMatrixView a, ConstMatrixView b, KernelKind kernel);
inline void sgemm(MatrixView c, ConstMatrixView a, ConstMatrixView b) {
  sgemm(c, a, b, best_kernel());
}

}  // namespace matbench::gemm
