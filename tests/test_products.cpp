// The three phases' product routines on the benchmark's own matrices, and the
// two strict ones on inputs where a fused or reordered sum would round
// differently.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "kernels/banded_product.hpp"
#include "kernels/internal_product.hpp"
#include "kernels/matrices.hpp"
#include "kernels/naive_product.hpp"
#include "tests/support/bits.hpp"

namespace matbench {
namespace {

using test_support::same_bits;

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

// The product of the test matrices: −6 at the two diagonal corners, −4 on
// the rest of the diagonal, 0 beside it, 2 two places off it, 0 elsewhere.
float expected_test_product(std::int32_t i, std::int32_t j) {
  switch (std::abs(i - j)) {
    case 0:
      return i == 1 || i == n ? -6.0F : -4.0F;
    case 2:
      return 2.0F;
    default:
      return 0.0F;
  }
}

void expect_test_product_in_c() {
  std::int64_t wrong = 0;
  for (std::int32_t j = 1; j <= n; ++j) {
    for (std::int32_t i = 1; i <= n; ++i) {
      const float want = expected_test_product(i, j);
      if (!same_bits(c[at(i, j)], want) && wrong++ < 10) {
        ADD_FAILURE() << "c(" << i << ", " << j << ") = " << c[at(i, j)] << ", want " << want;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

struct Phase {
  const char* name;
  void (*product)();
  bool writes_all_of_c;
};

void PrintTo(const Phase& phase, std::ostream* os) { *os << phase.name; }

class ProductOfTestMatrices : public ::testing::TestWithParam<Phase> {};

TEST_P(ProductOfTestMatrices, GivesTheBandValuesAndZerosElsewhere) {
  setup_test_matrices();
  if (GetParam().writes_all_of_c) {
    // A routine that overwrites c must not depend on what was there.
    for (float& x : c) x = nan_value;
  }
  GetParam().product();
  expect_test_product_in_c();
}

INSTANTIATE_TEST_SUITE_P(Phases, ProductOfTestMatrices,
                         ::testing::Values(Phase{"naive", naive_product, false},
                                           Phase{"general", internal_product, true},
                                           Phase{"banded", banded_product, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Values with full 24-bit significands, so that almost every product and sum
// rounds: a fused multiply-add, a wider accumulator or another order of the
// terms gives different bits somewhere.
float random_value(std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.0F, 1.0F);
  return dist(rng);
}

TEST(NaiveProduct, RoundsEveryTermAndSumInAscendingK) {
  std::mt19937 rng(20261218);
  for (std::int64_t p = 0; p < matrix_elements; ++p) {
    a[p] = random_value(rng);
    b[p] = random_value(rng);
  }
  std::memset(c, 0, sizeof c);
  naive_product();

  // Reference: for each element, the same ascending-k sum of rounded
  // products, walked in a cache-friendly order (i innermost).
  static float reference[matrix_elements];
  std::memset(reference, 0, sizeof reference);
  for (std::int32_t j = 1; j <= n; ++j) {
    for (std::int32_t k = 1; k <= n; ++k) {
      const float bkj = b[at(k, j)];
      for (std::int32_t i = 1; i <= n; ++i) {
        const float term = a[at(i, k)] * bkj;
        reference[at(i, j)] = reference[at(i, j)] + term;
      }
    }
  }
  std::int64_t differ = 0;
  for (std::int64_t p = 0; p < matrix_elements; ++p) {
    differ += same_bits(c[p], reference[p]) ? 0 : 1;
  }
  EXPECT_EQ(differ, 0) << "elements that differ from the strict binary32 sum";
}

class BandedProduct : public ::testing::Test {
 protected:
  static constexpr float sentinel = 12345.0F;

  // Random values on the three diagonals of a and b; NaN everywhere else in
  // them, so that reading outside the tridiagonal band poisons the result;
  // a sentinel in every element of c.
  void SetUp() override {
    std::mt19937 rng(42);
    for (std::int32_t j = 1; j <= n; ++j) {
      for (std::int32_t i = 1; i <= n; ++i) {
        const bool in_band = std::abs(i - j) <= 1;
        a[at(i, j)] = in_band ? random_value(rng) : nan_value;
        b[at(i, j)] = in_band ? random_value(rng) : nan_value;
        c[at(i, j)] = sentinel;
      }
    }
  }

  // Σ a(i, k)·b(k, j) over the k where both are in the band, ascending k,
  // each product and partial sum rounded to binary32.
  static float strict_band_sum(std::int32_t i, std::int32_t j) {
    float sum = 0.0F;
    bool first = true;
    for (std::int32_t k = std::max(1, std::max(i, j) - 1); k <= std::min(n, std::min(i, j) + 1);
         ++k) {
      const float term = a[at(i, k)] * b[at(k, j)];
      sum = first ? term : sum + term;
      first = false;
    }
    return sum;
  }
};

TEST_F(BandedProduct, MatchesTheStrictSumOnTheBandAndLeavesTheRestAlone) {
  banded_product();
  std::int64_t written = 0;
  for (std::int32_t j = 1; j <= n; ++j) {
    for (std::int32_t i = 1; i <= n; ++i) {
      const float got = c[at(i, j)];
      if (std::abs(i - j) <= 2) {
        ++written;
        ASSERT_TRUE(same_bits(got, strict_band_sum(i, j)))
            << "c(" << i << ", " << j << ") = " << got << ", want " << strict_band_sum(i, j);
      } else {
        ASSERT_TRUE(same_bits(got, sentinel)) << "c(" << i << ", " << j << ") was written";
      }
    }
  }
  EXPECT_EQ(written, 5 * std::int64_t{n} - 6);
}

}  // namespace
}  // namespace matbench
