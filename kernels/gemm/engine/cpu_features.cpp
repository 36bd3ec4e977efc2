#include "kernels/gemm/engine/cpu_features.hpp"

#include <cpuid.h>
#include <unistd.h>

#if __has_include(<sys/platform/x86.h>)
// glibc's header is written for C: its inline helpers return _Bool, which g++
// accepts in C++ and clang++ does not. Only its declared function is used.
#if defined(__clang__)
#define _Bool bool  // NOLINT(bugprone-reserved-identifier)
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace matbench::gemm {

namespace {

constexpr std::uint32_t kFma = 1U << 12;      // CPUID 1 ECX
constexpr std::uint32_t kOsxsave = 1U << 27;  // CPUID 1 ECX
constexpr std::uint32_t kAvx = 1U << 28;      // CPUID 1 ECX
constexpr std::uint32_t kAvx2 = 1U << 5;      // CPUID 7.0 EBX
constexpr std::uint32_t kAvx512f = 1U << 16;  // CPUID 7.0 EBX
constexpr std::uint64_t kYmmState = 0x6U;     // XCR0: xmm, ymm
constexpr std::uint64_t kZmmState = 0xE6U;    // XCR0: xmm, ymm, opmask, zmm_hi256, hi16_zmm

// XCR0 via xgetbv, written as asm so that this file needs no target attribute.
// Only valid when OSXSAVE is set; otherwise the instruction faults.
std::uint64_t read_xcr0() {
  std::uint32_t eax = 0;
  std::uint32_t edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

bool all_set(std::uint64_t value, std::uint64_t mask) { return (value & mask) == mask; }

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;

// x86 has 16-48 KiB L1d, 256 KiB-4 MiB L2, L3s to 504 MiB: these only catch what VMs make up.
constexpr std::int64_t kMinL1d = 16 * kKiB;
constexpr std::int64_t kMaxL1d = 128 * kKiB;
constexpr std::int64_t kMinL2 = 128 * kKiB;
constexpr std::int64_t kMaxL2 = 8 * kMiB;
constexpr std::int64_t kMinL3 = 1 * kMiB;  // when there is one at all
constexpr std::int64_t kMaxL3 = 512 * kMiB;
// Real L1d and L2 caches have 4 to 24 ways; the blocking rules need at least 2.
constexpr int kMinWays = 2;
constexpr int kMaxWays = 32;

// Larger cache sizes than this are garbage; capping them keeps the product
// of four 10- to 32-bit fields from overflowing.
constexpr std::uint64_t kMaxReportedSize = std::uint64_t{1} << 40;
// The same for ways glibc reports; the bound keeps the value an int.
constexpr std::int64_t kMaxReportedWays = 1024;

enum CacheType : std::uint32_t { kNoMoreCaches = 0, kDataCache = 1, kUnifiedCache = 3 };

std::uint32_t cache_type(const CpuidRegs& regs) { return regs.eax & 0x1FU; }
std::uint32_t cache_level(const CpuidRegs& regs) { return (regs.eax >> 5) & 0x7U; }
bool holds_data(const CpuidRegs& regs) {
  return cache_type(regs) == kDataCache || cache_type(regs) == kUnifiedCache;
}

// The end of the list, or the L3: the caches are listed by level, and
// nothing past the L3 is used.
bool last_subleaf_needed(const CpuidRegs& regs) {
  return cache_type(regs) == kNoMoreCaches || (holds_data(regs) && cache_level(regs) == 3);
}

// No CPU has more than a handful of caches; a bound for machines that never
// report the end of the list.
constexpr std::size_t kMaxCacheSubleaves = 16;

constexpr std::uint32_t kIntelCacheLeaf = 4;
constexpr std::uint32_t kAmdCacheLeaf = 0x8000001DU;
constexpr std::uint32_t kMaxExtendedLeaf = 0x80000000U;
constexpr std::uint32_t kExtendedFeatures = 0x80000001U;
constexpr std::uint32_t kTopoext = 1U << 22;  // CPUID 0x80000001 ECX

// The vendors whose caches are listed in CPUID 0x8000001D, found through the
// extended leaves.
bool amd_like(std::string_view vendor) {
  return vendor == "AuthenticAMD" || vendor == "HygonGenuine";
}

// The bytes of the cache one subleaf describes, saturated at kMaxReportedSize.
std::int64_t cache_bytes(const CpuidRegs& regs) {
  const std::uint64_t ways = (regs.ebx >> 22) + 1;
  const std::uint64_t partitions = ((regs.ebx >> 12) & 0x3FFU) + 1;
  const std::uint64_t line = (regs.ebx & 0xFFFU) + 1;
  const std::uint64_t sets = std::uint64_t{regs.ecx} + 1;
  const std::uint64_t bytes_per_set = ways * partitions * line;  // at most 2^32
  const std::uint64_t bytes =
      sets > kMaxReportedSize / bytes_per_set ? kMaxReportedSize : sets * bytes_per_set;
  return static_cast<std::int64_t>(bytes);
}

int cache_ways(const CpuidRegs& regs) { return static_cast<int>(regs.ebx >> 22) + 1; }

}  // namespace

bool avx2_fma_usable(const CpuidBits& bits) {
  return all_set(bits.leaf1_ecx, kFma | kOsxsave | kAvx) && all_set(bits.xcr0, kYmmState) &&
         all_set(bits.leaf7_ebx, kAvx2);
}

bool avx512f_usable(const CpuidBits& bits) {
  return avx2_fma_usable(bits) && all_set(bits.leaf7_ebx, kAvx512f) &&
         all_set(bits.xcr0, kZmmState);
}

CoreTraits core_traits(std::string_view vendor) {
  return {.zmm_fmas_per_cycle = vendor == "GenuineIntel" ? 2 : 1};
}

std::uint32_t cache_leaf(std::string_view vendor, std::uint32_t max_leaf,
                         std::uint32_t max_extended_leaf, std::uint32_t extended_features_ecx) {
  if (vendor == "GenuineIntel") return max_leaf >= kIntelCacheLeaf ? kIntelCacheLeaf : 0;
  if (amd_like(vendor)) {
    const bool has_leaf =
        (extended_features_ecx & kTopoext) != 0 && max_extended_leaf >= kAmdCacheLeaf;
    return has_leaf ? kAmdCacheLeaf : 0;
  }
  return 0;
}

CacheSizes caches_from_cpuid(std::span<const CpuidRegs> subleaves) {
  CacheSizes caches = kUnknownCaches;
  bool any = false;
  for (const CpuidRegs& regs : subleaves) {
    if (cache_type(regs) == kNoMoreCaches) break;
    if (!holds_data(regs)) continue;
    any = true;
    const std::uint32_t level = cache_level(regs);
    if (level == 1) {
      caches.l1d = cache_bytes(regs);
      caches.l1d_ways = cache_ways(regs);
    } else if (level == 2) {
      caches.l2 = cache_bytes(regs);
      caches.l2_ways = cache_ways(regs);
    } else if (level == 3) {
      caches.l3 = cache_bytes(regs);
    }
  }
  if (!any) return kUnknownCaches;
  if (caches.l3 == kCacheUnknown) caches.l3 = 0;
  return caches;
}

CacheSizes clamp_caches(CacheSizes raw) {
  const CacheSizes defaults;
  CacheSizes caches;
  caches.l1d = std::clamp(raw.l1d > 0 ? raw.l1d : defaults.l1d, kMinL1d, kMaxL1d);
  caches.l2 =
      std::max(std::clamp(raw.l2 > 0 ? raw.l2 : defaults.l2, kMinL2, kMaxL2), 2 * caches.l1d);
  caches.l3 = raw.l3 < 0 ? defaults.l3 : raw.l3 == 0 ? 0 : std::clamp(raw.l3, kMinL3, kMaxL3);
  caches.l1d_ways =
      std::clamp(raw.l1d_ways > 0 ? raw.l1d_ways : defaults.l1d_ways, kMinWays, kMaxWays);
  caches.l2_ways = std::clamp(raw.l2_ways > 0 ? raw.l2_ways : defaults.l2_ways, kMinWays, kMaxWays);
  return caches;
}

CacheSizes resolve_caches(const CacheSizes& from_cpuid, const CacheSizes& from_sysconf) {
  const auto pick = [](auto first, auto second) { return first > 0 ? first : second; };
  CacheSizes caches;
  caches.l1d = pick(from_cpuid.l1d, from_sysconf.l1d);
  caches.l2 = pick(from_cpuid.l2, from_sysconf.l2);
  caches.l3 = from_cpuid.l3 >= 0 ? from_cpuid.l3 : from_sysconf.l3;
  caches.l1d_ways = pick(from_cpuid.l1d_ways, from_sysconf.l1d_ways);
  caches.l2_ways = pick(from_cpuid.l2_ways, from_sysconf.l2_ways);
  return clamp_caches(caches);
}

CacheSizes fallback_caches(const CacheSizes& from_cpuid,
                           const std::function<std::int64_t(CacheQuery)>& ask) {
  const auto ways = [&ask](CacheQuery query) {
    return static_cast<int>(std::clamp<std::int64_t>(ask(query), kCacheUnknown, kMaxReportedWays));
  };
  CacheSizes asked = kUnknownCaches;
  if (from_cpuid.l1d <= 0) asked.l1d = ask(CacheQuery::l1d);
  if (from_cpuid.l2 <= 0) asked.l2 = ask(CacheQuery::l2);
  if (from_cpuid.l3 < 0) asked.l3 = ask(CacheQuery::l3);
  if (from_cpuid.l1d_ways <= 0) asked.l1d_ways = ways(CacheQuery::l1d_ways);
  if (from_cpuid.l2_ways <= 0) asked.l2_ways = ways(CacheQuery::l2_ways);
  return asked;
}

CpuidRegs hardware_cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  CpuidRegs regs;
  __cpuid_count(leaf, subleaf, regs.eax, regs.ebx, regs.ecx, regs.edx);
  return regs;
}

std::optional<FeatureWords> start_up_feature_words() {
#if __has_include(<sys/platform/x86.h>)
  const auto word = [](unsigned index, unsigned reg) {
    return __x86_get_cpuid_feature_leaf(index)->cpuid_array[reg];
  };
  return FeatureWords{
      .leaf1_ecx = word(CPUID_INDEX_1, cpuid_register_index_ecx),
      .leaf7_ebx = word(CPUID_INDEX_7, cpuid_register_index_ebx),
      .extended_features_ecx = word(CPUID_INDEX_80000001, cpuid_register_index_ecx),
  };
#else
  return std::nullopt;
#endif
}

CpuidFindings read_cpuid(const CpuidSource& cpuid, const std::optional<FeatureWords>& words) {
  const CpuidRegs leaf0 = cpuid(0, 0);
  const std::uint32_t max_leaf = leaf0.eax;
  constexpr std::size_t kWord = sizeof leaf0.ebx;
  std::array<char, 3 * kWord> vendor_chars{};  // EBX, EDX, ECX
  std::memcpy(vendor_chars.data(), &leaf0.ebx, kWord);
  std::memcpy(vendor_chars.data() + kWord, &leaf0.edx, kWord);
  std::memcpy(vendor_chars.data() + 2 * kWord, &leaf0.ecx, kWord);
  const std::string_view vendor(vendor_chars.data(), vendor_chars.size());

  FeatureWords features = words.value_or(FeatureWords{});
  if (!words) {
    if (max_leaf >= 1) features.leaf1_ecx = cpuid(1, 0).ecx;
    if (max_leaf >= 7) features.leaf7_ebx = cpuid(7, 0).ebx;
  }
  std::uint32_t max_extended_leaf = 0;
  if (amd_like(vendor)) {
    max_extended_leaf = cpuid(kMaxExtendedLeaf, 0).eax;
    if (!words && max_extended_leaf >= kExtendedFeatures) {
      features.extended_features_ecx = cpuid(kExtendedFeatures, 0).ecx;
    }
  }

  CpuidFindings found;
  found.core = core_traits(vendor);
  found.bits.leaf1_ecx = features.leaf1_ecx;
  found.bits.leaf7_ebx = features.leaf7_ebx;
  const std::uint32_t leaf =
      cache_leaf(vendor, max_leaf, max_extended_leaf, features.extended_features_ecx);
  if (leaf == 0) return found;
  std::array<CpuidRegs, kMaxCacheSubleaves> subleaves{};
  std::size_t count = 0;
  while (count < subleaves.size()) {
    CpuidRegs& regs = subleaves[count];
    regs = cpuid(leaf, static_cast<std::uint32_t>(count));
    ++count;
    if (last_subleaf_needed(regs)) break;
  }
  found.caches = caches_from_cpuid(std::span<const CpuidRegs>(subleaves.data(), count));
  return found;
}

namespace {

// glibc's answer to one CacheQuery (its 0 means "unknown" as well as "none").
std::int64_t ask_sysconf([[maybe_unused]] CacheQuery query) {
#if defined(_SC_LEVEL1_DCACHE_SIZE) && defined(_SC_LEVEL2_CACHE_ASSOC) && \
    defined(_SC_LEVEL3_CACHE_SIZE)
  constexpr std::array<int, 5> kNames = {_SC_LEVEL1_DCACHE_SIZE, _SC_LEVEL2_CACHE_SIZE,
                                         _SC_LEVEL3_CACHE_SIZE, _SC_LEVEL1_DCACHE_ASSOC,
                                         _SC_LEVEL2_CACHE_ASSOC};  // in CacheQuery's order
  const long reported = sysconf(kNames[static_cast<std::size_t>(query)]);
  return reported > 0 ? reported : kCacheUnknown;
#else
  return kCacheUnknown;
#endif
}

// Everything the public queries answer, from one pass.
struct CpuFacts {
  bool avx2_fma;
  bool avx512f;
  CacheSizes caches;
  bool caches_detected;
  CoreTraits core;
};

CpuFacts detect() {
  CpuidFindings found = read_cpuid(hardware_cpuid, start_up_feature_words());
  if ((found.bits.leaf1_ecx & kOsxsave) != 0) found.bits.xcr0 = read_xcr0();
  const CacheSizes from_sysconf = fallback_caches(found.caches, ask_sysconf);
  const auto known = [](std::int64_t a, std::int64_t b) { return a > 0 || b > 0; };
  return CpuFacts{
      .avx2_fma = avx2_fma_usable(found.bits),
      .avx512f = avx512f_usable(found.bits),
      .caches = resolve_caches(found.caches, from_sysconf),
      .caches_detected =
          known(found.caches.l1d, from_sysconf.l1d) && known(found.caches.l2, from_sysconf.l2),
      .core = found.core,
  };
}

const CpuFacts& cpu_facts() {
  static const CpuFacts facts = detect();
  return facts;
}

}  // namespace

bool cpu_has_avx2_fma() { return cpu_facts().avx2_fma; }

bool cpu_has_avx512f() { return cpu_facts().avx512f; }

const CacheSizes& cpu_caches() { return cpu_facts().caches; }

bool cpu_caches_detected() { return cpu_facts().caches_detected; }

const CoreTraits& cpu_core() { return cpu_facts().core; }

}  // namespace matbench::gemm
