// Packing of operand blocks into the contiguous, zero-padded panels the
// micro-kernels read. Portable (SSE2 baseline) code shared by every kernel.
#pragma once

#include <cstdint>

namespace matbench::gemm {

// Packs `lines` lines of `depth` steps into ⌈lines / W⌉ panels of W lines,
// one after another: element (line, p) of the source, at src[line·line_step +
// p·depth_step], goes to panel[p·W + line % W] of panel line / W; lines past
// the last are zero. An A block (mc × kc) is packed with its rows as lines
// (line_step = row step, depth_step = column step), a B block (kc × nc) with
// its columns as lines.
//
// Instantiated in pack.cpp for every tile side a kernel uses; a tile with a
// side not listed there fails to link.
template <int W>
void pack_panels(float* dst, const float* src, std::int64_t lines, std::int64_t line_step,
                 std::int64_t depth, std::int64_t depth_step);

}  // namespace matbench::gemm
