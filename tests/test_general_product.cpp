// general_product() through its descriptors: layouts, vectors, overlap of the
// result with an operand, special values, empty products and rejected calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/gemm/descriptor.hpp"
#include "kernels/gemm/engine/sgemm.hpp"
#include "kernels/gemm/general_product.hpp"
#include "kernels/gemm/isa/registry.hpp"
#include "tests/support/bits.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/gtest_checks.hpp"
#include "tests/support/guarded_array.hpp"
#include "tests/support/summation_order.hpp"

namespace matbench {
namespace {

using test_support::describe;
using test_support::guarded_matrix;
using test_support::GuardedArray;
using test_support::Index;
using test_support::same_bits;
using test_support::untouched_outside;
using Layout = test_support::MatrixLayout;

// The two extremes serve as steps on an index of extent 1, where the step is never taken, and as
// bounds whose extent does not fit in 64 bits.
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// Both bounds are inclusive: first 1 and last 4 give 4. An empty index is written last = first −
// 1, which gives 0.
std::int64_t extent(const DimensionBounds& b) { return b.last - b.first + 1; }
std::uint64_t rank_of(const MatrixDescriptor& d) { return type_code_rank(d.type_code); }
std::int64_t rows(const MatrixDescriptor& d) { return extent(d.bounds[0]); }
// A rank-1 descriptor counts as one column, so loops over (i, j) cover vectors and matrices alike
// and bounds[1] is not read for a vector.
std::int64_t cols(const MatrixDescriptor& d) { return rank_of(d) == 2 ? extent(d.bounds[1]) : 1; }

// Element (i, j) of d, counted from 0 (from the first values of the bounds).
float* element(const MatrixDescriptor& d, std::int64_t i, std::int64_t j) {
  // The step multiplies the index value, not the count from 0, so index_bias has to cancel
  // first·step. With bias −7, first values 1 and steps 1 and 6, element (0, 0) lies at −7 + 1 + 6
  // = 0.
  std::int64_t offset = d.index_bias + (d.bounds[0].first + i) * d.bounds[0].step;
  // For rank 1 the argument j is ignored, which lets callers pass 0 or a loop variable that stays
  // 0.
  if (rank_of(d) == 2) offset += (d.bounds[1].first + j) * d.bounds[1].step;
  // The cast comes before the addition, so bias and steps count floats, not bytes.
  return static_cast<float*>(d.data) + offset;
}

// Checks the product in result against the operand values that left and
// right describe now (copies, when the call overwrote its operands): bit for
// bit in the order of summation their shapes and steps give, and within the
// error bound of the double-precision reference.
::testing::AssertionResult product_is_correct(const MatrixDescriptor& result,
                                              const MatrixDescriptor& left,
                                              const MatrixDescriptor& right) {
  // A vector on the left is taken as a 1×k row and one on the right as a k×1 column. The accessors
  // a, b and c below hide this, so a single loop over (i, j) serves the three shapes.
  const bool left_vector = rank_of(left) == 1;
  const std::int64_t m = left_vector ? 1 : rows(left);
  // cols() gives 1 for a vector, so the inner extent of x·B has to come from the vector's only
  // index, which rows() reads.
  const std::int64_t k = left_vector ? rows(left) : cols(left);
  const std::int64_t n = cols(right);
  const auto a = [&](std::int64_t i, std::int64_t p) {
    return left_vector ? *element(left, p, 0) : *element(left, i, p);
  };
  // When right is a vector, n is 1, so j stays 0 and element() ignores it.
  const auto b = [&](std::int64_t p, std::int64_t j) { return *element(right, p, j); };
  // A rank-1 result runs along j for x·B and along i for A·x; the other index has extent 1.
  const auto c = [&](std::int64_t i, std::int64_t j) {
    if (rank_of(result) == 2) return *element(result, i, j);
    return left_vector ? *element(result, j, 0) : *element(result, i, 0);
  };
  // The order depends on the operands' steps as well as their shapes. A copy passed in place of an
  // overwritten operand must therefore be described with the same steps, or the bitwise check
  // would expect another rounding.
  const test_support::SummationOrder order = test_support::summation_order(left, right);
  for (std::int64_t j = 0; j < n; ++j) {
    for (std::int64_t i = 0; i < m; ++i) {
      // The expected element is summed in single precision in the chosen order. Two orders of the
      // same terms can round differently, so an engine that changes its order fails here even when
      // its result is accurate.
      const float expected = test_support::exact_element(order, a, b, i, j, k);
      if (!test_support::same_as_exact(expected, c(i, j))) {
        return ::testing::AssertionFailure()
               << "(" << i << ", " << j << ") is " << c(i, j) << ", not " << expected << " of the "
               << (order == test_support::SummationOrder::dot ? "dot" : "chain") << " order";
      }
    }
  }
  // The second check does not depend on the order of summation: it bounds the error against double
  // precision, so a mistake in the expected order cannot by itself make a wrong product pass.
  return test_support::matches_reference(m, n, k, a, b, c);
}

// Runs left · right → result on filled operands and checks the product, the
// result's gaps and guards, and that the operands were not written.
void expect_correct_product(GuardedArray& result, GuardedArray& left, GuardedArray& right) {
  // Only the operands are filled. The result stays as its array was constructed, so
  // untouched_outside can tell its gaps and guards from written cells.
  left.fill(11);
  right.fill(29);
  // The snapshots hold the whole buffers, so a write into an operand's gaps or guards is noticed
  // as well as one into its elements.
  const std::vector<float> left_before = left.cells();
  const std::vector<float> right_before = right.cells();
  general_product(&result.d, &left.d, &right.d, 0, 0, nullptr);
  // The operands are read after the call. That is valid because the two same_bits checks below
  // establish that they still hold what the call was given.
  EXPECT_TRUE(product_is_correct(result.d, left.d, right.d));
  EXPECT_TRUE(untouched_outside(result));
  EXPECT_TRUE(same_bits(left.cells(), left_before)) << "left was written";
  EXPECT_TRUE(same_bits(right.cells(), right_before)) << "right was written";
}

// Names each instance of a parameterised test after its case.
struct CaseName {
  // The template accepts any case type with a member called name. GoogleTest requires the names
  // within a suite to be unique and free of signs and spaces, which is why a negative step is
  // spelled minus_3 and not -3.
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param_info) const {
    return param_info.param.name;
  }
};

// --- Matrix layouts ---------------------------------------------------------

struct LayoutCase {
  const char* name;
  // The left operand is m×k, the right one k×n and the result m×n.
  std::int64_t m, k, n;
  // A layout gives the row step, the column step and, optionally, the first row and column values,
  // which are 1 when left out. {1, 7} is thus column-major with 7 rows, and {6, 1} is row-major
  // with 6 columns.
  Layout result, left, right;
};

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// The arrays get their extents from m, k and n and only their steps and first values from the
// layouts, so a case cannot describe operands whose shapes disagree.
TEST_P(LayoutTest, MatchesReferenceAndWritesOnlyTheResult) {
  const LayoutCase& p = GetParam();
  GuardedArray c = guarded_matrix(p.m, p.n, p.result);
  GuardedArray a = guarded_matrix(p.m, p.k, p.left);
  GuardedArray b = guarded_matrix(p.k, p.n, p.right);
  expect_correct_product(c, a, b);
}

// Most cases use different m, k and n, so that mixing up two extents shows. A zero step is allowed
// on an operand, where it repeats a row or column, and on a result index of extent 1. The cases
// with an extreme step set that index's first value to 0, so first·step is 0 and cannot overflow.
// In every_other_row_padded_columns the 7 result rows at step 2 span 13 cells of the 15 between
// columns, which leaves gaps to watch.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutTest,
    ::testing::Values(
        LayoutCase{"column_major", 7, 5, 6, {1, 7}, {1, 7}, {1, 5}},
        LayoutCase{"row_major", 7, 5, 6, {6, 1}, {5, 1}, {6, 1}},
        LayoutCase{"result_transposed", 7, 5, 6, {6, 1}, {1, 7}, {1, 5}},
        LayoutCase{"left_transposed", 7, 5, 6, {1, 7}, {5, 1}, {1, 5}},
        LayoutCase{"right_transposed", 7, 5, 6, {1, 7}, {1, 7}, {6, 1}},
        LayoutCase{"left_rows_reversed", 7, 5, 6, {1, 7}, {-1, 7}, {1, 5}},
        LayoutCase{"right_reversed_both_ways", 7, 5, 6, {1, 7}, {1, 7}, {-1, -5}},
        LayoutCase{"result_reversed_row_major", 7, 5, 6, {-6, -1}, {1, 7}, {5, -1}},
        LayoutCase{"every_other_row_padded_columns", 7, 5, 6, {2, 15}, {2, 19}, {3, 17}},
        LayoutCase{"non_unit_steps_both_ways", 6, 4, 5, {-3, 20}, {5, -2}, {-2, -11}},
        LayoutCase{"leading_dimension_1024", 9, 6, 7, {1, 1024}, {1, 1024}, {1, 1024}},
        LayoutCase{"row_step_2048", 5, 6, 7, {2048, 1}, {1, 1024}, {1024, 1}},
        LayoutCase{"sub_blocks_with_offset_first_values",
                   8,
                   6,
                   5,
                   {1, 12, 3, -2},
                   {1, 10, 0, 10},
                   {1, 7, -7, 1}},
        LayoutCase{"large_first_values", 4, 3, 5, {1, 4, 1000000, -1000000}, {3, 1, -5, 9}, {1, 3}},
        LayoutCase{"broadcast_left_rows", 6, 5, 4, {1, 6}, {0, 1}, {1, 5}},
        LayoutCase{"broadcast_right_columns", 6, 5, 4, {1, 6}, {1, 6}, {1, 0}},
        LayoutCase{"single_column_result_with_zero_step", 9, 4, 1, {3, 0}, {1, 9}, {1, 4}},
        LayoutCase{"single_row_result_reversed", 1, 4, 9, {0, -2}, {1, 1}, {1, 4}},
        LayoutCase{"extent_one_index_with_extreme_step",
                   9,
                   4,
                   1,
                   {1, int64_min, 1, 0},
                   {1, 9},
                   {1, int64_max, 1, 0}},
        LayoutCase{"single_column_result_unit_steps", 40, 300, 1, {1, 0}, {1, 40}, {1, 0}},
        LayoutCase{"single_row_result_unit_steps", 1, 300, 40, {0, 1}, {0, 1}, {40, 1}},
        LayoutCase{
            "several_blocks_reversed_row_major", 130, 300, 70, {-70, -1}, {-1, 130}, {70, 1}},
        LayoutCase{"odd_sizes_mixed", 37, 29, 41, {41, 1}, {1, 40}, {-1, 29}},
        LayoutCase{"long_inner_dimension", 17, 300, 13, {1, 17}, {300, 1}, {1, 301}}),
    CaseName{});

