// The micro-kernel and the matrix–vector kernels, written once over a vector
// traits type V and instantiated by each instruction set's files (its own and
// one per tile), which are compiled with that instruction set's flags.
//
// Everything here has internal linkage (an unnamed namespace), so that one
// instruction set's instantiations can never stand in for another's at link
// time: each ISA file gets its own copies, built with its own flags.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "kernels/gemm/isa/instruction_set.hpp"
#include "kernels/gemm/isa/pack.hpp"
#include "kernels/gemm/isa/prefetch.hpp"

namespace matbench::gemm {
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per ISA file, see above

// What an instruction set's traits supply, for binary32 lanes: the register
// type, its number of lanes and how many such registers there are; unaligned
// loads and stores; a broadcast of one float; a·b + c (fused: one rounding,
// which the order of summation needs), a plain add, and the same fused
// multiply-add on one float.
template <class V>
concept VectorTraits = requires(const float* p, float* q, typename V::Reg r, float x) {
  { V::width } -> std::convertible_to<int>;
  { V::registers } -> std::convertible_to<int>;
  { V::zero() } -> std::same_as<typename V::Reg>;
  { V::load(p) } -> std::same_as<typename V::Reg>;
  V::store(q, r);
  { V::broadcast(p) } -> std::same_as<typename V::Reg>;
  { V::mul_add(r, r, r) } -> std::same_as<typename V::Reg>;
  { V::add(r, r) } -> std::same_as<typename V::Reg>;
  { V::scalar_mul_add(x, x, x) } -> std::same_as<float>;
};

// Traits that also load and store the first `count` lanes of a register
// (0 ≤ count ≤ width) without touching the memory of the others; they give
// their tiles edge kernels.
template <class V>
concept MaskedVectorTraits = VectorTraits<V> &&
    requires(const float* p, float* q, typename V::Reg r, int count) {
  { V::first_lanes(count) } -> std::same_as<typename V::Mask>;
  { V::load(p, V::first_lanes(count)) } -> std::same_as<typename V::Reg>;
  V::store(q, r, V::first_lanes(count));
};

// Masked traits whose masks live in registers of their own (AVX-512's
// opmasks): a masked load or store then costs what a plain one does and takes
// no vector register, so an edge tile masks its last vector inside the kernel
// instead of going through a stack tile.
template <class V>
concept RegisterMaskTraits = MaskedVectorTraits<V> && requires {
  requires V::mask_registers;
};

// Masked traits that also transpose a square block held in `width`
// registers: afterwards lane j of register i holds what lane i of register j
// held.
template <class V>
concept TransposingTraits = MaskedVectorTraits<V> && requires(typename V::Reg (&block)[V::width]) {
  V::transpose(block);
};

// Traits that name masked traits of registers half as wide (V::Half), in
// which the rows of an edge tile past its whole vectors are computed where
// they fit one such register.
template <class V>
concept HalfWidthTraits = VectorTraits<V> && requires {
  requires RegisterMaskTraits<typename V::Half>;
  requires V::Half::width * 2 == V::width;
};

// The floats from p that a masked access of V at p may reach: V::masked_span
// for traits whose masked accesses are wider than their registers, else
// V::width.
template <class V>
inline constexpr int kMaskedSpan = [] {
  if constexpr (requires { V::masked_span; }) {
    return int{V::masked_span};
  } else {
    return V::width;
  }
}();

// Traits that also store a whole register to a 64-byte aligned address past
// the caches (a non-temporal store: no line is read for ownership).
template <class V>
concept StreamingTraits = VectorTraits<V> && requires(float* q, typename V::Reg r) {
  V::stream(q, r);
};

inline constexpr std::uintptr_t kPageBytes = 4096;

// Whether the `width` floats from p span two 4 KiB pages. A masked access
// whose masked-off lanes reach a page that is not mapped, or not yet touched,
// does not fault but takes a slow microcode assist each time (docs/tuning.md);
// past an operand's last float that page may be anyone's, so a partial
// vector there goes by scalars, or from a copy of its lanes, wherever it
// would cross.
inline bool spans_two_pages(const float* p, int width) {
  const auto first = reinterpret_cast<std::uintptr_t>(p);
  const auto last = first + static_cast<std::uintptr_t>(width) * sizeof(float) - 1;
  return (first ^ last) >= kPageBytes;
}

// Whether `above` lies 1 to `window` bytes past `below` in the low 12 bits
// of their addresses (their places in a 4 KiB page). A load whose address
// agrees in those bits with an earlier store still in flight waits for that
// store (4K aliasing), even at another address: a loop that stores each
// result just before loading the operands a little further on stalls on
// every step where the results lie just past them.
inline bool lies_just_past(const float* above, const float* below, std::uintptr_t window) {
  const std::uintptr_t distance =
      (reinterpret_cast<std::uintptr_t>(above) - reinterpret_cast<std::uintptr_t>(below)) %
      kPageBytes;
  return distance > 0 && distance <= window;
}

// The first `count` floats at p as a vector whose other lanes are +0, as a
// masked load gives them, read by scalars. Out of line: the kernels call it
// rarely, and inlined, its buffer cost them a stack frame on every call.
template <VectorTraits V>
[[gnu::noinline]] typename V::Reg load_by_scalars(const float* p, int count) {
  float lanes[static_cast<std::size_t>(V::width)] = {};
  std::copy_n(p, count, lanes);
  return V::load(lanes);
}

// Fetches the floats [offset, offset + count) of base a line at a time, by
// kFetch (prefetch toward L1, prefetch_to_l2, or prefetch_for_write for lines
// about to be written).
template <void (*kFetch)(const float*, std::int64_t)>
inline void fetch_span(const float* base, std::int64_t offset, int count) {
  for (int e = 0; e < count; e += 16) kFetch(base, offset + e);
  kFetch(base, offset + count - 1);
}

// One MR × NR tile of C, MR = kVectors · V::width, as the MicroKernel contract
// in instruction_set.hpp states. The tile is held in kVectors × NR registers:
//
//                 b[p][0]      b[p][1]     ...   b[p][NR−1]
//   a[p][0:W]     acc[0][0]    acc[1][0]   ...   acc[NR−1][0]
//   a[p][W:2W]    acc[0][1]    acc[1][1]   ...   acc[NR−1][1]
//   ...
//
// Per step p: kVectors loads of the A column, NR broadcasts of the B row and
// kVectors·NR multiply-adds, each accumulator a chain of its own.
//
// With kCopyA the A columns are also stored to a_copy and, since A is then
// read where it lies (columns a leading dimension apart, in different pages,
// where the hardware prefetcher does not follow), fetched ahead: into L2
// kCopyPrefetchSteps ahead, into L1 kCopyL1PrefetchSteps ahead.
// With kStreamA (A read where it lies, from beyond L2, once) the columns are
// fetched into L2 only, kStreamPrefetchSteps ahead. The other kernels fetch
// nothing ahead: the hardware prefetcher follows their A (a packed panel's
// one ascending stream, or the columns of a small A), and a fetch
// instruction a step cost more than it saved (docs/tuning.md).
// With kMaskLast only the first last_lanes lanes of the last vector of each
// A column and C column are read and written (a tile whose last rows lie
// outside C); the other edge tiles go through edge_tile_kernel below.
// With kStreamC the finished tile is stored past the caches; its columns
// must start on 64-byte lines.
inline constexpr std::int64_t kCLead = 32;

template <VectorTraits V, int kVectors, int kNr, bool kCopyA, bool kAccumulate, bool kFetchC,
          bool kMaskLast, bool kStreamA = false, bool kStreamC = false>
void tile_kernel_body(std::int64_t k, const float* a, std::int64_t a_step, const float* b,
                      std::int64_t b_row_step, std::int64_t b_col_step, float* c, std::int64_t ldc,
                      float* a_copy, [[maybe_unused]] int last_lanes) {
  using Reg = typename V::Reg;
  constexpr int kW = V::width;
  constexpr int kMr = kVectors * kW;
  constexpr std::size_t kRows = kVectors;
  constexpr std::size_t kCols = kNr;
  // Columns per base pointer of a B read in place (see below): four on the
  // wide tiles, which frees a register of the loop's; three on the narrow ones.
  constexpr std::size_t kPerBase = kCols >= 8 ? 4 : 3;
  constexpr std::size_t kBases = (kCols + kPerBase - 1) / kPerBase;
  static_assert(!kMaskLast || (RegisterMaskTraits<V> && !kCopyA),
                "masks in registers, and a copied panel is always whole");
  static_assert(!kStreamA || !kCopyA, "a copying kernel fetches A its own way");

  // Loads and stores of vector i of a column of A or C at p; with kMaskLast
  // the last vector is masked to its first last_lanes lanes.
  [[maybe_unused]] const auto last = [&] {
    if constexpr (kMaskLast) {
      return V::first_lanes(last_lanes);
    } else {
      return 0;
    }
  }();
  const auto load = [&](const float* p, std::size_t i) {
    if constexpr (kMaskLast) {
      if (i + 1 == kRows) return V::load(p + i * kW, last);
    }
    return V::load(p + i * kW);
  };
  const auto store = [&](float* p, std::size_t i, Reg r) {
    if constexpr (kMaskLast) {
      if (i + 1 == kRows) {
        V::store(p + i * kW, r, last);
        return;
      }
    }
    V::store(p + i * kW, r);
  };

  // Each accumulator continues the element's chain: from +0, or from the
  // partial sum an earlier k block left in C.
  Reg acc[kCols][kRows];
#pragma GCC unroll 32
  for (std::size_t j = 0; j < kCols; ++j) {
    const float* col = c + static_cast<std::int64_t>(j) * ldc;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kRows; ++i) {
      acc[j][i] = kAccumulate ? load(col, i) : V::zero();
    }
  }

