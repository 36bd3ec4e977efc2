// Runs a fixed set of general_product calls on inputs that every machine and
// compiler generates alike, and prints a 64-bit digest of each result's bits,
// so that two machines' results can be compared by diffing the output:
//
//   matbench_digest              every call through general_product
//   matbench_digest --isa NAME   every call through the engine with that
//                                instruction set, which this CPU must run
//   matbench_digest --list       the instruction sets this CPU runs, fastest first
//
// One line per call, "<name> <m>x<n>x<k> <digest>", then "all <digest>", the
// digest of the calls' digests. A call's digest is FNV-1a over its result
// elements' binary32 bits, each fed low byte first, the elements in column
// order (first index fastest); the total feeds each call's digest low byte
// first. Exit 0 when every line is written; 1 when a call fails or stdout
// cannot be written; 2 on a bad argument or an instruction set this CPU lacks.
#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "kernels/gemm/general_product.hpp"
#include "kernels/gemm/general_product_isa.hpp"
#include "kernels/gemm/isa/registry.hpp"
#include "tests/support/descriptors.hpp"

namespace {

using matbench::MatrixDescriptor;
using matbench::gemm::Isa;

// SplitMix64: integer arithmetic alone, so a seed gives the same sequence on
// every machine and compiler (unlike <random>'s distributions).
class SplitMix64 {
 public:
  constexpr explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

  constexpr std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15U;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9U;
    z = (z ^ (z >> 27U)) * 0x94D049BB133111EBU;
    return z ^ (z >> 31U);
  }

 private:
  std::uint64_t state_;
};

// The published reference sequence of seed 1234567.
static_assert([] {
  SplitMix64 g(1234567U);
  const std::uint64_t first = g.next();
  const std::uint64_t second = g.next();
  return first == 6457827717110365317U && second == 3203168211198807973U;
}());

// A binary32 value assembled from one draw's bits: a random sign, 23 random
// fraction bits and an exponent from −8 to 7, so that the terms of a sum
// differ in scale and its rounding depends on their order. Never zero,
// subnormal, infinite or NaN; sums of 5000 products stay far from overflow.
constexpr float draw_float(SplitMix64& g) {
  const std::uint64_t r = g.next();
  const auto sign = static_cast<std::uint32_t>(r >> 63U);
  const auto exponent = static_cast<std::uint32_t>(127U - 8U + ((r >> 32U) & 15U));
  const auto fraction = static_cast<std::uint32_t>(r & 0x7FFFFFU);
  return std::bit_cast<float>(sign << 31U | exponent << 23U | fraction);
}

// 64-bit FNV-1a over integers fed byte by byte, low byte first, so that the
// digest does not depend on the machine's byte order.
class Fnv1a {
 public:
  constexpr void add(std::uint64_t value, int bytes) {
    for (int b = 0; b < bytes; ++b) {
      hash_ ^= (value >> (8 * b)) & 0xFFU;
      hash_ *= 0x100000001B3U;
    }
  }
  constexpr void add(std::string_view text) {
    for (const char ch : text) add(static_cast<unsigned char>(ch), 1);
  }
  constexpr std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xCBF29CE484222325U;
};

// The published digest of "a".
static_assert([] {
  Fnv1a h;
  h.add("a");
  return h.value() == 0xAF63DC4C8601EC8CU;
}());

// One array of a call: rank, extents and steps in elements (any sign; zero
// repeats a row or column). A vector has rank 1, cols 1 and no col_step.
struct Shape {
  std::uint64_t rank;
  std::int64_t rows;
  std::int64_t cols;
  std::int64_t row_step;
  std::int64_t col_step;
};

// A column-major rows × cols matrix, columns ld apart.
Shape columns(std::int64_t rows, std::int64_t cols, std::int64_t ld) {
  return {2, rows, cols, 1, ld};
}
// A row-major rows × cols matrix (a transposed view), rows ld apart.
Shape rows_of(std::int64_t rows, std::int64_t cols, std::int64_t ld) {
  return {2, rows, cols, ld, 1};
}
Shape strided(std::int64_t rows, std::int64_t cols, std::int64_t row_step, std::int64_t col_step) {
  return {2, rows, cols, row_step, col_step};
}
Shape vector(std::int64_t length, std::int64_t step) { return {1, length, 1, step, 0}; }

