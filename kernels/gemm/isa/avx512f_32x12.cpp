// The 32 × 12 tile of avx512f (the tile set and its reasons: avx512f.cpp).

#include "kernels/gemm/isa/avx512f.hpp"
#include "kernels/gemm/isa/kernel_template.hpp"

namespace matbench::gemm {

constinit const TileKernel kAvx512fTile32x12 = make_tile<Avx512f, 2, 12>("avx512f_32x12");

}  // namespace matbench::gemm
