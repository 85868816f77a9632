// Saving a network file so that it lands as a direct write would, and a
// failed save leaves the old file as it was. See save_file.cpp for the rule.
#pragma once

#include "interop.h"

namespace tg_save {

// torch.save(obj, target), with the module's global `torch`.
void save_torch_file(const py::object& obj, const py::object& target);

// save_file(state, target), with the module's global `save_file`
// (safetensors').
void save_safetensors_file(const py::object& state, const py::object& target);

// load_file(path), with the module's global `load_file` (safetensors'),
// also for a name that is not UTF-8 (safetensors takes none); a NUL byte is
// the ValueError that the host's open() raises.
py::object load_safetensors_file(const py::object& path);

}  // namespace tg_save
