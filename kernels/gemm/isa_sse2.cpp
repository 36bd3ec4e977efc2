// The portable instruction set: SSE2, which every x86-64 CPU has. Products and
// sums are rounded separately (baseline x86-64 has no fused multiply-add).

#include <emmintrin.h>

#include "kernels/gemm/isa.hpp"
#include "kernels/gemm/kernel_template.hpp"

namespace matbench::gemm {

namespace {

struct Sse2 {
  using Reg = __m128;
  static constexpr int width = 4;
  static Reg zero() { return _mm_setzero_ps(); }
  static Reg load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, Reg r) { _mm_storeu_ps(p, r); }
  static Reg broadcast(const float* p) { return _mm_load1_ps(p); }
  static Reg mul_add(Reg a, Reg b, Reg c) { return _mm_add_ps(c, _mm_mul_ps(a, b)); }
  static Reg add(Reg a, Reg b) { return _mm_add_ps(a, b); }
  static float scalar_mul_add(float a, float b, float c) { return c + a * b; }
};

// 8 × 6: 12 accumulators + 2 A registers + 1 broadcast = 15 of the 16 xmm.
// SSE2 has no masked loads and stores, so its partial tiles go through the
// driver's stack tile.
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
