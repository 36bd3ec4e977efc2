// The SSE2 emulation of the binary32 fused multiply-add, both forms, against
// std::fma bit for bit: a table of hard cases, then a sweep of random and
// adversarial inputs. A NaN result must be a NaN; its payload may differ.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/gemm/isa/fma_emulation.hpp"
#include "tests/support/bits.hpp"

namespace matbench::gemm {
namespace {

using test_support::same_bits;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kMax = std::numeric_limits<float>::max();

struct Inputs {
  float a;
  float b;
  float c;
};

std::string hex(float x) {
  char text[32];
  std::snprintf(text, sizeof text, "%a", static_cast<double>(x));
  return text;
}

std::string describe(const Inputs& in) {
  return "fma(" + hex(in.a) + ", " + hex(in.b) + ", " + hex(in.c) + ")";
}

bool matches_fma(const Inputs& in, float got) {
  const float want = std::fma(in.a, in.b, in.c);
  return std::isnan(want) ? std::isnan(got) : same_bits(got, want);
}

// Whether got is what std::fma gives for in.
::testing::AssertionResult is_fma_of(const Inputs& in, float got) {
  if (matches_fma(in, got)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << describe(in) << " = " << hex(std::fma(in.a, in.b, in.c)) << ", got " << hex(got);
}

// a·b + c rounded to binary64, then to binary32: what the emulation would
// give without its round-to-odd step.
float rounded_twice(const Inputs& in) {
  return static_cast<float>(static_cast<double>(in.a) * static_cast<double>(in.b) +
                            static_cast<double>(in.c));
}

// Four cases at a time through the vector form, lane l holding in[l].
void vector_fma(const Inputs* in, float* out) {
  const __m128 a = _mm_setr_ps(in[0].a, in[1].a, in[2].a, in[3].a);
  const __m128 b = _mm_setr_ps(in[0].b, in[1].b, in[2].b, in[3].b);
  const __m128 c = _mm_setr_ps(in[0].c, in[1].c, in[2].c, in[3].c);
  _mm_storeu_ps(out, emulated_fma(a, b, c));
}

// Counts the cases whose result is not std::fma's, reporting the first few.
class FailureCount {
 public:
  explicit FailureCount(const char* form) : form_(form) {}
  void check(const Inputs& in, float got) {
    if (!matches_fma(in, got) && ++failures_ <= 10) {
      ADD_FAILURE() << form_ << " form: " << is_fma_of(in, got).message();
    }
  }
  int failures() const { return failures_; }

 private:
  const char* form_;
  int failures_ = 0;
};

void expect_scalar_form_on_all(const std::vector<Inputs>& cases) {
  FailureCount count("scalar");
  for (const Inputs& in : cases) count.check(in, emulated_fma(in.a, in.b, in.c));
  EXPECT_EQ(count.failures(), 0) << "of " << cases.size() << " cases";
}

// Each case in every lane, beside different neighbours.
void expect_vector_form_on_all(const std::vector<Inputs>& cases) {
  FailureCount count("vector");
  const std::size_t size = cases.size();
  for (std::size_t shift = 0; shift < 4 && size > 0; ++shift) {
    for (std::size_t first = shift; first < size + shift; first += 4) {
      Inputs lanes[4];
      for (std::size_t l = 0; l < 4; ++l) lanes[l] = cases[(first + l) % size];
      float out[4];
      vector_fma(lanes, out);
      for (std::size_t l = 0; l < 4; ++l) count.check(lanes[l], out[l]);
    }
  }
  EXPECT_EQ(count.failures(), 0) << "of " << 4 * size << " lanes";
}

// ---------------------------------------------------------------------------
// Hard cases. A trap is a case where rounding to binary64 first lands the sum
// exactly on a binary32 midpoint that the exact sum is not on, so rounding
// twice gives the wrong bits.

struct HardCase {
  const char* name;
  Inputs in;
  bool trap;
};

// clang-format off
const HardCase kHardCases[] = {
    // 1 + 2⁻²⁴ + 2⁻⁶⁰ (0xfff001 · 0x1001 = 2³⁶ + 1) rounds up; twice, to 1.
    {"trap_just_above_midpoint", {0x1.001p-24F, 0xfff001p-24F, 1.0F}, true},
    {"trap_just_above_midpoint_negative", {-0x1.001p-24F, 0xfff001p-24F, -1.0F}, true},
    // (1 + 2⁻²³) + 2⁻²⁴ − 2⁻⁶⁰ rounds down to the odd 1 + 2⁻²³; twice, up.
    {"trap_just_below_midpoint", {0x1.00004p-24F, 0x1.ffff8p-1F, 0x1.000002p0F}, true},
    {"trap_just_below_midpoint_negative", {0x1.00004p-24F, -0x1.ffff8p-1F, -0x1.000002p0F}, true},
    // c ∓ (half a unit of c) · (1 + 2⁻³⁰), from 0x401 · 0xffc01 = 2³⁰ + 1, at
    // three scales: just past the midpoint on the side away from the even c.
    {"trap_midpoint_below_c", {-0x401p-10F, 0xffc01p-44F, 0x1.000004p0F}, true},
    {"trap_large_exponent", {0x401p84F, 0xffc01p-20F, 0x1.3456a8p118F}, true},
    {"trap_small_exponent", {0x401p-70F, 0xffc01p-77F, -0x1.3456a8p-93F}, true},
    // Subnormal results: c + 2⁻¹⁵⁰ ∓ 2⁻¹⁸⁰, a tie in binary64 at 2⁻¹²⁷.
    {"trap_subnormal_below_midpoint", {0x8001p-90F, 0x7fffp-90F, 0x400001p-149F}, true},
    {"trap_subnormal_above_midpoint", {0x401p-90F, 0xffc01p-90F, 0x400000p-149F}, true},
    // FLT_MAX + 2¹⁰³ − 2⁶⁷: just below the overflow threshold, so FLT_MAX;
    // twice, the threshold itself, which rounds to infinity.
    {"trap_just_below_overflow", {0x1.00004p51F, 0x1.ffff8p51F, kMax}, true},
    {"trap_just_below_overflow_negative", {-0x1.00004p51F, 0x1.ffff8p51F, -kMax}, true},

    // Exact midpoints (ties to even) and results just either side of one.
    {"tie_to_even_down", {0x1p-24F, 1.0F, 1.0F}, false},
    {"tie_to_even_up", {0x1p-24F, 1.0F, 0x1.000002p0F}, false},
    {"just_above_midpoint", {0x1.000002p-24F, 1.0F, 1.0F}, false},
    {"just_below_midpoint", {0x1.fffffep-25F, 1.0F, 0x1.000002p0F}, false},
    {"full_product_bits", {0x1.fffffep0F, 0x1.fffffep0F, -4.0F}, false},
    {"fused_residual", {0x1.000002p0F, 0x1.000002p0F, -0x1.000004p0F}, false},

    // Subnormal inputs and results.
    {"subnormal_times_large", {0x1p-149F, 0x1p100F, 0.0F}, false},
    {"subnormal_sum_exact", {0x1.fffffcp-127F, 2.0F, -0x1p-126F}, false},
    {"subnormal_squared_plus_subnormal", {0x1p-149F, 0x1p-149F, 0x1p-149F}, false},
    {"subnormal_squared_minus_subnormal", {0x1p-149F, 0x1p-149F, -0x1p-149F}, false},
    {"negative_tiny_product_plus_subnormal", {0x1p-149F, -0x1p-149F, 0x1p-149F}, false},
    {"product_half_the_least_subnormal", {0x1p-75F, 0x1p-75F, 0.0F}, false},
    {"product_above_half_the_least_subnormal", {0x1p-75F, 0x1.000002p-75F, 0.0F}, false},
    {"subnormal_tie_to_even", {0x1p-75F, 0x1p-75F, 0x1p-149F}, false},
    {"product_underflows_to_zero", {0x1p-100F, 0x1p-100F, 0.0F}, false},
    {"product_underflows_to_minus_zero", {-0x1p-100F, 0x1p-100F, -0.0F}, false},
    {"cancellation_to_the_least_subnormal", {0x1.000002p-63F, 0x1p-63F, -0x1p-126F}, false},

    // Overflow, and the product overflowing binary32 while the sum does not.
    {"midpoint_above_max_rounds_to_infinity", {kMax, 1.0F, 0x1p103F}, false},
    {"just_below_the_threshold", {kMax, 1.0F, 0x1.fffffep102F}, false},
    {"product_overflows_sum_does_not", {0x1p64F, 0x1p64F, -kMax}, false},
    {"product_overflows", {0x1p100F, 0x1p100F, -1.0F}, false},
    {"negative_overflow", {-kMax, 2.0F, -kMax}, false},

    // Exact cancellation and signed zeros.
    {"cancellation_positive_product", {3.0F, 5.0F, -15.0F}, false},
    {"cancellation_negative_product", {-3.0F, 5.0F, 15.0F}, false},
    {"cancellation_of_subnormals", {0x1p-100F, -0x1p-49F, 0x1p-149F}, false},
    {"plus_zero_product_minus_zero_c", {0.0F, 1.0F, -0.0F}, false},
    {"minus_zero_product_minus_zero_c", {-0.0F, 1.0F, -0.0F}, false},
    {"minus_zero_product_plus_zero_c", {0.0F, -5.0F, 0.0F}, false},
    {"zero_times_zero_minus_zero", {-0.0F, -0.0F, -0.0F}, false},
    {"zero_product_keeps_c", {0.0F, kMax, -0x1p-149F}, false},
    {"minus_zero_c_keeps_product", {-1.0F, 2.0F, -0.0F}, false},

    // Infinities and NaN.
    {"infinity_times_zero", {kInf, 0.0F, 1.0F}, false},
    {"zero_times_infinity", {0.0F, -kInf, 1.0F}, false},
    {"infinity_minus_infinity", {kInf, 1.0F, -kInf}, false},
    {"infinity_plus_infinity", {kInf, 2.0F, kInf}, false},
    {"negative_infinity_product", {kInf, -1.0F, 1.0F}, false},
    {"infinite_c", {kMax, kMax, kInf}, false},
    {"finite_product_minus_infinite_c", {kMax, kMax, -kInf}, false},
    {"nan_a", {kNan, 1.0F, 1.0F}, false},
    {"nan_b", {1.0F, -kNan, 1.0F}, false},
    {"nan_c", {0.0F, 0.0F, kNan}, false},
    {"nan_c_infinite_product", {kInf, 1.0F, kNan}, false},
    {"infinity_times_zero_plus_nan", {kInf, 0.0F, kNan}, false},
};
// clang-format on

TEST(FmaEmulation, HardCasesMatchStdFmaInBothForms) {
  std::vector<Inputs> cases;
  for (const HardCase& h : kHardCases) {
    EXPECT_TRUE(is_fma_of(h.in, emulated_fma(h.in.a, h.in.b, h.in.c))) << h.name;
    cases.push_back(h.in);
  }
  expect_vector_form_on_all(cases);
}

// The table's traps are traps, and only they: without the round-to-odd step
// they come out wrong.
TEST(FmaEmulation, TrapCasesDefeatRoundingTwice) {
  for (const HardCase& h : kHardCases) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(!matches_fma(h.in, rounded_twice(h.in)), h.trap) << describe(h.in);
  }
}

// ---------------------------------------------------------------------------
// The sweep.

constexpr std::size_t kSweepCases = std::size_t{1} << 20;

float any_float(std::mt19937_64& gen) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(gen()));
}

