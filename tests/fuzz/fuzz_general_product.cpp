// libFuzzer target: each input becomes one call of matbench::general_product
// on descriptors of arrays laid out in a single buffer.
//
// The harness decides on its own, from the raw descriptors, whether the call
// is one the contract in kernels/gemm/general_product.hpp accepts (see
// call_is_valid below), and then checks the call against that verdict:
//   rejected: std::invalid_argument, and every byte of the buffer unchanged;
//   accepted: no exception, every byte that is not a result element
//             unchanged, each result element within the binary32 error bound
//             of a double-precision reference computed from the operands as
//             they were before the call and with the bits of its order of
//             summation (tests/support/summation_order.hpp), and the same
//             bits again when the call is repeated over result cells holding
//             different garbage (the old result is never read), by
//             general_product and by every instruction set the CPU runs.
// Any disagreement prints the call and aborts, which libFuzzer reports.
//
// Input format, read front to back; reads past the end give 0.
//   form byte          low 2 bits: 0, 1 → 2·2→2; 2 → 1·2→1; 3 → 2·1→1
//   m, k, n            one extent each: a byte b < 240 gives b % 41; otherwise
//                      the next two bytes give 41 + u16 % 3200
//   3 × array          left, right, result, 11 bytes each (see read_layout)
//   value mode, seed   1 + 8 bytes (see fill_values)
//   externals          1 byte: use_external and external_limit
//   fault count        1 byte: < 192 none, else 1 to 4 faults of 2 bytes each,
//                      each one raw change to a finished descriptor (see
//                      apply_fault)
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernels/gemm/general_product.hpp"
#include "kernels/gemm/general_product_isa.hpp"
#include "kernels/gemm/isa/registry.hpp"
#include "kernels/matrix_descriptor.hpp"
#include "tests/support/bits.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/reference.hpp"
#include "tests/support/summation_order.hpp"

namespace {

using matbench::binary32_type_code;
using matbench::DimensionBounds;
using matbench::make_type_code;
using matbench::MatrixDescriptor;
using matbench::test_support::same_bits;
using matbench::test_support::SummationOrder;
__extension__ using i128 = __int128;

constexpr std::int64_t kGuardCells = 16;
constexpr std::int64_t kMaxCells = std::int64_t{1} << 18;
constexpr std::int64_t kMaxArrayElements = std::int64_t{1} << 15;
constexpr std::int64_t kMaxMultiplyAdds = std::int64_t{1} << 19;

[[noreturn]] void fail(const char* what);

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8U); }
  std::uint64_t u64() {
    std::uint64_t out = 0;
    for (int shift = 0; shift < 64; shift += 8) out |= std::uint64_t{byte()} << shift;
    return out;
  }
  // The next byte as a two's-complement value, −128..127.
  int signed_byte() {
    const int b = byte();
    return b < 128 ? b : b - 256;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

std::int64_t read_extent(ByteReader& in) {
  const std::uint8_t b = in.byte();
  if (b < 240) return b % 41;
  return 41 + in.u16() % 3200;
}

// Values that strain 64-bit address arithmetic.
constexpr std::array<std::int64_t, 16> kExtremes = {
    std::numeric_limits<std::int64_t>::max(),
    std::numeric_limits<std::int64_t>::min(),
    std::numeric_limits<std::int64_t>::max() / 4,
    std::numeric_limits<std::int64_t>::min() / 4,
    std::int64_t{1} << 62,
    -(std::int64_t{1} << 62),
    std::int64_t{1} << 61,
    (std::int64_t{1} << 61) - 1,
    std::int64_t{1} << 60,
    std::int64_t{1} << 58,
    -(std::int64_t{1} << 58),
    std::int64_t{1} << 40,
    (std::int64_t{1} << 32) + 1,
    std::int64_t{1} << 31,
    -(std::int64_t{1} << 31),
    std::numeric_limits<std::int64_t>::max() / 4 + 1,
};

std::int64_t wrapping_add(std::int64_t x, std::int64_t y) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) + static_cast<std::uint64_t>(y));
}
std::int64_t wrapping_sub(std::int64_t x, std::int64_t y) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(y));
}
std::int64_t wrapping_mul(std::int64_t x, std::int64_t y) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(y));
}

