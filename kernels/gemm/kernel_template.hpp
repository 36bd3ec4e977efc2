// The micro-kernel and the matrix–vector kernels, written once over a vector
// type V and instantiated by each instruction set's own file, which is
// compiled with that instruction set's flags.
//
// Everything here has internal linkage (an unnamed namespace), so that one
// instruction set's instantiations can never stand in for another's at link
// time: each ISA file gets its own copies, built with its own flags.
//
// V supplies, for binary32 lanes:
//   Reg, width                  the register type and its number of lanes
//   zero(), load(p), store(p, r), broadcast(p)
//                               unaligned loads and stores; broadcast reads one float
//   mul_add(a, b, c)            a·b + c, fused where the ISA has FMA
//   add(a, b)
//   scalar_mul_add(a, b, c)     one lane of mul_add, rounded the same way
//   sum(r)                      the lanes added in a fixed order
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/gemm/micro_kernel.hpp"
#include "kernels/gemm/pack.hpp"
#include "kernels/gemm/prefetch.hpp"

namespace matbench::gemm {
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per ISA file, see above

// Fetches the floats [offset, offset + count) of base toward L1, a line at a time.
inline void fetch_span(const float* base, std::int64_t offset, int count) {
  for (int e = 0; e < count; e += 16) prefetch(base, offset + e);
  prefetch(base, offset + count - 1);
}

// One MR × NR tile of C, MR = kVectors · V::width, as the MicroKernel contract
// in micro_kernel.hpp states. The tile is held in kVectors × NR registers:
//
//                 b[p][0]      b[p][1]     ...   b[p][NR−1]
//   a[p][0:W]     acc[0][0]    acc[1][0]   ...   acc[NR−1][0]
//   a[p][W:2W]    acc[0][1]    acc[1][1]   ...   acc[NR−1][1]
//   ...
//
// Per step p: kVectors loads of the A column, NR broadcasts of the B row and
// kVectors·NR multiply-adds, each accumulator a chain of its own. The B row is
// addressed from one base per three columns, so each broadcast is base +
// {0, 1, 2}·b_col_step: one register per base and one for the step.
//
// With kCopyA the A columns are also stored to a_copy and, since A is then
// read where it lies (columns a leading dimension apart, in different pages,
// where the hardware prefetcher does not follow), fetched a few steps ahead.
inline constexpr std::int64_t kCLead = 32;

template <class V, int kVectors, int kNr, bool kCopyA>
void tile_kernel(std::int64_t k, const float* a, std::int64_t a_step, const float* b,
                 std::int64_t b_row_step, std::int64_t b_col_step, float* c, std::int64_t ldc,
                 bool accumulate, float* a_copy) {
  using Reg = typename V::Reg;
  constexpr int kW = V::width;
  constexpr int kMr = kVectors * kW;
  constexpr std::size_t kRows = kVectors;
  constexpr std::size_t kCols = kNr;
  constexpr std::size_t kBases = (kCols + 2) / 3;

  Reg acc[kCols][kRows];
#pragma GCC unroll 16
  for (std::size_t j = 0; j < kCols; ++j) {
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kRows; ++i) acc[j][i] = V::zero();
  }

  const float* base[kBases];
#pragma GCC unroll 8
  for (std::size_t q = 0; q < kBases; ++q)
    base[q] = b + static_cast<std::int64_t>(3 * q) * b_col_step;

  const auto step = [&] {
    Reg column[kRows];
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kRows; ++i) column[i] = V::load(a + i * kW);
    if constexpr (kCopyA) {
      fetch_span(a, kCopyPrefetchSteps * a_step, kMr);
#pragma GCC unroll 4
      for (std::size_t i = 0; i < kRows; ++i) V::store(a_copy + i * kW, column[i]);
      a_copy += kMr;
    }
#pragma GCC unroll 16
    for (std::size_t j = 0; j < kCols; ++j) {
      const Reg bj = V::broadcast(base[j / 3] + static_cast<std::int64_t>(j % 3) * b_col_step);
#pragma GCC unroll 4
      for (std::size_t i = 0; i < kRows; ++i) acc[j][i] = V::mul_add(column[i], bj, acc[j][i]);
    }
    a += a_step;
#pragma GCC unroll 8
    for (std::size_t q = 0; q < kBases; ++q) base[q] += b_row_step;
  };
  // The C tile is fetched toward L1 kCLead steps before the end: fetched at
  // the start, its lines would be evicted again by the A panel streaming
  // through the same sets (a C with a 4 KiB leading dimension has all its
  // tile's columns in one set).
  // Four steps a trip keep the loop's own instructions off the FMA ports' way.
  std::int64_t p = 0;
