#include "kernels/gemm/descriptor.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace matbench::descriptor {

namespace {

constexpr std::int64_t element_bytes = sizeof(float);
// Addresses are handled as 64-bit unsigned integers.
static_assert(sizeof(void*) == sizeof(std::uint64_t));

std::string index_name(std::size_t r) { return "index " + std::to_string(r + 1); }

// last − first + 1, rejecting bounds that describe a negative extent or
// whose extent does not fit 64 bits.
std::int64_t extent_of(const DimensionBounds& b, const char* name, std::size_t r) {
  std::int64_t span = 0;
  if (__builtin_sub_overflow(b.last, b.first, &span) || span == INT64_MAX)
    reject(name, index_name(r) + " bounds overflow 64 bits (first " + std::to_string(b.first) +
                     ", last " + std::to_string(b.last) + ")");
  if (span < -1)
    reject(name, index_name(r) + " has last " + std::to_string(b.last) + " below first " +
                     std::to_string(b.first) + " - 1");
  return span + 1;
}

[[noreturn]] void reject_overflow(const char* name) {
  reject(name, "element address arithmetic overflows 64 bits");
}

std::int64_t checked_mul(std::int64_t x, std::int64_t y, const char* name) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(x, y, &out)) reject_overflow(name);
  return out;
}

std::int64_t checked_add(std::int64_t x, std::int64_t y, const char* name) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(x, y, &out)) reject_overflow(name);
  return out;
}

// base + offset as an address, rejecting a sum that leaves 0..2⁶⁴−1.
std::uint64_t offset_address(std::uint64_t base, std::int64_t offset, const char* name) {
  std::uint64_t out = 0;
  bool wraps = false;
  if (offset >= 0) {
    wraps = __builtin_add_overflow(base, static_cast<std::uint64_t>(offset), &out);
  } else {
    // −offset as unsigned, exact even for INT64_MIN.
    const std::uint64_t magnitude = static_cast<std::uint64_t>(-(offset + 1)) + 1U;
    wraps = __builtin_sub_overflow(base, magnitude, &out);
  }
  if (wraps) reject(name, "element addresses wrap around the address space");
  return out;
}

std::int64_t magnitude(std::int64_t x) { return x < 0 ? -x : x; }

}  // namespace

void reject(const char* name, const std::string& what) {
  throw std::invalid_argument(std::string(name) + ": " + what);
}

DecodedArray decode(const MatrixDescriptor* d, const char* name) {
  if (d == nullptr) reject(name, "null descriptor");
  const std::uint64_t rank = type_code_rank(d->type_code);
  if ((rank != 1 && rank != 2) || d->type_code != binary32_type_code(rank))
    reject(name, "unsupported type code " + std::to_string(d->type_code) +
                     " (binary32 of rank 1 or 2 is " + std::to_string(binary32_type_code(1)) +
                     " or " + std::to_string(binary32_type_code(2)) + ")");

  DecodedArray out{};
  out.name = name;
  out.rank = rank;
  out.extent[1] = 1;
  out.step[0] = 1;
  out.step[1] = 1;
  for (std::size_t r = 0; r < rank; ++r) {
    out.extent[r] = extent_of(d->bounds[r], name, r);
    out.first_index[r] = d->bounds[r].first;
  }
  if (out.empty()) {
    // Compact column-major steps: the view is valid and addresses nothing.
    out.step[1] = std::max<std::int64_t>(out.extent[0], 1);
    return out;
  }
  if (d->data == nullptr) reject(name, "null data with a non-zero extent");

  // Byte offsets from data of the first element and of the lowest and highest
  // element. Each index contributes first·step or last·step at its ends; the
  // partial sums of the extreme ends bound every other partial sum, so no
  // element's offset can overflow once these have not.
  std::int64_t first_offset = checked_mul(d->index_bias, element_bytes, name);
  std::int64_t lowest = first_offset;
  std::int64_t highest = first_offset;
  for (std::size_t r = 0; r < rank; ++r) {
    const DimensionBounds& b = d->bounds[r];
    const std::int64_t at_first =
        checked_mul(checked_mul(b.first, b.step, name), element_bytes, name);
    const std::int64_t at_last =
        checked_mul(checked_mul(b.last, b.step, name), element_bytes, name);
    first_offset = checked_add(first_offset, at_first, name);
    lowest = checked_add(lowest, std::min(at_first, at_last), name);
    highest = checked_add(highest, std::max(at_first, at_last), name);
    if (out.extent[r] > 1) out.step[r] = b.step;
  }
  highest = checked_add(highest, element_bytes - 1, name);

  const auto base = reinterpret_cast<std::uint64_t>(d->data);
  out.lowest_byte = offset_address(base, lowest, name);
  out.highest_byte = offset_address(base, highest, name);
  out.first = static_cast<float*>(d->data) + first_offset / element_bytes;
  return out;
}

