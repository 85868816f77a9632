// Mode switching and candidate set-up hooks: what torvelcore calls when a
// neuron module goes from neuron training ("n") to dendrite training ("p")
// and back, and when it prepares a dendrite module's candidates.
//
// Everything here works on torvelcore's objects through their own Python
// interface (attributes, methods, the host's operators), so a bad argument
// fails with the error a Python caller would get; the only C++ state is the
// thread's gradient mode around the candidate redraw.
#include <c10/core/GradMode.h>

#include "dendrites.h"

namespace tg::dendrites {
namespace {

py::object call_method(py::handle obj, const char* name) { return obj.attr(name)(); }

// target.copy_(source.detach().clone()); target.requires_grad = False.
// The target keeps its identity, shape, element type and device.
void copy_into(py::handle owner, const char* target, const char* source) {
  py::object copy = owner.attr(target).attr("copy_");
  copy(call_method(call_method(owner.attr(source), "detach"), "clone"));
  owner.attr(target).attr("requires_grad") = py::bool_(false);
}

void set_module_p_tg(py::handle neuron_module) {
  if (!cfg_flag("get_learn_dendrites_live")) return;
  py::object out_channels = neuron_module.attr("out_channels");
  py::object device = cfg_get("get_device");
  py::object dtype = cfg_get("get_d_type");
  py::object torch = global("torch");
  py::object zeros = torch.attr("zeros")(py::make_tuple(1, out_channels), py::arg("device") = device,
                                         py::arg("dtype") = dtype);
  py::object fresh = call_method(call_method(zeros, "detach"), "clone");
  // Assigned to a torch module, the parameter is registered under this name.
  neuron_module.attr("candidate_to_top") =
      global("nn").attr("Parameter")(fresh, py::arg("requires_grad") = true);
  neuron_module.attr("register_parameter")("current_candidate_to_top",
                                           neuron_module.attr("candidate_to_top"));
}

void create_extra_tensors(py::handle dendrite_module) {
  dendrite_module.attr("current_recurrent_pass_tensors") = py::list();
  dendrite_module.attr("current_recurrent_pass_candidate_tensors") = py::list();
  dendrite_module.attr("normal_learning_taggers") = py::dict();
  // Stored as the getter returns it; init_candidates takes its truth value.
  dendrite_module.attr("random_tvl_to_candidates") = cfg_get("get_default_random_tvl_to_candidates");
}

void init_candidates(py::handle dendrite_module, py::handle j) {
  // The tag goes on the view that `data` hands out, not on the weight.
  py::object weight = dendrite_module.attr("dendrites_to_candidates")[j];
  weight.attr("data").attr("tvl_wrapped") = py::bool_(true);
  if (!truth(dendrite_module.attr("random_tvl_to_candidates"))) return;

  // sqrt(2.0 / out_channels) in the host's arithmetic: ZeroDivisionError for
  // 0 neurons, math's ValueError for a negative count.
  PyObject* ratio = PyNumber_TrueDivide(py::float_(2.0).ptr(),
                                        dendrite_module.attr("out_channels").ptr());
  if (ratio == nullptr) throw py::error_already_set();
  py::object std_dev = global("math").attr("sqrt")(py::reinterpret_steal<py::object>(ratio));

  // The weight is a trainable leaf: the in-place redraw must not be recorded.
  c10::NoGradGuard no_grad;
  py::object target = dendrite_module.attr("dendrites_to_candidates")[j];
  target.attr("normal_")(0, std_dev);
}

void set_tg_mode(py::handle dendrite_module, py::handle mode) {
  if (!py::reinterpret_borrow<py::object>(mode).equal(py::str("n"))) return;
  if (cfg_flag("get_verbose")) say("so calling all the things to add to layers");
  // range() of the candidate count: anything with __index__, else the
  // host's TypeError. A count past the address space is clamped: the walk
  // meets the end of dendrite_values (IndexError) long before.
  auto count = py::reinterpret_steal<py::object>(
      PyNumber_Index(cfg_get("get_global_candidates").ptr()));
  if (!count) throw py::error_already_set();
  const Py_ssize_t candidates = PyNumber_AsSsize_t(count.ptr(), nullptr);
  for (Py_ssize_t i = 0; i < candidates; ++i) {
    py::object tracker = dendrite_module.attr("dendrite_values")[py::int_(i)];
    tracker.attr("locked")[py::int_(0)] = py::int_(1);
  }
}

void reinitialize_for_tg(py::handle dendrite_module) {
  py::object names = global("MTL").attr("DENDRITE_REINIT_VALUES");
  for (py::handle name : names) {
    // Looked up at each use, so a list assigned to the module counts at once.
    int skip = PySequence_Contains(global("NON_LIVE_SKIP_VALUES").ptr(), name.ptr());
    if (skip < 0) throw py::error_already_set();
    if (skip == 1 && !cfg_flag("get_learn_dendrites_live")) continue;
    // value * 0: a new object (zeros keeping NaN where the value was NaN or
    // infinite, an empty list for a list); the old value is left as it was.
    py::object value = py::getattr(dendrite_module, name);
    PyObject* zeroed = PyNumber_Multiply(value.ptr(), py::int_(0).ptr());
    if (zeroed == nullptr) throw py::error_already_set();
    py::setattr(dendrite_module, name, py::reinterpret_steal<py::object>(zeroed));
  }
  if (cfg_flag("get_doing_thing")) {
    copy_into(dendrite_module, "parent_max_mean_act", "normal_pass_max_mean_act");
  }
  copy_into(dendrite_module, "parents_average_d_vector", "normal_pass_average_d");
}

}  // namespace

void bind_modes(py::module_& m) {
  m.def("set_module_n_tg", [](py::handle /*neuron_module*/) {},
        TG_DOC("set_module_n_tg(neuron_module)",
               "Hook for setting a neuron module to neuron training (mode \"n\"); does nothing."),
        py::arg("neuron_module"));
  m.def("set_module_p_tg", &set_module_p_tg,
        TG_DOC("set_module_p_tg(neuron_module)",
               "Hook for setting a neuron module to dendrite training (mode \"p\"): the dendrites learn and the "
               "main module does not."),
        py::arg("neuron_module"));
  m.def("load_tagger_values", [](py::handle neuron_module) {
    call_method(neuron_module.attr("dendrite_module"), "load_tagger_values");
  }, TG_DOC("load_tagger_values(neuron_module)", "Calls load_tagger_values() of the neuron module's dendrite module."),
  py::arg("neuron_module"));
  m.def("create_extra_tensors", &create_extra_tensors,
        TG_DOC("create_extra_tensors(dendrite_module)",
               "Creates the attributes of a dendrite module that candidate training needs."),
        py::arg("dendrite_module"));
  m.def("init_candidates", &init_candidates,
        TG_DOC("init_candidates(dendrite_module, j)", "Sets up the input weights of candidate slot j."),
        py::arg("dendrite_module"), py::arg("j"));
  m.def("set_tg_mode", &set_tg_mode,
        TG_DOC("set_tg_mode(dendrite_module, mode)",
               "With mode \"n\", locks the value tracker of every candidate slot; other modes do nothing."),
        py::arg("dendrite_module"), py::arg("mode"));
  m.def("reinitialize_for_tg", &reinitialize_for_tg,
        TG_DOC("reinitialize_for_tg(dendrite_module)",
               "When filling from n mode to p mode this function reinitializes the dendrite module "
               "variables And copies over the accumulated averages so Cascor has access to them"),
        py::arg("dendrite_module"));
}

}  // namespace tg::dendrites
