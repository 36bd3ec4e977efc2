// The blocked driver of the product engine.
//
// Structure. Portable loops around one micro-kernel, reached through the
// KernelInfo table of the kernel in use:
//
//   for jc over n in blocks of nc:            B block kc × nc, packed (L2)
//     for pc over k in blocks of kc:
//       for ic over m in blocks of mc:        A block mc × kc, packed (L2)
//         pack A(ic.., pc..), unless A is column-major (then jr = 0 packs it)
//         for jr over the block in steps of nr:      B micro-panel (L1)
//           if ic is the first block: pack B micro-panels (jr.., pc..)
//           for ir over the block in steps of mr:    A micro-panel
//             micro-kernel: mr × nr tile of C += A panel · B panel
//
// Packing A while using it. A column-major A block is not packed in a pass
// of its own: the tiles of its first column of tiles (jr = 0) read each A
// panel where it lies and store the packed panel as they go (the kernel's
// a_copy), so that the copy overlaps the arithmetic instead of waiting for A
// to arrive from memory; only a partial last panel is packed beforehand, for
// its zero padding. Measured on Zen 1 against OpenBLAS in the same runs
// (medians of six rounds): 0.99 → 1.01 × at n = 1024, 0.96 → 0.98 × at 2048.
//
// The first kc block (pc = 0) stores its sums into C without reading it;
// later blocks add theirs. Packed panels are zero-padded to whole tiles, so
// the micro-kernel always computes a full mr × nr tile; a tile that sticks out
// of C, or a C whose rows are not adjacent in memory, is computed into a stack
// tile and copied out element by element.
//
// Layout. Before blocking, C is brought to column-major form with positive
// steps: a negative row step flips the rows of C and A, a negative column step
// the columns of C and B, and a row-major C is computed as Cᵀ = Bᵀ·Aᵀ. A and
// B may have any steps: packing reads them in whatever order they are laid
// out.
//
// Tiles. An instruction set may offer several tiles (AVX2: 16 × 6 and
// 24 × 4); a product uses the first unless another pads C clearly less
// (pick_tile), e.g. 24 × 4 for n = 16. Every tile sums each element's
// products in the same order, so the choice never changes a bit of the
// result.
//
// Reading in place. Packing pays for itself only through reuse. An operand
// of at most kInPlaceLimit floats sits in L2 whole, and a B whose panels
// serve at most two row tiles is used too few times per element; such
// operands are handed to the micro-kernel where they lie (A only with unit
// row step, since the kernel loads its columns as vectors). Only a partial
// last panel is still packed, for its zero padding. A narrow C (n = 16, say)
// also reads A in place, with its own loop order and k blocking, copying each
// A panel as it first reads it; see blocked_product.
//
// Matrix–vector products (n = 1 or m = 1) skip packing: the matrix is read
// once either way, and a GEMV kernel streams it at memory speed.
//
// Block sizes. Each kernel's table holds its mc, kc, nc (see the kernel's
// file). Here the k and m extents are split into equal blocks no larger than
// the table's, so that e.g. k = 1025 is five blocks of 205 rather than four
// of 256 and a sliver of 1.
//
// Scratch. One 64-byte aligned allocation per call, sized to the problem and
// at most mc·kc + kc·nc floats (≤ 0.53 MiB for the tables here), released on
// return.

#include "kernels/gemm/sgemm.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

#include "kernels/gemm/cpu_features.hpp"
#include "kernels/gemm/micro_kernel.hpp"
#include "kernels/gemm/pack.hpp"

