// Decoding and validation of MatrixDescriptor records for general_product().
//
// Everything here is a pure function of the descriptors: nothing is written
// and no element is read. A descriptor that cannot be served raises
// std::invalid_argument with the message "<name>: <what is wrong>", where
// <name> is the role the caller gave it ("result", "left" or "right").
#pragma once

#include <cstdint>
#include <string>

#include "kernels/gemm/engine/matrix_view.hpp"
#include "kernels/matrix_descriptor.hpp"

namespace matbench::descriptor {

// One described binary32 array, checked and reduced to what the product needs.
//
// extent[r] and step[r] describe index r (r < rank); a rank-1 array has
// extent[1] == 1. A step on an index of extent 1 is never used and is stored
// as 1, so no caller sees an extreme step it does not need. An empty array
// (some extent 0) keeps first == nullptr and compact steps, and its address
// range is meaningless: no element of it is ever addressed.
struct DecodedArray {
  const char* name;
  std::uint64_t rank;
  std::int64_t extent[2];
  std::int64_t step[2];
  // The element at the first index values, e.g. (first1, first2).
  float* first;
  // Those first index values, bounds[r].first (0 for an index the rank does
  // not use), for messages that name an element.
  std::int64_t first_index[2];
  // Lowest and highest byte address (inclusive) of any element; only
  // meaningful when the array is not empty.
  std::uint64_t lowest_byte;
  std::uint64_t highest_byte;

  bool empty() const { return extent[0] == 0 || extent[1] == 0; }
};

// Checks one descriptor on its own and decodes it. Rejects: a null
// descriptor; a type code other than binary32 of rank 1 or 2; bounds with
// last < first − 1 or whose extent overflows; null data on an array with an
// element; element addresses whose arithmetic, done in bytes, overflows 64
// bits or wraps around the address space. The bounds of an index the rank
// does not use are ignored, and so are index_bias and the steps of an empty
// array, which never address anything.
DecodedArray decode(const MatrixDescriptor* d, const char* name);

// Checks that result = left · right is a supported product: the rank
// combination (2·2→2, 1·2→1, 2·1→1), conforming extents, and a result whose
// elements lie at distinct addresses. That is exact: elements i·s₀ + j·s₁
// (0 ≤ i < e₀, 0 ≤ j < e₁) are distinct unless a zero step lies on an index
// of extent > 1, or, with g = gcd(|s₀|, |s₁|), both |s₁|/g < e₀ and
// |s₀|/g < e₁; interleaved layouts such as steps 3 and 5 on a 3×3 result are
// accepted. A rejection names two elements that share an address.
// Operands may repeat addresses: a zero step on an operand is a broadcast.
void check_product(const DecodedArray& result, const DecodedArray& left, const DecodedArray& right);

// Whether two non-empty arrays' byte ranges [lowest, highest] meet. This is
// conservative: interleaved arrays that share no element still meet.
bool ranges_meet(const DecodedArray& x, const DecodedArray& y);

// The product's matrix view of a decoded array. A rank-1 array becomes a
// single row (as_row) or a single column; the flag is ignored for rank 2.
gemm::MatrixView as_view(const DecodedArray& x, bool as_row);
gemm::ConstMatrixView as_const_view(const DecodedArray& x, bool as_row);

// "<name>: <what>" as the std::invalid_argument every check raises.
[[noreturn]] void reject(const char* name, const std::string& what);

}  // namespace matbench::descriptor