// A finite float of random sign and significand, 2^exponent ≤ |x| < 2^(exponent+1).
float float_in_binade(std::mt19937_64& gen, int exponent) {
  const auto significand = static_cast<float>(gen() >> 40 | std::uint64_t{1} << 23);  // 24 bits
  const float x = std::ldexp(significand, exponent - 23);
  return (gen() & 1U) != 0 ? -x : x;
}

int uniform(std::mt19937_64& gen, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(gen);
}

// Any bit patterns: every class of value, and every pairing of them.
std::vector<Inputs> any_bits(std::mt19937_64& gen) {
  std::vector<Inputs> v(kSweepCases);
  for (Inputs& in : v) in = {any_float(gen), any_float(gen), any_float(gen)};
  return v;
}

// c within a few units of −a·b rounded: heavy cancellation, exact zeros
// (signed), tiny and subnormal residuals.
std::vector<Inputs> near_cancellation(std::mt19937_64& gen) {
  std::vector<Inputs> v(kSweepCases);
  for (Inputs& in : v) {
    in.a = float_in_binade(gen, uniform(gen, -80, 60));
    in.b = float_in_binade(gen, uniform(gen, -80, 60));
    float c = -static_cast<float>(static_cast<double>(in.a) * static_cast<double>(in.b));
    for (int steps = uniform(gen, -3, 3); steps != 0; steps += steps > 0 ? -1 : 1) {
      c = std::nextafter(c, steps > 0 ? kInf : -kInf);
    }
    in.c = c;
  }
  return v;
}

