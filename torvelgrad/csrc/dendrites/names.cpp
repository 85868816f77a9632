// Value-name list extenders, parameter roles and the shape helper.
#include "dendrites.h"

namespace tg::dendrites {
namespace {

// argument + [names...]: a new list; the host's + gives the TypeError for a
// tuple or any other non-list argument.
py::object extend(py::handle values, std::initializer_list<const char*> names) {
  // Names already in the given list are not filtered out, so extending the same list twice leaves
  // each added name in it twice.
  py::list added;
  for (const char* name : names) added.append(py::str(name));
  // The argument itself stays unchanged, so a caller has to keep the returned list.
  return add(values, added);
}

// for name, p in module.named_parameters(): p.parameter_type = parameter_type
void set_parameters(py::handle module, py::handle parameter_type) {
  // named_parameters() also walks the submodules, so one call tags the whole subtree; a module
  // without parameters is left as it was.
  for (py::handle named : module.attr("named_parameters")()) {
    py::setattr(unpack(named, 2)[1], "parameter_type", parameter_type);
  }
}

}  // namespace

// Splits the dimensions of val into the neuron dimension and those to reduce over. For shape (8,
// 16, 5, 5) with this_node_index 1 it gives math_tuple [0, 2, 3], view_tuple [1, -1, 1, 1] and
// full_mult 8 * 5 * 5 = 200. The two "tuples" are Python lists inside the returned tuple.
py::tuple get_tuples_and_mult(py::handle val, py::handle values) {
  py::list math_tuple, view_tuple;
  // Starting from 1 makes a tensor that has only the neuron dimension yield full_mult 1 and an
  // empty math_tuple.
  py::object full_mult = py::int_(1);
  const Py_ssize_t dims = py::len(val.attr("size")());
  for (Py_ssize_t i = 0; i < dims; ++i) {
    py::int_ dim(i);
    // The dimension counts up from 0, so this_node_index has to be given in that non-negative form
    // to match.
    if (equal(dim, values.attr("this_node_index"))) {
      // The -1 lets view() infer the neuron count, so a vector of 16 per-neuron values becomes (1,
      // 16, 1, 1) and broadcasts against val.
      view_tuple.append(-1);
    } else {
      // PyNumber_Multiply returns a new reference, which is why the result is stolen below; null
      // means a Python error is already set.
      PyObject* product = PyNumber_Multiply(full_mult.ptr(), val.attr("shape")[dim].ptr());
      if (product == nullptr) throw py::error_already_set();
      full_mult = py::reinterpret_steal<py::object>(product);
      math_tuple.append(dim);
      view_tuple.append(1);
    }
  }
  return py::make_tuple(math_tuple, view_tuple, full_mult);
}

void bind_names(py::module_& m) {
  // The step code looks up most of these tensors by the same strings, so a rename has to be made
  // in both places.
  m.def("update_dendrite_tensor_values", [](py::handle DENDRITE_TENSOR_VALUES) {
    return extend(DENDRITE_TENSOR_VALUES,
                  {"prev_dendrite_candidate_correlation", "covariance_for_parallel", "best_score",
                   "previous_best_score", "prev_dendrite_candidate_average",
                   "main_grad_average_for_scaling", "candidate_grad_average_for_scaling",
                   "indexes_of_best", "nodes_best_improved_this_epoch", "parents_average_d_vector",
                   "normal_pass_average_d"});
  }, TG_DOC("update_dendrite_tensor_values(DENDRITE_TENSOR_VALUES)",
            "Returns a new list: the given names, then the per-neuron tensors that candidate training keeps."),
  py::arg("DENDRITE_TENSOR_VALUES"));
  m.def("update_dendrite_single_values", [](py::handle DENDRITE_SINGLE_VALUES) {
    return extend(DENDRITE_SINGLE_VALUES,
                  {"breaking", "locked", "best_score_improved_this_time_step",
                   "best_score_improved_this_epoch", "running_scalar"});
  }, TG_DOC("update_dendrite_single_values(DENDRITE_SINGLE_VALUES)",
            "Returns a new list: the given names, then the one-element values that candidate training keeps."),
  py::arg("DENDRITE_SINGLE_VALUES"));
  // The loss step indexes this queue by device and pairs its entry 0 with entry 0 of
  // dendrite_outs.
  m.def("update_value_tracker_arrays", [](py::handle VALUE_TRACKER_ARRAYS) {
    return extend(VALUE_TRACKER_ARRAYS, {"current_parent_d"});
  }, TG_DOC("update_value_tracker_arrays(VALUE_TRACKER_ARRAYS)",
            "Returns a new list: the given names, then the neuron-error queue current_parent_d."),
  py::arg("VALUE_TRACKER_ARRAYS"));

  m.def("get_tuples_and_mult", &get_tuples_and_mult,
        TG_DOC("get_tuples_and_mult(val, values)",
               "Returns (math_tuple, view_tuple, full_mult) of the tensor val around the neuron dimension of "
               "the value tracker values."),
        py::arg("val"), py::arg("values"));

  m.def("set_parameters", &set_parameters,
        TG_DOC("set_parameters(module, parameter_type)",
               "Sets the role parameter_type on every parameter of the module."),
        py::arg("module"), py::arg("parameter_type"));
  // This binding and the three after it differ only in the role string; a later call overwrites
  // the role set by an earlier one.
  m.def("set_neuron_parameters", [](py::handle module) { set_parameters(module, py::str("neuron")); },
        TG_DOC("set_neuron_parameters(module)", "Gives every parameter of the module the role \"neuron\"."),
        py::arg("module"));
  m.def("set_dendrite_parameters",
        [](py::handle module) { set_parameters(module, py::str("dendrite")); },
        TG_DOC("set_dendrite_parameters(module)", "Gives every parameter of the module the role \"dendrite\"."),
        py::arg("module"));
  m.def("set_candidate_parameters",
        [](py::handle module) { set_parameters(module, py::str("candidate")); },
        TG_DOC("set_candidate_parameters(module)", "Gives every parameter of the module the role \"candidate\"."),
        py::arg("module"));
  m.def("set_ignored_parameters",
        [](py::handle module) { set_parameters(module, py::str("ignored")); },
        TG_DOC("set_ignored_parameters(module)", "Gives every parameter of the module the role \"ignored\"."),
        py::arg("module"));
}

}  // namespace tg::dendrites