namespace matbench::gemm {

namespace {

constexpr std::int64_t ceil_div(std::int64_t x, std::int64_t y) { return (x + y - 1) / y; }
constexpr std::int64_t round_up(std::int64_t x, std::int64_t y) { return ceil_div(x, y) * y; }

// The tiles of one instruction set, preferred first.
struct KernelFamily {
  const KernelInfo* const* tiles;
  int count;
};

const KernelInfo* const kAvx2FmaTiles[] = {&kSgemmAvx2Fma16x6, &kSgemmAvx2Fma24x4};
const KernelInfo* const kPortableTiles[] = {&kSgemmSse2_8x6};

KernelFamily kernel_family(KernelKind kernel) {
  if (kernel == KernelKind::avx2_fma && cpu_has_avx2_fma()) return {kAvx2FmaTiles, 2};
  return {kPortableTiles, 1};
}

// The tile for an m × n C: the family's first, unless another pads C by at
// least 2 % less. (Padded elements cost as much as real ones; the margin
// keeps the first tile, 16 × 6 for AVX2, which measured 1–2 % faster than
// 24 × 4 on square products, where the two pad about equally. For n = 16,
// 24 × 4 pads 10 % less and was 4 % faster.)
const KernelInfo& pick_tile(KernelFamily family, std::int64_t m, std::int64_t n) {
  const KernelInfo* best = family.tiles[0];
  std::int64_t best_area = round_up(m, best->mr) * round_up(n, best->nr);
  for (int t = 1; t < family.count; ++t) {
    const KernelInfo* tile = family.tiles[t];
    const std::int64_t area = round_up(m, tile->mr) * round_up(n, tile->nr);
    if (area * 50 <= best_area * 49) {
      best = tile;
      best_area = area;
    }
  }
  return *best;
}

// A 64-byte aligned float buffer, freed when it goes out of scope.
class ScratchBuffer {
 public:
  explicit ScratchBuffer(std::int64_t floats)
      : data_(static_cast<float*>(::operator new (static_cast<std::size_t>(floats) * sizeof(float),
                                                  std::align_val_t{kAlignment}))) {}
  ~ScratchBuffer() { ::operator delete (data_, std::align_val_t{kAlignment}); }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  float* data() const { return data_; }

  static constexpr std::size_t kAlignment = 64;

