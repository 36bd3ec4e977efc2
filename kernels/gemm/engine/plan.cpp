#include "kernels/gemm/engine/plan.hpp"

#include <algorithm>
#include <numeric>

namespace matbench::gemm {

namespace {

// For x ≥ 0, y > 0, without the overflow of (x + y − 1) / y near INT64_MAX
// (a broadcast operand can make k that large).
constexpr std::int64_t ceil_div(std::int64_t x, std::int64_t y) { return x / y + (x % y != 0); }
constexpr std::int64_t round_up(std::int64_t x, std::int64_t y) { return ceil_div(x, y) * y; }
constexpr std::int64_t round_down(std::int64_t x, std::int64_t y) { return x / y * y; }
constexpr std::int64_t magnitude(std::int64_t x) { return x < 0 ? -x : x; }

// Whether rows × cols floats are at most limit; a product that overflows is not.
bool within(std::int64_t rows, std::int64_t cols, std::int64_t limit) {
  std::int64_t floats = 0;
  return !__builtin_mul_overflow(rows, cols, &floats) && floats <= limit;
}

constexpr std::int64_t kFloat = sizeof(float);
constexpr std::int64_t kLine = 64;

// A C of at most this many column tiles is narrow; with more than one, its
// k blocks are no shallower than kNarrowMinKc (see plan_product).
constexpr std::int64_t kNarrowTiles = 4;
constexpr std::int64_t kNarrowMinKc = 128;
// Whether a C n columns wide has few enough tiles nr wide to count as narrow
// (with a unit-row A; see plan_product).
constexpr bool few_column_tiles(std::int64_t n, std::int64_t nr) {
  return ceil_div(n, nr) <= kNarrowTiles;
}
// Tiles narrower than 512 bits keep a narrow C's A panel to half of L1 only
// on an L1 of at least this size (see plan_product).
constexpr std::int64_t kAPanelCapMinL1 = 48 << 10;

// The deepest k block of a narrow C of 512-bit tiles on a core that starts
// one such FMA a cycle; for a C of one column tile at least
// kDeepColumnTileNr columns wide, up to kDeepSingleColumnZmmKc where a row's
// A panel, a page or more per column, spans no more than
// kDeepColumnReachFloats (8 MiB, 2048 pages) of A (see plan_product).
constexpr std::int64_t kNarrowZmmKc = 512;
constexpr std::int64_t kDeepSingleColumnZmmKc = 1024;
constexpr std::int64_t kDeepColumnTileNr = 12;
constexpr std::int64_t kDeepColumnReachFloats = std::int64_t{2} << 20;

// Products no deeper than this are shallow: storing C weighs on every tile.
constexpr std::int64_t kShallowK = 64;

// The most scratch a call may use.
constexpr std::int64_t kScratchBytes = std::int64_t{5} << 20;

// The deepest k blocks of a product whose C spills half of L2 on Zen 4, and
// of a short C of more than two row tiles there (see plan_product).
constexpr std::int64_t kDeepZmmKc = 1024;

// The unpacked route copies an A whose vectors would straddle lines from
// this many column tiles up, or from kCopyStraddlingTilesInline where the
// copy fits the call's frame (see plan_product).
constexpr std::int64_t kCopyStraddlingTiles = 7;
constexpr std::int64_t kCopyStraddlingTilesInline = 5;

// 512-bit tiles fetch a C block that spills half of L2 for writing only in k
// blocks deeper than this, or, on a core that starts two such FMAs a cycle,
// where its stores straddle lines (see plan_product).
constexpr std::int64_t kFetchCMinKc = 256;

// On a core that starts one 512-bit FMA a cycle, a product of one k block at
// least kStreamCMinK deep stores a C that spills L2 past the caches, and one
// up to kStreamCMaxK deep is taken in a single k block for it (see
// plan_product).
constexpr std::int64_t kStreamCMinK = 128;
constexpr std::int64_t kStreamCMaxK = 512;

// On a core that starts one 512-bit FMA a cycle, a column-major B for at most
// this many A blocks, in k blocks at least kInPlaceBMinKc deep, is read where
// it lies rather than packed (see plan_product).
constexpr std::int64_t kInPlaceBMaxABlocks = 4;
constexpr std::int64_t kInPlaceBMinKc = 256;

// With 512-bit tiles, a C of at most this many rows is not blocked even where
// its A panels spill L1 (see plan_product).
constexpr std::int64_t kUnpackedRowsZmm = 256;

// The most lines one set of a cache (of `bytes` in `ways` ways) must hold
// for `columns` columns of `rows` floats, column_step floats apart. With a
// step of whole lines the columns start in the sets that are multiples of
// g = gcd(step in lines, sets), few when the step is a multiple of a large
// power of two (a 4 KiB step starts every column in one L1 set), and each
// column's lines fill the sets after its start; an unaligned step spreads the
// columns over all the sets.
std::int64_t lines_per_set(std::int64_t rows, std::int64_t columns, std::int64_t column_step,
                           std::int64_t bytes, std::int64_t ways) {
  const std::int64_t sets = std::max<std::int64_t>(bytes / (kLine * ways), 1);
  const std::int64_t stride = column_step * kFloat;
  const std::int64_t column_lines = ceil_div(rows * kFloat, kLine);
  if (stride % kLine != 0) {
    return ceil_div(columns, std::min(columns, sets)) * column_lines;
  }
  const std::int64_t g = std::gcd(stride / kLine % sets, sets);
  const std::int64_t starts = sets / g;
  // A set holds a line of each column that starts in one of the column_lines
  // sets ending at it, of which every g-th is a start; a column longer than
  // the cache wraps round it.
  const std::int64_t starts_reaching =
      std::min(ceil_div(std::min(column_lines, sets), g), starts) * ceil_div(column_lines, sets);
  return ceil_div(columns, starts) * starts_reaching;
}

// Whether an A micro-panel read in place (mr rows by kc columns) stays in L1:
// a panel that needs more than half the ways of its sets evicts itself, the B
// micro-panel and the C tile on every pass.
bool panel_fits_l1(std::int64_t mr, std::int64_t kc, std::int64_t column_step,
                   const CacheSizes& caches) {
  return lines_per_set(mr, kc, column_step, caches.l1d, caches.l1d_ways) <= caches.l1d_ways / 2;
}

// The run of A columns whose lines must keep to L1 together for packing
// while used to beat a packing pass (see copy_while_used below).
constexpr std::int64_t kCopyWindow = 16;

// Whether such a panel keeps to three quarters of the ways of its L2 sets,
// a margin for the B block and C lines that share them.
bool panel_fits_l2(std::int64_t mr, std::int64_t kc, std::int64_t column_step,
                   const CacheSizes& caches) {
  return lines_per_set(mr, kc, column_step, caches.l2, caches.l2_ways) <= caches.l2_ways * 3 / 4;
}

// The most of `columns` columns, column_step floats apart, whose elements in
// one row fall into one L1 set: the lines one set must hold at once for a B
// micro-panel read where it lies, whose kernel reads a line of every column
// in each run of steps. A step a few floats off a multiple of the L1's way
// size puts them all in one set, as a multiple does.
std::int64_t row_lines_per_set(std::int64_t columns, std::int64_t column_step,
                               const CacheSizes& caches) {
  const std::int64_t way_floats =
      std::max<std::int64_t>(caches.l1d / caches.l1d_ways, kLine) / kFloat;
  const std::int64_t step = magnitude(column_step) % way_floats;
  const auto set_of = [&](std::int64_t j) { return j * step % way_floats * kFloat / kLine; };
  std::int64_t most = 0;
  for (std::int64_t j = 0; j < columns; ++j) {
    std::int64_t same = 0;
    for (std::int64_t i = 0; i < columns; ++i) same += set_of(i) == set_of(j) ? 1 : 0;
    most = std::max(most, same);
  }
  return most;
}

// Whether the tile's vectors are 512-bit, each a whole line: the choices
// below that depend on it were measured for such tiles on both kinds of core
// (the Xeon and Zen 4), but not for narrower ones.
bool zmm_tile(const TileKernel& tile) { return tile.lanes * kFloat == kLine; }

// Whether the tile's vectors are 256-bit (AVX2).
bool ymm_tile(const TileKernel& tile) { return tile.lanes * kFloat * 2 == kLine; }

// Whether the tile is such and the core starts two such FMAs a cycle (the
// Xeon): where the choices below that depend on it were measured.
bool zmm_tile_on_two_fmas(const TileKernel& tile, const CoreTraits& core) {
  return zmm_tile(tile) && core.zmm_fmas_per_cycle >= 2;
}

// The rows of C a tile's kernels compute for an m × n C: whole tiles, but
// for a few rows left below them that a row kernel takes at about their own
// cost. That is counted only where it was measured: the 512-bit tiles, which
// have a row kernel for B in place, on a core that starts two 512-bit FMAs a
// cycle (docs/tuning.md); elsewhere the tile choice stays as it was.
std::int64_t padded_rows(const TileKernel& tile, std::int64_t m, std::int64_t n,
                         const CoreTraits& core) {
  const bool by_row_kernel =
      row_kernel_in_place_serves(tile, m % tile.mr, n) && zmm_tile_on_two_fmas(tile, core);
  return by_row_kernel ? m : round_up(m, tile.mr);
}

std::int64_t padded_area(const TileKernel& tile, std::int64_t m, std::int64_t n,
                         const CoreTraits& core) {
  return padded_rows(tile, m, n, core) * round_up(n, tile.nr);
}

// The largest A block that may hold all of m (see plan_product): within the
// 5 MiB a call may use, whatever L2 is.
constexpr std::int64_t kMaxSingleABlock = std::int64_t{2} << 20;

// Whether an m-row C is short for the tile: its B panels serve so few rows
// that reading B where it lies costs less than packing it. That is at most
// two row tiles, or with 512-bit tiles: on a core that starts two such FMAs
// a cycle, at most kShortRowsZmm rows; on one that starts one (Zen 4), at
// most kShortRowsOneZmmFma rows beside a column-major B (k × n) beyond a
// quarter of L2; taller C ran level or slower so (docs/tuning.md). With
// 256-bit tiles, at most kShortRowsYmm rows beside a column-major B beyond
// half of L2, which costs more to pack than one that L2 holds (measured on
// Zen 4 with AVX2 forced: taller C, and a B within half of L2, lost). A
// row-major B read so was slower with 512-bit tiles, its rows 4 KiB apart in
// one L1 set, and a smaller B goes by the unpacked route, whose tiles were
// measured as they are.
constexpr std::int64_t kShortRowsZmm = 160;
constexpr std::int64_t kShortRowsOneZmmFma = 512;
constexpr std::int64_t kShortRowsYmm = 128;
bool short_c(const TileKernel& tile, std::int64_t m, std::int64_t n, std::int64_t k,
             bool b_unit_rows, const CacheSizes& caches, const CoreTraits& core) {
  if (ceil_div(m, tile.mr) <= 2) return true;
  if (ymm_tile(tile))
    return m <= kShortRowsYmm && b_unit_rows && !within(k, n, caches.l2 / 2 / kFloat);
  if (!zmm_tile(tile)) return false;
  if (core.zmm_fmas_per_cycle >= 2) return m <= kShortRowsZmm;
  if (m > kShortRowsOneZmmFma) return false;
  return b_unit_rows && !within(k, n, caches.l2 / 4 / kFloat);
}

// Whether a tile suits an m-row C on this core. A tile one 512-bit vector
// tall loads one A vector and nr B broadcasts for its nr FMAs a step: on a
// core that starts two such FMAs a cycle its loads bind it, so there it serves
// only a C no taller than itself. Where 512-bit FMAs start one a cycle (Zen
// 4) it was the faster tile for small and shallow products (docs/tuning.md).
bool suits(const TileKernel& tile, std::int64_t m, const CoreTraits& core) {
  constexpr int kZmmLanes = 16;
  const bool one_zmm_tall = tile.lanes == kZmmLanes && tile.mr == tile.lanes;
  return !(one_zmm_tall && core.zmm_fmas_per_cycle >= 2 && m > tile.mr);
}

// The tile pick_tile starts from for an m × n C, k deep: the instruction
// set's first, but on a core that starts one 512-bit FMA a cycle (Zen 4),
// unless C would be narrow for 16 × 16 (see plan_product), a tile one vector
// tall. Each of its FMAs takes its B element straight from memory, where
// 32 × 12 spends a broadcast on every two FMAs: with fewer instructions a
// step it kept its rate on a busy host, where 32 × 12 lost it. That is the
// square one (16 × 16), but the one half as wide (16 × 8) for a C beyond L2
// stored through the caches (k below kStreamCMinK): there its tiles, each
// storing half as many lines of C at a time, were the faster (docs/tuning.md).
const TileKernel& starting_tile(const Isa& isa, std::int64_t m, std::int64_t n, std::int64_t k,
                                const CacheSizes& caches, const CoreTraits& core) {
  const TileKernel& first = *isa.tiles.front();
  if (!zmm_tile(first) || core.zmm_fmas_per_cycle != 1 || few_column_tiles(n, first.lanes)) {
    return first;
  }
  const bool stores_past_l2 = k < kStreamCMinK && !within(m, n, caches.l2 / kFloat);
  const int nr = stores_past_l2 ? first.lanes / 2 : first.lanes;
  for (const TileKernel* tile : isa.tiles) {
    if (tile->mr == tile->lanes && tile->nr == nr) return *tile;
  }
  return first;
}

// The tile for an m × n C, among the tiles that suit it (the instruction
// set's first and starting_tile's always do):
// - a C no wider than some tile takes the one that pads it least among those
//   that cover all its columns at once, so that each A panel is read once
//   for the whole row of C;
// - otherwise starting_tile's, unless another pads C by at least 5 % less
//   (padded elements cost as much as real ones; the margin keeps the tile
//   already chosen where two pad about equally);
// - a C short for that tile (short_c) reads B in place (see plan_product),
//   one column stream per tile column: if the tile has more columns than the
//   L1 has ways, streams a power-of-two apart evict each other, so the
//   widest tile no taller and no wider than that serves instead;
// - a shallow product (k ≤ kShallowK) spends much of its time storing C: if
//   the tile's C columns, at C's column step, need every way of their L1
//   sets, the tile padding C least among those that leave a way free for the
//   A and B lines passing through serves; if they need more lines of a set
//   than it has ways and none leaves one free, the widest tile no taller
//   whose columns fit serves.
const TileKernel& pick_tile(const Isa& isa, std::int64_t m, std::int64_t n, std::int64_t k,
                            std::int64_t c_col_step, bool b_unit_rows, const CacheSizes& caches,
                            const CoreTraits& core) {
  const int l1_ways = caches.l1d_ways;
  const auto usable = [&](const TileKernel& tile) { return suits(tile, m, core); };
  // The usable tile that passes `test` and pads C least (the first of
  // equals), or null.
  const auto least_padding = [&](const auto& test) {
    const TileKernel* least = nullptr;
    for (const TileKernel* tile : isa.tiles) {
      if (usable(*tile) && test(*tile) &&
          (least == nullptr || padded_area(*tile, m, n, core) < padded_area(*least, m, n, core))) {
        least = tile;
      }
    }
    return least;
  };
  if (const TileKernel* covering =
          least_padding([&](const TileKernel& tile) { return tile.nr >= n; })) {
    return *covering;
  }
  const TileKernel* best = &starting_tile(isa, m, n, k, caches, core);
  for (const TileKernel* tile : isa.tiles) {
    if (tile != best && usable(*tile) &&
        padded_area(*tile, m, n, core) * 20 <= padded_area(*best, m, n, core) * 19) {
      best = tile;
    }
  }
  // The widest tile no taller than best that fits, or best if none does.
  const auto widest_fitting = [&](const auto& fits) {
    const TileKernel* widest = best;
    bool found = false;
    for (const TileKernel* tile : isa.tiles) {
      if (usable(*tile) && tile->mr <= best->mr && fits(*tile) &&
          (!found || tile->nr > widest->nr)) {
        widest = tile;
        found = true;
      }
    }
    return widest;
  };
  if (short_c(*best, m, n, k, b_unit_rows, caches, core) && best->nr > l1_ways) {
    best = widest_fitting([&](const TileKernel& tile) { return tile.nr <= l1_ways; });
  }
  const auto c_lines = [&](const TileKernel& tile) {
    return lines_per_set(tile.mr, tile.nr, c_col_step, caches.l1d, l1_ways);
  };
  const auto c_fits = [&](const TileKernel& tile) { return c_lines(tile) <= l1_ways; };
  if (k <= kShallowK && c_lines(*best) == l1_ways) {
    if (const TileKernel* roomy =
            least_padding([&](const TileKernel& tile) { return c_lines(tile) < l1_ways; })) {
      return *roomy;
    }
  }
  if (k <= kShallowK && !c_fits(*best)) best = widest_fitting(c_fits);
  return *best;
}

}  // namespace

bool columns_straddle_lines(std::int64_t line_offset, std::int64_t first,
                            std::int64_t column_step) {
  return (line_offset + first * kFloat) % kLine != 0 || column_step % (kLine / kFloat) != 0;
}

// The block sizes, by one rule for every tile, on clamped caches:
//   kc: the B micro-panel (kc × nr floats) takes at most 5/8 of L1d, where it
//       stays while the A micro-panels stream past it from L2; a multiple of
//       32 from 128 to 384, deep enough that the C tile's load and store are
//       spread over many steps;
//   mc: the A block (mc × kc) takes half of L2, at most 1 MiB;
//   nc: the B block (kc × nc) takes a quarter of L3 (half of L2 without an
//       L3), within what the 5 MiB a call may use leaves beside the A block,
//       and at most 4096 columns; it is read from L3 once per A block.
BlockSizes block_sizes(const TileKernel& tile, const CacheSizes& reported) {
  const CacheSizes caches = clamp_caches(reported);
  constexpr std::int64_t kMinKc = 128;
  constexpr std::int64_t kMaxKc = 384;
  constexpr std::int64_t kMaxABlock = std::int64_t{1} << 20;
  constexpr std::int64_t kMaxNc = 4096;
  const std::int64_t kc = std::clamp<std::int64_t>(
      round_down(caches.l1d * 5 / 8 / (tile.nr * kFloat), 32), kMinKc, kMaxKc);
  const std::int64_t panel_bytes = kc * kFloat;
  const std::int64_t mc = std::max<std::int64_t>(
      round_down(std::min(caches.l2 / 2, kMaxABlock) / panel_bytes, tile.mr), tile.mr);
  const std::int64_t b_share = caches.l3 > 0 ? caches.l3 / 4 : caches.l2 / 2;
  const std::int64_t b_block = std::min(b_share, kScratchBytes - mc * panel_bytes);
  const std::int64_t nc = std::clamp<std::int64_t>(round_down(b_block / panel_bytes, tile.nr),
                                                   tile.nr, round_down(kMaxNc, tile.nr));
  return {.mc = mc, .kc = kc, .nc = nc};
}

std::int64_t scratch_floats(const Plan& plan) {
  if (plan.route == Route::unpacked) {
    const bool partial_packed = plan.blocks.mc % plan.tile->mr != 0 && !plan.tile->edge_in_place;
    return plan.a_source == ASource::in_place && !partial_packed ? 0 : packed_a_floats(plan);
  }
  if (plan.route != Route::blocked) return 0;
  const std::int64_t nr = plan.tile->nr;
  std::int64_t b_cols = plan.blocks.nc;
  switch (plan.b_source) {
    case BSource::packed_on_first_use:
    case BSource::packed_per_block:
      break;
    case BSource::packed_per_group:
      b_cols = std::min(b_cols, kPanelsPerPack * nr);
      break;
    case BSource::in_place:
      b_cols = nr;
      break;
  }
  return packed_a_floats(plan) + b_cols * plan.blocks.kc;
}

std::int64_t packed_a_floats(const Plan& plan) {
  const std::int64_t a_rows =
      plan.a_source == ASource::in_place ? plan.tile->mr : round_up(plan.blocks.mc, plan.tile->mr);
  return round_up(a_rows * plan.blocks.kc, 16);
}

SummationOrder summation_order(const ProductLayout& l) {
  const auto unit = [](std::int64_t step, std::int64_t extent) {
    return extent == 1 || magnitude(step) == 1;
  };
  const auto forward = [](std::int64_t step, std::int64_t extent) {
    return extent == 1 || step == 1;
  };
  const bool dot = l.n == 1 ? forward(l.a_col_step, l.k) && (l.m == 1 || !unit(l.a_row_step, l.m))
                            : l.m == 1 && forward(l.b_row_step, l.k) && !unit(l.b_col_step, l.n);
  return dot ? SummationOrder::dot : SummationOrder::chain;
}

Plan plan_product(const Isa& isa, const ProductLayout& l, const CacheSizes& caches,
                  const CoreTraits& core, const TileKernel* forced_tile,
                  std::optional<SummationOrder> order) {
  Plan plan;
  plan.order = order.value_or(summation_order(l));
  if (l.m == 0 || l.n == 0) return plan;
  if (l.k == 0) {
    plan.route = Route::zero_fill;
    return plan;
  }

  // Matrix–vector products skip packing: the matrix is read once either way.
  // The dot order is the row form's (A read by rows, k ascending); in the
  // chain order the column form serves a matrix with row step ±1, and any
  // other goes through the blocked route.
  plan.vector_on_left = l.n != 1;
  if (plan.order == SummationOrder::dot) {
    plan.route = Route::gemv;
    return plan;
  }
  if ((l.n == 1 && (magnitude(l.a_row_step) == 1 || l.m == 1)) ||
      (l.m == 1 && magnitude(l.b_col_step) == 1)) {
    plan.route = Route::gemv;
    plan.column_form = true;
    return plan;
  }
  plan.vector_on_left = false;

  plan.route = Route::blocked;
  plan.flip_rows = l.c_row_step < 0;
  plan.flip_cols = l.c_col_step < 0;
  plan.transposed = magnitude(l.c_row_step) > magnitude(l.c_col_step);
  const std::int64_t m = plan.transposed ? l.n : l.m;
  const std::int64_t n = plan.transposed ? l.m : l.n;
  const std::int64_t k = l.k;
  // The row step of the final A (a, or bᵀ), whose sign flip_rows (flip_cols)
  // makes positive along with c's.
  const std::int64_t a_row_step = plan.transposed ? l.b_col_step * (plan.flip_cols ? -1 : 1)
                                                  : l.a_row_step * (plan.flip_rows ? -1 : 1);
  const std::int64_t a_col_step = plan.transposed ? l.b_row_step : l.a_col_step;
  // The same of the final B (b, or aᵀ).
  const std::int64_t b_row_step = plan.transposed ? l.a_col_step : l.b_row_step;
  const std::int64_t b_col_step = plan.transposed ? l.a_row_step : l.b_col_step;
  const bool a_unit_rows = a_row_step == 1;

  const CacheSizes geometry = clamp_caches(caches);
  const std::int64_t c_col_step = magnitude(plan.transposed ? l.c_row_step : l.c_col_step);
  const TileKernel& tile = forced_tile != nullptr ? *forced_tile
                                                  : pick_tile(isa, m, n, l.k, c_col_step,
                                                              b_row_step == 1, geometry, core);
  plan.tile = &tile;
  const std::int64_t mr = tile.mr;
  const std::int64_t nr = tile.nr;
  const bool zmm = zmm_tile(tile);
  const bool zmm_two_fmas = zmm_tile_on_two_fmas(tile, core);

  // A narrow C uses each element of A only a few times. It is run a row of
  // tiles at a time, so that the row's A panel, packed (in a pass, or by the
  // row's first tile as it reads A; see below), is reused from L1 by the
  // row's other tiles; the whole kc × n block of B is packed (a few KiB, used
  // by every row of tiles).
  const bool narrow = a_unit_rows && few_column_tiles(n, nr);
  plan.rows_outer = narrow;

  const bool c_unit_rows = magnitude(plan.transposed ? l.c_col_step : l.c_row_step) == 1;
  const std::int64_t c_first = (plan.flip_rows ? (l.m - 1) * l.c_row_step : 0) +
                               (plan.flip_cols ? (l.n - 1) * l.c_col_step : 0);
  const bool c_straddles = columns_straddle_lines(l.c_line_offset, c_first, c_col_step);
  // Whether a product of a single k block would store its C past the caches
  // (see stream_c below).
  const bool may_stream_c = zmm && !zmm_two_fmas && !narrow && c_unit_rows && !c_straddles &&
                            k >= kStreamCMinK && !within(m, n, geometry.l2 / kFloat);

  // Equal blocks along k and m, each within the limit, so that e.g. k = 1025
  // is three blocks of 342 rather than two of 384 and one of 257.
  const BlockSizes limits = block_sizes(tile, caches);
  // A short C (short_c) reads B in place (see below), each B panel serving
  // its few row tiles only: its micro-panel gains nothing from staying in
  // L1, and deep k blocks save passes over C, so k is blocked only as far as
  // keeps the A block (m × kc) within a quarter of L2; on a core that starts
  // one 512-bit FMA a cycle (Zen 4), a C of more than two row tiles takes k
  // blocks as deep as deep k blocks do (kDeepZmmKc, faster there than blocks
  // half as deep): an A block of at most 512 rows, 2 MiB.
  const bool short_m = !narrow && short_c(tile, m, n, k, b_row_step == 1, geometry, core);
  const bool deep_short_m = short_m && zmm && !zmm_two_fmas && ceil_div(m, mr) > 2;
  // A narrow C of several column tiles keeps its B block (kc × the padded
  // n) within 3/4 of L1, where every row of tiles reads it, beside the A
  // panel streaming through (but see Zen 4's below); deeper blocks (up to the
  // rule's kc) save passes over C. With one column tile A is read in place
  // once, and the B block alone takes L1. Either way, for 512-bit tiles or
  // on an L1 of at least kAPanelCapMinL1, the row's A panel (mr × kc) keeps
  // to half of L1, where the row's other tiles find it: a 48-row panel as
  // deep as the rule's k blocks fills L1 by itself. On Zen 4's 32 KiB L1 the AVX2 tiles so capped
  // were slower (docs/tuning.md).
  std::int64_t kc_limit = limits.kc;
  if (narrow && (zmm || geometry.l1d >= kAPanelCapMinL1)) {
    const std::int64_t a_fit = round_down(geometry.l1d / 2 / (mr * kFloat), 32);
    kc_limit = std::min(kc_limit, std::max(a_fit, kNarrowMinKc));
  }
  if (narrow && n > nr) {
    const std::int64_t b_fit = round_down(geometry.l1d * 3 / 4 / (round_up(n, nr) * kFloat), 32);
    kc_limit = std::min(kc_limit, std::max(b_fit, kNarrowMinKc));
  }
  // On a core that starts one 512-bit FMA a cycle (Zen 4), a narrow C goes
  // deeper, to kc 512, its B block and A panel streaming from L2: fewer
  // passes over C beat keeping them in L1 (docs/tuning.md). With one column
  // tile of 12 or 16 columns (the 16 × 8 tile lost so), whose A is read once
  // whatever the depth, deeper still while the row's A panel, one column per
  // step, keeps to 2048 pages, within Zen 4's L2 TLB: past its reach each
  // step's page misses it, as at a 16 KiB column step.
  if (narrow && zmm && !zmm_two_fmas) {
    kc_limit = kNarrowZmmKc;
    if (n <= nr && nr >= kDeepColumnTileNr) {
      const std::int64_t reach =
          round_down(kDeepColumnReachFloats / std::max<std::int64_t>(magnitude(a_col_step), 1), 32);
      kc_limit = std::clamp(reach, kNarrowZmmKc, kDeepSingleColumnZmmKc);
    }
  }
  if (short_m) {
    kc_limit =
        std::max(kc_limit, deep_short_m ? kDeepZmmKc : geometry.l2 / 4 / kFloat / round_up(m, mr));
  }
  // A product whose C would be streamed in one k block takes one up to
  // kStreamCMaxK deep rather than two shallower ones, whose first would read
  // every line of C for ownership (docs/tuning.md).
  if (may_stream_c && !short_m && k <= kStreamCMaxK) kc_limit = std::max(kc_limit, k);
  // On a core that starts one 512-bit FMA a cycle (Zen 4), a C beyond half
  // of L2, which each k block reads and writes from beyond L2, takes fewer,
  // deeper k blocks: up to kDeepZmmKc, the A block in half of L2 (see
  // mc_limit). The B micro-panel then streams from L2 (docs/tuning.md).
  // With a row-major B only from twice L2, since smaller C lost so. An A
  // packed in a pass of its own (without unit row step) goes as deep beside
  // a column-major B only: with both operands row-major it lost.
  const std::int64_t deep_c_floats = (b_row_step == 1 ? geometry.l2 / 2 : geometry.l2 * 2) / kFloat;
  const bool deep_k_blocks = zmm && !zmm_two_fmas && (a_unit_rows || b_row_step == 1) && !narrow &&
                             !short_m && k > kc_limit && !within(m, n, deep_c_floats);
  if (deep_k_blocks) kc_limit = std::max(kc_limit, kDeepZmmKc);
  plan.blocks.kc = ceil_div(k, ceil_div(k, kc_limit));
  // A product less than half as deep as the rule's k blocks would leave
  // most of the A block's share of L2 unused: the block keeps the rule's size
  // in floats and takes more rows instead, so that each strip of tiles is
  // longer and the hardware streams its C columns (measured on Zen 3;
  // docs/tuning.md).
  // Deep k blocks keep the A block to half of L2 at their depth (without the
  // rule's 1 MiB cap, which binds only past a 2 MiB L2).
  const std::int64_t mc_limit =
      deep_k_blocks
          ? std::max<std::int64_t>(round_down(geometry.l2 / 2 / (plan.blocks.kc * kFloat), mr), mr)
      : k <= limits.kc / 2
          ? std::max<std::int64_t>(round_down(limits.mc * limits.kc / plan.blocks.kc, mr), mr)
          : limits.mc;
  plan.blocks.mc = round_up(ceil_div(m, ceil_div(m, mc_limit)), mr);
  plan.blocks.nc = std::min(limits.nc, round_up(n, nr));

  // Packing pays for itself only through reuse. An operand of at most a
  // quarter of L2 stays there whole, and a B whose panels serve a short C is
  // used too few times per element; such operands are read where
  // they lie (A only with unit row step, since the kernel loads its columns as
  // vectors, and only when its panels keep to L1 where they lie). A narrow C
  // reads A in place only with a single column tile, or on a core with two
  // 512-bit FMAs a cycle where its A loads are whole lines: otherwise its A
  // block is packed by the first tile of each row.
  const auto within_limit = [&](std::int64_t rows, std::int64_t cols) {
    return within(rows, cols, geometry.l2 / 4 / kFloat);
  };
  // Where a vector is a whole line, every load of an A that is not aligned
  // to lines straddles two, which slows the kernels of a core that starts
  // two 512-bit FMAs a cycle (docs/tuning.md).
  const std::int64_t first_row = plan.transposed ? (plan.flip_cols ? l.n - 1 : 0) * l.b_col_step
                                                 : (plan.flip_rows ? l.m - 1 : 0) * l.a_row_step;
  const bool straddles =
      zmm_two_fmas && columns_straddle_lines(plan.transposed ? l.b_line_offset : l.a_line_offset,
                                             first_row, a_col_step);
  // A B small enough to skip packing is still packed where its micro-panel's
  // column streams, read in place, need more lines of one L1 set than it has
  // ways: each step's loads then evict the lines the next will need (12
  // columns 4 KiB apart on Zen 4; docs/tuning.md). A short C's tile keeps to
  // the ways already (pick_tile). That holds for both routes below.
  // b_panel_lines: the lines of one L1 set a column-major B's micro-panel
  // needs at once, read in place (see also b_read_in_place).
  const std::int64_t b_panel_lines = row_lines_per_set(nr, b_col_step, geometry);
  const bool b_streams_fit = b_row_step != 1 || b_panel_lines <= geometry.l1d_ways;
  // A small product, both of whose operands are read in place anyway, is not
  // blocked at all where the tile has edge kernels (which touch C only within
  // the tile's corner) and C has unit row step: each tile runs straight from A
  // and B over the whole of k, with scratch for a partial A and B panel only.
  if (tile.edge_kernel != nullptr && c_unit_rows && a_unit_rows &&
      within(m, k, geometry.l2 * 3 / 4 / kFloat) && within_limit(k, n) && b_streams_fit) {
    Plan unpacked = plan;
    unpacked.route = Route::unpacked;
    unpacked.blocks = {.mc = m, .kc = k, .nc = n};
    unpacked.rows_outer = false;
    unpacked.b_source = BSource::in_place;
    // 512-bit tiles do not fetch C for these small or shallow products (see
    // the rule for the blocked route below).
    unpacked.fetch_c = !zmm;
    // From kCopyStraddlingTiles column tiles up, the first column storing the
    // straddling panels it reads, aligned, for the others pays for itself.
    // Narrower vectors straddle on only some loads, and the copy cost more
    // than it saved (docs/tuning.md); other cores read A in place. A copy
    // that fits the call's frame saves the allocation too, and pays from
    // fewer tiles.
    const std::int64_t tiles = ceil_div(n, nr);
    Plan copying = unpacked;
    copying.a_source = ASource::packed_while_used;
    const bool copy_fits_frame = scratch_floats(copying) <= kInlineScratchFloats;
    const bool copy_a =
        straddles && m >= mr &&
        (tiles >= kCopyStraddlingTiles || (copy_fits_frame && tiles >= kCopyStraddlingTilesInline));
    unpacked.a_source = copy_a ? ASource::packed_while_used : ASource::in_place;
    // Unpacked where A keeps to a quarter of L2 and each tile's A panel to
    // L1 as it lies. With 512-bit tiles A's panels stream from L2 faster than
    // the blocked route packs them (docs/tuning.md; on Zen 4 narrow C gained
    // most) even where they spill L1: for a C of at most kUnpackedRowsZmm
    // rows that is narrow or whose A loads are whole lines (aligned, or
    // copied), and for a narrow C with an aligned A of up to three quarters
    // of L2. Only a core that starts two such FMAs a cycle was seen to lose
    // to straddling loads.
    const bool a_within_limit = within_limit(m, k);
    if ((a_within_limit && panel_fits_l1(mr, k, a_col_step, geometry)) ||
        (zmm && ((a_within_limit && m <= kUnpackedRowsZmm && (narrow || !straddles || copy_a)) ||
                 (narrow && !straddles)))) {
      return unpacked;
    }
  }
  const bool a_in_place =
      a_unit_rows &&
      (narrow ? n <= nr || (zmm_two_fmas && !straddles)
              : within_limit(m, k) && panel_fits_l1(mr, plan.blocks.kc, a_col_step, geometry));
  const bool b_in_place = !narrow && ((within_limit(k, n) && b_streams_fit) || short_m);
  // Packing A while the first column of tiles uses it reads A in place,
  // fetching it ahead: worth it where kCopyWindow columns keep to L1, or,
  // for blocks deeper than a shallow product's, where the whole A panel
  // keeps to its L2 sets (panel_fits_l2), so that the fetched lines, evicted
  // from L1, are still in L2 at their use (a 16-way L2 holds a 4 KiB leading
  // dimension's panel, an 8-way one does not: docs/tuning.md); else a
  // packing pass, which reads A in long runs, is faster. Not so for 512-bit
  // tiles, whose A columns are whole lines: on Zen 4's 8-way L2 too they
  // were faster at 1024³ and 2048³ packing while used.
  const bool copy_while_used =
      a_unit_rows && (panel_fits_l1(mr, kCopyWindow, a_col_step, geometry) ||
                      (plan.blocks.kc > kShallowK &&
                       (zmm || panel_fits_l2(mr, plan.blocks.kc, a_col_step, geometry))));
  plan.a_source = a_in_place        ? ASource::in_place
                  : copy_while_used ? ASource::packed_while_used
                                    : ASource::packed;
  // With 512-bit tiles, a B to be packed goes with a single A block wherever
  // all of m fits one within three quarters of L2 (and kMaxSingleABlock):
  // the B block then never takes L2 beside it (faster on the Xeon and on
  // Zen 4; docs/tuning.md). With a single A block, each packed B panel is
  // used by that block only, so one group's buffer serves every group.
  const bool packs_b = !b_in_place && !narrow;
  const std::int64_t single_a_block = round_up(m, mr) * plan.blocks.kc * kFloat;
  if (packs_b && zmm && single_a_block <= geometry.l2 * 3 / 4 &&
      single_a_block <= kMaxSingleABlock) {
    plan.blocks.mc = round_up(m, mr);
  }
  const bool one_a_block = plan.blocks.mc >= m;
  // On a core that starts one 512-bit FMA a cycle (Zen 4), a column-major B
  // that serves at most kInPlaceBMaxABlocks A blocks is not packed either:
  // its transposing pack costs more than reading each B panel where it lies,
  // by the strip's first tile from beyond L2 and by the others from L1
  // (docs/tuning.md). Not where the panel's column streams crowd into few L1
  // sets and evict each other on every step: a 4 KiB column step, or one a
  // few floats off it; nor in shallower k blocks, whose runs down each column
  // are short. Deep k blocks count A blocks of the rule's size, their thinner
  // ones reading B in longer runs: so counted, B read in place gained up to
  // the limit and lost past it.
  const bool b_read_in_place =
      b_in_place ||
      (packs_b && zmm && !zmm_two_fmas && b_row_step == 1 && plan.blocks.kc >= kInPlaceBMinKc &&
       ceil_div(m, deep_k_blocks ? limits.mc : plan.blocks.mc) <= kInPlaceBMaxABlocks &&
       b_panel_lines <= geometry.l1d_ways * 3 / 4);
  // With several A blocks, each reads the packed B block back from beyond L2.
  // With 512-bit tiles a B block of more than three quarters of L2 took
  // longer than one within it (on the Xeon and on Zen 4; docs/tuning.md), so
  // B is cut into equal blocks that keep to it. Not where A is packed in a
  // pass of its own (a row-major A, by transposes), which is repeated for
  // every B block: on a core that starts one 512-bit FMA a cycle (Zen 4),
  // packing A once beat a B block within L2. Deep k blocks beside a packed B
  // block of more than three times L2 are the exception: there a B block
  // within L2 won, the pass repeated; beside smaller B blocks it lost or ran
  // level.
  // Deep k blocks keep the columns the rule's depth gives them (for an A
  // packed once, as many as the scratch holds), within the scratch a call
  // may use: cut to L2 they were slower.
  const auto b_block_columns = [&](bool a_once) {
    const std::int64_t fit_depth = deep_k_blocks ? limits.kc : plan.blocks.kc;
    std::int64_t nc_fit =
        a_once ? limits.nc : round_down(geometry.l2 * 3 / 4 / (fit_depth * kFloat), nr);
    if (deep_k_blocks) {
      const std::int64_t scratch_left = kScratchBytes - plan.blocks.mc * plan.blocks.kc * kFloat;
      nc_fit = std::min(nc_fit, round_down(scratch_left / (plan.blocks.kc * kFloat), nr));
    }
    nc_fit = std::max(nc_fit, nr);
    return round_up(ceil_div(n, ceil_div(n, std::min(limits.nc, nc_fit))), nr);
  };
  const bool a_packed_once = plan.a_source == ASource::packed && !zmm_two_fmas &&
                             (!deep_k_blocks || b_read_in_place ||
                              plan.blocks.kc * b_block_columns(true) * kFloat <= 3 * geometry.l2);
  if (packs_b && zmm && !one_a_block && (!a_packed_once || deep_k_blocks)) {
    plan.blocks.nc = b_block_columns(a_packed_once);
  }
  // Fetching the C tile before its stores pays for 512-bit tiles only where
  // the C block lies beyond L2, and there only late in a deep block or, on a
  // core that starts two such FMAs a cycle, where C's stores straddle lines
  // (on Zen 4 dropping the fetch gained there too); anywhere else it cost
  // more than it saved (docs/tuning.md). Narrower tiles fetch C for every
  // tile, and so do deep k blocks, whose C comes from memory: they were
  // faster with the fetch.
  plan.fetch_c = !zmm || deep_k_blocks ||
                 ((plan.blocks.kc > kFetchCMinKc || (zmm_two_fmas && c_straddles)) &&
                  !within(plan.blocks.mc, plan.blocks.nc, geometry.l2 / 2 / kFloat));
  // On a core that starts one 512-bit FMA a cycle (Zen 4), a product of a
  // single k block, whose tiles store lines of C that no cache holds, stores
  // its full tiles past the caches where C spills L2 and the tiles' columns
  // start on lines: no line is then read for ownership (docs/tuning.md).
  // Not for shallower products, whose stores outrun memory, nor for a narrow
  // C: both were slower so. Never with the C fetch, which would bring the
  // lines in.
  plan.stream_c = may_stream_c && plan.blocks.kc >= k;
  if (plan.stream_c) plan.fetch_c = false;
  // A C of one column tile reads A where it lies, once: on a core that starts
  // one 512-bit FMA a cycle, where A spills twice L2, its tiles fetch A's
  // columns into L2 rather than L1, where at a 4 KiB column step the fetched
  // lines evicted each other, most of all with A off its lines; a nearer A
  // lost (docs/tuning.md).
  plan.stream_a = narrow && n <= nr && plan.a_source == ASource::in_place && zmm && !zmm_two_fmas &&
                  !within(m, k, geometry.l2 * 2 / kFloat);
  plan.b_source = b_read_in_place ? BSource::in_place
                  : narrow        ? BSource::packed_per_block
                  : one_a_block   ? BSource::packed_per_group
                                  : BSource::packed_on_first_use;
  return plan;
}

}  // namespace matbench::gemm
