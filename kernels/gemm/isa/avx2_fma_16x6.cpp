// The 16 × 6 tile of avx2_fma (the tile set and its reasons: avx2_fma.cpp).

#include "kernels/gemm/isa/avx2_fma.hpp"
#include "kernels/gemm/isa/kernel_template.hpp"

namespace matbench::gemm {

constinit const TileKernel kAvx2FmaTile16x6 = make_tile<Avx2Fma, 2, 6>("avx2_fma_16x6");

}  // namespace matbench::gemm