  // One step of the k loop: the A column, then each B element of the step's
  // row broadcast against it. b_row(j) addresses element j of the B row. With
  // by_scalars std::true_type (the masked last step below), the column's
  // partial vector is read by scalars.
  const auto step = [&](auto by_scalars, const auto& b_row) {
    Reg column[kRows];
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kRows; ++i) {
      if constexpr (decltype(by_scalars)::value) {
        if (i + 1 == kRows) {
          column[i] = load_by_scalars<V>(a + i * kW, last_lanes);
          continue;
        }
      }
      column[i] = load(a, i);
    }
    if constexpr (kCopyA) {
      fetch_span<prefetch>(a, kCopyL1PrefetchSteps * a_step, kMr);
      fetch_span<prefetch_to_l2>(a, kCopyPrefetchSteps * a_step, kMr);
#pragma GCC unroll 4
      for (std::size_t i = 0; i < kRows; ++i) V::store(a_copy + i * kW, column[i]);
      a_copy += kMr;
    } else if constexpr (kStreamA) {
      fetch_span<prefetch_to_l2>(a, kStreamPrefetchSteps * a_step, kMr);
    }
#pragma GCC unroll 32
    for (std::size_t j = 0; j < kCols; ++j) {
      const Reg bj = V::broadcast(b_row(j));
#pragma GCC unroll 4
      for (std::size_t i = 0; i < kRows; ++i) acc[j][i] = V::mul_add(column[i], bj, acc[j][i]);
    }
    a += a_step;
  };
  // With kFetchC the C tile is fetched for writing kCLead steps before the
  // end: fetched at the start, its lines would be evicted again by the A
  // panel streaming through the same sets (a C with a 4 KiB leading dimension
  // has all its tile's columns in one set). Four steps a trip keep the loop's
  // own instructions off the FMA ports' way.
  //
  // With kMaskLast, a last step whose partial vector of A would reach into a
  // second page (past A's last float, for the last column of an A read in
  // place) reads it by scalars: see spans_two_pages.
  const bool last_by_scalars = [&] {
    if constexpr (kMaskLast) {
      return k > 0 && spans_two_pages(a + (k - 1) * a_step + (kRows - 1) * kW, kMaskedSpan<V>);
    }
    return false;
  }();
  const auto k_loop = [&](const auto& next_step) {
    const std::int64_t steps = last_by_scalars ? k - 1 : k;
    std::int64_t p = 0;
    if constexpr (kFetchC) {
#pragma GCC unroll 4
      for (; p < steps - kCLead; ++p) next_step(std::false_type{});
#pragma GCC unroll 32
      for (std::size_t j = 0; j < kCols; ++j) {
        fetch_span<prefetch_for_write>(c, static_cast<std::int64_t>(j) * ldc, kMr);
      }
    }
#pragma GCC unroll 4
    for (; p < steps; ++p) next_step(std::false_type{});
    if constexpr (kMaskLast) {
      if (last_by_scalars) next_step(std::true_type{});
    }
  };
  if (b_col_step == 1) {
    // A B row of adjacent elements (a packed panel, a row-major B): one
    // pointer, each broadcast at a fixed offset from it.
    k_loop([&](auto by_scalars) {
      step(by_scalars, [&](std::size_t j) { return b + j; });
      b += b_row_step;
    });
  } else {
    // Columns a step apart: one base per kPerBase columns, so that each
    // broadcast is base + {0, …, kPerBase − 1}·b_col_step, one register per
    // base and one per multiple of the step.
    const float* base[kBases];
#pragma GCC unroll 16
    for (std::size_t q = 0; q < kBases; ++q)
      base[q] = b + static_cast<std::int64_t>(kPerBase * q) * b_col_step;
    k_loop([&](auto by_scalars) {
      step(by_scalars, [&](std::size_t j) {
        return base[j / kPerBase] + static_cast<std::int64_t>(j % kPerBase) * b_col_step;
      });
#pragma GCC unroll 16
      for (std::size_t q = 0; q < kBases; ++q) base[q] += b_row_step;
    });
  }

