// tg_dendrites: Cascade-Correlation training of candidate dendrites.
// Each source binds one group of functions; module.cpp runs the module body
// and binds the groups in order.
#pragma once

#include "interop.h"

namespace tg::dendrites {

constexpr const char* kModuleName = "torvelgrad.tg_dendrites";

void bind_names(py::module_& m);       // value-name extenders, roles, shape helper
void bind_killer(py::module_& m);      // input gradient blocking
void bind_forward(py::module_& m);     // candidate forward pass
void bind_capture(py::module_& m);     // neuron error capture and queue upkeep
void bind_loss(py::module_& m);        // candidate loss and gradient step
void bind_statistics(py::module_& m);  // running correlation statistics
void bind_best(py::module_& m);        // best-score tracking
void bind_modes(py::module_& m);       // mode switching and candidate set-up

// The walk of killer_recursive, for callers inside the module: returns the
// pair (walked value, device or None).
py::tuple killer_recursive(py::handle in_vals, py::handle killing);

// The shape triple (math_tuple, view_tuple, full_mult) of get_tuples_and_mult.
py::tuple get_tuples_and_mult(py::handle val, py::handle values);

}  // namespace tg::dendrites

namespace tg::dendrites {

// The queue check of the gradient step (check_dendrite_outs).
void check_dendrite_outs(py::handle values, py::handle device_index);

// Queue upkeep for the candidate slots above 0, whose queues are filled at
// every step but never scored: drops the oldest entry of each of their queues
// (whole_queues false, as the gradient step does for slot 0) or empties them
// (whole_queues true, as zeroing the gradients does).
void upkeep_other_slots(py::handle dendrite_module, bool whole_queues);

// `del queue[0]` and `del queue[:]` with the host's errors.
void drop_head(py::handle queue);
void drop_all(py::handle queue);

}  // namespace tg::dendrites
