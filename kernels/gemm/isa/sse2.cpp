// The portable instruction set: SSE2, which every x86-64 CPU has. Baseline
// x86-64 has no fused multiply-add, so each one is emulated exactly in binary64
// (fma_emulation.hpp) and gives the bits the FMA instruction sets give.

#include <emmintrin.h>

#include "kernels/gemm/isa/fma_emulation.hpp"
#include "kernels/gemm/isa/kernel_template.hpp"
#include "kernels/gemm/isa/registry.hpp"

namespace matbench::gemm {

namespace {

struct Sse2 {
  using Reg = __m128;
  static constexpr int width = 4;
  static constexpr int registers = 16;
  static Reg zero() { return _mm_setzero_ps(); }
  static Reg load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, Reg r) { _mm_storeu_ps(p, r); }
  static Reg broadcast(const float* p) { return _mm_load1_ps(p); }
  static Reg mul_add(Reg a, Reg b, Reg c) { return emulated_fma(a, b, c); }
  static Reg add(Reg a, Reg b) { return _mm_add_ps(a, b); }
  static float scalar_mul_add(float a, float b, float c) { return emulated_fma(a, b, c); }
};

// 8 × 6: 12 accumulators. The emulated multiply-add's binary64 halves and
// temporaries spill some of them; tiles with fewer were no faster. SSE2 has
// no masked loads and stores, so its partial tiles go through the driver's
// stack tile.
constexpr TileKernel kTiles[] = {
    make_tile<Sse2, 2, 6>("sse2_8x6"),
};

}  // namespace

constinit const Isa kIsaSse2 = {
    .name = "sse2",
    .requirement = "x86-64",
    .supported = [] { return true; },
    .tiles = kTiles,
    .gemv_columns = &gemv_columns<Sse2>,
    .gemv_rows = &gemv_rows<Sse2>,
};

}  // namespace matbench::gemm