// --- Vectors ----------------------------------------------------------------

struct VectorCase {
  const char* name;
  bool vector_on_left;  // x·B (k · k×n → n) or A·x (m×k · k → m)
  // These extents fix the whole shape: the side that meets the vector is k and the other is the
  // result's length.
  std::int64_t matrix_rows, matrix_cols;
  Layout matrix;
  // An Index is {step, first value, extent}; the cases write 0 for the extent.
  Index vector_step_first;  // extent ignored: the shape decides it
  Index result_step_first;
};

class VectorTest : public ::testing::TestWithParam<VectorCase> {};

TEST_P(VectorTest, MatchesReferenceAndWritesOnlyTheResult) {
  const VectorCase& p = GetParam();
  // A 6×9 matrix with the vector on the left gives k = 6 and a result of 9 elements; with the
  // vector on the right it would be k = 9 and 6 elements.
  const std::int64_t k = p.vector_on_left ? p.matrix_rows : p.matrix_cols;
  const std::int64_t length = p.vector_on_left ? p.matrix_cols : p.matrix_rows;
  GuardedArray matrix = guarded_matrix(p.matrix_rows, p.matrix_cols, p.matrix);
  // Step and first value come from the case, while the extent is replaced by the one the matrix
  // demands.
  GuardedArray vector(1, {p.vector_step_first.step, p.vector_step_first.first, k});
  GuardedArray result(1, {p.result_step_first.step, p.result_step_first.first, length});
  if (p.vector_on_left) {
    expect_correct_product(result, vector, matrix);
  } else {
    expect_correct_product(result, matrix, vector);
  }
}

// The steps of vector and result vary in sign and size independently of the matrix. In
// overlapping_columns_times_column the 8 rows have step 1 and the columns step 3, so element (3,
// 0) is also (0, 1). In the interleaved 3×3 matrix with steps 3 and 5 the nine offsets 0, 3, 6, 5,
// 8, 11, 10, 13, 16 are distinct although the columns' ranges cross.
INSTANTIATE_TEST_SUITE_P(
    Vectors, VectorTest,
    ::testing::Values(
        VectorCase{"row_times_column_major", true, 6, 9, {1, 6}, {1, 1, 0}, {1, 1, 0}},
        VectorCase{"row_times_row_major", true, 6, 9, {9, 1}, {-1, 1, 0}, {3, 0, 0}},
        VectorCase{"strided_row_times_reversed", true, 7, 5, {-1, -7}, {4, -3, 0}, {-2, 5, 0}},
        VectorCase{"column_major_times_column", false, 9, 6, {1, 9}, {1, 1, 0}, {1, 1, 0}},
        VectorCase{"row_major_times_column", false, 9, 6, {6, 1}, {-3, 2, 0}, {-1, 1, 0}},
        VectorCase{"padded_times_strided_column", false, 8, 7, {2, 1024}, {5, 0, 0}, {1024, 1, 0}},
        VectorCase{"single_element_vectors", false, 1, 1, {1, 1}, {1, 1, 0}, {1, 1, 0}},
        // Operands may share addresses or interleave; only the result may not.
        VectorCase{"overlapping_columns_times_column", false, 8, 5, {1, 3}, {1, 1, 0}, {1, 1, 0}},
        VectorCase{"interleaved_matrix_times_column", false, 3, 3, {3, 5}, {2, 1, 0}, {1, 1, 0}},
        VectorCase{"row_times_interleaved_matrix", true, 3, 3, {5, 3}, {1, 1, 0}, {-3, 1, 0}}),
    CaseName{});

// --- Result overlapping an operand ------------------------------------------

// The descriptors of one call, all into one buffer of cells from base.
struct OverlapCase {
  const char* name;
  // The buffer must hold all three arrays: a 6×5 left operand and a 5×5 right one need 30 + 25 =
  // 55 cells when the result lies in one of them.
  std::int64_t cells;
  // The description is a function of the base address because the test applies it twice, to the
  // buffer of the call and to a copy. A lambda without captures converts to this pointer.
  void (*describe_call)(float* base, MatrixDescriptor& result, MatrixDescriptor& left,
                        MatrixDescriptor& right);
};

class OverlapTest : public ::testing::TestWithParam<OverlapCase> {};

// The call must act as if it read both operands before writing: the result is
// checked against the operands as they were, read from a copy of the buffer.
TEST_P(OverlapTest, ResultIsTheProductOfTheOperandsBeforeTheCall) {
  const OverlapCase& p = GetParam();
  constexpr std::int64_t guard = 16;
  // The guard cells on both sides hold the marker, and only the cells between them get values, so
  // a write just outside the arrays changes a known cell.
  std::vector<float> cells(static_cast<std::size_t>(p.cells + 2 * guard), test_support::marker);
  test_support::ValueStream values(7);
  for (std::int64_t i = guard; i < guard + p.cells; ++i)
    cells[static_cast<std::size_t>(i)] = values.next();
  // Two copies are kept: this one for comparing the cells outside the result, and a writable one
  // because descriptors are built on a float pointer.
  const std::vector<float> before = cells;
  std::vector<float> copy = cells;

  MatrixDescriptor result{}, left{}, right{};
  p.describe_call(cells.data() + guard, result, left, right);
  MatrixDescriptor result_then{}, left_then{}, right_then{};
  // The same function on the copy gives operands with equal shapes and steps but the values from
  // before the call. Equal steps matter, since product_is_correct derives the order of summation
  // from them.
  p.describe_call(copy.data() + guard, result_then, left_then, right_then);

  general_product(&result, &left, &right, 0, 0, nullptr);
  // The result is read from the live buffer and the operands from the copy. Reading the live
  // operands would compare against values the call may have replaced.
  EXPECT_TRUE(product_is_correct(result, left_then, right_then));

  // The result may cover only part of an operand, so its cells are marked one by one. Operand
  // cells it does not cover must still hold their old values.
  std::vector<bool> is_result(cells.size(), false);
  for (std::int64_t j = 0; j < cols(result); ++j)
    for (std::int64_t i = 0; i < rows(result); ++i)
      is_result[static_cast<std::size_t>(element(result, i, j) - cells.data())] = true;
  for (std::size_t cell = 0; cell < cells.size(); ++cell) {
    if (!is_result[cell]) {
      // Comparing bits tells +0 from −0 and lets a NaN equal itself, which a comparison of floats
      // would not.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(cells[cell]),
                std::bit_cast<std::uint32_t>(before[cell]))
          << "cell " << cell << " is not in the result but changed";
    }
  }
}

