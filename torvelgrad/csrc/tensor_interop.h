// Tensor side of the interop layer: the pybind11 casters between
// torch.Tensor and at::Tensor, and the small tensor helpers that the
// modules share. Include this only in sources that do tensor work.
#pragma once

#include <ATen/ATen.h>
#include <torch/csrc/utils/pybind.h>

#include <vector>

#include "interop.h"

namespace tg {

// The queue slot of a device: 0 for the CPU, otherwise the device index;
// None for a device without an index (meta, say), as device.index reads in
// Python, so that indexing a queue list with it raises the host's TypeError.
inline py::object device_slot_of(const c10::Device& device) {
  if (device.is_cpu()) return py::int_(0);
  if (!device.has_index()) return py::none();
  return py::int_(static_cast<long>(device.index()));
}

inline at::Tensor as_tensor(py::handle h) { return h.cast<at::Tensor>(); }

// The skip inputs of entry `out_index` of a block, added into `current` in
// place: for every earlier entry j, row j of skip[out_index] (laid out by
// `view` when one is given, moved to current's device) times earlier(j).
template <typename Earlier>
inline void add_skip_inputs(at::Tensor& current, const at::Tensor& skip, int64_t out_index,
                            const std::vector<int64_t>* view, Earlier&& earlier) {
  for (int64_t in_index = 0; in_index < out_index; ++in_index) {
    at::Tensor row = skip.select(0, out_index).select(0, in_index);
    if (view != nullptr) row = row.view(*view);
    current.add_(row.to(current.device()) * earlier(in_index));
  }
}

}  // namespace tg
