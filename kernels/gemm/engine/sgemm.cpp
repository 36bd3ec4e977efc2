// The driver of the product engine: the blocked and unpacked routes and the
// matrix–vector kernels' loop.
//
// Blocked. Portable loops around one micro-kernel, reached through the
// TileKernel record of the tile the plan (plan.hpp) picked:
//
//   for jc over n in blocks of nc:            B block kc × nc (L3)
//     for pc over k in blocks of kc:
//       for ic over m in blocks of mc:        A block mc × kc, packed (L2)
//         pack A(ic.., pc..), unless it is packed while used or read in place
//         for jr over the block in steps of nr:      B micro-panel (L1)
//           if ic is the first block: pack B micro-panels (jr.., pc..)
//           for ir over the block in steps of mr:    A micro-panel (from L2)
//             micro-kernel: the mr × nr tile of C, its chains carried on
//
// Packing A while using it. Where the plan says so (a column-major A whose
// columns do not crowd into a few L1 sets), an A block is not packed in a pass
// of its own: the tiles of its first column of tiles (jr = 0) read each A
// panel where it lies and store the packed panel as they go (the kernel's
// a_copy), so that the copy overlaps the arithmetic instead of waiting for A
// to arrive from memory; only a partial last panel is packed beforehand, for
// its zero padding.
//
// The first kc block (pc = 0) starts each element's chain from +0 and stores
// it into C without reading C; later blocks load the partial sums back into
// the accumulators and go on, so that k blocks change no bit. Packed panels
// are zero-padded to whole tiles. A tile that sticks out of C is computed by
// the tile's edge kernel, which reads and writes only C's own elements by
// masked loads and stores; where the instruction set has none, or C's rows
// are not adjacent in memory, it is computed into a stack tile and copied out
// element by element. The last few rows of a block whose B is packed (at most
// kRowKernelRows) go to the tile's row kernel instead, which takes them across
// a group of B panels at once rather than spending a tile on each panel.
//
// Unpacked. A small product runs every tile straight from A and B where they
// lie, over the whole of k, with edge kernels at its edges and only a partial
// last row of A panels packed; or, where the plan packs A while it is used (an
// A whose vector loads would straddle cache lines), the first column of tiles
// reads A where it lies and stores the aligned panels the others read. The
// full tiles of a partial last column, with A read where it lies, go by the
// tile's column edge kernel, two at a time as one taller tile.
//
// Layout. Before either, C is brought to positive steps with its row step
// the smaller: a negative row step flips the rows of C and A, a negative
// column step the columns of C and B, and a C whose row step is the larger is
// computed as Cᵀ = Bᵀ·Aᵀ. A and B may have any steps: packing reads them in
// whatever order they are laid out, always over ascending k. Every route
// sums each element in the chain order (the matrix–vector row form in the dot
// order), so no tile, block size or instruction set changes a bit.
//
// Matrix–vector products (n = 1 or m = 1) skip packing: the matrix is read
// once either way, and a GEMV kernel streams it at memory speed. A result
// vector with a non-unit step, and an x with one that the row form reads,
// go through a small compact buffer on the stack a chunk at a time.
//
// Scratch. One aligned block per thread, as large as the largest
// scratch_floats(plan) (at most 5 MiB) its calls have needed, kept from one
// call to the next; up to kInlineScratchFloats (16 KiB) of it lives in the
// call's frame instead. The matrix–vector path uses the stack only.

#include "kernels/gemm/engine/sgemm.hpp"

#include <pthread.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define MATBENCH_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MATBENCH_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef MATBENCH_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

#include "kernels/gemm/isa/registry.hpp"