void check_product(const DecodedArray& result, const DecodedArray& left,
                   const DecodedArray& right) {
  if (left.rank == 1 && right.rank == 1)
    reject(right.name, "a rank-1 right operand needs a rank-2 left operand");
  const std::uint64_t product_rank = left.rank == 2 && right.rank == 2 ? 2 : 1;
  if (result.rank != product_rank)
    reject(result.name, "rank " + std::to_string(result.rank) + " where left · right has rank " +
                            std::to_string(product_rank));

  // Extents of left as m×k and right as k×n, with a rank-1 left as a row and
  // a rank-1 right as a column.
  const bool left_vector = left.rank == 1;
  const bool right_vector = right.rank == 1;
  const std::int64_t m = left_vector ? 1 : left.extent[0];
  const std::int64_t k = left_vector ? left.extent[0] : left.extent[1];
  const std::int64_t right_rows = right.extent[0];
  const std::int64_t n = right_vector ? 1 : right.extent[1];
  if (right_rows != k)
    reject(right.name, (right_vector ? "has " + std::to_string(right_rows) + " elements"
                                     : "has " + std::to_string(right_rows) + " rows") +
                           " where left has " + std::to_string(k) +
                           (left_vector ? " elements" : " columns"));
  if (product_rank == 2) {
    if (result.extent[0] != m || result.extent[1] != n)
      reject(result.name, "is " + std::to_string(result.extent[0]) + "x" +
                              std::to_string(result.extent[1]) + " where left · right is " +
                              std::to_string(m) + "x" + std::to_string(n));
  } else {
    const std::int64_t length = left_vector ? n : m;
    if (result.extent[0] != length)
      reject(result.name, "has " + std::to_string(result.extent[0]) +
                              " elements where left · right has " + std::to_string(length));
  }

  // Distinct result elements. decode() leaves step 1 on every index of
  // extent ≤ 1, so only a genuine repeat shows a zero step here.
  if (result.empty()) return;
  for (std::size_t r = 0; r < result.rank; ++r)
    if (result.step[r] == 0)
      reject(result.name, "zero step on " + index_name(r) + " of extent " +
                              std::to_string(result.extent[r]) +
                              " makes distinct elements share an address");
  if (result.rank == 2 && result.extent[0] > 1 && result.extent[1] > 1) {
    // Elements (i, j) and (i + di, j + dj) share an address exactly when
    // di·step₀ + dj·step₁ = 0. With g = gcd(|step₀|, |step₁|) the solutions
    // are the multiples of (|step₁|/g, ∓|step₀|/g), so some pair lies within
    // the extents iff the smallest one does. Both steps are non-zero and
    // below 2⁶¹ in magnitude once decode() has checked their byte offsets.
    const std::int64_t g = std::gcd(result.step[0], result.step[1]);
    const std::int64_t di = magnitude(result.step[1]) / g;
    if (di < result.extent[0] && magnitude(result.step[0]) / g < result.extent[1]) {
      // The partner of (i, j) is (i + di, j + dj): dj has the sign that
      // makes dj·step₁ cancel di·step₀.
      const std::int64_t dj = -(result.step[0] / g) * (result.step[1] < 0 ? -1 : 1);
      const std::int64_t i = result.first_index[0];
      const std::int64_t j = result.first_index[1] + (dj < 0 ? -dj : 0);
      const auto text = [](std::int64_t x) { return std::to_string(x); };
      const auto signed_text = [](std::int64_t x) {
        return std::string(x < 0 ? "-" : "+").append(std::to_string(magnitude(x)));
      };
      std::string what = "steps " + text(result.step[0]) + " and " + text(result.step[1]);
      what += " with extents " + text(result.extent[0]) + "x" + text(result.extent[1]);
      what += " make elements (i, j) and (i" + signed_text(di) + ", j" + signed_text(dj);
      what += ") share an address, e.g. (" + text(i) + ", " + text(j) + ") and (" + text(i + di) +
              ", " + text(j + dj) + ")";
      reject(result.name, what);
    }
  }
}

bool ranges_meet(const DecodedArray& x, const DecodedArray& y) {
  if (x.empty() || y.empty()) return false;
  return x.lowest_byte <= y.highest_byte && y.lowest_byte <= x.highest_byte;
}

gemm::MatrixView as_view(const DecodedArray& x, bool as_row) {
  if (x.rank == 1 && as_row) return {x.first, 1, x.extent[0], 1, x.step[0]};
  return {x.first, x.extent[0], x.extent[1], x.step[0], x.step[1]};
}

gemm::ConstMatrixView as_const_view(const DecodedArray& x, bool as_row) {
  const gemm::MatrixView v = as_view(x, as_row);
  return {v.data, v.rows, v.cols, v.row_step, v.col_step};
}

}  // namespace matbench::descriptor