// An array in a buffer just large enough for it, element (0, 0) at origin.
class Array {
 public:
  explicit Array(const Shape& shape) : shape_(shape) {
    if (shape.rows == 0 || shape.cols == 0) return;
    const std::int64_t row_span = (shape.rows - 1) * shape.row_step;
    const std::int64_t col_span = shape.rank == 2 ? (shape.cols - 1) * shape.col_step : 0;
    origin_ = (row_span < 0 ? -row_span : 0) + (col_span < 0 ? -col_span : 0);
    storage_.resize(static_cast<std::size_t>(origin_ + (row_span > 0 ? row_span : 0) +
                                             (col_span > 0 ? col_span : 0) + 1));
  }

  // Fills the whole buffer, gaps between elements included.
  void fill(SplitMix64& g) {
    for (float& x : storage_) x = draw_float(g);
  }
  void fill(float value) {
    for (float& x : storage_) x = value;
  }

  // The descriptor with indices from 1, as the program describes its arrays.
  MatrixDescriptor descriptor() {
    const std::int64_t col_step = shape_.rank == 2 ? shape_.col_step : 0;
    return matbench::test_support::describe(storage_.data(), origin_ - shape_.row_step - col_step,
                                            shape_.rank, {shape_.row_step, 1, shape_.rows},
                                            {shape_.col_step, 1, shape_.cols});
  }

  // FNV-1a over the elements' bits, in column order.
  std::uint64_t digest() const {
    Fnv1a h;
    for (std::int64_t j = 0; j < shape_.cols; ++j) {
      for (std::int64_t i = 0; i < shape_.rows; ++i) {
        const std::int64_t at = origin_ + i * shape_.row_step + j * shape_.col_step;
        h.add(std::bit_cast<std::uint32_t>(storage_[static_cast<std::size_t>(at)]), 4);
      }
    }
    return h.value();
  }

 private:
  Shape shape_;
  std::int64_t origin_ = 0;
  std::vector<float> storage_;
};

// One call: left · right → result. The rank combination decides its kind:
// 2·2→2 a matrix product, 2·1→1 matrix–vector, 1·2→1 vector–matrix.
struct Case {
  const char* name;
  Shape left;
  Shape right;
  Shape result;

  // "<m>x<n>x<k>", a vector result counting as one column (2·1) or one row (1·2).
  std::string dimensions() const {
    const bool row_result = left.rank == 1;
    const std::int64_t m = row_result ? 1 : result.rows;
    const std::int64_t n = result.rank == 2 ? result.cols : (row_result ? result.rows : 1);
    const std::int64_t k = left.rank == 2 ? left.cols : left.rows;
    return std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k);
  }
};

// The calls, covering the engine's routes and edges. A case's inputs are
// seeded from its name and dimensions, so adding a case changes no other
// case's digest.
std::vector<Case> cases() {
  std::vector<Case> all;
  const auto compact = [&all](const char* name, std::int64_t m, std::int64_t n, std::int64_t k) {
    all.push_back({name, columns(m, k, m), columns(k, n, k), columns(m, n, m)});
  };
  // Whole tiles, edge tiles and several blocks.
  for (const std::int64_t n : {1, 7, 64, 100, 257, 1000}) compact("square", n, n, n);
  compact("skinny", 1000, 16, 1000);
  compact("skinny", 16, 1000, 1000);
  compact("skinny", 1000, 1000, 16);
  // More columns than one block of B holds.
  compact("wide", 130, 2100, 300);
  // k deeper than any block: several partial sums added into the result.
  compact("deep", 40, 40, 5000);
  compact("outer", 300, 200, 1);
  // k = 0: every element must become +0.
  compact("no_depth", 7, 5, 0);

  // Transposed operands are row-major views of their storage.
  all.push_back(
      {"left_transposed", rows_of(300, 250, 250), columns(250, 200, 250), columns(300, 200, 300)});
  all.push_back(
      {"right_transposed", columns(300, 250, 300), rows_of(250, 200, 200), columns(300, 200, 300)});
  all.push_back(
      {"both_transposed", rows_of(300, 250, 250), rows_of(250, 200, 200), columns(300, 200, 300)});
  all.push_back(
      {"row_major_result", columns(300, 250, 300), columns(250, 200, 250), rows_of(300, 200, 200)});
  // Padded columns; columns 4 KiB apart, which all fall into one L1 set.
  all.push_back({"padded", columns(129, 127, 136), columns(127, 131, 133), columns(129, 131, 130)});
  all.push_back(
      {"padded_4k", columns(200, 200, 1024), columns(200, 200, 1024), columns(200, 200, 1024)});
  // Negative steps reverse an index; no unit step at all; a repeated column.
  all.push_back({"reversed", strided(150, 190, -1, -150), strided(190, 170, -1, 190),
                 strided(150, 170, 1, -150)});
  all.push_back(
      {"strided", strided(100, 80, 2, 203), strided(80, 90, 3, 241), strided(100, 90, 2, 201)});
  all.push_back({"broadcast", strided(64, 64, 1, 0), columns(64, 64, 64), columns(64, 64, 64)});

  // Matrix–vector: the columns or the rows of A, vectors of unit and other steps.
  all.push_back({"matvec", columns(1000, 1000, 1000), vector(1000, 1), vector(1000, 1)});
  all.push_back({"matvec_padded_4k", columns(1000, 1000, 1024), vector(1000, 1), vector(1000, 1)});
  all.push_back({"matvec_strided", columns(1000, 1000, 1000), vector(1000, 3), vector(1000, -2)});
  all.push_back({"matvec_transposed", rows_of(1000, 1000, 1000), vector(1000, 1), vector(1000, 1)});
  all.push_back(
      {"matvec_transposed_strided", rows_of(1000, 1000, 1000), vector(1000, -1), vector(1000, 2)});
  // Vector–matrix: a vector on the left makes the result a row.
  all.push_back({"vecmat", vector(1000, 1), columns(1000, 1000, 1000), vector(1000, 1)});
  all.push_back({"vecmat_strided", vector(1000, 2), columns(1000, 1000, 1000), vector(1000, -3)});
  all.push_back({"vecmat_transposed", vector(1000, 1), rows_of(1000, 1000, 1000), vector(1000, 1)});
  // Dot products, the vector on either side.
  all.push_back({"dot", columns(1, 4099, 1), vector(4099, 1), vector(1, 1)});
  all.push_back({"dot_strided", vector(4099, -2), columns(4099, 1, 4099), vector(1, 1)});
  return all;
}

