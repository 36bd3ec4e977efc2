// The 16 × 16 tile of avx512f (the tile set and its reasons: avx512f.cpp).

#include "kernels/gemm/isa/avx512f.hpp"
#include "kernels/gemm/isa/kernel_template.hpp"

namespace matbench::gemm {

constinit const TileKernel kAvx512fTile16x16 = make_tile<Avx512f, 1, 16>("avx512f_16x16");

}  // namespace matbench::gemm
