// Run-time CPU facts: the instruction set decisions and cache sizes from raw
// CPUID, XCR0 and sysconf values, and the live answers on this machine
// against what Linux and glibc report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <ios>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernels/gemm/engine/cpu_features.hpp"

namespace matbench::gemm {
namespace {

// The test name of a table case.
const auto case_name = [](const auto& param_info) { return std::string(param_info.param.name); };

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
        // AMD EPYC Zen 3 (Milan) under KVM.
        IsaCase{"zen3", {0xFFFA3203U, 0x219C07ABU, 0x207U}, true, false},
        // AMD EPYC Zen 4 (Genoa) under KVM.
        IsaCase{"zen4", {0xFFFA3203U, 0xF1BF07ABU, 0xE7U}, true, true},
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
    case_name);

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

// glibc's copy of the feature words, taken at start-up, serves in place of
// CPUID: the same decisions and caches either way.
TEST(LiveDetection, StartUpWordsAgreeWithCpuid) {
  const std::optional<FeatureWords> words = start_up_feature_words();
  if (!words) GTEST_SKIP() << "the C library keeps no copy of the CPUID words";
  const CpuidFindings with_words = read_cpuid(hardware_cpuid, words);
  const CpuidFindings from_cpuid = read_cpuid(hardware_cpuid, std::nullopt);
  constexpr std::uint32_t kLeaf1Used = (1U << 12) | (1U << 27) | (1U << 28);  // FMA, OSXSAVE, AVX
  constexpr std::uint32_t kLeaf7Used = (1U << 5) | (1U << 16);                // AVX2, AVX512F
  EXPECT_EQ(with_words.bits.leaf1_ecx & kLeaf1Used, from_cpuid.bits.leaf1_ecx & kLeaf1Used);
  EXPECT_EQ(with_words.bits.leaf7_ebx & kLeaf7Used, from_cpuid.bits.leaf7_ebx & kLeaf7Used);
  EXPECT_EQ(with_words.caches, from_cpuid.caches);
}

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;
constexpr std::int64_t kGiB = 1024 * kMiB;

constexpr std::uint32_t kTopoext = 1U << 22;

struct LeafCase {
  const char* name;
  const char* vendor;
  std::uint32_t max_leaf;
  std::uint32_t max_extended_leaf;
  std::uint32_t extended_features_ecx;
  std::uint32_t leaf;
};

void PrintTo(const LeafCase& c, std::ostream* os) { *os << c.name; }

class CacheLeafChoice : public ::testing::TestWithParam<LeafCase> {};

TEST_P(CacheLeafChoice, ByVendorAndWhatTheCpuHas) {
  const LeafCase& c = GetParam();
  EXPECT_EQ(cache_leaf(c.vendor, c.max_leaf, c.max_extended_leaf, c.extended_features_ecx), c.leaf);
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, CacheLeafChoice,
    ::testing::Values(
        LeafCase{"intel", "GenuineIntel", 0x20, 0x80000008U, 0x121U, 4},
        // Bit 22 is reserved on Intel and means nothing there.
        LeafCase{"intel_with_bit_22", "GenuineIntel", 0x20, 0x80000008U, kTopoext, 4},
        LeafCase{"intel_without_leaf_4", "GenuineIntel", 3, 0x80000008U, 0, 0},
        // AMD EPYC Zen 3 (Milan) under KVM.
        LeafCase{"amd_zen3", "AuthenticAMD", 0x10, 0x80000022U, 0x4003F3U, 0x8000001DU},
        LeafCase{"amd_without_topoext", "AuthenticAMD", 0x10, 0x80000022U, 0x3F3U, 0},
        LeafCase{"amd_without_extended_leaf", "AuthenticAMD", 0x10, 0x8000001CU, kTopoext, 0},
        LeafCase{"hygon", "HygonGenuine", 0xD, 0x8000001FU, kTopoext, 0x8000001DU},
        LeafCase{"other_vendor", "CentaurHauls", 0x20, 0x80000008U, kTopoext, 0},
        LeafCase{"no_vendor", "", 0, 0, 0, 0}),
    case_name);

}  // namespace

// Readable failures for the value tables (found by argument-dependent lookup).
void PrintTo(const CpuidBits& b, std::ostream* os) {
  *os << std::hex << "{leaf1_ecx 0x" << b.leaf1_ecx << ", leaf7_ebx 0x" << b.leaf7_ebx
      << ", xcr0 0x" << b.xcr0 << "}" << std::dec;
}