#pragma GCC unroll 32
  for (std::size_t j = 0; j < kCols; ++j) {
    float* col = c + static_cast<std::int64_t>(j) * ldc;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kRows; ++i) {
      if constexpr (kStreamC) {
        static_assert(StreamingTraits<V> && !kMaskLast);
        V::stream(col + i * kW, acc[j][i]);
      } else {
        store(col, i, acc[j][i]);
      }
    }
  }
}

// A strip of full tiles (see TileStrip), each by tile_kernel_body, with
// s.accumulate and s.fetch_c as kAccumulate and kFetchC say; with kMaskLast,
// each tile's last vector masked to s.rows.
template <VectorTraits V, int kVectors, int kNr, bool kCopyA, bool kMaskLast, bool kAccumulate,
          bool kFetchC, bool kStreamA = false, bool kStreamC = false>
void tile_strip(const TileStrip& s) {
  constexpr std::int64_t kMr = kVectors * V::width;
  const int last_lanes = kMaskLast ? static_cast<int>(s.rows - (kVectors - 1) * V::width) : 0;
  const float* a = s.a;
  float* c = s.c;
  float* a_copy = s.a_copy;
  for (std::int64_t t = 0; t < s.tiles; ++t) {
    tile_kernel_body<V, kVectors, kNr, kCopyA, kAccumulate, kFetchC, kMaskLast, kStreamA, kStreamC>(
        s.k, a, s.a_step, s.b, s.b_row_step, s.b_col_step, c, s.ldc, a_copy, last_lanes);
    a += s.a_next;
    c += kMr;
    if constexpr (kCopyA) a_copy += kMr * s.k;
  }
}

// tile_strip with s.accumulate and s.fetch_c as its template arguments.
template <VectorTraits V, int kVectors, int kNr, bool kCopyA, bool kMaskLast, bool kStreamA>
void tile_strip_for(const TileStrip& s) {
  if (s.accumulate) {
    (s.fetch_c ? tile_strip<V, kVectors, kNr, kCopyA, kMaskLast, true, true, kStreamA>
               : tile_strip<V, kVectors, kNr, kCopyA, kMaskLast, true, false, kStreamA>)(s);
  } else {
    (s.fetch_c ? tile_strip<V, kVectors, kNr, kCopyA, kMaskLast, false, true, kStreamA>
               : tile_strip<V, kVectors, kNr, kCopyA, kMaskLast, false, false, kStreamA>)(s);
  }
}

// A strip of full tiles (see TileStrip); with kMaskLast, of tiles whose last
// vector is masked to s.rows. Only the plain full-tile kernel (kMayStream)
// heeds s.stream_a, and s.stream_c where the traits have non-temporal stores
// and the strip neither continues C's chains nor fetches C (the one case the
// driver asks for: a product of a single k block).
template <VectorTraits V, int kVectors, int kNr, bool kCopyA, bool kMaskLast = false,
          bool kMayStream = false>
void tile_kernel(const TileStrip& s) {
  if constexpr (kMayStream) {
    static_assert(!kCopyA && !kMaskLast, "only the plain full-tile kernel streams A");
    if (s.stream_a) {
      tile_strip_for<V, kVectors, kNr, false, false, true>(s);
      return;
    }
    if constexpr (StreamingTraits<V>) {
      if (s.stream_c && !s.accumulate && !s.fetch_c) {
        tile_strip<V, kVectors, kNr, false, false, false, false, false, true>(s);
        return;
      }
    }
  }
  tile_strip_for<V, kVectors, kNr, kCopyA, kMaskLast, false>(s);
}

// The kernels of the tiles within an MR × NR tile, kVectors' × kNr' for
// 1 ≤ kVectors' ≤ kVectors and 1 ≤ kNr' ≤ kNr, at (kVectors' − 1)·kNr + kNr' − 1;
// with masks in registers, each masks its last vector to the tile's rows.
template <VectorTraits V, int kVectors, int kNr>
inline constexpr auto kCornerKernels = []<int... kIndex>(std::integer_sequence<int, kIndex...>) {
  return std::array<MicroKernel, sizeof...(kIndex)>{
      &tile_kernel<V, kIndex / kNr + 1, kIndex % kNr + 1, false, RegisterMaskTraits<V>>...};
}
(std::make_integer_sequence<int, kVectors * kNr>{});