namespace matbench::gemm {

namespace {

// Marks memory that must not be touched (a kept scratch block between calls,
// and past the part a call asked for) for AddressSanitizer; no-ops otherwise.
void poison(const void* p, std::size_t bytes) {
#ifdef MATBENCH_ADDRESS_SANITIZER
  __asan_poison_memory_region(p, bytes);
#else
  static_cast<void>(p);
  static_cast<void>(bytes);
#endif
}

void unpoison(const void* p, std::size_t bytes) {
#ifdef MATBENCH_ADDRESS_SANITIZER
  __asan_unpoison_memory_region(p, bytes);
#else
  static_cast<void>(p);
  static_cast<void>(bytes);
#endif
}

// Scratch blocks are 64-byte aligned. One of 2 MiB or more (from 1 MiB,
// rounded up to 2 MiB) is aligned to 2 MiB and its whole 2 MiB pages are
// offered to the OS as huge pages (best effort): a first call into fresh
// memory then takes a page fault per 2 MiB rather than per 4 KiB, and the
// packed panels take fewer TLB misses.
constexpr std::size_t kScratchAlignment = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t scratch_bytes(std::size_t bytes) {
  return bytes >= kHugePage / 2 && bytes < kHugePage ? kHugePage : bytes;
}

std::align_val_t scratch_alignment(std::size_t bytes) {
  return std::align_val_t{bytes >= kHugePage ? kHugePage : kScratchAlignment};
}

// A block of scratch_bytes(bytes) bytes, which `bytes` must already be.
float* allocate_scratch(std::size_t bytes) {
  void* const p = ::operator new(bytes, scratch_alignment(bytes));
#ifdef MADV_HUGEPAGE
  if (bytes >= kHugePage) madvise(p, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  return static_cast<float*>(p);
}

// Frees a block of allocate_scratch(bytes).
void free_scratch(float* p, std::size_t bytes) { ::operator delete(p, scratch_alignment(bytes)); }

// The calling thread's scratch block, kept from one call to the next: a large
// block freed on return goes back to the OS (glibc unmaps or trims it), and
// the next call takes every page's first-touch fault again, which a VM makes
// costly (docs/tuning.md). It is as large as the largest block the thread's
// calls have asked for (at most scratch_floats' bound), and is freed when the
// thread ends.
//
// Plain data, so that the thread_local needs no destructor: glibc registers a
// thread_local's destructor on first use by allocating, and aborts the process
// where that fails. A pthread key's destructor frees the block instead; where
// the key cannot be had or set, calls keep nothing.
struct KeptScratch {
  float* data;
  std::size_t bytes;
  bool lent;        // a call is using it
  bool registered;  // the key's value for this thread
};
thread_local KeptScratch t_kept{};

void free_kept_block(KeptScratch& kept) {
  if (kept.data == nullptr) return;
  unpoison(kept.data, kept.bytes);
  free_scratch(kept.data, kept.bytes);
  kept.data = nullptr;
  kept.bytes = 0;
}

// The key's value is cleared before this runs: a later call on the way out
// (from another key's destructor) registers the thread again.
void free_kept_at_thread_exit(void* p) {
  KeptScratch& kept = *static_cast<KeptScratch*>(p);
  free_kept_block(kept);
  kept.registered = false;
}

// The key whose destructor frees a thread's block, created once; null where
// the process has no key left.
const pthread_key_t* kept_scratch_key() {
  static pthread_key_t key;
  static const bool created = pthread_key_create(&key, free_kept_at_thread_exit) == 0;
  return created ? &key : nullptr;
}

// At least `bytes` of the thread's block, or null where it is lent out (to a
// product made from inside another one's call, as a signal handler might) or
// cannot be kept. May throw std::bad_alloc, the thread then keeping nothing.
float* borrow_kept_scratch(std::size_t bytes) {
  KeptScratch& kept = t_kept;
  if (kept.lent) return nullptr;
  if (!kept.registered) {
    const pthread_key_t* key = kept_scratch_key();
    if (key == nullptr || pthread_setspecific(*key, &kept) != 0) return nullptr;
    kept.registered = true;
  }
  if (bytes > kept.bytes) {
    free_kept_block(kept);
    const std::size_t size = scratch_bytes(bytes);
    kept.data = allocate_scratch(size);
    kept.bytes = size;
    poison(kept.data, kept.bytes);
  }
  unpoison(kept.data, bytes);
  kept.lent = true;
  return kept.data;
}

void give_back_kept_scratch() {
  poison(t_kept.data, t_kept.bytes);
  t_kept.lent = false;
}

// A 64-byte aligned float buffer for one call. A small one (a product whose
// operands are read in place needs only a panel or two) lives in the object
// itself, which saves the allocation on small products; a larger one is the
// thread's kept block, or where that is lent out, a block of its own freed
// when it goes out of scope.
class ScratchBuffer {
 public:
  explicit ScratchBuffer(std::int64_t floats) {
    const std::size_t bytes = static_cast<std::size_t>(floats) * sizeof(float);
    if (floats <= kInlineScratchFloats) {
      data_ = inline_.data();
    } else if ((data_ = borrow_kept_scratch(bytes)) != nullptr) {
      borrowed_ = true;
    } else {
      own_bytes_ = scratch_bytes(bytes);
      data_ = allocate_scratch(own_bytes_);
    }
  }
  ~ScratchBuffer() {
    if (borrowed_) {
      give_back_kept_scratch();
    } else if (own_bytes_ != 0) {
      free_scratch(data_, own_bytes_);
    }
  }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  float* data() { return data_; }

 private:
  alignas(kScratchAlignment) std::array<float, kInlineScratchFloats> inline_;
  float* data_ = nullptr;
  bool borrowed_ = false;
  std::size_t own_bytes_ = 0;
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

// The A block's rows as panels of mr, the B block's columns as panels of nr.
void pack_a(const TileKernel& tile, float* dst, ConstMatrixView a) {
  tile.pack_a(dst, a.data, a.rows, a.row_step, a.cols, a.col_step);
}
void pack_b(const TileKernel& tile, float* dst, ConstMatrixView b) {
  tile.pack_b(dst, b.data, b.cols, b.col_step, b.rows, b.row_step);
}

void fill_zero(MatrixView c) {
  for (std::int64_t j = 0; j < c.cols; ++j) {
    for (std::int64_t i = 0; i < c.rows; ++i) c(i, j) = 0.0F;
  }
}

// Vectors with a non-unit step are worked through this many elements at a
// time in a compact copy on the stack. Each y_i is independent of the others,
// so chunks of y change no bit; chunks of x are the dot order's own blocks,
// so they change none either.
constexpr std::int64_t kVectorChunk = kDotBlock;

// y ← A·x with y of length A.rows (step y_step) and x of length A.cols (step
// x_step), A read by columns (column_form: unit row step) or by rows.
void gemv(const Isa& isa, bool column_form, float* y, std::int64_t y_step, ConstMatrixView a,
          const float* x, std::int64_t x_step) {
  const std::int64_t m = a.rows;
  const std::int64_t k = a.cols;
  // A positive row step, flipping y along with it; the columns keep their
  // order, since every sum runs over ascending k.
  if (a.row_step < 0) {
    y += (m - 1) * y_step;
    y_step = -y_step;
    a = rows_reversed(a);
  }
  // Each chunk starts a page of its own. Whether a kernel's partial vector of
  // y would reach into a second page, or y's stores lie just past A's loads,
  // picks between paths that may pass on different NaNs where several
  // operands are NaN; on a page of its own that depends on the call alone,
  // not on where this frame lies.
  constexpr std::int64_t kPageFloats = 1024;  // a 4 KiB page
  static_assert(kVectorChunk % kPageFloats == 0, "chunks of whole pages");
  alignas(64) float chunks[2 * kVectorChunk + kPageFloats];
  const auto past_page =
      static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(chunks) / sizeof(float)) %
      kPageFloats;
  float* const y_chunk = chunks + (kPageFloats - past_page) % kPageFloats;
  float* const x_chunk = y_chunk + kVectorChunk;
  const std::int64_t rows_per_chunk = y_step == 1 ? m : kVectorChunk;
  for (std::int64_t i0 = 0; i0 < m; i0 += rows_per_chunk) {
    const std::int64_t rows = std::min(rows_per_chunk, m - i0);
    float* const y_out = y_step == 1 ? y + i0 : y_chunk;
    const float* const a_rows = a.data + i0 * a.row_step;
    if (column_form) {
      isa.gemv_columns(rows, k, a_rows, a.col_step, x, x_step, y_out);
    } else if (x_step == 1) {
      isa.gemv_rows(rows, k, a_rows, a.row_step, x, y_out, false);
    } else {
      for (std::int64_t p0 = 0; p0 < k; p0 += kVectorChunk) {
        const std::int64_t depth = std::min(kVectorChunk, k - p0);
        for (std::int64_t p = 0; p < depth; ++p) x_chunk[p] = x[(p0 + p) * x_step];
        isa.gemv_rows(rows, depth, a_rows + p0, a.row_step, x_chunk, y_out, p0 > 0);
      }
    }
    if (y_step != 1) {
      for (std::int64_t i = 0; i < rows; ++i) y[(i0 + i) * y_step] = y_chunk[i];
    }
  }
}

// One k block of A (mc × kc) or B (kc × nc) as the macro-kernel reads it:
// where the plan's source says its panels are. `packed` holds the packed
// panels, or for a block read in place its zero-padded partial last panel;
// `data`, row_step and col_step give the block where it lies.
template <typename Source>
struct OperandBlock {
  Source source;
  float* packed;
  const float* data;
  std::int64_t row_step;
  std::int64_t col_step;
};
using ABlock = OperandBlock<ASource>;
using BBlock = OperandBlock<BSource>;

// Whether the tile's row kernel for B in place takes those rows of a C `cols`
// wide (see row_kernel_in_place_serves), for a B read where it lies with these
// steps: it reads B by rows or by columns.
bool in_place_row_kernel_takes(const TileKernel& kernel, std::int64_t last_rows, std::int64_t cols,
                               std::int64_t b_row_step, std::int64_t b_col_step) {
  return row_kernel_in_place_serves(kernel, last_rows, cols) &&
         (b_row_step == 1 || b_col_step == 1);
}

// Whether the column tile ending at column `next` (of `cols`) ends a group of
// kPanelsPerPack tiles, after which the row kernels take the group's last rows.
bool ends_panel_group(std::int64_t next, std::int64_t nr, std::int64_t cols) {
  return next % (kPanelsPerPack * nr) == 0 || next >= cols;
}

// Bytes past the 64-byte line p lies in.
std::int64_t line_offset(const float* p) {
  return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p) % 64);
}

// Whether every column of every tile of a strip from c, ldc apart, starts on
// a 64-byte line, as non-temporal stores need: the first tile's columns, and
// those of the next, mr floats below.
bool columns_on_lines(const float* c, std::int64_t ldc, std::int64_t mr) {
  return !columns_straddle_lines(line_offset(c), 0, ldc) &&
         !columns_straddle_lines(line_offset(c), mr, ldc);
}

// One mc × nc block of C (c) from the blocks a (mc × kc) and b (kc × nc).
//
// A B block packed on first use or per group is packed here, a few micro-panels
// just before their use (pack_b: by the first A block of its k block, or per
// group by every A block), rather than all at once before it: each panel then
// goes from the source straight to L1 and is used there, instead of a
// megabyte-sized packed block making a round trip through L3. Per group, every
// group of micro-panels goes to the same place, whose lines are still in cache
// when the next group overwrites them, where a block packed on first use writes
// lines that must first be fetched. An A block packed while used has its full
// panels packed by the tiles of the first column tile (jr = 0, which runs
// before the other tiles of its row in either loop order), which read them
// where they lie and store them at their place in `packed`, or all at the first
// panel's place when rows_outer; its partial last panel is packed beforehand.
// rows_outer runs all column tiles of one row of tiles before the next row (for
// a narrow C, whose A panel is then reused while it is still in L1); B is then
// never packed here. stream_a has the tiles that read A where it lies fetch it
// into L2 only; stream_c has the full tiles whose columns start on lines store
// C past the caches.
void macro_kernel(const TileKernel& kernel, MatrixView c, std::int64_t kc, const ABlock& a,
                  const BBlock& b, bool accumulate, bool pack_b, bool rows_outer, bool fetch_c,
                  bool stream_a, bool stream_c) {
  const int mr = kernel.mr;
  const int nr = kernel.nr;
  const bool unit_rows = c.row_step == 1;
  alignas(64) float tile[kMaxTileElements];

  const std::int64_t group_cols = kPanelsPerPack * nr;
  // Where the B micro-panel of the tiles at column jr is packed.
  const auto packed_panel = [&](std::int64_t jr) {
    return b.packed + (b.source == BSource::packed_per_group ? jr % group_cols : jr) * kc;
  };
  // Where the B micro-panel of the tiles at column jr is.
  const auto b_panel = [&](TileStrip& s, std::int64_t jr, std::int64_t cols) {
    s.b = packed_panel(jr);
    s.b_row_step = nr;
    s.b_col_step = 1;
    switch (b.source) {
      case BSource::packed_on_first_use:
      case BSource::packed_per_group:
      case BSource::packed_per_block:
        break;
      case BSource::in_place:
        if (cols == nr) {
          s.b = b.data + jr * b.col_step;
          s.b_row_step = b.row_step;
          s.b_col_step = b.col_step;
        } else {
          s.b = b.packed;
        }
        break;
    }
  };
  // Where the A micro-panel of the tile at row ir (of a tile column jr) is,
  // and for a strip of full tiles, the next tile's.
  const auto a_panel = [&](TileStrip& s, std::int64_t ir, std::int64_t jr, std::int64_t rows) {
    s.a = a.packed + ir * kc;
    s.a_step = mr;
    s.a_next = mr * kc;
    s.a_copy = nullptr;
    switch (a.source) {
      case ASource::packed:
        break;
      case ASource::in_place:
        if (rows == mr) {
          s.a = a.data + ir;
          s.a_step = a.col_step;
          s.a_next = mr;
          s.stream_a = stream_a;
        } else {
          s.a = a.packed;
        }
        break;
      case ASource::packed_while_used:
        if (rows == mr) {
          // Row by row, a panel is done with once its row is: every row then
          // packs into the first panel's place, which stays in L1.
          float* const panel = rows_outer ? a.packed : a.packed + ir * kc;
          s.a = panel;
          if (jr == 0) {
            s.a = a.data + ir;
            s.a_step = a.col_step;
            s.a_next = mr;
            s.a_copy = panel;
          }
        }
        break;
    }
  };
  // `tiles` tiles down from (ir, jr): full ones as one strip, a partial one
  // (tiles = 1) by the edge kernel, or through the stack tile.
  const auto run = [&](std::int64_t ir, std::int64_t jr, std::int64_t tiles) {
    const std::int64_t rows = std::min<std::int64_t>(mr, c.rows - ir);
    const std::int64_t cols = std::min<std::int64_t>(nr, c.cols - jr);
    TileStrip s{
        .k = kc, .ldc = c.col_step, .tiles = tiles, .accumulate = accumulate, .fetch_c = fetch_c};
    b_panel(s, jr, cols);
    a_panel(s, ir, jr, rows);
    s.c = c.data + ir * c.row_step + jr * c.col_step;
    const bool copying = s.a_copy != nullptr;
    if (unit_rows && rows == mr && cols == nr) {
      s.stream_c = stream_c && columns_on_lines(s.c, c.col_step, mr);
      (copying ? kernel.kernel_copying_a : kernel.kernel)(s);
      return;
    }
    const MicroKernel edge = copying ? kernel.edge_kernel_copying_a : kernel.edge_kernel;
    s.rows = rows;
    s.cols = cols;
    if (unit_rows && edge != nullptr) {
      edge(s);
      return;
    }
    // The stack tile carries C's partial sums in and the finished ones out;
    // cells outside C stay 0 and are never copied back.
    float* const c_tile = s.c;
    if (accumulate) {
      std::fill_n(tile, mr * nr, 0.0F);
      for (std::int64_t j = 0; j < cols; ++j) {
        const float* col = c_tile + j * c.col_step;
        for (std::int64_t i = 0; i < rows; ++i) tile[i + j * mr] = col[i * c.row_step];
      }
    }
    s.c = tile;
    s.ldc = mr;
    s.fetch_c = false;
    (copying ? kernel.kernel_copying_a : kernel.kernel)(s);
    for (std::int64_t j = 0; j < cols; ++j) {
      const float* t = tile + j * mr;
      float* col = c_tile + j * c.col_step;
      for (std::int64_t i = 0; i < rows; ++i) col[i * c.row_step] = t[i];
    }
  };

  if (rows_outer) {
    for (std::int64_t ir = 0; ir < c.rows; ir += mr) {
      for (std::int64_t jr = 0; jr < c.cols; jr += nr) run(ir, jr, 1);
    }
    return;
  }
  // The full tiles of a column as one strip where C has unit row step.
  const std::int64_t full_rows = c.rows / mr * mr;
  const std::int64_t strip_rows = unit_rows ? full_rows : 0;
  // A few rows left below the full tiles go to the row kernel, a group of
  // packed panels at a time, while the group is still in L2, or with B read
  // where it lies by rows or columns, to the row kernel for B in place,
  // likewise.
  const std::int64_t last_rows = c.rows - full_rows;
  const bool by_row_kernel = kernel.row_kernel != nullptr && unit_rows &&
                             few_rows_left(last_rows) && b.source != BSource::in_place;
  const bool by_in_place_kernel =
      unit_rows && b.source == BSource::in_place &&
      in_place_row_kernel_takes(kernel, last_rows, c.cols, b.row_step, b.col_step);
  const std::int64_t tile_rows = by_row_kernel || by_in_place_kernel ? full_rows : c.rows;
  std::int64_t rows_from = 0;  // the first column the row kernel has still to do
  for (std::int64_t jr = 0; jr < c.cols; jr += nr) {
    if (pack_b && jr % group_cols == 0) {
      const std::int64_t pack_cols = std::min<std::int64_t>(group_cols, c.cols - jr);
      kernel.pack_b(packed_panel(jr), b.data + jr * b.col_step, pack_cols, b.col_step, kc,
                    b.row_step);
    }
    std::int64_t ir = 0;
    if (strip_rows > 0 && c.cols - jr >= nr) {
      run(0, jr, strip_rows / mr);
      ir = strip_rows;
    }
    for (; ir < tile_rows; ir += mr) run(ir, jr, 1);
    const std::int64_t next = jr + nr;
    if ((by_row_kernel || by_in_place_kernel) && ends_panel_group(next, nr, c.cols)) {
      TileStrip s{
          .k = kc, .ldc = c.col_step, .tiles = (next - rows_from) / nr, .accumulate = accumulate};
      b_panel(s, rows_from, nr);
      a_panel(s, full_rows, rows_from, last_rows);
      s.c = c.data + full_rows + rows_from * c.col_step;
      s.rows = last_rows;
      s.cols = std::min(next, c.cols) - rows_from;
      (by_row_kernel ? kernel.row_kernel : kernel.row_kernel_in_place)(s);
      rows_from = next;
    }
  }
}

// c ← a·b as the plan says, c already with positive steps and the smaller
// row step (see Plan).
void blocked_product(const Plan& plan, const MatrixView& c, const ConstMatrixView& a,
                     const ConstMatrixView& b) {
  const TileKernel& kernel = *plan.tile;
  const std::int64_t m = c.rows;
  const std::int64_t n = c.cols;
  const std::int64_t k = a.cols;
  const std::int64_t mr = kernel.mr;
  const std::int64_t nr = kernel.nr;
  const std::int64_t mc = plan.blocks.mc;
  const std::int64_t kc = plan.blocks.kc;
  const std::int64_t nc = plan.blocks.nc;

  // Scratch for the packed panels: whole blocks, or for a block read in place
  // its partial last panel only.
  ScratchBuffer scratch(scratch_floats(plan));
  float* const a_packed = scratch.data();
  float* const b_packed = scratch.data() + packed_a_floats(plan);

  for (std::int64_t jc = 0; jc < n; jc += nc) {  // 5th loop: nc columns of C and B
    const std::int64_t cols = std::min(nc, n - jc);
    for (std::int64_t pc = 0; pc < k; pc += kc) {  // 4th loop: one k block of B
      const std::int64_t depth = std::min(kc, k - pc);
      const ConstMatrixView b_block = sub_view(b, pc, jc, depth, cols);
      const BBlock b_at = {plan.b_source, b_packed, b_block.data, b_block.row_step,
                           b_block.col_step};
      switch (plan.b_source) {
        case BSource::packed_on_first_use:
        case BSource::packed_per_group:
          break;
        case BSource::packed_per_block:
          pack_b(kernel, b_packed, b_block);
          break;
        case BSource::in_place:
          if (const std::int64_t full = cols / nr * nr; full < cols) {
            pack_b(kernel, b_packed, sub_view(b_block, 0, full, depth, cols - full));
          }
          break;
      }
      for (std::int64_t ic = 0; ic < m; ic += mc) {  // 3rd loop: mc rows of C and A
        const std::int64_t rows = std::min(mc, m - ic);
        const ConstMatrixView a_block = sub_view(a, ic, pc, rows, depth);
        const ABlock a_at = {plan.a_source, a_packed, a_block.data, a_block.row_step,
                             a_block.col_step};
        const std::int64_t full = rows / mr * mr;
        switch (plan.a_source) {
          case ASource::packed:
            pack_a(kernel, a_packed, a_block);
            break;
          case ASource::in_place:
            if (full < rows)
              pack_a(kernel, a_packed, sub_view(a_block, full, 0, rows - full, depth));
            break;
          case ASource::packed_while_used:
            if (full < rows) {
              pack_a(kernel, a_packed + full * depth,
                     sub_view(a_block, full, 0, rows - full, depth));
            }
            break;
        }
        const bool pack_b_here = (plan.b_source == BSource::packed_on_first_use && ic == 0) ||
                                 plan.b_source == BSource::packed_per_group;
        macro_kernel(kernel, sub_view(c, ic, jc, rows, cols), depth, a_at, b_at, pc > 0,
                     pack_b_here, plan.rows_outer, plan.fetch_c, plan.stream_a,
                     plan.stream_c && pc + depth >= k);
      }
    }
  }
  // Non-temporal stores are weakly ordered: fenced, so that C is complete for
  // any thread once the product returns.
  if (plan.stream_c) _mm_sfence();
}

// c ← a·b tile by tile over the whole of k, with A, B and C read where they
// lie but for a partial last row of A panels, which is packed (zero-padded)
// unless the tile's edge kernel reads only the rows in C: the small products'
// route. With A packed while used, the first column of tiles (a full one, as
// the plan made sure) also stores the full A panels it reads, and the other
// columns read those. A partial last column of tiles reads B in place too,
// since the edge kernel reads only the columns that reach into C; a few rows
// left below the full tiles go to the row kernel for B in place where the
// tile has one. c has positive steps and unit row step, as the plan made sure.
void unpacked_product(const Plan& plan, const MatrixView& c, const ConstMatrixView& a,
                      const ConstMatrixView& b) {
  const TileKernel& kernel = *plan.tile;
  const std::int64_t mr = kernel.mr;
  const std::int64_t nr = kernel.nr;
  const std::int64_t k = a.cols;
  const std::int64_t full_rows = c.rows / mr * mr;
  // A few rows left below the full tiles of a B with unit row or column step
  // go to the row kernel for B in place, a group of column tiles at a time,
  // while the group's B columns are still in L1.
  const std::int64_t last_rows = c.rows - full_rows;
  const bool by_row_kernel =
      in_place_row_kernel_takes(kernel, last_rows, c.cols, b.row_step, b.col_step);
  const std::int64_t tile_rows = by_row_kernel ? full_rows : c.rows;
  std::int64_t rows_from = 0;  // the first column the row kernel has still to do
  const bool copy_a = plan.a_source == ASource::packed_while_used;
  const bool pack_partial = full_rows < tile_rows && !kernel.edge_in_place;
  // The packed panels, the partial one (if any, and unless the edge kernel
  // reads it where it lies) after the full ones. The plan's scratch counts a
  // partial panel the row kernel for B in place may leave unpacked.
  ScratchBuffer scratch(copy_a || pack_partial ? scratch_floats(plan) : 0);
  float* const panels = scratch.data();
  float* const a_partial = copy_a ? panels + full_rows * k : panels;
  if (pack_partial) pack_a(kernel, a_partial, sub_view(a, full_rows, 0, c.rows - full_rows, k));
  for (std::int64_t jr = 0; jr < c.cols; jr += nr) {
    const std::int64_t cols = std::min(nr, c.cols - jr);
    const bool packed = copy_a && jr > 0;
    TileStrip s{.k = k,
                .a = packed ? panels : a.data,
                .a_step = packed ? mr : a.col_step,
                .a_next = packed ? mr * k : mr,
                .b = b.data + jr * b.col_step,
                .b_row_step = b.row_step,
                .b_col_step = b.col_step,
                .c = c.data + jr * c.col_step,
                .ldc = c.col_step,
                .tiles = full_rows / mr,
                .fetch_c = plan.fetch_c};
    if (cols == nr && s.tiles > 0) {
      if (copy_a && jr == 0) {
        TileStrip copying = s;
        copying.a_copy = panels;
        kernel.kernel_copying_a(copying);
      } else {
        kernel.kernel(s);
      }
    }
    // A partial column's full tiles, where A is read in place, as one strip;
    // then the partial tiles of the column: all of them if it is partial and
    // that strip did not run, else the last row's.
    std::int64_t edge_from = cols == nr ? full_rows : 0;
    if (cols < nr && s.tiles > 0 && !packed && kernel.column_edge_kernel != nullptr) {
      TileStrip column = s;
      column.cols = cols;
      kernel.column_edge_kernel(column);
      edge_from = full_rows;
    }
    for (std::int64_t ir = edge_from; ir < tile_rows; ir += mr) {
      const std::int64_t rows = std::min(mr, c.rows - ir);
      TileStrip edge = s;
      edge.tiles = 1;
      if (rows == mr) {
        edge.a = s.a + ir * (packed ? k : 1);
      } else if (kernel.edge_in_place) {
        edge.a = a.data + ir;
        edge.a_step = a.col_step;
      } else {
        edge.a = a_partial;
        edge.a_step = mr;
      }
      edge.c = s.c + ir;
      edge.rows = rows;
      edge.cols = cols;
      kernel.edge_kernel(edge);
    }
    const std::int64_t next = jr + nr;
    if (by_row_kernel && ends_panel_group(next, nr, c.cols)) {
      kernel.row_kernel_in_place({.k = k,
                                  .a = a.data + full_rows,
                                  .a_step = a.col_step,
                                  .b = b.data + rows_from * b.col_step,
                                  .b_row_step = b.row_step,
                                  .b_col_step = b.col_step,
                                  .c = c.data + full_rows + rows_from * c.col_step,
                                  .ldc = c.col_step,
                                  .rows = last_rows,
                                  .cols = std::min(next, c.cols) - rows_from});
      rows_from = next;
    }
  }
}

}  // namespace