void PrintTo(const CacheSizes& c, std::ostream* os) {
  *os << "{l1d " << c.l1d << ", l2 " << c.l2 << ", l3 " << c.l3 << ", l1d_ways " << c.l1d_ways
      << ", l2_ways " << c.l2_ways << "}";
}

namespace {

const CacheSizes kZen3Caches = {32 * kKiB, 512 * kKiB, 32 * kMiB, 8, 8};

// Subleaves of CPUID 0x8000001D on a Zen 3 under KVM: L1d, L1i, L2, L3 shared
// by 15 threads, end of list.
const std::vector<CpuidRegs> kZen3Subleaves = {{0x00000121U, 0x01C0003FU, 0x0000003FU, 0},
                                               {0x00000122U, 0x01C0003FU, 0x0000003FU, 0},
                                               {0x00000143U, 0x01C0003FU, 0x000003FFU, 2},
                                               {0x00038163U, 0x03C0003FU, 0x00007FFFU, 1},
                                               {0, 0, 0, 0}};

const CacheSizes kZen4Caches = {32 * kKiB, 1 * kMiB, 32 * kMiB, 8, 8};

// The same on a Zen 4 under KVM: L1d, L1i, 1 MiB L2, L3 shared by 16 threads,
// end of list.
const std::vector<CpuidRegs> kZen4Subleaves = {{0x00000121U, 0x01C0003FU, 0x0000003FU, 0},
                                               {0x00000122U, 0x01C0003FU, 0x0000003FU, 0},
                                               {0x00000143U, 0x01C0003FU, 0x000007FFU, 2},
                                               {0x0003C163U, 0x03C0003FU, 0x00007FFFU, 1},
                                               {0, 0, 0, 0}};

const CpuidRegs kNull = {0, 0, 0, 0};

// CPUID 4 of a Sapphire Rapids Xeon: 48 KiB 12-way L1d, 32 KiB L1i, 2 MiB
// 16-way L2, 105 MiB 15-way L3 (114688 sets), end of list.
const std::vector<CpuidRegs> kSapphireRapidsSubleaves = {{0xFC004121U, 0x02C0003FU, 0x0000003FU, 0},
                                                         {0xFC004122U, 0x01C0003FU, 0x0000003FU, 0},
                                                         {0xFC004143U, 0x03C0003FU, 0x000007FFU, 0},
                                                         {0xFC3FC163U, 0x0380003FU, 0x0001BFFFU, 4},
                                                         kNull};
const CacheSizes kSapphireRapidsCaches = {48 * kKiB, 2 * kMiB, 105 * kMiB, 12, 16};

struct ParseCase {
  const char* name;
  std::vector<CpuidRegs> subleaves;
  CacheSizes expected;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class CpuidCacheParser : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CpuidCacheParser, GivesSizesAndWaysOfDataAndUnifiedCaches) {
  EXPECT_EQ(caches_from_cpuid(GetParam().subleaves), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cpus, CpuidCacheParser,
    ::testing::Values(
        ParseCase{"sapphire_rapids", kSapphireRapidsSubleaves, kSapphireRapidsCaches},
        ParseCase{"zen3", kZen3Subleaves, kZen3Caches},
        ParseCase{"zen4", kZen4Subleaves, kZen4Caches},
        // An Atom with 24 KiB 6-way L1d and a 4 MiB 16-way L2 shared by four
        // cores, and no L3.
        ParseCase{"atom_without_l3",
                  {{0x00000121U, 0x0140003FU, 0x0000003FU, 0},
                   {0x00000122U, 0x01C0003FU, 0x0000003FU, 0},
                   {0x0000C143U, 0x03C0003FU, 0x00000FFFU, 0},
                   kNull},
                  {24 * kKiB, 4 * kMiB, 0, 6, 16}},
        // A Haswell with eDRAM: the 128 MiB L4 is not the L3.
        ParseCase{"haswell_with_l4",
                  {{0x00004121U, 0x01C0003FU, 0x0000003FU, 0},
                   {0x00004122U, 0x01C0003FU, 0x0000003FU, 0},
                   {0x00004143U, 0x01C0003FU, 0x000001FFU, 0},
                   {0x0003C163U, 0x02C0003FU, 0x00001FFFU, 6},
                   {0x0003C183U, 0x03C0003FU, 0x0001FFFFU, 0},
                   kNull},
                  {32 * kKiB, 256 * kKiB, 6 * kMiB, 8, 8}},
        // 8 ways · 2 partitions · 64 B · 32 sets, and 8 ways · 128 B · 512 sets.
        ParseCase{"partitions_and_long_lines",
                  {{0x121U, 0x01C0103FU, 0x1FU, 0}, {0x143U, 0x01C0007FU, 0x1FFU, 0}, kNull},
                  {32 * kKiB, 512 * kKiB, 0, 8, 8}},
        ParseCase{"l1d_not_listed",
                  {kZen3Subleaves[1], kZen3Subleaves[2], kZen3Subleaves[3], kNull},
                  {kCacheUnknown, 512 * kKiB, 32 * kMiB, kCacheUnknown, 8}},
        // What follows the end of the list is not read.
        ParseCase{"stops_at_end_of_list",
                  {kZen3Subleaves[0], kZen3Subleaves[2], kNull, kZen3Subleaves[3]},
                  {32 * kKiB, 512 * kKiB, 0, 8, 8}},
        ParseCase{"instruction_cache_only", {kZen3Subleaves[1], kNull}, kUnknownCaches},
        // Types 0x1F and levels 7 are reserved.
        ParseCase{
            "reserved_type", {{0xFFFFFFFFU, 0xFFFFFFFFU, 0xFFFFFFFFU, 0}, kNull}, kUnknownCaches},
        ParseCase{"all_zero", {kNull, kNull, kNull}, kUnknownCaches},
        ParseCase{"empty", {}, kUnknownCaches}),
    case_name);

struct ClampCase {
  const char* name;
  CacheSizes raw;
  CacheSizes expected;
};

void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.name; }

class CacheClamp : public ::testing::TestWithParam<ClampCase> {};

TEST_P(CacheClamp, KeepsSaneValuesAndBoundsTheRest) {
  EXPECT_EQ(clamp_caches(GetParam().raw), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CacheClamp,
    ::testing::Values(ClampCase{"sapphire_rapids",
                                {48 * kKiB, 2 * kMiB, 105 * kMiB, 12, 16},
                                {48 * kKiB, 2 * kMiB, 105 * kMiB, 12, 16}},
                      ClampCase{"lower_bounds",
                                {16 * kKiB, 128 * kKiB, 1 * kMiB, 2, 2},
                                {16 * kKiB, 128 * kKiB, 1 * kMiB, 2, 2}},
                      ClampCase{"upper_bounds",
                                {128 * kKiB, 8 * kMiB, 512 * kMiB, 32, 32},
                                {128 * kKiB, 8 * kMiB, 512 * kMiB, 32, 32}},
                      ClampCase{"unknown_gives_defaults", kUnknownCaches, CacheSizes{}},
                      // Zero sizes and ways are unknown too, but a zero L3 is no L3.
                      ClampCase{"zeros", {0, 0, 0, 0, 0}, {32 * kKiB, 512 * kKiB, 0, 8, 8}},
                      ClampCase{"too_small",
                                {4 * kKiB, 64 * kKiB, 256 * kKiB, 1, 1},
                                {16 * kKiB, 128 * kKiB, 1 * kMiB, 2, 2}},
                      ClampCase{"too_large",
                                {1 * kMiB, 64 * kMiB, 4 * kGiB, 255, 1024},
                                {128 * kKiB, 8 * kMiB, 512 * kMiB, 32, 32}},
                      ClampCase{"l2_raised_to_twice_l1d",
                                {96 * kKiB, 128 * kKiB, 8 * kMiB, 8, 8},
                                {96 * kKiB, 192 * kKiB, 8 * kMiB, 8, 8}},
                      ClampCase{"l2_raised_to_twice_clamped_l1d",
                                {1 * kMiB, 128 * kKiB, 8 * kMiB, 8, 8},
                                {128 * kKiB, 256 * kKiB, 8 * kMiB, 8, 8}}),
    case_name);

// From raw registers to the sizes the engine uses: CPUID first, sysconf for
// what it leaves unknown, defaults for the rest.
struct ResolveCase {
  const char* name;
  std::vector<CpuidRegs> subleaves;
  CacheSizes from_sysconf;
  CacheSizes expected;
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class CacheResolution : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(CacheResolution, PrefersCpuidThenSysconfThenDefaults) {
  const ResolveCase& c = GetParam();
  EXPECT_EQ(resolve_caches(caches_from_cpuid(c.subleaves), c.from_sysconf), c.expected);
}

// glibc's figures on that Zen 3, whose L3 is the whole package's.
const CacheSizes kZen3Sysconf = {32 * kKiB, 512 * kKiB, 256 * kMiB, 8, 8};

INSTANTIATE_TEST_SUITE_P(
    Machines, CacheResolution,
    ::testing::Values(ResolveCase{"cpuid_over_sysconf", kZen3Subleaves, kZen3Sysconf, kZen3Caches},
                      ResolveCase{"cpuid_alone", kZen3Subleaves, kUnknownCaches, kZen3Caches},
                      ResolveCase{"no_l3_by_cpuid_over_sysconf",
                                  {kZen3Subleaves[0], kZen3Subleaves[2], kNull},
                                  kZen3Sysconf,
                                  {32 * kKiB, 512 * kKiB, 0, 8, 8}},
                      ResolveCase{"sysconf_for_what_cpuid_lacks",
                                  {kZen3Subleaves[2], kZen3Subleaves[3], kNull},
                                  {48 * kKiB, 2 * kMiB, 64 * kMiB, 12, 16},
                                  {48 * kKiB, 512 * kKiB, 32 * kMiB, 12, 8}},
                      // Virtual machines: a cache leaf of zeros, ...
                      ResolveCase{"vm_zero_leaf", {kNull}, kZen3Sysconf, kZen3Sysconf},
                      ResolveCase{"vm_zero_leaf_no_sysconf", {kNull}, kUnknownCaches, CacheSizes{}},
                      ResolveCase{"vm_zero_leaf_odd_sysconf",
                                  {kNull},
                                  {1 * kKiB, 16 * kMiB, 2 * kGiB, 1, 64},
                                  {16 * kKiB, 8 * kMiB, 512 * kMiB, 2, 32}},
                      // ... entries of one-byte caches (all fields zero), ...
                      ResolveCase{"vm_unit_fields",
                                  {{0x121U, 0, 0, 0}, {0x143U, 0, 0, 0}, {0x163U, 0, 0, 0}, kNull},
                                  kZen3Sysconf,
                                  {16 * kKiB, 128 * kKiB, 1 * kMiB, 2, 2}},
                      // ... and entries whose size overflows 64 bits (2^10 · 2^10 · 2^12 · 2^32).
                      ResolveCase{"vm_all_ones",
                                  {{0x121U, 0xFFFFFFFFU, 0xFFFFFFFFU, 0},
                                   {0x143U, 0xFFFFFFFFU, 0xFFFFFFFFU, 0},
                                   {0x163U, 0xFFFFFFFFU, 0xFFFFFFFFU, 0},
                                   kNull},
                                  kZen3Sysconf,
                                  {128 * kKiB, 8 * kMiB, 512 * kMiB, 32, 32}}),
    case_name);

// The C library is asked only for what CPUID left unknown, so that its cost
// (CPUID loops of its own in some glibc versions) is paid only then.
struct FallbackCase {
  const char* name;
  CacheSizes from_cpuid;
  std::vector<CacheQuery> asked;
  CacheSizes expected;
};

void PrintTo(const FallbackCase& c, std::ostream* os) { *os << c.name; }

// What the C library answers in these cases, in CacheQuery's order: a 48 KiB
// 12-way L1d, a 2 MiB 16-way L2 and a 64 MiB L3.
std::int64_t library_answer(CacheQuery query) {
  constexpr std::array<std::int64_t, 5> kAnswers = {48 * kKiB, 2 * kMiB, 64 * kMiB, 12, 16};
  return kAnswers.at(static_cast<std::size_t>(query));
}

class CacheFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(CacheFallback, AsksOnlyForWhatCpuidLeftUnknown) {
  std::vector<CacheQuery> asked;
  const CacheSizes answers = fallback_caches(GetParam().from_cpuid, [&asked](CacheQuery query) {
    asked.push_back(query);
    return library_answer(query);
  });
  EXPECT_EQ(asked, GetParam().asked);
  EXPECT_EQ(answers, GetParam().expected);
}

constexpr std::int64_t kUnknown = kCacheUnknown;
constexpr int kUnknownWays = kCacheUnknown;

INSTANTIATE_TEST_SUITE_P(
    Values, CacheFallback,
    ::testing::Values(
        FallbackCase{"cpuid_gave_everything", kZen4Caches, {}, kUnknownCaches},
        // An L3 of 0 is none, not unknown.
        FallbackCase{"cpuid_found_no_l3", {32 * kKiB, 1 * kMiB, 0, 8, 8}, {}, kUnknownCaches},
        FallbackCase{"cpuid_gave_nothing",
                     kUnknownCaches,
                     {CacheQuery::l1d, CacheQuery::l2, CacheQuery::l3, CacheQuery::l1d_ways,
                      CacheQuery::l2_ways},
                     {48 * kKiB, 2 * kMiB, 64 * kMiB, 12, 16}},
        FallbackCase{"zero_sizes_and_ways",
                     {0, 0, 0, 0, 0},
                     {CacheQuery::l1d, CacheQuery::l2, CacheQuery::l1d_ways, CacheQuery::l2_ways},
                     {48 * kKiB, 2 * kMiB, kUnknown, 12, 16}},
        FallbackCase{"l1d_not_listed",
                     {kUnknown, 512 * kKiB, 32 * kMiB, kUnknownWays, 8},
                     {CacheQuery::l1d, CacheQuery::l1d_ways},
                     {48 * kKiB, kUnknown, kUnknown, 12, kUnknownWays}},
        FallbackCase{"l3_unknown",
                     {32 * kKiB, 1 * kMiB, kUnknown, 8, 8},
                     {CacheQuery::l3},
                     {kUnknown, kUnknown, 64 * kMiB, kUnknownWays, kUnknownWays}}),
    case_name);

// Ways are ints: a value out of range neither overflows nor passes for known.
TEST(CacheFallback, BoundsTheWaysTheLibraryReports) {
  const CacheSizes huge =
      fallback_caches(kUnknownCaches, [](CacheQuery) { return std::int64_t{1} << 40; });
  EXPECT_EQ(huge.l1d_ways, 1024);
  EXPECT_EQ(huge.l2_ways, 1024);
  const CacheSizes negative =
      fallback_caches(kUnknownCaches, [](CacheQuery) { return -(std::int64_t{1} << 40); });
  EXPECT_EQ(negative.l1d_ways, kCacheUnknown);
  EXPECT_EQ(negative.l2_ways, kCacheUnknown);
}

// One answer of a recorded CPU; every other leaf and subleaf reads as zeros.
struct CpuidAnswer {
  std::uint32_t leaf;
  std::uint32_t subleaf;
  CpuidRegs regs;
};

using RecordedCpu = std::vector<CpuidAnswer>;

// CPUID 0: the highest basic leaf and the 12 characters of the vendor.
CpuidAnswer vendor_leaf(std::uint32_t max_leaf, std::string_view vendor) {
  CpuidRegs regs{.eax = max_leaf};
  std::memcpy(&regs.ebx, vendor.data(), 4);
  std::memcpy(&regs.edx, vendor.data() + 4, 4);
  std::memcpy(&regs.ecx, vendor.data() + 8, 4);
  return {0, 0, regs};
}

// cpu with its answers to the leaves and subleaves of `changes` replaced
// (or added).
RecordedCpu changed(RecordedCpu cpu, const std::vector<CpuidAnswer>& changes) {
  for (const CpuidAnswer& change : changes) {
    const auto same = [&change](const CpuidAnswer& a) {
      return a.leaf == change.leaf && a.subleaf == change.subleaf;
    };
    std::erase_if(cpu, same);
    cpu.push_back(change);
  }
  return cpu;
}

// The answers of a cache leaf, subleaf 0 first.
RecordedCpu cache_answers(std::uint32_t leaf, const std::vector<CpuidRegs>& subleaves) {
  RecordedCpu answers;
  for (std::size_t i = 0; i < subleaves.size(); ++i) {
    answers.push_back({leaf, static_cast<std::uint32_t>(i), subleaves[i]});
  }
  return answers;
}

constexpr std::uint32_t kAmdCacheLeaf = 0x8000001DU;
constexpr std::uint32_t kZen4Leaf1Ecx = 0xFFFA3203U;
constexpr std::uint32_t kZen4Leaf7Ebx = 0xF1BF07ABU;
constexpr std::uint32_t kZen4ExtendedEcx = 0x004003F3U;

// A Zen 4 under KVM.
const RecordedCpu kZen4 = changed(cache_answers(kAmdCacheLeaf, kZen4Subleaves),
                                  {vendor_leaf(0x1C, "AuthenticAMD"),
                                   {1, 0, {0x00A10F11U, 0, kZen4Leaf1Ecx, 0}},
                                   {7, 0, {0, kZen4Leaf7Ebx, 0, 0}},
                                   {0x80000000U, 0, {0x80000021U, 0, 0, 0}},
                                   {0x80000001U, 0, {0, 0, kZen4ExtendedEcx, 0}}});

// An Intel server: Skylake-SP feature bits, Sapphire Rapids caches.
const RecordedCpu kIntel = changed(cache_answers(4, kSapphireRapidsSubleaves),
                                   {vendor_leaf(0x20, "GenuineIntel"),
                                    {1, 0, {0x000806F8U, 0, kSkylakeLeaf1Ecx, 0}},
                                    {7, 0, {0, kSkylakeLeaf7Ebx, 0, 0}},
                                    {0x80000000U, 0, {0x80000008U, 0, 0, 0}},
                                    {0x80000001U, 0, {0, 0, 0x121U, 0}}});

using Question = std::pair<std::uint32_t, std::uint32_t>;  // leaf, subleaf

// Subleaf 0 of each of `leaves`, then subleaves 0 to count - 1 of cache_leaf.
std::vector<Question> questions(std::initializer_list<std::uint32_t> leaves,
                                std::uint32_t cache_leaf = 0, std::uint32_t count = 0) {
  std::vector<Question> asked;
  for (const std::uint32_t leaf : leaves) asked.emplace_back(leaf, 0);
  for (std::uint32_t subleaf = 0; subleaf < count; ++subleaf) {
    asked.emplace_back(cache_leaf, subleaf);
  }
  return asked;
}

struct PassCase {
  const char* name;
  RecordedCpu cpu;
  std::optional<FeatureWords> words;
  std::vector<Question> asked;
  CpuidBits bits;
  CacheSizes caches;
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class CpuidPass : public ::testing::TestWithParam<PassCase> {};

// What the recorded CPU answers to one CPUID: zeros for a leaf it lacks.
CpuidRegs answer(const RecordedCpu& cpu, std::uint32_t leaf, std::uint32_t subleaf) {
  for (const CpuidAnswer& a : cpu) {
    if (a.leaf == leaf && a.subleaf == subleaf) return a.regs;
  }
  return CpuidRegs{};
}

// Every CPUID costs a trap under a hypervisor, and a leaf beyond the CPU's
// range answers with another leaf's data on Intel.
TEST_P(CpuidPass, AsksOnlyTheLeavesItNeedsOnce) {
  const PassCase& c = GetParam();
  std::vector<Question> asked;
  const CpuidSource recorded = [&c, &asked](std::uint32_t leaf, std::uint32_t subleaf) {
    asked.emplace_back(leaf, subleaf);
    return answer(c.cpu, leaf, subleaf);
  };
  const CpuidFindings found = read_cpuid(recorded, c.words);
  EXPECT_EQ(asked, c.asked);
  EXPECT_EQ(found.bits, c.bits);
  EXPECT_EQ(found.caches, c.caches);
}

// The core's traits come with the pass, from the vendor: Intel's AVX-512
// cores start two 512-bit FMAs a cycle, Zen 4 and any other vendor's one.
TEST(CoreTraits, FollowTheVendor) {
  const auto answering = [](const RecordedCpu& cpu) -> CpuidSource {
    return [&cpu](std::uint32_t leaf, std::uint32_t subleaf) { return answer(cpu, leaf, subleaf); };
  };
  EXPECT_EQ(read_cpuid(answering(kZen4), std::nullopt).core.zmm_fmas_per_cycle, 1);
  EXPECT_EQ(read_cpuid(answering(kIntel), std::nullopt).core.zmm_fmas_per_cycle, 2);
  EXPECT_EQ(core_traits("HygonGenuine").zmm_fmas_per_cycle, 1);
  EXPECT_EQ(core_traits("CentaurHauls").zmm_fmas_per_cycle, 1);
}

constexpr CpuidBits kZen4Bits = {kZen4Leaf1Ecx, kZen4Leaf7Ebx, 0};
constexpr CpuidBits kIntelBits = {kSkylakeLeaf1Ecx, kSkylakeLeaf7Ebx, 0};
constexpr FeatureWords kZen4Words = {kZen4Leaf1Ecx, kZen4Leaf7Ebx, kZen4ExtendedEcx};
const std::vector<Question> kZen4Features = questions({0, 1, 7, 0x80000000U, 0x80000001U});

// A VM whose cache list never ends: every subleaf an L1d.
RecordedCpu endless_cache_list() {
  RecordedCpu cpu = kIntel;
  for (std::uint32_t subleaf = 0; subleaf < 64; ++subleaf) {
    cpu = changed(cpu, {{4, subleaf, kSapphireRapidsSubleaves[0]}});
  }
  return cpu;
}

INSTANTIATE_TEST_SUITE_P(
    Cpus, CpuidPass,
    ::testing::Values(
        // Up to the L3, not the end of the list after it.
        PassCase{"zen4", kZen4, std::nullopt,
                 questions({0, 1, 7, 0x80000000U, 0x80000001U}, kAmdCacheLeaf, 4), kZen4Bits,
                 kZen4Caches},
        PassCase{"zen4_with_start_up_words", kZen4, kZen4Words,
                 questions({0, 0x80000000U}, kAmdCacheLeaf, 4), kZen4Bits, kZen4Caches},
        // The words given are used, not read again: here they lack AVX-512F
        // and TOPOEXT, so there is no cache leaf.
        PassCase{"start_up_words_are_used",
                 kZen4,
                 FeatureWords{kZen4Leaf1Ecx, 0, kZen4ExtendedEcx & ~kTopoext},
                 questions({0, 0x80000000U}),
                 {kZen4Leaf1Ecx, 0, 0},
                 kUnknownCaches},
        // No extended leaves on Intel.
        PassCase{"intel", kIntel, std::nullopt, questions({0, 1, 7}, 4, 4), kIntelBits,
                 kSapphireRapidsCaches},
        PassCase{"intel_with_start_up_words", kIntel,
                 FeatureWords{kSkylakeLeaf1Ecx, kSkylakeLeaf7Ebx, 0x121U}, questions({0}, 4, 4),
                 kIntelBits, kSapphireRapidsCaches},
        // Without an L3, on to the end of the list.
        PassCase{"intel_without_l3",
                 changed(kIntel, {{4, 3, kNull}}),
                 std::nullopt,
                 questions({0, 1, 7}, 4, 4),
                 kIntelBits,
                 {48 * kKiB, 2 * kMiB, 0, 12, 16}},
        PassCase{"intel_without_leaf_7",
                 changed(kIntel, {vendor_leaf(5, "GenuineIntel")}),
                 std::nullopt,
                 questions({0, 1}, 4, 4),
                 {kSkylakeLeaf1Ecx, 0, 0},
                 kSapphireRapidsCaches},
        PassCase{"intel_without_leaf_4",
                 changed(kIntel, {vendor_leaf(3, "GenuineIntel")}),
                 std::nullopt,
                 questions({0, 1}),
                 {kSkylakeLeaf1Ecx, 0, 0},
                 kUnknownCaches},
        PassCase{"no_basic_leaves", changed(kIntel, {vendor_leaf(0, "GenuineIntel")}), std::nullopt,
                 questions({0}), CpuidBits{}, kUnknownCaches},
        PassCase{"amd_without_topoext",
                 changed(kZen4, {{0x80000001U, 0, {0, 0, kZen4ExtendedEcx & ~kTopoext, 0}}}),
                 std::nullopt, kZen4Features, kZen4Bits, kUnknownCaches},
        PassCase{"amd_without_cache_leaf",
                 changed(kZen4, {{0x80000000U, 0, {0x8000001CU, 0, 0, 0}}}), std::nullopt,
                 kZen4Features, kZen4Bits, kUnknownCaches},
        PassCase{"amd_without_extended_features",
                 changed(kZen4, {{0x80000000U, 0, {0x80000000U, 0, 0, 0}}}), std::nullopt,
                 questions({0, 1, 7, 0x80000000U}), kZen4Bits, kUnknownCaches},
        PassCase{"other_vendor", changed(kZen4, {vendor_leaf(0x1C, "CentaurHauls")}), std::nullopt,
                 questions({0, 1, 7}), kZen4Bits, kUnknownCaches},
        PassCase{"endless_cache_list",
                 endless_cache_list(),
                 std::nullopt,
                 questions({0, 1, 7}, 4, 16),
                 kIntelBits,
                 {48 * kKiB, kUnknown, 0, 12, kUnknownWays}}),
    case_name);

// sysconf's value, or nothing when glibc does not know it.
std::optional<std::int64_t> sysconf_value(int name) {
  const long value = sysconf(name);
  if (value <= 0) return std::nullopt;
  return value;
}

// The size of cpu0's level-3 data or unified cache as the kernel lists it in
// sysfs ("32768K"), or nothing.
std::optional<std::int64_t> sysfs_l3_size() {
  for (int index = 0; index < 16; ++index) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index);
    std::ifstream level_file(dir + "/level");
    std::ifstream type_file(dir + "/type");
    std::ifstream size_file(dir + "/size");
    int level = 0;
    std::string type;
    std::int64_t size = 0;
    std::string unit;
    if (!(level_file >> level) || !(type_file >> type) || !(size_file >> size)) break;
    size_file >> unit;
    if (level != 3 || type == "Instruction") continue;
    if (unit == "K") return size * kKiB;
    if (unit == "M") return size * kMiB;
    return size;
  }
  return std::nullopt;
}

TEST(LiveCaches, AreWithinTheClampRanges) {
  const CacheSizes& caches = cpu_caches();
  EXPECT_GE(caches.l1d, 16 * kKiB);
  EXPECT_LE(caches.l1d, 128 * kKiB);
  EXPECT_GE(caches.l2, 128 * kKiB);
  EXPECT_LE(caches.l2, 8 * kMiB);
  EXPECT_GE(caches.l2, 2 * caches.l1d);
  if (caches.l3 != 0) {
    EXPECT_GE(caches.l3, 1 * kMiB);
    EXPECT_LE(caches.l3, 512 * kMiB);
  }
  EXPECT_GE(caches.l1d_ways, 2);
  EXPECT_LE(caches.l1d_ways, 32);
  EXPECT_GE(caches.l2_ways, 2);
  EXPECT_LE(caches.l2_ways, 32);
  EXPECT_EQ(&cpu_caches(), &caches) << "detected once";
}

// The per-core caches as glibc reports them, through the same clamp.
TEST(LiveCaches, AgreeWithSysconf) {
  CacheSizes from_sysconf = kUnknownCaches;
  const auto l1d = sysconf_value(_SC_LEVEL1_DCACHE_SIZE);
  const auto l2 = sysconf_value(_SC_LEVEL2_CACHE_SIZE);
  const auto l1d_ways = sysconf_value(_SC_LEVEL1_DCACHE_ASSOC);
  const auto l2_ways = sysconf_value(_SC_LEVEL2_CACHE_ASSOC);
  if (!l1d && !l2 && !l1d_ways && !l2_ways) GTEST_SKIP() << "sysconf reports no caches";
  from_sysconf.l1d = l1d.value_or(kCacheUnknown);
  from_sysconf.l2 = l2.value_or(kCacheUnknown);
  from_sysconf.l1d_ways = static_cast<int>(l1d_ways.value_or(kCacheUnknown));
  from_sysconf.l2_ways = static_cast<int>(l2_ways.value_or(kCacheUnknown));
  const CacheSizes expected = clamp_caches(from_sysconf);
  const CacheSizes& caches = cpu_caches();
  if (l1d) {
    EXPECT_EQ(caches.l1d, expected.l1d);
  }
  if (l2) {
    EXPECT_EQ(caches.l2, expected.l2);
  }
  if (l1d_ways) {
    EXPECT_EQ(caches.l1d_ways, expected.l1d_ways);
  }
  if (l2_ways) {
    EXPECT_EQ(caches.l2_ways, expected.l2_ways);
  }
}

// The L3 against the kernel's list rather than sysconf: glibc 2.36 takes the L3 on
// AMD from CPUID 0x80000006, which counts the L3 of every CCD in the package,
// not the one this core shares.
TEST(LiveCaches, L3AgreesWithSysfs) {
  const auto l3 = sysfs_l3_size();
  if (!l3) GTEST_SKIP() << "no level-3 cache in /sys/devices/system/cpu/cpu0/cache";
  CacheSizes from_sysfs = kUnknownCaches;
  from_sysfs.l3 = *l3;
  EXPECT_EQ(cpu_caches().l3, clamp_caches(from_sysfs).l3);
}

}  // namespace
}  // namespace matbench::gemm