// An Index in these descriptions is {step, first value, extent}. The small cases show the kinds of
// overlap, and the deep ones repeat some of them with an inner extent of 300.
INSTANTIATE_TEST_SUITE_P(
    Overlaps, OverlapTest,
    ::testing::Values(
        // A (6×5) · B (5×5) written over A.
        OverlapCase{
            "result_is_left", 55,
            [](float* base, MatrixDescriptor& r, MatrixDescriptor& l, MatrixDescriptor& rt) {
              l = describe(base, 0, 2, {1, 0, 6}, {6, 0, 5});
              // Copying the descriptor makes the overlap exact: element (i, j) of the result is
              // element (i, j) of the left operand.
              r = l;
              rt = describe(base + 30, 0, 2, {1, 0, 5}, {5, 0, 5});
            }},
        // A (5×5) · B (5×6) written over B.
        OverlapCase{
            "result_is_right", 55,
            [](float* base, MatrixDescriptor& r, MatrixDescriptor& l, MatrixDescriptor& rt) {
              l = describe(base, 0, 2, {1, 0, 5}, {5, 0, 5});
              rt = describe(base + 25, 0, 2, {1, 0, 5}, {5, 0, 6});
              r = rt;
            }},
        // Aᵀ's memory receives A·B: every element written feeds other elements.
        OverlapCase{
            "result_is_left_transposed", 72,
            [](float* base, MatrixDescriptor& r, MatrixDescriptor& l, MatrixDescriptor& rt) {
              l = describe(base, 0, 2, {1, 0, 6}, {6, 0, 6});
              // Swapping the steps puts result element (i, j) at cell 6i + j, which is element (j,
              // i) of the left operand. Writing (1, 0) early would destroy the (0, 1) that row 0
              // still needs.
              r = describe(base, 0, 2, {6, 0, 6}, {1, 0, 6});
              rt = describe(base + 36, 0, 2, {1, 0, 6}, {6, 0, 6});
            }},
        // A·A written over A.
        OverlapCase{
            "result_is_both_operands", 36,
            [](float* base, MatrixDescriptor& r, MatrixDescriptor& l, MatrixDescriptor& rt) {
              // With first values of 1, the bias of −7 puts the first element at −7 + 1 + 6 = 0,
              // the start of the buffer.
              l = describe(base, -7, 2, {1, 1, 6}, {6, 1, 6});
              r = l;
              rt = l;
            }},
        // Columns 2–4 of an 8×6 array receive its columns 0–3 times B.
        OverlapCase{
            "result_shifted_into_left", 60,
            [](float* base, MatrixDescriptor& r, MatrixDescriptor& l, MatrixDescriptor& rt) {
              l = describe(base, 0, 2, {1, 0, 8}, {8, 0, 4});
              // The first column value of 2 starts the result at cell 2·8 = 16. It covers cells 16
              // to 39 and the left operand cells 0 to 31, so they share 16 to 31.
              r = describe(base, 0, 2, {1, 0, 8}, {8, 2, 3});
              rt = describe(base + 48, 0, 2, {1, 0, 4}, {4, 0, 3});
            }},
        // Even rows of an array times B into its odd rows: no element is
        // shared, but the address ranges interleave.
        OverlapCase{
            "result_interleaved_with_left", 108,
            [](float* base, MatrixDescriptor& r, MatrixDescriptor& l, MatrixDescriptor& rt) {
              l = describe(base, 0, 2, {2, 0, 6}, {12, 0, 6});
              // The bias of 1 moves the result onto the odd rows. The left operand spans cells 0
              // to 70 and the result 1 to 71, just short of the right operand at 72.
              r = describe(base, 1, 2, {2, 0, 6}, {12, 0, 6});
              rt = describe(base + 72, 0, 2, {1, 0, 6}, {6, 0, 6});
            }},
        // A (4×5) whose rows are all one vector, lying inside the result.
        OverlapCase{
            "broadcast_left_inside_result", 27,
            [](float* base, MatrixDescriptor& r, MatrixDescriptor& l, MatrixDescriptor& rt) {
              r = describe(base, 0, 2, {1, 0, 4}, {4, 0, 3});
              // A row step of 0 makes the four rows the same five cells, 2 to 6, inside the
              // result's cells 0 to 11. One early write there would change a value used by every
              // row.
              l = describe(base + 2, 0, 2, {0, 0, 4}, {1, 0, 5});
              rt = describe(base + 12, 0, 2, {1, 0, 5}, {5, 0, 3});
            }},
        // The deep cases have k above the engine's block along k, so a
        // blocked engine writes partial sums into the result before it has
        // read the rest of the operand: only a copy made first survives that.
        // A (20×300) · B (300×300) written over A.
        OverlapCase{
            "result_is_left_deep", 96000,
            [](float* base, MatrixDescriptor& r, MatrixDescriptor& l, MatrixDescriptor& rt) {
              l = describe(base, 0, 2, {1, 0, 20}, {20, 0, 300});
              r = l;
              // The right operand is row-major here, and column-major in the deep case below, so
              // the deep overlaps are tried with both orientations.
              rt = describe(base + 6000, 0, 2, {300, 0, 300}, {1, 0, 300});
            }},
        // A (300×300) · B (300×8) written over B.
        OverlapCase{
            "result_is_right_deep", 92400,
            [](float* base, MatrixDescriptor& r, MatrixDescriptor& l, MatrixDescriptor& rt) {
              l = describe(base, 0, 2, {1, 0, 300}, {300, 0, 300});
              rt = describe(base + 90000, 0, 2, {1, 0, 300}, {300, 0, 8});
              r = rt;
            }},
        // Columns 100–399 of a 4×400 array receive its columns 0–299 times B.
        OverlapCase{
            "result_shifted_into_left_deep", 91600,
            [](float* base, MatrixDescriptor& r, MatrixDescriptor& l, MatrixDescriptor& rt) {
              l = describe(base, 0, 2, {1, 0, 4}, {4, 0, 300});
              // Columns from 100 at step 4 start at cell 400. The result covers cells 400 to 1599
              // and the left operand 0 to 1199, so 800 cells are shared.
              r = describe(base, 0, 2, {1, 0, 4}, {4, 100, 300});
              rt = describe(base + 1600, 0, 2, {1, 0, 300}, {300, 0, 300});
            }},
        // x ← x·A with 300 elements.
        OverlapCase{
            "vector_in_place_on_left_deep", 90300,
            [](float* base, MatrixDescriptor& r, MatrixDescriptor& l, MatrixDescriptor& rt) {
              l = describe(base + 90000, 0, 1, {1, 0, 300});
              // Each result element is a sum over the whole vector, so storing the first one in
              // place would spoil the 299 sums that follow.
              r = l;
              rt = describe(base, 0, 2, {1, 0, 300}, {300, 0, 300});
            }},
        // x ← A·x.
        OverlapCase{
            "vector_in_place_on_right", 30,
            [](float* base, MatrixDescriptor& r, MatrixDescriptor& l, MatrixDescriptor& rt) {
              l = describe(base, 0, 2, {1, 0, 5}, {5, 0, 5});
              rt = describe(base + 25, 0, 1, {1, 0, 5});
              // The result is the right operand itself, so every later row would read the elements
              // already stored.
              r = rt;
            }},
        // A·x written over A's first column, A row-major: the dot order,
        // which the copy of A must keep.
        OverlapCase{
            "column_of_row_major_left_receives_left_times_vector", 30,
            [](float* base, MatrixDescriptor& r, MatrixDescriptor& l, MatrixDescriptor& rt) {
              l = describe(base, 0, 2, {5, 0, 5}, {1, 0, 5});
              // A rank-1 descriptor with step 5 over the row-major 5×5 array visits cells 0, 5,
              // 10, 15 and 20, its first column.
              r = describe(base, 0, 1, {5, 0, 5});
              rt = describe(base + 25, 0, 1, {1, 0, 5});
            }},
        // x reversed ← x·A.
        OverlapCase{
            "vector_reversed_over_left", 30,
            [](float* base, MatrixDescriptor& r, MatrixDescriptor& l, MatrixDescriptor& rt) {
              l = describe(base + 25, 0, 1, {1, 0, 5});
              // Starting at cell 29 with step −1, result element i lies on vector element 4 − i.
              // The ranges are equal, but the two run in opposite directions.
              r = describe(base + 29, 0, 1, {-1, 0, 5});
              rt = describe(base, 0, 2, {5, 0, 5}, {1, 0, 5});
            }}),
    CaseName{});

