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