// Sums less than half a binary64 unit to either side of the midpoint between
// c and a neighbour: a·b = ±(half a unit of c) · (1 + r·2⁻⁴⁷), 0 < |r| < 2¹⁸,
// from significands whose product is 2⁴⁷ + r. Most round to the midpoint in
// binary64, and about half of those then to the wrong side of it.
std::vector<Inputs> midpoint_traps(std::mt19937_64& gen) {
  std::vector<Inputs> v(kSweepCases);
  for (Inputs& in : v) {
    std::int64_t a_int = 0;
    std::int64_t b_int = 0;
    for (std::int64_t r = 0; r == 0 || r <= -(1 << 18) || r >= (1 << 18);
         r = a_int * b_int - (std::int64_t{1} << 47)) {
      a_int = std::int64_t{1} << 23 | static_cast<std::int64_t>(gen() >> 41);
      b_int = ((std::int64_t{1} << 48) / a_int + 1) / 2;
    }
    const int c_exponent = uniform(gen, -140, 127);
    in.c = float_in_binade(gen, c_exponent);
    // Half a unit of c is 2^(e − 24), e ≥ −126; a_int · b_int ≈ 2⁴⁷.
    const int product_exponent = std::max(c_exponent, -126) - 24 - 47;
    const int a_exponent = uniform(gen, product_exponent / 2 - 20, product_exponent / 2 + 20);
    in.a = std::ldexp(static_cast<float>(a_int), a_exponent);
    in.b = std::ldexp(static_cast<float>(b_int), product_exponent - a_exponent);
    if ((gen() & 1U) != 0) in.a = -in.a;
  }
  return v;
}