// ---------------------------------------------------------------------------
// The validity model: the contract's list of rejected calls, spelled out.

bool fits_int64(i128 x) {
  return x >= std::numeric_limits<std::int64_t>::min() &&
         x <= std::numeric_limits<std::int64_t>::max();
}

// index·step·4: the exact byte term when index·step fits 64 bits, otherwise
// the element count itself, which does not fit either.
i128 byte_term(std::int64_t index, std::int64_t step) {
  const i128 elements = i128{index} * step;
  return fits_int64(elements) ? elements * 4 : elements;
}

struct ArrayShape {
  std::uint64_t rank = 0;
  std::int64_t extent[2] = {1, 1};
  bool empty() const { return extent[0] == 0 || extent[1] == 0; }
};

// One descriptor on its own. On success fills shape (extent[1] == 1 for rank 1).
bool descriptor_is_valid(const MatrixDescriptor* d, ArrayShape& shape) {
  if (d == nullptr) return false;
  if (d->type_code != binary32_type_code(1) && d->type_code != binary32_type_code(2)) return false;
  shape.rank = d->type_code & 7U;
  for (std::uint64_t r = 0; r < shape.rank; ++r) {
    const i128 extent = i128{d->bounds[r].last} - d->bounds[r].first + 1;
    if (extent < 0 || !fits_int64(extent)) return false;
    shape.extent[r] = static_cast<std::int64_t>(extent);
  }
  if (shape.empty()) return true;  // no element, so no address to form
  if (d->data == nullptr) return false;
  // Every element's address, data + 4·(index_bias + i·step₀ + j·step₁) bytes:
  // each term and each partial sum of the formula fits 64 bits, and the
  // element's bytes lie inside the address space. The extremes are at the
  // corners of the index ranges.
  const i128 bias_bytes = i128{d->index_bias} * 4;
  if (!fits_int64(bias_bytes)) return false;
  const auto base = static_cast<i128>(reinterpret_cast<std::uintptr_t>(d->data));
  const std::int64_t rows[2] = {d->bounds[0].first, d->bounds[0].last};
  const std::int64_t cols[2] = {shape.rank == 2 ? d->bounds[1].first : 0,
                                shape.rank == 2 ? d->bounds[1].last : 0};
  for (const std::int64_t i : rows) {
    const i128 row_term = byte_term(i, d->bounds[0].step);
    if (!fits_int64(row_term) || !fits_int64(bias_bytes + row_term)) return false;
    for (const std::int64_t j : cols) {
      const i128 col_term = shape.rank == 2 ? byte_term(j, d->bounds[1].step) : 0;
      const i128 offset = bias_bytes + row_term + col_term;
      if (!fits_int64(col_term) || !fits_int64(offset)) return false;
      const i128 address = base + offset;
      if (address < 0 || address + 3 > i128{std::numeric_limits<std::uint64_t>::max()})
        return false;
    }
  }
  return true;
}

i128 magnitude(i128 x) { return x < 0 ? -x : x; }

i128 greatest_common_divisor(i128 x, i128 y) {
  x = magnitude(x);
  y = magnitude(y);
  while (y != 0) x = std::exchange(y, x % y);
  return x;
}