// --- Special values ---------------------------------------------------------

struct Plant {
  bool in_left;
  // The position counts from 0 whatever the first values of the bounds are, since it is passed to
  // element().
  std::int64_t i, j;
  float value;
};

struct SpecialCase {
  const char* name;
  // The plants replace single elements of otherwise ordinary filled operands, so the rest of the
  // product stays finite and is checked too.
  std::vector<Plant> plants;
};

class SpecialValueTest : public ::testing::TestWithParam<SpecialCase> {};

// NaN and infinity in an operand propagate as IEEE arithmetic says: no term
// of a sum is skipped, and 0·∞ is NaN.
TEST_P(SpecialValueTest, PropagatesThroughEveryAffectedElement) {
  GuardedArray c = guarded_matrix(4, 5, {1, 4});
  GuardedArray a = guarded_matrix(4, 3, {1, 4});
  GuardedArray b = guarded_matrix(3, 5, {5, 1});
  // The fills come before the plants; the other way round they would overwrite the special values.
  a.fill(3);
  b.fill(5);
  for (const Plant& plant : GetParam().plants)
    *element(plant.in_left ? a.d : b.d, plant.i, plant.j) = plant.value;
  general_product(&c.d, &a.d, &b.d, 0, 0, nullptr);
  // The expected values are computed from the planted operands by the same sums, so they carry the
  // NaN or infinity to the same elements.
  EXPECT_TRUE(product_is_correct(c.d, a.d, b.d));
}

constexpr float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// A NaN at left (1, 2) reaches the whole of result row 1, and one at right (0, 3) the whole of
// column 3. In infinity_times_zero, left (3, 1) meets right (1, 2) and makes result (3, 2) NaN. In
// opposite_infinities, element (0, 2) sums ∞·1 and ∞·(−1), which is NaN. An engine that skipped
// zero factors would miss the first of these two.
INSTANTIATE_TEST_SUITE_P(
    SpecialValues, SpecialValueTest,
    ::testing::Values(
        SpecialCase{"nan_in_left", {{true, 1, 2, nan}}},
        SpecialCase{"nan_in_right", {{false, 0, 3, nan}}},
        SpecialCase{"infinity_in_left", {{true, 2, 0, inf}}},
        SpecialCase{"negative_infinity_in_right", {{false, 2, 4, -inf}}},
        SpecialCase{"infinity_times_zero", {{true, 3, 1, inf}, {false, 1, 2, 0.0F}}},
        SpecialCase{
            "opposite_infinities",
            {{true, 0, 0, inf}, {true, 0, 1, inf}, {false, 0, 2, 1.0F}, {false, 1, 2, -1.0F}}}),
    CaseName{});

// --- Empty products ---------------------------------------------------------

enum class Shapes { matrix_matrix, vector_matrix, matrix_vector };

struct EmptyCase {
  const char* name;
  Shapes shapes;
  // For a product with a vector the extent that does not exist is given as 1: m for vector_matrix
  // and n for matrix_vector.
  std::int64_t m, k, n;
  // When set, the arrays that have a zero extent lose their data pointer, and the others keep
  // theirs.
  bool null_data_when_empty;
};

class EmptyTest : public ::testing::TestWithParam<EmptyCase> {};

// k = 0 makes every result element +0 or −0 without reading the operands;
// m = 0 or n = 0 writes nothing. An empty array may have null data.
TEST_P(EmptyTest, ZeroInnerExtentGivesZerosAndEmptyResultWritesNothing) {
  const EmptyCase& p = GetParam();
  // The column step of 8 exceeds the largest m in the cases, and a vector result has step 2, so a
  // result with elements also has gaps to check.
  GuardedArray c = p.shapes == Shapes::matrix_matrix
                       ? guarded_matrix(p.m, p.n, {1, 8})
                       : GuardedArray(1, {2, 1, p.shapes == Shapes::vector_matrix ? p.n : p.m});
  GuardedArray a = p.shapes == Shapes::vector_matrix ? GuardedArray(1, {1, 1, p.k})
                                                     : guarded_matrix(p.m, p.k, {1, 8});
  // The row step is n, which is 0 when n = 0. That is no obstacle, as such an operand has no
  // elements.
  GuardedArray b = p.shapes == Shapes::matrix_vector ? GuardedArray(1, {1, 1, p.k})
                                                     : guarded_matrix(p.k, p.n, {p.n, 1});
  a.fill(1);
  b.fill(2);
  const bool result_empty = rows(c.d) == 0 || cols(c.d) == 0;
  // For k_zero_null_operands the 4×0 and 0×3 operands become null while the 4×3 result keeps its
  // data and must be filled with zeros. For n_zero_null_result the result and the right operand
  // become null and the 4×5 left operand does not.
  if (p.null_data_when_empty) {
    for (GuardedArray* x : {&c, &a, &b})
      if (rows(x->d) == 0 || cols(x->d) == 0) x->d.data = nullptr;
  }
  // The snapshot is only compared when the result is empty: then no cell of its buffer may change.
  const std::vector<float> c_before = c.cells();
  general_product(&c.d, &a.d, &b.d, 0, 0, nullptr);
  if (result_empty) {
    EXPECT_TRUE(same_bits(c.cells(), c_before)) << "an empty result was written";
  } else {
    // The comparison is between floats, so it accepts −0 as well as +0.
    for (std::int64_t j = 0; j < cols(c.d); ++j)
      for (std::int64_t i = 0; i < rows(c.d); ++i) EXPECT_EQ(*element(c.d, i, j), 0.0F);
    EXPECT_TRUE(untouched_outside(c));
  }
}

INSTANTIATE_TEST_SUITE_P(
    EmptyProducts, EmptyTest,
    ::testing::Values(EmptyCase{"k_zero", Shapes::matrix_matrix, 4, 0, 3, false},
                      EmptyCase{"k_zero_null_operands", Shapes::matrix_matrix, 4, 0, 3, true},
                      EmptyCase{"m_zero", Shapes::matrix_matrix, 0, 5, 3, false},
                      EmptyCase{"n_zero_null_result", Shapes::matrix_matrix, 4, 5, 0, true},
                      EmptyCase{"all_zero_null_data", Shapes::matrix_matrix, 0, 0, 0, true},
                      EmptyCase{"vector_matrix_k_zero", Shapes::vector_matrix, 1, 0, 6, true},
                      EmptyCase{"vector_matrix_n_zero", Shapes::vector_matrix, 1, 4, 0, false},
                      EmptyCase{"matrix_vector_k_zero", Shapes::matrix_vector, 5, 0, 1, true},
                      EmptyCase{"matrix_vector_m_zero", Shapes::matrix_vector, 0, 4, 1, true}),
    CaseName{});

// --- Rejected calls ---------------------------------------------------------

// A valid call, 4×2 · 2×3 → 4×3, column-major from index 1, for a case to spoil.
struct Call {
  // These are copies of the fixture's descriptors, so spoiling one leaves the fixture's own as it
  // was, while the data still points into the fixture's buffers.
  MatrixDescriptor result, left, right;
  // The pointers are separate members so that a case can pass null for a descriptor as well as
  // spoil its contents.
  const MatrixDescriptor* result_ptr;
  const MatrixDescriptor* left_ptr;
  const MatrixDescriptor* right_ptr;
};

