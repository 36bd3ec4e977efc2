// general_product: a binary32 matrix product on descriptor records.
//
// Shapes. left · right → result, each described by a MatrixDescriptor:
//   rank 2 · rank 2 → rank 2   (m×k · k×n → m×n)
//   rank 1 · rank 2 → rank 1   (k · k×n → n)
//   rank 2 · rank 1 → rank 1   (m×k · k → m)
// The element type is binary32 only: type_code must be binary32_type_code(rank).
// The extent of an index is last − first + 1 and may be 0: k = 0 makes every
// result element 0, and m = 0 or n = 0 writes nothing. last < first − 1 is
// not an empty index but invalid bounds, and is rejected. A rank-1
// descriptor's bounds[1] is never read.
//
// Layout. Element (i, j) lies at data + index_bias + i·bounds[0].step +
// j·bounds[1].step (rank 1: the first index only). Steps may be any non-zero
// values: column-major, row-major (a transposed view), negative (reversed),
// or larger than the extent (sub-blocks, every other row, padded columns).
// An operand may also have a zero step, which repeats one row or column
// (a broadcast); the result may have one only on an index of extent 1. The
// step of an index of extent 1 moves no element, though first·step still
// enters the address checks below; the data, index_bias and steps of an
// array with no elements are not used at all (null data is fine there).
//
// Validation. Every check is made before any element is written. A call that
// cannot be served throws std::invalid_argument with the message
// "<descriptor>: <what is wrong>", the descriptor being "result", "left" or
// "right", and leaves the result untouched: a null descriptor; null data on
// an array with elements; a rank or type code other than above, or a rank
// combination not listed; shapes that do not conform; a result two of whose
// elements share an address; index_bias, bounds or steps whose address
// arithmetic, done in bytes, overflows 64 bits or wraps around the address
// space. Result elements (i, j) and (i + di, j + dj) share an address when
// di·s₀ + dj·s₁ = 0 (s₀, s₁ the steps, e₀, e₁ the extents): that happens
// exactly when a zero step lies on an index of extent > 1, or when both
// extents exceed 1 and, with g = gcd(|s₀|, |s₁|), |s₁|/g < e₀ and
// |s₀|/g < e₁. Every other layout is served, interleaved ones included (a
// 3×3 result with steps 3 and 5); a rejection names two colliding elements.
//
// Results. Each result element is a binary32 sum of its k products, formed
// in a blocked order, with fused multiply-add where the CPU has it (AVX2 +
// FMA or AVX-512F; the portable SSE2 kernels multiply and add); the same call gives
// bit-identical results run after run on the same CPU. The old contents of the
// result are never read. No term is skipped, so NaN and infinity in the
// operands propagate as IEEE arithmetic says.
//
// Overlap. The result may share memory with left or right: the product is as
// if both operands were read completely before any result element is written.
// The test is by address range: an operand whose range [lowest, highest byte]
// meets the result's is copied whole into a compact buffer first, even when
// the two only interleave and share no element.
//
// External routine. This implementation computes every product itself:
// use_external, external_limit and external_routine are accepted and ignored,
// and external_routine is never called.
//
// Memory. The packing buffers take at most 5 MiB per call and are released
// before return; vectors with a non-unit step are worked through a few KiB at
// a time on the stack. Only a result that overlaps an operand costs more:
// that operand is copied first. When memory for these cannot be had, the call
// throws std::bad_alloc before writing any result element.
#pragma once

#include <cstdint>

#include "kernels/matrix_descriptor.hpp"

namespace matbench {

// An external matrix-multiply routine the caller may offer; never called here.
using ExternalProduct = void (*)();

void general_product(const MatrixDescriptor* result, const MatrixDescriptor* left,
                     const MatrixDescriptor* right, std::int32_t use_external,
                     std::int32_t external_limit, ExternalProduct external_routine);

}  // namespace matbench
