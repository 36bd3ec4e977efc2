// GoogleTest assertions over the shared test support: a whole product against
// the reference, and a guarded array's non-element cells.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>

#include "tests/support/guarded_array.hpp"
#include "tests/support/reference.hpp"

namespace matbench::test_support {

// Checks every element of the m × n result c of a k-term product against
// expected(i, j) → ReferenceElement, both read through callables counted from
// 0, and reports the first few elements that are off. For a reference that
// is computed once and checked against many results.
template <typename Expected, typename C>
::testing::AssertionResult matches_expected(std::int64_t m, std::int64_t n, std::int64_t k,
                                            const Expected& expected, const C& c) {
  std::int64_t failures = 0;
  std::ostringstream report;
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = 0; i < m; ++i) {
      const ReferenceElement& ref = expected(i, j);
      const float got = c(i, j);
      const char* why = rejection(ref, got);
      if (why != nullptr && ++failures <= 5) {
        report << "\n  (" << i << ", " << j << "): got " << got << ", expected " << ref.value
               << " within " << ref.bound << " (" << why << ")";
      }
    }
  }
  if (failures == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << failures << " of " << m * n << " elements of the " << m << "x" << k << " . " << k << "x"
         << n << " product are off:" << report.str();
}

// Checks every element of the m × n result c against a (m × k) · b (k × n),
// all read through callables (i, j) → float counted from 0, and reports the
// first few elements that are off.
template <typename A, typename B, typename C>
::testing::AssertionResult matches_reference(std::int64_t m, std::int64_t n, std::int64_t k,
                                             const A& a, const B& b, const C& c) {
  return matches_expected(
      m, n, k, [&](std::int64_t i, std::int64_t j) { return element(a, b, i, j, k); }, c);
}

// Whether every cell of x that is not an element still holds the marker.
inline ::testing::AssertionResult untouched_outside(const GuardedArray& x) {
  const std::int64_t touched = x.touched_outside();
  if (touched == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << touched << " cells outside the array changed, the first " << x.first_touched_outside();
}

}  // namespace matbench::test_support