struct InvalidCase {
  const char* name;
  // The message must begin with this name and a colon, so a case fails if the fault is blamed on
  // another descriptor.
  const char* culprit;  // the descriptor the message must name
  const char* what;     // a phrase the message must contain
  // The change is applied after the pointers are set. It should introduce a single fault, because
  // only the first one found can be reported.
  void (*spoil)(Call& call);
};

class InvalidCallTest : public ::testing::TestWithParam<InvalidCase> {
 protected:
  GuardedArray result_ = guarded_matrix(4, 3, {1, 4});
  GuardedArray left_ = guarded_matrix(4, 2, {1, 4});
  GuardedArray right_ = guarded_matrix(2, 3, {1, 2});
};

// Turns a matrix descriptor into a vector over its first index, keeping step and first value. With
// first 1 and length 2, last becomes 2. The old bounds[1] stay in place but have no meaning at
// rank 1.
void make_vector(MatrixDescriptor& d, std::int64_t length) {
  d.type_code = binary32_type_code(1);
  d.bounds[0].last = d.bounds[0].first + length - 1;
}

TEST_P(InvalidCallTest, ThrowsNamingTheDescriptorAndLeavesTheResultUntouched) {
  const InvalidCase& p = GetParam();
  left_.fill(1);
  right_.fill(2);
  // The pointers start as null and are set afterwards because they refer to the descriptors inside
  // this same object.
  Call call{result_.d, left_.d, right_.d, nullptr, nullptr, nullptr};
  call.result_ptr = &call.result;
  call.left_ptr = &call.left;
  call.right_ptr = &call.right;
  p.spoil(call);
  // The snapshot holds the guards too, and it is taken before the call so that a write made ahead
  // of the rejection shows.
  const std::vector<float> result_before = result_.cells();

  // Only std::invalid_argument is caught. An exception of another type leaves the body and
  // GoogleTest reports it as a failure.
  try {
    general_product(call.result_ptr, call.left_ptr, call.right_ptr, 0, 0, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    const std::string message = e.what();
    // rfind with position 0 can match only at the start of the string, so this is a test for the
    // prefix.
    EXPECT_EQ(message.rfind(std::string(p.culprit) + ": ", 0), 0U) << message;
    EXPECT_NE(message.find(p.what), std::string::npos) << message;
  }
  EXPECT_TRUE(same_bits(result_.cells(), result_before)) << "the result or its guards changed";
}

// In the cases that change bounds or steps, the rest of the call still fits the 4×2 · 2×3 shape or
// is adapted to it. For example, result_columns_overlap sets the column step to 3 with 4 rows, so
// elements (4, 1) and (1, 2) share an address and nothing else is wrong.
INSTANTIATE_TEST_SUITE_P(InvalidCalls, InvalidCallTest,
                         ::testing::Values(
                             InvalidCase{"null_result_descriptor", "result", "null descriptor",
                                         [](Call& c) { c.result_ptr = nullptr; }},
                             InvalidCase{"null_left_descriptor", "left", "null descriptor",
                                         [](Call& c) { c.left_ptr = nullptr; }},
                             InvalidCase{"null_right_descriptor", "right", "null descriptor",
                                         [](Call& c) { c.right_ptr = nullptr; }},
                             InvalidCase{
                                 "result_rank_three", "result", "type code",
                                 [](Call& c) { c.result.type_code = binary32_type_code(3); }},
                             InvalidCase{
                                 "result_rank_zero", "result", "type code",
                                 [](Call& c) { c.result.type_code = binary32_type_code(0); }},
                             InvalidCase{"left_binary64", "left", "type code",
                                         [](Call& c) {
                                           // The arguments are the rank, the class and the element
                                           // size in bytes, so this is a matrix of 8-byte reals.
                                           c.left.type_code = make_type_code(2, type_class_real, 8);
                                         }},
                             InvalidCase{
                                 "right_integer_class", "right", "type code",
                                 [](Call& c) { c.right.type_code = make_type_code(2, 1, 4); }},
                             InvalidCase{
                                 "left_stray_high_bits", "left", "type code",
                                 [](Call& c) { c.left.type_code |= std::uint64_t{1} << 40U; }},
                             InvalidCase{"vector_times_vector", "right", "rank-2 left",
                                         [](Call& c) {
                                           // The lengths agree and the result has one element, so
                                           // the call is a well-formed inner product and only the
                                           // ranks can be the reason to reject it.
                                           make_vector(c.left, 2);
                                           make_vector(c.right, 2);
                                           make_vector(c.result, 1);
                                         }},
                             InvalidCase{"matrix_result_of_vector_product", "result", "rank 2",
                                         [](Call& c) { make_vector(c.left, 2); }},
                             InvalidCase{"vector_result_of_matrix_product", "result", "rank 1",
                                         [](Call& c) { make_vector(c.result, 4); }},
                             InvalidCase{"inner_extents_differ", "right", "3 rows",
                                         [](Call& c) { c.right.bounds[0].last = 3; }},
                             InvalidCase{"result_rows_differ", "result", "3x3",
                                         [](Call& c) { c.result.bounds[0].last = 3; }},
                             InvalidCase{"result_columns_differ", "result", "4x2",
                                         [](Call& c) { c.result.bounds[1].last = 2; }},
                             InvalidCase{"vector_length_differs_from_rows", "right", "rows",
                                         [](Call& c) {
                                           // The vector has 3 elements and the right operand 2
                                           // rows. The result gets length 3, matching the right
                                           // operand's columns, so only the inner extents
                                           // disagree.
                                           make_vector(c.left, 3);
                                           make_vector(c.result, 3);
                                         }},
                             InvalidCase{"vector_result_length_differs", "result", "3 elements",
                                         [](Call& c) {
                                           // The right operand becomes a vector of length k = 2,
                                           // which is valid. The product then has 4 elements, and
                                           // the result's 3 are the fault.
                                           make_vector(c.right, 2);
                                           make_vector(c.result, 3);
                                         }},
                             InvalidCase{"null_result_data", "result", "null data",
                                         [](Call& c) { c.result.data = nullptr; }},
                             InvalidCase{"null_left_data", "left", "null data",
                                         [](Call& c) { c.left.data = nullptr; }},
                             InvalidCase{"null_right_data", "right", "null data",
                                         [](Call& c) { c.right.data = nullptr; }},
                             InvalidCase{"left_last_below_first_minus_one", "left", "below first",
                                         [](Call& c) {
                                           // Bounds are {step, first, last}. With first 5, last 4
                                           // would be an empty index, so 3 is the nearest value
                                           // that is not allowed.
                                           c.left.bounds[0] = {1, 5, 3};
                                         }},
                             InvalidCase{"right_extent_overflows", "right", "overflow",
                                         [](Call& c) {
                                           // The extent would be 2^64, which a check that simply
                                           // subtracts the bounds in 64 bits would see as 0, an
                                           // empty array.
                                           c.right.bounds[1] = {2, int64_min, int64_max};
                                         }},
                             InvalidCase{"right_extent_one_past_max", "right", "overflow",
                                         [](Call& c) {
                                           // From 0 to the maximum there are 2^63 values, one more
                                           // than the type can hold, while last − first alone
                                           // still fits.
                                           c.right.bounds[0] = {1, 0, int64_max};
                                         }},
                             InvalidCase{"result_zero_row_step", "result", "zero step",
                                         [](Call& c) { c.result.bounds[0].step = 0; }},
                             InvalidCase{"result_zero_column_step", "result", "zero step",
                                         [](Call& c) { c.result.bounds[1].step = 0; }},
                             InvalidCase{"vector_result_zero_step", "result", "zero step",
                                         [](Call& c) {
                                           // The call is first made a valid A·x with 2 and 4
                                           // elements, so the zero step is the only fault left.
                                           make_vector(c.right, 2);
                                           make_vector(c.result, 4);
                                           c.result.bounds[0].step = 0;
                                         }},
                             InvalidCase{"result_columns_overlap", "result", "share an address",
                                         [](Call& c) { c.result.bounds[1].step = 3; }},
                             InvalidCase{
                                 "result_rows_overlap_row_major", "result", "share an address",
                                 [](Call& c) {
                                   // With row step 2 and column step 1, elements (1, 3) and (2, 1)
                                   // both lie 2 cells from the first one.
                                   c.result.bounds[0].step = 2;
                                   c.result.bounds[1].step = 1;
                                 }},
                             InvalidCase{
                                 "result_negative_steps_overlap", "result", "share an address",
                                 [](Call& c) {
                                   // Elements at 13 − i − 3j from the first cell: inside the block.
                                   c.result.index_bias += 5 + 13;
                                   // With index values from 1, the positions run from 9 down to 0,
                                   // so the array stays in its block and only the collision is
                                   // wrong: (4, 1) and (1, 2) both lie at 6.
                                   c.result.bounds[0].step = -1;
                                   c.result.bounds[1].step = -3;
                                 }},
                             InvalidCase{"result_equal_steps", "result", "share an address",
                                         [](Call& c) { c.result.bounds[0].step = 4; }},
                             InvalidCase{"result_huge_steps_collide", "result",
                                         "(i+3, j-1) share an address",
                                         [](Call& c) {
                                           // Three row steps equal one column step, 3·2^40. The
                                           // largest index values give 4·2^40 + 3·3·2^40 = 13·2^40
                                           // cells, which still fits, so the collision has to be
                                           // found by arithmetic on the steps and not reported as
                                           // an overflow.
                                           c.result.bounds[0].step = std::int64_t{1} << 40U;
                                           c.result.bounds[1].step = std::int64_t{3} << 40U;
                                         }},
                             InvalidCase{"left_index_bias_overflows", "left", "overflows",
                                         [](Call& c) { c.left.index_bias = int64_max / 2; }},
                             InvalidCase{
                                 "right_step_overflows", "right", "overflows",
                                 [](Call& c) { c.right.bounds[1].step = std::int64_t{1} << 61U; }},
                             InvalidCase{"result_first_overflows", "result", "overflows",
                                         [](Call& c) {
                                           // First and last move together, so the extent stays 4
                                           // and the shape still matches. The offset is near 2^62
                                           // elements, which fits in 64 bits, but at 4 bytes an
                                           // element it does not.
                                           c.result.bounds[0].first = int64_max / 2;
                                           c.result.bounds[0].last = int64_max / 2 + 3;
                                         }},
                             InvalidCase{"result_offset_sum_overflows", "result", "overflows",
                                         [](Call& c) {
                                           // In bytes the bias is 2^62 and the third column adds
                                           // 3·2^61. Each fits in a signed 64-bit integer, but
                                           // their sum, 5·2^61, passes 2^63, so checking the terms
                                           // one at a time would not be enough.
                                           c.result.index_bias = std::int64_t{1} << 60U;
                                           c.result.bounds[1].step = std::int64_t{1} << 59U;
                                         }},
                             InvalidCase{
                                 "left_addresses_wrap", "left", "wrap",
                                 [](Call& c) { c.left.index_bias = -(std::int64_t{1} << 61U); }}),
                         CaseName{});

// --- Result layouts: distinct elements, exactly -----------------------------

// Whether the elements i·s0 + j·s1 (0 ≤ i < e0, 0 ≤ j < e1) are distinct,
// found by listing them.
bool distinct_by_listing(std::int64_t e0, std::int64_t e1, std::int64_t s0, std::int64_t s1) {
  // Listing the offsets takes no number theory, so it is an independent judge of the rule by which
  // a result is accepted or rejected. It stores e0·e1 values, which is fine for the extents used
  // here.
  std::vector<std::int64_t> offsets;
  for (std::int64_t i = 0; i < e0; ++i)
    for (std::int64_t j = 0; j < e1; ++j) offsets.push_back(i * s0 + j * s1);
  // Sorting brings equal offsets next to each other, so a search of adjacent pairs finds any
  // repeat.
  std::sort(offsets.begin(), offsets.end());
  return std::adjacent_find(offsets.begin(), offsets.end()) == offsets.end();
}

struct ResultStepsCase {
  const char* name;
  std::int64_t m, k, n;
  // Steps may be negative, zero or larger than the array needs; distinct_by_listing decides
  // whether a case belongs with the accepted or the rejected ones.
  std::int64_t row_step, col_step;
  const char* message;  // the rejection's whole message; nullptr: accepted
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const ResultStepsCase& c, std::ostream* os) { *os << c.name; }

// The case's result, and column-major operands.
class ResultStepsTest : public ::testing::TestWithParam<ResultStepsCase> {
 protected:
  // The order of the members matters: they are initialised as declared, and the arrays below read
  // their extents and steps from p.
  const ResultStepsCase& p = GetParam();
  GuardedArray c = guarded_matrix(p.m, p.n, {p.row_step, p.col_step});
  GuardedArray a = guarded_matrix(p.m, p.k, {1, p.m});
  GuardedArray b = guarded_matrix(p.k, p.n, {1, p.k});
  // The index bias and first values are left out, since they shift all elements alike and cannot
  // make two of them meet.
  bool distinct() const { return distinct_by_listing(p.m, p.n, p.row_step, p.col_step); }
};

class AcceptedResultStepsTest : public ResultStepsTest {};

// Distinct elements are served however they interleave, by general_product
// and by the engine with every tile of every instruction set this CPU has.
TEST_P(AcceptedResultStepsTest, ComputedRightWithEveryTile) {
  // A case listed in the wrong suite stops here, before its failure could be taken for one of the
  // product.
  ASSERT_TRUE(distinct()) << "the case collides";
  // This also fills a and b, which the loop over the tiles uses again.
  expect_correct_product(c, a, b);
  for (const gemm::Isa* isa : gemm::all_isas()) {
    // Running a kernel whose instructions the CPU does not have would end the whole test program,
    // so such sets are skipped.
    if (!isa->supported()) continue;
    for (const gemm::TileKernel* tile : isa->tiles) {
      SCOPED_TRACE(tile->name);
      // Every tile gets a fresh result; a correct product left by the previous tile would hide one
      // that writes too little.
      GuardedArray engine_c = guarded_matrix(p.m, p.n, {p.row_step, p.col_step});
      // Passing the tile makes the plan use it in place of the engine's own choice, so tiles that
      // would not be chosen for this shape are run too.
      const gemm::Plan plan =
          gemm::plan_for(*isa, engine_c.view(), a.const_view(), b.const_view(), tile);
      gemm::run_plan(plan, *isa, engine_c.view(), a.const_view(), b.const_view());
      // The engine's result is checked within the error bound only, not bit for bit in a given
      // order.
      EXPECT_TRUE(test_support::matches_reference(p.m, p.n, p.k, a, b, engine_c));
      EXPECT_TRUE(untouched_outside(engine_c));
    }
  }
}

// With g the greatest common divisor of the steps, two elements first meet |col_step|/g rows and
// |row_step|/g columns apart, so the result is distinct when either extent is no larger than that
// distance. Steps 6 and 10 have g = 2 and give 5 rows and 3 columns, so 5×3 is accepted. For steps
// 7 and 9 the distance is 9 rows and 7 columns: 40×6 passes by its columns and 5×400 by its rows.
INSTANTIATE_TEST_SUITE_P(
    AcceptedResultSteps, AcceptedResultStepsTest,
    ::testing::Values(
        // Offsets 0, 3, 6, 5, 8, 11, 10, 13, 16.
        ResultStepsCase{"interleaved_3x3_steps_3_5", 3, 4, 3, 3, 5, nullptr},
        // Elements 5 rows or 3 columns apart would be the first to collide.
        ResultStepsCase{"edge_5x4_steps_3_5", 5, 4, 4, 3, 5, nullptr},
        ResultStepsCase{"edge_6x3_steps_3_5", 6, 4, 3, 3, 5, nullptr},
        ResultStepsCase{"row_step_larger_3x3_steps_5_3", 3, 4, 3, 5, 3, nullptr},
        ResultStepsCase{"rows_reversed_3x3", 3, 4, 3, -3, 5, nullptr},
        ResultStepsCase{"columns_reversed_3x3", 3, 4, 3, 3, -5, nullptr},
        ResultStepsCase{"both_reversed_3x3", 3, 4, 3, -3, -5, nullptr},
        ResultStepsCase{"gcd_2_5x3_steps_6_10", 5, 3, 3, 6, 10, nullptr},
        ResultStepsCase{"gcd_500_3x2_steps_1000_1500", 3, 2, 2, 1000, 1500, nullptr},
        ResultStepsCase{"gcd_500_2x3_steps_1500_minus_1000", 2, 3, 3, 1500, -1000, nullptr},
        ResultStepsCase{"one_row_equal_steps", 1, 3, 6, 4, 4, nullptr},
        ResultStepsCase{"one_column_zero_column_step", 6, 3, 1, 2, 0, nullptr},
        ResultStepsCase{"one_element_zero_steps", 1, 3, 1, 0, 0, nullptr},
        // Two rows, each filling the other's gaps.
        ResultStepsCase{"two_rows_2x40_steps_41_2", 2, 70, 40, 41, 2, nullptr},
        ResultStepsCase{"mixed_signs_40x30_steps_31_minus_3", 40, 20, 30, 31, -3, nullptr},
        // The blocked engine: several m and k blocks, a narrow C, several n
        // blocks, and the transposed orientation.
        ResultStepsCase{"blocks_150x200_steps_3_151", 150, 300, 200, 3, 151, nullptr},
        ResultStepsCase{"blocks_150x200_steps_3_minus_151", 150, 300, 200, 3, -151, nullptr},
        ResultStepsCase{"blocks_200x150_steps_151_3", 200, 300, 150, 151, 3, nullptr},
        ResultStepsCase{"narrow_40x6_steps_7_9", 40, 300, 6, 7, 9, nullptr},
        ResultStepsCase{"wide_5x400_steps_7_9", 5, 300, 400, 7, 9, nullptr}),
    CaseName{});

class RejectedResultStepsTest : public ResultStepsTest {};

// Colliding elements are rejected before anything is written, with a message
// that names two elements at one address.
TEST_P(RejectedResultStepsTest, RejectedNamingTwoCollidingElements) {
  // The listing must find a repeat, or the expected rejection would itself be wrong.
  ASSERT_FALSE(distinct()) << "the case is distinct";
  a.fill(1);
  b.fill(2);
  const std::vector<float> before = c.cells();
  try {
    general_product(&c.d, &a.d, &b.d, 0, 0, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The whole text is compared, so the steps, the extents, the distance and the example pair are
    // all fixed by the case.
    EXPECT_STREQ(e.what(), p.message);
  }
  EXPECT_TRUE(same_bits(c.cells(), before)) << "the result or its guards changed";
}

// The distance in a message is the steps divided by their greatest common divisor and exchanged: 6
// and 10 give 5 rows and 3 columns. Steps of equal sign need the column to go down as the row goes
// up, and steps of opposite sign need both to go up. The example starts at the lowest index values
// that leave room for the move: (1, 4) and (6, 1) with steps 3 and 5 both give 23.
INSTANTIATE_TEST_SUITE_P(
    RejectedResultSteps, RejectedResultStepsTest,
    ::testing::Values(
        // 5·3 = 3·5.
        ResultStepsCase{"steps_3_5_6x4", 6, 2, 4, 3, 5,
                        "result: steps 3 and 5 with extents 6x4 make elements (i, j) and "
                        "(i+5, j-3) share an address, e.g. (1, 4) and (6, 1)"},
        ResultStepsCase{"rows_reversed_6x4", 6, 2, 4, -3, 5,
                        "result: steps -3 and 5 with extents 6x4 make elements (i, j) and "
                        "(i+5, j+3) share an address, e.g. (1, 1) and (6, 4)"},
        ResultStepsCase{"columns_reversed_6x4", 6, 2, 4, 3, -5,
                        "result: steps 3 and -5 with extents 6x4 make elements (i, j) and "
                        "(i+5, j+3) share an address, e.g. (1, 1) and (6, 4)"},
        ResultStepsCase{"both_reversed_6x4", 6, 2, 4, -3, -5,
                        "result: steps -3 and -5 with extents 6x4 make elements (i, j) and "
                        "(i+5, j-3) share an address, e.g. (1, 4) and (6, 1)"},
        ResultStepsCase{"gcd_2_6x4_steps_6_10", 6, 2, 4, 6, 10,
                        "result: steps 6 and 10 with extents 6x4 make elements (i, j) and "
                        "(i+5, j-3) share an address, e.g. (1, 4) and (6, 1)"},
        ResultStepsCase{"gcd_500_4x3_steps_1000_1500", 4, 2, 3, 1000, 1500,
                        "result: steps 1000 and 1500 with extents 4x3 make elements (i, j) and "
                        "(i+3, j-2) share an address, e.g. (1, 3) and (4, 1)"},
        ResultStepsCase{"equal_steps_2x2", 2, 2, 2, 4, 4,
                        "result: steps 4 and 4 with extents 2x2 make elements (i, j) and "
                        "(i+1, j-1) share an address, e.g. (1, 2) and (2, 1)"},
        ResultStepsCase{"opposite_steps_2x2", 2, 2, 2, 4, -4,
                        "result: steps 4 and -4 with extents 2x2 make elements (i, j) and "
                        "(i+1, j+1) share an address, e.g. (1, 1) and (2, 2)"},
        ResultStepsCase{"one_step_divides_the_other_4x2", 4, 2, 2, 2, 6,
                        "result: steps 2 and 6 with extents 4x2 make elements (i, j) and "
                        "(i+3, j-1) share an address, e.g. (1, 2) and (4, 1)"},
        // Two rows more than blocks_150x200_steps_3_151 above; 151 rows are distinct.
        ResultStepsCase{"blocks_152x200_steps_3_151", 152, 2, 200, 3, 151,
                        "result: steps 3 and 151 with extents 152x200 make elements (i, j) and "
                        "(i+151, j-3) share an address, e.g. (1, 4) and (152, 1)"}),
    CaseName{});

// A colliding pair named by a rejection of the e0 × e1 result with steps s0
// and s1 (index values from 1): two elements of the array at one address.
::testing::AssertionResult names_a_colliding_pair(const std::string& message, std::int64_t e0,
                                                  std::int64_t e1, std::int64_t s0,
                                                  std::int64_t s1) {
  const std::size_t at = message.find("e.g. ");
  if (at == std::string::npos) return ::testing::AssertionFailure() << "no example pair";
  // The five characters of the search text are skipped, so reading starts at the first bracket.
  std::istringstream in(message.substr(at + 5));
  std::int64_t i[2] = {};
  std::int64_t j[2] = {};
  std::string and_word;
  char open = 0;
  char comma = 0;
  char close = 0;
  // The expected form is "(1, 4) and (6, 1)". The >> operator skips spaces, and the word between
  // the pairs is read only before the second one.
  for (int e = 0; e < 2; ++e) {
    if (e == 1) in >> and_word;
    in >> open >> i[e] >> comma >> j[e] >> close;
    // The stream is tested together with the punctuation, so a missing number and a wrong
    // separator are both reported here and not as a wrong pair.
    if (!in || open != '(' || comma != ',' || close != ')')
      return ::testing::AssertionFailure() << "unreadable example pair";
  }
  for (int e = 0; e < 2; ++e)
    if (i[e] < 1 || i[e] > e0 || j[e] < 1 || j[e] > e1)
      return ::testing::AssertionFailure() << "example element outside the array";
  // Without this check a message that names the same element twice would pass the address
  // comparison below.
  if (i[0] == i[1] && j[0] == j[1]) return ::testing::AssertionFailure() << "one element twice";
  // The bias is the same for both elements and drops out, so comparing i·s0 + j·s1 is enough.
  if (i[0] * s0 + j[0] * s1 != i[1] * s0 + j[1] * s1)
    return ::testing::AssertionFailure() << "the example elements lie apart";
  return ::testing::AssertionSuccess();
}

// Every result with extents up to 5 and steps −6..6: served exactly when its
// elements are distinct, and then right; otherwise the message gives a zero
// step on an index of extent > 1, or two elements that do collide.
TEST(ResultStepsSweep, AcceptedExactlyWhenListingFindsNoRepeat) {
  // The ranges give 5·5·13·13 = 4225 layouts, including zero steps, equal steps and extents of 1.
  for (std::int64_t e0 = 1; e0 <= 5; ++e0)
    for (std::int64_t e1 = 1; e1 <= 5; ++e1)
      for (std::int64_t s0 = -6; s0 <= 6; ++s0)
        for (std::int64_t s1 = -6; s1 <= 6; ++s1) {
          SCOPED_TRACE(std::to_string(e0) + "x" + std::to_string(e1) + " steps " +
                       std::to_string(s0) + ", " + std::to_string(s1));
          GuardedArray c = guarded_matrix(e0, e1, {s0, s1});
          GuardedArray a = guarded_matrix(e0, 3, {1, e0});
          // The row step stays 3 for every e1, so with 4 or 5 columns element (0, 3) of b is also
          // (1, 0). Operands may share addresses, so this must not affect the outcome.
          GuardedArray b = guarded_matrix(3, e1, {3, 1});
          a.fill(3);
          b.fill(4);
          // The verdict is reached before the call and without it, and both branches below are
          // held against it.
          const bool distinct = distinct_by_listing(e0, e1, s0, s1);
          try {
            general_product(&c.d, &a.d, &b.d, 0, 0, nullptr);
            // This line is reached only when the call returned, so a layout with a repeat must not
            // get here. ASSERT ends the sweep at the first failure, which keeps one mistake from
            // being reported thousands of times.
            ASSERT_TRUE(distinct) << "colliding elements accepted";
            ASSERT_TRUE(product_is_correct(c.d, a.d, b.d));
            ASSERT_TRUE(untouched_outside(c));
          } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            ASSERT_FALSE(distinct) << message;
            // A rejection has two permitted forms, and the text decides which rule it is held to.
            const bool zero_step = message.find("zero step") != std::string::npos;
            if (zero_step) {
              // A zero step is a fault only on an index with more than one value; with extent 1 it
              // must not be given as the reason.
              ASSERT_TRUE((s0 == 0 && e0 > 1) || (s1 == 0 && e1 > 1)) << message;
            } else {
              ASSERT_TRUE(names_a_colliding_pair(message, e0, e1, s0, s1)) << message;
            }
          }
        }
}

// --- Address ranges used for the overlap decision ---------------------------

// Two arrays in one 64-cell buffer, placed by a first-element cell and steps.
struct RangeCase {
  const char* name;
  // The first values in the cases are 0, so this is the cell of element (0, 0), which for negative
  // steps is the highest cell and not the lowest.
  std::int64_t x_cell;
  Index x_rows, x_cols;
  std::int64_t y_cell;
  Index y_rows, y_cols;
  bool meet;
};

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

// One element in common must count as overlap, and arrays that merely touch
// must not: the first leads to a wrong product, the second to a needless copy.
TEST_P(RangeTest, RangesMeetExactlyWhenTheirBytesDo) {
  const RangeCase& p = GetParam();
  std::vector<float> cells(64, 0.0F);
  const MatrixDescriptor x = describe(cells.data() + p.x_cell, 0, 2, p.x_rows, p.x_cols);
  const MatrixDescriptor y = describe(cells.data() + p.y_cell, 0, 2, p.y_rows, p.y_cols);
  const descriptor::DecodedArray dx = descriptor::decode(&x, "x");
  const descriptor::DecodedArray dy = descriptor::decode(&y, "y");
  EXPECT_EQ(descriptor::ranges_meet(dx, dy), p.meet);
  // The question is symmetric, so the answer must not depend on which array comes first.
  EXPECT_EQ(descriptor::ranges_meet(dy, dx), p.meet);
}

// In the first case x fills cells 0 to 11 and y starts at 12; moving y to 11 makes one cell
// common. The interleaved rows use even and odd cells and share no element, yet they are expected
// to meet, because the ranges run from the lowest to the highest byte without regard to gaps. An
// empty array meets nothing, even when its cell lies inside the other.
INSTANTIATE_TEST_SUITE_P(
    Ranges, RangeTest,
    ::testing::Values(
        RangeCase{"adjacent", 0, {1, 0, 4}, {4, 0, 3}, 12, {1, 0, 4}, {4, 0, 3}, false},
        RangeCase{"one_shared_element", 0, {1, 0, 4}, {4, 0, 3}, 11, {1, 0, 4}, {4, 0, 3}, true},
        // x's first element is its highest: cells 0..11 from 11.
        RangeCase{"reversed_adjacent", 11, {-1, 0, 4}, {-4, 0, 3}, 12, {1, 0, 2}, {2, 0, 2}, false},
        RangeCase{"reversed_sharing_its_first",
                  11,
                  {-1, 0, 4},
                  {-4, 0, 3},
                  8,
                  {1, 0, 4},
                  {4, 0, 1},
                  true},
        RangeCase{"interleaved_rows", 0, {2, 0, 3}, {6, 0, 3}, 1, {2, 0, 3}, {6, 0, 3}, true},
        RangeCase{
            "empty_inside_the_other", 0, {1, 0, 8}, {8, 0, 4}, 4, {1, 0, 0}, {1, 0, 3}, false}),
    CaseName{});

TEST(DecodeTest, AddressRangeCoversFirstToLastByteWhateverTheStepSigns) {
  std::vector<float> cells(32, 0.0F);
  // Rows reversed, columns forward: the 4×3 array fills cells 5..16, with
  // element (first1, first2) = (2, −1) at cell 8.
  const MatrixDescriptor d = describe(cells.data(), 8 + 2 + 4 * 1, 2, {-1, 2, 4}, {4, -1, 3});
  // The bias of 14 gives the first element 14 + 2·(−1) + (−1)·4 = 8. Three rows back from there is
  // cell 5 and two columns on is cell 16.
  const descriptor::DecodedArray x = descriptor::decode(&d, "x");
  const auto address = [&](std::size_t cell) {
    return reinterpret_cast<std::uint64_t>(cells.data() + cell);
  };
  // The first element is the one at the first index values, here neither the lowest nor the
  // highest cell of the array.
  EXPECT_EQ(x.first, cells.data() + 8);
  EXPECT_EQ(x.lowest_byte, address(5));
  // The highest byte belongs to the array, so it is the last of the four bytes of cell 16 and not
  // the address after them.
  EXPECT_EQ(x.highest_byte, address(16) + sizeof(float) - 1);
}

// --- External routine and reproducibility -----------------------------------

TEST(GeneralProductTest, NeverCallsTheExternalRoutine) {
  // The routine itself records the failure, so the test needs no counter and fails wherever the
  // call happens.
  const ExternalProduct must_not_run = [] { ADD_FAILURE() << "the external routine was called"; };
  // The limits take in both ends, 0 and the largest value, so no setting of it may cause the
  // routine to be used.
  for (const std::int32_t limit : {0, 1, std::numeric_limits<std::int32_t>::max()}) {
    GuardedArray c = guarded_matrix(6, 5, {1, 6});
    GuardedArray a = guarded_matrix(6, 4, {1, 6});
    GuardedArray b = guarded_matrix(4, 5, {1, 4});
    a.fill(1);
    b.fill(2);
    // Unlike the other calls in these tests, this one passes 1 and a real routine where they pass
    // 0 and null, and the product must still be right.
    general_product(&c.d, &a.d, &b.d, 1, limit, must_not_run);
    EXPECT_TRUE(product_is_correct(c.d, a.d, b.d)) << "external_limit " << limit;
  }
}

// The same call gives the same bits every time, whatever the result held.
TEST(GeneralProductTest, RepeatedCallsGiveIdenticalBits) {
  GuardedArray a = guarded_matrix(45, 70, {70, 1});
  GuardedArray b = guarded_matrix(70, 33, {1, 72});
  a.fill(8);
  b.fill(9);
  // Reversed rows and a column step of 1024 leave large gaps, which are part of the buffers
  // compared below.
  GuardedArray first = guarded_matrix(45, 33, {-1, 1024});
  general_product(&first.d, &a.d, &b.d, 0, 0, nullptr);
  ASSERT_TRUE(product_is_correct(first.d, a.d, b.d));
  // With 0 the result stays as constructed, and with 99 it is filled first. Equal bits in both
  // runs show that old contents do not enter the sums.
  for (const std::uint32_t prefill : {0U, 99U}) {
    GuardedArray again = guarded_matrix(45, 33, {-1, 1024});
    if (prefill != 0) again.fill(prefill);
    general_product(&again.d, &a.d, &b.d, 0, 0, nullptr);
    // Comparing with the first run, which was checked above, tests repetition alone; the whole
    // buffers must agree, not just the elements.
    EXPECT_TRUE(same_bits(again.cells(), first.cells()));
  }
}

}  // namespace
}  // namespace matbench
