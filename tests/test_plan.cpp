// The product engine's plan: a table of shapes and layouts against the route,
// orientation, tile, block sizes and panel sources the driver will use, and
// the block-size rule against a table of caches. Pure functions: no product
// is computed, so every instruction set's plan is checked on any CPU.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "kernels/gemm/isa.hpp"
#include "kernels/gemm/plan.hpp"
#include "tests/support/summation_order.hpp"

namespace matbench::gemm {
namespace {

// Zen 1: the caches the fallback tables were tuned for.
constexpr CacheSizes kZen1 = {.l1d = 32 << 10, .l2 = 512 << 10, .l3 = 8 << 20};

const char* route_name(Route r) {
  switch (r) {
    case Route::nothing:
      return "nothing";
    case Route::zero_fill:
      return "zero_fill";
    case Route::gemv:
      return "gemv";
    case Route::blocked:
      return "blocked";
  }
  return "?";
}

// Column-major operands with leading dimension = rows, unless a case says
// otherwise.
ProductLayout column_major(std::int64_t m, std::int64_t n, std::int64_t k) {
  return {.m = m,
          .n = n,
          .k = k,
          .a_row_step = 1,
          .a_col_step = m,
          .b_row_step = 1,
          .b_col_step = k,
          .c_row_step = 1,
          .c_col_step = m};
}

struct PlanCase {
  const char* name;
  const Isa* isa;
  ProductLayout layout;
  const char* forced_tile;  // null: the plan picks
  Route route;
  // gemv
  bool vector_on_left = false;
  bool column_form = false;
  // blocked
  bool flip_rows = false;
  bool flip_cols = false;
  bool transposed = false;
  const char* tile = nullptr;
  BlockSizes blocks{};
  bool rows_outer = false;
  ASource a_source = ASource::packed;
  BSource b_source = BSource::packed_on_first_use;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

ProductLayout with(ProductLayout l, void (*edit)(ProductLayout&)) {
  edit(l);
  return l;
}

const TileKernel* tile_named(const Isa& isa, const char* name) {
  for (const TileKernel& t : isa.tiles) {
    if (std::string(t.name) == name) return &t;
  }
  return nullptr;
}

class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, MatchesTheTable) {
  const PlanCase& p = GetParam();
  const TileKernel* forced = nullptr;
  if (p.forced_tile != nullptr) {
    forced = tile_named(*p.isa, p.forced_tile);
    ASSERT_NE(forced, nullptr) << p.forced_tile;
  }
  const Plan plan = plan_product(*p.isa, p.layout, kZen1, forced);
  ASSERT_EQ(plan.route, p.route) << route_name(plan.route) << " instead of " << route_name(p.route);
  if (plan.route == Route::gemv) {
    EXPECT_EQ(plan.vector_on_left, p.vector_on_left);
    EXPECT_EQ(plan.column_form, p.column_form);
  }
  if (plan.route != Route::blocked) return;
  EXPECT_EQ(plan.flip_rows, p.flip_rows);
  EXPECT_EQ(plan.flip_cols, p.flip_cols);
  EXPECT_EQ(plan.transposed, p.transposed);
  ASSERT_NE(plan.tile, nullptr);
  EXPECT_STREQ(plan.tile->name, p.tile);
  EXPECT_EQ(plan.blocks.mc, p.blocks.mc);
  EXPECT_EQ(plan.blocks.kc, p.blocks.kc);
  EXPECT_EQ(plan.blocks.nc, p.blocks.nc);
  EXPECT_EQ(plan.rows_outer, p.rows_outer);
  EXPECT_EQ(plan.a_source, p.a_source);
  EXPECT_EQ(plan.b_source, p.b_source);
}

const Isa* const avx2 = &kIsaAvx2Fma;
const Isa* const sse2 = &kIsaSse2;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Shapes, PlanTest, ::testing::Values(
    PlanCase{"empty_m", avx2, column_major(0, 5, 3), nullptr, Route::nothing},
    PlanCase{"empty_n", avx2, column_major(4, 0, 3), nullptr, Route::nothing},
    PlanCase{"k_zero", avx2, column_major(4, 3, 0), nullptr, Route::zero_fill},
    PlanCase{"matvec_column_major", avx2, column_major(1024, 1, 1024), nullptr, Route::gemv,
             false, true},
    PlanCase{"matvec_row_major", avx2,
             with(column_major(1024, 1, 1024), [](ProductLayout& l) { l.a_row_step = 1024; l.a_col_step = 1; }),
             nullptr, Route::gemv, false, false},
    PlanCase{"matvec_rows_reversed", avx2,
             with(column_major(100, 1, 50), [](ProductLayout& l) { l.a_row_step = -1; }),
             nullptr, Route::gemv, false, true},
    // x·B with B column-major: the matrix Bᵀ is read by rows.
    PlanCase{"vector_times_matrix", avx2, column_major(1, 1000, 1024), nullptr, Route::gemv,
             true, false},
    PlanCase{"dot_product_by_rows", avx2, column_major(1, 1, 41), nullptr, Route::gemv,
             false, false},
    // Neither step of A is ±1: the blocked path packs it; 24 × 4 pads n = 1 less.
    PlanCase{"matvec_no_unit_step", avx2,
             with(column_major(50, 1, 70), [](ProductLayout& l) { l.a_row_step = 2; l.a_col_step = 200; }),
             nullptr, Route::blocked, false, false, false, false, false, "avx2_fma_24x4",
             {.mc = 72, .kc = 70, .nc = 4}, false, ASource::packed, BSource::in_place},
    // Columns 4 KiB apart share one L1 set, so packing A while using it would
    // lose its fetched lines before their use: A is packed in a pass.
    PlanCase{"square_1024", avx2, column_major(1024, 1024, 1024), nullptr, Route::blocked,
             false, false, false, false, false, "avx2_fma_16x6", {.mc = 128, .kc = 256, .nc = 384},
             false, ASource::packed, BSource::packed_on_first_use},
    // The rule's limits for 8 × 6 on Zen 1 caches are kc 416, mc 88, nc 234.
    PlanCase{"square_1024_sse2", sse2, column_major(1024, 1024, 1024), nullptr, Route::blocked,
             false, false, false, false, false, "sse2_8x6", {.mc = 88, .kc = 342, .nc = 234},
             false, ASource::packed, BSource::packed_on_first_use},
    // Operands of at most a quarter of L2 are read where they lie.
    PlanCase{"square_64_in_place", avx2, column_major(64, 64, 64), nullptr, Route::blocked,
             false, false, false, false, false, "avx2_fma_16x6", {.mc = 64, .kc = 64, .nc = 66},
             false, ASource::in_place, BSource::in_place},
    // Small, but its columns are 4 KiB apart: every column of an A panel read
    // in place would fall into one L1 set, so A is packed.
    PlanCase{"small_k_aliasing_columns", avx2, column_major(1024, 1024, 16), nullptr,
             Route::blocked, false, false, false, false, false, "avx2_fma_16x6",
             {.mc = 128, .kc = 16, .nc = 384}, false, ASource::packed, BSource::in_place},
    // 128 columns 512 bytes apart share eight sets: 16 lines a set, too many.
    PlanCase{"square_128_packed", avx2, column_major(128, 128, 128), nullptr, Route::blocked,
             false, false, false, false, false, "avx2_fma_16x6", {.mc = 128, .kc = 128, .nc = 132},
             false, ASource::packed_while_used, BSource::in_place},
    // k = 1025 in five equal blocks; m = 1000 in seven of 143, rounded up to 144.
    PlanCase{"odd_sizes_equal_blocks", avx2, column_major(1000, 1000, 1025), nullptr,
             Route::blocked, false, false, false, false, false, "avx2_fma_16x6",
             {.mc = 144, .kc = 205, .nc = 384}, false, ASource::packed_while_used,
             BSource::packed_on_first_use},
    // n = 16: 24 × 4 pads less than 16 × 6; narrow, a row of tiles at a time,
    // k blocks of at most 128.
    PlanCase{"narrow_n16", avx2, column_major(1024, 16, 1024), nullptr, Route::blocked,
             false, false, false, false, false, "avx2_fma_24x4", {.mc = 192, .kc = 128, .nc = 16},
             true, ASource::packed, BSource::packed_per_block},
    // Columns 1008 floats apart spread over the sets: the first tile of each
    // row packs A as it reads it.
    PlanCase{"narrow_n16_unaliased", avx2, column_major(1008, 16, 1024), nullptr, Route::blocked,
             false, false, false, false, false, "avx2_fma_24x4", {.mc = 168, .kc = 128, .nc = 16},
             true, ASource::packed_while_used, BSource::packed_per_block},
    // A single column tile reads A in place.
    PlanCase{"narrow_n4", avx2, column_major(1024, 4, 1024), nullptr, Route::blocked,
             false, false, false, false, false, "avx2_fma_24x4", {.mc = 192, .kc = 128, .nc = 4},
             true, ASource::in_place, BSource::packed_per_block},
    // m = 16: B's panels serve a single row tile, so B is read in place and k
    // is one block, as deep as a quarter of L2 holds of A (2048 columns); A
    // is packed by the first tiles, its 1024 columns being too many for L1.
    PlanCase{"short_m16", avx2, column_major(16, 1024, 1024), nullptr, Route::blocked,
             false, false, false, false, false, "avx2_fma_16x6", {.mc = 16, .kc = 1024, .nc = 384},
             false, ASource::packed_while_used, BSource::in_place},
    // m = 40 (three row tiles) is not short: the L1 rule's kc; A's columns,
    // 160 bytes apart, spread over the sets.
    PlanCase{"three_row_tiles", avx2, column_major(40, 1024, 1024), nullptr, Route::blocked,
             false, false, false, false, false, "avx2_fma_16x6", {.mc = 48, .kc = 256, .nc = 384},
             false, ASource::packed_while_used, BSource::packed_on_first_use},
    // A row-major C is computed as Cᵀ = Bᵀ·Aᵀ (200 × 100): Bᵀ of a
    // column-major B has row step k, so it is packed; Aᵀ (300 × 100) is small
    // enough to read in place.
    PlanCase{"row_major_result", avx2,
             with(column_major(100, 200, 300), [](ProductLayout& l) { l.c_row_step = 200; l.c_col_step = 1; }),
             nullptr, Route::blocked, false, false, false, false, true, "avx2_fma_16x6",
             {.mc = 112, .kc = 150, .nc = 102}, false, ASource::packed, BSource::in_place},
    PlanCase{"result_rows_reversed", avx2,
             with(column_major(300, 200, 100), [](ProductLayout& l) { l.c_row_step = -1; l.a_row_step = 1; }),
             nullptr, Route::blocked, false, false, true, false, false, "avx2_fma_16x6",
             {.mc = 112, .kc = 100, .nc = 204}, false, ASource::packed, BSource::in_place},
    PlanCase{"left_row_major_packed", avx2,
             with(column_major(512, 512, 512), [](ProductLayout& l) { l.a_row_step = 512; l.a_col_step = 1; }),
             nullptr, Route::blocked, false, false, false, false, false, "avx2_fma_16x6",
             {.mc = 128, .kc = 256, .nc = 384}, false, ASource::packed, BSource::packed_on_first_use},
    // The rule's limits for 24 × 4: kc 192, mc 192, nc 512.
    PlanCase{"forced_tile", avx2, column_major(1024, 1024, 1024), "avx2_fma_24x4", Route::blocked,
             false, false, false, false, false, "avx2_fma_24x4", {.mc = 192, .kc = 171, .nc = 512},
             false, ASource::packed, BSource::packed_on_first_use}),
    [](const ::testing::TestParamInfo<PlanCase>& case_info) { return std::string(case_info.param.name); });
// clang-format on

// Caches of unknown size: the plan for the defaults clamp_caches gives them,
// with no division by their zero geometry.
TEST(PlanUnknownCaches, PlanAsForTheDefaultCaches) {
  const CacheSizes unknown = {.l1d = 0, .l2 = 0, .l3 = 0, .l1d_ways = 0, .l2_ways = 0};
  for (const ProductLayout& l :
       {column_major(64, 64, 64), column_major(1024, 1024, 1024), column_major(1024, 16, 1024)}) {
    const Plan plan = plan_product(kIsaAvx2Fma, l, unknown);
    const Plan with_defaults = plan_product(kIsaAvx2Fma, l, clamp_caches(kUnknownCaches));
    ASSERT_EQ(plan.route, Route::blocked);
    EXPECT_EQ(plan.tile, with_defaults.tile);
    EXPECT_EQ(plan.a_source, with_defaults.a_source);
    EXPECT_EQ(plan.b_source, with_defaults.b_source);
    EXPECT_EQ(plan.blocks.kc, with_defaults.blocks.kc);
    EXPECT_EQ(plan.blocks.mc, with_defaults.blocks.mc);
    EXPECT_EQ(plan.blocks.nc, with_defaults.blocks.nc);
  }
}

// A broadcast operand can make k as large as int64 allows: the plan's block
// arithmetic must not overflow on it.
TEST(PlanExtremes, HugeDepthKeepsWholeBlocks) {
  ProductLayout l = column_major(64, 64, std::numeric_limits<std::int64_t>::max());
  l.a_col_step = 0;
  l.b_row_step = 0;
  const Plan plan = plan_product(kIsaAvx2Fma, l, kZen1);
  ASSERT_EQ(plan.route, Route::blocked);
  EXPECT_GT(plan.blocks.kc, 0);
  EXPECT_LE(plan.blocks.kc, 256);
  EXPECT_EQ(plan.blocks.mc, 64);
}

// The block-size rule on a table of caches, for the AVX2 16 × 6 tile.
struct CacheCase {
  const char* name;
  CacheSizes caches;
  BlockSizes expected;
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

class BlockSizeRuleTest : public ::testing::TestWithParam<CacheCase> {};

TEST_P(BlockSizeRuleTest, GivesTheTableEntry) {
  const CacheCase& p = GetParam();
  const BlockSizes b = block_sizes(kIsaAvx2Fma.tiles[0], p.caches);
  EXPECT_EQ(b.mc, p.expected.mc);
  EXPECT_EQ(b.kc, p.expected.kc);
  EXPECT_EQ(b.nc, p.expected.nc);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Caches, BlockSizeRuleTest, ::testing::Values(
    // The caches the fallback table was tuned on give the table back.
    CacheCase{"zen1_gives_the_table", kZen1, {.mc = 144, .kc = 256, .nc = 384}},
    // 48 KiB L1d, 2 MiB L2: deeper blocks and a larger A block.
    CacheCase{"large_l2", {.l1d = 48 << 10, .l2 = 2 << 20, .l3 = 105 << 20}, {.mc = 368, .kc = 416, .nc = 942}},
    // kc clamped to 512, the A block to 1 MiB and the B block to 3 MiB.
    CacheCase{"huge_caches_clamped", {.l1d = 128 << 10, .l2 = 8 << 20, .l3 = 512 << 20}, {.mc = 512, .kc = 512, .nc = 1536}},
    // Caches that could not be read: the tile's table.
    CacheCase{"unknown_caches_fallback", {.l1d = 0, .l2 = 0, .l3 = 0}, {.mc = 144, .kc = 256, .nc = 384}}),
    [](const ::testing::TestParamInfo<CacheCase>& case_info) { return std::string(case_info.param.name); });
// clang-format on

// The engine's order of summation against the header's rule as the tests
// state it, over every small shape and every class of step (−2 … 2, a zero
// step being a broadcast); and the plan follows its order: the dot order by
// the row form, the chain order by any other route.
TEST(PlanSummationOrder, FollowsTheStatedRuleForEveryShapeAndStepClass) {
  constexpr std::int64_t kSteps[] = {-2, -1, 0, 1, 2};
  for (const std::int64_t m : {1, 2}) {
    for (const std::int64_t n : {1, 2}) {
      for (const std::int64_t k : {1, 2}) {
        for (const std::int64_t ar : kSteps) {
          for (const std::int64_t ac : kSteps) {
            for (const std::int64_t br : kSteps) {
              for (const std::int64_t bc : kSteps) {
                const ProductLayout l = {.m = m,
                                         .n = n,
                                         .k = k,
                                         .a_row_step = ar,
                                         .a_col_step = ac,
                                         .b_row_step = br,
                                         .b_col_step = bc,
                                         .c_row_step = 1,
                                         .c_col_step = m};
                SCOPED_TRACE(::testing::Message() << m << "x" << n << "x" << k << ", a steps " << ar
                                                  << " " << ac << ", b steps " << br << " " << bc);
                const bool dot = test_support::summation_order({.m = m,
                                                                .n = n,
                                                                .k = k,
                                                                .a_row_step = ar,
                                                                .a_col_step = ac,
                                                                .b_row_step = br,
                                                                .b_col_step = bc}) ==
                                 test_support::SummationOrder::dot;
                ASSERT_EQ(summation_order(l) == SummationOrder::dot, dot);
                const Plan plan = plan_product(kIsaAvx2Fma, l, kZen1);
                ASSERT_EQ(plan.order == SummationOrder::dot, dot);
                ASSERT_EQ(plan.route == Route::gemv && !plan.column_form, dot);
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace matbench::gemm
