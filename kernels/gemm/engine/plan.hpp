// The product engine's decisions for one product, made by one pure function
// of the shape, the layouts, the instruction set, the CPU's caches and its cores' traits.
#pragma once

#include <cstdint>
#include <optional>

#include "kernels/gemm/engine/cpu_features.hpp"
#include "kernels/gemm/isa/instruction_set.hpp"

namespace matbench::gemm {

// The shape and steps of c (m × n) ← a (m × k) · b (k × n), in elements, and
// where a's, b's and c's first elements lie: bytes past a 64-byte boundary.
struct ProductLayout {
  std::int64_t m, n, k;
  std::int64_t a_row_step, a_col_step;
  std::int64_t b_row_step, b_col_step;
  std::int64_t c_row_step, c_col_step;
  std::int64_t a_line_offset = 0;
  std::int64_t b_line_offset = 0;
  std::int64_t c_line_offset = 0;

  bool operator==(const ProductLayout&) const = default;
};

// The order in which each element's products are summed (general_product.hpp
// states both): one FMA chain over ascending k, or the dot order of the
// matrix–vector row form.
enum class SummationOrder { chain, dot };

// The order a product with this shape and these steps gets: the dot order
// for n = 1 when A has column step +1 and, unless m = 1, a row step other
// than ±1; for m = 1 < n when B has row step +1 and a column step other than
// ±1; the chain order otherwise. A step on an index of extent 1 counts as 1.
SummationOrder summation_order(const ProductLayout& layout);

// Whether whole-line vectors down an operand's columns straddle two lines:
// its first element, `first` floats past a pointer `line_offset` bytes past a
// line, does not start one, or its column step is not a whole number of them.
bool columns_straddle_lines(std::int64_t line_offset, std::int64_t first, std::int64_t column_step);

// How the product is computed.
enum class Route {
  nothing,    // m = 0 or n = 0
  zero_fill,  // k = 0: every element of c becomes 0
  gemv,       // n = 1 or m = 1 with a matrix read by rows or columns: no packing
  unpacked,   // a small product: every tile straight from A and B where they lie
  blocked,    // the loops around the micro-kernel, with blocks and packing
};

// Where the micro-kernel finds the panels of A.
enum class ASource {
  packed,             // each mc × kc block packed before use
  in_place,           // read where it lies (unit row step); a partial last panel packed
  packed_while_used,  // the first column of tiles reads it in place and stores the packed copy
};

// Where the micro-kernel finds the panels of B.
enum class BSource {
  packed_on_first_use,  // packed a few micro-panels at a time, just before the first A block uses
                        // them, into the kc × nc block the later A blocks read
  packed_per_group,     // packed a group of kPanelsPerPack micro-panels at a time into one
                        // buffer, which each A block refills just before it uses them
  packed_per_block,     // each kc × nc block packed whole before the A blocks (a narrow C)
  in_place,             // read where it lies; a partial last panel packed
};

// B micro-panels packed at a time when B is packed on first use or per group:
// 8 panels (48 columns of 6, 32 of 4) use whole 16-float lines of a row-major B.
inline constexpr std::int64_t kPanelsPerPack = 8;

// Block sizes of the blocked product:
//   kc: depth of one k block; a kc × nr micro-panel of B stays in L1 while the
//       kernel streams mr × kc micro-panels of A past it from L2;
//   mc: rows of A packed per block (mc × kc floats, kept in L2);
//   nc: columns of B packed per block (kc × nc floats, kept in L3).
// Blocked, mc is a multiple of mr and nc of nr (or n rounded up to one);
// unpacked, the blocks are the whole product: m, k and n.
struct BlockSizes {
  std::int64_t mc;
  std::int64_t kc;
  std::int64_t nc;
};

// The block sizes for a tile on a CPU with these caches, by one rule for
// every tile and instruction set (see block_sizes() in plan.cpp). The caches
// are taken through clamp_caches, so unknown sizes get its defaults.
BlockSizes block_sizes(const TileKernel& tile, const CacheSizes& reported);

struct Plan {
  Route route = Route::nothing;
  SummationOrder order = SummationOrder::chain;

  // gemv: the matrix is a (c is a column: y = c, x = b) or, with
  // vector_on_left, bᵀ (c is a row: y = cᵀ, x = aᵀ); column_form reads the
  // matrix by columns (unit row step after flipping signs), else by rows.
  bool vector_on_left = false;
  bool column_form = false;

  // unpacked and blocked: first the rows of c and a are reversed (flip_rows) and the
  // columns of c and b (flip_cols), so that c has positive steps; then, with
  // transposed, cᵀ = bᵀ·aᵀ is computed instead, so that c's row step is the
  // smaller. Everything below describes that final product.
  bool flip_rows = false;
  bool flip_cols = false;
  bool transposed = false;
  const TileKernel* tile = nullptr;
  BlockSizes blocks{};  // mc, kc: equal blocks within the limits; nc ≤ the limit
  // A narrow C (a few column tiles) runs each row of tiles whole before the
  // next, so that its A panel is reused from L1 by the row's other tiles.
  bool rows_outer = false;
  ASource a_source = ASource::packed;
  BSource b_source = BSource::packed_on_first_use;
  // Whether the tiles fetch their C for writing a few steps before the end of
  // each k block (TileStrip::fetch_c).
  bool fetch_c = false;
  // Whether the tiles that read A where it lies fetch it into L2 only
  // (TileStrip::stream_a): an A read once, from beyond L2.
  bool stream_a = false;
  // Whether the full tiles store C past the caches (TileStrip::stream_c),
  // where their columns start on lines: a single k block, whose C, beyond
  // L2, is written once. Never with fetch_c.
  bool stream_c = false;
};

// Scratch of at most this many floats (16 KiB) lives in the call's frame;
// more is one allocation, whose cost a small product notices.
inline constexpr std::int64_t kInlineScratchFloats = 4096;

// The scratch a plan packs into, in floats. Blocked: its A block (for an A read
// in place, one partial panel) rounded up to a whole 64-byte line, then its B
// block (for a B read in place, one partial panel; packed per group, one group
// of panels). Unpacked: a partial last A panel, if m is not a whole number of
// tiles (blocks are m, k and n there) and the tile's edge kernel does not read
// it in place, or with A packed while used, all of A's panels. At most 5 MiB.
std::int64_t scratch_floats(const Plan& plan);

// The part of a blocked plan's scratch before its B block: the A block, or
// A's partial panel, rounded up to a whole 64-byte line.
std::int64_t packed_a_floats(const Plan& plan);

// The plan for one product. tile, if given, must be one of isa's tiles and is
// used instead of the one the plan would pick. order, if given, replaces
// summation_order(layout): a caller that copied an operand into another
// layout keeps the order of the layout it was given (the dot order needs A's
// column step, or for m = 1 B's row step, to be +1). Caches of unknown size
// (not positive) are planned for as clamp_caches gives them; core steers the
// choice of tile.
Plan plan_product(const Isa& isa, const ProductLayout& layout, const CacheSizes& caches,
                  const CoreTraits& core, const TileKernel* tile = nullptr,
                  std::optional<SummationOrder> order = {});

}  // namespace matbench::gemm
