// The vector traits of sse2 (SSE2), for the files compiled with its flags:
// sse2.cpp (the Isa record and the matrix–vector kernels) and one file per
// tile, sse2_<mr>x<nr>.cpp, so that the tiles' long compiles run in parallel.
#pragma once

#include <emmintrin.h>

#include "kernels/gemm/isa/fma_emulation.hpp"
#include "kernels/gemm/isa/instruction_set.hpp"

namespace matbench::gemm {
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per sse2 file

struct Sse2 {
  using Reg = __m128;
  static constexpr int width = 4;
  static constexpr int registers = 16;
  static Reg zero() { return _mm_setzero_ps(); }
  static Reg load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, Reg r) { _mm_storeu_ps(p, r); }
  static Reg broadcast(const float* p) { return _mm_load1_ps(p); }
  static Reg mul_add(Reg a, Reg b, Reg c) { return emulated_fma(a, b, c); }
  static Reg add(Reg a, Reg b) { return _mm_add_ps(a, b); }
  static float scalar_mul_add(float a, float b, float c) { return emulated_fma(a, b, c); }
};

}  // namespace

// The tiles, each defined in its own file.
extern const TileKernel kSse2Tile8x6;

}  // namespace matbench::gemm
