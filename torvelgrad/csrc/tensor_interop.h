// Tensor side of the interop layer: the pybind11 casters between
// torch.Tensor and at::Tensor, and the small tensor helpers that the
// modules share. Include this only in sources that do tensor work.
#pragma once

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/core/grad_mode.h>
#include <c10/core/DispatchKeySet.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <torch/csrc/autograd/python_variable.h>
#include <torch/csrc/utils/pybind.h>

#include <algorithm>
#include <cstdint>
#include <utility>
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

// A torch.Tensor or nn.Parameter itself. Its operations are ATen's alone; a
// subclass may see them through its own __torch_function__, so it goes
// through the host's operations.
inline bool is_plain_tensor(py::handle h) { return THPVariable_CheckExact(h.ptr()); }

// How a block lays a weight row (its K values) against an entry's output:
// as it is (lined up with the last dimension), or through the host's `view`
// with the list `view` (one entry per dimension, -1 at the neuron dimension).
struct RowLayout {
  py::object view = py::none();  // the host's list, or None
  std::vector<int64_t> shape;    // the same list for ATen
  bool aten_ok = true;           // a list or tuple of ints: ATen may lay rows out

  RowLayout() = default;
  explicit RowLayout(py::object list) : view(std::move(list)) {
    if (!PyList_CheckExact(view.ptr()) && !PyTuple_CheckExact(view.ptr())) {
      aten_ok = false;
      return;
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(view.ptr());
    for (Py_ssize_t d = 0; d < count; ++d) {
      PyObject* item = PySequence_Fast_GET_ITEM(view.ptr(), d);
      int overflow = 0;
      const long long value = PyLong_CheckExact(item) ? PyLong_AsLongLongAndOverflow(item, &overflow) : 0;
      if (!PyLong_CheckExact(item) || overflow != 0) {
        aten_ok = false;
        return;
      }
      shape.push_back(static_cast<int64_t>(value));
    }
  }
  bool reshapes() const { return !view.is_none(); }
};

// ---------------------------------------------------------------------------
// Raw loops over tensor data, where they give ATen's result bit for bit.

// Whether a Python dispatch mode (a TorchDispatchMode such as a FLOP
// counter, a tracer or a low-precision simulation) sees the ATen operations
// of this thread: entering one includes the Python key in the thread's
// dispatch keys, and every operation then goes through the mode. A plain
// loop over tensor data would hide its work from the mode.
inline bool dispatch_mode_active() {
  const c10::impl::LocalDispatchKeySet keys = c10::impl::tls_local_dispatch_key_set();
  return keys.included_.has(c10::DispatchKey::Python) && !keys.excluded_.has(c10::DispatchKey::Python);
}

// A dense CPU tensor of `type` whose elements live in its own storage: no
// wrapper, view bit (negation, conjugation) or other device in its dispatch
// keys, and its data aligned to the element size (a tensor made on a buffer
// at an odd offset is not: a plain loop may not load its elements). No
// Python dispatch mode may be active either: under one, ATen does the work
// so that the mode sees each operation.
inline bool raw_cpu(const at::Tensor& t, at::ScalarType type) {
  static const c10::DispatchKeySet allowed({c10::DispatchKey::CPU, c10::DispatchKey::ADInplaceOrView,
                                            c10::DispatchKey::AutogradCPU, c10::DispatchKey::AutocastCPU});
  if (!t.defined() || t.layout() != at::kStrided || t.scalar_type() != type || !t.has_storage() ||
      !allowed.isSupersetOf(t.key_set()) || dispatch_mode_active())
    return false;
  const void* data = t.unsafeGetTensorImpl()->data();
  return reinterpret_cast<std::uintptr_t>(data) % t.element_size() == 0;
}

// A tensor whose elements a plain loop may read and write in order: a
// contiguous raw_cpu tensor of float or double elements.
inline bool raw_float(const at::Tensor& t) {
  return t.defined() && (t.scalar_type() == at::kFloat || t.scalar_type() == at::kDouble) &&
         raw_cpu(t, t.scalar_type()) && t.is_contiguous();
}

// Counts a write made through a tensor's data pointer as the in-place
// operation it stands for, as ATen would count it: autograd then sees the
// change (a graph that saved the tensor refuses to use it), and so does the
// host's `_version`.
inline void count_write(const at::Tensor& t) { t.unsafeGetTensorImpl()->bump_version(); }

// The neuron dimension of a broadcast view (view_tuple): the position of its
// one -1 when every other entry is 1; -1 for any other view.
inline int64_t neuron_dim_of(const std::vector<int64_t>& view) {
  int64_t dim = -1;
  for (size_t d = 0; d < view.size(); ++d) {
    if (view[d] == -1 && dim < 0) {
      dim = static_cast<int64_t>(d);
    } else if (view[d] != 1) {
      return -1;
    }
  }
  return dim;
}

namespace detail {

inline bool shares_memory(const at::Tensor& a, const at::Tensor& b) {
  return a.storage().is_alias_of(b.storage());
}

// c[e] = c[e] + w[k] * o[e] over elements [s, t) of a tensor laid out as
// (outer, K, inner), k being the element's index along K. Two roundings per
// step, as ATen's multiplication followed by its addition: the compiler must
// not fuse them into one. The loops are vectorised (the build's -O2 leaves
// them scalar).
template <typename T>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("O3,fp-contract=off")))
#endif
void add_row_times(T* c, const T* o, const T* w, int64_t w_stride, int64_t K, int64_t inner, int64_t s, int64_t t) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
  int64_t e = s;
  while (e < t) {
    if (inner == 1) {
      const int64_t k = e % K;
      const int64_t stop = std::min(t, e + (K - k));
      const T* wk = w + k * w_stride;
      const int64_t len = stop - e;
      for (int64_t x = 0; x < len; ++x) c[e + x] = c[e + x] + wk[x * w_stride] * o[e + x];
      e = stop;
    } else {
      const int64_t block = e / inner;
      const int64_t stop = std::min(t, (block + 1) * inner);
      const T wk = w[(block % K) * w_stride];
      for (int64_t x = e; x < stop; ++x) c[x] = c[x] + wk * o[x];
      e = stop;
    }
  }
}