ProductLayout layout_of(MatrixView c, ConstMatrixView a, ConstMatrixView b) {
  return {.m = c.rows,
          .n = c.cols,
          .k = a.cols,
          .a_row_step = a.row_step,
          .a_col_step = a.col_step,
          .b_row_step = b.row_step,
          .b_col_step = b.col_step,
          .c_row_step = c.row_step,
          .c_col_step = c.col_step,
          .a_line_offset = line_offset(a.data),
          .b_line_offset = line_offset(b.data),
          .c_line_offset = line_offset(c.data)};
}

namespace {

Plan plan_on_this_cpu(const Isa& isa, const ProductLayout& layout, const TileKernel* tile,
                      std::optional<SummationOrder> order) {
  return plan_product(isa, layout, cpu_caches_detected() ? cpu_caches() : kUnknownCaches,
                      cpu_core(), tile, order);
}

}  // namespace

Plan plan_for(const Isa& isa, MatrixView c, ConstMatrixView a, ConstMatrixView b,
              const TileKernel* tile, std::optional<SummationOrder> order) {
  return plan_on_this_cpu(isa, layout_of(c, a, b), tile, order);
}

void run_plan(const Plan& plan, const Isa& isa, const MatrixView& c, const ConstMatrixView& a,
              const ConstMatrixView& b) {
  switch (plan.route) {
    case Route::nothing:
      return;
    case Route::zero_fill:
      fill_zero(c);
      return;
    case Route::gemv:
      if (plan.vector_on_left) {
        gemv(isa, plan.column_form, c.data, c.col_step, transposed(b), a.data, a.col_step);
      } else {
        gemv(isa, plan.column_form, c.data, c.row_step, a, b.data, b.row_step);
      }
      return;
    case Route::unpacked:
    case Route::blocked: {
      const auto product = plan.route == Route::unpacked ? unpacked_product : blocked_product;
      if (!plan.flip_rows && !plan.flip_cols && !plan.transposed) {
        product(plan, c, a, b);
        return;
      }
      const MatrixView c_rows = plan.flip_rows ? rows_reversed(c) : c;
      const MatrixView c_flipped = plan.flip_cols ? cols_reversed(c_rows) : c_rows;
      const ConstMatrixView a_flipped = plan.flip_rows ? rows_reversed(a) : a;
      const ConstMatrixView b_flipped = plan.flip_cols ? cols_reversed(b) : b;
      if (plan.transposed) {
        product(plan, transposed(c_flipped), transposed(b_flipped), transposed(a_flipped));
      } else {
        product(plan, c_flipped, a_flipped, b_flipped);
      }
      return;
    }
  }
}

void sgemm(const MatrixView& c, const ConstMatrixView& a, const ConstMatrixView& b, const Isa& isa,
           std::optional<SummationOrder> order) {
  const Isa& usable = isa.supported() ? isa : kIsaSse2;
  // The plan of this thread's last product, with what it was made from:
  // callers repeat shapes, and a small product would otherwise spend a few
  // per cent of its time planning. The plan is a pure function of these, so
  // reusing it changes nothing but the time.
  struct RecentPlan {
    const Isa* isa = nullptr;
    ProductLayout layout{};
    std::optional<SummationOrder> order;
    Plan plan;
  };
  thread_local RecentPlan recent;
  const ProductLayout layout = layout_of(c, a, b);
  if (recent.isa != &usable || recent.layout != layout || recent.order != order) {
    recent = {.isa = &usable,
              .layout = layout,
              .order = order,
              .plan = plan_on_this_cpu(usable, layout, nullptr, order)};
  }
  run_plan(recent.plan, usable, c, a, b);
}

void sgemm(const MatrixView& c, const ConstMatrixView& a, const ConstMatrixView& b) {
  sgemm(c, a, b, best_isa());
}

}  // namespace matbench::gemm
