#include "kernels/gemm/general_product.hpp"

#include <stdexcept>
#include <string>

#include "kernels/gemm/sgemm.hpp"

namespace matbench {

namespace {

// Preliminary decoding: rank-2 descriptors with positive steps.
template <typename T>
gemm::BasicMatrixView<T> decode(const MatrixDescriptor* d, const char* name) {
  if (d == nullptr) throw std::invalid_argument(std::string(name) + ": null descriptor");
  if (d->type_code != binary32_type_code(2))
    throw std::invalid_argument(std::string(name) + ": unsupported type code " +
                                std::to_string(d->type_code));
  const DimensionBounds& r = d->bounds[0];
  const DimensionBounds& s = d->bounds[1];
  const std::int64_t rows = r.last - r.first + 1;
  const std::int64_t cols = s.last - s.first + 1;
  T* base = static_cast<T*>(d->data) + (d->index_bias + r.first * r.step + s.first * s.step);
  return {base, rows, cols, r.step, s.step};
}

}  // namespace

void general_product(const MatrixDescriptor* result, const MatrixDescriptor* left,
                     const MatrixDescriptor* right, std::int32_t /*use_external*/,
                     std::int32_t /*external_limit*/, ExternalProduct /*external_routine*/) {
  const auto c = decode<float>(result, "result");
  const auto x = decode<const float>(left, "left");
  const auto y = decode<const float>(right, "right");
  if (x.cols != y.rows || c.rows != x.rows || c.cols != y.cols)
    throw std::invalid_argument("result: shapes do not conform");
  gemm::sgemm(c, x, y);
}

}  // namespace matbench
