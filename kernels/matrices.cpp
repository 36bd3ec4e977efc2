/*
 * Defines the three static matrices and gives the operands tridiagonal values that binary32 holds
 * exactly.
 */
#include "kernels/matrices.hpp"

#include <cstring>

namespace matbench {

alignas(64) float a[matrix_elements];
alignas(64) float b[matrix_elements];
alignas(64) float c[matrix_elements];

void setup_test_matrices() {
  std::memset(a, 0, sizeof a);
  std::memset(b, 0, sizeof b);

  // Rows 1 and n are left out because at(1, 0) = −n falls before the block.
  for (std::int32_t i = 2; i <= n - 1; ++i) {
    a[at(i, i - 1)] = 1.0F;
    a[at(i, i)] = 2.0F;
    a[at(i, i + 1)] = 1.0F;
    b[at(i, i - 1)] = 2.0F;
    b[at(i, i)] = -4.0F;
    b[at(i, i + 1)] = 2.0F;
  }

  // First and last rows have only two elements in the band.
  a[at(1, 1)] = 2.0F;
  a[at(1, 2)] = 1.0F;
  a[at(n, n - 1)] = 1.0F;
  a[at(n, n)] = 2.0F;
  b[at(1, 1)] = -4.0F;
  b[at(1, 2)] = 2.0F;
  b[at(n, n - 1)] = 2.0F;
  b[at(n, n)] = -4.0F;

  // naive_product() adds to what c holds, so it must start from zeros.
  std::memset(c, 0, sizeof c);
}

}  // namespace matbench