#pragma GCC unroll 4
  for (; p < k - kCLead; ++p) step();
#pragma GCC unroll 16
  for (int j = 0; j < kNr; ++j) fetch_span(c, j * ldc, kMr);
  for (; p < k; ++p) step();

#pragma GCC unroll 16
  for (std::size_t j = 0; j < kCols; ++j) {
    float* col = c + static_cast<std::int64_t>(j) * ldc;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kRows; ++i) {
      Reg sum = acc[j][i];
      if (accumulate) sum = V::add(V::load(col + i * kW), sum);
      V::store(col + i * kW, sum);
    }
  }
}

// y ← A·x, A column-major (GemvColumns). y is swept once per group of four
// columns while the four columns stream in order (from L1 or L2 while y is
// small; a tall y is not split, since long unbroken column streams measured
// faster); each y_i gathers its products in order p = 0, 1, ... with one
// multiply-add each, whichever of the vector or scalar loops handles it.
template <class V>
void gemv_columns(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
                  std::int64_t incx, float* y) {
  using Reg = typename V::Reg;
  constexpr int kW = V::width;
  for (std::int64_t i = 0; i < m; ++i) y[i] = 0.0F;
  std::int64_t p = 0;
  for (; p + 4 <= k; p += 4) {
    const float* a0 = a + p * lda;
    const float* a1 = a0 + lda;
    const float* a2 = a1 + lda;
    const float* a3 = a2 + lda;
    const float* xp = x + p * incx;
    const Reg x0 = V::broadcast(xp);
    const Reg x1 = V::broadcast(xp + incx);
    const Reg x2 = V::broadcast(xp + 2 * incx);
    const Reg x3 = V::broadcast(xp + 3 * incx);
    std::int64_t i = 0;
    for (; i + 2 * kW <= m; i += 2 * kW) {
      Reg lo = V::load(y + i);
      Reg hi = V::load(y + i + kW);
      lo = V::mul_add(V::load(a0 + i), x0, lo);
      hi = V::mul_add(V::load(a0 + i + kW), x0, hi);
      lo = V::mul_add(V::load(a1 + i), x1, lo);
      hi = V::mul_add(V::load(a1 + i + kW), x1, hi);
      lo = V::mul_add(V::load(a2 + i), x2, lo);
      hi = V::mul_add(V::load(a2 + i + kW), x2, hi);
      lo = V::mul_add(V::load(a3 + i), x3, lo);
      hi = V::mul_add(V::load(a3 + i + kW), x3, hi);
      V::store(y + i, lo);
      V::store(y + i + kW, hi);
    }
    for (; i + kW <= m; i += kW) {
      Reg yi = V::load(y + i);
      yi = V::mul_add(V::load(a0 + i), x0, yi);
      yi = V::mul_add(V::load(a1 + i), x1, yi);
      yi = V::mul_add(V::load(a2 + i), x2, yi);
      yi = V::mul_add(V::load(a3 + i), x3, yi);
      V::store(y + i, yi);
    }
    for (; i < m; ++i) {
      float yi = y[i];
      yi = V::scalar_mul_add(a0[i], xp[0], yi);
      yi = V::scalar_mul_add(a1[i], xp[incx], yi);
      yi = V::scalar_mul_add(a2[i], xp[2 * incx], yi);
      yi = V::scalar_mul_add(a3[i], xp[3 * incx], yi);
      y[i] = yi;
    }
  }
  for (; p < k; ++p) {
    const float* ap = a + p * lda;
    const float s = x[p * incx];
    const Reg xs = V::broadcast(x + p * incx);
    std::int64_t i = 0;
    for (; i + kW <= m; i += kW) V::store(y + i, V::mul_add(V::load(ap + i), xs, V::load(y + i)));
    for (; i < m; ++i) y[i] = V::scalar_mul_add(ap[i], s, y[i]);
  }
}

// One row's dot product with x, as gemv_rows forms it for every row: 2·W
// lanes in two registers, the scalar tail, then sum(lo + hi) + tail.
template <class V>
float dot(std::int64_t k, const float* row, const float* x) {
  using Reg = typename V::Reg;
  constexpr int kW = V::width;
  Reg lo = V::zero();
  Reg hi = V::zero();
  std::int64_t p = 0;
  for (; p + 2 * kW <= k; p += 2 * kW) {
    lo = V::mul_add(V::load(row + p), V::load(x + p), lo);
    hi = V::mul_add(V::load(row + p + kW), V::load(x + p + kW), hi);
  }
  float tail = 0.0F;
  for (; p < k; ++p) tail = V::scalar_mul_add(row[p], x[p], tail);
  return V::sum(V::add(lo, hi)) + tail;
}

