// The 8 × 6 tile of sse2 (the tile set and its reasons: sse2.cpp).

#include "kernels/gemm/isa/kernel_template.hpp"
#include "kernels/gemm/isa/sse2.hpp"

namespace matbench::gemm {

constinit const TileKernel kSse2Tile8x6 = make_tile<Sse2, 2, 6>("sse2_8x6");

}  // namespace matbench::gemm
