#include "kernels/internal_product.hpp"

#include "kernels/gemm/general_product.hpp"
#include "kernels/matrices.hpp"

namespace matbench {

namespace {

// An n × n column-major binary32 matrix starting at block: element (i, j),
// 1-based, lies at block[index_bias + i + j·n].
MatrixDescriptor describe_square_matrix(float* block) {
  return MatrixDescriptor{
      .data = block,
      .index_bias = index_bias,
      .type_code = binary32_type_code(2),
      .bounds = {{.step = 1, .first = 1, .last = n}, {.step = n, .first = 1, .last = n}},
  };
}

}  // namespace

void internal_product() {
  const MatrixDescriptor result = describe_square_matrix(c);
  const MatrixDescriptor left = describe_square_matrix(a);
  const MatrixDescriptor right = describe_square_matrix(b);
  general_product(&result, &left, &right, 0, 0, nullptr);
}

}  // namespace matbench
