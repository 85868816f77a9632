// Candidate forward pass; neuron error capture and queue upkeep.
#include "dendrites.h"
#include "tensor_interop.h"

namespace tg::dendrites {

void bind_forward(py::module_& m) {}

void bind_capture(py::module_& m) {}

}  // namespace tg::dendrites
