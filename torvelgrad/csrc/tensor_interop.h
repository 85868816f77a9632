// Tensor side of the interop layer: the pybind11 casters between
// torch.Tensor and at::Tensor, and the small tensor helpers that the
// modules share. Include this only in sources that do tensor work.
#pragma once

#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>

#include "interop.h"

namespace tg {

// The queue slot of a device: 0 for the CPU, otherwise the device index.
inline long device_slot_of(const c10::Device& device) {
  return device.is_cpu() ? 0 : static_cast<long>(device.index());
}

inline at::Tensor as_tensor(py::handle h) { return h.cast<at::Tensor>(); }

}  // namespace tg