// The whole call: each descriptor, the rank combination, conforming shapes,
// and result elements at distinct addresses. Elements i·s₀ + j·s₁ of an
// e₀ × e₁ result collide when some (di, dj) ≠ (0, 0) with |di| < e₀ and
// |dj| < e₁ has di·s₀ = −dj·s₁. For non-zero steps the smallest common value
// of |di·s₀| and |dj·s₁| is lcm(|s₀|, |s₁|), so they collide exactly when
// that multiple is reached along both indices: lcm < e₀·|s₀| and
// lcm < e₁·|s₁|. A zero step on an index of extent > 1 always collides.
bool call_is_valid(const MatrixDescriptor* result, const MatrixDescriptor* left,
                   const MatrixDescriptor* right) {
  ArrayShape c;
  ArrayShape a;
  ArrayShape b;
  if (!descriptor_is_valid(result, c) || !descriptor_is_valid(left, a) ||
      !descriptor_is_valid(right, b))
    return false;
  if (a.rank == 2 && b.rank == 2) {
    if (c.rank != 2 || a.extent[1] != b.extent[0] || c.extent[0] != a.extent[0] ||
        c.extent[1] != b.extent[1])
      return false;
  } else if (a.rank == 1 && b.rank == 2) {
    if (c.rank != 1 || a.extent[0] != b.extent[0] || c.extent[0] != b.extent[1]) return false;
  } else if (a.rank == 2 && b.rank == 1) {
    if (c.rank != 1 || a.extent[1] != b.extent[0] || c.extent[0] != a.extent[0]) return false;
  } else {
    return false;
  }
  if (c.empty()) return true;
  for (std::uint64_t r = 0; r < c.rank; ++r)
    if (c.extent[r] > 1 && result->bounds[r].step == 0) return false;
  if (c.rank == 2 && c.extent[0] > 1 && c.extent[1] > 1) {
    // Both steps are below 2⁶¹ in magnitude here (their byte terms fit), so
    // the lcm is below 2¹²² and each extent·|step| below 2¹²⁵.
    const i128 s0 = magnitude(result->bounds[0].step);
    const i128 s1 = magnitude(result->bounds[1].step);
    const i128 lcm = s0 / greatest_common_divisor(s0, s1) * s1;
    if (lcm < c.extent[0] * s0 && lcm < c.extent[1] * s1) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Building the call.

struct Array {
  MatrixDescriptor d{};
  std::uint64_t rank = 2;
  std::int64_t extent[2] = {1, 1};
  std::int64_t step[2] = {1, 1};
  std::int64_t first[2] = {0, 0};
  std::int64_t lowest_cell = kGuardCells;  // cell of the lowest element
  std::int64_t min_offset = 0;             // lowest element's offset from the first one
  std::int64_t span = 0;                   // cells from lowest to highest element, + 1
  std::uint8_t placement = 0;
  std::uint16_t placement_cell = 0;
  std::uint16_t data_cell = 0;
  std::uint8_t junk = 0;
  bool null_descriptor = false;
};

// Layout of one array, 11 bytes:
//   layout      bits 0–1 order: column-major, row-major, free steps, one step 0;
//               bit 2, 3 negate step₀, step₁; bits 4–5 inner |step| 1, 1, 2, 3;
//               bits 6–7 padding of the outer step 0, 0, 1, 5
//   2 bytes     free steps (−8..8), used by order 2
//   2 bytes     first index values (−128..127)
//   placement   bits 0–1: after the arrays so far, 0 or 1; 2 at the previous
//               array's lowest cell + (bits 2–4); 3 at the cell below
//   2 bytes     placement cell (order 3, modulo the region so far)
//   2 bytes     data cell (modulo the buffer): data points there, index_bias
//               makes up the difference
//   junk        bounds of the unused second index of a rank-1 array
void read_layout(ByteReader& in, Array& x) {
  const std::uint8_t layout = in.byte();
  const std::int64_t free_steps[2] = {in.byte() % 17 - 8, in.byte() % 17 - 8};
  x.first[0] = in.signed_byte();
  x.first[1] = in.signed_byte();
  x.placement = in.byte();
  x.placement_cell = in.u16();
  x.data_cell = in.u16();
  x.junk = in.byte();

  static constexpr std::int64_t kInner[4] = {1, 1, 2, 3};
  static constexpr std::int64_t kPad[4] = {0, 0, 1, 5};
  const std::int64_t inner = kInner[layout >> 4U & 3U];
  const std::int64_t pad = kPad[layout >> 6U & 3U];
  const std::int64_t e0 = x.extent[0];
  const std::int64_t e1 = x.extent[1];
  switch (layout & 3U) {
    case 0:
      x.step[0] = inner;
      x.step[1] = std::max<std::int64_t>(e0, 1) * inner + pad;
      break;
    case 1:
      x.step[0] = x.rank == 2 ? std::max<std::int64_t>(e1, 1) * inner + pad : inner;
      x.step[1] = inner;
      break;
    case 2:
      x.step[0] = free_steps[0];
      x.step[1] = free_steps[1];
      break;
    default:
      x.step[0] = (layout & 4U) != 0 || x.rank == 1 ? 0 : inner;
      x.step[1] = (layout & 4U) != 0 ? std::max<std::int64_t>(e0, 1) * inner + pad : 0;
      break;
  }
  if ((layout & 4U) != 0) x.step[0] = -x.step[0];
  if ((layout & 8U) != 0) x.step[1] = -x.step[1];
  if (x.rank == 1) x.step[1] = 0;

  x.min_offset = 0;
  std::int64_t max_offset = 0;
  for (std::uint64_t r = 0; r < x.rank; ++r) {
    const std::int64_t end = (std::max<std::int64_t>(x.extent[r], 1) - 1) * x.step[r];
    x.min_offset += std::min<std::int64_t>(0, end);
    max_offset += std::max<std::int64_t>(0, end);
  }
  x.span = x.extent[0] == 0 || x.extent[1] == 0 ? 0 : max_offset - x.min_offset + 1;
}

// Places the arrays one after another in the buffer; returns the cells needed.
std::int64_t place(std::array<Array*, 3> arrays) {
  std::int64_t region_end = kGuardCells;
  const Array* previous = nullptr;
  for (Array* x : arrays) {
    switch (x->placement & 3U) {
      case 0:
      case 1:
        x->lowest_cell = region_end + (x->placement >> 2U & 3U);
        break;
      case 2:
        x->lowest_cell =
            (previous != nullptr ? previous->lowest_cell : kGuardCells) + (x->placement >> 2U & 7U);
        break;
      default:
        x->lowest_cell = kGuardCells + x->placement_cell % (region_end - kGuardCells + 1);
        break;
    }
    region_end = std::max(region_end, x->lowest_cell + x->span);
    previous = x;
  }
  return region_end + kGuardCells;
}

void describe(Array& x, float* buffer, std::int64_t cells) {
  const std::int64_t data_cell = x.data_cell % cells;
  // Cell of the element at the first index values.
  const std::int64_t first_cell = x.lowest_cell - x.min_offset;
  std::int64_t first_term = x.first[0] * x.step[0];
  if (x.rank == 2) first_term += x.first[1] * x.step[1];
  x.d = matbench::test_support::describe(buffer + data_cell, first_cell - data_cell - first_term,
                                         x.rank, {x.step[0], x.first[0], x.extent[0]},
                                         {x.step[1], x.first[1], x.extent[1]});
  if (x.rank == 1) {
    // Never read: a rank-1 array has no second index.
    const std::int64_t junk = kExtremes[x.junk % kExtremes.size()];
    x.d.bounds[1] =
        (x.junk & 0x80U) != 0 ? DimensionBounds{junk, junk, ~junk} : DimensionBounds{0, 0, 0};
  }
}

// One raw change to a finished descriptor (kind, then an argument byte whose
// bits 0–1 pick result, left or right, bit 2 the index, bits 3–7 a value).
void apply_fault(std::uint8_t kind, std::uint8_t arg, std::array<Array*, 3> arrays) {
  Array& x = *arrays[(arg & 3U) % 3];
  MatrixDescriptor& d = x.d;
  const int r = (arg >> 2U) & 1;
  const std::uint8_t v = arg >> 3U;
  const std::int64_t extreme = kExtremes[v % kExtremes.size()];
  DimensionBounds& b = d.bounds[r];
  switch (kind % 16) {
    case 0:
      x.null_descriptor = true;
      break;
    case 1:
      d.data = nullptr;
      break;
    case 2: {  // a rank field of 0 or 3..7
      static constexpr std::uint64_t kBadRanks[6] = {0, 3, 4, 5, 6, 7};
      d.type_code = (d.type_code & ~std::uint64_t{7}) | kBadRanks[v % 6];
      break;
    }
    case 3: {  // another type class or element size
      static constexpr std::uint64_t kClasses[4] = {1, 2, 4, 5};
      static constexpr std::uint64_t kSizes[4] = {2, 8, 10, 16};
      const std::uint64_t rank = matbench::type_code_rank(d.type_code);
      d.type_code = (v & 1U) != 0 ? make_type_code(rank, kClasses[v >> 1U & 3U], 4)
                                  : make_type_code(rank, 3, kSizes[v >> 1U & 3U]);
      break;
    }
    case 4:  // the other rank; the bounds stay as they are
      d.type_code = binary32_type_code(matbench::type_code_rank(d.type_code) == 1 ? 2 : 1);
      break;
    case 5:  // one extent off by one either way
      b.last = wrapping_add(b.last, (v & 1U) != 0 ? 1 : -1);
      break;
    case 6:  // a negative extent
      b.last = wrapping_add(b.first, -2 - v % 5);
      break;
    case 7:  // an extent beyond 64 bits
      b.first = std::numeric_limits<std::int64_t>::min() + v % 2;
      b.last = std::numeric_limits<std::int64_t>::max() - v / 2 % 2;
      break;
    case 8:
      b.step = extreme;
      break;
    case 9:
      d.index_bias = extreme;
      break;
    case 10:  // shift the index values and make up for it in index_bias: same addresses
      b.first = wrapping_add(b.first, extreme);
      b.last = wrapping_add(b.last, extreme);
      d.index_bias = wrapping_sub(d.index_bias, wrapping_mul(extreme, b.step));
      break;
    case 11:
      b.step = 0;
      break;
    case 12:
      d.type_code = static_cast<std::uint64_t>(kExtremes[v % kExtremes.size()]) ^ arg;
      break;
    case 13:  // a step of 1 or −1, which may make result elements collide
      b.step = (v & 1U) != 0 ? 1 : -1;
      break;
    case 14:  // data near the top of the address space
      d.data = reinterpret_cast<void*>(std::uintptr_t{0} - 4096U * (v + 1U));
      break;
    default:  // a step swapped between the two indices
      std::swap(d.bounds[0].step, d.bounds[1].step);
      break;
  }
}

// ---------------------------------------------------------------------------
// Values.

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15U);
  z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9U;
  z = (z ^ (z >> 27U)) * 0x94d049bb133111ebU;
  return z ^ (z >> 31U);
}

