// Candidate forward pass; neuron error capture and queue upkeep.
#include "dendrites.h"
#include "step_math.h"

namespace tg::dendrites {
namespace {

// A device of None means the walked inputs held no tensor; the tensor then stays where it is.
at::Tensor to_device(const at::Tensor& t, const py::object& device) {
  return device.is_none() ? t : t.to(device.cast<at::Device>());
}

// An attribute of torch.nn.Module, fetched once and held for the life of the
// process (torch is never unloaded; the reference is deliberately not
// released, so nothing runs at interpreter shutdown).
PyObject* module_class_attr(const char* name) {
  // A missing attribute raises here. Ownership of the reference passes to the caller, which keeps
  // it in a static.
  py::object cls = py::module_::import("torch.nn").attr("Module");
  return py::getattr(cls, name).release().ptr();
}

// A torch without this getter yields None, which future_flag_set reads as a flag that is off.
PyObject* torch_future_attr(const char* name) {
  py::object future = py::module_::import("torch.__future__");
  return getattr_or_none(future, py::str(name)).release().ptr();
}

// What is cached is the getter, not its answer, so a flag switched between two calls takes effect
// at the next one.
bool future_flag_set(PyObject* getter) {
  if (getter == Py_None) return false;
  return truth(py::reinterpret_borrow<py::object>(getter)());
}

// Whether `module.to(device)` would change nothing and return the module:
// its `to` is nn.Module's own, bound to it; every module below it leaves
// _apply to nn.Module; every parameter, gradient and buffer is a plain tensor
// (or Parameter) already on the CPU target; and torch is not asked to
// replace or swap parameters on conversion. Anything else, including a
// module graph that reaches a module twice, takes the real call.
bool already_on_cpu(py::handle module, py::handle bound_to, const at::Device& target) {
  // Fetched on first use under the GIL, without a guarded static: another
  // thread may run while an import inside the fetch lets the GIL go, and
  // must not wait on a guard then (a second fetch only holds one more
  // reference).
  static PyObject* nn_to = nullptr;
  static PyObject* nn_apply = nullptr;
  static PyObject* overwrite = nullptr;
  static PyObject* swap = nullptr;
  // swap is assigned last, so a non-null swap proves that the other three are set. If a fetch
  // throws halfway, swap stays null and the next call fetches all four again.
  if (swap == nullptr) {
    nn_to = module_class_attr("to");
    nn_apply = module_class_attr("_apply");
    overwrite = torch_future_attr("get_overwrite_module_params_on_conversion");
    swap = torch_future_attr("get_swap_module_params_on_conversion");
  }
  // PyMethod_Check has to come first, because the two macros after it read their argument without
  // checking it. The function test rejects a subclass's own `to`, and the self test rejects a
  // method bound to some other module.
  if (!target.is_cpu() || !PyMethod_Check(bound_to.ptr()) ||
      PyMethod_GET_FUNCTION(bound_to.ptr()) != nn_to ||
      PyMethod_GET_SELF(bound_to.ptr()) != module.ptr()) {
    return false;
  }
  // None is a registered but unset parameter, buffer or gradient, with nothing to move. The exact
  // type check turns down tensor subclasses, which may convert in their own way.
  auto on_target = [&](PyObject* t) {
    if (t == Py_None) return true;
    return THPVariable_CheckExact(t) && THPVariable_Unpack(t).device() == target;
  };
  // seen is both the work list and the record of visited modules. Children are appended while the
  // loop runs, so it goes by index and takes m as a copy: push_back may reallocate the vector and
  // would invalidate a reference.
  std::vector<py::object> seen{py::reinterpret_borrow<py::object>(module)};
  for (size_t k = 0; k < seen.size(); ++k) {
    // Bounds the cost, since each child is compared with all modules seen before it. A tree of 64
    // modules, the root included, can still pass; one of 65 takes the real call.
    if (seen.size() > 64) return false;
    py::object m = seen[k];
    // Read from the class, where it is the plain function that nn_apply also is. Read from the
    // instance it would be a new bound method, which is never identical to nn_apply.
    py::object apply = py::reinterpret_steal<py::object>(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(m.ptr())), "_apply"));
    if (!apply) throw py::error_already_set();
    if (apply.ptr() != nn_apply) return false;
    // a missing dictionary is left to the real call to report
    py::object params = getattr_or_none(m, TG_NAME("_parameters")),
               buffers = getattr_or_none(m, TG_NAME("_buffers")),
               children = getattr_or_none(m, TG_NAME("_modules"));
    // dict, or OrderedDict in older torch: only their contents are read
    if (!PyDict_Check(params.ptr()) || !PyDict_Check(buffers.ptr()) ||
        !PyDict_Check(children.ptr())) {
      return false;
    }
    for (auto item : py::reinterpret_borrow<py::dict>(params)) {
      PyObject* p = item.second.ptr();
      if (!on_target(p)) return false;
      // The gradient is checked apart from its parameter, because it is a tensor of its own and
      // can be on another device. None is excluded first, as it has no grad attribute.
      if (p != Py_None && !on_target(py::object(item.second.attr("grad")).ptr())) return false;
    }
    for (auto item : py::reinterpret_borrow<py::dict>(buffers)) {
      if (!on_target(item.second.ptr())) return false;
    }
    for (auto item : py::reinterpret_borrow<py::dict>(children)) {
      if (item.second.is_none()) continue;
      // A hit means a shared submodule or a cycle. Giving up here also keeps the walk from running
      // forever on a cyclic graph.
      for (const py::object& earlier : seen) {
        if (earlier.is(item.second)) return false;
      }
      seen.push_back(py::reinterpret_borrow<py::object>(item.second));
    }
  }
  return !future_flag_set(overwrite) && !future_flag_set(swap);
}

