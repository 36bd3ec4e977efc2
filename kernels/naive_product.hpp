#pragma once

namespace matbench {

// Phase 1: c ← c + a·b by the full triple loop, every one of the n³ terms
// formed, zeros included. c must be all zero on entry.
//
// Strict binary32: each product is rounded, added to c(i, j) and rounded
// again, in ascending k. The loop order (i, j, k) and its scalar form are the
// method being measured; this file is built with the compiler's loop
// rewriting and vectorisation turned off so that the machine code keeps it.
void naive_product();

}  // namespace matbench