// mode bits 0–1: small integers, moderate magnitudes, any binary32 bit
// pattern, or a mix; bits 2–4: how often a special value (NaN, ±∞, ±0, the
// extremes of the range) replaces it.
void fill_values(std::vector<float>& buffer, std::uint8_t mode, std::uint64_t seed) {
  static constexpr std::array<float, 10> kSpecials = {
      std::numeric_limits<float>::quiet_NaN(),
      -std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),
      0.0F,
      -0.0F,
      std::numeric_limits<float>::max(),
      -std::numeric_limits<float>::max(),
      std::numeric_limits<float>::min(),
      std::numeric_limits<float>::denorm_min(),
  };
  const std::uint64_t special_rate = (mode >> 2U & 7U) * (mode >> 2U & 7U);
  for (float& cell : buffer) {
    const std::uint64_t bits = splitmix(seed);
    const std::uint64_t kind = (mode & 3U) == 3 ? bits >> 62U : mode & 3U;
    if ((bits >> 8U & 0xffU) < special_rate) {
      cell = kSpecials[(bits >> 16U) % kSpecials.size()];
    } else if (kind == 0) {
      cell = static_cast<float>(static_cast<int>(bits % 17) - 8);
    } else if (kind == 1) {
      const int exponent = static_cast<int>(bits >> 32U & 15U) - 8;
      const float mantissa = static_cast<float>(bits & 0xffffffU) / 16777216.0F + 0.5F;
      cell = std::ldexp((bits >> 40U & 1U) != 0 ? -mantissa : mantissa, exponent);
    } else {
      const auto pattern = static_cast<std::uint32_t>(bits);
      std::memcpy(&cell, &pattern, sizeof cell);
    }
  }
}