// `candidate.to(device)`: the module the call would return. When the call
// would move nothing, the module itself, without the call.
py::object moved_to(py::handle candidate, const py::object& device) {
  // The same bound `to` is inspected and then called. With device None there is nothing to cast or
  // compare, so the call is made directly.
  py::object to = candidate.attr("to");
  if (!device.is_none() && already_on_cpu(candidate, to, device.cast<at::Device>())) {
    return py::reinterpret_borrow<py::object>(candidate);
  }
  return to(device);
}

// Only reports; the queues stay as they are. It runs before the new output is appended, so a third
// forward pass with no backward pass between prints (2/0): two waiting outputs, no waiting errors.
void print_stale_queue(py::handle dendrite_module, py::handle values, py::handle outs_queue,
                       py::handle device_index) {
  say(str_of(dendrite_module.attr("name")) + " is in backwards graph multiple times.");
  say("This will cause a memory leak unless it is a recurrent layer.");
  py::object parents = values.attr(TG_NAME("current_parent_d"))[device_index];
  say("Currently stacked (" + std::to_string(py::len(outs_queue)) + "/" +
      std::to_string(py::len(parents)) + ") times");
  say("If this is coming up before a memory leak that happens anywhere other than the first "
      "batch of an epoch you NEED to debug this.");
  say("Check the Memory Leak section of the debugging MD file.");
  say("If this is just being printed but there is not a memory leak you can set "
      "GTL.cfg.set_debugging_memory_leak(False)");
  say("If you don't have any recurrent layers you can also clear this by in a more memory "
      "efficient way by setting GTL.cfg.set_no_backward_workaround(True)");
  say("If you set GTL.cfg.set_no_backward_workaround(True) and it causes a IndexError: list "
      "index out of range error, that means you do have a recurrent layer");
}

}  // namespace

// Computes candidate_outs + sum over k of weights[k] * outs[k], where weights is the slot's entry
// in dendrites_to_candidates. The sum stays in the autograd graph, so these weights get gradients
// along with the candidate's own.
py::object add_dendrite_inputs(py::handle dendrite_module, py::handle i, py::object candidate_outs,
                               py::handle outs, py::handle view_tuple, py::object device) {
  const Py_ssize_t num_dendrites = as_index(dendrite_module.attr("num_dendrites"));
  // Without installed dendrites the very same object goes back, neither converted nor moved, and
  // the weights are not looked up.
  if (num_dendrites <= 0) return candidate_outs;
  at::Tensor weights = as_tensor(dendrite_module.attr("dendrites_to_candidates")[i]);
  at::Tensor result = as_tensor(candidate_outs);
  py::list flat_view;
  flat_view.append(1);
  for (Py_ssize_t in_index = 0; in_index < num_dendrites; ++in_index) {
    at::Tensor row = weights.select(0, in_index);
    // A view_tuple of [1] uses the row as it is; a real view to one element would fail for a
    // longer row. Otherwise the row is shaped to broadcast: 3 weights with view_tuple [1, 3, 1, 1]
    // give one factor per channel. The comparison is Python's, so a tuple (1,) does not equal the
    // list [1].
    at::Tensor weight = view_tuple.equal(flat_view)
                            ? to_device(row, device)
                            : to_device(row.view(dims_of(view_tuple)), device);
    at::Tensor out = as_tensor(outs[py::int_(in_index)]);
    // A new tensor at each turn rather than an in-place add, so candidate_outs keeps its values.
    // outs[k] is not moved, so it must already be where the weight is.
    result = to_device(result, device) + weight * out;
  }
  return py::cast(result);
}

