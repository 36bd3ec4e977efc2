/*
 * Accumulates the matrix product directly in c, so a second call without clearing c adds it again.
 */
#include "kernels/naive_product.hpp"

#include "kernels/matrices.hpp"

namespace matbench {

void naive_product() {
  for (std::int32_t i = 1; i <= n; ++i) {
    for (std::int32_t j = 1; j <= n; ++j) {
      for (std::int32_t k = 1; k <= n; ++k) {
        c[at(i, j)] = c[at(i, j)] + a[at(i, k)] * b[at(k, j)];
      }
    }
  }
}

}  // namespace matbench
