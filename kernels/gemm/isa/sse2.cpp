// The portable instruction set: SSE2, which every x86-64 CPU has. Baseline
// x86-64 has no fused multiply-add, so each one is emulated exactly in binary64
// (fma_emulation.hpp) and gives the bits the FMA instruction sets give.

#include "kernels/gemm/isa/sse2.hpp"

#include "kernels/gemm/isa/kernel_template.hpp"
#include "kernels/gemm/isa/registry.hpp"

namespace matbench::gemm {

namespace {

// 8 × 6: 12 accumulators. The emulated multiply-add's binary64 halves and
// temporaries spill some of them; tiles with fewer were no faster. SSE2 has
// no masked loads and stores, so its partial tiles go through the driver's
// stack tile.
constexpr const TileKernel* kTiles[] = {
    &kSse2Tile8x6,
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
