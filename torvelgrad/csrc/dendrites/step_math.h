// Tensor helpers of the training step, shared by the forward pass and the
// gradient step of tg_dendrites.
#pragma once

#include <ATen/core/grad_mode.h>
#include <torch/csrc/autograd/python_variable.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "tensor_interop.h"

namespace tg::dendrites {

// A list of dimension numbers (math_tuple, view_tuple) as ATen takes it.
inline std::vector<int64_t> dims_of(py::handle seq) {
  std::vector<int64_t> dims;
  for (py::handle d : seq) dims.push_back(py::cast<int64_t>(d));
  return dims;
}

// Per-neuron reductions over the other dimensions. An empty dimension list
// means the tensor already holds one value per neuron: it is left as it is
// (torch itself would read an empty list as "every dimension").
inline at::Tensor sum_over(const at::Tensor& t, const std::vector<int64_t>& dims) {
  return dims.empty() ? t : at::sum(t, dims);
}

inline at::Tensor mean_over(const at::Tensor& t, const std::vector<int64_t>& dims) {
  return dims.empty() ? t : at::mean(t, dims);
}

// Calls f with a pointer type for the element type of a raw_float tensor.
template <typename F>
inline auto with_float_type(at::ScalarType type, F&& f) {
  if (type == at::kDouble) return f(static_cast<double*>(nullptr));
  return f(static_cast<float*>(nullptr));
}

// Whether any of n elements is NaN or (Infinite) infinite, read as integers
// of the same width so that the loop vectorizes: an infinite or NaN element
// has every exponent bit set, so adding the lowest exponent bit to its
// exponent carries into the top bit; a NaN element's magnitude bits exceed
// those of infinity, so subtracting them from infinity's borrows into it.
template <bool Infinite, typename scalar_t>
bool any_nonfinite(const scalar_t* p, int64_t n) {
  using bits_t = std::conditional_t<sizeof(scalar_t) == 4, uint32_t, uint64_t>;
  constexpr int width = 8 * sizeof(bits_t);
  constexpr int mantissa = sizeof(scalar_t) == 4 ? 23 : 52;
  constexpr bits_t top = bits_t(1) << (width - 1);
  constexpr bits_t magnitude = top - 1;
  constexpr bits_t exponent = magnitude & ~((bits_t(1) << mantissa) - 1);
  constexpr bits_t lowest_exponent_bit = bits_t(1) << mantissa;
  auto flag = [](const scalar_t* x) {
    bits_t b;
    std::memcpy(&b, x, sizeof b);
    return Infinite ? (b & exponent) + lowest_exponent_bit : exponent - (b & magnitude);
  };
  constexpr int64_t block = 32;
  bits_t seen = 0;
  int64_t k = 0;
  for (; k + block <= n; k += block) {
    bits_t part = 0;
    for (int64_t j = 0; j < block; ++j) part |= flag(p + k + j);
    seen |= part;
  }
  for (; k < n; ++k) seen |= flag(p + k);
  return (seen & top) != 0;
}

// Whether any element is NaN or (with `infinite`) infinite: one pass over the
// data of a raw_float tensor, ATen's isnan/isinf for any other.
inline bool scan_nonfinite(const at::Tensor& t, bool infinite) {
  if (!raw_float(t)) {
    return infinite ? !at::isfinite(t).all().item<bool>() : at::isnan(t).any().item<bool>();
  }
  return with_float_type(t.scalar_type(), [&](auto* tag) {
    using scalar_t = std::remove_pointer_t<decltype(tag)>;
    const scalar_t* p = t.data_ptr<scalar_t>();
    return infinite ? any_nonfinite<true>(p, t.numel()) : any_nonfinite<false>(p, t.numel());
  });
}

// Whether any element is NaN or infinite.
inline bool has_nan_or_inf(const at::Tensor& t) { return scan_nonfinite(t, true); }

inline bool has_nan(const at::Tensor& t) { return scan_nonfinite(t, false); }

// A Python number (int, float or bool) as an ATen scalar of the same kind,
// so that tensor arithmetic with it promotes as Python's would.
inline c10::Scalar scalar_of(py::handle number) {
  if (PyBool_Check(number.ptr())) return c10::Scalar(number.ptr() == Py_True);
  if (PyLong_Check(number.ptr())) return c10::Scalar(py::cast<int64_t>(number));
  return c10::Scalar(py::cast<double>(number));
}

// Tensor read from an attribute of a host object.
inline at::Tensor tensor_attr(py::handle obj, const char* name) {
  return as_tensor(obj.attr(name));
}

inline at::Tensor tensor_attr(py::handle obj, py::handle name) {
  return as_tensor(obj.attr(name));
}

// The tensor of an attribute, or an undefined tensor where the attribute is
// missing or holds no tensor: a fast path then leaves the object to the
// general one, which raises the host's error at the point the plain form
// would.
inline at::Tensor tensor_attr_if_any(py::handle obj, const char* name) {
  py::object value = getattr_or_none(obj, py::str(name));
  if (!THPVariable_Check(value.ptr())) return at::Tensor();
  return as_tensor(value);
}

}  // namespace tg::dendrites
