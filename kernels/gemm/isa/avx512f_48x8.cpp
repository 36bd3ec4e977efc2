// The 48 × 8 tile of avx512f (the tile set and its reasons: avx512f.cpp).

#include "kernels/gemm/isa/avx512f.hpp"
#include "kernels/gemm/isa/kernel_template.hpp"

namespace matbench::gemm {

constinit const TileKernel kAvx512fTile48x8 = make_tile<Avx512f, 3, 8>("avx512f_48x8");

}  // namespace matbench::gemm