// The kernels of the tiles one half-width vector tall and 1 to kNr columns
// wide, at kNr' − 1; with kMaskLast each masks its vector to the tile's rows.
template <HalfWidthTraits V, int kNr, bool kMaskLast, int... kIndex>
constexpr std::array<MicroKernel, sizeof...(kIndex)> half_corners(
    std::integer_sequence<int, kIndex...> /*columns*/) {
  return {&tile_kernel<typename V::Half, 1, kIndex + 1, false, kMaskLast>...};
}

// Strips of unmasked tiles kVectors vectors tall and 1, 2, ... columns wide
// whose chains start from +0, with or without the C fetch.
template <VectorTraits V, int kVectors, bool kFetchC, int... kIndex>
constexpr std::array<MicroKernel, sizeof...(kIndex)> fresh_strips(
    std::integer_sequence<int, kIndex...> /*columns*/) {
  return {&tile_strip<V, kVectors, kIndex + 1, false, false, false, kFetchC>...};
}

// The partial last column of tiles beside a strip of full ones, A read where
// it lies (tile t's rows at a + t·MR, a_next = MR): s.cols < NR columns for
// s.tiles tiles. A tile of a few columns keeps too few chains in flight for
// the FMA ports, so where the chains start from +0 (the unpacked route's)
// two tiles go at a time as one twice as tall, wherever its accumulators, A
// column and a broadcast fit the registers; the others go by the corner
// kernel of that width. Each element is the same chain as in the tiles.
template <VectorTraits V, int kVectors, int kNr>
void column_edge_kernel(const TileStrip& s) {
  constexpr int kTall = 2 * kVectors;
  constexpr int kTallCols = std::min((V::registers - kTall - 1) / kTall, kNr - 1);
  static constexpr auto kTallStrips =
      fresh_strips<V, kTall, false>(std::make_integer_sequence<int, kTallCols>{});
  static constexpr auto kTallFetching =
      fresh_strips<V, kTall, true>(std::make_integer_sequence<int, kTallCols>{});
  const auto column = static_cast<std::size_t>(s.cols - 1);
  TileStrip rest = s;
  rest.rows = kVectors * V::width;
  if (!s.accumulate && column < kTallStrips.size() && s.tiles >= 2) {
    TileStrip pairs = s;
    pairs.tiles = s.tiles / 2;
    pairs.a_next = 2 * s.a_next;
    (s.fetch_c ? kTallFetching : kTallStrips)[column](pairs);
    rest.tiles = s.tiles % 2;
    rest.a = s.a + pairs.tiles * pairs.a_next;
    rest.c = s.c + pairs.tiles * 2 * kVectors * V::width;
  }
  if (rest.tiles > 0) {
    kCornerKernels<V, kVectors, kNr>[static_cast<std::size_t>((kVectors - 1) * kNr) + column](rest);
  }
}

// The tile s by `top` for its first `whole` rows and by `rest` for those
// below. Out of line, so that the edge kernel's usual case, a single kernel,
// needs no stack frame: with the copies of s inlined there, every edge call
// paid for one and ran slower (docs/tuning.md).
[[gnu::noinline]] inline void below_whole_vectors(MicroKernel top, MicroKernel rest,
                                                  std::int64_t whole, const TileStrip& s) {
  TileStrip upper = s;
  upper.rows = whole;
  top(upper);
  TileStrip lower = s;
  lower.rows = s.rows - whole;
  lower.a = s.a + whole;
  lower.c = s.c + whole;
  rest(lower);
}

// A tile that sticks out of C (rows < MR or cols < NR; C column-major with
// leading dimension ldc). Only the vectors and columns that reach into C are
// computed, by the kernel of that smaller tile: straight into C where the
// rows fill whole vectors or the masks live in registers of their own (the
// kernel then masks its last vector), else in a tile on the stack, which
// carries the corner's partial sums in and its results out, a vector at a
// time, a partial vector by masked loads and stores, so that no element
// outside the corner is read or written. (AVX2's masks inside the kernel
// would push its accumulators out of the registers: it has 16.) Where the
// traits have half-width registers, rows past the whole vectors that fill at
// most one of those go to a tile of them, below the whole vectors' own tile,
// so that their FMAs have half as many empty lanes, or none. A copying
// kernel computes the whole tile, since the panel it copies serves the full
// tiles too.
template <MaskedVectorTraits V, int kVectors, int kNr, bool kCopyA>
void edge_tile_kernel(const TileStrip& s) {
  constexpr int kW = V::width;
  constexpr int kMr = kVectors * kW;
  if constexpr (!kCopyA && HalfWidthTraits<V>) {
    const std::int64_t whole = s.rows / kW * kW;
    const std::int64_t left = s.rows - whole;
    if (left > 0 && left <= V::Half::width) {
      static constexpr auto kWhole =
          half_corners<V, kNr, false>(std::make_integer_sequence<int, kNr>{});
      static constexpr auto kMasked =
          half_corners<V, kNr, true>(std::make_integer_sequence<int, kNr>{});
      const auto column = static_cast<std::size_t>(s.cols - 1);
      const MicroKernel half = (left == V::Half::width ? kWhole : kMasked)[column];
      if (whole == 0) {
        half(s);
      } else {
        below_whole_vectors(
            kCornerKernels<V, kVectors, kNr>[static_cast<std::size_t>((whole / kW - 1) * kNr) +
                                             column],
            half, whole, s);
      }
      return;
    }
  }
  const std::int64_t vectors = kCopyA ? kVectors : (s.rows + kW - 1) / kW;
  const MicroKernel corner = kCopyA ? &tile_kernel<V, kVectors, kNr, true>
                                    : kCornerKernels<V, kVectors, kNr>[static_cast<std::size_t>(
                                          (vectors - 1) * kNr + s.cols - 1)];
  if (!kCopyA && (RegisterMaskTraits<V> || s.rows == vectors * kW)) {
    corner(s);
    return;
  }
  alignas(64) float tile[std::size_t{kMr} * kNr];
  // Calls copy(i, lanes) for each vector of the corner: its first float's
  // offset in a tile column and how many of its lanes lie in C.
  const auto for_corner_vectors = [&](const auto& copy) {
    for (std::int64_t i = 0; i < s.rows; i += kW)
      copy(i, static_cast<int>(std::min<std::int64_t>(kW, s.rows - i)));
  };
  if (s.accumulate) {
    std::fill_n(tile, kMr * kNr, 0.0F);
    for (std::int64_t j = 0; j < s.cols; ++j) {
      const float* from = s.c + j * s.ldc;
      float* to = tile + j * kMr;
      for_corner_vectors([&](std::int64_t i, int lanes) {
        V::store(to + i,
                 lanes == kW ? V::load(from + i) : V::load(from + i, V::first_lanes(lanes)));
      });
    }
  }
  TileStrip in_tile = s;
  in_tile.c = tile;
  in_tile.ldc = kMr;
  in_tile.tiles = 1;
  in_tile.fetch_c = false;
  corner(in_tile);
  for (std::int64_t j = 0; j < s.cols; ++j) {
    const float* from = tile + j * kMr;
    float* to = s.c + j * s.ldc;
    for_corner_vectors([&](std::int64_t i, int lanes) {
      if (lanes == kW) {
        V::store(to + i, V::load(from + i));
      } else {
        V::store(to + i, V::load(from + i), V::first_lanes(lanes));
      }
    });
  }
}

