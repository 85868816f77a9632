// Input gradient blocking: the gradient-killing autograd function, the walk
// that replaces tensors in nested call arguments by killed copies, and the
// preprocessing entry point for torvelcore.
#include <ATen/DeviceGuard.h>

#include "dendrites.h"
#include "tensor_interop.h"

namespace tg::dendrites {
namespace {

// A new autograd Function class at every call: forward hands its input back,
// backward passes on the incoming gradient times 0.
py::object grad_killer(py::handle inp) {
  py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
  py::dict ns;
  ns["forward"] = staticmethod(py::cpp_function(
      [](py::handle /*ctx*/, py::object inp) { return inp; }, py::name("forward"),
      py::arg("ctx"), py::arg("inp")));
  ns["backward"] = staticmethod(py::cpp_function(
      [](py::handle /*ctx*/, py::handle grad_out) {
        PyObject* zeroed = PyNumber_Multiply(grad_out.ptr(), py::int_(0).ptr());
        if (zeroed == nullptr) throw py::error_already_set();
        return py::make_tuple(py::reinterpret_steal<py::object>(zeroed), py::none());
      },
      py::name("backward"), py::arg("ctx"), py::arg("grad_out")));
  py::object function = global("torch").attr("autograd").attr("Function");
  py::object killer = make_class(kModuleName, "Killer", py::make_tuple(function), ns);
  return killer.attr("apply")(inp);
}

struct Walk {
  bool killing;
  py::object tensor_type;  // torch.Tensor

  // (value, device): the first case that applies decides.
  std::pair<py::object, py::object> operator()(py::handle in_vals) const {
    py::object device = py::none();
    PyObject* obj = in_vals.ptr();
    if (PyList_CheckExact(obj)) {
      py::list items = py::reinterpret_borrow<py::list>(in_vals);
      const Py_ssize_t n = py::len(items);
      for (Py_ssize_t index = 0; index < n; ++index) {
        auto [value, found] = (*this)(py::object(items[index]));
        items[index] = value;
        if (!found.is_none()) device = found;
      }
      return {items, device};
    }
    if (PyTuple_CheckExact(obj)) {
      const Py_ssize_t n = PyTuple_GET_SIZE(obj);
      if (n == 0) return {py::reinterpret_borrow<py::object>(in_vals), py::none()};
      py::list items = py::reinterpret_steal<py::list>(PySequence_List(obj));
      if (!items) throw py::error_already_set();
      for (Py_ssize_t index = 0; index < n; ++index) {
        auto [value, found] = (*this)(py::object(items[index]));
        items[index] = value;
        if (!found.is_none()) device = found;
      }
      return {py::tuple(items), device};
    }
    if (PyDict_CheckExact(obj)) {
      py::dict mapping = py::reinterpret_borrow<py::dict>(in_vals);
      py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(obj));
      for (py::handle key : keys) {
        auto [value, found] = (*this)(py::object(mapping[key]));
        mapping[key] = value;
        if (!found.is_none()) device = found;
      }
      return {mapping, device};
    }
    // A tensor is a value whose type torch.Tensor derives from; a bare
    // `object()` passes that test without being a tensor and goes through as
    // any other value.
    py::object type = type_of(in_vals);
    if (type.ptr() != reinterpret_cast<PyObject*>(&PyBaseObject_Type) &&
        is_subclass(tensor_type, type)) {
      at::Tensor tensor = in_vals.cast<at::Tensor>();
      at::OptionalDeviceGuard guard(tensor.is_cuda() ? c10::optional<c10::Device>(tensor.device())
                                                     : c10::nullopt);
      // The killed copy: the values in storage of their own, with no history.
      // grad_killer(x).detach() is x's values without a graph, so the copy is
      // made from x directly rather than through a throw-away autograd class.
      py::object result = killing ? py::cast(tensor.detach().clone())
                                  : py::reinterpret_borrow<py::object>(in_vals);
      return {result, py::cast(tensor.device())};
    }
    return {py::reinterpret_borrow<py::object>(in_vals), py::none()};
  }
};

py::tuple preprocess_tg(py::args args, py::kwargs kwargs) {
  py::tuple walked_args = killer_recursive(args, cfg_get("get_dendrite_graph_mode"));
  py::tuple walked_kwargs = killer_recursive(kwargs, cfg_get("get_dendrite_graph_mode"));
  return py::make_tuple(walked_args[0], walked_kwargs[0]);
}

}  // namespace

py::tuple killer_recursive(py::handle in_vals, py::handle killing) {
  Walk walk{truth(killing), global("torch").attr("Tensor")};
  auto [value, device] = walk(in_vals);
  return py::make_tuple(value, device);
}

void bind_killer(py::module_& m) {
  m.def("grad_killer", &grad_killer, py::arg("inp"));
  m.def("killer_recursive", &killer_recursive, py::arg("in_vals"), py::arg("killing"));
  m.def("preprocess_tg", &preprocess_tg);
}

}  // namespace tg::dendrites
