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
// Results. m × n is the result's shape and k the extent of the summed index
// (a rank-1 left is a 1 × k row, a rank-1 right a k × 1 column). Every
// element is formed in one of two orders of summation, which the call's
// shape and steps choose and nothing else does (not the CPU, its instruction
// set or caches, nor the engine's tiles and block sizes), so the same call
// gives the same bits on every x86-64 CPU:
//   chain order: s ← +0, then s ← fma(left(i, p), right(p, j), s) for p
//     ascending, each a binary32 fused multiply-add rounded once;
//   dot order: k cut into blocks of 1024 terms from the first; in each
//     block, term p goes to partial sum p mod 16, each a chain as above from
//     +0, and the 16 partial sums s₀…s₁₅ are added as a fixed tree: sᵢ + sᵢ₊₈
//     for i < 8, then those i and i + 4, then i and i + 2, then the last two;
//     the blocks' results are added in ascending order.
// The dot order serves a result of one column (n = 1) whose left has step +1
// along k and, unless m = 1, a row step other than ±1; and a result of one
// row and several columns (m = 1 < n) whose right has step +1 along k and a
// column step other than ±1. A step of an index of extent 1 counts as 1.
// Every other call gets the chain order. On a CPU without FMA the portable
// kernels emulate each fused multiply-add exactly, and so give the same bits,
// many times slower. A NaN result is a
// NaN with unspecified payload. The old contents of the result are never
// read; no term is skipped, so NaN and infinity in the operands propagate as
// IEEE arithmetic says.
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
// Memory. The packing buffers take at most 5 MiB per call. Each thread keeps
// its buffer for its next call (a large block handed back to the OS would
// cost the next call a page fault per page again) and frees it when it ends;
// vectors with a non-unit step are worked through a few KiB at a time on the
// stack. Only a result that overlaps an operand costs more:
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