// Every earlier output's step on one tile of elements before the next
// tile, so that the tile of `current` stays in cache; each element still
// takes its steps in entry order.
template <typename T>
void add_rows_fused(const at::Tensor& current, const std::vector<at::Tensor>& earlier, const at::Tensor& weights,
                    int64_t out_index, int64_t K, int64_t inner) {
  constexpr int64_t kTile = 4096;
  T* c = current.data_ptr<T>();
  const int64_t numel = current.numel();
  const T* w = weights.data_ptr<T>() + out_index * weights.stride(0);
  for (int64_t s = 0; s < numel; s += kTile) {
    const int64_t t = std::min(numel, s + kTile);
    for (size_t j = 0; j < earlier.size(); ++j)
      add_row_times<T>(c, earlier[j].data_ptr<T>(), w + static_cast<int64_t>(j) * weights.stride(1),
                       weights.stride(2), K, inner, s, t);
  }
}

// `current.add_(row_j * earlier_j)` for every earlier output j in one pass,
// where that gives ATen's result bit for bit and nothing needs a graph: plain
// CPU float tensors of one shape, no memory shared with `current`, rows of
// exactly as many values as the neuron dimension, no autograd, and one
// intra-op thread (or a size that ATen would not split either). Returns
// false, having changed nothing, where it does not apply.
inline bool try_add_rows_fused(at::Tensor& current, const std::vector<at::Tensor>& earlier,
                               const at::Tensor& weights, int64_t out_index, const RowLayout& layout) {
  if (!raw_float(current) || current.numel() == 0 || current.dim() == 0) return false;
  const at::ScalarType type = current.scalar_type();
  // ATen splits element-wise work over its intra-op threads from 32768
  // elements on; this pass runs on the calling thread alone.
  constexpr int64_t kSplitFrom = 32768;
  if (current.numel() >= kSplitFrom && at::get_num_threads() != 1) return false;
  // The neuron dimension: the -1 of the view, or else the last one.
  int64_t dim = current.dim() - 1;
  if (layout.reshapes()) {
    if (static_cast<int64_t>(layout.shape.size()) != current.dim()) return false;
    dim = neuron_dim_of(layout.shape);
    if (dim < 0) return false;
  }
  const int64_t K = current.size(dim);
  int64_t inner = 1;
  for (int64_t d = dim + 1; d < current.dim(); ++d) inner *= current.size(d);
  if (!raw_cpu(weights, type) || weights.dim() != 3 || weights.size(0) <= out_index ||
      weights.size(1) < out_index || weights.size(2) != K || shares_memory(weights, current))
    return false;
  const bool grad = at::GradMode::is_enabled();
  if (grad && (current.requires_grad() || weights.requires_grad())) return false;
  for (const at::Tensor& o : earlier) {
    if (!raw_cpu(o, type) || !o.is_contiguous() || o.sizes() != current.sizes() ||
        shares_memory(o, current))
      return false;
    if (grad && o.requires_grad()) return false;
  }
  // One version step per in-place addition, as ATen's would count them (an
  // inference tensor outside inference mode refuses it, as there).
  for (size_t j = 0; j < earlier.size(); ++j) count_write(current);
  if (type == at::kFloat) {
    add_rows_fused<float>(current, earlier, weights, out_index, K, inner);
  } else {
    add_rows_fused<double>(current, earlier, weights, out_index, K, inner);
  }
  return true;
}

}  // namespace detail

