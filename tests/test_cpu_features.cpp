// Run-time CPU facts: the instruction set decisions from raw CPUID and XCR0
// values, and the live answers on this machine against what Linux reports.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "kernels/gemm/cpu_features.hpp"

namespace matbench::gemm {
namespace {

// CPUID 1 ECX, CPUID 7.0 EBX and XCR0 of a Skylake-SP server (AVX-512F, AVX2,
// FMA; x87, SSE, AVX, opmask, zmm_hi256, hi16_zmm and PKRU state enabled).
constexpr std::uint32_t kSkylakeLeaf1Ecx = 0x7FFEFBFFU;
constexpr std::uint32_t kSkylakeLeaf7Ebx = 0xD39FFFFBU;
constexpr std::uint64_t kSkylakeXcr0 = 0x2FFU;

struct IsaCase {
  const char* name;
  CpuidBits bits;
  bool avx2_fma;
  bool avx512f;
};

void PrintTo(const IsaCase& c, std::ostream* os) { *os << c.name; }

class IsaDecision : public ::testing::TestWithParam<IsaCase> {};

TEST_P(IsaDecision, NeedsEveryCpuidBitAndOsState) {
  EXPECT_EQ(avx2_fma_usable(GetParam().bits), GetParam().avx2_fma);
  EXPECT_EQ(avx512f_usable(GetParam().bits), GetParam().avx512f);
}

constexpr CpuidBits without_leaf1(std::uint32_t bit) {
  return {kSkylakeLeaf1Ecx & ~bit, kSkylakeLeaf7Ebx, kSkylakeXcr0};
}
constexpr CpuidBits without_leaf7(std::uint32_t bit) {
  return {kSkylakeLeaf1Ecx, kSkylakeLeaf7Ebx & ~bit, kSkylakeXcr0};
}
constexpr CpuidBits without_xcr0(std::uint64_t bit) {
  return {kSkylakeLeaf1Ecx, kSkylakeLeaf7Ebx, kSkylakeXcr0 & ~bit};
}

INSTANTIATE_TEST_SUITE_P(
    Cpus, IsaDecision,
    ::testing::Values(
        IsaCase{"skylake_sp", {kSkylakeLeaf1Ecx, kSkylakeLeaf7Ebx, kSkylakeXcr0}, true, true},
        // Exactly the bits asked for and nothing else.
        IsaCase{"minimal_avx512f", {0x18001000U, 0x00010020U, 0xE6U}, true, true},
        // Further XCR0 state (AMX tiles, bits 17 and 18) changes nothing.
        IsaCase{"with_amx_state", {kSkylakeLeaf1Ecx, kSkylakeLeaf7Ebx, 0x602E7U}, true, true},
        // This machine: AMD EPYC Zen 3 under KVM.
        IsaCase{"zen3", {0xFFFA3203U, 0x219C07ABU, 0x207U}, true, false},
        IsaCase{"no_fma", without_leaf1(1U << 12), false, false},
        IsaCase{"no_osxsave", without_leaf1(1U << 27), false, false},
        IsaCase{"no_avx", without_leaf1(1U << 28), false, false},
        IsaCase{"no_avx2", without_leaf7(1U << 5), false, false},
        IsaCase{"no_avx512f", without_leaf7(1U << 16), true, false},
        IsaCase{"os_without_xmm_state", without_xcr0(1U << 1), false, false},
        IsaCase{"os_without_ymm_state", without_xcr0(1U << 2), false, false},
        IsaCase{"os_without_opmask_state", without_xcr0(1U << 5), true, false},
        IsaCase{"os_without_zmm_hi256_state", without_xcr0(1U << 6), true, false},
        IsaCase{"os_without_hi16_zmm_state", without_xcr0(1U << 7), true, false},
        // An AVX-512 CPU under an OS that saves only the ymm state.
        IsaCase{"os_with_ymm_state_only", {kSkylakeLeaf1Ecx, kSkylakeLeaf7Ebx, 0x7U}, true, false},
        IsaCase{"no_cpuid_leaves", {0, 0, 0}, false, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The flags of the first processor in /proc/cpuinfo, or nothing when there
// is no such file (not Linux, or a sandbox without /proc).
std::optional<std::set<std::string>> proc_cpuinfo_flags() {
  std::ifstream file("/proc/cpuinfo");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 1));
    std::set<std::string> flags;
    for (std::string word; words >> word;) flags.insert(word);
    return flags;
  }
  return std::nullopt;
}

// Linux lists a feature only when both the CPU and the kernel support it, the
// kernel enabling the register state of every feature it lists.
TEST(LiveDetection, AgreesWithProcCpuinfoFlags) {
  const auto flags = proc_cpuinfo_flags();
  if (!flags) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  const bool avx2_fma = flags->contains("avx2") && flags->contains("fma");
  EXPECT_EQ(cpu_has_avx2_fma(), avx2_fma);
  EXPECT_EQ(cpu_has_avx512f(), avx2_fma && flags->contains("avx512f"));
}

}  // namespace
}  // namespace matbench::gemm