// For each slot the path is: block input gradients, pre_d, candidate, post_d, add the installed
// dendrites, activation, queue for the gradient step. The three returned maps are keyed by slot
// number.
py::tuple forward_candidates(py::object dendrite_module, py::object view_tuple,
                             py::object dendrite_outs, py::args args, py::kwargs kwargs) {
  py::dict candidate_outs, candidate_nonlinear_outs, candidate_non_zeroed;
  const Py_ssize_t n = as_index(cfg_get(TG_NAME("get_global_candidates")));
  for (Py_ssize_t slot = 0; slot < n; ++slot) {
    // Both modes are read again for each slot. A skipped slot leaves no key in the maps, so they
    // come back empty when either mode stays other than "p".
    if (!run_mode_is_p()) continue;
    if (!py::object(dendrite_module.attr(TG_NAME("mode"))).equal(py::str("p"))) continue;
    py::int_ i(slot);

    // The walk builds new tuples but writes its results back into lists and dictionaries. So a
    // non-empty args gives a new tuple, while kwargs2 is kwargs itself with its tensors replaced.
    py::tuple walked = killer_recursive(args, cfg_get(TG_NAME("get_candidate_graph_mode")));
    py::object args2 = walked[0], device = walked[1];
    walked = killer_recursive(kwargs, cfg_get(TG_NAME("get_candidate_graph_mode")));
    py::object kwargs2 = walked[0], device2 = walked[1];
    // Overwrites the parameter, so the next slot walks the result of this walk. With the flag on,
    // the copies have no history and a candidate's loss cannot reach into the installed dendrites.
    dendrite_outs = killer_recursive(dendrite_outs, cfg_get(TG_NAME("get_candidate_graph_mode")))[0];
    // Positional arguments take precedence. Within one walk the last tensor met decides: a CPU
    // tensor followed by one on cuda:0 gives cuda:0.
    if (device.is_none()) device = device2;

    py::object no_processors = py::list();
    // An empty list means that there are no processors; any other value is indexed by slot. pre_d
    // must return an (args, kwargs) pair, which replaces both.
    if (not_equal(dendrite_module.attr(TG_NAME("candidate_processors")), no_processors)) {
      py::object pre_d = dendrite_module.attr(TG_NAME("candidate_processors"))[i].attr("pre_d");
      std::tie(args2, kwargs2) = unpack_args_pair(call_with(pre_d, args2, kwargs2));
    }
    py::object candidate = moved_to(dendrite_module.attr(TG_NAME("candidate_module"))[i], device);
    py::object candidate_out_values = call_with(candidate, args2, kwargs2);
    py::object out = candidate_out_values;
    if (not_equal(dendrite_module.attr(TG_NAME("candidate_processors")), no_processors)) {
      out = dendrite_module.attr(TG_NAME("candidate_processors"))[i].attr("post_d")(candidate_out_values);
    }
    out = add_dendrite_inputs(dendrite_module, i, out, dendrite_outs, view_tuple, device);
    // The value before the activation, dendrite inputs included; the activated one goes into the
    // second map.
    candidate_outs[i] = out;

    at::Tensor activated = as_tensor(cfg_get(TG_NAME("get_tvl_forward_function"))(out));
    at::Tensor nonlinear_tensor = to_device(activated, device);
    py::object nonlinear = py::cast(nonlinear_tensor);
    candidate_nonlinear_outs[i] = nonlinear;

    if (truth(dendrite_module.attr(TG_NAME("training")))) {
      // Only training needs a device, as the key of the queues. In eval mode inputs without a
      // tensor pass through with device None.
      if (device.is_none()) {
        PyErr_Format(PyExc_ValueError,
                     "The inputs of layer %S hold no tensor, so the device of its candidate "
                     "outputs cannot be found",
                     dendrite_module.attr("name").ptr());
        throw py::error_already_set();
      }
      const py::object device_index = device_slot_of(device.cast<at::Device>());
      // The tracker is read only where it is used.
      if (cfg_flag(TG_NAME("get_debugging_memory_leak"))) {
        py::object values = dendrite_module.attr(TG_NAME("dendrite_values"))[i];
        py::object queue = values.attr(TG_NAME("dendrite_outs"))[device_index];
        if (py::len(queue) > 0) {
          if (cfg_flag(TG_NAME("get_no_backward_workaround"))) {
            // Drops the newest waiting output, so the append below replaces it and the queue does
            // not grow: [a] becomes [] and then [b]. Without the workaround it would become [a,
            // b].
            if (PyObject_DelItem(queue.ptr(), py::int_(-1).ptr()) < 0) throw py::error_already_set();
          } else {
            print_stale_queue(dendrite_module, values, queue, device_index);
          }
        }
      }
      if (cfg_flag(TG_NAME("get_dendrite_learn_mode"))) {
        py::object values = dendrite_module.attr(TG_NAME("dendrite_values"))[i];
        // Queued with its graph, because the loss must be able to go back through it to the
        // candidate. That graph stays in memory until the entry is dropped by the gradient step or
        // by zeroing the gradients.
        values.attr(TG_NAME("dendrite_outs"))[device_index].attr(TG_NAME("append"))(nonlinear);
        if (cfg_flag(TG_NAME("get_extra_verbose")) || cfg_flag(TG_NAME("get_verbose"))) {
          if (has_nan(nonlinear_tensor)) {
            say("got candidate out nan");
            debug_stop();
          }
        }
      }
    }
    // detach cuts the graph and clone gives separate storage, so an in-place change to this copy
    // cannot alter the queued output.
    candidate_non_zeroed[i] = py::cast(to_device(nonlinear_tensor.detach().clone(), device));
  }

  if (cfg_flag(TG_NAME("get_debugging_backwards_nan"))) {
    // candidate_non_zeroed holds copies of candidate_nonlinear_outs, so
    // scanning the first two maps finds whatever the third holds.
    bool got_nan = false;
    for (const py::dict* map : {&candidate_outs, &candidate_nonlinear_outs}) {
      for (auto item : *map) {
        if (has_nan_or_inf(as_tensor(item.second))) got_nan = true;
      }
    }
    if (got_nan) {
      say("Got a NaN or inf in candidate outputs in layer " + str_of(dendrite_module.attr("name")));
      say("Try using GTL.cfg.set_candidate_grad_clipping(1.0) to prevent large candidate gradients");
      debug_stop();
    }
  }
  return py::make_tuple(candidate_outs, candidate_nonlinear_outs, candidate_non_zeroed);
}