// The skip inputs of entry `out_index` of a block, added into the output
// `current` in place as the host would run
//   current.add_(skip[out_index][in_index, :].view(layout).to(current.device) * earlier(in_index))
// for in_index = 0 .. out_index-1 (without `view` where the layout keeps the
// rows as they are). Plain tensors take ATen's path; any other value, a
// tensor subclass among them, goes through the host's operations in that
// order, so that it sees them, and a value of the wrong kind raises the
// host's error.
template <typename Earlier>
inline void add_skip_inputs(py::handle current, py::handle skip, int64_t out_index, const RowLayout& layout,
                            Earlier&& earlier) {
  if (out_index <= 0) return;
  std::vector<py::object> earlier_objs;
  earlier_objs.reserve(static_cast<size_t>(out_index));
  const bool plain_pair = is_plain_tensor(current) && is_plain_tensor(skip) && layout.aten_ok;
  bool all_plain = plain_pair;
  for (int64_t j = 0; j < out_index; ++j) {
    earlier_objs.push_back(earlier(j));
    all_plain = all_plain && is_plain_tensor(earlier_objs.back());
  }
  if (all_plain) {
    at::Tensor cur = THPVariable_Unpack(current.ptr());
    std::vector<at::Tensor> outs;
    for (const auto& e : earlier_objs) outs.push_back(THPVariable_Unpack(e.ptr()));
    if (detail::try_add_rows_fused(cur, outs, THPVariable_Unpack(skip.ptr()), out_index, layout)) return;
  }
  for (int64_t j = 0; j < out_index; ++j) {
    const py::object& e = earlier_objs[static_cast<size_t>(j)];
    if (plain_pair && is_plain_tensor(e)) {
      at::Tensor cur = THPVariable_Unpack(current.ptr());
      at::Tensor row = THPVariable_Unpack(skip.ptr()).select(0, out_index).select(0, j);
      if (layout.reshapes()) row = row.view(layout.shape);
      cur.add_(row.to(cur.device()) * THPVariable_Unpack(e.ptr()));
      continue;
    }
    py::object add_in_place = current.attr("add_");
    py::object row = py::reinterpret_borrow<py::object>(skip)[py::int_(out_index)];
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    row = row[py::make_tuple(j, all)];
    if (layout.reshapes()) row = row.attr("view")(layout.view);
    py::object to = row.attr("to");
    row = to(current.attr("device"));
    PyObject* product = PyNumber_Multiply(row.ptr(), e.ptr());
    if (product == nullptr) throw py::error_already_set();
    add_in_place(py::reinterpret_steal<py::object>(product));
  }
}

}  // namespace tg