// ---------------------------------------------------------------------------
// Checking.

const char* g_failure_note = "";

void print_descriptor(const char* name, const MatrixDescriptor* d, const float* buffer) {
  if (d == nullptr) {
    std::fprintf(stderr, "  %s: null descriptor\n", name);
    return;
  }
  const auto data = reinterpret_cast<std::intptr_t>(d->data);
  const auto base = reinterpret_cast<std::intptr_t>(buffer);
  std::fprintf(stderr,
               "  %s: data=buffer%+" PRIdPTR " cells (%p) index_bias=%" PRId64 " type_code=%" PRIu64
               "\n",
               name, (data - base) / 4, d->data, d->index_bias, d->type_code);
  for (int r = 0; r < 2; ++r)
    std::fprintf(stderr, "    bounds[%d]: step=%" PRId64 " first=%" PRId64 " last=%" PRId64 "\n", r,
                 d->bounds[r].step, d->bounds[r].first, d->bounds[r].last);
}

struct Call {
  const MatrixDescriptor* result;
  const MatrixDescriptor* left;
  const MatrixDescriptor* right;
  std::int32_t use_external;
  std::int32_t external_limit;
  const float* buffer;
};
Call g_call{};

void fail(const char* what) {
  std::fprintf(stderr, "general_product fuzz failure: %s%s\n", what, g_failure_note);
  print_descriptor("result", g_call.result, g_call.buffer);
  print_descriptor("left", g_call.left, g_call.buffer);
  print_descriptor("right", g_call.right, g_call.buffer);
  std::abort();
}