// Runs one call through general_product (isa null), or with isa's kernels.
void run(const Isa* isa, const MatrixDescriptor& result, const MatrixDescriptor& left,
         const MatrixDescriptor& right) {
  if (isa == nullptr) {
    matbench::general_product(&result, &left, &right, 0, 0, nullptr);
  } else {
    matbench::general_product_with_isa(*isa, &result, &left, &right);
  }
}

int run_all(const Isa* isa) {
  Fnv1a total;
  for (const Case& call : cases()) {
    const std::string dimensions = call.dimensions();
    Fnv1a seed;
    seed.add(call.name);
    seed.add(" ");
    seed.add(dimensions);
    SplitMix64 g(seed.value());
    Array left(call.left);
    Array right(call.right);
    Array result(call.result);
    left.fill(g);
    right.fill(g);
    // An element the call fails to write keeps this NaN.
    result.fill(std::bit_cast<float>(0x7FC00000U));
    try {
      run(isa, result.descriptor(), left.descriptor(), right.descriptor());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "matbench_digest: %s %s: %s\n", call.name, dimensions.c_str(), e.what());
      return 1;
    }
    const std::uint64_t digest = result.digest();
    total.add(digest, 8);
    std::printf("%-26s %-16s %016" PRIx64 "\n", call.name, dimensions.c_str(), digest);
  }
  std::printf("%-43s %016" PRIx64 "\n", "all", total.value());
  return 0;
}

int usage() {
  std::fputs("usage: matbench_digest [--isa NAME | --list]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  int status = 0;
  if (args.empty()) {
    status = run_all(nullptr);
  } else if (args.size() == 1 && args[0] == "--list") {
    for (const Isa* isa : matbench::gemm::all_isas()) {
      if (isa->supported()) std::printf("%s\n", isa->name);
    }
  } else if (args.size() == 2 && args[0] == "--isa") {
    const Isa* isa = matbench::gemm::find_isa(args[1]);
    if (isa == nullptr) {
      std::string known;
      for (const Isa* each : matbench::gemm::all_isas()) known += std::string(" ") + each->name;
      std::fprintf(stderr, "matbench_digest: no instruction set '%s' (known:%s)\n", argv[2],
                   known.c_str());
      return 2;
    }
    if (!isa->supported()) {
      std::fprintf(stderr, "matbench_digest: this CPU does not run %s (it needs %s)\n", isa->name,
                   isa->requirement);
      return 2;
    }
    status = run_all(isa);
  } else {
    return usage();
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fputs("matbench_digest: cannot write the results\n", stderr);
    return 1;
  }
  return status;
}
