// A double-precision reference for binary32 matrix products, and the check
// that a computed product is within the rounding error of a k-term sum.
//
// Header-only and independent of the kernels: the operands and the result are
// read through callables a(i, p), b(p, j) and c(i, j) returning float, with
// every index counted from 0, so any storage or descriptor can be checked.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>

namespace matbench::reference {

// The exact-ish value of one element of a·b and the bound its binary32
// evaluation must meet.
struct ReferenceElement {
  double value;
  // k · 2⁻²⁴ · Σ|a(i, p)·b(p, j)|: the worst-case error of any order of
  // k binary32 additions (with or without fused multiply-add).
  double bound;
};

// Products of two binary32 values are exact in binary64; their sum in
// binary64 is far more accurate than the bound, so it serves as the truth.
template <typename A, typename B>
ReferenceElement element(const A& a, const B& b, std::int64_t i, std::int64_t j, std::int64_t k) {
  double sum = 0.0;
  double magnitude = 0.0;
  for (std::int64_t p = 0; p < k; ++p) {
    const double term = static_cast<double>(a(i, p)) * static_cast<double>(b(p, j));
    sum += term;
    magnitude += std::fabs(term);
  }
  return {sum, static_cast<double>(k) * std::ldexp(magnitude, -24)};
}

// Whether a computed element meets its reference. A finite reference must be
// met within its bound; a NaN reference needs a NaN, and an infinite one the
// same infinity, since IEEE arithmetic on the same terms gives those in any
// order of summation.
inline bool accepts(const ReferenceElement& ref, float got) {
  if (std::isnan(ref.value)) return std::isnan(got);
  if (std::isinf(ref.value)) return static_cast<double>(got) == ref.value;
  return std::fabs(static_cast<double>(got) - ref.value) <= ref.bound;
}

// Checks every element of the m × n result c against a (m × k) · b (k × n).
template <typename A, typename B, typename C>
::testing::AssertionResult matches(std::int64_t m, std::int64_t n, std::int64_t k, const A& a,
                                   const B& b, const C& c) {
  std::int64_t failures = 0;
  std::ostringstream report;
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = 0; i < m; ++i) {
      const ReferenceElement ref = element(a, b, i, j, k);
      const float got = c(i, j);
      if (!accepts(ref, got) && ++failures <= 5) {
        report << "\n  (" << i << ", " << j << "): got " << got << ", expected " << ref.value
               << " within " << ref.bound;
      }
    }
  }
  if (failures == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << failures << " of " << m * n << " elements of the " << m << "x" << k << " . " << k << "x"
         << n << " product are off:" << report.str();
}

}  // namespace matbench::reference