// The queue is filled only in training, with the learn mode on and both modes at "p". An empty one
// can therefore have other causes than the eval mode that the message names.
void check_dendrite_outs(py::handle values, py::handle device_index) {
  if (py::len(values.attr(TG_NAME("dendrite_outs"))[device_index]) == 0) {
    say("Dendrite does not have output Value for layer " + str_of(values.attr(TG_NAME("layer_name"))));
    say("This is caused by your model being in eval mode when you call loss.backwards()");
    debug_stop();
  }
}

// On an empty list this raises IndexError, so a caller that may meet an empty queue checks its
// length first.
void drop_head(py::handle queue) {
  if (PySequence_DelItem(queue.ptr(), 0) < 0) throw py::error_already_set();
}

// The end is clamped to the length, so an empty queue is no error. The list object itself stays
// and is merely emptied, which leaves other references to it valid.
void drop_all(py::handle queue) {
  if (PySequence_DelSlice(queue.ptr(), 0, PY_SSIZE_T_MAX) < 0) throw py::error_already_set();
}

void upkeep_other_slots(py::handle dendrite_module, bool whole_queues) {
  py::object trackers = dendrite_module.attr(TG_NAME("dendrite_values"));
  const Py_ssize_t count = py::len(trackers);
  for (Py_ssize_t slot = 1; slot < count; ++slot) {
    py::object values = trackers[py::int_(slot)];
    py::object device = getattr_or_none(values, TG_NAME("device"));
    // filter_backward_tg records the device when it queues an error. A tracker that has none yet
    // is passed over.
    if (device.is_none()) continue;
    for (const char* name : {"current_parent_d", "dendrite_outs"}) {
      py::object queue = values.attr(name)[device];
      if (whole_queues) {
        // The two queues are treated separately, as their lengths can differ: with lengths 2 and
        // 0, dropping heads leaves 1 and 0.
        drop_all(queue);
      } else if (py::len(queue) > 0) {
        drop_head(queue);
      }
    }
  }
}

