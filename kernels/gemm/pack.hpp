// Packing of operand blocks into the contiguous, zero-padded panels the
// micro-kernels read. Portable (SSE2 baseline) code shared by every kernel.
#pragma once

#include <cstdint>

#include "kernels/gemm/matrix_view.hpp"

namespace matbench::gemm {

// Packs the mc × kc block a into ⌈mc / mr⌉ micro-panels, one after another.
// Micro-panel r holds rows r·mr .. r·mr + mr − 1 as kc columns of mr floats
// (element (i, p) at panel[p·mr + i]); rows past mc are zero.
void pack_a(float* dst, ConstMatrixView a, int mr);

// Packs the kc × nc block b into ⌈nc / nr⌉ micro-panels, one after another.
// Micro-panel s holds columns s·nr .. s·nr + nr − 1 as kc rows of nr floats
// (element (p, j) at panel[p·nr + j]); columns past nc are zero.
void pack_b(float* dst, ConstMatrixView b, int nr);

}  // namespace matbench::gemm