// Products and sums at the ends of the range: overflow, the threshold, the
// subnormal results.
std::vector<Inputs> range_ends(std::mt19937_64& gen) {
  std::vector<Inputs> v(kSweepCases);
  for (Inputs& in : v) {
    const bool high = (gen() & 1U) != 0;
    const int product_exponent = high ? uniform(gen, 124, 129) : uniform(gen, -155, -120);
    const int a_exponent =
        uniform(gen, std::max(product_exponent - 126, -149), std::min(product_exponent + 149, 127));
    in.a = float_in_binade(gen, a_exponent);
    in.b = float_in_binade(gen, product_exponent - a_exponent);
    in.c = float_in_binade(gen, product_exponent + uniform(gen, -30, 2));
  }
  return v;
}

// Ordinary values a moderate shift apart.
std::vector<Inputs> ordinary(std::mt19937_64& gen) {
  std::vector<Inputs> v(kSweepCases);
  for (Inputs& in : v) {
    in = {float_in_binade(gen, uniform(gen, -30, 30)), float_in_binade(gen, uniform(gen, -30, 30)),
          float_in_binade(gen, uniform(gen, -60, 60))};
  }
  return v;
}

struct Sweep {
  const char* name;
  std::vector<Inputs> (*generate)(std::mt19937_64&);
};

void PrintTo(const Sweep& s, std::ostream* os) { *os << s.name; }

class FmaEmulationSweep : public ::testing::TestWithParam<Sweep> {};

TEST_P(FmaEmulationSweep, MatchesStdFmaInBothForms) {
  std::mt19937_64 gen(20261218);
  const std::vector<Inputs> cases = GetParam().generate(gen);
  expect_scalar_form_on_all(cases);
  expect_vector_form_on_all(cases);
}

INSTANTIATE_TEST_SUITE_P(Inputs, FmaEmulationSweep,
                         ::testing::Values(Sweep{"any_bits", any_bits},
                                           Sweep{"near_cancellation", near_cancellation},
                                           Sweep{"midpoint_traps", midpoint_traps},
                                           Sweep{"range_ends", range_ends},
                                           Sweep{"ordinary", ordinary}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The trap generator makes traps: rounding twice gets a good share wrong.
TEST(FmaEmulation, MidpointTrapGeneratorDefeatsRoundingTwice) {
  std::mt19937_64 gen(20261218);
  const std::vector<Inputs> cases = midpoint_traps(gen);
  std::size_t wrong = 0;
  for (const Inputs& in : cases) {
    if (!matches_fma(in, rounded_twice(in))) ++wrong;
  }
  EXPECT_GT(wrong, cases.size() / 4);
}

}  // namespace
}  // namespace matbench::gemm