void external_routine_must_not_run() { fail("external_routine was called"); }

// Cell index of element (i, j), counted from the first index values, or −1
// if it lies outside the buffer.
std::int64_t cell_of(const MatrixDescriptor& d, std::uint64_t rank, std::int64_t i, std::int64_t j,
                     const float* buffer, std::int64_t cells) {
  const i128 data_cell = (static_cast<i128>(reinterpret_cast<std::uintptr_t>(d.data)) -
                          static_cast<i128>(reinterpret_cast<std::uintptr_t>(buffer))) /
                         4;
  i128 cell = data_cell + d.index_bias + (i128{d.bounds[0].first} + i) * d.bounds[0].step;
  if (rank == 2) cell += (i128{d.bounds[1].first} + j) * d.bounds[1].step;
  return cell >= 0 && cell < cells ? static_cast<std::int64_t>(cell) : -1;
}

// The buffer cell of each element of an array, by (row, column) counted from 0.
struct CellGrid {
  CellGrid(std::int64_t rows_, std::int64_t cols_)
      : rows(rows_), cols(cols_), cells(static_cast<std::size_t>(rows_ * cols_)) {}
  std::int64_t& at(std::int64_t i, std::int64_t j) {
    return cells[static_cast<std::size_t>(i * cols + j)];
  }
  std::int64_t rows;
  std::int64_t cols;
  std::vector<std::int64_t> cells;
};

// One result element against the reference of its k terms.
void check_element(float got, const matbench::test_support::ReferenceElement& ref) {
  const char* why = matbench::test_support::rejection(ref, got);
  if (why == nullptr) return;
  std::fprintf(stderr, "got %.9g, reference %.17g, bound %.3g, k %" PRId64 "\n",
               static_cast<double>(got), ref.value, ref.bound, ref.k);
  fail(why);
}

