// Tests of the binary32 product engine, called directly with strided views.
//
// Every product is checked twice. Bit for bit against the order of summation
// the engine promises (tests/support/summation_order.hpp): the same bits on
// every tile of every instruction set, with the plan's block sizes and with
// blocks shrunk to one tile and k cut short, so that no CPU, tile or block
// size can change a result. And element by element against a
// double-precision sum of the same binary32 inputs, within the forward error
// bound of a k-term binary32 sum, |Δc_ij| ≤ k · 2⁻²⁴ · Σ_p |a_ip| |b_pj|
// (tests/support/reference.hpp), which shows the order itself is sound.
// Every operand lies in a guarded buffer that shows any stray write. An
// instruction set this CPU lacks is skipped with its requirement.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <ostream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kernels/gemm/engine/sgemm.hpp"
#include "kernels/gemm/isa/instruction_set.hpp"
#include "kernels/gemm/isa/registry.hpp"
#include "tests/support/bits.hpp"
#include "tests/support/gtest_checks.hpp"
#include "tests/support/guarded_array.hpp"
#include "tests/support/reference.hpp"
#include "tests/support/summation_order.hpp"

namespace matbench::gemm {
namespace {

using test_support::guarded_matrix;
using test_support::GuardedArray;
using test_support::MatrixLayout;
using test_support::ReferenceElement;
using test_support::same_bits;
using test_support::SummationOrder;
using test_support::untouched_outside;

// One tile of one instruction set, as the tables run it.
struct TileRef {
  const Isa* isa;
  const TileKernel* tile;
};

std::vector<TileRef> registry_tiles() {
  std::vector<TileRef> all;
  for (const Isa* isa : all_isas()) {
    for (const TileKernel* tile : isa->tiles) all.push_back({isa, tile});
  }
  return all;
}

const std::vector<TileRef> kAllTiles = registry_tiles();

void PrintTo(const TileRef& t, std::ostream* os) { *os << t.tile->name; }

// How a matrix is laid out in its buffer.
struct Layout {
  const char* name;
  std::int64_t step;  // step between neighbours along the contiguous index
  std::int64_t pad;   // extra elements between consecutive lines
  bool row_major;     // rows contiguous instead of columns
  bool reverse_rows;  // negative row step
  bool reverse_cols;  // negative column step
};

const Layout kColumnMajor = {"column_major", 1, 0, false, false, false};

const Layout kLayouts[] = {
    kColumnMajor,
    {"column_major_padded", 1, 3, false, false, false},
    {"row_major", 1, 0, true, false, false},
    {"row_major_padded", 1, 5, true, false, false},
    {"column_major_step2", 2, 1, false, false, false},
    {"row_major_step3", 3, 0, true, false, false},
    {"rows_reversed", 1, 2, false, true, false},
    {"cols_reversed_row_major", 1, 0, true, false, true},
    {"both_reversed_step2", 2, 0, false, true, true},
};

// The steps of a rows × cols matrix laid out as layout: the contiguous index
// steps by layout.step, the other by a whole line plus the pad.
MatrixLayout steps(const Layout& layout, std::int64_t rows, std::int64_t cols) {
  const std::int64_t inner = layout.step;
  const std::int64_t outer = (layout.row_major ? cols : rows) * inner + layout.pad;
  const std::int64_t row_step = layout.row_major ? outer : inner;
  const std::int64_t col_step = layout.row_major ? inner : outer;
  return {layout.reverse_rows ? -row_step : row_step, layout.reverse_cols ? -col_step : col_step};
}

// A rows × cols matrix laid out as layout, alone in a guarded buffer whose
// every cell holds the marker NaN; offset shifts its alignment.
GuardedArray guarded(std::int64_t rows, std::int64_t cols, const Layout& layout,
                     std::int64_t offset = 0) {
  return guarded_matrix(rows, cols, steps(layout, rows, cols), offset);
}

std::vector<float> random_values(std::int64_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0F, 1.0F);
  std::vector<float> v(static_cast<std::size_t>(count));
  for (float& x : v) x = dist(gen);
  return v;
}

// The operands of one product as column-major values, and its reference,
// computed once and shared by every layout run.
struct Problem {
  std::int64_t m;
  std::int64_t n;
  std::int64_t k;
  std::vector<float> a;  // m × k
  std::vector<float> b;  // k × n

  Problem(std::int64_t m_, std::int64_t n_, std::int64_t k_, std::uint32_t seed)
      : m(m_), n(n_), k(k_), a(random_values(m_ * k_, seed)), b(random_values(k_ * n_, seed + 1)) {}

  // Computed on first use, after any edits to a and b; element (i, j) at i + j·m.
  const std::vector<ReferenceElement>& expected() const {
    if (expected_.empty()) compute_reference();
    return expected_;
  }

  // The result in the given order of summation, computed on first use;
  // element (i, j) at i + j·m.
  const std::vector<float>& exact(SummationOrder order) const {
    std::vector<float>& values = exact_[order == SummationOrder::dot ? 1 : 0];
    if (values.empty()) {
      const auto a_at = [&](std::int64_t i, std::int64_t p) {
        return a[static_cast<std::size_t>(i + p * m)];
      };
      const auto b_at = [&](std::int64_t p, std::int64_t j) {
        return b[static_cast<std::size_t>(p + j * k)];
      };
      values.resize(static_cast<std::size_t>(m * n));
      for (std::int64_t j = 0; j < n; ++j) {
        for (std::int64_t i = 0; i < m; ++i) {
          values[static_cast<std::size_t>(i + j * m)] =
              test_support::exact_element(order, a_at, b_at, i, j, k);
        }
      }
    }
    return values;
  }

 private:
  void compute_reference() const {
    // Row-major A and column-major B make each dot product contiguous.
    std::vector<float> a_rows(static_cast<std::size_t>(m * k));
    for (std::int64_t i = 0; i < m; ++i) {
      for (std::int64_t p = 0; p < k; ++p) {
        a_rows[static_cast<std::size_t>(i * k + p)] = a[static_cast<std::size_t>(i + p * m)];
      }
    }
    const auto a_at = [&](std::int64_t i, std::int64_t p) {
      return a_rows[static_cast<std::size_t>(i * k + p)];
    };
    const auto b_at = [&](std::int64_t p, std::int64_t j) {
      return b[static_cast<std::size_t>(p + j * k)];
    };
    expected_.resize(static_cast<std::size_t>(m * n));
    for (std::int64_t j = 0; j < n; ++j) {
      for (std::int64_t i = 0; i < m; ++i) {
        expected_[static_cast<std::size_t>(i + j * m)] = test_support::element(a_at, b_at, i, j, k);
      }
    }
  }

