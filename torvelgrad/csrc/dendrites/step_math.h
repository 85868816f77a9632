// Tensor helpers of the training step, shared by the forward pass and the
// gradient step of tg_dendrites.
#pragma once

#include <ATen/core/grad_mode.h>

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

// Whether any element is NaN or infinite.
inline bool has_nan_or_inf(const at::Tensor& t) { return !at::isfinite(t).all().item<bool>(); }

inline bool has_nan(const at::Tensor& t) { return at::isnan(t).any().item<bool>(); }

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

}  // namespace tg::dendrites
