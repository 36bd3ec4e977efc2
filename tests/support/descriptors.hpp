// MatrixDescriptor records for tests and benchmarks.
#pragma once

#include <cstdint>
#include <limits>

#include "kernels/matrix_descriptor.hpp"

namespace matbench::test_support {

// One index of a described array: its step, its first index value and its
// extent (so last = first + extent − 1).
struct Index {
  std::int64_t step;
  std::int64_t first;
  std::int64_t extent;
};

// A descriptor of a binary32 array of the given rank at data. A rank-1
// descriptor gets junk in its second bounds, which must never be read.
inline MatrixDescriptor describe(float* data, std::int64_t index_bias, std::uint64_t rank, Index i0,
                                 Index i1 = {1, 1, 1}) {
  MatrixDescriptor d{};
  d.data = data;
  d.index_bias = index_bias;
  d.type_code = binary32_type_code(rank);
  d.bounds[0] = {i0.step, i0.first, i0.first + i0.extent - 1};
  d.bounds[1] = rank == 2 ? DimensionBounds{i1.step, i1.first, i1.first + i1.extent - 1}
                          : DimensionBounds{std::numeric_limits<std::int64_t>::min(), 7, -40};
  return d;
}

// A rows × cols matrix with indices from 1, as the program describes its
// matrices: element (i, j) at data[(i − 1)·row_step + (j − 1)·col_step].
// Column-major with leading dimension ld is row_step 1, col_step ld.
inline MatrixDescriptor describe_one_based(const float* data, std::int64_t rows, std::int64_t cols,
                                           std::int64_t row_step, std::int64_t col_step) {
  return describe(const_cast<float*>(data), -(row_step + col_step), 2, {row_step, 1, rows},
                  {col_step, 1, cols});
}

// A vector of length elements with indices from 1: element i at data[i − 1].
inline MatrixDescriptor describe_one_based_vector(const float* data, std::int64_t length) {
  return describe(const_cast<float*>(data), -1, 1, {1, 1, length});
}

}  // namespace matbench::test_support