// The last few rows of a C block (1 to kRowKernelRows; see the row kernel's
// contract in instruction_set.hpp) across packed B panels, vectorized along the rows of
// C: each step broadcasts the rows' A elements and loads each panel's B row.
// A tile one vector tall would spend a full vector's work, and most of its
// loads, on every panel for these few rows. kGroup panels go at a time, enough
// that at least eight chains are in flight; each element is still one chain
// over ascending p, as in the tile kernel, so the bits are the same.
template <MaskedVectorTraits V, int kNr, int kRows, int kGroup>
void row_group_body(std::int64_t k, const float* a, std::int64_t a_step, const float* b,
                    std::int64_t panel_step, float* c, std::int64_t ldc, std::int64_t cols,
                    bool accumulate) {
  using Reg = typename V::Reg;
  constexpr int kW = V::width;
  constexpr int kVecs = (kNr + kW - 1) / kW;
  constexpr int kLast = kNr - (kVecs - 1) * kW;  // lanes of the last vector
  const auto last = V::first_lanes(kLast);
  // The rows of C as vectors of panel rows: element (i, q·kNr + j) of C is
  // lane j % kW of acc[i][q][j / kW]. C's elements are a column step apart,
  // so they pass through `row` on the stack.
  constexpr auto kRowCount = static_cast<std::size_t>(kRows);
  Reg acc[kRowCount][static_cast<std::size_t>(kGroup)][static_cast<std::size_t>(kVecs)];
  alignas(64) float row_buffer[static_cast<std::size_t>(kVecs * kW)];
  float* const row = row_buffer;
  const auto columns_in = [&](int q) {
    return std::clamp<std::int64_t>(cols - std::int64_t{q} * kNr, 0, kNr);
  };
  for (int i = 0; i < kRows; ++i) {
    for (int q = 0; q < kGroup; ++q) {
      std::fill_n(row, kVecs * kW, 0.0F);
      if (accumulate) {
        for (std::int64_t j = 0; j < columns_in(q); ++j) row[j] = c[i + (q * kNr + j) * ldc];
      }
      for (int v = 0; v < kVecs; ++v) acc[i][q][v] = V::load(row + v * kW);
    }
  }
  for (std::int64_t p = 0; p < k; ++p) {
    Reg a_row[kRowCount];
#pragma GCC unroll 8
    for (int i = 0; i < kRows; ++i) a_row[i] = V::broadcast(a + p * a_step + i);
#pragma GCC unroll 8
    for (int q = 0; q < kGroup; ++q) {
      const float* b_row = b + q * panel_step + p * kNr;
#pragma GCC unroll 4
      for (int v = 0; v < kVecs; ++v) {
        const Reg bv =
            v + 1 < kVecs || kLast == kW ? V::load(b_row + v * kW) : V::load(b_row + v * kW, last);
#pragma GCC unroll 8
        for (int i = 0; i < kRows; ++i) acc[i][q][v] = V::mul_add(a_row[i], bv, acc[i][q][v]);
      }
    }
  }
  for (int i = 0; i < kRows; ++i) {
    for (int q = 0; q < kGroup; ++q) {
      for (int v = 0; v < kVecs; ++v) V::store(row + v * kW, acc[i][q][v]);
      for (std::int64_t j = 0; j < columns_in(q); ++j) c[i + (q * kNr + j) * ldc] = row[j];
    }
  }
}

// The RowKernel for kRows rows: whole groups of panels, then one at a time.
template <MaskedVectorTraits V, int kNr, int kRows>
void row_kernel_rows(const TileStrip& s) {
  constexpr int kVecs = (kNr + V::width - 1) / V::width;
  constexpr int kGroup = std::max(1, (8 + kRows * kVecs - 1) / (kRows * kVecs));
  const std::int64_t panel_step = kNr * s.k;
  std::int64_t q = 0;
  for (; q + kGroup <= s.tiles; q += kGroup) {
    row_group_body<V, kNr, kRows, kGroup>(s.k, s.a, s.a_step, s.b + q * panel_step, panel_step,
                                          s.c + q * kNr * s.ldc, s.ldc, s.cols - q * kNr,
                                          s.accumulate);
  }
  for (; q < s.tiles; ++q) {
    row_group_body<V, kNr, kRows, 1>(s.k, s.a, s.a_step, s.b + q * panel_step, panel_step,
                                     s.c + q * kNr * s.ldc, s.ldc, s.cols - q * kNr, s.accumulate);
  }
}

// Runs body.template operator()<kRows>() for kRows = rows (1 to
// kRowKernelRows): the row kernels' one instantiation per row count.
template <class Body>
void for_row_count(std::int64_t rows, const Body& body) {
  static_assert(kRowKernelRows == 4, "one case below for each row count");
  switch (rows) {
    case 1:
      body.template operator()<1>();
      return;
    case 2:
      body.template operator()<2>();
      return;
    case 3:
      body.template operator()<3>();
      return;
    default:
      body.template operator()<4>();
      return;
  }
}

