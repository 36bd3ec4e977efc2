// The interface between the portable blocked driver (sgemm.cpp) and the
// ISA-specific code: one micro-kernel signature, one block-size table per
// kernel, and the matrix–vector kernels used where packing does not pay.
#pragma once

#include <cstdint>

namespace matbench::gemm {

// Computes one full MR × NR tile of C:
//   a: MR × k; column p is MR consecutive floats at a + p·a_step (a packed
//      panel has a_step = MR; a column-major A read in place has a_step = its
//      column step);
//   b: k × NR; element (p, j) at b[p·b_row_step + j·b_col_step] (a packed
//      panel has steps NR and 1; a B read in place has its own steps);
//   c: column-major tile, element (i, j) at c[i + j·ldc].
//   a_copy: for the copying variant (micro_kernel_copying_a), where it also
//      stores the A columns it loads, as a packed panel (MR × k, a_step MR),
//      so that the panel is packed while it is first used rather than in a
//      pass of its own; the plain variant ignores it. 32-byte aligned, as
//      every panel of a packed block in a 64-byte aligned buffer is (MR·4
//      bytes is a multiple of 32 for every kernel), since the kernel stores
//      whole aligned vectors.
// The k products of each element are summed from zero in order p = 0, 1, ...
// (with fused multiply-add where the ISA has it); then c ← sum (accumulate
// false: the old c is never read) or c ← c + sum (accumulate true). Every tile
// is computed whole: the driver routes edge tiles through a stack tile and
// zero-padded panels, so the kernel has no edge cases.
using MicroKernel = void (*)(std::int64_t k, const float* a, std::int64_t a_step, const float* b,
                             std::int64_t b_row_step, std::int64_t b_col_step, float* c,
                             std::int64_t ldc, bool accumulate, float* a_copy);

// y ← A·x for an m × k matrix A. y has unit step. Column form: A has unit row
// step, column j at a + j·lda; x has step incx. Row form: A has unit column
// step, row i at a + i·lda; x is contiguous. Each y_i is a sum of its k products.
using GemvColumns = void (*)(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda,
                             const float* x, std::int64_t incx, float* y);
using GemvRows = void (*)(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda,
                          const float* x, float* y);

// Everything the driver needs to know about one kernel. Block sizes are data:
//   kc: depth of one packed block; a kc × NR micro-panel of B stays in L1 while
//       the kernel streams MR × kc micro-panels of A past it;
//   mc: rows of A packed per block (mc × kc floats meant to stay in L2);
//   nc: columns of B packed per block (kc × nc floats, meant for L3).
// mc is a multiple of mr and nc a multiple of nr.
struct KernelInfo {
  const char* name;
  int mr;
  int nr;
  std::int64_t mc;
  std::int64_t kc;
  std::int64_t nc;
  MicroKernel micro_kernel;            // a_copy unused (pass null)
  MicroKernel micro_kernel_copying_a;  // the same, also storing A to a_copy
  GemvColumns gemv_columns;
  GemvRows gemv_rows;
};

// The largest tile any kernel uses; sizes the driver's stack tile.
inline constexpr int kMaxTileElements = 16 * 16;

// Matrix–vector kernels, one file per instruction set.
void sgemv_columns_avx2_fma(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda,
                            const float* x, std::int64_t incx, float* y);
void sgemv_rows_avx2_fma(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda,
                         const float* x, float* y);
void sgemv_columns_sse2(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda,
                        const float* x, std::int64_t incx, float* y);
void sgemv_rows_sse2(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda,
                     const float* x, float* y);

// Defined in the kernels' own files.
extern const KernelInfo kSgemmAvx2Fma16x6;
extern const KernelInfo kSgemmAvx2Fma24x4;
extern const KernelInfo kSgemmSse2_8x6;

}  // namespace matbench::gemm
