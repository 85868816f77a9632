// Mode switching and candidate set-up hooks.
#include "dendrites.h"
#include "tensor_interop.h"

namespace tg::dendrites {

void bind_modes(py::module_& m) {}

}  // namespace tg::dendrites
