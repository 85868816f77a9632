// Saving a network file so that it lands as a direct write would, and a
// failed save leaves the old file as it was. See save_file.cpp for the rule.
#pragma once

#include "interop.h"

namespace tg_save {

// Whether torch.save's own file writer is torch 1.x's, which goes through a
// relay (see save_file.cpp); set once when the module is imported.
void set_torch_writer_needs_relay(bool needed);

// torch.save(obj, target), with the module's global `torch`.
void save_torch_file(const py::object& obj, const py::object& target);

// save_file(state, target), with the module's global `save_file`
// (safetensors').
void save_safetensors_file(const py::object& state, const py::object& target);

}  // namespace tg_save
