// A double-precision reference for binary32 matrix products, and the rule by
// which a computed element is accepted. Free of any test framework, so the
// unit tests, the fuzz target and the benchmark's spot check share it.
//
// The operands are read through callables a(i, p) and b(p, j) returning
// float, every index counted from 0, so any storage or descriptor can be
// checked.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace matbench::test_support {

// One element of a·b as binary64 arithmetic has it, and what its binary32
// evaluation must meet.
struct ReferenceElement {
  // NaN when a term is NaN or terms of both infinite signs occur, the
  // infinity when only one sign does, otherwise the binary64 sum of the
  // terms. Products of two binary32 values are exact in binary64 and their
  // sum far more accurate than the bound, so it serves as the truth.
  double value = 0.0;
  // k · 2⁻²⁴ · Σ|a·b| · 1.001 + k · 2⁻¹⁴⁸: the error of any order of k
  // binary32 additions, with or without fused multiply-add (the factor covers
  // the 1/(1 − k·2⁻²⁴) of the exact bound, the last term subnormal results).
  double bound = 0.0;
  // Σ|a·b| over the finite terms.
  double magnitude = 0.0;
  std::int64_t k = 0;
};

// Sums the terms of one element.
class ReferenceSum {
 public:
  void add(float a, float b) {
    const double term = static_cast<double>(a) * static_cast<double>(b);
    ++k_;
    if (std::isnan(term)) {
      nan_ = true;
    } else if (std::isinf(term)) {
      (term > 0 ? positive_infinity_ : negative_infinity_) = true;
    } else {
      sum_ += term;
      magnitude_ += std::fabs(term);
    }
  }

  ReferenceElement result() const {
    constexpr double unit = 0x1p-24;
    constexpr double subnormal_slack = 0x1p-148;
    const auto k = static_cast<double>(k_);
    double value = sum_;
    if (nan_ || (positive_infinity_ && negative_infinity_)) {
      value = std::numeric_limits<double>::quiet_NaN();
    } else if (positive_infinity_ || negative_infinity_) {
      value = positive_infinity_ ? std::numeric_limits<double>::infinity()
                                 : -std::numeric_limits<double>::infinity();
    }
    return {value, k * unit * magnitude_ * 1.001 + k * subnormal_slack, magnitude_, k_};
  }

 private:
  double sum_ = 0.0;
  double magnitude_ = 0.0;
  std::int64_t k_ = 0;
  bool nan_ = false;
  bool positive_infinity_ = false;
  bool negative_infinity_ = false;
};

// Element (i, j) of the (m × k) · (k × n) product of a and b.
template <typename A, typename B>
ReferenceElement element(const A& a, const B& b, std::int64_t i, std::int64_t j, std::int64_t k) {
  ReferenceSum sum;
  for (std::int64_t p = 0; p < k; ++p) sum.add(a(i, p), b(p, j));
  return sum.result();
}

// Why got is not an acceptable binary32 evaluation of ref, or nullptr when
// it is. IEEE arithmetic on the same terms gives NaN or the same infinity in
// any order of summation, and a finite reference must be met within its
// bound; but past half the binary32 range the partial sums may overflow on
// their way, so there a finite reference accepts anything and an infinite
// one also NaN (an overflow meeting the opposite infinity).
inline const char* rejection(const ReferenceElement& ref, float got) {
  constexpr double overflow_risk = std::numeric_limits<float>::max() / 2.0;
  if (ref.k == 0) return got == 0.0F ? nullptr : "k = 0 and a result element is not 0";
  if (std::isnan(ref.value)) return std::isnan(got) ? nullptr : "reference is NaN, result is not";
  const bool risk = ref.magnitude > overflow_risk;
  if (std::isinf(ref.value)) {
    if (static_cast<double>(got) == ref.value || (risk && std::isnan(got))) return nullptr;
    return "reference is infinite, result differs";
  }
  if (risk) return nullptr;
  if (!std::isfinite(got)) return "reference is finite, result is not";
  if (std::fabs(static_cast<double>(got) - ref.value) > ref.bound)
    return "result element outside the error bound";
  return nullptr;
}

inline bool accepts(const ReferenceElement& ref, float got) {
  return rejection(ref, got) == nullptr;
}

}  // namespace matbench::test_support
