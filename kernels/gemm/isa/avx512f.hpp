// The vector traits of avx512f (512-bit AVX-512F), for the files compiled
// with its flags: avx512f.cpp (the Isa record and the matrix–vector kernels)
// and one file per tile, avx512f_<mr>x<nr>.cpp, so that the tiles' long
// compiles run in parallel.
#pragma once

#include <immintrin.h>

#include "kernels/gemm/isa/instruction_set.hpp"
#include "kernels/gemm/isa/pack.hpp"

namespace matbench::gemm {
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per avx512f file

struct Avx512f {
  using Reg = __m512;
  static constexpr int width = 16;
  static constexpr int registers = 32;
  static Reg zero() { return _mm512_setzero_ps(); }
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, Reg r) { _mm512_storeu_ps(p, r); }
  static Reg broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static Reg mul_add(Reg a, Reg b, Reg c) { return _mm512_fmadd_ps(a, b, c); }
  static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
  static float scalar_mul_add(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
  }
  using Mask = __mmask16;
  static constexpr bool mask_registers = true;
  static Mask first_lanes(int count) { return static_cast<Mask>((1U << count) - 1U); }
  static Reg load(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
  static void store(float* p, Reg r, Mask m) { _mm512_mask_storeu_ps(p, m, r); }
  // p on a 64-byte line.
  static void stream(float* p, Reg r) { _mm512_stream_ps(p, r); }
  // 16 × 16, as the packer does it (pack.hpp).
  static void transpose(Reg (&r)[16]) { transpose16(r); }
};

}  // namespace

// The tiles, each defined in its own file.
extern const TileKernel kAvx512fTile32x12;
extern const TileKernel kAvx512fTile48x8;
extern const TileKernel kAvx512fTile16x8;
extern const TileKernel kAvx512fTile16x16;

}  // namespace matbench::gemm
