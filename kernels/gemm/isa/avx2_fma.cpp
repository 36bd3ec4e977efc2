// 256-bit AVX2 with fused multiply-add. Compiled with -mavx2 -mfma; the
// engine reaches it only after cpu_has_avx2_fma() said yes.

#include "kernels/gemm/isa/avx2_fma.hpp"

#include "kernels/gemm/engine/cpu_features.hpp"
#include "kernels/gemm/isa/kernel_template.hpp"
#include "kernels/gemm/isa/registry.hpp"

namespace matbench::gemm {

namespace {

// 16 × 6 first: 12 accumulators + 2 A registers + 1 broadcast = 15 of the 16
// ymm. Its C columns are 16 floats, one 64-byte line when aligned, so a tile
// of a C with a 4 KiB leading dimension takes six lines of one L1 set.
// 24 × 4 (12 accumulators + 3 A registers + 1 broadcast) serves narrow C, e.g.
// n = 16: four whole tiles instead of three tiles of six.
constexpr const TileKernel* kTiles[] = {
    &kAvx2FmaTile16x6,
    &kAvx2FmaTile24x4,
};

}  // namespace

constinit const Isa kIsaAvx2Fma = {
    .name = "avx2_fma",
    .requirement = "AVX2 and FMA, with the ymm state enabled by the OS",
    .supported = &cpu_has_avx2_fma,
    .tiles = kTiles,
    .gemv_columns = &gemv_columns<Avx2Fma>,
    .gemv_rows = &gemv_rows<Avx2Fma>,
};

}  // namespace matbench::gemm
