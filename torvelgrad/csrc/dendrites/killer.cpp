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
      TG_DOC("forward(ctx, inp)", "Hands the input back unchanged."), py::arg("ctx"), py::arg("inp")));
  ns["backward"] = staticmethod(py::cpp_function(
      [](py::handle /*ctx*/, py::handle grad_out) {
        PyObject* zeroed = PyNumber_Multiply(grad_out.ptr(), py::int_(0).ptr());
        if (zeroed == nullptr) throw py::error_already_set();
        return py::make_tuple(py::reinterpret_steal<py::object>(zeroed), py::none());
      },
      py::name("backward"), TG_DOC("backward(ctx, grad_out)", "Hands back the incoming gradient times 0."),
      py::arg("ctx"), py::arg("grad_out")));
  ns["__doc__"] = "Passes its input on and blocks its gradient: a backward pass hands back zeros.";
  py::object function = global("torch").attr("autograd").attr("Function");
  py::object killer = make_class(kModuleName, "Killer", py::make_tuple(function), ns);
  return killer.attr("apply")(inp);
}

// One level of the walk, for one value: a list, tuple or dictionary goes down
// into each of its elements in turn; anything else is done at once.
class KillerLevel {
 public:
  KillerLevel(py::object killing, py::object tensor_type, py::object in_vals)
      : killing_(std::move(killing)), tensor_type_(std::move(tensor_type)), in_vals_(std::move(in_vals)) {}

  // The result is the pair (walked value, device or None); the first case
  // that applies decides.
  LevelStep resume(py::object returned) {
    if (returned) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(returned);
      if (kind_ == Kind::kDict) {
        in_vals_[keys_[index_]] = pair[0];
      } else {
        items_[index_] = pair[0];
      }
      if (!pair[1].is_none()) device_ = pair[1];
      ++index_;
    } else if (!start()) {
      return LevelStep::done(py::make_tuple(in_vals_, leaf_device_));
    }
    if (index_ < size_) return LevelStep::call(py::make_tuple(element(index_)));
    py::object walked = kind_ == Kind::kTuple ? py::object(py::tuple(items_)) : in_vals_;
    return LevelStep::done(py::make_tuple(walked, device_));
  }

 private:
  enum class Kind { kList, kTuple, kDict };

  // Sets the level up; false for a value that is done at once (an empty
  // container, a tensor, any other value), whose result is then in_vals_
  // and leaf_device_.
  bool start() {
    PyObject* obj = in_vals_.ptr();
    if (PyList_CheckExact(obj)) {
      kind_ = Kind::kList;
      items_ = py::reinterpret_borrow<py::list>(in_vals_);
      size_ = py::len(items_);
    } else if (PyTuple_CheckExact(obj)) {
      kind_ = Kind::kTuple;
      size_ = PyTuple_GET_SIZE(obj);
      if (size_ == 0) return false;
      items_ = py::reinterpret_steal<py::list>(PySequence_List(obj));
      if (!items_) throw py::error_already_set();
    } else if (PyDict_CheckExact(obj)) {
      kind_ = Kind::kDict;
      keys_ = py::reinterpret_steal<py::list>(PyDict_Keys(obj));
      if (!keys_) throw py::error_already_set();
      size_ = py::len(keys_);
    } else {
      kill_if_tensor();
      return false;
    }
    return size_ > 0;
  }

  py::object element(Py_ssize_t index) {
    if (kind_ == Kind::kDict) return in_vals_[keys_[index]];
    return items_[index];
  }

  // A tensor is a value whose type torch.Tensor derives from; a bare
  // `object()` passes that test without being a tensor and goes through as
  // any other value. The flag's truth is asked for each tensor met.
  void kill_if_tensor() {
    py::object type = type_of(in_vals_);
    if (type.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type) || !is_subclass(tensor_type_, type)) return;
    at::Tensor tensor = in_vals_.cast<at::Tensor>();
    at::OptionalDeviceGuard guard(tensor.is_cuda() ? c10::optional<c10::Device>(tensor.device()) : c10::nullopt);
    // The killed copy: the values in storage of their own, with no history.
    // grad_killer(x).detach() is x's values without a graph, so the copy is
    // made from x directly rather than through a throw-away autograd class.
    if (truth(killing_)) in_vals_ = py::cast(tensor.detach().clone());
    leaf_device_ = py::cast(tensor.device());
  }

  py::object killing_;
  py::object tensor_type_;  // torch.Tensor
  py::object in_vals_;
  Kind kind_ = Kind::kList;
  py::list items_{py::reinterpret_steal<py::list>(py::handle())};  // the list, or a tuple's elements
  py::list keys_{py::reinterpret_steal<py::list>(py::handle())};
  Py_ssize_t size_ = 0;
  Py_ssize_t index_ = 0;
  py::object device_ = py::none();
  py::object leaf_device_ = py::none();
};

py::tuple preprocess_tg(py::args args, py::kwargs kwargs) {
  py::tuple walked_args = killer_recursive(args, cfg_get("get_dendrite_graph_mode"));
  py::tuple walked_kwargs = killer_recursive(kwargs, cfg_get("get_dendrite_graph_mode"));
  return py::make_tuple(walked_args[0], walked_kwargs[0]);
}

}  // namespace

py::tuple killer_recursive(py::handle in_vals, py::handle killing) {
  py::object flag = py::reinterpret_borrow<py::object>(killing);
  py::object tensor_type = global("torch").attr("Tensor");
  py::object result = walk_levels(" while walking nested arguments", nullptr, nullptr,
                                  py::make_tuple(in_vals), [&](py::tuple args) {
                                    return KillerLevel(flag, tensor_type, args[0]);
                                  });
  return py::reinterpret_steal<py::tuple>(result.release());
}

void bind_killer(py::module_& m) {
  m.def("grad_killer", &grad_killer,
        TG_DOC("grad_killer(inp)",
               "Returns the tensor's values through a new Killer function, which hands back a zero gradient."),
        py::arg("inp"));
  m.def("killer_recursive", &killer_recursive,
        TG_DOC("killer_recursive(in_vals, killing)",
               "Walks nested lists, tuples and dicts, gradient-blocking each tensor when killing is true; "
               "returns (walked value, device)."),
        py::arg("in_vals"), py::arg("killing"));
  m.def("preprocess_tg", &preprocess_tg,
        TG_DOC("preprocess_tg(*args, **kwargs)",
               "Returns (args, kwargs) with every tensor in them gradient-blocked while the dendrite graph mode "
               "is on."));
}

}  // namespace tg::dendrites
