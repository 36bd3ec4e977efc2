// The product engine's plan: a table of shapes and layouts against the route,
// orientation, tile, block sizes and panel sources the driver will use, for
// every instruction set, and the block-size rule against a table of caches.
// Pure functions: no product is computed, so every instruction set's plan is
// checked on any CPU.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "kernels/gemm/engine/plan.hpp"
#include "kernels/gemm/isa/registry.hpp"
#include "tests/support/summation_order.hpp"

namespace matbench::gemm {
namespace {

// Zen 1 and Zen 3: 32 KiB L1d, 512 KiB L2. Zen 4: the same L1d, 1 MiB L2.
// A Sapphire Rapids class Xeon: 48 KiB 12-way L1d, 2 MiB L2.
constexpr CacheSizes kZen1 = {.l1d = 32 << 10, .l2 = 512 << 10, .l3 = 8 << 20};
constexpr CacheSizes kZen4 = {.l1d = 32 << 10, .l2 = 1 << 20, .l3 = 32 << 20};
constexpr CacheSizes kXeon = {
    .l1d = 48 << 10, .l2 = 2 << 20, .l3 = 105 << 20, .l1d_ways = 12, .l2_ways = 16};
// Zen 4 starts one 512-bit FMA a cycle, that Xeon two.
constexpr CoreTraits kOneZmmFma = {.zmm_fmas_per_cycle = 1};
constexpr CoreTraits kTwoZmmFmas = {.zmm_fmas_per_cycle = 2};

const char* route_name(Route r) {
  switch (r) {
    case Route::nothing:
      return "nothing";
    case Route::zero_fill:
      return "zero_fill";
    case Route::gemv:
      return "gemv";
    case Route::unpacked:
      return "unpacked";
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
  CacheSizes caches = kZen1;
  CoreTraits core = kOneZmmFma;
  const char* forced_tile = nullptr;  // null: the plan picks
  Route route = Route::blocked;
  // gemv
  bool vector_on_left = false;
  bool column_form = false;
  // unpacked and blocked
  bool flip_rows = false;
  bool flip_cols = false;
  bool transposed = false;
  const char* tile = nullptr;
  BlockSizes blocks{};
  bool rows_outer = false;
  ASource a_source = ASource::packed;
  BSource b_source = BSource::packed_on_first_use;
  bool fetch_c = true;
  bool stream_a = false;
  bool stream_c = false;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

ProductLayout with(ProductLayout l, void (*edit)(ProductLayout&)) {
  edit(l);
  return l;
}

const TileKernel* tile_named(const Isa& isa, const char* name) {
  for (const TileKernel* t : isa.tiles) {
    if (std::string(t->name) == name) return t;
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
  const Plan plan = plan_product(*p.isa, p.layout, p.caches, p.core, forced);
  ASSERT_EQ(plan.route, p.route) << route_name(plan.route) << " instead of " << route_name(p.route);
  if (plan.route == Route::gemv) {
    EXPECT_EQ(plan.vector_on_left, p.vector_on_left);
    EXPECT_EQ(plan.column_form, p.column_form);
  }
  if (plan.route != Route::blocked && plan.route != Route::unpacked) return;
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
  EXPECT_EQ(plan.fetch_c, p.fetch_c);
  EXPECT_EQ(plan.stream_a, p.stream_a);
  EXPECT_EQ(plan.stream_c, p.stream_c);
}

const Isa* const avx512 = &kIsaAvx512f;
const Isa* const avx2 = &kIsaAvx2Fma;
const Isa* const sse2 = &kIsaSse2;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Shapes, PlanTest, ::testing::Values(
    PlanCase{.name = "empty_m", .isa = avx2, .layout = column_major(0, 5, 3), .route = Route::nothing},
    PlanCase{.name = "empty_n", .isa = avx2, .layout = column_major(4, 0, 3), .route = Route::nothing},
    PlanCase{.name = "k_zero", .isa = avx2, .layout = column_major(4, 3, 0), .route = Route::zero_fill},
    // Matrix–vector products: the column form for a column-major A (the
    // chain order), the row form for a row-major one (the dot order).
    PlanCase{.name = "matvec_column_major", .isa = avx2, .layout = column_major(1024, 1, 1024),
             .route = Route::gemv, .column_form = true},
    PlanCase{.name = "matvec_row_major", .isa = avx2,
             .layout = with(column_major(1024, 1, 1024), [](ProductLayout& l) { l.a_row_step = 1024; l.a_col_step = 1; }),
             .route = Route::gemv},
    PlanCase{.name = "matvec_rows_reversed", .isa = avx2,
             .layout = with(column_major(100, 1, 50), [](ProductLayout& l) { l.a_row_step = -1; }),
             .route = Route::gemv, .column_form = true},
    // A row read backwards along k cannot give the dot order, which runs k
    // up: a row-major A of column step −1 takes the blocked route's chains.
    PlanCase{.name = "matvec_k_reversed", .isa = avx2,
             .layout = with(column_major(100, 1, 50), [](ProductLayout& l) { l.a_row_step = 50; l.a_col_step = -1; }),
             .tile = "avx2_fma_24x4", .blocks = {.mc = 120, .kc = 50, .nc = 4}, .b_source = BSource::in_place},
    // x·B with B column-major: the matrix Bᵀ is read by rows.
    PlanCase{.name = "vector_times_matrix", .isa = avx2, .layout = column_major(1, 1000, 1024),
             .route = Route::gemv, .vector_on_left = true},
    PlanCase{.name = "dot_product_by_rows", .isa = avx2, .layout = column_major(1, 1, 41),
             .route = Route::gemv},
    // Neither step of A is ±1: the blocked path packs it; 24 × 4 pads n = 1 least.
    PlanCase{.name = "matvec_no_unit_step", .isa = avx2,
             .layout = with(column_major(50, 1, 70), [](ProductLayout& l) { l.a_row_step = 2; l.a_col_step = 200; }),
             .tile = "avx2_fma_24x4", .blocks = {.mc = 72, .kc = 70, .nc = 4}, .b_source = BSource::in_place},

    // The block-size rule for 16 × 6 on Zen 1 caches: kc 384, mc 160, nc 1362,
    // cut into equal blocks (k = 1024: three of 342). Columns 4 KiB apart
    // share one L1 set, so packing A while using it would lose its fetched
    // lines before their use: A is packed in a pass.
    PlanCase{.name = "square_1024", .isa = avx2, .layout = column_major(1024, 1024, 1024),
             .tile = "avx2_fma_16x6", .blocks = {.mc = 160, .kc = 342, .nc = 1026}},
    // The same rule for every tile and instruction set: 8 × 6, mc 152.
    PlanCase{.name = "square_1024_sse2", .isa = sse2, .layout = column_major(1024, 1024, 1024),
             .tile = "sse2_8x6", .blocks = {.mc = 152, .kc = 342, .nc = 1026}},
    // Operands of at most a quarter of L2, whose A panels keep to L1, take
    // the unpacked route: every tile straight from A and B.
    PlanCase{.name = "square_64_unpacked", .isa = avx2, .layout = column_major(64, 64, 64),
             .route = Route::unpacked, .tile = "avx2_fma_16x6", .blocks = {.mc = 64, .kc = 64, .nc = 64},
             .a_source = ASource::in_place, .b_source = BSource::in_place},
    // SSE2 has no edge kernels for the unpacked route: blocked, both in place.
    PlanCase{.name = "square_64_sse2_in_place", .isa = sse2, .layout = column_major(64, 64, 64),
             .tile = "sse2_8x6", .blocks = {.mc = 64, .kc = 64, .nc = 66},
             .a_source = ASource::in_place, .b_source = BSource::in_place},
    // Small, but its columns are 4 KiB apart: every column of an A panel read
    // in place would fall into one L1 set, so A is packed; a product this
    // shallow packs all of its rows in one A block, of the rule's size in floats.
    PlanCase{.name = "small_k_aliasing_columns", .isa = avx2, .layout = column_major(1024, 1024, 16),
             .tile = "avx2_fma_16x6", .blocks = {.mc = 1024, .kc = 16, .nc = 1026}, .b_source = BSource::in_place},
    // 128 columns 512 bytes apart share eight sets: 16 lines a set, too many
    // to read A in place; B is read in place.
    PlanCase{.name = "square_128_packed_while_used", .isa = avx2, .layout = column_major(128, 128, 128),
             .tile = "avx2_fma_16x6", .blocks = {.mc = 128, .kc = 128, .nc = 132},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place},
    // k = 1025 in three equal blocks; m = 1000 in seven of 143, rounded up to 144.
    PlanCase{.name = "odd_sizes_equal_blocks", .isa = avx2, .layout = column_major(1000, 1000, 1025),
             .tile = "avx2_fma_16x6", .blocks = {.mc = 144, .kc = 342, .nc = 1002},
             .a_source = ASource::packed_while_used},
    // n = 16: no AVX2 tile is 16 wide, and of the others 24 × 4 pads least;
    // narrow, a row of tiles at a time, with several column tiles k blocks
    // whose B block takes at most 3/4 of L1 (384: three blocks of 342).
    PlanCase{.name = "narrow_n16", .isa = avx2, .layout = column_major(1024, 16, 1024),
             .tile = "avx2_fma_24x4", .blocks = {.mc = 168, .kc = 342, .nc = 16}, .rows_outer = true,
             .b_source = BSource::packed_per_block},
    // On a 48 KiB L1 the 24-row A panel keeps to half of it as well (256).
    PlanCase{.name = "narrow_n16_wide_l1", .isa = avx2, .layout = column_major(1024, 16, 1024), .caches = kXeon,
             .tile = "avx2_fma_24x4", .blocks = {.mc = 528, .kc = 256, .nc = 16}, .rows_outer = true,
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_block},
    // Columns 1008 floats apart spread over the sets: the first tile of each
    // row packs A as it reads it.
    PlanCase{.name = "narrow_n16_unaliased", .isa = avx2, .layout = column_major(1008, 16, 1024),
             .tile = "avx2_fma_24x4", .blocks = {.mc = 168, .kc = 342, .nc = 16}, .rows_outer = true,
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_block},
    // A single column tile reads A in place, once.
    PlanCase{.name = "narrow_n4", .isa = avx2, .layout = column_major(1024, 4, 1024),
             .tile = "avx2_fma_24x4", .blocks = {.mc = 168, .kc = 342, .nc = 4}, .rows_outer = true,
             .a_source = ASource::in_place, .b_source = BSource::packed_per_block},
    // m = 16: B's panels serve a single row tile, so B is read in place and k
    // is one block, as deep as a quarter of L2 holds of A (2048 columns); A
    // is packed by the first tiles, its 1024 columns being too many for L1.
    PlanCase{.name = "short_m16", .isa = avx2, .layout = column_major(16, 1024, 1024),
             .tile = "avx2_fma_16x6", .blocks = {.mc = 16, .kc = 1024, .nc = 1026},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place},
    // Up to 128 rows beside a column-major B beyond half of L2 are short too,
    // with k blocks keeping the A block to a quarter of L2: 40 rows (three
    // row tiles, 48 padded) in two of 512 here, 128 rows on Zen 4's L2 also
    // 512. From 144 rows, with a row-major B, or with a B that half of L2
    // holds, the L1 rule's kc, and one A block uses each B panel, so B is
    // packed a group at a time into one buffer.
    PlanCase{.name = "short_three_row_tiles", .isa = avx2, .layout = column_major(40, 1024, 1024),
             .tile = "avx2_fma_16x6", .blocks = {.mc = 48, .kc = 512, .nc = 1026},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place},
    PlanCase{.name = "short_m128", .isa = avx2, .layout = column_major(128, 1024, 1024), .caches = kZen4,
             .tile = "avx2_fma_16x6", .blocks = {.mc = 128, .kc = 512, .nc = 1026},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place},
    PlanCase{.name = "not_short_m144", .isa = avx2, .layout = column_major(144, 1024, 1024), .caches = kZen4,
             .tile = "avx2_fma_16x6", .blocks = {.mc = 144, .kc = 342, .nc = 1026},
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_group},
    PlanCase{.name = "not_short_row_major_b", .isa = avx2,
             .layout = with(column_major(40, 1024, 1024), [](ProductLayout& l) { l.b_row_step = 1024; l.b_col_step = 1; }),
             .tile = "avx2_fma_16x6", .blocks = {.mc = 48, .kc = 342, .nc = 1026},
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_group},
    PlanCase{.name = "not_short_b_within_half_l2", .isa = avx2, .layout = column_major(128, 128, 1024), .caches = kZen4,
             .tile = "avx2_fma_16x6", .blocks = {.mc = 128, .kc = 342, .nc = 132},
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_group},
    // The most rows one A block holds within its 1 MiB (672), and one more:
    // two A blocks, which share the packed B block.
    PlanCase{.name = "one_a_block", .isa = avx2, .layout = column_major(672, 1024, 1024), .caches = kXeon,
             .tile = "avx2_fma_16x6", .blocks = {.mc = 672, .kc = 342, .nc = 1026},
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_group},
    PlanCase{.name = "two_a_blocks", .isa = avx2, .layout = column_major(673, 1024, 1024), .caches = kXeon,
             .tile = "avx2_fma_16x6", .blocks = {.mc = 352, .kc = 342, .nc = 1026}, .a_source = ASource::packed_while_used},
    // A row-major C is computed as Cᵀ = Bᵀ·Aᵀ (200 × 100): Bᵀ of a
    // column-major B has row step k, so it is packed; Aᵀ (300 × 100) is small
    // enough to read in place.
    PlanCase{.name = "row_major_result", .isa = avx2,
             .layout = with(column_major(100, 200, 300), [](ProductLayout& l) { l.c_row_step = 200; l.c_col_step = 1; }),
             .transposed = true, .tile = "avx2_fma_16x6", .blocks = {.mc = 112, .kc = 300, .nc = 102},
             .b_source = BSource::in_place},
    PlanCase{.name = "result_rows_reversed", .isa = avx2,
             .layout = with(column_major(300, 200, 100), [](ProductLayout& l) { l.c_row_step = -1; l.a_row_step = 1; }),
             .flip_rows = true, .tile = "avx2_fma_16x6", .blocks = {.mc = 304, .kc = 100, .nc = 204},
             .b_source = BSource::in_place},
    PlanCase{.name = "left_row_major_packed", .isa = avx2,
             .layout = with(column_major(512, 512, 512), [](ProductLayout& l) { l.a_row_step = 512; l.a_col_step = 1; }),
             .tile = "avx2_fma_16x6", .blocks = {.mc = 128, .kc = 256, .nc = 516}},
    // The rule's limits for 24 × 4: kc 384, mc 168, nc 1024 (every column).
    PlanCase{.name = "forced_tile", .isa = avx2, .layout = column_major(1024, 1024, 1024),
             .forced_tile = "avx2_fma_24x4", .tile = "avx2_fma_24x4", .blocks = {.mc = 168, .kc = 342, .nc = 1024}},

    // AVX-512 on Zen 4 caches: on a two-FMA core 32 × 12 with kc 384, mc 320
    // (256 in equal blocks), and with several A blocks a B block within 3/4
    // of L2 (574 columns, 516 in equal blocks); on the Xeon's 2 MiB L2, one A
    // block. A's columns are whole lines: packed while used, though the panel
    // takes 11 lines of each of its sets of the 8-way L2. A one-FMA core
    // starts from 16 × 16 and takes a C beyond half of L2 in k blocks up to
    // 1024 deep: here one, with the A block in half of L2 (128 rows); C, on
    // its lines, is streamed.
    PlanCase{.name = "avx512_square_1024", .isa = avx512, .layout = column_major(1024, 1024, 1024), .caches = kZen4,
             .tile = "avx512f_16x16", .blocks = {.mc = 128, .kc = 1024, .nc = 512}, .a_source = ASource::packed_while_used,
             .fetch_c = false, .stream_c = true},
    // The rule's blocks on a two-FMA core.
    PlanCase{.name = "avx512_two_fmas_square_1024_zen4_caches", .isa = avx512, .layout = column_major(1024, 1024, 1024),
             .caches = kZen4, .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 256, .kc = 342, .nc = 516},
             .a_source = ASource::packed_while_used},
    // There A's 32-row panels, 4 KiB columns, take 11 lines of each of their
    // sets of the 16-way L2: A is packed while used.
    PlanCase{.name = "avx512_square_1024_xeon", .isa = avx512, .layout = column_major(1024, 1024, 1024), .caches = kXeon,
             .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 1024, .kc = 342, .nc = 1032},
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_group},
    // Two k blocks of 1024, the B block with the columns it has at the rule's
    // depth, and C fetched.
    PlanCase{.name = "avx512_square_2048", .isa = avx512, .layout = column_major(2048, 2048, 2048), .caches = kZen4,
             .tile = "avx512f_16x16", .blocks = {.mc = 128, .kc = 1024, .nc = 512}, .a_source = ASource::packed_while_used},
    PlanCase{.name = "avx512_square_2048_two_fmas", .isa = avx512, .layout = column_major(2048, 2048, 2048),
             .caches = kZen4, .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 320, .kc = 342, .nc = 516},
             .a_source = ASource::packed_while_used},
    // A C of 1 MiB: one k block, two A blocks of 256 rows. 512 rows are
    // short on a one-FMA core: B is read in place by 16 × 8, and C, within
    // half of L2 per A block, is not fetched.
    PlanCase{.name = "avx512_square_512", .isa = avx512, .layout = column_major(512, 512, 512), .caches = kZen4,
             .tile = "avx512f_16x8", .blocks = {.mc = 256, .kc = 512, .nc = 512},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_square_512", .isa = avx512, .layout = column_major(512, 512, 512),
             .caches = kZen4, .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 512, .kc = 256, .nc = 516},
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_group, .fetch_c = false},
    // 1000 floats (4000 bytes) apart, the streams fall into 16 different sets;
    // eight A blocks of 128 rows count as four of the rule's 320.
    PlanCase{.name = "avx512_square_1000", .isa = avx512, .layout = column_major(1000, 1000, 1000), .caches = kZen4,
             .tile = "avx512f_16x16", .blocks = {.mc = 128, .kc = 1000, .nc = 512},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place},
    // 1023 floats apart, 4 bytes short of 4 KiB, all 16 fall into one set, as
    // at 1024: B is packed.
    PlanCase{.name = "avx512_square_1023", .isa = avx512, .layout = column_major(1023, 1023, 1023), .caches = kZen4,
             .tile = "avx512f_16x16", .blocks = {.mc = 128, .kc = 1023, .nc = 512},
             .a_source = ASource::packed_while_used},
    // A C of 9 MiB: two k blocks of 768; ten A blocks (mc 160), so B is packed.
    PlanCase{.name = "avx512_square_1536", .isa = avx512, .layout = column_major(1536, 1536, 1536), .caches = kZen4,
             .tile = "avx512f_16x16", .blocks = {.mc = 160, .kc = 768, .nc = 512},
             .a_source = ASource::packed_while_used},
    // A row-major A, packed in a pass by transposes, is packed once for all
    // the columns that the scratch holds beside its block on a one-FMA core,
    // though B's block then spills L2. Beside a column-major B it takes deep
    // k blocks: at 1000 one, with B read in place, and so packed once. A
    // packed B whose block would spill three times L2 is cut to L2 there, as
    // for a column-major A, the pass repeated for each B block: at 1024 one k
    // block (C streamed), at 2048 two. One of 2 MiB (2048 × 512 × 1024) is
    // kept whole, C streamed. With B row-major too, the rule's blocks, A
    // packed once.
    PlanCase{.name = "avx512_left_row_major_1000", .isa = avx512,
             .layout = with(column_major(1000, 1000, 1000), [](ProductLayout& l) { l.a_row_step = 1000; l.a_col_step = 1; }),
             .caches = kZen4, .tile = "avx512f_16x16", .blocks = {.mc = 128, .kc = 1000, .nc = 1008},
             .b_source = BSource::in_place},
    PlanCase{.name = "avx512_left_row_major_1024", .isa = avx512,
             .layout = with(column_major(1024, 1024, 1024), [](ProductLayout& l) { l.a_row_step = 1024; l.a_col_step = 1; }),
             .caches = kZen4, .tile = "avx512f_16x16", .blocks = {.mc = 128, .kc = 1024, .nc = 512},
             .fetch_c = false, .stream_c = true},
    PlanCase{.name = "avx512_left_row_major_2048", .isa = avx512,
             .layout = with(column_major(2048, 2048, 2048), [](ProductLayout& l) { l.a_row_step = 2048; l.a_col_step = 1; }),
             .caches = kZen4, .tile = "avx512f_16x16", .blocks = {.mc = 128, .kc = 1024, .nc = 512}},
    PlanCase{.name = "avx512_left_row_major_2048x512x1024", .isa = avx512,
             .layout = with(column_major(2048, 512, 1024), [](ProductLayout& l) { l.a_row_step = 1024; l.a_col_step = 1; }),
             .caches = kZen4, .tile = "avx512f_16x16", .blocks = {.mc = 128, .kc = 1024, .nc = 512},
             .fetch_c = false, .stream_c = true},
    PlanCase{.name = "avx512_both_row_major_1024", .isa = avx512,
             .layout = with(column_major(1024, 1024, 1024), [](ProductLayout& l) {
               l.a_row_step = 1024; l.a_col_step = 1; l.b_row_step = 1024; l.b_col_step = 1; }),
             .caches = kZen4, .tile = "avx512f_16x16", .blocks = {.mc = 352, .kc = 256, .nc = 1024}, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_left_row_major_1024", .isa = avx512,
             .layout = with(column_major(1024, 1024, 1024), [](ProductLayout& l) { l.a_row_step = 1024; l.a_col_step = 1; }),
             .caches = kZen4, .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 256, .kc = 342, .nc = 516}},
    // A row-major B is packed by copying rows, which costs little: packed.
    // With it, deep k blocks start only from a C of twice L2: here the rule's
    // blocks, all 512 rows in one A block; at 1024, one k block.
    PlanCase{.name = "avx512_square_512_right_row_major", .isa = avx512,
             .layout = with(column_major(512, 512, 512), [](ProductLayout& l) { l.b_row_step = 512; l.b_col_step = 1; }),
             .caches = kZen4, .tile = "avx512f_16x16", .blocks = {.mc = 512, .kc = 256, .nc = 512},
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_group, .fetch_c = false},
    PlanCase{.name = "avx512_square_1024_right_row_major", .isa = avx512,
             .layout = with(column_major(1024, 1024, 1024), [](ProductLayout& l) { l.b_row_step = 1024; l.b_col_step = 1; }),
             .caches = kZen4, .tile = "avx512f_16x16", .blocks = {.mc = 128, .kc = 1024, .nc = 512},
             .a_source = ASource::packed_while_used, .fetch_c = false, .stream_c = true},
    // Small products pad least with 16 × 8 (64 = 5 · 12 + 4 would leave a third
    // of a 32 × 12 column tile empty) and run unpacked.
    PlanCase{.name = "avx512_square_64", .isa = avx512, .layout = column_major(64, 64, 64), .caches = kZen4,
             .route = Route::unpacked, .tile = "avx512f_16x8", .blocks = {.mc = 64, .kc = 64, .nc = 64},
             .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_square_100", .isa = avx512, .layout = column_major(100, 100, 100), .caches = kZen4,
             .route = Route::unpacked, .tile = "avx512f_16x8", .blocks = {.mc = 100, .kc = 100, .nc = 100},
             .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    // A's columns, 512 bytes apart, crowd eight sets of L1, but a C of at
    // most 256 rows runs unpacked all the same with 512-bit tiles.
    PlanCase{.name = "avx512_square_128", .isa = avx512, .layout = column_major(128, 128, 128), .caches = kZen4,
             .route = Route::unpacked, .tile = "avx512f_16x16", .blocks = {.mc = 128, .kc = 128, .nc = 128},
             .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    // A one-FMA core starts from 16 × 16 only for a C of more than four of
    // its column tiles: 64 columns start from 32 × 12 and pad least with
    // 48 × 8, 80 take 16 × 16.
    PlanCase{.name = "avx512_one_fma_64_columns", .isa = avx512, .layout = column_major(1024, 64, 1024), .caches = kZen4,
             .tile = "avx512f_48x8", .blocks = {.mc = 288, .kc = 342, .nc = 64},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    // n = 60, five 32 × 12 column tiles: a B this small is read in place,
    // but not where its 12 column streams, 4 KiB apart, would need 12 lines of
    // one set of the 8-way L1; with B's columns 6 floats off that grid they
    // spread over the sets.
    PlanCase{.name = "avx512_small_b_crowding_l1_packed", .isa = avx512, .layout = column_major(1024, 60, 1024),
             .caches = kZen4, .tile = "avx512f_32x12", .blocks = {.mc = 256, .kc = 342, .nc = 60},
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_on_first_use, .fetch_c = false},
    PlanCase{.name = "avx512_small_b_spread_in_place", .isa = avx512,
             .layout = column_major(1024, 60, 1030), .caches = kZen4, .tile = "avx512f_32x12", .blocks = {.mc = 256, .kc = 344, .nc = 60},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    // The same holds the unpacked route back: 128 × 48 × 1024 would go
    // unpacked (a narrow C with A within 3/4 of L2) with B in place.
    PlanCase{.name = "avx512_small_b_crowding_l1_blocked", .isa = avx512, .layout = column_major(128, 48, 1024),
             .caches = kZen4, .tile = "avx512f_32x12", .blocks = {.mc = 128, .kc = 512, .nc = 48}, .rows_outer = true,
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_block, .fetch_c = false},
    PlanCase{.name = "avx512_one_fma_80_columns", .isa = avx512, .layout = column_major(1024, 80, 1024), .caches = kZen4,
             .tile = "avx512f_16x16", .blocks = {.mc = 352, .kc = 256, .nc = 80},
             .a_source = ASource::packed_while_used, .fetch_c = false},
    // n = 16: 16 × 16 takes every column at once, so A is read in place once,
    // and on a one-FMA core in k blocks as deep as 512: two of them (n = 8
    // too).
    PlanCase{.name = "avx512_narrow_n16", .isa = avx512, .layout = column_major(1024, 16, 1024), .caches = kZen4,
             .tile = "avx512f_16x16", .blocks = {.mc = 352, .kc = 1024, .nc = 16}, .rows_outer = true,
             .a_source = ASource::in_place, .b_source = BSource::packed_per_block, .fetch_c = false, .stream_a = true},
    // A within twice L2 is fetched into L1 as it is read.
    PlanCase{.name = "avx512_narrow_n8_near_a", .isa = avx512, .layout = column_major(640, 8, 640), .caches = kZen4,
             .tile = "avx512f_16x8", .blocks = {.mc = 320, .kc = 320, .nc = 8}, .rows_outer = true,
             .a_source = ASource::in_place, .b_source = BSource::packed_per_block, .fetch_c = false},
    // Columns 8 KiB apart: 1024 of them span 2048 pages, still kc 1024; 16 KiB
    // apart, k blocks of 512 (1024 columns would span 4096 pages).
    PlanCase{.name = "avx512_narrow_n16_8k_columns", .isa = avx512, .layout = column_major(2048, 16, 1024),
             .caches = kZen4, .tile = "avx512f_16x16", .blocks = {.mc = 352, .kc = 1024, .nc = 16}, .rows_outer = true,
             .a_source = ASource::in_place, .b_source = BSource::packed_per_block, .fetch_c = false, .stream_a = true},
    PlanCase{.name = "avx512_narrow_n16_16k_columns", .isa = avx512, .layout = column_major(4096, 16, 1024),
             .caches = kZen4, .tile = "avx512f_16x16", .blocks = {.mc = 384, .kc = 512, .nc = 16}, .rows_outer = true,
             .a_source = ASource::in_place, .b_source = BSource::packed_per_block, .fetch_c = false, .stream_a = true},
    PlanCase{.name = "avx512_narrow_n8", .isa = avx512, .layout = column_major(1024, 8, 1024), .caches = kZen4,
             .tile = "avx512f_16x8", .blocks = {.mc = 256, .kc = 512, .nc = 8}, .rows_outer = true,
             .a_source = ASource::in_place, .b_source = BSource::packed_per_block, .fetch_c = false, .stream_a = true},
    // n = 48: four 32 × 12 column tiles, a row at a time; on a one-FMA core
    // in k blocks of 512, though 3/4 of L1 holds only 128 steps of a B row of
    // 48 (the two-FMA core keeps the L1 caps: avx512_two_fmas_narrow_n16); A is
    // packed while used.
    PlanCase{.name = "avx512_narrow_n48", .isa = avx512, .layout = column_major(1024, 48, 1024), .caches = kZen4,
             .tile = "avx512f_32x12", .blocks = {.mc = 256, .kc = 512, .nc = 48}, .rows_outer = true,
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_block, .fetch_c = false},
    // m = 16 and m = 32: B is read in place, and twelve column streams 4 KiB
    // apart would overfill the 8-way L1's sets: 16 × 8 instead of 32 × 12.
    PlanCase{.name = "avx512_short_m16", .isa = avx512, .layout = column_major(16, 1024, 1024), .caches = kZen4,
             .tile = "avx512f_16x8", .blocks = {.mc = 16, .kc = 1024, .nc = 1024},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_short_m32", .isa = avx512, .layout = column_major(32, 1024, 1024), .caches = kZen4,
             .tile = "avx512f_16x8", .blocks = {.mc = 32, .kc = 1024, .nc = 1024},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    // k = 16 with C's columns 2 KiB apart: a 16 × 16 C tile would need 8
    // lines in each of two sets of the 8-way L1, all its ways, so the shallow
    // product takes 16 × 8 (4 lines in each)...
    PlanCase{.name = "avx512_shallow_aliasing_c", .isa = avx512, .layout = column_major(512, 512, 16), .caches = kZen4,
             .tile = "avx512f_16x8", .blocks = {.mc = 512, .kc = 16, .nc = 512}, .b_source = BSource::in_place, .fetch_c = false},
    // ... but keeps its starting tile, 16 × 16 for a C within L2, where C's
    // columns are padded off that grid...
    PlanCase{.name = "avx512_shallow_padded_c", .isa = avx512,
             .layout = with(column_major(512, 512, 16), [](ProductLayout& l) { l.c_col_step = 520; }), .caches = kZen4,
             .tile = "avx512f_16x16", .blocks = {.mc = 512, .kc = 16, .nc = 512}, .b_source = BSource::in_place, .fetch_c = false},
    // ... and starts from 16 × 8 for a C beyond L2, stored through the caches
    // below k = 128, padded or not.
    PlanCase{.name = "avx512_shallow_padded_c_beyond_l2", .isa = avx512,
             .layout = with(column_major(1024, 1024, 16), [](ProductLayout& l) { l.c_col_step = 1040; }), .caches = kZen4,
             .tile = "avx512f_16x8", .blocks = {.mc = 1024, .kc = 16, .nc = 1024}, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_shallow_c_beyond_l2_k112", .isa = avx512, .layout = column_major(2048, 2048, 112), .caches = kZen4,
             .tile = "avx512f_16x8", .blocks = {.mc = 1024, .kc = 112, .nc = 1024},
             .a_source = ASource::packed_while_used, .fetch_c = false},
    // One k block of at least 128 whose C spills L2, its columns on lines, on
    // a core that starts one 512-bit FMA a cycle: C is stored past the
    // caches, never fetched. Not in a shallower product, nor on one 4 bytes
    // off its lines, nor on a core with two such FMAs a cycle.
    PlanCase{.name = "avx512_single_k_block_streams_c", .isa = avx512, .layout = column_major(1024, 1024, 256), .caches = kZen4,
             .tile = "avx512f_16x16", .blocks = {.mc = 352, .kc = 256, .nc = 512},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false, .stream_c = true},
    PlanCase{.name = "avx512_single_k_block_deep_streams_c", .isa = avx512, .layout = column_major(1024, 1024, 342), .caches = kZen4,
             .tile = "avx512f_16x16", .blocks = {.mc = 352, .kc = 342, .nc = 512},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false, .stream_c = true},
    // Such a product up to 512 deep takes a single k block for it; deeper,
    // deep k blocks: here one of 513. Its B columns, about 2 KiB apart, would
    // put 8 of a panel's 16 streams in each of two L1 sets: B is packed.
    PlanCase{.name = "avx512_single_k_block_512", .isa = avx512, .layout = column_major(1024, 1024, 512), .caches = kZen4,
             .tile = "avx512f_16x16", .blocks = {.mc = 352, .kc = 512, .nc = 352},
             .a_source = ASource::packed_while_used, .fetch_c = false, .stream_c = true},
    PlanCase{.name = "avx512_one_deep_k_block_513", .isa = avx512, .layout = column_major(1024, 1024, 513), .caches = kZen4,
             .tile = "avx512f_16x16", .blocks = {.mc = 208, .kc = 513, .nc = 512},
             .a_source = ASource::packed_while_used, .fetch_c = false, .stream_c = true},
    PlanCase{.name = "avx512_single_k_block_shallow", .isa = avx512, .layout = column_major(1024, 1024, 64), .caches = kZen4,
             .tile = "avx512f_16x8", .blocks = {.mc = 1024, .kc = 64, .nc = 1024}, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_single_k_block_c_off_lines", .isa = avx512,
             .layout = with(column_major(1024, 1024, 342), [](ProductLayout& l) { l.c_line_offset = 4; }), .caches = kZen4,
             .tile = "avx512f_16x16", .blocks = {.mc = 352, .kc = 342, .nc = 512},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place},
    PlanCase{.name = "avx512_single_k_block_two_fmas", .isa = avx512, .layout = column_major(1024, 1024, 256), .caches = kXeon,
             .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 1024, .kc = 256, .nc = 1032},
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_group, .fetch_c = false},
    // A's columns 2 KiB apart fill 8 lines of each of their sets of the 8-way
    // L2 over a k block of 256: more than three quarters of its ways, so A is
    // packed in a pass; the Xeon's 16-way L2 takes 1024³'s panels (above).
    PlanCase{.name = "avx2_square_512_l2_sets", .isa = avx2, .layout = column_major(512, 512, 512),
             .tile = "avx2_fma_16x6", .blocks = {.mc = 128, .kc = 256, .nc = 516}},
    // A core that starts two 512-bit FMAs a cycle (the Xeon) takes a 16-row
    // tile only for a C of at most 16 rows: 64³ runs 32 × 12 unpacked (A's
    // two-line columns, 256 bytes apart, start in every fourth set: 4 lines
    // a set)...
    PlanCase{.name = "avx512_two_fmas_square_64", .isa = avx512, .layout = column_major(64, 64, 64), .caches = kXeon,
             .core = kTwoZmmFmas, .route = Route::unpacked, .tile = "avx512f_32x12", .blocks = {.mc = 64, .kc = 64, .nc = 64},
             .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    // There all of m goes in one A block where it fits three quarters of L2
    // (1024 × 342 floats, 1.4 MB): B is packed per group. 2048 rows do not fit.
    PlanCase{.name = "avx512_two_fmas_square_1024", .isa = avx512, .layout = column_major(1024, 1024, 1024),
             .caches = kXeon, .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 1024, .kc = 342, .nc = 1032},
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_group},
    // The same C with k blocks of 256: too shallow for the late C fetch to pay...
    PlanCase{.name = "avx512_two_fmas_c_unfetched_at_kc_256", .isa = avx512, .layout = column_major(1024, 1024, 256),
             .caches = kXeon, .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 1024, .kc = 256, .nc = 1032},
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_group, .fetch_c = false},
    // ... unless C's stores straddle lines.
    PlanCase{.name = "avx512_two_fmas_straddling_c_fetched_at_kc_256", .isa = avx512,
             .layout = with(column_major(1024, 1024, 256), [](ProductLayout& l) { l.c_line_offset = 16; }),
             .caches = kXeon, .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 1024, .kc = 256, .nc = 1032},
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_group},
    // With several A blocks the packed B block keeps to 3/4 of L2, in equal
    // blocks: 2048 columns as two of 1024 and 1500 as two of 750 (each rounded
    // up to the tile), where 1140 and 1044 columns would fit.
    PlanCase{.name = "avx512_two_fmas_square_2048", .isa = avx512, .layout = column_major(2048, 2048, 2048),
             .caches = kXeon, .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 512, .kc = 342, .nc = 1032},
             .a_source = ASource::packed_while_used},
    PlanCase{.name = "avx512_two_fmas_square_1500", .isa = avx512, .layout = column_major(1500, 1500, 1500),
             .caches = kXeon, .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 512, .kc = 375, .nc = 756},
             .a_source = ASource::packed_while_used},
    // There a C of at most 160 rows is short: B is read in place, in k
    // blocks that keep the A block within a quarter of L2; 192 rows pack B.
    // A one-FMA core (Zen 4) has a limit of 512 rows where B spills a quarter
    // of L2: 16 × 8, whose eight column streams 4 KiB apart fit the 8-way L1,
    // in k blocks up to 1024 deep, as deep k blocks go there (one for 512
    // rows too, in two A blocks). A row-major B, whose rows 4 KiB apart would
    // share one L1 set, is packed as before, and a B within a quarter of L2
    // keeps the unpacked route's tile.
    PlanCase{.name = "avx512_two_fmas_short_160", .isa = avx512, .layout = column_major(160, 1024, 1024),
             .caches = kXeon, .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 160, .kc = 512, .nc = 1032},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_not_short_192", .isa = avx512, .layout = column_major(192, 1024, 1024),
             .caches = kXeon, .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 192, .kc = 342, .nc = 1032},
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_group, .fetch_c = false},
    PlanCase{.name = "avx512_one_fma_short_64", .isa = avx512, .layout = column_major(64, 1024, 1024),
             .caches = kZen4, .tile = "avx512f_16x8", .blocks = {.mc = 64, .kc = 1024, .nc = 1024},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_one_fma_short_256", .isa = avx512, .layout = column_major(256, 1024, 1024),
             .caches = kZen4, .tile = "avx512f_16x8", .blocks = {.mc = 256, .kc = 1024, .nc = 1024},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place},
    PlanCase{.name = "avx512_one_fma_short_512", .isa = avx512, .layout = column_major(512, 1024, 1024),
             .caches = kZen4, .tile = "avx512f_16x8", .blocks = {.mc = 256, .kc = 1024, .nc = 1024},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false, .stream_c = true},
    PlanCase{.name = "avx512_one_fma_not_short_528", .isa = avx512, .layout = column_major(528, 1024, 1024),
             .caches = kZen4, .tile = "avx512f_16x16", .blocks = {.mc = 112, .kc = 1024, .nc = 512},
             .a_source = ASource::packed_while_used, .fetch_c = false, .stream_c = true},
    PlanCase{.name = "avx512_one_fma_row_major_b_128", .isa = avx512,
             .layout = with(column_major(128, 1024, 1024), [](ProductLayout& l) { l.b_row_step = 1024; l.b_col_step = 1; }),
             .caches = kZen4, .tile = "avx512f_16x16", .blocks = {.mc = 128, .kc = 256, .nc = 1024},
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_group, .fetch_c = false},
    PlanCase{.name = "avx512_one_fma_small_b_128", .isa = avx512, .layout = column_major(128, 256, 256),
             .caches = kZen4, .route = Route::unpacked, .tile = "avx512f_16x16", .blocks = {.mc = 128, .kc = 256, .nc = 256},
             .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    // One row below whole 32-row tiles goes to the row kernel, so 32 × 12
    // pads 65 rows no more than 48 × 8 does; on a one-FMA core the row still
    // counts as a whole tile, and 16 × 8 pads least.
    PlanCase{.name = "avx512_two_fmas_one_row_left_65", .isa = avx512, .layout = column_major(65, 64, 64),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .tile = "avx512f_32x12",
             .blocks = {.mc = 65, .kc = 64, .nc = 64}, .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_one_fma_one_row_left_65", .isa = avx512, .layout = column_major(65, 64, 64),
             .caches = kXeon, .route = Route::unpacked, .tile = "avx512f_16x8",
             .blocks = {.mc = 65, .kc = 64, .nc = 64}, .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    // An A whose 512-bit loads straddle lines is copied, aligned, by the
    // first column of tiles from seven column tiles up (five where the copy
    // fits the call's 4096-float frame): columns 400 bytes apart (100 = 9
    // tiles of 12)...
    PlanCase{.name = "avx512_two_fmas_straddling_columns_100", .isa = avx512, .layout = column_major(100, 100, 100),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .tile = "avx512f_32x12",
             .blocks = {.mc = 100, .kc = 100, .nc = 100}, .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    // ... or A starting 16 bytes past a line (96 = 8 tiles), but not an aligned A...
    PlanCase{.name = "avx512_two_fmas_straddling_start_96", .isa = avx512,
             .layout = with(column_major(96, 96, 96), [](ProductLayout& l) { l.a_line_offset = 16; }),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .tile = "avx512f_32x12",
             .blocks = {.mc = 96, .kc = 96, .nc = 96}, .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_aligned_96", .isa = avx512, .layout = column_major(96, 96, 96),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .tile = "avx512f_32x12",
             .blocks = {.mc = 96, .kc = 96, .nc = 96}, .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    // ... with six or five column tiles where the copy fits the frame (64 × 64,
    // 4096 floats; 64 × 60, five tiles), but not with four, nor with six where
    // it does not (64 × 65: 4160 floats), nor on a core with one 512-bit FMA a
    // cycle...
    PlanCase{.name = "avx512_two_fmas_straddling_64", .isa = avx512,
             .layout = with(column_major(64, 64, 64), [](ProductLayout& l) { l.a_line_offset = 16; }),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .tile = "avx512f_32x12",
             .blocks = {.mc = 64, .kc = 64, .nc = 64}, .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_straddling_five_tiles", .isa = avx512,
             .layout = with(column_major(64, 60, 64), [](ProductLayout& l) { l.a_line_offset = 16; }),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .tile = "avx512f_32x12",
             .blocks = {.mc = 64, .kc = 64, .nc = 60}, .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_straddling_four_tiles", .isa = avx512,
             .layout = with(column_major(64, 48, 64), [](ProductLayout& l) { l.a_line_offset = 16; }),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .tile = "avx512f_32x12",
             .blocks = {.mc = 64, .kc = 64, .nc = 48}, .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_straddling_past_the_frame", .isa = avx512,
             .layout = with(column_major(64, 64, 65), [](ProductLayout& l) { l.a_line_offset = 16; }),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .tile = "avx512f_32x12",
             .blocks = {.mc = 64, .kc = 65, .nc = 64}, .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    // Deeper than A's panels keep to L1 (columns 256 bytes apart: 96 of them
    // fill half of an L1 set's ways), a C of at most 256 rows is still not
    // blocked with 512-bit tiles where its A loads are whole lines, or where
    // it is narrow; on a core with two such FMAs a cycle a straddling A that
    // is not copied (six tiles, 8192 floats) is blocked, and on any a taller
    // C. The one-FMA core counts no load as straddling.
    PlanCase{.name = "avx512_two_fmas_unpacked_past_l1", .isa = avx512, .layout = column_major(64, 64, 128),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .tile = "avx512f_32x12",
             .blocks = {.mc = 64, .kc = 128, .nc = 64}, .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_unpacked_256_rows", .isa = avx512, .layout = column_major(256, 128, 512),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .tile = "avx512f_32x12",
             .blocks = {.mc = 256, .kc = 512, .nc = 128}, .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_unpacked_narrow_straddling", .isa = avx512,
             .layout = with(column_major(64, 16, 1024), [](ProductLayout& l) { l.a_line_offset = 16; }),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .tile = "avx512f_32x12",
             .blocks = {.mc = 64, .kc = 1024, .nc = 16}, .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_straddling_past_l1", .isa = avx512,
             .layout = with(column_major(64, 64, 128), [](ProductLayout& l) { l.a_line_offset = 16; }),
             .caches = kXeon, .core = kTwoZmmFmas, .tile = "avx512f_32x12",
             .blocks = {.mc = 64, .kc = 128, .nc = 72}, .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_288_rows_past_l1", .isa = avx512, .layout = column_major(288, 128, 256),
             .caches = kXeon, .core = kTwoZmmFmas, .tile = "avx512f_32x12",
             .blocks = {.mc = 288, .kc = 256, .nc = 132}, .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    // A narrow C with an aligned A of up to three quarters of L2 (1024 × 384
    // floats, 1.5 MiB), not one that straddles.
    PlanCase{.name = "avx512_two_fmas_unpacked_narrow_aligned", .isa = avx512, .layout = column_major(1024, 16, 384),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .tile = "avx512f_48x8",
             .blocks = {.mc = 1024, .kc = 384, .nc = 16}, .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_narrow_straddling_past_l2_quarter", .isa = avx512,
             .layout = with(column_major(1024, 16, 384), [](ProductLayout& l) { l.a_line_offset = 16; }),
             .caches = kXeon, .core = kTwoZmmFmas, .tile = "avx512f_48x8",
             .blocks = {.mc = 528, .kc = 128, .nc = 16}, .rows_outer = true,
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_block, .fetch_c = false},
    PlanCase{.name = "avx512_one_fma_past_l1", .isa = avx512, .layout = column_major(64, 64, 128),
             .caches = kXeon, .route = Route::unpacked, .tile = "avx512f_16x8",
             .blocks = {.mc = 64, .kc = 128, .nc = 64}, .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_one_fma_straddling_96", .isa = avx512,
             .layout = with(column_major(96, 96, 96), [](ProductLayout& l) { l.a_line_offset = 16; }),
             .caches = kXeon, .route = Route::unpacked, .tile = "avx512f_16x16",
             .blocks = {.mc = 96, .kc = 96, .nc = 96}, .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    // ... and it is the final A's start that counts: bᵀ's where a row-major C
    // is computed as cᵀ = bᵀ·aᵀ...
    PlanCase{.name = "avx512_two_fmas_straddling_transposed", .isa = avx512,
             .layout = with(column_major(96, 96, 96), [](ProductLayout& l) {
               l.b_row_step = 96; l.b_col_step = 1; l.c_row_step = 96; l.c_col_step = 1; l.b_line_offset = 16; }),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .transposed = true, .tile = "avx512f_32x12",
             .blocks = {.mc = 96, .kc = 96, .nc = 96}, .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_transposed_aligned", .isa = avx512,
             .layout = with(column_major(96, 96, 96), [](ProductLayout& l) {
               l.b_row_step = 96; l.b_col_step = 1; l.c_row_step = 96; l.c_col_step = 1; l.a_line_offset = 16; }),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .transposed = true, .tile = "avx512f_32x12",
             .blocks = {.mc = 96, .kc = 96, .nc = 96}, .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    // ... and a's last row where its rows are flipped: 95 rows of 4 bytes
    // below a start 60 bytes past a line is a line boundary.
    PlanCase{.name = "avx512_two_fmas_flipped_aligned", .isa = avx512,
             .layout = with(column_major(96, 96, 96), [](ProductLayout& l) {
               l.a_row_step = -1; l.c_row_step = -1; l.a_line_offset = 60; }),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .flip_rows = true, .tile = "avx512f_32x12",
             .blocks = {.mc = 96, .kc = 96, .nc = 96}, .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_flipped_straddling", .isa = avx512,
             .layout = with(column_major(96, 96, 96), [](ProductLayout& l) { l.a_row_step = -1; l.c_row_step = -1; }),
             .caches = kXeon, .core = kTwoZmmFmas, .route = Route::unpacked, .flip_rows = true, .tile = "avx512f_32x12",
             .blocks = {.mc = 96, .kc = 96, .nc = 96}, .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    // ... n = 16 takes 48 × 8, which pads C least, a row of two tiles at a
    // time, A packed while used where its loads straddle lines, else read in
    // place, its 48-row panel 128 steps deep (half of the 48 KiB L1)...
    PlanCase{.name = "avx512_two_fmas_narrow_n16", .isa = avx512,
             .layout = with(column_major(1024, 16, 1024), [](ProductLayout& l) { l.a_line_offset = 16; }), .caches = kXeon,
             .core = kTwoZmmFmas, .tile = "avx512f_48x8", .blocks = {.mc = 528, .kc = 128, .nc = 16}, .rows_outer = true,
             .a_source = ASource::packed_while_used, .b_source = BSource::packed_per_block, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_narrow_n16_aligned", .isa = avx512, .layout = column_major(1024, 16, 1024), .caches = kXeon,
             .core = kTwoZmmFmas, .tile = "avx512f_48x8", .blocks = {.mc = 528, .kc = 128, .nc = 16}, .rows_outer = true,
             .a_source = ASource::in_place, .b_source = BSource::packed_per_block, .fetch_c = false},
    // ... the shallow product takes 48 × 8, whose C columns 4 KiB apart take
    // 8 lines in each of three sets, where 32 × 12's would fill all 12 ways
    // of two, leaving none for the A and B lines passing through; with C's
    // columns off the 4 KiB grid 32 × 12 stays...
    PlanCase{.name = "avx512_two_fmas_shallow_aliasing_c", .isa = avx512, .layout = column_major(1024, 1024, 16), .caches = kXeon,
             .core = kTwoZmmFmas, .tile = "avx512f_48x8", .blocks = {.mc = 1056, .kc = 16, .nc = 1024}, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_shallow_padded_c", .isa = avx512,
             .layout = with(column_major(1024, 1024, 16), [](ProductLayout& l) { l.c_col_step = 1040; }), .caches = kXeon,
             .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 1024, .kc = 16, .nc = 1032}, .b_source = BSource::in_place, .fetch_c = false},
    // ... and m = 32 takes 32 × 12, whose twelve B streams fit the 12-way L1;
    // m = 16 keeps 16 × 8.
    PlanCase{.name = "avx512_two_fmas_short_m32", .isa = avx512, .layout = column_major(32, 1024, 1024), .caches = kXeon,
             .core = kTwoZmmFmas, .tile = "avx512f_32x12", .blocks = {.mc = 32, .kc = 1024, .nc = 1032},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    PlanCase{.name = "avx512_two_fmas_short_m16", .isa = avx512, .layout = column_major(16, 1024, 1024), .caches = kXeon,
             .core = kTwoZmmFmas, .tile = "avx512f_16x8", .blocks = {.mc = 16, .kc = 1024, .nc = 1024},
             .a_source = ASource::packed_while_used, .b_source = BSource::in_place, .fetch_c = false},
    // A row-major C of a small product: Cᵀ = Bᵀ·Aᵀ, whose Bᵀ has row step k,
    // so it cannot be read in place and the product is blocked.
    PlanCase{.name = "avx512_row_major_c", .isa = avx512,
             .layout = with(column_major(64, 64, 64), [](ProductLayout& l) { l.c_row_step = 64; l.c_col_step = 1; }), .caches = kZen4,
             .transposed = true, .tile = "avx512f_16x8", .blocks = {.mc = 64, .kc = 64, .nc = 64},
             .b_source = BSource::in_place, .fetch_c = false},
    // A C without unit row step has no edge kernel to write it: blocked.
    PlanCase{.name = "avx512_strided_c", .isa = avx512,
             .layout = with(column_major(64, 64, 64), [](ProductLayout& l) { l.c_row_step = 2; l.c_col_step = 200; }), .caches = kZen4,
             .tile = "avx512f_16x8", .blocks = {.mc = 64, .kc = 64, .nc = 64},
             .a_source = ASource::in_place, .b_source = BSource::in_place, .fetch_c = false}),
    [](const ::testing::TestParamInfo<PlanCase>& case_info) { return std::string(case_info.param.name); });
// clang-format on

// Caches of unknown size (not positive): the plan for the defaults that
// clamp_caches gives them, with no division by their zero geometry.
TEST(PlanUnknownCaches, PlanAsForTheDefaultCaches) {
  for (const CacheSizes& unknown :
       {CacheSizes{.l1d = 0, .l2 = 0, .l3 = 0, .l1d_ways = 0, .l2_ways = 0}, kUnknownCaches}) {
    for (const ProductLayout& l :
         {column_major(64, 64, 64), column_major(1024, 1024, 1024), column_major(1024, 16, 1024)}) {
      for (const Isa* isa : all_isas()) {
        const Plan plan = plan_product(*isa, l, unknown, CoreTraits{});
        const Plan with_defaults = plan_product(*isa, l, clamp_caches(unknown), CoreTraits{});
        EXPECT_EQ(plan.route, with_defaults.route);
        EXPECT_EQ(plan.tile, with_defaults.tile);
        EXPECT_EQ(plan.a_source, with_defaults.a_source);
        EXPECT_EQ(plan.b_source, with_defaults.b_source);
        EXPECT_EQ(plan.blocks.kc, with_defaults.blocks.kc);
        EXPECT_EQ(plan.blocks.mc, with_defaults.blocks.mc);
        EXPECT_EQ(plan.blocks.nc, with_defaults.blocks.nc);
      }
    }
  }
}

// A broadcast operand can make k as large as int64 allows: the plan's block
// arithmetic must not overflow on it.
TEST(PlanExtremes, HugeDepthKeepsWholeBlocks) {
  ProductLayout l = column_major(64, 64, std::numeric_limits<std::int64_t>::max());
  l.a_col_step = 0;
  l.b_row_step = 0;
  const Plan plan = plan_product(kIsaAvx2Fma, l, kZen1, CoreTraits{});
  ASSERT_EQ(plan.route, Route::blocked);
  EXPECT_GT(plan.blocks.kc, 0);
  EXPECT_LE(plan.blocks.kc, 384);
  EXPECT_EQ(plan.blocks.mc, 64);
}

// The block-size rule on a table of caches, for three tiles.
struct CacheCase {
  const char* name;
  const TileKernel* tile;
  CacheSizes caches;
  BlockSizes expected;
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

class BlockSizeRuleTest : public ::testing::TestWithParam<CacheCase> {};

TEST_P(BlockSizeRuleTest, GivesTheTableEntry) {
  const CacheCase& p = GetParam();
  const BlockSizes b = block_sizes(*p.tile, p.caches);
  EXPECT_EQ(b.mc, p.expected.mc);
  EXPECT_EQ(b.kc, p.expected.kc);
  EXPECT_EQ(b.nc, p.expected.nc);
}

const TileKernel* const avx2_16x6 = kIsaAvx2Fma.tiles[0];
const TileKernel* const avx512_32x12 = kIsaAvx512f.tiles[0];
const TileKernel* const avx512_16x16 = tile_named(kIsaAvx512f, "avx512f_16x16");

// clang-format off
INSTANTIATE_TEST_SUITE_P(Caches, BlockSizeRuleTest, ::testing::Values(
    // kc: the B micro-panel in 5/8 of L1d, within 128–384; mc: the A block in
    // half of L2; nc: the B block in a quarter of L3, within the 5 MiB.
    CacheCase{"avx2_zen1", avx2_16x6, kZen1, {.mc = 160, .kc = 384, .nc = 1362}},
    CacheCase{"avx512_zen4", avx512_32x12, kZen4, {.mc = 320, .kc = 384, .nc = 3084}},
    // 16 × 16's B micro-panel holds L1 to kc 320.
    CacheCase{"avx512_16x16_zen4", avx512_16x16, kZen4, {.mc = 400, .kc = 320, .nc = 3696}},
    // A 2 MiB L2: the A block at its 1 MiB cap, the B block what the 5 MiB leave.
    CacheCase{"avx512_xeon", avx512_32x12, kXeon, {.mc = 672, .kc = 384, .nc = 2736}},
    // The clamps: kc at 384, the A block at 1 MiB, the B block in the 5 MiB.
    CacheCase{"huge_caches_clamped", avx2_16x6, {.l1d = 128 << 10, .l2 = 8 << 20, .l3 = 512 << 20}, {.mc = 672, .kc = 384, .nc = 2736}},
    // No L3: the B block in half of L2.
    CacheCase{"no_l3", avx2_16x6, {.l1d = 32 << 10, .l2 = 512 << 10, .l3 = 0}, {.mc = 160, .kc = 384, .nc = 168}},
    // Caches that could not be read: the defaults (Zen 1's sizes).
    CacheCase{"unknown_caches", avx2_16x6, kUnknownCaches, {.mc = 160, .kc = 384, .nc = 1362}}),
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
                const Plan plan = plan_product(kIsaAvx2Fma, l, kZen1, CoreTraits{});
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
