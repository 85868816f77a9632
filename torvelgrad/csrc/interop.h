// The one layer every torvelgrad extension module shares: how a compiled
// module behaves like a Python one. Header-only and free of torch headers,
// so that a module that only moves Python objects around compiles fast;
// tensor helpers live in tensor_interop.h.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace py = pybind11;

namespace tg {

// ---------------------------------------------------------------------------
// Module globals. Functions of a module find the names they use (GTL, nn,
// ModuleType, ...) in the module's own namespace at the moment of each call,
// as a Python function would, so a user can reassign them.
//
// The dictionary is borrowed from the module object, which lives until the
// interpreter shuts down; every extension is built with hidden visibility,
// so each shared library keeps its own copy of this slot.
inline PyObject*& module_dict_slot() {
  static PyObject* dict = nullptr;
  return dict;
}

inline py::object global(const char* name) {
  PyObject* value = PyDict_GetItemString(module_dict_slot(), name);
  if (value == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(value);
}

// Starts the body of module `m`: remembers its namespace, turns off the
// C++ signatures pybind11 would prepend to docstrings, and puts the module
// into sys.modules while its body runs, as the import system does for a
// Python module, so that a module imported from the body may import this
// one back and see what is already bound.
inline void begin_module(py::module_& m) {
  module_dict_slot() = m.attr("__dict__").ptr();
  py::module_::import("sys").attr("modules")[m.attr("__name__")] = m;
}

// Runs the module body; a failing body leaves no half-made module behind.
template <typename Body>
void run_module_body(py::module_& m, Body&& body) {
  begin_module(m);
  try {
    body();
  } catch (...) {
    PyObject* modules = PySys_GetObject("modules");  // borrowed
    if (modules != nullptr) {
      py::object name = m.attr("__name__");
      if (PyDict_DelItem(modules, name.ptr()) < 0) PyErr_Clear();
    }
    throw;
  }
}

// `from a.b import c as d` / `import x.y as z`: binds the module in this
// module's namespace under `as` and returns it.
inline py::object import_as(py::module_& m, const char* dotted, const char* as) {
  py::object mod = py::module_::import(dotted);
  m.attr(as) = mod;
  return mod;
}

// ---------------------------------------------------------------------------
// Truth values and configuration.

inline bool truth(py::handle h) {
  int r = PyObject_IsTrue(h.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// operator.index(h): a Python integer as a C++ one, the host's TypeError for
// anything else (what range() or indexing would raise).
inline Py_ssize_t as_index(py::handle h) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()));
  if (!index) throw py::error_already_set();
  return index.cast<Py_ssize_t>();
}

// GTL.cfg.get_<name>() read at the moment of use, never cached.
inline py::object cfg_get(const char* getter) {
  return global("GTL").attr("cfg").attr(getter)();
}

inline bool cfg_flag(const char* getter) { return truth(cfg_get(getter)); }

// The run mode GTL.tvl_tracker.member_vars["mode"] equals "p".
inline bool run_mode_is_p() {
  py::object mode = global("GTL").attr("tvl_tracker").attr("member_vars")["mode"];
  return mode.equal(py::str("p"));
}

// ---------------------------------------------------------------------------
// Printing and the debugger. Everything goes through sys.stdout as looked up
// by print() at the moment of the call.

template <typename... Args>
inline void say(Args&&... args) {
  py::print(std::forward<Args>(args)...);
}

// Stops in the interactive debugger; pdb.set_trace is looked up now, so a
// test (or a user) can put another function in its place.
inline void debug_stop() { py::module_::import("pdb").attr("set_trace")(); }

// str(obj), as Python's "%s" would render it.
inline std::string str_of(py::handle h) { return py::str(h).cast<std::string>(); }

// ---------------------------------------------------------------------------
// Devices: the queue slot of a device is 0 for the CPU, else its index.

inline long device_slot_of(py::handle device) {
  if (py::str(device.attr("type")).equal(py::str("cpu"))) return 0;
  return device.attr("index").cast<long>();
}

// ---------------------------------------------------------------------------
// Object and class helpers for module walks.

inline py::object type_of(py::handle h) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr())));
}

inline std::string class_name(py::handle h) {
  return type_of(h).attr("__name__").cast<std::string>();
}

// type(obj).__name__ exactly as Python reports it.
inline bool class_named(py::handle h, const char* name) {
  return py::object(type_of(h).attr("__name__")).equal(py::str(name));
}

inline bool is_subclass(py::handle cls, py::handle base) {
  int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

inline bool derives_from(py::handle obj, py::handle base) {
  return is_subclass(type_of(obj), base);
}

// `a != b` with the host's rules.
inline bool not_equal(py::handle a, py::handle b) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
  if (r == nullptr) throw py::error_already_set();
  return truth(py::reinterpret_steal<py::object>(r));
}

// `a + b` with the host's rules (list concatenation, its TypeError for a
// tuple plus a list, ...).
inline py::object add(py::handle a, py::handle b) {
  PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// getattr(obj, name, None) where only AttributeError means "missing".
inline py::object getattr_or_none(py::handle obj, py::handle name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (v != nullptr) return py::reinterpret_steal<py::object>(v);
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return py::none();
  }
  throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Classes made in C++ that are real Python classes: type(name, bases, ns),
// with __module__ and __qualname__ set so that pickle finds them again as
// attributes of their module.

// The class is made by the metaclass of the first base (plain `type` for
// nn.Module, FunctionMeta for autograd.Function), as a class statement would.
inline py::object make_class(const char* module_name, const char* name, py::tuple bases,
                             py::dict ns = py::dict()) {
  ns["__module__"] = py::str(module_name);
  ns["__qualname__"] = py::str(name);
  py::object metaclass = bases.empty() ? py::reinterpret_borrow<py::object>(
                                             reinterpret_cast<PyObject*>(&PyType_Type))
                                       : type_of(bases[0]);
  return metaclass(py::str(name), bases, ns);
}

// Attaches `f` to `cls` as an ordinary method (it receives self first).
template <typename F, typename... Extra>
inline void def_method(py::object& cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls),
                      py::sibling(py::getattr(cls, name, py::none())), extra...);
  cls.attr(name) = fn;
}

// Attaches `f` to `cls` as a staticmethod.
template <typename F, typename... Extra>
inline void def_static(py::object& cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
  py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
  cls.attr(name) = staticmethod(fn);
}

}  // namespace tg
