// The interface between the portable blocked driver (sgemm.cpp) and the
// instruction-set files: the kernel signatures, and the record by which an
// instruction set offers its tiles and matrix–vector kernels (registry.hpp lists
// them).
#pragma once

#include <cstdint>
#include <span>

namespace matbench::gemm {

// A strip of MR × NR tiles of C for a micro-kernel: `tiles` tiles one below
// the other, all against the same B panel. For tile t (0 ≤ t < tiles):
//   a + t·a_next: its A, MR × k; column p is MR consecutive floats at
//      a + t·a_next + p·a_step (packed panels have a_step = MR and
//      a_next = MR·k; a column-major A read in place has a_step = its column
//      step and a_next = MR);
//   b: k × NR, the same for every tile; element (p, j) at
//      b[p·b_row_step + j·b_col_step] (a packed panel has steps NR and 1; a B
//      read in place has its own steps);
//   c + t·MR: its C, column-major, element (i, j) at c[t·MR + i + j·ldc];
//   a_copy + t·MR·k: for the copying variants, where tile t also stores the
//      A columns it loads, as a packed panel (MR × k, a_step MR), so that the
//      panel is packed while it is first used rather than in a pass of its
//      own; the plain variants ignore a_copy.
//   fetch_c: whether each tile fetches its C for writing a few steps before
//      the end of k (a C block too large for L2, brought back just in time;
//      where C is nearer, the fetch only costs). It changes no result.
//   stream_a: for the plain full-tile variant, A is read where it lies and
//      comes from beyond L2, used once: its columns are fetched
//      kStreamPrefetchSteps ahead into L2 only, both lines of one that
//      straddles two (fetched into L1, the columns of a 4 KiB step evict
//      each other before their use). It changes no result; the other
//      variants ignore it.
//   stream_c: for the plain full-tile variant of an ISA with non-temporal
//      stores, in a strip that neither accumulates nor fetches C, the
//      finished tiles are stored past the caches (C written once, beyond
//      L2); every column of every tile must start on a 64-byte line. The
//      caller fences the stores (sfence) before the product returns. It
//      changes no result; the other variants ignore it.
//   rows, cols: for the edge variants, which take one tile (tiles = 1): the
//      tile's rows (1 to MR) and columns (1 to NR) that lie in C. Only those
//      elements of c are read and written (by masked loads and stores), so C
//      may be read where it lies. The plain edge variant reads of A the
//      vectors that reach into C (rows up to the next multiple of the vector
//      width) and of B only the `cols` columns, so B may be read where it
//      lies too; the copying one reads all MR rows and all NR columns
//      (zero-padded panels for partial ones). The full variants ignore rows
//      and cols and take all of every tile. Where the tile's edge_in_place is
//      set, the plain edge variant reads of A only the rows that lie in C.
// Each element is one chain of multiply-adds over p = 0, 1, ..., fused where
// the ISA has it: s ← a(i, p)·b(p, j) + s, starting from +0 (accumulate false:
// the old c is never read) or from the element's value in c (accumulate true:
// a later k block continues the chain an earlier one left there); then
// c ← s. A strip takes one call where a call per tile would cost a shallow
// product a good part of each tile's own time (docs/tuning.md).
struct TileStrip {
  std::int64_t k = 0;
  const float* a = nullptr;
  std::int64_t a_step = 0;
  std::int64_t a_next = 0;
  const float* b = nullptr;
  std::int64_t b_row_step = 0;
  std::int64_t b_col_step = 0;
  float* c = nullptr;
  std::int64_t ldc = 0;
  std::int64_t tiles = 1;
  bool accumulate = false;
  float* a_copy = nullptr;
  bool fetch_c = false;
  bool stream_a = false;
  bool stream_c = false;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
};
using MicroKernel = void (*)(const TileStrip& strip);

// A row kernel (TileKernel::row_kernel) takes the last `rows` rows of a C
// block with unit row step, 1 ≤ rows ≤ kRowKernelRows, across `tiles` packed
// B panels side by side: a is their A panel (element (i, p) at
// a[p·a_step + i]), b the first B panel, panel t at b + t·NR·k with
// b_row_step NR, c the block's first such row, `cols` (at most tiles·NR; the
// last panel may be partial) its columns in C. Each element is the same chain
// as in a tile, and only those rows and columns of c are read and written.
// A row kernel for B in place (TileKernel::row_kernel_in_place) takes the
// same rows across all `cols` columns of C, with A as above and B read where
// it lies with unit row step or unit column step: element (p, j) at
// b[p·b_row_step + j·b_col_step]. Only the elements of A, B and C that the
// product uses are read.
inline constexpr std::int64_t kRowKernelRows = 4;

// Whether the row kernels take `rows` rows left below a block's full tiles.
constexpr bool few_rows_left(std::int64_t rows) { return rows > 0 && rows <= kRowKernelRows; }

// y ← A·x for an m × k matrix A; y has unit step. Column form: A has unit row
// step, column j at a + j·lda; x has step incx; each y_i is a chain over
// p = 0, 1, ... from +0, as in the micro-kernel. Row form: A has unit column
// step, row i at a + i·lda; x is contiguous; each y_i is its dot product in
// the dot order (below), and with accumulate y_i ← y_i + that dot product.
//
// The dot order: k is cut into blocks of kDotBlock terms from p = 0; within a
// block, term p goes to partial sum p mod kDotLanes, each a chain from +0;
// the 16 partial sums s₀…s₁₅ are added as a fixed tree (sᵢ + sᵢ₊₈, then
// i and i + 4, then i and i + 2, then the last two); the blocks' results are
// added in ascending order. It depends on no vector width.
inline constexpr int kDotLanes = 16;
inline constexpr std::int64_t kDotBlock = 1024;
using GemvColumns = void (*)(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda,
                             const float* x, std::int64_t incx, float* y);
using GemvRows = void (*)(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda,
                          const float* x, float* y, bool accumulate);

// Packs `lines` lines of `depth` steps into panels of W lines (see pack.hpp).
using PanelPacker = void (*)(float* dst, const float* src, std::int64_t lines,
                             std::int64_t line_step, std::int64_t depth, std::int64_t depth_step);

// One tile shape of an instruction set: its kernels and its packers. An
// instruction set without masked loads and stores has no edge kernels (null):
// the driver then computes a partial tile into a stack tile of its own.
struct TileKernel {
  const char* name;
  int mr;
  int nr;
  int lanes;                          // floats per vector register; mr is a multiple
  MicroKernel kernel;                 // strips of full tiles, a_copy unused (pass null)
  MicroKernel kernel_copying_a;       // the same, also storing A to a_copy
  MicroKernel edge_kernel;            // a partial tile of a C with unit row step, or null
  MicroKernel edge_kernel_copying_a;  // the same, also storing A to a_copy
  MicroKernel column_edge_kernel;     // a partial column beside a strip of full tiles whose A is
                                      // read in place (cols < NR, a_next = MR), or null
  MicroKernel row_kernel;             // the last few rows of C across packed panels, or null
  MicroKernel row_kernel_in_place;    // the same with B read where it lies, or null
  bool edge_in_place;                 // edge_kernel reads only A's rows in C: a partial A
                                      // panel may be read where it lies
  PanelPacker pack_a;                 // panels of mr rows
  PanelPacker pack_b;                 // panels of nr columns
};

// Whether the tile's row kernel for B in place serves the `rows` rows left
// below the full tiles of a C `cols` wide. Where the tile's edge kernel works
// straight in C (masks in registers), a C narrower than one vector goes to it
// instead: the row kernel spends a whole vector across the columns on every
// step, and for a B read by columns a transpose too (docs/tuning.md).
constexpr bool row_kernel_in_place_serves(const TileKernel& tile, std::int64_t rows,
                                          std::int64_t cols) {
  return tile.row_kernel_in_place != nullptr && few_rows_left(rows) &&
         !(tile.edge_in_place && cols < tile.lanes);
}

// One instruction set: whether this CPU runs it, its tiles (preferred first;
// each defined in a file of its own) and its matrix–vector kernels.
struct Isa {
  const char* name;
  const char* requirement;  // what the CPU and OS must offer, for messages
  bool (*supported)();
  std::span<const TileKernel* const> tiles;
  GemvColumns gemv_columns;
  GemvRows gemv_rows;
};

// The largest tile any kernel may use; sizes the driver's stack tile, and
// make_tile (kernel_template.hpp) refuses a larger one at compile time.
inline constexpr int kMaxTileElements = 512;

// How many steps (columns) ahead a micro-kernel that reads A in place and
// copies it fetches the columns it is about to load: into L2 first, then into
// L1 a few steps before their use. At a column step of a multiple of 4 KiB
// every column's lines fall in the same L1 sets, so the L1 fetch keeps well
// short of an L1 set's ways; the L2, indexed by more bits, holds that many
// columns in different sets.
inline constexpr std::int64_t kCopyPrefetchSteps = 28;
inline constexpr std::int64_t kCopyL1PrefetchSteps = 6;

// How many steps ahead a kernel streaming A (TileStrip::stream_a) fetches the
// A columns it is about to load into L2.
inline constexpr std::int64_t kStreamPrefetchSteps = 16;

}  // namespace matbench::gemm
