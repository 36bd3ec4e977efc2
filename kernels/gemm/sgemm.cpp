#include "kernels/gemm/sgemm.hpp"

namespace matbench::gemm {

bool kernel_supported(KernelKind kernel) { return kernel == KernelKind::portable; }

KernelKind best_kernel() { return KernelKind::portable; }

void sgemm(MatrixView c, ConstMatrixView a, ConstMatrixView b, KernelKind /*kernel*/) {
  for (std::int64_t j = 0; j < c.cols; ++j) {
    for (std::int64_t i = 0; i < c.rows; ++i) {
      float sum = 0.0F;
      for (std::int64_t p = 0; p < a.cols; ++p) {
        sum += a(i, p) * b(p, j);
      }
      c(i, j) = sum;
    }
  }
}

}  // namespace matbench::gemm