// A tile's row kernel.
template <MaskedVectorTraits V, int kNr>
void row_kernel(const TileStrip& s) {
  for_row_count(s.rows, [&]<int kRows>() { row_kernel_rows<V, kNr, kRows>(s); });
}

// The last few rows of C across all its columns with B read where it lies
// (see the row kernel for B in place in instruction_set.hpp), vectorized
// along the rows of C, W columns at a time. Each element is one chain over
// ascending p, as in the tile kernel, so the bits are the same.
//
// B by rows (unit column step): each step's W columns are one load, against
// which the rows' A elements are broadcast.
//
// B by columns (unit row step): each block of W steps of the W columns is
// loaded a column per register and transposed, so that each step's row of
// those columns is one register: for 16 steps of 16 columns (AVX-512), 64
// shuffles and 16 multiply-adds a row, where a tile one vector tall spends
// 256 multiply-adds whatever its rows; for 8 × 8 (AVX2), 24 shuffles and 8
// against 64.
template <TransposingTraits V, int kRows>
void row_in_place_body(const TileStrip& s) {
  using Reg = typename V::Reg;
  constexpr int kW = V::width;
  constexpr auto kRowCount = static_cast<std::size_t>(kRows);
  constexpr auto kLanes = static_cast<std::size_t>(kW);
  alignas(64) float row[kLanes];
  for (std::int64_t j0 = 0; j0 < s.cols; j0 += kW) {
    const int width = static_cast<int>(std::min<std::int64_t>(kW, s.cols - j0));
    // C's elements of a row are a column step apart: through `row`.
    Reg acc[kRowCount];
    for (std::size_t i = 0; i < kRowCount; ++i) {
      std::fill_n(row, kW, 0.0F);
      if (s.accumulate) {
        for (int j = 0; j < width; ++j)
          row[j] = s.c[static_cast<std::int64_t>(i) + (j0 + j) * s.ldc];
      }
      acc[i] = V::load(row);
    }
    // One step's multiply-adds against b_row, the step's W columns.
    const auto step = [&](std::int64_t p, Reg b_row) {
      const float* a = s.a + p * s.a_step;
#pragma GCC unroll 4
      for (std::size_t i = 0; i < kRowCount; ++i) {
        acc[i] = V::mul_add(V::broadcast(a + i), b_row, acc[i]);
      }
    };
    if (s.b_col_step == 1) {
      const auto in_columns = V::first_lanes(width);
      const float* b = s.b + j0;
      // A partial last row that would reach into a second page (past B's
      // last float) goes by scalars: see spans_two_pages.
      const bool last_by_scalars =
          width < kW && s.k > 0 && spans_two_pages(b + (s.k - 1) * s.b_row_step, kW);
      const std::int64_t steps = last_by_scalars ? s.k - 1 : s.k;
      for (std::int64_t p = 0; p < steps; ++p) {
        const float* b_row = b + p * s.b_row_step;
        step(p, width == kW ? V::load(b_row) : V::load(b_row, in_columns));
      }
      if (last_by_scalars) step(steps, load_by_scalars<V>(b + steps * s.b_row_step, width));
    } else {
      // Steps p0 .. p0 + steps − 1, B's columns masked to them. A partial
      // vector of the last column that would reach into a second page (past
      // B's last float; see spans_two_pages) is read from a copy instead.
      float last_copy[kLanes];
      const auto block = [&]<bool kWhole>(std::int64_t p0, int steps) {
        const auto in_steps = V::first_lanes(steps);
        const float* last = s.b + p0 + (j0 + width - 1) * s.b_col_step;
        if (!kWhole && spans_two_pages(last, kW)) {
          std::copy_n(last, steps, last_copy);
          last = last_copy;
        }
        Reg b[kLanes];
#pragma GCC unroll 16
        for (std::size_t j = 0; j < kLanes; ++j) {
          const auto column_index = static_cast<int>(j);
          const float* column =
              column_index == width - 1 ? last : s.b + p0 + (j0 + column_index) * s.b_col_step;
          b[j] = column_index >= width ? V::zero()
                 : kWhole              ? V::load(column)
                                       : V::load(column, in_steps);
        }
        V::transpose(b);
#pragma GCC unroll 16
        for (std::size_t q = 0; q < kLanes; ++q) {
          if (kWhole || static_cast<int>(q) < steps) step(p0 + static_cast<std::int64_t>(q), b[q]);
        }
      };
      std::int64_t p0 = 0;
      for (; p0 + kW <= s.k; p0 += kW) block.template operator()<true>(p0, kW);
      if (p0 < s.k) block.template operator()<false>(p0, static_cast<int>(s.k - p0));
    }
    for (std::size_t i = 0; i < kRowCount; ++i) {
      V::store(row, acc[i]);
      for (int j = 0; j < width; ++j) s.c[static_cast<std::int64_t>(i) + (j0 + j) * s.ldc] = row[j];
    }
  }
}

// A tile's row kernel for B in place.
template <TransposingTraits V>
void row_kernel_in_place(const TileStrip& s) {
  for_row_count(s.rows, [&]<int kRows>() { row_in_place_body<V, kRows>(s); });
}