namespace {

// Returns nothing, which torch takes from a hook as leaving the gradient unchanged: the error is
// observed here and flows on to earlier layers as it was.
void filter_backward_tg(py::handle val, py::handle values) {
  {
    at::NoGradGuard no_grad;
    if (run_mode_is_p()) {
      const Py_ssize_t n = as_index(cfg_get(TG_NAME("get_global_candidates")));
      at::Tensor grad = as_tensor(val);
      for (Py_ssize_t slot = 0; slot < n; ++slot) {
        py::object tracker = values[py::int_(slot)];
        const py::object index = device_slot_of(grad.device());
        // An entry still waiting means that an earlier error was not consumed. This prints a
        // message, and the new error is queued all the same.
        if (cfg_flag(TG_NAME("get_debugging_memory_leak")) &&
            py::len(tracker.attr(TG_NAME("current_parent_d"))[index]) != 0) {
          say(str_of(tracker.attr(TG_NAME("layer_name"))) +
              " called backward but then didn't get TVLified.  This can cause a memory leak. "
              "Check processors.");
        }
        if (cfg_flag(TG_NAME("get_dendrite_learn_mode"))) {
          if (cfg_flag(TG_NAME("get_extra_verbose"))) say("appending values");
          // detach does not copy, so the entries of all slots share the gradient's storage;
          // changing one in place would change the others.
          tracker.attr(TG_NAME("current_parent_d"))[index].attr(TG_NAME("append"))(py::cast(grad.detach()));
          // Holds the queue key, not the torch device. apply_tg_zero and upkeep_other_slots use it
          // to find the queues again.
          tracker.attr(TG_NAME("device")) = index;
        }
      }
    }
  }
  if (cfg_flag(TG_NAME("get_extra_verbose"))) {
    say(str_of(values[py::int_(0)].attr(TG_NAME("layer_name"))) + " completing backward");
  }
}

// Slot 0 is emptied here and the higher slots by upkeep_other_slots, which runs even when slot 0
// has no device yet.
void apply_tg_zero(py::handle self) {
  py::object values = self.attr(TG_NAME("dendrite_values"))[py::int_(0)];
  py::object device = getattr_or_none(values, TG_NAME("device"));
  if (!device.is_none()) {
    if (cfg_flag(TG_NAME("get_extra_verbose"))) say("clearing out values in zero_grad");
    drop_all(values.attr(TG_NAME("current_parent_d"))[device]);
    drop_all(values.attr(TG_NAME("dendrite_outs"))[device]);
  }
  // The queues of the other candidate slots are filled at every step but
  // never scored: emptied here too, so that none of them keeps a forward
  // graph alive.
  upkeep_other_slots(self, /*whole_queues=*/true);
}

}  // namespace

void bind_forward(py::module_& m) {
  // The three named parameters can also be given by keyword, so a keyword argument of the same
  // name in the layer's own call could not reach the candidate.
  m.def("forward_candidates", &forward_candidates,
        TG_DOC("forward_candidates(dendrite_module, view_tuple, dendrite_outs, *args, **kwargs)",
               "This is the main forward function to process dendrite candidates"),
        py::arg("dendrite_module"), py::arg("view_tuple"), py::arg("dendrite_outs"));
  m.def("add_dendrite_inputs", &add_dendrite_inputs,
        TG_DOC("add_dendrite_inputs(dendrite_module, i, candidate_outs, outs, view_tuple, device)",
               "Returns the output of candidate slot i plus the weighted outputs of the installed dendrites."),
        py::arg("dendrite_module"), py::arg("i"),
        py::arg("candidate_outs"), py::arg("outs"), py::arg("view_tuple"), py::arg("device"));
}

void bind_capture(py::module_& m) {
  // A torch tensor hook receives just the gradient, so values has to be bound in before this is
  // registered as one.
  m.def("filter_backward_tg", &filter_backward_tg,
        TG_DOC("filter_backward_tg(val, values)",
               "Gradient hook of a neuron module's output: queues the neuron error val for the candidates."),
        py::arg("val"), py::arg("values"));
  m.def("check_dendrite_outs", &check_dendrite_outs,
        TG_DOC("check_dendrite_outs(values, device_index)",
               "Stops in the debugger where the value tracker's output queue at the device slot is empty."),
        py::arg("values"), py::arg("device_index"));
  m.def("apply_tg_zero", &apply_tg_zero,
        TG_DOC("apply_tg_zero(self)",
               "When gradients are zeroed: empties what is left in the dendrite module's candidate queues."),
        py::arg("self"));
}

}  // namespace tg::dendrites