int run(const std::uint8_t* bytes, std::size_t size) {
  ByteReader in(bytes, size);
  const std::uint8_t form = in.byte() & 3U;
  const std::int64_t m = read_extent(in);
  const std::int64_t k = read_extent(in);
  const std::int64_t n = read_extent(in);

  Array left;
  Array right;
  Array result;
  if (form == 2) {  // k · k×n → n
    left.rank = 1;
    left.extent[0] = k;
    right.extent[0] = k;
    right.extent[1] = n;
    result.rank = 1;
    result.extent[0] = n;
  } else if (form == 3) {  // m×k · k → m
    left.extent[0] = m;
    left.extent[1] = k;
    right.rank = 1;
    right.extent[0] = k;
    result.rank = 1;
    result.extent[0] = m;
  } else {
    left.extent[0] = m;
    left.extent[1] = k;
    right.extent[0] = k;
    right.extent[1] = n;
    result.extent[0] = m;
    result.extent[1] = n;
  }
  const std::int64_t rows = form == 2 ? 1 : m;
  const std::int64_t cols = form == 3 ? 1 : n;
  if (rows * cols * k > kMaxMultiplyAdds || rows * cols > kMaxArrayElements ||
      rows * k > kMaxArrayElements || k * cols > kMaxArrayElements)
    return -1;

  const std::array<Array*, 3> arrays = {&result, &left, &right};
  read_layout(in, left);
  read_layout(in, right);
  read_layout(in, result);
  const std::int64_t cells = place({&left, &right, &result});
  if (cells > kMaxCells) return -1;

  std::vector<float> buffer(static_cast<std::size_t>(cells));
  const std::uint8_t value_mode = in.byte();
  fill_values(buffer, value_mode, in.u64());
  for (Array* x : arrays) describe(*x, buffer.data(), cells);
  const std::uint8_t externals = in.byte();
  const std::uint8_t fault_count = in.byte();
  if (fault_count >= 192) {
    for (int f = 0; f < (fault_count - 192) % 4 + 1; ++f) {
      const std::uint8_t kind = in.byte();
      apply_fault(kind, in.byte(), arrays);
    }
  }

  g_call = Call{
      .result = result.null_descriptor ? nullptr : &result.d,
      .left = left.null_descriptor ? nullptr : &left.d,
      .right = right.null_descriptor ? nullptr : &right.d,
      .use_external = externals & 1,
      .external_limit = (externals >> 1U) - 64,
      .buffer = buffer.data(),
  };
  const std::vector<float> before = buffer;
  const auto call = [&] {
    matbench::general_product(g_call.result, g_call.left, g_call.right, g_call.use_external,
                              g_call.external_limit, external_routine_must_not_run);
  };

  if (!call_is_valid(g_call.result, g_call.left, g_call.right)) {
    g_failure_note = " (the call is invalid)";
    try {
      call();
    } catch (const std::invalid_argument& e) {
      if (!same_bits(buffer, before)) fail("a rejected call changed the buffer");
      const std::string_view what = e.what();
      if (!what.starts_with("result: ") && !what.starts_with("left: ") &&
          !what.starts_with("right: ")) {
        std::fprintf(stderr, "message: %s\n", e.what());
        fail("the message does not start with the descriptor's name");
      }
      return 0;
    } catch (...) {
      fail("an invalid call threw something other than std::invalid_argument");
    }
    fail("an invalid call did not throw");
  }
  g_failure_note = " (the call is valid)";

  // Where every element is. A valid call whose elements the buffer does not
  // hold (after a fault moved them) is not made.
  const std::uint64_t rank_l = left.d.type_code & 7U;
  const std::uint64_t rank_r = right.d.type_code & 7U;
  const auto extent = [](const MatrixDescriptor& d, int r) {
    return d.bounds[r].last - d.bounds[r].first + 1;
  };
  const std::int64_t em = rank_l == 1 ? 1 : extent(left.d, 0);
  const std::int64_t ek = rank_l == 1 ? extent(left.d, 0) : extent(left.d, 1);
  const std::int64_t en = rank_r == 1 ? 1 : extent(right.d, 1);
  if (i128{em} * en > kMaxArrayElements || i128{em} * ek > kMaxArrayElements ||
      i128{ek} * en > kMaxArrayElements)
    return -1;
  CellGrid c_cells(em, en);
  CellGrid a_cells(em, ek);
  CellGrid b_cells(ek, en);
  // A rank-1 array is indexed by whichever of its grid's indices runs.
  const auto locate = [&](const MatrixDescriptor& d, CellGrid& grid, bool single_row) {
    const std::uint64_t rank = d.type_code & 7U;
    for (std::int64_t i = 0; i < grid.rows; ++i)
      for (std::int64_t j = 0; j < grid.cols; ++j) {
        const std::int64_t cell = rank == 2    ? cell_of(d, 2, i, j, buffer.data(), cells)
                                  : single_row ? cell_of(d, 1, j, 0, buffer.data(), cells)
                                               : cell_of(d, 1, i, 0, buffer.data(), cells);
        if (cell < 0) return false;
        grid.at(i, j) = cell;
      }
    return true;
  };
  if (!locate(result.d, c_cells, rank_l == 1) || !locate(left.d, a_cells, true) ||
      !locate(right.d, b_cells, false))
    return -1;

  // Role of each cell: 0 untouched, 1 result element, 2 result element that
  // is also an operand element.
  std::vector<std::uint8_t> role(buffer.size(), 0);
  for (const std::int64_t cell : c_cells.cells) {
    std::uint8_t& r = role[static_cast<std::size_t>(cell)];
    if (r != 0) fail("the model accepted colliding result elements");
    r = 1;
  }
  for (const CellGrid* operand : {&a_cells, &b_cells})
    for (const std::int64_t cell : operand->cells) {
      std::uint8_t& r = role[static_cast<std::size_t>(cell)];
      if (r == 1) r = 2;
    }

  try {
    call();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "threw: %s\n", e.what());
    fail("a valid call threw");
  }

  for (std::size_t cell = 0; cell < buffer.size(); ++cell)
    if (role[cell] == 0 && !same_bits(buffer[cell], before[cell])) {
      std::fprintf(stderr, "cell %zu changed\n", cell);
      fail("a byte outside the result elements changed");
    }
  const auto value = [](const std::vector<float>& v, std::int64_t cell) {
    return v[static_cast<std::size_t>(cell)];
  };
  const auto a = [&](std::int64_t i, std::int64_t p) { return value(before, a_cells.at(i, p)); };
  const auto b = [&](std::int64_t p, std::int64_t j) { return value(before, b_cells.at(p, j)); };
  // The order of summation the header gives this call's shape and steps.
  const SummationOrder order = matbench::test_support::summation_order(left.d, right.d);
  for (std::int64_t i = 0; i < em; ++i)
    for (std::int64_t j = 0; j < en; ++j) {
      const float got = value(buffer, c_cells.at(i, j));
      check_element(got, matbench::test_support::element(a, b, i, j, ek));
      const float exact = matbench::test_support::exact_element(order, a, b, i, j, ek);
      if (!matbench::test_support::same_as_exact(exact, got)) {
        std::fprintf(stderr, "element (%" PRId64 ", %" PRId64 "): got %a, the %s order gives %a\n",
                     i, j, static_cast<double>(got), order == SummationOrder::dot ? "dot" : "chain",
                     static_cast<double>(exact));
        fail("a result element differs from its order of summation");
      }
    }

  // Again, over result cells that hold something else, once by
  // general_product and once by every instruction set this CPU runs: the
  // same bits every time.
  const std::vector<float> first_run = buffer;
  // Between instruction sets a NaN's payload may differ (which operand's NaN
  // an FMA passes on is the instruction's choice); every other bit may not.
  const auto again = [&](const char* what, bool nan_payloads_match, const auto& product) {
    buffer = before;
    for (std::size_t cell = 0; cell < buffer.size(); ++cell)
      if (role[cell] == 1) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &buffer[cell], sizeof bits);
        bits = ~bits;
        std::memcpy(&buffer[cell], &bits, sizeof bits);
      }
    product();
    for (const std::int64_t cell : c_cells.cells) {
      const auto at = static_cast<std::size_t>(cell);
      const bool same = nan_payloads_match
                            ? same_bits(buffer[at], first_run[at])
                            : matbench::test_support::same_as_exact(first_run[at], buffer[at]);
      if (!same) fail(what);
    }
  };
  again("a repeated call over other old result contents gave other bits", true, call);
  for (const matbench::gemm::Isa* isa : matbench::gemm::all_isas()) {
    if (!isa->supported()) continue;
    static std::string note;
    note = std::string(" (the call is valid; instruction set ") + isa->name + ")";
    g_failure_note = note.c_str();
    again("an instruction set gave other bits than general_product", false, [&] {
      matbench::general_product_with_isa(*isa, g_call.result, g_call.left, g_call.right);
    });
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return run(data, size);
}
