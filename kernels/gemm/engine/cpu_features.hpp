// Run-time detection of the instruction sets the product engine can use and
// of the caches its block sizes follow.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace matbench::gemm {

// Under a hypervisor every CPUID instruction traps (microseconds each), so
// the instruction sets and the caches are read together in one pass, on the
// first call of any of cpu_has_avx2_fma, cpu_has_avx512f, cpu_caches and
// cpu_caches_detected, and cached.

// True when the CPU executes AVX2 and FMA3 and the operating system saves the
// ymm registers across context switches.
bool cpu_has_avx2_fma();

// True when the CPU executes AVX-512F, AVX2 and FMA3 (the AVX-512 file is
// compiled with all three, and its scalar tails use FMA3) and the operating
// system saves the opmask and all 32 zmm registers.
bool cpu_has_avx512f();

// The raw CPUID and XCR0 values the instruction set decisions are made from.
// A leaf the CPU does not have reads as 0; xcr0 is 0 unless OSXSAVE is set.
struct CpuidBits {
  std::uint32_t leaf1_ecx = 0;  // CPUID 1: FMA (bit 12), OSXSAVE (27), AVX (28)
  std::uint32_t leaf7_ebx = 0;  // CPUID 7.0: AVX2 (bit 5), AVX512F (16)
  std::uint64_t xcr0 = 0;       // state the OS saves: xmm (bit 1), ymm (2), opmask,
                                // zmm_hi256, hi16_zmm (5, 6, 7)

  friend bool operator==(const CpuidBits&, const CpuidBits&) = default;
};

// The decisions behind cpu_has_avx2_fma and cpu_has_avx512f.
bool avx2_fma_usable(const CpuidBits& bits);
bool avx512f_usable(const CpuidBits& bits);

// Cache sizes in bytes and associativities. l1d and l2 are the caches of one
// core (on the x86 parts whose L2 serves a cluster of cores, the cluster's
// L2); l3 is the whole L3 the core shares with others, 0 when there is none.
// A default value holds the Zen 1 sizes the kernels' block sizes were tuned for.
struct CacheSizes {
  std::int64_t l1d = 32 * 1024;
  std::int64_t l2 = 512 * 1024;
  std::int64_t l3 = 8 * 1024 * 1024;
  int l1d_ways = 8;
  int l2_ways = 8;

  friend bool operator==(const CacheSizes&, const CacheSizes&) = default;
};

// The caches of this machine: from CPUID, else sysconf, else the defaults,
// through clamp_caches.
const CacheSizes& cpu_caches();

// What the plan knows of the core besides its caches. It steers the plan's
// choices (tile, route, blocks, fetches), never a result.
struct CoreTraits {
  // 512-bit fused multiply-adds the core starts per cycle: 1 on AMD's Zen 4,
  // which runs each as two 256-bit halves, 2 on Intel's AVX-512 server cores.
  // Only the vendor tells them apart (CPUID has no such field), so Intel parts
  // with a single 512-bit FMA unit and AMD parts with two count as the others
  // of their vendor.
  int zmm_fmas_per_cycle = 1;

  friend bool operator==(const CoreTraits&, const CoreTraits&) = default;
};

// The traits of a core of this vendor (the 12 characters of CPUID 0).
CoreTraits core_traits(std::string_view vendor);

// The traits of this machine's cores.
const CoreTraits& cpu_core();

// Whether CPUID or sysconf reported both the L1d and the L2 size, so that
// cpu_caches() describes this machine rather than the defaults.
bool cpu_caches_detected();

// A value the hardware or the C library did not report, in the raw sizes
// below (before clamp_caches).
inline constexpr int kCacheUnknown = -1;
inline constexpr CacheSizes kUnknownCaches = {kCacheUnknown, kCacheUnknown, kCacheUnknown,
                                              kCacheUnknown, kCacheUnknown};

// One subleaf of a CPUID leaf.
struct CpuidRegs {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

// The CPUID leaf whose subleaves describe the caches in the encoding of leaf
// 4: 4 on Intel, 0x8000001D on AMD and Hygon when TOPOEXT (bit 22 of CPUID
// 0x80000001 ECX) is set, 0 when there is none. vendor is the 12 characters
// of CPUID 0 (EBX, EDX, ECX); max_leaf and max_extended_leaf are EAX of CPUID
// 0 and 0x80000000.
std::uint32_t cache_leaf(std::string_view vendor, std::uint32_t max_leaf,
                         std::uint32_t max_extended_leaf, std::uint32_t extended_features_ecx);

// Sizes (ways · partitions · line size · sets) and ways of the data and
// unified caches among the subleaves of that leaf, listed in order and ending
// at the first null entry (type 0). A level not listed is kCacheUnknown, but
// an absent L3 is 0; all are kCacheUnknown when no data or unified cache is.
CacheSizes caches_from_cpuid(std::span<const CpuidRegs> subleaves);

// Unknown values (negative, and for all but l3 also 0) replaced by the
// defaults, then each brought into its sane range, and l2 to at least 2 · l1d.
CacheSizes clamp_caches(CacheSizes raw);

// Each value from CPUID where known, else from sysconf; then clamp_caches.
CacheSizes resolve_caches(const CacheSizes& from_cpuid, const CacheSizes& from_sysconf);

// One value of CacheSizes, as a question to the C library.
enum class CacheQuery { l1d, l2, l3, l1d_ways, l2_ways };

// The values CPUID left unknown (sizes and ways not above 0, an L3 below 0),
// each answered by ask (kCacheUnknown when it does not know); the values CPUID
// gave are kCacheUnknown here and not asked, for resolve_caches to take from
// CPUID. Asking glibc's sysconf may cost CPUID loops of its own.
CacheSizes fallback_caches(const CacheSizes& from_cpuid,
                           const std::function<std::int64_t(CacheQuery)>& ask);

// CPUID with EAX = leaf and ECX = subleaf, executed: a trap under a hypervisor.
CpuidRegs hardware_cpuid(std::uint32_t leaf, std::uint32_t subleaf);

// A source of CPUID answers: hardware_cpuid, or a recorded CPU in the tests.
using CpuidSource = std::function<CpuidRegs(std::uint32_t leaf, std::uint32_t subleaf)>;

// The feature words the decisions and cache_leaf read: CPUID 1 ECX, CPUID
// 7.0 EBX and CPUID 0x80000001 ECX, 0 for a leaf the CPU does not have.
struct FeatureWords {
  std::uint32_t leaf1_ecx = 0;
  std::uint32_t leaf7_ebx = 0;
  std::uint32_t extended_features_ecx = 0;
};

// The feature words as glibc (2.33 and later) read them while the process
// started, which costs no CPUID now; nothing when the C library has no such
// copy.
std::optional<FeatureWords> start_up_feature_words();

// What the engine needs from CPUID: the instruction set bits (xcr0 left 0:
// xgetbv is the caller's, and only valid with OSXSAVE), the raw caches of
// caches_from_cpuid and the core's traits.
struct CpuidFindings {
  CpuidBits bits;
  CacheSizes caches = kUnknownCaches;
  CoreTraits core;
};

// One pass over cpuid that asks each leaf at most once, and only a leaf the
// CPU reports it has (beyond its range Intel answers with another leaf's
// data): CPUID 0; CPUID 1 and 7.0 unless words gives them; on AMD and Hygon
// 0x80000000 and, unless words gives it, 0x80000001; then the cache leaf's
// subleaves up to the L3 or the end of the list, whichever comes first.
CpuidFindings read_cpuid(const CpuidSource& cpuid, const std::optional<FeatureWords>& words);

}  // namespace matbench::gemm
