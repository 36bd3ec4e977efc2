// The record by which a matrix is handed to general_product().
#pragma once

#include <cstddef>
#include <cstdint>

namespace matbench {

// One index of a described array: the step in elements between neighbours
// along that index, and its first and last value (inclusive).
struct DimensionBounds {
  std::int64_t step;
  std::int64_t first;
  std::int64_t last;
};

// An array of up to two indices. Element (i) or (i, j) lies at
//   data + index_bias + i·bounds[0].step [+ j·bounds[1].step]
// elements from data, for i in bounds[0].first..last, j in bounds[1].first..last.
// bounds[0] describes the first index (rows), bounds[1] the second (columns).
struct MatrixDescriptor {
  void* data;
  std::int64_t index_bias;
  std::uint64_t type_code;
  DimensionBounds bounds[2];
};

// clang-format off
static_assert(sizeof(MatrixDescriptor) == 72);
static_assert(offsetof(MatrixDescriptor, data)       ==  0);
static_assert(offsetof(MatrixDescriptor, index_bias) ==  8);
static_assert(offsetof(MatrixDescriptor, type_code)  == 16);
static_assert(offsetof(MatrixDescriptor, bounds)     == 24);
static_assert(sizeof(DimensionBounds)                == 24);
static_assert(offsetof(DimensionBounds, step)        ==  0);
static_assert(offsetof(DimensionBounds, first)       ==  8);
static_assert(offsetof(DimensionBounds, last)        == 16);
// clang-format on

// Element type classes carried in type_code.
inline constexpr std::uint64_t type_class_real = 3;

// type_code packs the rank in bits 0–2, the type class in bits 3–5 and the
// element size in bytes from bit 6 up.
constexpr std::uint64_t make_type_code(std::uint64_t rank, std::uint64_t type_class,
                                       std::uint64_t element_bytes) {
  return element_bytes << 6U | type_class << 3U | rank;
}
constexpr std::uint64_t type_code_rank(std::uint64_t code) { return code & 7U; }

// A binary32 array of the given rank: 282 for a matrix, 281 for a vector.
constexpr std::uint64_t binary32_type_code(std::uint64_t rank) {
  return make_type_code(rank, type_class_real, sizeof(float));
}
static_assert(binary32_type_code(2) == 282);

}  // namespace matbench
