// Decoded, strided views of binary32 matrices, as the product engine sees them.
#pragma once

#include <cstdint>

namespace matbench::gemm {

// An m × n matrix whose element (i, j), counted from 0, is data[i·row_step +
// j·col_step]. Steps are in elements and may be negative.
template <typename T>
struct BasicMatrixView {
  T* data;
  std::int64_t rows;
  std::int64_t cols;
  std::int64_t row_step;
  std::int64_t col_step;

  T& operator()(std::int64_t i, std::int64_t j) const { return data[i * row_step + j * col_step]; }
};

using MatrixView = BasicMatrixView<float>;
using ConstMatrixView = BasicMatrixView<const float>;

}  // namespace matbench::gemm
