// The vector traits of avx512f (512-bit AVX-512F), for the files compiled
// with its flags: avx512f.cpp (the Isa record and the matrix–vector kernels)
// and one file per tile, avx512f_<mr>x<nr>.cpp, so that the tiles' long
// compiles run in parallel.
#pragma once

#include <immintrin.h>

#include "kernels/gemm/isa/avx2_fma.hpp"
#include "kernels/gemm/isa/instruction_set.hpp"
#include "kernels/gemm/isa/pack.hpp"

namespace matbench::gemm {
namespace {  // NOLINT(cert-dcl59-cpp,google-build-namespaces): one copy per avx512f file

// The lower halves of the zmm registers, with avx2_fma's 256-bit arithmetic:
// the rows of an edge tile past its whole vectors, where they fill at most 8
// lanes, are computed in these, where a masked 512-bit vector would spend its
// FMAs on at least eight empty lanes. AVX-512F masks only 512-bit accesses,
// so the masked ones go through the whole zmm register and may reach 16
// floats from p (masked_span); count ≤ 8 keeps them to this half's lanes.
struct Avx512fHalf : Avx2Fma {
  static constexpr int registers = 32;
  using Mask = __mmask16;
  static constexpr bool mask_registers = true;
  static constexpr int masked_span = 16;
  static Mask first_lanes(int count) { return static_cast<Mask>((1U << count) - 1U); }
  using Avx2Fma::load;
  using Avx2Fma::store;
  // The lower half by a shuffle the compilers fold away (gcc 12's
  // _mm512_castps512_ps256 warns of an uninitialized operand here).
  static Reg load(const float* p, Mask m) {
    const __m512 whole = _mm512_maskz_loadu_ps(m, p);
    return __builtin_shufflevector(whole, whole, 0, 1, 2, 3, 4, 5, 6, 7);
  }
  static void store(float* p, Reg r, Mask m) {
    _mm512_mask_storeu_ps(p, m, _mm512_castps256_ps512(r));
  }
};

struct Avx512f {
  using Reg = __m512;
  using Half = Avx512fHalf;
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
