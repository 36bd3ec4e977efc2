// The order of summation general_product promises, written out in scalar
// code with std::fma: the tests' exact oracle. Every result element must
// equal, bit for bit, the element these functions compute (a NaN result
// only has to be a NaN). Free of any test framework; operands are read
// through callables a(i, p) and b(p, j) returning float, counted from 0.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "kernels/matrix_descriptor.hpp"

namespace matbench::test_support {

enum class SummationOrder {
  chain,  // one fused multiply-add per term, over ascending k, from +0
  dot,    // blocks of 1024 terms; in each, 16 partial sums and a fixed tree
};

// The shape and steps of c (m × n) ← a (m × k) · b (k × n) in elements, with
// the steps of an index of extent 1 taken as 1, as general_product's
// descriptor decoding does.
struct CallLayout {
  std::int64_t m, n, k;
  std::int64_t a_row_step, a_col_step;
  std::int64_t b_row_step, b_col_step;
};

// The order general_product's header gives a call: the dot order for a
// result of one column whose A has step +1 along k and, unless m = 1, a row
// step other than ±1; and for a result of one row and several columns whose
// B has step +1 along k and a column step other than ±1. The chain order
// everywhere else.
inline SummationOrder summation_order(const CallLayout& l) {
  const auto unit = [](std::int64_t step, std::int64_t extent) {
    return extent == 1 || step == 1 || step == -1;
  };
  const auto forward = [](std::int64_t step, std::int64_t extent) {
    return extent == 1 || step == 1;
  };
  if (l.n == 1) {
    return forward(l.a_col_step, l.k) && (l.m == 1 || !unit(l.a_row_step, l.m))
               ? SummationOrder::dot
               : SummationOrder::chain;
  }
  if (l.m == 1) {
    return forward(l.b_row_step, l.k) && !unit(l.b_col_step, l.n) ? SummationOrder::dot
                                                                  : SummationOrder::chain;
  }
  return SummationOrder::chain;
}

// The order a general_product call with these operand descriptors (rank 1
// or 2) gets: a rank-1 left is a 1 × k row, a rank-1 right a k × 1 column.
inline SummationOrder summation_order(const MatrixDescriptor& left, const MatrixDescriptor& right) {
  const auto extent = [](const DimensionBounds& b) { return b.last - b.first + 1; };
  const bool left_vector = type_code_rank(left.type_code) == 1;
  const bool right_vector = type_code_rank(right.type_code) == 1;
  return summation_order({
      .m = left_vector ? 1 : extent(left.bounds[0]),
      .n = right_vector ? 1 : extent(right.bounds[1]),
      .k = extent(left.bounds[left_vector ? 0 : 1]),
      .a_row_step = left_vector ? 1 : left.bounds[0].step,
      .a_col_step = left_vector ? left.bounds[0].step : left.bounds[1].step,
      .b_row_step = right.bounds[0].step,
      .b_col_step = right_vector ? 1 : right.bounds[1].step,
  });
}

// Element (i, j) in the chain order.
template <typename A, typename B>
float chain_element(const A& a, const B& b, std::int64_t i, std::int64_t j, std::int64_t k) {
  float s = 0.0F;
  for (std::int64_t p = 0; p < k; ++p) s = std::fma(a(i, p), b(p, j), s);
  return s;
}

// Element (i, j) in the dot order.
template <typename A, typename B>
float dot_element(const A& a, const B& b, std::int64_t i, std::int64_t j, std::int64_t k) {
  constexpr std::int64_t block = 1024;
  float total = 0.0F;
  for (std::int64_t p0 = 0; p0 < k; p0 += block) {
    float lane[16] = {};
    for (std::int64_t p = p0; p < k && p < p0 + block; ++p) {
      float& s = lane[(p - p0) % 16];
      s = std::fma(a(i, p), b(p, j), s);
    }
    float half[8];
    for (int q = 0; q < 8; ++q) half[q] = lane[q] + lane[q + 8];
    float quarter[4];
    for (int q = 0; q < 4; ++q) quarter[q] = half[q] + half[q + 4];
    const float part = (quarter[0] + quarter[2]) + (quarter[1] + quarter[3]);
    total = p0 == 0 ? part : total + part;
  }
  return total;
}

template <typename A, typename B>
float exact_element(SummationOrder order, const A& a, const B& b, std::int64_t i, std::int64_t j,
                    std::int64_t k) {
  return order == SummationOrder::dot ? dot_element(a, b, i, j, k) : chain_element(a, b, i, j, k);
}

// Whether got is the exact order's value: the same bits, or both NaN.
inline bool same_as_exact(float expected, float got) {
  if (std::isnan(expected)) return std::isnan(got);
  return std::bit_cast<std::uint32_t>(expected) == std::bit_cast<std::uint32_t>(got);
}

}  // namespace matbench::test_support
