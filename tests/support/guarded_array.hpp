// One strided binary32 array alone in a buffer, for tests that must see
// every stray write: guard cells before and after it, and a marker NaN in
// every cell that is not one of its elements (gaps between elements, padded
// columns, interleaved layouts, the guards). The elements hold the marker too
// until they are filled, so an element that is never written, or written from
// its old contents, also shows.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/gemm/engine/matrix_view.hpp"
#include "kernels/matrix_descriptor.hpp"
#include "tests/support/descriptors.hpp"

namespace matbench::test_support {

inline constexpr std::uint32_t marker_bits = 0x7fc0dea1U;
inline const float marker = std::bit_cast<float>(marker_bits);

inline bool is_marker(float x) { return std::bit_cast<std::uint32_t>(x) == marker_bits; }

// Reproducible values in [−1, 1) with 24 significant bits.
class ValueStream {
 public:
  explicit ValueStream(std::uint32_t seed) : state_(seed) {}
  float next() {
    state_ = state_ * 1664525U + 1013904223U;
    return static_cast<float>(static_cast<std::int32_t>(state_ >> 8U) - (1 << 23)) /
           static_cast<float>(1 << 23);
  }

 private:
  std::uint32_t state_;
};

// The array is given as a descriptor would give it: rank 1 or 2, and for each
// index its step (any sign, zero included), first index value and extent.
// Element (i, j) counted from 0 is the one at index values (first₀ + i,
// first₁ + j). The leading guard starts on a 4 KiB page and the lowest
// element lies `offset` cells past it, so that the offset fixes where the
// array lies in its lines and pages.
class GuardedArray {
 public:
  // Each guard has this many cells, and one step of the array's longest step
  // more, so that a write a row or a column past either end lands in one.
  static constexpr std::int64_t min_guard = 16;

  GuardedArray(std::uint64_t rank, Index i0, Index i1 = {1, 1, 1}, std::int64_t offset = 0)
      : rank_(rank), index_{i0, rank == 2 ? i1 : Index{1, 0, 1}} {
    // Cell offsets of the lowest and highest element from element (0, 0).
    std::int64_t low = 0;
    std::int64_t high = 0;
    std::int64_t guard = min_guard;
    for (const Index& x : index_) {
      const std::int64_t reach = x.extent > 1 ? (x.extent - 1) * x.step : 0;
      low += std::min<std::int64_t>(reach, 0);
      high += std::max<std::int64_t>(reach, 0);
      if (x.extent > 1) guard = std::max(guard, min_guard + (x.step < 0 ? -x.step : x.step));
    }
    constexpr std::size_t kPageBytes = 4096;
    constexpr auto kPageCells = static_cast<std::int64_t>(kPageBytes / sizeof(float));
    size_ = offset + high - low + 1 + 2 * guard;
    cells_.assign(static_cast<std::size_t>(size_ + kPageCells), marker);
    const auto address = reinterpret_cast<std::uintptr_t>(cells_.data());
    start_ =
        static_cast<std::int64_t>((kPageBytes - address % kPageBytes) % kPageBytes / sizeof(float));
    origin_ = start_ + guard + offset - low;
    std::int64_t bias = origin_ - index_[0].first * index_[0].step;
    if (rank == 2) bias -= index_[1].first * index_[1].step;
    d = describe(cells_.data(), bias, rank, i0, i1);
  }

  GuardedArray(const GuardedArray&) = delete;
  GuardedArray& operator=(const GuardedArray&) = delete;
  // A moved vector keeps its storage, so d stays valid.
  GuardedArray(GuardedArray&&) = default;
  GuardedArray& operator=(GuardedArray&&) = default;
  ~GuardedArray() = default;

  std::uint64_t rank() const { return rank_; }
  std::int64_t rows() const { return index_[0].extent; }
  std::int64_t cols() const { return index_[1].extent; }

  // Element (i, j) counted from 0; a rank-1 array has j = 0 only.
  float& operator()(std::int64_t i, std::int64_t j = 0) { return cells_[cell(i, j)]; }
  float operator()(std::int64_t i, std::int64_t j = 0) const { return cells_[cell(i, j)]; }

  // The elements as the product engine sees a matrix (a rank-1 array as a
  // column).
  gemm::MatrixView view() {
    return {cells_.data() + origin_, rows(), cols(), index_[0].step, index_[1].step};
  }
  gemm::ConstMatrixView const_view() const {
    return {cells_.data() + origin_, rows(), cols(), index_[0].step, index_[1].step};
  }

  // Every element, column by column, from a ValueStream.
  void fill(std::uint32_t seed) {
    ValueStream values(seed);
    for (std::int64_t j = 0; j < cols(); ++j)
      for (std::int64_t i = 0; i < rows(); ++i) (*this)(i, j) = values.next();
  }
  // Every element from rows() × cols() values in column-major order.
  void fill(const std::vector<float>& column_major) {
    for (std::int64_t j = 0; j < cols(); ++j)
      for (std::int64_t i = 0; i < rows(); ++i)
        (*this)(i, j) = column_major[static_cast<std::size_t>(i + j * rows())];
  }

  // The cells that are not elements and no longer hold the marker: their
  // number, and the first of them (−1 if none).
  std::int64_t touched_outside() const { return scan_outside().count; }
  std::int64_t first_touched_outside() const { return scan_outside().first; }

  // A copy of the whole array, guards included, from the leading guard's
  // first cell, for before-and-after comparisons.
  std::vector<float> cells() const {
    return {cells_.begin() + start_, cells_.begin() + start_ + size_};
  }

  // The array's descriptor, into cells(). A test may spoil it; the array's
  // own geometry, which fill() and the checks use, stays as it was built.
  MatrixDescriptor d{};

 private:
  struct Scan {
    std::int64_t count = 0;
    std::int64_t first = -1;
  };

  std::size_t cell(std::int64_t i, std::int64_t j) const {
    return static_cast<std::size_t>(origin_ + i * index_[0].step + j * index_[1].step);
  }

  Scan scan_outside() const {
    std::vector<bool> is_element(cells_.size(), false);
    for (std::int64_t j = 0; j < cols(); ++j)
      for (std::int64_t i = 0; i < rows(); ++i) is_element[cell(i, j)] = true;
    Scan scan;
    for (std::size_t c = 0; c < cells_.size(); ++c) {
      if (is_element[c] || is_marker(cells_[c])) continue;
      if (scan.count++ == 0) scan.first = static_cast<std::int64_t>(c);
    }
    return scan;
  }

  std::uint64_t rank_;
  Index index_[2];
  std::vector<float> cells_;
  std::int64_t start_ = 0;  // the leading guard's first cell, on a page
  std::int64_t size_ = 0;   // cells from there to the trailing guard's last
  std::int64_t origin_ = 0;
};

// The steps and first index values of a matrix.
struct MatrixLayout {
  std::int64_t row_step;
  std::int64_t col_step;
  std::int64_t first_row = 1;
  std::int64_t first_col = 1;
};

inline GuardedArray guarded_matrix(std::int64_t rows, std::int64_t cols, const MatrixLayout& layout,
                                   std::int64_t offset = 0) {
  return GuardedArray(2, {layout.row_step, layout.first_row, rows},
                      {layout.col_step, layout.first_col, cols}, offset);
}

}  // namespace matbench::test_support
