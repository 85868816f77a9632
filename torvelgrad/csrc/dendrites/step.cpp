// Candidate loss and gradient step; running correlation statistics;
// best-score tracking.
#include "dendrites.h"
#include "tensor_interop.h"

namespace tg::dendrites {

void bind_loss(py::module_& m) {}

void bind_statistics(py::module_& m) {}

void bind_best(py::module_& m) {}

}  // namespace tg::dendrites