  mutable std::vector<ReferenceElement> expected_;
  mutable std::vector<float> exact_[2];
};

// Checks every element of c against the problem's reference.
::testing::AssertionResult matches_reference(const Problem& pr, const GuardedArray& c) {
  const std::vector<ReferenceElement>& expected = pr.expected();
  return test_support::matches_expected(
      pr.m, pr.n, pr.k,
      [&](std::int64_t i, std::int64_t j) -> const ReferenceElement& {
        return expected[static_cast<std::size_t>(i + j * pr.m)];
      },
      c);
}

// The order of summation the engine promises for these views.
SummationOrder order_of(ConstMatrixView a, ConstMatrixView b) {
  return test_support::summation_order({.m = a.rows,
                                        .n = b.cols,
                                        .k = a.cols,
                                        .a_row_step = a.row_step,
                                        .a_col_step = a.col_step,
                                        .b_row_step = b.row_step,
                                        .b_col_step = b.col_step});
}

// Whether every element of c has the bits of the problem's exact result in
// that order; reports the first few that do not.
::testing::AssertionResult matches_exact(const Problem& pr, SummationOrder order,
                                         const GuardedArray& c) {
  const std::vector<float>& exact = pr.exact(order);
  std::int64_t failures = 0;
  std::ostringstream report;
  for (std::int64_t j = 0; j < pr.n; ++j) {
    for (std::int64_t i = 0; i < pr.m; ++i) {
      const float expected = exact[static_cast<std::size_t>(i + j * pr.m)];
      if (!test_support::same_as_exact(expected, c(i, j)) && ++failures <= 5) {
        report << "\n  (" << i << ", " << j << "): got " << c(i, j) << ", expected " << expected;
      }
    }
  }
  if (failures == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << failures << " of " << pr.m * pr.n << " elements differ from the "
         << (order == SummationOrder::dot ? "dot" : "chain") << " order's bits:" << report.str();
}

// Whether x and y hold the same elements bit for bit; reports the first
// element that differs.
::testing::AssertionResult same_elements(const GuardedArray& x, const GuardedArray& y) {
  for (std::int64_t j = 0; j < x.cols(); ++j) {
    for (std::int64_t i = 0; i < x.rows(); ++i) {
      if (!same_bits(x(i, j), y(i, j))) {
        return ::testing::AssertionFailure()
               << "at (" << i << ", " << j << "): " << x(i, j) << " against " << y(i, j);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The block sizes a blocked product runs with: the plan's, or the smallest
// the driver takes (one tile for mc and nc) with k cut into three blocks, so
// that every chain is carried across k blocks through C. Shrunk, a B the plan
// packs a group at a time (for its one A block) is packed on first use into
// the whole B block instead, as the plan packs it for several A blocks. On
// every route, shrunk also flips whether the tiles fetch C ahead of their
// stores, which may change no bit either.
enum class Blocks { planned, shrunk };

const Blocks kBlockVariants[] = {Blocks::planned, Blocks::shrunk};

const char* blocks_name(Blocks b) { return b == Blocks::planned ? "planned" : "shrunk"; }

// c ← a·b with the tile forced through the plan.
void multiply(const TileRef& t, MatrixView c, ConstMatrixView a, ConstMatrixView b,
              Blocks blocks = Blocks::planned) {
  Plan plan = plan_for(*t.isa, c, a, b, t.tile);
  if (blocks == Blocks::shrunk) {
    plan.fetch_c = !plan.fetch_c;
    if (plan.route == Route::blocked) {
      plan.blocks = {.mc = plan.tile->mr, .kc = (a.cols + 2) / 3, .nc = plan.tile->nr};
      if (plan.b_source == BSource::packed_per_group) plan.b_source = BSource::packed_on_first_use;
    }
  }
  run_plan(plan, *t.isa, c, a, b);
}

// The problem's operands, laid out as la and lb, each in its guarded buffer.
struct Operands {
  GuardedArray a;
  GuardedArray b;
};

Operands operands(const Problem& pr, const Layout& la, const Layout& lb) {
  Operands ab{guarded(pr.m, pr.k, la), guarded(pr.k, pr.n, lb)};
  ab.a.fill(pr.a);
  ab.b.fill(pr.b);
  return ab;
}

// Runs one product with the given layouts into a fresh c, whose elements
// hold the marker NaN until the call.
GuardedArray run_product(const TileRef& kernel, const Problem& pr, const Layout& la,
                         const Layout& lb, const Layout& lc, std::int64_t c_offset = 0,
                         Blocks blocks = Blocks::planned) {
  const Operands ab = operands(pr, la, lb);
  GuardedArray c = guarded(pr.m, pr.n, lc, c_offset);
  multiply(kernel, c.view(), ab.a.const_view(), ab.b.const_view(), blocks);
  return c;
}

// The order of summation the engine promises for the problem laid out so.
SummationOrder order_of(const Problem& pr, const Layout& la, const Layout& lb) {
  const Operands ab = operands(pr, la, lb);
  return order_of(ab.a.const_view(), ab.b.const_view());
}

// Skips the test (reported as skipped, with the reason) on a CPU without the ISA.
#define SKIP_UNLESS_SUPPORTED(t) \
  if (!(t).isa->supported())     \
  GTEST_SKIP() << (t).isa->name << " needs " << (t).isa->requirement << ", which this CPU lacks"

// The registry: fastest first, ending with sse2, which every CPU runs; the
// best ISA is the first this CPU runs; every ISA has tiles named after it.
TEST(SgemmRegistry, BestIsTheFirstSupportedAndSse2IsLast) {
  const std::span<const Isa* const> isas = all_isas();
  ASSERT_FALSE(isas.empty());
  EXPECT_EQ(isas.back(), &kIsaSse2);
  EXPECT_TRUE(kIsaSse2.supported());
  const Isa* first_supported = nullptr;
  for (const Isa* isa : isas) {
    if (first_supported == nullptr && isa->supported()) first_supported = isa;
  }
  EXPECT_EQ(&best_isa(), first_supported);
  for (const Isa* isa : isas) {
    SCOPED_TRACE(isa->name);
    EXPECT_EQ(find_isa(isa->name), isa);
    ASSERT_FALSE(isa->tiles.empty());
    for (const TileKernel* tile : isa->tiles) {
      EXPECT_EQ(std::string(tile->name).rfind(std::string(isa->name) + "_", 0), 0U) << tile->name;
    }
  }
  EXPECT_EQ(find_isa("no_such_isa"), nullptr);
}

// The driver relies on every plan's block sizes, for every tile, over a spread
// of caches (the clamp ranges' ends, and caches that could not be read) and
// of shapes, with A column-major or row-major (packed in a pass): mc a
// multiple of mr, nc of nr, tiles that fit its stack tile, and packing buffers
// within the 5 MiB a call may take.
TEST(SgemmKernels, BlockSizesAreConsistentForEveryTile) {
  const CacheSizes caches[] = {
      {.l1d = 16 << 10, .l2 = 128 << 10, .l3 = 0},
      {.l1d = 32 << 10, .l2 = 512 << 10, .l3 = 32 << 20},
      {.l1d = 32 << 10, .l2 = 1 << 20, .l3 = 32 << 20},
      {.l1d = 16 << 10, .l2 = 2 << 20, .l3 = 32 << 20},
      {.l1d = 48 << 10, .l2 = 2 << 20, .l3 = 105 << 20},
      {.l1d = 128 << 10, .l2 = 8 << 20, .l3 = 512 << 20},
      kUnknownCaches,
  };
  struct Extents {
    std::int64_t m, n, k;
  };
  const Extents shapes[] = {{4096, 4096, 4096}, {16, 8192, 8192},  {40, 8200, 21845},
                            {160, 8192, 8192},  {8192, 16, 8192},  {8192, 8192, 16},
                            {100, 100, 100},    {1024, 8192, 8192}};
  for (const TileRef& t : kAllTiles) {
    SCOPED_TRACE(t.tile->name);
    EXPECT_LE(t.tile->mr * t.tile->nr, kMaxTileElements);
    for (const CacheSizes& c : caches) {
      for (const Extents& s : shapes) {
        for (const bool a_row_major : {false, true}) {
          const ProductLayout layout = {.m = s.m,
                                        .n = s.n,
                                        .k = s.k,
                                        .a_row_step = a_row_major ? s.k : 1,
                                        .a_col_step = a_row_major ? 1 : s.m,
                                        .b_row_step = 1,
                                        .b_col_step = s.k,
                                        .c_row_step = 1,
                                        .c_col_step = s.m};
          for (const CoreTraits core : {CoreTraits{}, CoreTraits{.zmm_fmas_per_cycle = 2}}) {
            const Plan plan = plan_product(*t.isa, layout, c, core, t.tile);
            SCOPED_TRACE(::testing::Message()
                         << "L1d " << c.l1d << ", L2 " << c.l2 << ", " << s.m << "x" << s.n << "x"
                         << s.k << (a_row_major ? ", A row-major, " : ", ")
                         << core.zmm_fmas_per_cycle << " zmm FMAs: mc " << plan.blocks.mc << ", kc "
                         << plan.blocks.kc << ", nc " << plan.blocks.nc);
            ASSERT_TRUE(plan.route == Route::blocked || plan.route == Route::unpacked);
            if (plan.route == Route::blocked) {
              EXPECT_EQ(plan.blocks.mc % t.tile->mr, 0);
              EXPECT_EQ(plan.blocks.nc % t.tile->nr, 0);
              EXPECT_GT(plan.blocks.kc, 0);
            }
            EXPECT_LE(scratch_floats(plan) * static_cast<std::int64_t>(sizeof(float)),
                      5 * 1024 * 1024);
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Shapes straddling the AVX2 and SSE2 tile sizes (16 × 6, 24 × 4, 8 × 6; the
// AVX-512 tiles get their own edges in SgemmTileEdges), the block sizes of
// a 32 KiB L1d and 512 KiB L2 (mc = 144, kc = 256, nc = 384), the limit of
// 32768 floats up to which an operand may be read in place, and the
// matrix–vector paths. Each shape runs on every tile, forced through the plan.

struct Shape {
  std::int64_t m;
  std::int64_t n;
  std::int64_t k;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.m << "x" << s.n << "x" << s.k; }

using KernelAndShape = std::tuple<TileRef, Shape>;

std::string case_name(const ::testing::TestParamInfo<KernelAndShape>& param_info) {
  const auto& [kernel, s] = param_info.param;
  return std::string(kernel.tile->name) + "_" + std::to_string(s.m) + "x" + std::to_string(s.n) +
         "x" + std::to_string(s.k);
}

// clang-format off
const Shape kShapes[] = {
    // Tiny, and around the tiles: mr = 16 ± 1 (AVX2), 8 ± 1 (SSE2), nr = 6 ± 1.
    {1, 1, 1}, {2, 2, 2}, {1, 1, 300}, {16, 6, 1}, {15, 5, 7}, {17, 7, 9}, {7, 9, 33},
    {8, 6, 256}, {9, 5, 255}, {33, 13, 257},
    // Around the 24 × 4 tile, which the plan picks where it pads clearly
    // least: m = 24, 23, 73 = 3·24 + 1, 71; n = 3, 4, 8, 13 = 3·4 + 1, 16.
    {24, 4, 300}, {23, 8, 257}, {73, 4, 100}, {71, 8, 100}, {48, 3, 64}, {48, 13, 64},
    {1024, 16, 300}, {71, 100, 300},
    // Narrow (at most four column tiles, n ≤ 24 for 16 × 6): a row of tiles
    // at a time; k blocks whose B block keeps to 3/4 of L1 (one, one and six
    // blocks here on a 32 KiB L1).
    {49, 7, 65}, {200, 24, 129}, {40, 24, 1400},
    // Around mc = 144, kc = 256 and nc = 384. A column-major A block wider
    // than four column tiles is packed by its first column of tiles where its
    // columns spread over the L1 sets.
    {143, 11, 64}, {144, 12, 512}, {145, 13, 513}, {289, 6, 100}, {3, 385, 5}, {40, 769, 60},
    {145, 143, 1025},
    // Around the in-place limit: m·k = 32768 with k·n just above it, and back.
    {128, 129, 256}, {129, 128, 256},
    // Unpacked on a core with two 512-bit FMAs a cycle though A's panels spill
    // L1: narrow with a partial row tile, at the 256-row limit, and narrow with
    // A past a quarter of L2 (where A is aligned).
    {250, 20, 500}, {256, 40, 512}, {1024, 16, 384},
    // Matrix–vector and vector–matrix.
    {50, 1, 1000}, {1, 50, 1000}, {1024, 1, 1024}, {1, 1000, 1024},
    // Large.
    {1000, 1024, 17}, {1024, 1000, 257}, {64, 64, 1024}, {100, 100, 1023}, {1023, 1025, 2},
};
// clang-format on

class SgemmShapes : public ::testing::TestWithParam<KernelAndShape> {};

TEST_P(SgemmShapes, ExactOrderWithinBound) {
  const auto [kernel, shape] = GetParam();
  SKIP_UNLESS_SUPPORTED(kernel);
  const Problem pr(shape.m, shape.n, shape.k, 7);
  const SummationOrder order = order_of(pr, kColumnMajor, kColumnMajor);
  for (const Blocks blocks : kBlockVariants) {
    SCOPED_TRACE(blocks_name(blocks));
    const GuardedArray c =
        run_product(kernel, pr, kColumnMajor, kColumnMajor, kColumnMajor, 0, blocks);
    EXPECT_TRUE(matches_exact(pr, order, c));
    EXPECT_TRUE(matches_reference(pr, c));
    EXPECT_TRUE(untouched_outside(c));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SgemmShapes,
                         ::testing::Combine(::testing::ValuesIn(kAllTiles),
                                            ::testing::ValuesIn(kShapes)),
                         case_name);

// ---------------------------------------------------------------------------
// Every m from 1 to 2·mr + 1 and n from 1 to 2·nr + 1, over a few k, with
// guard cells around every operand: each edge tile and partial panel of the
// tile, on the blocked, narrow and matrix–vector routes alike. The result's
// columns are padded, so a tile written past its rows would show.

// A test name for each tile of the registry.
std::string tile_name(const ::testing::TestParamInfo<TileRef>& tile_info) {
  return tile_info.param.tile->name;
}

class SgemmTileEdges : public ::testing::TestWithParam<TileRef> {};

TEST_P(SgemmTileEdges, EveryEdgeUpToTwoTilesAndOne) {
  const TileRef& t = GetParam();
  SKIP_UNLESS_SUPPORTED(t);
  const Layout padded = {"column_major_padded", 1, 3, false, false, false};
  // k = 1, 7, 70 in one k block, and deeper than kc (shrunk: three blocks).
  const std::pair<std::int64_t, Blocks> depths[] = {
      {1, Blocks::planned}, {7, Blocks::planned}, {70, Blocks::planned}, {70, Blocks::shrunk}};
  for (const auto& [k, blocks] : depths) {
    for (std::int64_t m = 1; m <= 2 * t.tile->mr + 1; ++m) {
      for (std::int64_t n = 1; n <= 2 * t.tile->nr + 1; ++n) {
        SCOPED_TRACE(::testing::Message()
                     << m << "x" << n << "x" << k << ", " << blocks_name(blocks));
        const Problem pr(m, n, k, static_cast<std::uint32_t>(m * 131 + n * 7 + k));
        const Operands ab = operands(pr, kColumnMajor, kColumnMajor);
        GuardedArray c = guarded(m, n, padded);
        multiply(t, c.view(), ab.a.const_view(), ab.b.const_view(), blocks);
        ASSERT_TRUE(matches_exact(pr, order_of(ab.a.const_view(), ab.b.const_view()), c));
        ASSERT_TRUE(matches_reference(pr, c));
        ASSERT_TRUE(untouched_outside(c));
        ASSERT_TRUE(untouched_outside(ab.a));
        ASSERT_TRUE(untouched_outside(ab.b));
      }
    }
  }
}

// A single k block whose full tiles store C past the caches (stream_c, which
// instruction sets with non-temporal stores heed): C's columns on 64-byte
// lines, where those tiles take such stores, and 4 bytes off them, where no
// tile may (the store would fault). In three k blocks the last, which
// continues C's chains, stores as usual. Around one and two tiles of m and n
// (from 2: a single row or column goes by the matrix–vector route), so that
// full and edge tiles mix.
TEST_P(SgemmTileEdges, StoresPastTheCachesOnlyOnWholeLines) {
  const TileRef& t = GetParam();
  SKIP_UNLESS_SUPPORTED(t);
  const std::int64_t mr = t.tile->mr;
  const std::int64_t nr = t.tile->nr;
  constexpr std::int64_t k = 70;
  for (const std::int64_t offset : {0, 1}) {
    for (const std::int64_t kc : {k, (k + 2) / 3}) {
      for (const ASource source : {ASource::packed, ASource::in_place}) {
        for (const std::int64_t m : {std::int64_t{2}, mr - 1, mr, mr + 1, 2 * mr, 2 * mr + 1}) {
          for (const std::int64_t n : {std::int64_t{2}, nr - 1, nr, nr + 1, 2 * nr, 2 * nr + 1}) {
            SCOPED_TRACE(::testing::Message()
                         << m << "x" << n << "x" << k << ", kc " << kc << ", A source "
                         << static_cast<int>(source) << ", C " << offset << " floats off lines");
            const Problem pr(m, n, k, static_cast<std::uint32_t>(m * 37 + n * 11 + kc));
            const Operands ab = operands(pr, kColumnMajor, kColumnMajor);
            const std::int64_t ldc = (m + 15) / 16 * 16;
            GuardedArray c = guarded_matrix(m, n, {.row_step = 1, .col_step = ldc}, offset);
            Plan plan = plan_for(*t.isa, c.view(), ab.a.const_view(), ab.b.const_view(), t.tile);
            plan.route = Route::blocked;
            plan.tile = t.tile;
            plan.blocks = {.mc = 2 * mr, .kc = kc, .nc = 2 * nr};
            plan.rows_outer = false;
            plan.a_source = source;
            plan.b_source = BSource::packed_on_first_use;
            plan.fetch_c = false;
            plan.stream_a = false;
            plan.stream_c = true;
            run_plan(plan, *t.isa, c.view(), ab.a.const_view(), ab.b.const_view());
            ASSERT_TRUE(matches_exact(pr, SummationOrder::chain, c));
            ASSERT_TRUE(untouched_outside(c));
          }
        }
      }
    }
  }
}

// The tile's packers, given lines of unit depth step (a row-major A, a
// column-major B) a whole number of 64-byte lines apart and starting at every
// float of a line, where the transposes by 16 × 16 blocks first take the
// steps up to the next line boundary. Depths within that first part and
// across it; two full panels and a partial one. Every panel element is its
// source element or a zero pad, and nothing past the panels is written.
TEST_P(SgemmTileEdges, PackersAtEveryPlaceInALine) {
  const TileRef& t = GetParam();
  SKIP_UNLESS_SUPPORTED(t);
  constexpr std::int64_t line_step = 64;
  for (const bool b_panels : {false, true}) {
    const std::int64_t w = b_panels ? t.tile->nr : t.tile->mr;
    const PanelPacker pack = b_panels ? t.tile->pack_b : t.tile->pack_a;
    const std::int64_t lines = 2 * w + 3;
    for (const std::int64_t depth : {5, 12, 40}) {
      for (std::int64_t offset = 0; offset < 16; ++offset) {
        SCOPED_TRACE(::testing::Message() << (b_panels ? "B" : "A") << " panels, depth " << depth
                                          << ", source " << offset << " floats into a line");
        GuardedArray src =
            guarded_matrix(lines, depth, {.row_step = line_step, .col_step = 1}, offset);
        src.fill(static_cast<std::uint32_t>(depth * 16 + offset));
        const std::int64_t panels = (lines + w - 1) / w;
        GuardedArray dst(1, {1, 0, panels * w * depth});
        pack(dst.view().data, src.const_view().data, lines, line_step, depth, 1);
        for (std::int64_t line = 0; line < panels * w; ++line) {
          for (std::int64_t p = 0; p < depth; ++p) {
            const float packed = dst((line / w) * w * depth + p * w + line % w);
            const float expected = line < lines ? src(line, p) : 0.0F;
            ASSERT_TRUE(same_bits(packed, expected)) << "line " << line << ", step " << p;
          }
        }
        ASSERT_TRUE(untouched_outside(dst));
        ASSERT_TRUE(untouched_outside(src));
      }
    }
  }
}

// A column-major matrix whose last float ends a page, the next page
// unmapped for reading and writing: any access past the operand faults.
class AtPageEnd {
 public:
  AtPageEnd(std::int64_t rows, std::int64_t cols, const std::vector<float>& values)
      : rows_(rows), cols_(cols) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t bytes = values.size() * sizeof(float);
    pages_ = (bytes + page - 1) / page * page + page;
    void* const base =
        mmap(nullptr, pages_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(base);
    mprotect(base_ + pages_ - page, page, PROT_NONE);
    data_ = reinterpret_cast<float*>(base_ + pages_ - page - bytes);
    std::copy(values.begin(), values.end(), data_);
  }
  AtPageEnd(const AtPageEnd&) = delete;
  AtPageEnd& operator=(const AtPageEnd&) = delete;
  ~AtPageEnd() { munmap(base_, pages_); }

  MatrixView view() { return {data_, rows_, cols_, 1, rows_}; }
  ConstMatrixView const_view() const { return {data_, rows_, cols_, 1, rows_}; }
  // The matrix whose columns are these rows: row-major, cols × rows.
  ConstMatrixView transposed_view() const { return {data_, cols_, rows_, rows_, 1}; }
  std::vector<float> values() const { return {data_, data_ + rows_ * cols_}; }

 private:
  std::int64_t rows_;
  std::int64_t cols_;
  std::size_t pages_ = 0;
  char* base_ = nullptr;
  float* data_ = nullptr;
};

// Edge tiles and row kernels read and write no float past any operand, their
// partial vectors included: A, B (column- or row-major) and C each end a
// page before an unmapped one.
TEST_P(SgemmTileEdges, NoAccessPastTheOperands) {
  const TileRef& t = GetParam();
  SKIP_UNLESS_SUPPORTED(t);
  const std::int64_t w = t.tile->lanes;
  const std::int64_t mr = t.tile->mr;
  const std::int64_t nr = t.tile->nr;
  for (const std::int64_t m : {std::int64_t{1}, w - 1, w + 1, mr - 1, mr + 1, 2 * mr + 3}) {
    for (const std::int64_t n : {std::int64_t{1}, nr - 1, nr + 1}) {
      for (const std::int64_t k : {1, 7}) {
        if (m < 1 || n < 1) continue;
        SCOPED_TRACE(::testing::Message() << m << "x" << n << "x" << k);
        const Problem pr(m, n, k, static_cast<std::uint32_t>(m * 31 + n * 5 + k));
        AtPageEnd a(m, k, pr.a);
        AtPageEnd b(k, n, pr.b);
        // B row-major: its transpose, column-major, holds element (p, j) at j + p·n.
        std::vector<float> b_by_rows(pr.b.size());
        for (std::int64_t p = 0; p < k; ++p) {
          for (std::int64_t j = 0; j < n; ++j) {
            b_by_rows[static_cast<std::size_t>(j + p * n)] =
                pr.b[static_cast<std::size_t>(p + j * k)];
          }
        }
        const AtPageEnd b_rows(n, k, b_by_rows);
        for (const ConstMatrixView bv : {b.const_view(), b_rows.transposed_view()}) {
          AtPageEnd c(m, n, std::vector<float>(static_cast<std::size_t>(m * n), 0.0F));
          multiply(t, c.view(), a.const_view(), bv);
          ASSERT_TRUE(same_bits(c.values(), pr.exact(order_of(a.const_view(), bv))));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Registry, SgemmTileEdges, ::testing::ValuesIn(kAllTiles), tile_name);

// ---------------------------------------------------------------------------
// The row kernels: 1 to kRowKernelRows rows below the full tiles, over more
// panels than one group, the last partial, for every source of A: a blocked
// product with packed B (in one k block and carried across three), with B
// read where it lies by columns or by rows (the kernel for B in place,
// likewise), and the unpacked route. The result's columns are padded, so a
// row written past C's rows would show.

class SgemmRowKernel : public ::testing::TestWithParam<TileRef> {};

TEST_P(SgemmRowKernel, LastRowsAcrossPanels) {
  const TileRef& t = GetParam();
  SKIP_UNLESS_SUPPORTED(t);
  if (t.tile->row_kernel == nullptr) GTEST_SKIP() << t.tile->name << " has no row kernel";
  const Layout padded = {"column_major_padded", 1, 3, false, false, false};
  const std::int64_t mr = t.tile->mr;
  const std::int64_t nr = t.tile->nr;
  const std::int64_t n = 9 * nr + nr / 2 + 1;
  const Layout b_rows = {"row_major_padded", 1, 5, true, false, false};
  struct Variant {
    Route route;
    BSource b_source;
    std::int64_t kc;
    const Layout& b_layout;
    std::int64_t mc_tiles = 3;   // A blocks of this many row tiles: 3 is one block
    std::int64_t nc_tiles = 10;  // B blocks of this many panels: 10 is one block
  };
  const Variant variants[] = {
      {Route::blocked, BSource::packed_on_first_use, 70, kColumnMajor},
      {Route::blocked, BSource::packed_on_first_use, 24, kColumnMajor},
      {Route::blocked, BSource::packed_on_first_use, 24, kColumnMajor, 1},
      {Route::blocked, BSource::packed_per_group, 70, kColumnMajor},
      {Route::blocked, BSource::packed_per_group, 24, kColumnMajor},
      {Route::blocked, BSource::packed_per_group, 24, kColumnMajor, 1},
      {Route::blocked, BSource::in_place, 70, kColumnMajor},
      {Route::blocked, BSource::in_place, 24, kColumnMajor},
      {Route::blocked, BSource::in_place, 70, b_rows},
      {Route::blocked, BSource::in_place, 24, b_rows},
      // A last B block narrower than a vector, whose rows below the full
      // tiles go to the edge tiles where those work straight in C.
      {Route::blocked, BSource::in_place, 70, kColumnMajor, 3, 9},
      {Route::unpacked, BSource::in_place, 70, kColumnMajor},
      {Route::unpacked, BSource::in_place, 70, b_rows},
  };
  for (std::int64_t rows = 1; rows <= kRowKernelRows + 1; ++rows) {
    const std::int64_t m = 2 * mr + rows;
    for (const Variant& v : variants) {
      for (const ASource source :
           {ASource::packed, ASource::packed_while_used, ASource::in_place}) {
        if (v.route == Route::unpacked && source == ASource::packed) continue;
        SCOPED_TRACE(::testing::Message()
                     << m << "x" << n << "x70, route " << static_cast<int>(v.route) << ", B source "
                     << static_cast<int>(v.b_source) << " " << v.b_layout.name << ", kc " << v.kc
                     << ", mc " << v.mc_tiles * mr << ", nc " << v.nc_tiles * nr << ", A source "
                     << static_cast<int>(source));
        const Problem pr(m, n, 70, static_cast<std::uint32_t>(m * 17 + v.kc));
        const Operands ab = operands(pr, kColumnMajor, v.b_layout);
        GuardedArray c = guarded(m, n, padded);
        Plan plan = plan_for(*t.isa, c.view(), ab.a.const_view(), ab.b.const_view(), t.tile);
        plan.route = v.route;
        plan.rows_outer = false;
        plan.a_source = source;
        plan.b_source = v.b_source;
        // Tiles reading A in place take the kernel that streams it.
        plan.stream_a = source == ASource::in_place;
        plan.blocks = v.route == Route::unpacked
                          ? BlockSizes{.mc = m, .kc = 70, .nc = n}
                          : BlockSizes{.mc = v.mc_tiles * mr, .kc = v.kc, .nc = v.nc_tiles * nr};
        run_plan(plan, *t.isa, c.view(), ab.a.const_view(), ab.b.const_view());
        ASSERT_TRUE(matches_exact(pr, SummationOrder::chain, c));
        ASSERT_TRUE(untouched_outside(c));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Registry, SgemmRowKernel, ::testing::ValuesIn(kAllTiles), tile_name);

// Floats per 4 KiB page, and how many floats p lies past the start of its page.
constexpr std::int64_t kPageCells = 1024;

std::int64_t cells_into_page(const float* p) {
  return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p) % 4096 / sizeof(float));
}

// The offset, in cells, that moves a point `cell` cells into its page to
// `wanted` cells into one.
std::int64_t offset_moving_to(std::int64_t cell, std::int64_t wanted) {
  return ((wanted - cell) % kPageCells + kPageCells) % kPageCells;
}

// The offset that moves an array whose end (one past its last float) lies
// `end` cells into its page so that the end lies `before_page` cells before a
// page boundary.
std::int64_t offset_ending_before_page(std::int64_t end, std::int64_t before_page) {
  return offset_moving_to(end, kPageCells - before_page);
}

// ---------------------------------------------------------------------------
// The column-form matrix–vector product with A at every offset in a line and
// a column step of whole lines, tall enough that the AVX-512 kernel takes the
// rows above A's first line, and those below its last whole vector, as masked
// vectors: the chain order exactly, nothing written outside y, and the
// single columns past the last group of four as well (k = 3 and 70).

class SgemmMatrixVector : public ::testing::TestWithParam<TileRef> {};

TEST_P(SgemmMatrixVector, EveryLineOffsetOfA) {
  const TileRef& t = GetParam();
  SKIP_UNLESS_SUPPORTED(t);
  constexpr std::int64_t kLeadingDimension = 272;  // 17 lines of 16 floats
  for (const std::int64_t m : {256, 270}) {
    const Layout whole_lines = {
        "column_major_whole_lines", 1, kLeadingDimension - m, false, false, false};
    for (const std::int64_t k : {3, 70}) {
      const Problem pr(m, 1, k, static_cast<std::uint32_t>(m + k));
      for (std::int64_t offset = 0; offset < 16; ++offset) {
        SCOPED_TRACE(::testing::Message() << m << "x1x" << k << ", A offset " << offset);
        GuardedArray a = guarded(m, k, whole_lines, offset);
        a.fill(pr.a);
        GuardedArray b = guarded(k, 1, kColumnMajor);
        b.fill(pr.b);
        GuardedArray c = guarded(m, 1, kColumnMajor);
        multiply(t, c.view(), a.const_view(), b.const_view());
        ASSERT_TRUE(matches_exact(pr, SummationOrder::chain, c));
        ASSERT_TRUE(untouched_outside(c));
      }
    }
  }
}

// The same with y ending at each of the 16 cells before a page boundary: the
// masked vector past y's last whole one would reach into the next page for
// most of them, which the kernel keeps off by going by scalars there.
TEST_P(SgemmMatrixVector, EveryEndOfYBeforeAPage) {
  const TileRef& t = GetParam();
  SKIP_UNLESS_SUPPORTED(t);
  constexpr std::int64_t kLeadingDimension = 272;
  for (const std::int64_t m : {256, 270}) {
    const Layout whole_lines = {
        "column_major_whole_lines", 1, kLeadingDimension - m, false, false, false};
    const std::int64_t y_start = cells_into_page(guarded(m, 1, kColumnMajor).view().data);
    for (const std::int64_t k : {3, 70}) {
      const Problem pr(m, 1, k, static_cast<std::uint32_t>(m + k));
      GuardedArray b = guarded(k, 1, kColumnMajor);
      b.fill(pr.b);
      for (std::int64_t a_offset = 0; a_offset < 16; ++a_offset) {
        GuardedArray a = guarded(m, k, whole_lines, a_offset);
        a.fill(pr.a);
        for (std::int64_t before_page = 0; before_page < 16; ++before_page) {
          SCOPED_TRACE(::testing::Message()
                       << m << "x1x" << k << ", A offset " << a_offset << ", y ending "
                       << before_page << " cells before a page");
          const std::int64_t y_offset = offset_ending_before_page(y_start + m, before_page);
          GuardedArray c = guarded(m, 1, kColumnMajor, y_offset);
          ASSERT_EQ(cells_into_page(c.view().data + m), (kPageCells - before_page) % kPageCells);
          multiply(t, c.view(), a.const_view(), b.const_view());
          ASSERT_TRUE(matches_exact(pr, SummationOrder::chain, c));
          ASSERT_TRUE(untouched_outside(c));
        }
      }
    }
  }
}

// The same with y at A's first column's place in a page and at each of the 96
// cells past it: where y lies just past one of a group's four columns (up to
// 64 cells for AVX-512), the kernel stores it two pairs of vectors behind its
// loads. With a column step of whole pages every column is at A's place; with
// 17 lines, each group's columns lie elsewhere.
TEST_P(SgemmMatrixVector, YJustPastAColumnInItsPage) {
  const TileRef& t = GetParam();
  SKIP_UNLESS_SUPPORTED(t);
  for (const std::int64_t leading_dimension : {kPageCells, std::int64_t{272}}) {
    for (const std::int64_t m : {256, 270}) {
      const Layout columns = {"column_major_padded", 1, leading_dimension - m, false, false, false};
      const std::int64_t k = 70;
      const Problem pr(m, 1, k, static_cast<std::uint32_t>(m + leading_dimension));
      GuardedArray a = guarded(m, k, columns, 4);
      a.fill(pr.a);
      GuardedArray b = guarded(k, 1, kColumnMajor);
      b.fill(pr.b);
      const std::int64_t a_cell = cells_into_page(a.view().data);
      const std::int64_t y_start = cells_into_page(guarded(m, 1, kColumnMajor).view().data);
      for (std::int64_t past = 0; past <= 96; ++past) {
        SCOPED_TRACE(::testing::Message()
                     << m << "x1x" << k << ", A's column step " << leading_dimension << ", y "
                     << past << " cells past A's first column in its page");
        GuardedArray c = guarded(m, 1, kColumnMajor, offset_moving_to(y_start, a_cell + past));
        ASSERT_EQ(cells_into_page(c.view().data), (a_cell + past) % kPageCells);
        multiply(t, c.view(), a.const_view(), b.const_view());
        ASSERT_TRUE(matches_exact(pr, SummationOrder::chain, c));
        ASSERT_TRUE(untouched_outside(c));
      }
    }
  }
}

// Runs f with the stack moved down by `bytes` more than in the caller.
template <typename F>
[[gnu::noinline]] void with_stack_moved(std::size_t bytes, const F& f) {
  auto* const pad = static_cast<volatile char*>(__builtin_alloca(bytes + 1));
  pad[0] = 0;
  f();
  pad[bytes] = pad[0];
}

// A y of step 2 goes through a chunk of its own on the stack. With NaNs in A
// and x, which the kernel's masked and scalar paths may pass on differently,
// the call gives the same bits wherever the caller's frame lies in a page.
TEST_P(SgemmMatrixVector, StridedYSameBitsWhereverTheFrameLies) {
  const TileRef& t = GetParam();
  SKIP_UNLESS_SUPPORTED(t);
  constexpr std::int64_t m = 270;
  constexpr std::int64_t k = 6;
  const Layout whole_lines = {"column_major_whole_lines", 1, 272 - m, false, false, false};
  const Problem pr(m, 1, k, 23);
  GuardedArray a = guarded(m, k, whole_lines, 4);
  a.fill(pr.a);
  GuardedArray b = guarded(k, 1, kColumnMajor);
  b.fill(pr.b);
  const auto nan_with = [](std::uint32_t payload) {
    return std::bit_cast<float>(0x7fc00000U | payload);
  };
  // Every third row, the last included, NaN in every column, and x NaN in
  // three places: some of the multiply-adds meet two NaNs.
  for (std::int64_t i = m - 1; i >= 0; i -= 3) {
    for (std::int64_t p = 0; p < k; ++p) a(i, p) = nan_with(static_cast<std::uint32_t>(i * k + p));
  }
  for (const std::int64_t p : {0, 2, 5}) b(p, 0) = nan_with(static_cast<std::uint32_t>(0x2000 + p));
  const Layout step2 = {"column_major_step2", 2, 1, false, false, false};
  GuardedArray first = guarded(m, 1, step2);
  multiply(t, first.view(), a.const_view(), b.const_view());
  for (std::size_t bytes = 16; bytes <= 4096; bytes += 16) {
    SCOPED_TRACE(::testing::Message() << "stack moved by " << bytes << " bytes");
    GuardedArray c = guarded(m, 1, step2);
    with_stack_moved(bytes, [&] { multiply(t, c.view(), a.const_view(), b.const_view()); });
    ASSERT_TRUE(same_elements(c, first));
  }
}

INSTANTIATE_TEST_SUITE_P(Registry, SgemmMatrixVector, ::testing::ValuesIn(kAllTiles), tile_name);

// ---------------------------------------------------------------------------
// The unpacked route with A read in place or packed while used, whatever the
// plan would pick for the operands' alignment. In place, a partial column's
// full tiles go two at a time as one taller tile (of one column for every
// tile, of two for most), with one tile left over from three; packed while
// used, the first column of tiles stores the panels it reads and the others
// read them. Whole tiles and partial ones in either direction.

class SgemmUnpacked : public ::testing::TestWithParam<TileRef> {};

TEST_P(SgemmUnpacked, EveryColumnWithAInPlaceOrCopied) {
  const TileRef& t = GetParam();
  SKIP_UNLESS_SUPPORTED(t);
  if (t.tile->edge_kernel == nullptr) GTEST_SKIP() << t.tile->name << " has no edge kernels";
  const std::int64_t mr = t.tile->mr;
  const std::int64_t nr = t.tile->nr;
  for (const ASource source : {ASource::in_place, ASource::packed_while_used}) {
    for (const std::int64_t m : {2 * mr, 2 * mr + 3, 3 * mr + 3}) {
      for (const std::int64_t n : {7 * nr, 7 * nr + 1, 7 * nr + 2, 7 * nr + nr / 2 + 1}) {
        SCOPED_TRACE(::testing::Message() << m << "x" << n << "x70, A "
                                          << (source == ASource::in_place ? "in place" : "copied"));
        const Problem pr(m, n, 70, static_cast<std::uint32_t>(m + n));
        const Operands ab = operands(pr, kColumnMajor, kColumnMajor);
        GuardedArray c = guarded(m, n, kColumnMajor);
        Plan plan = plan_for(*t.isa, c.view(), ab.a.const_view(), ab.b.const_view(), t.tile);
        plan.route = Route::unpacked;
        plan.blocks = {.mc = m, .kc = 70, .nc = n};
        plan.rows_outer = false;
        plan.a_source = source;
        plan.b_source = BSource::in_place;
        run_plan(plan, *t.isa, c.view(), ab.a.const_view(), ab.b.const_view());
        ASSERT_TRUE(matches_exact(pr, SummationOrder::chain, c));
        ASSERT_TRUE(untouched_outside(c));
        ASSERT_TRUE(untouched_outside(ab.a));
      }
    }
  }
}

// A, B or C ending at each of the 16 cells before a page boundary. A partial
// vector read past A's or B's last float would then reach into the next page
// for most of them, which the kernels keep off by reading a copy of its
// lanes: A's last column in an edge tile whose last rows lie below C
// (m = MR + 7), on the unpacked route; B's last column or row in the row
// kernel for B in place (m = 2·MR + 3). C's corner, masked, must leave the
// cells past C alone, on the unpacked route and on the blocked route with k
// in three blocks, whose later blocks load it. k = 1, 7 and 70: no whole
// block of steps, one partial one, or both; a partial column of tiles too.
TEST_P(SgemmUnpacked, OperandsEndingBeforeAPage) {
  const TileRef& t = GetParam();
  SKIP_UNLESS_SUPPORTED(t);
  if (t.tile->edge_kernel == nullptr) GTEST_SKIP() << t.tile->name << " has no edge kernels";
  // rows × cols as layout, its last float `before_page` cells before a page
  // if at_page, else where it falls.
  const auto placed = [&](std::int64_t rows, std::int64_t cols, const Layout& layout, bool at_page,
                          std::int64_t before_page) {
    if (!at_page) return guarded(rows, cols, layout);
    const MatrixLayout at = steps(layout, rows, cols);
    const std::int64_t last = (rows - 1) * at.row_step + (cols - 1) * at.col_step;
    const std::int64_t end = cells_into_page(guarded(rows, cols, layout).view().data) + last + 1;
    GuardedArray x = guarded(rows, cols, layout, offset_ending_before_page(end, before_page));
    EXPECT_EQ(cells_into_page(x.view().data + last + 1), (kPageCells - before_page) % kPageCells);
    return x;
  };
  const Layout kRowMajor = {"row_major", 1, 0, true, false, false};
  enum class AtPage { a, b, c, c_blocked };
  const std::int64_t mr = t.tile->mr;
  const std::int64_t nr = t.tile->nr;
  // A few rows past whole tiles and vectors, beside partial columns; and a
  // C narrower than a vector, whose last rows go to the edge tiles where
  // those work straight in C.
  const std::array<std::array<std::int64_t, 2>, 3> shapes = {
      {{mr + 7, 2 * nr + 1}, {2 * mr + 3, 2 * nr + 1}, {mr + 3, 3}}};
  for (const auto& [m, n] : shapes) {
    for (const std::int64_t k : {1, 7, 70}) {
      const Problem pr(m, n, k, static_cast<std::uint32_t>(m + k));
      for (const Layout& b_layout : {kColumnMajor, kRowMajor}) {
        for (const AtPage at_page : {AtPage::a, AtPage::b, AtPage::c, AtPage::c_blocked}) {
          for (std::int64_t before_page = 0; before_page < 16; ++before_page) {
            SCOPED_TRACE(::testing::Message()
                         << m << "x" << n << "x" << k << ", B " << b_layout.name << ", "
                         << "ABCC"[static_cast<int>(at_page)]
                         << (at_page == AtPage::c_blocked ? " (blocked)" : "") << " ending "
                         << before_page << " cells before a page");
            GuardedArray a = placed(m, k, kColumnMajor, at_page == AtPage::a, before_page);
            GuardedArray b = placed(k, n, b_layout, at_page == AtPage::b, before_page);
            GuardedArray c =
                placed(m, n, kColumnMajor, at_page == AtPage::c || at_page == AtPage::c_blocked,
                       before_page);
            a.fill(pr.a);
            b.fill(pr.b);
            Plan plan = plan_for(*t.isa, c.view(), a.const_view(), b.const_view(), t.tile);
            plan.rows_outer = false;
            if (at_page == AtPage::c_blocked) {
              plan.route = Route::blocked;
              plan.blocks = {.mc = m, .kc = (k + 2) / 3, .nc = n};
              plan.a_source = ASource::packed;
              plan.b_source = BSource::packed_on_first_use;
            } else {
              plan.route = Route::unpacked;
              plan.blocks = {.mc = m, .kc = k, .nc = n};
              plan.a_source = ASource::in_place;
              plan.b_source = BSource::in_place;
            }
            run_plan(plan, *t.isa, c.view(), a.const_view(), b.const_view());
            ASSERT_TRUE(matches_exact(pr, SummationOrder::chain, c));
            ASSERT_TRUE(untouched_outside(c));
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Registry, SgemmUnpacked, ::testing::ValuesIn(kAllTiles), tile_name);

// ---------------------------------------------------------------------------
// Every combination of layouts for a, b and c. Whatever the layout (a
// row-major c is computed as cᵀ = bᵀ·aᵀ, a reversed one with its rows or
// columns flipped), every element has the bits of its order of summation,
// which depends on the layout only for a result of one row or column.

class SgemmLayouts : public ::testing::TestWithParam<KernelAndShape> {};

TEST_P(SgemmLayouts, EveryLayoutCombination) {
  const auto [kernel, shape] = GetParam();
  SKIP_UNLESS_SUPPORTED(kernel);
  const Problem pr(shape.m, shape.n, shape.k, 11);
  for (const Layout& la : kLayouts) {
    for (const Layout& lb : kLayouts) {
      const SummationOrder order = order_of(pr, la, lb);
      for (const Layout& lc : kLayouts) {
        SCOPED_TRACE(std::string("a ") + la.name + ", b " + lb.name + ", c " + lc.name);
        const GuardedArray c = run_product(kernel, pr, la, lb, lc);
        ASSERT_TRUE(matches_exact(pr, order, c));
        ASSERT_TRUE(matches_reference(pr, c));
        ASSERT_TRUE(untouched_outside(c));
      }
    }
  }
}

const Shape kLayoutShapes[] = {
    {37, 29, 300},    // edge tiles in both directions, two k blocks; small
                      // operands are read in place where their layout allows
    {150, 190, 260},  // operands too large to read in place: both packed
    {180, 12, 150},   // narrow: A read in place a row of tiles at a time
    {23, 1, 70},      // matrix–vector
    {1, 23, 70},      // vector–matrix
    {1, 1, 41},       // dot product
    {5, 4, 1},        // outer product
};

INSTANTIATE_TEST_SUITE_P(Table, SgemmLayouts,
                         ::testing::Combine(::testing::ValuesIn(kAllTiles),
                                            ::testing::ValuesIn(kLayoutShapes)),
                         case_name);

// sgemm() keeps its thread's last plan: the same shape called again with
// other steps (a transposed, strided or reversed operand) must be planned
// anew, or the old plan would read the operands in the wrong layout.
TEST(SgemmRecentPlan, OneShapeInEveryLayoutInTurn) {
  for (const Shape& shape : {Shape{37, 29, 300}, Shape{23, 1, 70}}) {
    const Problem pr(shape.m, shape.n, shape.k, 13);
    for (const Layout& la : kLayouts) {
      for (const Layout& lb : kLayouts) {
        const Operands ab = operands(pr, la, lb);
        const SummationOrder order = order_of(ab.a.const_view(), ab.b.const_view());
        for (const Layout& lc : kLayouts) {
          SCOPED_TRACE(::testing::PrintToString(shape) + ": a " + la.name + ", b " + lb.name +
                       ", c " + lc.name);
          GuardedArray c = guarded(pr.m, pr.n, lc);
          sgemm(c.view(), ab.a.const_view(), ab.b.const_view());
          ASSERT_TRUE(matches_exact(pr, order, c));
          ASSERT_TRUE(untouched_outside(c));
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Behaviour that does not depend on values: empty extents, determinism,
// special values. Each case runs on the blocked and the matrix–vector paths.

class SgemmBehaviour : public ::testing::TestWithParam<KernelAndShape> {
 protected:
  void SetUp() override { SKIP_UNLESS_SUPPORTED(kernel()); }
  const TileRef& kernel() const { return std::get<0>(GetParam()); }
  Shape shape() const { return std::get<1>(GetParam()); }
};

TEST_P(SgemmBehaviour, ZeroDepthWritesZerosOverGarbage) {
  const Shape s = shape();
  const Problem pr(s.m, s.n, 0, 3);
  const Operands ab = operands(pr, kColumnMajor, kColumnMajor);
  GuardedArray c = guarded(s.m, s.n, kLayouts[4]);
  // The garbage: every element holds the marker, a NaN, before the call.
  for (std::int64_t j = 0; j < s.n; ++j) {
    for (std::int64_t i = 0; i < s.m; ++i) {
      ASSERT_TRUE(std::isnan(c(i, j))) << "before the call, at (" << i << ", " << j << ")";
    }
  }
  multiply(kernel(), c.view(), ab.a.const_view(), ab.b.const_view());
  for (std::int64_t j = 0; j < s.n; ++j) {
    for (std::int64_t i = 0; i < s.m; ++i) {
      ASSERT_TRUE(same_bits(c(i, j), 0.0F)) << "at (" << i << ", " << j << "): " << c(i, j);
    }
  }
  EXPECT_TRUE(untouched_outside(c));
}

TEST_P(SgemmBehaviour, EmptyResultWritesNothing) {
  const Shape s = shape();
  for (const auto& [m, n] : {std::pair{std::int64_t{0}, s.n}, std::pair{s.m, std::int64_t{0}}}) {
    const Problem pr(m, n, s.k, 3);
    const Operands ab = operands(pr, kColumnMajor, kColumnMajor);
    GuardedArray c = guarded(m, n, kColumnMajor);
    multiply(kernel(), c.view(), ab.a.const_view(), ab.b.const_view());
    EXPECT_TRUE(untouched_outside(c)) << m << " x " << n;
  }
}

TEST_P(SgemmBehaviour, BitIdenticalAcrossRunsAndAlignments) {
  const Shape s = shape();
  const Problem pr(s.m, s.n, s.k, 5);
  const GuardedArray first = run_product(kernel(), pr, kColumnMajor, kColumnMajor, kColumnMajor);
  // Offsets shift c off its previous alignment; a and b get fresh buffers.
  for (std::int64_t offset : {0, 1, 3, 8}) {
    const GuardedArray again =
        run_product(kernel(), pr, kColumnMajor, kColumnMajor, kColumnMajor, offset);
    ASSERT_TRUE(same_elements(again, first)) << "offset " << offset;
  }
}

// NaN and infinity in the operands reach exactly the elements whose sums
// contain them, including 0 · ∞ = NaN: no term is skipped.
TEST_P(SgemmBehaviour, SpecialValuesPropagate) {
  const Shape s = shape();
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Problem pr(s.m, s.n, s.k, 9);
  // Positive finite values everywhere so that one infinity cannot cancel.
  for (float& x : pr.a) x = std::fabs(x) + 0.5F;
  for (float& x : pr.b) x = std::fabs(x) + 0.5F;
  const std::int64_t last_i = s.m - 1;
  const std::int64_t last_j = s.n - 1;
  const std::int64_t mid_p = s.k / 2;
  // Row last_i of a holds +∞ at mid_p; b(mid_p, 0) is 0, so c(last_i, 0) is NaN.
  pr.a[static_cast<std::size_t>(last_i + mid_p * s.m)] = inf;
  pr.b[static_cast<std::size_t>(mid_p + 0 * s.k)] = 0.0F;
  // A NaN in b's last column at the last depth spoils that column.
  pr.b[static_cast<std::size_t>((s.k - 1) + last_j * s.k)] = nan;
  const GuardedArray c = run_product(kernel(), pr, kColumnMajor, kLayouts[2], kColumnMajor);
  for (std::int64_t j = 0; j < s.n; ++j) {
    for (std::int64_t i = 0; i < s.m; ++i) {
      SCOPED_TRACE("at (" + std::to_string(i) + ", " + std::to_string(j) + ")");
      const bool nan_expected = j == last_j || (i == last_i && j == 0);
      if (nan_expected) {
        EXPECT_TRUE(std::isnan(c(i, j)));
      } else if (i == last_i) {
        EXPECT_EQ(c(i, j), inf);
      } else {
        EXPECT_TRUE(std::isfinite(c(i, j)));
      }
    }
  }
}

const Shape kBehaviourShapes[] = {
    {37, 29, 300}, {150, 190, 260}, {200, 13, 600}, {31, 1, 80}, {1, 31, 80},
};

INSTANTIATE_TEST_SUITE_P(Table, SgemmBehaviour,
                         ::testing::Combine(::testing::ValuesIn(kAllTiles),
                                            ::testing::ValuesIn(kBehaviourShapes)),
                         case_name);

}  // namespace
}  // namespace matbench::gemm