// y ← A·x, A column-major (GemvColumns). y is swept once per group of four
// columns while the four columns stream in order (from L1 or L2 while y is
// small; a tall y is not split, since long unbroken column streams measured
// faster); each y_i gathers its products in order p = 0, 1, ... with one
// multiply-add each, whichever of the vector or scalar loops handles it.
//
// With kAligning (masks in registers), the first `head` rows, those above
// A's first line boundary, go first as one masked vector, so that every
// other load of A is a whole line rather than two halves, and with
// masked_tail the rows left below the whole vectors go as one masked vector
// too (else by the scalar loop).
template <VectorTraits V, bool kAligning>
void gemv_columns_body(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda,
                       const float* x, std::int64_t incx, float* y, [[maybe_unused]] int head,
                       [[maybe_unused]] bool masked_tail) {
  using Reg = typename V::Reg;
  constexpr int kW = V::width;
  for (std::int64_t i = 0; i < m; ++i) y[i] = 0.0F;
  // Rows [i, i + rows) of y gain the products of `columns` columns, in order.
  [[maybe_unused]] const auto masked_rows = [&](std::int64_t i, std::int64_t rows,
                                                const float* const(&col)[4], const Reg(&xs)[4],
                                                int columns) {
    if constexpr (kAligning) {
      const auto lanes = V::first_lanes(static_cast<int>(rows));
      Reg yi = V::load(y + i, lanes);
      for (int c = 0; c < columns; ++c) yi = V::mul_add(V::load(col[c] + i, lanes), xs[c], yi);
      V::store(y + i, yi, lanes);
    }
  };
  const std::int64_t first = kAligning ? head : 0;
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
    if constexpr (kAligning) masked_rows(0, first, {a0, a1, a2, a3}, {x0, x1, x2, x3}, 4);
    // Rows [r, r + 2·kW) of y gain the four columns' products, not yet stored.
    const auto pair = [&](std::int64_t r, Reg& lo, Reg& hi) {
      lo = V::load(y + r);
      hi = V::load(y + r + kW);
      lo = V::mul_add(V::load(a0 + r), x0, lo);
      hi = V::mul_add(V::load(a0 + r + kW), x0, hi);
      lo = V::mul_add(V::load(a1 + r), x1, lo);
      hi = V::mul_add(V::load(a1 + r + kW), x1, hi);
      lo = V::mul_add(V::load(a2 + r), x2, lo);
      hi = V::mul_add(V::load(a2 + r + kW), x2, hi);
      lo = V::mul_add(V::load(a3 + r), x3, lo);
      hi = V::mul_add(V::load(a3 + r + kW), x3, hi);
    };
    const auto store_pair = [&](std::int64_t r, Reg lo, Reg hi) {
      V::store(y + r, lo);
      V::store(y + r + kW, hi);
    };
    std::int64_t i = first;
    // Each pair's store is followed by the next pair's loads, one or two
    // pairs further on: where y lies that far past a column within its page,
    // each of those loads would wait for the store (see lies_just_past). Its
    // pairs are then stored two pairs late, after the loads that would wait
    // on them have gone.
    constexpr std::uintptr_t kPairBytes = 2 * kW * sizeof(float);
    const std::int64_t pairs = (m - first) / (2 * kW);
    if (pairs >= 3 &&
        (lies_just_past(y, a0, 2 * kPairBytes) || lies_just_past(y, a1, 2 * kPairBytes) ||
         lies_just_past(y, a2, 2 * kPairBytes) || lies_just_past(y, a3, 2 * kPairBytes))) {
      Reg lo0;
      Reg hi0;
      Reg lo1;
      Reg hi1;
      pair(i, lo0, hi0);
      pair(i + 2 * kW, lo1, hi1);
      for (std::int64_t q = 2; q < pairs; ++q) {
        Reg lo;
        Reg hi;
        pair(i + q * 2 * kW, lo, hi);
        store_pair(i + (q - 2) * 2 * kW, lo0, hi0);
        lo0 = lo1;
        hi0 = hi1;
        lo1 = lo;
        hi1 = hi;
      }
      store_pair(i + (pairs - 2) * 2 * kW, lo0, hi0);
      store_pair(i + (pairs - 1) * 2 * kW, lo1, hi1);
      i += pairs * 2 * kW;
    }
    for (; i + 2 * kW <= m; i += 2 * kW) {
      Reg lo;
      Reg hi;
      pair(i, lo, hi);
      store_pair(i, lo, hi);
    }
    for (; i + kW <= m; i += kW) {
      Reg yi = V::load(y + i);
      yi = V::mul_add(V::load(a0 + i), x0, yi);
      yi = V::mul_add(V::load(a1 + i), x1, yi);
      yi = V::mul_add(V::load(a2 + i), x2, yi);
      yi = V::mul_add(V::load(a3 + i), x3, yi);
      V::store(y + i, yi);
    }
    if constexpr (kAligning) {
      if (masked_tail) {
        if (i < m) masked_rows(i, m - i, {a0, a1, a2, a3}, {x0, x1, x2, x3}, 4);
        i = m;
      }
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
    if constexpr (kAligning) masked_rows(0, first, {ap, ap, ap, ap}, {xs, xs, xs, xs}, 1);
    std::int64_t i = first;
    for (; i + kW <= m; i += kW) V::store(y + i, V::mul_add(V::load(ap + i), xs, V::load(y + i)));
    if constexpr (kAligning) {
      if (masked_tail) {
        if (i < m) masked_rows(i, m - i, {ap, ap, ap, ap}, {xs, xs, xs, xs}, 1);
        i = m;
      }
    }
    for (; i < m; ++i) y[i] = V::scalar_mul_add(ap[i], s, y[i]);
  }
}

// The kernel for a column-major A: aligning where masks live in registers,
// every column starts at the same offset in a line (lda a multiple of the
// width, the vector being a line) and that offset is not 0, for a y of at
// least kGemvAlignRows: on Zen 4 a tall y ran slower with its loads split
// across lines, and a short one lost by aligning (docs/tuning.md). The masked
// tail reaches past y's end, so it is kept off a second page there (where the
// next page was untouched, it made the call far slower on Zen 4); A's is a
// whole line, which never spans two pages.
inline constexpr std::int64_t kGemvAlignRows = 256;

template <VectorTraits V>
void gemv_columns(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
                  std::int64_t incx, float* y) {
  if constexpr (RegisterMaskTraits<V>) {
    constexpr auto kVectorBytes = static_cast<std::uintptr_t>(V::width) * sizeof(float);
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(a) % kVectorBytes;
    if (lda % V::width == 0 && offset != 0 && offset % sizeof(float) == 0 && m >= kGemvAlignRows) {
      const auto head = static_cast<int>((kVectorBytes - offset) / sizeof(float));
      const std::int64_t tail = head + (m - head) / V::width * V::width;
      const bool masked_tail = !spans_two_pages(y + tail, V::width);
      gemv_columns_body<V, true>(m, k, a, lda, x, incx, y, head, masked_tail);
      return;
    }
  }
  gemv_columns_body<V, false>(m, k, a, lda, x, incx, y, 0, false);
}

