// The memory general_product takes: every allocation of this test binary is
// counted through a replaced operator new, and a table of calls, long
// strided vectors included, must stay within the 5 MiB of packing buffers
// the header promises (the result never overlaps an operand here, the one
// case that may take more). Each case runs on a thread of its own, whose
// kept buffer must serve its second call and go when the thread ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kernels/gemm/general_product.hpp"
#include "kernels/matrix_descriptor.hpp"

namespace {

// Bytes allocated and not yet freed, and the most of them at any moment
// since the last reset.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

// Every block carries its size, and the size of the header that holds it,
// in a header of at least 64 bytes just below it, so that unsized deletes can
// be counted too and the block keeps the alignment asked for.
constexpr std::size_t kHeader = 64;

struct BlockHeader {
  std::size_t header;
  std::size_t size;
};

BlockHeader* header_of(void* p) { return static_cast<BlockHeader*>(p) - 1; }

void* counted_new(std::size_t size, std::size_t alignment) {
  const std::size_t header = std::max(kHeader, alignment);
  const std::size_t total = (size + header + header - 1) / header * header;
  void* raw = std::aligned_alloc(header, total);
  if (raw == nullptr) throw std::bad_alloc();
  void* const p = static_cast<char*>(raw) + header;
  *header_of(p) = {header, size};
  const std::int64_t live = g_live += static_cast<std::int64_t>(size);
  std::int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  const BlockHeader h = *header_of(p);
  g_live -= static_cast<std::int64_t>(h.size);
  std::free(static_cast<char*>(p) - h.header);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return counted_new(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted_new(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return counted_new(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t /*size*/) noexcept { counted_delete(p); }
void operator delete(void* p, std::align_val_t /*alignment*/) noexcept { counted_delete(p); }
void operator delete[](void* p, std::align_val_t /*alignment*/) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  counted_delete(p);
}
void operator delete[](void* p, std::size_t /*size*/, std::align_val_t /*alignment*/) noexcept {
  counted_delete(p);
}

namespace matbench {
namespace {

constexpr std::int64_t kScratchLimit = 5 * 1024 * 1024;

// One index of a described array: step and extent, counted from 1.
struct Index {
  std::int64_t step;
  std::int64_t extent;
};

// An array of the given rank over storage of its own; element (1[, 1]) at
// the lowest address for positive steps.
struct Array {
  std::vector<float> cells;
  MatrixDescriptor d{};

  Array(std::uint64_t rank, Index i0, Index i1 = {1, 1}) {
    const std::int64_t span =
        (i0.extent - 1) * i0.step + (rank == 2 ? (i1.extent - 1) * i1.step : 0);
    cells.assign(static_cast<std::size_t>(span + 1), 0.5F);
    d.data = cells.data();
    d.index_bias = -(i0.step + (rank == 2 ? i1.step : 0));
    d.type_code = binary32_type_code(rank);
    d.bounds[0] = {i0.step, 1, i0.extent};
    d.bounds[1] = rank == 2 ? DimensionBounds{i1.step, 1, i1.extent} : DimensionBounds{0, 0, 0};
  }
};

struct ScratchCase {
  const char* name;
  std::uint64_t left_rank;
  Index left0, left1;
  std::uint64_t right_rank;
  Index right0, right1;
  std::uint64_t result_rank;
  Index result0, result1;
};

void PrintTo(const ScratchCase& c, std::ostream* os) { *os << c.name; }

class ScratchTest : public ::testing::TestWithParam<ScratchCase> {};

TEST_P(ScratchTest, PackingBuffersStayWithinTheLimit) {
  const ScratchCase& p = GetParam();
  Array left(p.left_rank, p.left0, p.left1);
  Array right(p.right_rank, p.right0, p.right1);
  Array result(p.result_rank, p.result0, p.result1);
  const std::int64_t before_thread = g_live.load();
  std::int64_t first_call = 0;
  std::int64_t second_call = 0;
  std::thread([&] {
    const std::int64_t before = g_live.load();
    g_peak = before;
    general_product(&result.d, &left.d, &right.d, 0, 0, nullptr);
    first_call = g_peak.load() - before;
    const std::int64_t kept = g_live.load();
    g_peak = kept;
    general_product(&result.d, &left.d, &right.d, 0, 0, nullptr);
    second_call = g_peak.load() - kept;
  }).join();
  EXPECT_EQ(g_live.load(), before_thread) << "an allocation outlived its thread";
  EXPECT_LE(first_call, kScratchLimit);
  EXPECT_EQ(second_call, 0) << "the repeated call allocated again";
  // Every element of the result is 0.25 · k: all operands hold 0.5.
  const std::int64_t k = p.left_rank == 1 ? p.left0.extent : p.left1.extent;
  const float expected = 0.25F * static_cast<float>(k);
  EXPECT_EQ(result.cells.front(), expected);
  EXPECT_EQ(result.cells.back(), expected);
}

constexpr std::int64_t kLong = 4'194'304;  // a 16 MiB vector

// clang-format off
INSTANTIATE_TEST_SUITE_P(Calls, ScratchTest, ::testing::Values(
    ScratchCase{"square_1024", 2, {1, 1024}, {1024, 1024}, 2, {1, 1024}, {1024, 1024}, 2, {1, 1024}, {1024, 1024}},
    ScratchCase{"square_2048_transposed_left", 2, {2048, 2048}, {1, 2048}, 2, {1, 2048}, {2048, 2048}, 2, {1, 2048}, {2048, 2048}},
    ScratchCase{"narrow_4096x16x4096", 2, {1, 4096}, {4096, 4096}, 2, {1, 4096}, {4096, 16}, 2, {1, 4096}, {4096, 16}},
    ScratchCase{"wide_16x4096x4096", 2, {1, 16}, {16, 4096}, 2, {1, 4096}, {4096, 4096}, 2, {1, 16}, {16, 4096}},
    // A·x with a long result of step 2, read by columns.
    ScratchCase{"matvec_long_strided_result", 2, {1, kLong}, {kLong, 2}, 1, {1, 2}, {}, 1, {2, kLong}, {}},
    // A·x with a long x of step 3, A read by rows, and a strided result.
    ScratchCase{"matvec_long_strided_x", 2, {kLong, 3}, {1, kLong}, 1, {3, kLong}, {}, 1, {5, 3}, {}},
    // x·B with a long x of step 2 and a long strided result.
    ScratchCase{"vector_matrix_long_strided", 1, {2, 3}, {}, 2, {kLong, 3}, {1, kLong}, 1, {3, kLong}, {}},
    // A product without a unit step anywhere goes through the blocked path.
    ScratchCase{"matvec_no_unit_step", 2, {2, kLong / 4}, {kLong / 2 + 1, 2}, 1, {2, 2}, {}, 1, {2, kLong / 4}, {}}),
    [](const ::testing::TestParamInfo<ScratchCase>& case_info) { return std::string(case_info.param.name); });
// clang-format on

}  // namespace
}  // namespace matbench
