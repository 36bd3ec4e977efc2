#include "kernels/gemm/general_product.hpp"

#include <cstddef>
#include <new>
#include <vector>

#include "kernels/gemm/descriptor.hpp"
#include "kernels/gemm/engine/sgemm.hpp"
#include "kernels/gemm/general_product_isa.hpp"
#include "kernels/gemm/isa/registry.hpp"

namespace matbench {

namespace {

// A compact copy of an operand, for when the result overlaps it: column-major,
// or row-major with rows_contiguous. An index with step 0 (a broadcast) keeps
// step 0 and one copied element, so the copy is never larger than the
// distinct elements the view can reach.
gemm::ConstMatrixView copy_operand(gemm::ConstMatrixView v, bool rows_contiguous,
                                   std::vector<float>& storage) {
  const std::int64_t rows = v.row_step == 0 ? 1 : v.rows;
  const std::int64_t cols = v.col_step == 0 ? 1 : v.cols;
  std::int64_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count) ||
      static_cast<std::uint64_t>(count) > storage.max_size())
    throw std::bad_alloc();
  storage.resize(static_cast<std::size_t>(count));
  const std::int64_t row_step = rows_contiguous ? cols : 1;
  const std::int64_t col_step = rows_contiguous ? 1 : rows;
  for (std::int64_t j = 0; j < cols; ++j) {
    for (std::int64_t i = 0; i < rows; ++i) {
      storage[static_cast<std::size_t>(i * row_step + j * col_step)] = v(i, j);
    }
  }
  return {storage.data(), v.rows, v.cols, v.row_step == 0 ? 0 : row_step,
          v.col_step == 0 ? 0 : col_step};
}

}  // namespace

void general_product_with_isa(const gemm::Isa& isa, const MatrixDescriptor* result,
                              const MatrixDescriptor* left, const MatrixDescriptor* right) {
  // Every check comes before the first write, so a rejected call leaves the
  // result as it was.
  const descriptor::DecodedArray c = descriptor::decode(result, "result");
  const descriptor::DecodedArray x = descriptor::decode(left, "left");
  const descriptor::DecodedArray y = descriptor::decode(right, "right");
  descriptor::check_product(c, x, y);
  if (c.empty()) return;

  // A rank-1 left is a row vector and makes the result a row; a rank-1 right
  // is a column vector and makes the result a column.
  const bool row_result = x.rank == 1;
  const gemm::MatrixView out = descriptor::as_view(c, row_result);
  gemm::ConstMatrixView a = descriptor::as_const_view(x, true);
  gemm::ConstMatrixView b = descriptor::as_const_view(y, false);

  // The engine needs a result that shares no memory with its operands. An
  // operand whose address range meets the result's is read in full into a
  // copy first, which gives "both operands read before any result element is
  // written" at the cost of that copy.
  const bool copy_left = descriptor::ranges_meet(c, x);
  const bool copy_right = descriptor::ranges_meet(c, y);
  if (!copy_left && !copy_right) {
    // The engine derives the same order of summation from these views.
    gemm::sgemm(out, a, b, isa);
    return;
  }
  // The order of summation belongs to the call as given, copies or not. The
  // dot order reads its matrix along k, so a copy of A keeps k contiguous for
  // it (B's column-major copy does).
  const gemm::SummationOrder order = gemm::summation_order(gemm::layout_of(out, a, b));
  std::vector<float> left_copy;
  std::vector<float> right_copy;
  if (copy_left) a = copy_operand(a, order == gemm::SummationOrder::dot, left_copy);
  if (copy_right) b = copy_operand(b, false, right_copy);
  gemm::sgemm(out, a, b, isa, order);
}

void general_product(const MatrixDescriptor* result, const MatrixDescriptor* left,
                     const MatrixDescriptor* right, std::int32_t /*use_external*/,
                     std::int32_t /*external_limit*/, ExternalProduct /*external_routine*/) {
  general_product_with_isa(gemm::best_isa(), result, left, right);
}

}  // namespace matbench
