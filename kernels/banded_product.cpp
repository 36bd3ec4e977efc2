#include "kernels/banded_product.hpp"

#include "kernels/matrices.hpp"

namespace matbench {

namespace {

float a_at(std::int32_t i, std::int32_t j) { return a[at(i, j)]; }
float b_at(std::int32_t i, std::int32_t j) { return b[at(i, j)]; }
float& c_at(std::int32_t i, std::int32_t j) { return c[at(i, j)]; }

}  // namespace

// Each sum is written in ascending k and evaluated left to right; with
// contraction off, every product and every partial sum is a binary32 rounding.
void banded_product() {
  // Row 1: nothing left of the diagonal.
  c_at(1, 1) = a_at(1, 1) * b_at(1, 1) + a_at(1, 2) * b_at(2, 1);
  c_at(1, 2) = a_at(1, 1) * b_at(1, 2) + a_at(1, 2) * b_at(2, 2);
  c_at(1, 3) = a_at(1, 2) * b_at(2, 3);

  // Row 2: no c(2, 0), and a(2, 0) does not exist.
  c_at(2, 1) = a_at(2, 1) * b_at(1, 1) + a_at(2, 2) * b_at(2, 1);
  c_at(2, 2) = a_at(2, 1) * b_at(1, 2) + a_at(2, 2) * b_at(2, 2) + a_at(2, 3) * b_at(3, 2);
  c_at(2, 3) = a_at(2, 2) * b_at(2, 3) + a_at(2, 3) * b_at(3, 3);
  c_at(2, 4) = a_at(2, 3) * b_at(3, 4);

  // Interior rows: all five band elements, up to three terms each.
  for (std::int32_t i = 3; i <= n - 2; ++i) {
    c_at(i, i - 2) = a_at(i, i - 1) * b_at(i - 1, i - 2);
    c_at(i, i - 1) = a_at(i, i - 1) * b_at(i - 1, i - 1) + a_at(i, i) * b_at(i, i - 1);
    c_at(i, i) =
        a_at(i, i - 1) * b_at(i - 1, i) + a_at(i, i) * b_at(i, i) + a_at(i, i + 1) * b_at(i + 1, i);
    c_at(i, i + 1) = a_at(i, i) * b_at(i, i + 1) + a_at(i, i + 1) * b_at(i + 1, i + 1);
    c_at(i, i + 2) = a_at(i, i + 1) * b_at(i + 1, i + 2);
  }

  // Row n − 1: no c(n − 1, n + 1).
  constexpr std::int32_t m = n - 1;
  c_at(m, m - 2) = a_at(m, m - 1) * b_at(m - 1, m - 2);
  c_at(m, m - 1) = a_at(m, m - 1) * b_at(m - 1, m - 1) + a_at(m, m) * b_at(m, m - 1);
  c_at(m, m) = a_at(m, m - 1) * b_at(m - 1, m) + a_at(m, m) * b_at(m, m) + a_at(m, n) * b_at(n, m);
  c_at(m, n) = a_at(m, m) * b_at(m, n) + a_at(m, n) * b_at(n, n);

  // Row n: nothing right of the diagonal.
  c_at(n, n - 2) = a_at(n, n - 1) * b_at(n - 1, n - 2);
  c_at(n, n - 1) = a_at(n, n - 1) * b_at(n - 1, n - 1) + a_at(n, n) * b_at(n, n - 1);
  c_at(n, n) = a_at(n, n - 1) * b_at(n - 1, n) + a_at(n, n) * b_at(n, n);
}

}  // namespace matbench
