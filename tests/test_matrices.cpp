/*
 * Checks what setup_test_matrices leaves in the shared arrays a, b and c, and the 1-based,
 * column-major index at(i, j) used to read them. The fixture refills the arrays and runs the
 * set-up before each test, so no test depends on another's leftovers.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kernels/matrices.hpp"

namespace matbench {
namespace {

struct Element {
  std::int32_t i;
  std::int32_t j;
  float a;
  float b;
};

// clang-format off
constexpr Element corner_elements[] = {
    {1,     1,     2.0F, -4.0F},
    {1,     2,     1.0F,  2.0F},
    {2,     1,     1.0F,  2.0F},
    {1,     3,     0.0F,  0.0F},
    {3,     1,     0.0F,  0.0F},
    {2,     2,     2.0F, -4.0F},
    {n / 2, n / 2, 2.0F, -4.0F},
    {n - 1, n,     1.0F,  2.0F},
    {n,     n - 1, 1.0F,  2.0F},
    {n,     n,     2.0F, -4.0F},
    {1,     n,     0.0F,  0.0F},
    {n,     1,     0.0F,  0.0F},
};
// clang-format on

class TestMatrices : public ::testing::Test {
 protected:
  void SetUp() override {
    // Garbage first, so the test shows that set-up clears every element.
    for (std::int64_t p = 0; p < matrix_elements; ++p) {
      // 7 is none of the values expected below (2, 1, 0, -4), so an element that set-up misses
      // fails its comparison.
      a[p] = b[p] = c[p] = 7.0F;
    }
    setup_test_matrices();
  }
};

TEST_F(TestMatrices, CornerAndInteriorElements) {
  for (const Element& e : corner_elements) {
    SCOPED_TRACE(::testing::Message() << "(" << e.i << ", " << e.j << ")");
    EXPECT_EQ(a[at(e.i, e.j)], e.a);
    EXPECT_EQ(b[at(e.i, e.j)], e.b);
  }
}

TEST_F(TestMatrices, ColumnMajorPositions) {
  EXPECT_EQ(a[0], 2.0F);                    // a(1, 1)
  EXPECT_EQ(a[1], 1.0F);                    // a(2, 1), down the first column
  EXPECT_EQ(a[n], 1.0F);                    // a(1, 2), one column to the right
  EXPECT_EQ(a[matrix_elements - 1], 2.0F);  // a(n, n)
  // at(1, 1) is 0, so the sum is index_bias alone: -(n + 1) cancels the 1 + n * 1 of the first
  // element.
  EXPECT_EQ(at(1, 1) + index_bias, -(n + 1) + 0);
  EXPECT_EQ(std::int64_t{at(3, 5)}, 3 + std::int64_t{n} * 5 + index_bias);
}

TEST_F(TestMatrices, TridiagonalPatternAndZeroProduct) {
  for (std::int32_t j = 1; j <= n; ++j) {
    for (std::int32_t i = 1; i <= n; ++i) {
      const std::int32_t off = std::abs(i - j);
      // In column 3, for example, a holds 1, 2, 1 in rows 2 to 4 and 0 elsewhere.
      const float want_a = off == 0 ? 2.0F : off == 1 ? 1.0F : 0.0F;
      const float want_b = off == 0 ? -4.0F : off == 1 ? 2.0F : 0.0F;
      // ASSERT stops at the first wrong element instead of reporting up to n * n.
      ASSERT_EQ(a[at(i, j)], want_a) << "a(" << i << ", " << j << ")";
      ASSERT_EQ(b[at(i, j)], want_b) << "b(" << i << ", " << j << ")";
      ASSERT_EQ(c[at(i, j)], 0.0F) << "c(" << i << ", " << j << ")";
    }
  }
}

}  // namespace
}  // namespace matbench