// The 16 partial sums of the dot order, reduced by its fixed tree: lanes i and
// i + 8, then i and i + 4, then i and i + 2, then the last two.
inline float reduce_dot_lanes(const float (&lane)[kDotLanes]) {
  float half[8];
  for (std::size_t i = 0; i < 8; ++i) half[i] = lane[i] + lane[i + 8];
  float quarter[4];
  for (std::size_t i = 0; i < 4; ++i) quarter[i] = half[i] + half[i + 4];
  return (quarter[0] + quarter[2]) + (quarter[1] + quarter[3]);
}

// The dot products of kRows rows with x over one block of at most kDotBlock
// terms, in the dot order: term p into partial sum p mod 16, a chain from +0,
// then reduce_dot_lanes. Whatever the vector width, partial sum q is lane
// q mod W of register q / W, and the scalar tail fills the same lanes.
template <VectorTraits V, std::size_t kRows>
void dot_block(std::int64_t depth, const float* a, std::int64_t lda, const float* x,
               float (&out)[kRows]) {
  using Reg = typename V::Reg;
  constexpr int kW = V::width;
  constexpr std::size_t kRegs = kDotLanes / kW;
  static_assert(kDotLanes % kW == 0, "the dot order's 16 partial sums fill whole registers");
  const auto row = [&](std::size_t i) { return a + static_cast<std::int64_t>(i) * lda; };
  Reg acc[kRows][kRegs];
  for (auto& sums : acc) {
    for (Reg& r : sums) r = V::zero();
  }
  std::int64_t p = 0;
  for (; p + kDotLanes <= depth; p += kDotLanes) {
    Reg xv[kRegs];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < kRegs; ++r) xv[r] = V::load(x + p + r * kW);
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kRows; ++i) {
#pragma GCC unroll 4
      for (std::size_t r = 0; r < kRegs; ++r) {
        acc[i][r] = V::mul_add(V::load(row(i) + p + r * kW), xv[r], acc[i][r]);
      }
    }
  }
  for (std::size_t i = 0; i < kRows; ++i) {
    alignas(64) float lane[kDotLanes];
    for (std::size_t r = 0; r < kRegs; ++r) V::store(lane + r * kW, acc[i][r]);
    for (std::int64_t q = p; q < depth; ++q) {
      float& s = lane[q - p];
      s = V::scalar_mul_add(row(i)[q], x[q], s);
    }
    out[i] = reduce_dot_lanes(lane);
  }
}

// y ← A·x (or y ← y + A·x with accumulate), A row-major (GemvRows), in the
// dot order: k in blocks of kDotBlock terms from p = 0, each block's dot
// product by dot_block, the blocks' results added in ascending order. A few
// rows share each sweep of x; a row's result does not depend on its position.
template <VectorTraits V>
void gemv_rows(std::int64_t m, std::int64_t k, const float* a, std::int64_t lda, const float* x,
               float* y, bool accumulate) {
  constexpr std::size_t kRows = V::width >= 8 ? 4 : 2;
  const auto rows = [&]<std::size_t kCount>(std::int64_t i) {
    float total[kCount] = {};
    for (std::int64_t p0 = 0; p0 < k; p0 += kDotBlock) {
      float part[kCount];
      dot_block<V, kCount>(std::min(kDotBlock, k - p0), a + i * lda + p0, lda, x + p0, part);
      for (std::size_t r = 0; r < kCount; ++r) total[r] = p0 == 0 ? part[r] : total[r] + part[r];
    }
    float* out = y + i;
    for (std::size_t r = 0; r < kCount; ++r) out[r] = accumulate ? out[r] + total[r] : total[r];
  };
  constexpr auto kStep = static_cast<std::int64_t>(kRows);
  std::int64_t i = 0;
  for (; i + kStep <= m; i += kStep) rows.template operator()<kRows>(i);
  for (; i < m; ++i) rows.template operator()<1>(i);
}

// A tile of an instruction set: its kernels, their edge variants and row
// kernel where V has masks, and its packers, checked against the driver's
// stack tile (see instruction_set.hpp) where it is declared.
template <VectorTraits V, int kVectors, int kNr>
constexpr TileKernel make_tile(const char* name) {
  static_assert(kVectors * V::width * kNr <= kMaxTileElements,
                "the tile does not fit the driver's stack tile");
  static_assert(kVectors * V::width % 8 == 0, "packed A panels must start on 32-byte boundaries");
  TileKernel tile{
      .name = name,
      .mr = kVectors * V::width,
      .nr = kNr,
      .lanes = V::width,
      .kernel = &tile_kernel<V, kVectors, kNr, false, false, true>,
      .kernel_copying_a = &tile_kernel<V, kVectors, kNr, true>,
      .edge_kernel = nullptr,
      .edge_kernel_copying_a = nullptr,
      .column_edge_kernel = nullptr,
      .row_kernel = nullptr,
      .row_kernel_in_place = nullptr,
      .edge_in_place = false,
      .pack_a = &pack_panels<kVectors * V::width>,
      .pack_b = &pack_panels<kNr>,
  };
  if constexpr (MaskedVectorTraits<V>) {
    tile.edge_kernel = &edge_tile_kernel<V, kVectors, kNr, false>;
    tile.edge_kernel_copying_a = &edge_tile_kernel<V, kVectors, kNr, true>;
    tile.column_edge_kernel = &column_edge_kernel<V, kVectors, kNr>;
    tile.row_kernel = &row_kernel<V, kNr>;
    tile.edge_in_place = RegisterMaskTraits<V>;
  }
  if constexpr (TransposingTraits<V>) tile.row_kernel_in_place = &row_kernel_in_place<V>;
  return tile;
}

}  // namespace
}  // namespace matbench::gemm
