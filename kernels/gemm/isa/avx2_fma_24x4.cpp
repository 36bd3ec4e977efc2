// The 24 × 4 tile of avx2_fma (the tile set and its reasons: avx2_fma.cpp).

#include "kernels/gemm/isa/avx2_fma.hpp"
#include "kernels/gemm/isa/kernel_template.hpp"

namespace matbench::gemm {

constinit const TileKernel kAvx2FmaTile24x4 = make_tile<Avx2Fma, 3, 4>("avx2_fma_24x4");

}  // namespace matbench::gemm