// y ← A·x (or y ← y + A·x with accumulate), A row-major (GemvRows): one dot
// product per row, four rows per sweep of x so that each load of x serves
// four rows; each row's sum is formed exactly as dot() forms it, so a row's
// result does not depend on its position.
template <class V>
void gemv_rows(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
               float* y, bool accumulate) {
  using Reg = typename V::Reg;
  constexpr int kW = V::width;
  std::int64_t i = 0;
  for (; i + 4 <= m; i += 4) {
    const float* r0 = a + i * lda;
    const float* r1 = r0 + lda;
    const float* r2 = r1 + lda;
    const float* r3 = r2 + lda;
    Reg lo0 = V::zero();
    Reg lo1 = V::zero();
    Reg lo2 = V::zero();
    Reg lo3 = V::zero();
    Reg hi0 = V::zero();
    Reg hi1 = V::zero();
    Reg hi2 = V::zero();
    Reg hi3 = V::zero();
    std::int64_t p = 0;
    for (; p + 2 * kW <= k; p += 2 * kW) {
      const Reg x_lo = V::load(x + p);
      const Reg x_hi = V::load(x + p + kW);
      lo0 = V::mul_add(V::load(r0 + p), x_lo, lo0);
      lo1 = V::mul_add(V::load(r1 + p), x_lo, lo1);
      lo2 = V::mul_add(V::load(r2 + p), x_lo, lo2);
      lo3 = V::mul_add(V::load(r3 + p), x_lo, lo3);
      hi0 = V::mul_add(V::load(r0 + p + kW), x_hi, hi0);
      hi1 = V::mul_add(V::load(r1 + p + kW), x_hi, hi1);
      hi2 = V::mul_add(V::load(r2 + p + kW), x_hi, hi2);
      hi3 = V::mul_add(V::load(r3 + p + kW), x_hi, hi3);
    }
    float tail0 = 0.0F;
    float tail1 = 0.0F;
    float tail2 = 0.0F;
    float tail3 = 0.0F;
    for (; p < k; ++p) {
      tail0 = V::scalar_mul_add(r0[p], x[p], tail0);
      tail1 = V::scalar_mul_add(r1[p], x[p], tail1);
      tail2 = V::scalar_mul_add(r2[p], x[p], tail2);
      tail3 = V::scalar_mul_add(r3[p], x[p], tail3);
    }
    const float d0 = V::sum(V::add(lo0, hi0)) + tail0;
    const float d1 = V::sum(V::add(lo1, hi1)) + tail1;
    const float d2 = V::sum(V::add(lo2, hi2)) + tail2;
    const float d3 = V::sum(V::add(lo3, hi3)) + tail3;
    y[i] = accumulate ? y[i] + d0 : d0;
    y[i + 1] = accumulate ? y[i + 1] + d1 : d1;
    y[i + 2] = accumulate ? y[i + 2] + d2 : d2;
    y[i + 3] = accumulate ? y[i + 3] + d3 : d3;
  }
  for (; i < m; ++i) {
    const float d = dot<V>(k, a + i * lda, x);
    y[i] = accumulate ? y[i] + d : d;
  }
}

// A tile of an instruction set: its kernels and shape, checked against the driver's
// stack tile (see micro_kernel.hpp) where it is declared.
template <class V, int kVectors, int kNr>
constexpr TileKernel make_tile(const char* name, BlockSizes fallback) {
  static_assert(kVectors * V::width * kNr <= kMaxTileElements,
                "the tile does not fit the driver's stack tile");
  static_assert(kVectors * V::width % 8 == 0, "packed A panels must start on 32-byte boundaries");
  return TileKernel{
      .name = name,
      .mr = kVectors * V::width,
      .nr = kNr,
      .fallback = fallback,
      .kernel = &tile_kernel<V, kVectors, kNr, false>,
      .kernel_copying_a = &tile_kernel<V, kVectors, kNr, true>,
      .pack_a = &pack_panels<kVectors * V::width>,
      .pack_b = &pack_panels<kNr>,
  };
}

}  // namespace
}  // namespace matbench::gemm
