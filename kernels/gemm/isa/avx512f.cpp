// 512-bit AVX-512F. Compiled with -mavx512f -mavx2 -mfma -mprfchw; the engine reaches
// it only after cpu_has_avx512f() said yes (the CPU has AVX-512F and the OS
// saves the opmask and zmm state).

#include "kernels/gemm/isa/avx512f.hpp"

#include "kernels/gemm/engine/cpu_features.hpp"
#include "kernels/gemm/isa/kernel_template.hpp"
#include "kernels/gemm/isa/registry.hpp"

namespace matbench::gemm {

namespace {

// 32 × 12 first: 24 accumulators + 2 A registers + 1 broadcast = 27 of the
// 32 zmm, enough independent chains for two FMA ports of 4-cycle latency.
// 48 × 8 (24 accumulators + 3 A registers) serves narrow C, e.g. n = 8.
// 16 × 8 serves a C of few rows, whose B is read in place: its eight column
// streams keep to an 8-way L1 whatever B's leading dimension; and small
// products, which it pads least. 16 × 16 takes every column of a C of at most
// 16 at once, so that each A panel is read once; on a core with one 512-bit
// FMA port the plan starts from it instead of 32 × 12, or from 16 × 8 for a
// shallow C beyond L2 (starting_tile).
constexpr const TileKernel* kTiles[] = {
    &kAvx512fTile32x12,
    &kAvx512fTile48x8,
    &kAvx512fTile16x8,
    &kAvx512fTile16x16,
};

}  // namespace

constinit const Isa kIsaAvx512f = {
    .name = "avx512f",
    .requirement = "AVX-512F with AVX2 and FMA, with the opmask and zmm state enabled by the OS",
    .supported = &cpu_has_avx512f,
    .tiles = kTiles,
    .gemv_columns = &gemv_columns<Avx512f>,
    .gemv_rows = &gemv_rows<Avx512f>,
};

}  // namespace matbench::gemm