 private:
  float* data_;
};

template <typename T>
BasicMatrixView<T> sub_view(BasicMatrixView<T> v, std::int64_t i, std::int64_t j, std::int64_t rows,
                            std::int64_t cols) {
  return {v.data + i * v.row_step + j * v.col_step, rows, cols, v.row_step, v.col_step};
}

template <typename T>
BasicMatrixView<T> transposed(BasicMatrixView<T> v) {
  return {v.data, v.cols, v.rows, v.col_step, v.row_step};
}

template <typename T>
BasicMatrixView<T> rows_reversed(BasicMatrixView<T> v) {
  return {v.data + (v.rows - 1) * v.row_step, v.rows, v.cols, -v.row_step, v.col_step};
}

template <typename T>
BasicMatrixView<T> cols_reversed(BasicMatrixView<T> v) {
  return {v.data + (v.cols - 1) * v.col_step, v.rows, v.cols, v.row_step, -v.col_step};
}

void fill_zero(MatrixView c) {
  for (std::int64_t j = 0; j < c.cols; ++j) {
    for (std::int64_t i = 0; i < c.rows; ++i) c(i, j) = 0.0F;
  }
}

// y ← A·x with y of length A.rows (step y_step) and x of length A.cols (step
// x_step). Returns false, having written nothing, when neither of A's steps
// is ±1; the blocked path then handles it.
bool gemv(const KernelInfo& kernel, float* y, std::int64_t y_step, ConstMatrixView a,
          const float* x, std::int64_t x_step) {
  const std::int64_t m = a.rows;
  const std::int64_t k = a.cols;
  // Make A's steps positive, flipping y or x along with it.
  if (a.row_step < 0) {
    y += (m - 1) * y_step;
    y_step = -y_step;
    a = rows_reversed(a);
  }
  if (a.col_step < 0) {
    x += (k - 1) * x_step;
    x_step = -x_step;
    a = cols_reversed(a);
  }
  // The row form needs unit column step, the column form unit row step; a
  // single row (a dot product) is read best by the row form when it can be.
  const bool row_form_fits = a.col_step == 1 || k == 1;
  const bool column_form_fits = a.row_step == 1 || m == 1;
  if (!row_form_fits && !column_form_fits) return false;
  const bool column_form = column_form_fits && !(m == 1 && row_form_fits);

  std::unique_ptr<float[]> y_copy;
  float* y_out = y;
  if (y_step != 1) {
    y_copy = std::make_unique<float[]>(static_cast<std::size_t>(m));
    y_out = y_copy.get();
  }
  if (column_form) {
    kernel.gemv_columns(m, k, a.data, a.col_step, x, x_step, y_out);
  } else {
    std::unique_ptr<float[]> x_copy;
    if (x_step != 1) {
      x_copy = std::make_unique<float[]>(static_cast<std::size_t>(k));
      for (std::int64_t p = 0; p < k; ++p) x_copy[static_cast<std::size_t>(p)] = x[p * x_step];
      x = x_copy.get();
    }
    kernel.gemv_rows(m, k, a.data, a.row_step, x, y_out);
  }
  if (y_copy) {
    for (std::int64_t i = 0; i < m; ++i) y[i * y_step] = y_copy[static_cast<std::size_t>(i)];
  }
  return true;
}

// Where the micro-kernel finds the panels of one operand block: packed into
// `packed` (panel r at packed + r·panel_size), or, for a block read in place,
// at `in_place` with its own steps except for a partial last panel, which is
// always packed (zero-padded) at `packed`.
struct PanelSource {
  float* packed;
  const float* in_place;  // null: every panel is packed
  std::int64_t row_step;  // of the block read in place
  std::int64_t col_step;
  // For a packed A block: its full panels are packed by the tiles of the
  // first column tile (jr = 0, which runs before the other tiles of its row
  // in either loop order), which read them at in_place (steps row_step,
  // col_step) and store them at their place in packed (all at the first
  // panel's place when the block is run a row of tiles at a time); the
  // partial last panel, if any, is packed at its place beforehand.
  bool packed_by_first_tiles = false;
};

// B micro-panels packed at a time when B is packed on first use: 8 panels of
// 6 columns use whole 16-float lines of a row-major B.
constexpr std::int64_t kPanelsPerPack = 8;

// One mc × nc block of C (c) from the mc × kc block of A and the kc × nc block
// of B described by a and b. With b_to_pack, the B block is packed here, a
// few micro-panels just before their first use, rather than all at once
// before the first A block: each panel then goes from the source straight to
// L1 and is used there, instead of a megabyte-sized packed block making a
// round trip through L3. rows_outer runs all column tiles of one row of tiles
// before the next row (for a narrow C, whose A panel, read in place or just
// packed by the row's first tile, is then reused while it is still in
// cache); b_to_pack must then be null.
void macro_kernel(const KernelInfo& kernel, MatrixView c, std::int64_t kc, const PanelSource& a,
                  const PanelSource& b, bool accumulate, const ConstMatrixView* b_to_pack,
                  bool rows_outer) {
  const int mr = kernel.mr;
  const int nr = kernel.nr;
  const bool unit_rows = c.row_step == 1;
  alignas(64) float tile[kMaxTileElements];

  auto run_tile = [&](std::int64_t ir, std::int64_t jr) {
    const std::int64_t rows = std::min<std::int64_t>(mr, c.rows - ir);
    const std::int64_t cols = std::min<std::int64_t>(nr, c.cols - jr);
    const float* b_panel = b.packed + jr * kc;
    std::int64_t b_row_step = nr;
    std::int64_t b_col_step = 1;
    if (b.in_place != nullptr) {
      if (cols == nr) {
        b_panel = b.in_place + jr * b.col_step;
        b_row_step = b.row_step;
        b_col_step = b.col_step;
      } else {
        b_panel = b.packed;
      }
    }
    const float* a_panel = a.packed + ir * kc;
    std::int64_t a_step = mr;
    float* a_copy = nullptr;
    if (a.packed_by_first_tiles) {
      if (rows == mr) {
        // Row by row, a panel is done with once its row is: every row then
        // packs into the first panel's place, which stays in L1.
        float* const panel = rows_outer ? a.packed : a.packed + ir * kc;
        a_panel = panel;
        if (jr == 0) {
          a_panel = a.in_place + ir;
          a_step = a.col_step;
          a_copy = panel;
        }
      }
    } else if (a.in_place != nullptr) {
      if (rows == mr) {
        a_panel = a.in_place + ir;
        a_step = a.col_step;
      } else {
        a_panel = a.packed;
      }
    }
    const MicroKernel micro_kernel =
        a_copy != nullptr ? kernel.micro_kernel_copying_a : kernel.micro_kernel;
    float* c_tile = c.data + ir * c.row_step + jr * c.col_step;
    if (unit_rows && rows == mr && cols == nr) {
      micro_kernel(kc, a_panel, a_step, b_panel, b_row_step, b_col_step, c_tile, c.col_step,
                   accumulate, a_copy);
      return;
    }
    micro_kernel(kc, a_panel, a_step, b_panel, b_row_step, b_col_step, tile, mr, false, a_copy);
    for (std::int64_t j = 0; j < cols; ++j) {
      const float* t = tile + j * mr;
      float* col = c_tile + j * c.col_step;
      if (accumulate) {
        for (std::int64_t i = 0; i < rows; ++i) col[i * c.row_step] += t[i];
      } else {
        for (std::int64_t i = 0; i < rows; ++i) col[i * c.row_step] = t[i];
      }
    }
  };

  if (rows_outer) {
    for (std::int64_t ir = 0; ir < c.rows; ir += mr) {
      for (std::int64_t jr = 0; jr < c.cols; jr += nr) run_tile(ir, jr);
    }
    return;
  }
  for (std::int64_t jr = 0; jr < c.cols; jr += nr) {
    if (b_to_pack != nullptr && jr % (kPanelsPerPack * nr) == 0) {
      const std::int64_t pack_cols = std::min<std::int64_t>(kPanelsPerPack * nr, c.cols - jr);
      pack_b(b.packed + jr * kc, sub_view(*b_to_pack, 0, jr, kc, pack_cols), nr);
    }
    for (std::int64_t ir = 0; ir < c.rows; ir += mr) run_tile(ir, jr);
  }
}

// Operands up to this many floats (128 KiB, a quarter of a 512 KiB L2) are
// read in place when their layout allows. Measured on Zen 1: 64³ gains 7 %,
// 100³ and 128³ 3–8 % over packing both operands; 256³ (256 KiB operands)
// gained too little to be worth crowding a smaller L2 elsewhere.
constexpr std::int64_t kInPlaceLimit = 32 * 1024;

// A C of at most this many column tiles is narrow (see blocked_product), and
// its k blocks are at most kNarrowKc deep: for 24 × 4 tiles the A copy is
// then 12 KiB and a 16-column B block 8 KiB. n = 16 is three 16 × 6 tiles or
// four 24 × 4 ones.
constexpr std::int64_t kNarrowTiles = 4;
constexpr std::int64_t kNarrowKc = 128;

// c ← a·b with c column-major in the wide sense: 0 < c.row_step < c.col_step.
void blocked_product(const KernelInfo& kernel, MatrixView c, ConstMatrixView a, ConstMatrixView b) {
  const std::int64_t m = c.rows;
  const std::int64_t n = c.cols;
  const std::int64_t k = a.cols;
  const std::int64_t mr = kernel.mr;
  const std::int64_t nr = kernel.nr;

  // A narrow C (at most kNarrowTiles column tiles) uses each element of A
  // only a few times, so a packing pass over A, which must wait for A to
  // arrive from memory, costs as much as a sizeable part of the arithmetic.
  // A is then read in place (with unit row step: the kernel loads its
  // columns), one row of tiles at a time: the first tile of the row reads its
  // A panel where it lies and stores a packed copy as it goes, and the row's
  // other tiles read that copy from L1. The whole kc × n block of B is packed
  // (a few KiB, used by every row of tiles; read in place, its columns a
  // leading dimension apart would share a handful of cache sets with the A
  // columns), and k is blocked by at most kNarrowKc so that the copy and the
  // B block fit L1 together. Measured on Zen 1 (best of 200 calls, median of
  // three runs) against every tile reading A in place with kc = 64: 1024 ×
  // 16 × 1024 went from 27.1 to 29.9 GFLOP/s, and 1008 × {12, 16, 18} × 1024
  // (leading dimensions off the 4 KiB stride) from 22.6, 24.1, 23.2 to 30.0,
  // 31.2, 32.7.
  const bool narrow = a.row_step == 1 && ceil_div(n, nr) <= kNarrowTiles;

  // Equal blocks along k and m, each within the table's limit.
  const std::int64_t kc_limit = narrow ? std::min(kernel.kc, kNarrowKc) : kernel.kc;
  const std::int64_t kc = ceil_div(k, ceil_div(k, kc_limit));
  const std::int64_t mc = round_up(ceil_div(m, ceil_div(m, kernel.mc)), mr);
  const std::int64_t nc = std::min(kernel.nc, round_up(n, nr));

  // A is read in place only with unit row step (the kernel loads its
  // columns); a narrow C does so only with a single column tile, since with
  // more its A block is packed by the first tile of each row.
  const bool a_in_place = a.row_step == 1 && (narrow ? n <= nr : m * k <= kInPlaceLimit);
  const bool b_in_place = !narrow && (k * n <= kInPlaceLimit || ceil_div(m, mr) <= 2);

  const std::int64_t a_floats = round_up((a_in_place ? mr : mc) * kc, 16);
  const std::int64_t b_floats = (b_in_place ? nr : nc) * kc;
  ScratchBuffer scratch(a_floats + b_floats);
  float* const a_packed = scratch.data();
  float* const b_packed = scratch.data() + a_floats;

  for (std::int64_t jc = 0; jc < n; jc += nc) {
    const std::int64_t cols = std::min(nc, n - jc);
    for (std::int64_t pc = 0; pc < k; pc += kc) {
      const std::int64_t depth = std::min(kc, k - pc);
      const ConstMatrixView b_block = sub_view(b, pc, jc, depth, cols);
      PanelSource b_source = {b_packed, nullptr, 0, 0};
      if (b_in_place) {
        b_source = {b_packed, b_block.data, b_block.row_step, b_block.col_step};
        const std::int64_t full = cols / nr * nr;
        if (full < cols)
          pack_b(b_packed, sub_view(b_block, 0, full, depth, cols - full), kernel.nr);
      } else if (narrow) {
        pack_b(b_packed, b_block, kernel.nr);
      }
      for (std::int64_t ic = 0; ic < m; ic += mc) {
        const std::int64_t rows = std::min(mc, m - ic);
        const ConstMatrixView a_block = sub_view(a, ic, pc, rows, depth);
        PanelSource a_source = {a_packed, nullptr, 0, 0};
        if (a_in_place) {
          a_source = {a_packed, a_block.data, a_block.row_step, a_block.col_step};
          const std::int64_t full = rows / mr * mr;
          if (full < rows) {
            pack_a(a_packed, sub_view(a_block, full, 0, rows - full, depth), kernel.mr);
          }
        } else if (a_block.row_step == 1) {
          a_source = {a_packed, a_block.data, 1, a_block.col_step, true};
          const std::int64_t full = rows / mr * mr;
          if (full < rows) {
            pack_a(a_packed + full * depth, sub_view(a_block, full, 0, rows - full, depth),
                   kernel.mr);
          }
        } else {
          pack_a(a_packed, a_block, kernel.mr);
        }
        const bool pack_b_now = !b_in_place && !narrow && ic == 0;
        macro_kernel(kernel, sub_view(c, ic, jc, rows, cols), depth, a_source, b_source, pc > 0,
                     pack_b_now ? &b_block : nullptr, narrow);
      }
    }
  }
}

}  // namespace

bool kernel_supported(KernelKind kernel) {
  switch (kernel) {
    case KernelKind::portable:
      return true;
    case KernelKind::avx2_fma:
      return cpu_has_avx2_fma();
  }
  return false;
}

KernelKind best_kernel() {
  static const KernelKind best =
      kernel_supported(KernelKind::avx2_fma) ? KernelKind::avx2_fma : KernelKind::portable;
  return best;
}

void sgemm(MatrixView c, ConstMatrixView a, ConstMatrixView b, KernelKind kernel_kind) {
  if (c.rows == 0 || c.cols == 0) return;
  if (a.cols == 0) {
    fill_zero(c);
    return;
  }
  const KernelFamily family = kernel_family(kernel_kind);
  const KernelInfo& kernel = *family.tiles[0];

  if (c.cols == 1 && gemv(kernel, c.data, c.row_step, a, b.data, b.row_step)) return;
  if (c.rows == 1 && gemv(kernel, c.data, c.col_step, transposed(b), a.data, a.col_step)) return;

  if (c.row_step < 0) {
    c = rows_reversed(c);
    a = rows_reversed(a);
  }
  if (c.col_step < 0) {
    c = cols_reversed(c);
    b = cols_reversed(b);
  }
  if (c.row_step > c.col_step) {
    blocked_product(pick_tile(family, c.cols, c.rows), transposed(c), transposed(b), transposed(a));
  } else {
    blocked_product(pick_tile(family, c.rows, c.cols), c, a, b);
  }
}

}  // namespace matbench::gemm
