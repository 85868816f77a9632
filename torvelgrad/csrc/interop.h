// The one layer every torvelgrad extension module shares: how a compiled
// module behaves like a Python one. Header-only and free of torch headers,
// so that a module that only moves Python objects around compiles fast;
// tensor helpers live in tensor_interop.h.
#pragma once

#include <pthread.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tg {

// ---------------------------------------------------------------------------
// Module globals. Functions of a module find the names they use (GTL, nn,
// ModuleType, ...) in the module's own namespace at the moment of each call,
// as a Python function would, so a user can reassign them.
//
// The slot holds a strong reference to the namespace: whatever happens to
// the module object (a test runner or a reloader deleting it from
// sys.modules, say), the dictionary the functions read stays alive. Every
// extension is built with hidden visibility, so each shared library keeps
// its own copy of this slot.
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

// Starts the body of module `m`: remembers its namespace (the one of an
// earlier, failed attempt is let go) and puts the module into sys.modules
// while its body runs, as the import system does for a Python module, so
// that a module imported from the body may import this one back and see
// what is already bound.
inline void begin_module(py::module_& m) {
  PyObject* dict = py::object(m.attr("__dict__")).release().ptr();
  PyObject* previous = module_dict_slot();
  module_dict_slot() = dict;
  Py_XDECREF(previous);
  py::module_::import("sys").attr("modules")[m.attr("__name__")] = m;
}

// A module body's import of torvelcore that finds no such package ends in
// the package's own error (torvelgrad._torvelcore_missing): a
// ModuleNotFoundError naming torvelcore whose one line says what it is and
// what to do, in place of a bare "No module named 'torvelcore'". Returns
// false, with the original error left to the caller, for any other error or
// where the package's error cannot be had.
inline bool raise_torvelcore_missing(py::error_already_set& e) {
  if (!e.matches(PyExc_ModuleNotFoundError)) return false;
  try {
    if (!py::getattr(e.value(), "name", py::none()).equal(py::str("torvelcore"))) return false;
    py::object error = py::module_::import("torvelgrad").attr("_torvelcore_missing")();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    return true;
  } catch (py::error_already_set&) {
    return false;
  }
}

// Module initialisation. The init function of each extension runs the
// module body once; the error of a failing body reaches the importer as it
// was raised (a ModuleNotFoundError naming the missing package, a getter's
// ValueError, ...), never wrapped into an ImportError.
//
// A module that imported successfully is made once per process: importing
// it again after it was deleted from sys.modules gives back the same module
// object, with the same functions and the same namespace, so a function
// taken from either reads the globals of the module it came from.
inline PyObject* init_module(PyModuleDef* def, void (*body)(py::module_&)) {
  static PyObject* made = nullptr;  // the module of the successful import
  if (made != nullptr) {
    Py_INCREF(made);
    return made;
  }
  PyObject* created = PyModule_Create(def);
  if (created == nullptr) return nullptr;
  auto m = py::reinterpret_steal<py::module_>(created);
  // Docstrings are exactly the given ones (no C++ signatures prepended).
  py::options options;
  options.disable_function_signatures();
  // The half-made module of a failing body goes, from sys.modules too,
  // before its error is raised.
  try {
    begin_module(m);
    try {
      body(m);
    } catch (...) {
      PyObject* modules = PySys_GetObject("modules");  // borrowed
      PyObject* name = PyModule_GetNameObject(m.ptr());   // the dotted name
      if (modules == nullptr || name == nullptr || PyDict_DelItem(modules, name) < 0) PyErr_Clear();
      Py_XDECREF(name);
      throw;
    }
  } catch (py::error_already_set& e) {
    m = py::module_();
    if (!raise_torvelcore_missing(e)) e.restore();
    return nullptr;
  } catch (const py::builtin_exception& e) {
    m = py::module_();
    e.set_error();
    return nullptr;
  } catch (const std::exception& e) {
    m = py::module_();
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
  made = m.inc_ref().ptr();
  return m.release().ptr();
}

}  // namespace tg

// The docstring of a function or class: its signature, then one line on what
// it does, in the form from which CPython derives __text_signature__
// ("name(param, ...)\n--\n\nLine."): inspect.signature and help() show the
// parameters, and __doc__ is the line alone. The name is the one the
// function object carries (py::name), "init" for an __init__ (def_init).
#define TG_DOC(signature, line) signature "\n--\n\n" line

// Defines the init function PyInit_<name> of an extension module; the block
// that follows is the module body, with the module as `variable`:
//   TG_MODULE(tg_nettools, m) { ... }
// m_size 0 (a module without per-interpreter state) makes the interpreter
// call the init function again at a re-import, which then hands back the
// module made the first time.
#define TG_MODULE(name, variable)                                                       \
  static void tg_module_body_##name(::pybind11::module_&);                              \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                \
    PYBIND11_CHECK_PYTHON_VERSION                                                       \
    PYBIND11_ENSURE_INTERNALS_READY                                                     \
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr,        \
                              nullptr, nullptr, nullptr, nullptr};                      \
    return ::tg::init_module(&def, &tg_module_body_##name);                             \
  }                                                                                     \
  void tg_module_body_##name(::pybind11::module_& variable)

namespace tg {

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

// operator.index(h) as a C++ count (the stop of a `for i in range(h)` loop):
// the host's TypeError for anything that is not an integer. A negative count
// of any size runs no step, as with range(); one past the address space
// raises the host's OverflowError ("cannot fit 'int' into an index-sized
// integer"), since nothing here could hold that many items.
inline Py_ssize_t as_index(py::handle h) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()));
  if (!index) throw py::error_already_set();
  Py_ssize_t n = PyNumber_AsSsize_t(index.ptr(), nullptr);  // clamped
  if (n == PY_SSIZE_T_MAX) n = PyNumber_AsSsize_t(index.ptr(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

// A name (attribute, getter) as an interned str, made once per call site and
// kept for the life of the process, as a code object keeps the names it
// uses: hot paths look their names up without making a new string each time.
inline py::handle intern_name(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) throw py::error_already_set();
  return name;
}

#define TG_NAME(text)                                             \
  ([]() -> py::handle {                                           \
    static const py::handle name = ::tg::intern_name(text);       \
    return name;                                                  \
  }())

// GTL.cfg.get_<name>() read at the moment of use, never cached; the getter
// named by text or by an interned name (TG_NAME).
inline py::object cfg_get(py::handle getter) {
  return global("GTL").attr(TG_NAME("cfg")).attr(getter)();
}

inline py::object cfg_get(const char* getter) { return cfg_get(py::str(getter)); }

inline bool cfg_flag(py::handle getter) { return truth(cfg_get(getter)); }

inline bool cfg_flag(const char* getter) { return truth(cfg_get(getter)); }

// The run mode GTL.tvl_tracker.member_vars["mode"] equals "p".
inline bool run_mode_is_p() {
  py::object mode = global("GTL").attr("tvl_tracker").attr("member_vars")["mode"];
  return mode.equal(py::str("p"));
}

// ---------------------------------------------------------------------------
// Printing and the debugger. Everything goes through the builtin print(),
// looked up at the moment of the call: it writes to sys.stdout as it is
// then, and prints nothing (and raises nothing) when sys.stdout is None.

template <typename... Args>
inline void say(Args&&... args) {
  py::module_::import("builtins").attr("print")(std::forward<Args>(args)...);
}

// Stops in the interactive debugger; pdb.set_trace is looked up now, so a
// test (or a user) can put another function in its place.
inline void debug_stop() { py::module_::import("pdb").attr("set_trace")(); }

// A Python string as UTF-8 text; text the codec cannot encode (a lone
// surrogate) raises the host's UnicodeEncodeError.
inline std::string utf8_of(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<size_t>(size));
}

// str(obj), as Python's "%s" would render it.
inline std::string str_of(py::handle h) { return utf8_of(py::str(h)); }

// Python's "%" text formatting: percent_format("Skipping %s during save", name).
template <typename... Args>
inline py::str percent_format(const char* fmt, Args&&... args) {
  py::tuple values = py::make_tuple(std::forward<Args>(args)...);
  PyObject* r = PyNumber_Remainder(py::str(fmt).ptr(), values.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

// Prints a message when GTL.cfg.get_extra_verbose() is true at this moment;
// with arguments, fmt is %-formatted with them (only when it is printed).
template <typename... Args>
inline void say_if_extra_verbose(const char* fmt, Args&&... args) {
  if (!cfg_flag("get_extra_verbose")) return;
  if constexpr (sizeof...(Args) == 0) {
    say(fmt);
  } else {
    say(percent_format(fmt, std::forward<Args>(args)...));
  }
}

// ---------------------------------------------------------------------------
// Calls with the host's argument rules.

// fn(*args, **kwargs); `kwargs` may be None.
inline py::object call_with(py::handle fn, py::handle args, py::handle kwargs) {
  PyObject* kw = kwargs.is_none() ? nullptr : kwargs.ptr();
  PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kw);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// `a, b = value` (n names on the left): exactly n values, with the host's
// TypeError for a value that is not iterable and its ValueError for too few
// or too many.
inline std::vector<py::object> unpack(py::handle value, int n) {
  PyObject* it = PyObject_GetIter(value.ptr());
  if (it == nullptr) {
    // Only an object that is no iterable at all gets the unpacking message;
    // an error raised by its own __iter__ passes as it is.
    const bool not_iterable = PyErr_ExceptionMatches(PyExc_TypeError) &&
                              Py_TYPE(value.ptr())->tp_iter == nullptr && !PySequence_Check(value.ptr());
    if (!not_iterable) throw py::error_already_set();
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  for (int i = 0; i <= n; ++i) {
    PyObject* next = PyIter_Next(iter.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      if (i == n) break;
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
      throw py::error_already_set();
    }
    auto item = py::reinterpret_steal<py::object>(next);
    if (i == n) {
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
      throw py::error_already_set();
    }
    items.push_back(std::move(item));
  }
  return items;
}

// `a, kw = value` followed by `f(*a, **kw)`: unpacks exactly two values and
// turns them into a positional tuple and a keyword dictionary, raising the
// host's TypeError / ValueError where Python would.
inline std::pair<py::tuple, py::dict> unpack_args_pair(py::handle value) {
  std::vector<py::object> items = unpack(value, 2);
  PyObject* args = PySequence_Tuple(items[0].ptr());
  if (args == nullptr) throw py::error_already_set();
  py::tuple positional = py::reinterpret_steal<py::tuple>(args);
  if (!PyMapping_Check(items[1].ptr()) || !py::hasattr(items[1], "keys")) {
    PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %s",
                 Py_TYPE(items[1].ptr())->tp_name);
    throw py::error_already_set();
  }
  py::dict keywords;
  if (PyDict_Merge(keywords.ptr(), items[1].ptr(), 1) < 0) throw py::error_already_set();
  return {positional, keywords};
}

// ---------------------------------------------------------------------------
// Object and class helpers for module walks.

inline py::object type_of(py::handle h) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(h.ptr())));
}

inline std::string class_name(py::handle h) { return str_of(type_of(h).attr("__name__")); }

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

// `a == b` with the host's rules, taken as a truth value (a tensor of several
// elements raises the host's error, as `if a == b:` would).
inline bool equal(py::handle a, py::handle b) {
  PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
  if (r == nullptr) throw py::error_already_set();
  return truth(py::reinterpret_steal<py::object>(r));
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

// `item in container` with the host's rules.
inline bool contains(py::handle container, py::handle item) {
  int r = PySequence_Contains(container.ptr(), item.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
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

// get_pretrained_tvl_attr of the compaction and the rebuild walks: None for
// a None object, else the attribute (the host's AttributeError if missing).
inline constexpr const char* kGetPretrainedTvlAttrDoc =
    TG_DOC("get_pretrained_tvl_attr(pretrained_dendrite, member)",
           "Returns the attribute member of pretrained_dendrite, or None when pretrained_dendrite is None.");
inline py::object get_pretrained_tvl_attr(py::object pretrained_dendrite, py::object member) {
  if (pretrained_dendrite.is_none()) return py::none();
  return py::getattr(pretrained_dendrite, member);
}

// Cycle guard for recursive module walks: the objects on the current
// recursion path of a walk, by identity. A walk pushes the object it visits
// (WalkStep) and asks on_path(child) before it recurses, so a module that can
// be reached from itself through several steps is entered once per path and
// never without end; on an acyclic network no child is ever on the path, so
// the walk is unchanged there. WalkRoot starts a fresh path for a top-level
// call and restores the outer one afterwards. Only identities are kept (the
// objects are alive in the callers' frames while on the path).
class WalkPath {
 public:
  static bool on_path(py::handle h) {
    for (PyObject* p : stack())
      if (p == h.ptr()) return true;
    return false;
  }
  static std::vector<PyObject*>& stack() {
    static thread_local std::vector<PyObject*> path;
    return path;
  }
};

struct WalkStep {
  explicit WalkStep(py::handle h) { WalkPath::stack().push_back(h.ptr()); }
  ~WalkStep() { WalkPath::stack().pop_back(); }
  WalkStep(const WalkStep&) = delete;
  WalkStep& operator=(const WalkStep&) = delete;
};

struct WalkRoot {
  WalkRoot() { saved.swap(WalkPath::stack()); }
  ~WalkRoot() { saved.swap(WalkPath::stack()); }
  WalkRoot(const WalkRoot&) = delete;
  WalkRoot& operator=(const WalkRoot&) = delete;
  std::vector<PyObject*> saved;
};

// ---------------------------------------------------------------------------
// Recursion. Every level of a walk over user data counts against the host's
// recursion limit, as a call of a Python function would, so deep or
// self-containing input ends in the host's RecursionError. The walks keep
// their levels on a stack of their own (walk_levels), so the depth they
// reach is bounded by that limit and never by the C stack. A level that is
// entered through a real call (a walk re-entered from Python code) also
// refuses to start, with RecursionError, once the thread's C stack is
// nearly used up, however far a user has raised the limit.

// Room on the C stack that a level leaves for the work it does itself (host
// calls, torch operations): a quarter of a small stack, at most 256 KiB.
constexpr std::size_t kStackReserve = 256 * 1024;

// The address below which this thread's stack is too nearly used up for a
// level to start; 0 when the stack's bounds are unknown. The bounds are
// read once per thread (for the main thread glibc reads them from
// /proc/self/maps).
inline std::uintptr_t c_stack_floor() {
  thread_local const std::uintptr_t floor = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::uintptr_t{0};
    void* low = nullptr;
    std::size_t size = 0;
    const int r = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (r != 0 || low == nullptr) return std::uintptr_t{0};
    return reinterpret_cast<std::uintptr_t>(low) + std::min(kStackReserve, size / 4);
  }();
  return floor;
}

// One level of a recursion, held for as long as the level runs:
// Py_EnterRecursiveCall / Py_LeaveRecursiveCall, with `where` completing the
// host's message ("maximum recursion depth exceeded while ...").
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    // The frame address is on the thread's real stack; a local's address
    // may not be (AddressSanitizer's use-after-return detection keeps
    // locals on a stack of its own).
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t floor = c_stack_floor();
    if (floor != 0 && here < floor) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      throw py::error_already_set();
    }
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// What one level of a walk does next: go down (call the walk again with the
// argument tuple `payload`, then resume with what that call returned), or
// finish with `payload` as its result.
struct LevelStep {
  bool down;
  py::object payload;
  static LevelStep call(py::tuple args) { return {true, std::move(args)}; }
  static LevelStep done(py::object result) { return {false, std::move(result)}; }
};

// The next item of the iterator `iterator` (a level keeps the iterator of its
// children between resumes), or a null object at its end.
inline py::object next_item(const py::object& iterator) {
  PyObject* item = PyIter_Next(iterator.ptr());
  if (item == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

// Runs a recursive walk on a stack of its own. Its levels are objects made
// by make(args) from a call's argument tuple; level.resume(returned) runs a
// level on until it goes down or finishes, `returned` being the result of
// its last descent (unset at the first resume).
//
// A level goes down by calling the walk again through the module-level name
// `name`, as a Python function finds itself among its globals, looked up
// at that moment: while the name holds `own`, the walk's own bound function,
// the next level is pushed here instead of calling it; any other value
// there (a user's wrapper, say) is called as the host would. Without a
// name the walk always goes down into itself.
template <typename Make>
py::object walk_levels(const char* where, const char* name, PyObject* own, py::tuple root_args,
                       Make make) {
  using Level = decltype(make(std::declval<py::tuple>()));
  struct Entry {
    Entry(const char* where, Make& make, py::tuple args) : guard(where), level(make(std::move(args))) {}
    RecursionGuard guard;
    Level level;
  };
  using Stack = std::vector<std::unique_ptr<Entry>>;
  // Levels end innermost first, also when an error unwinds the walk.
  struct Unwind {
    Stack& levels;
    ~Unwind() {
      while (!levels.empty()) levels.pop_back();
    }
  };
  Stack levels;
  Unwind unwind{levels};
  levels.push_back(std::make_unique<Entry>(where, make, std::move(root_args)));
  py::object returned;
  for (;;) {
    LevelStep step = levels.back()->level.resume(std::move(returned));
    if (step.down) {
      py::tuple args = py::reinterpret_steal<py::tuple>(step.payload.release());
      py::object fn = name == nullptr ? py::object() : global(name);
      if (name == nullptr || fn.ptr() == own) {
        levels.push_back(std::make_unique<Entry>(where, make, std::move(args)));
        returned = py::object();
      } else {
        returned = call_with(fn, args, py::none());
      }
      continue;
    }
    levels.pop_back();
    if (levels.empty()) return std::move(step.payload);
    returned = std::move(step.payload);
  }
}

// What every level of a module walk keeps: the module, on the walk path
// from `enter` on; whether its children are walked as a container's; and
// where the level stands among them (named_children()) or among the
// module's members (net.__dir__(), taken when the level is entered).
struct ModuleLevel {
  explicit ModuleLevel(py::object module) : net(std::move(module)) {}

  void enter() {
    step.emplace(net);
    members = py::iter(net.attr("__dir__")());
  }
  void take_children() {
    container = true;
    children = py::iter(net.attr("named_children")());
  }
  // The next child's name, or the next member, in `key`; false at the end.
  bool next_child() {
    py::object pair = next_item(children);
    if (!pair) return false;
    key = pair[py::int_(0)];
    return true;
  }
  bool next_member() {
    key = next_item(members);
    return static_cast<bool>(key);
  }

  py::object net, key;
  bool container = false;

 private:
  std::optional<WalkStep> step;
  py::object members, children;
};

// ---------------------------------------------------------------------------
// Classes made in C++ that are real Python classes: type(name, bases, ns),
// with __module__ and __qualname__ set so that pickle finds them again as
// attributes of their module.

// The class is made by the metaclass of the first base (plain `type` for
// nn.Module, FunctionMeta for autograd.Function), as a class statement would.
// A docstring made with TG_DOC stays whole in the type (its tp_doc), from
// which CPython derives the class's __text_signature__, so that
// inspect.signature(cls) and help() show the constructor's parameters as for
// a Python class; __doc__ is then set to its line alone.
inline py::object make_class(const char* module_name, const char* name, py::tuple bases,
                             py::dict ns = py::dict(), const char* doc = nullptr) {
  ns["__module__"] = py::str(module_name);
  ns["__qualname__"] = py::str(name);
  if (doc != nullptr) ns["__doc__"] = py::str(doc);
  py::object metaclass = bases.empty() ? py::reinterpret_borrow<py::object>(
                                             reinterpret_cast<PyObject*>(&PyType_Type))
                                       : type_of(bases[0]);
  py::object cls = metaclass(py::str(name), bases, ns);
  if (doc != nullptr) {
    const char* line = std::strstr(doc, "\n--\n\n");
    if (line != nullptr) cls.attr("__doc__") = py::str(line + 5);
  }
  return cls;
}

// Attaches `f` to `cls` as an ordinary method (it receives self first).
// Overloads chain only with a method of `cls` itself: a method that a base
// class defines (nn.Module.forward, say) is overridden, as in Python.
template <typename F, typename... Extra>
inline void def_method(py::object& cls, const char* name, F&& f, const Extra&... extra) {
  py::object own = cls.attr("__dict__");
  py::object sibling = own.contains(name) ? py::getattr(cls, name) : py::none();
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls), py::sibling(sibling), extra...);
  cls.attr(name) = fn;
}

// Attaches `f` to `cls` as its __init__ (it receives self first). pybind11
// treats every function named "__init__" as the constructor of a pybind11
// class (and would read a pybind11 instance layout from self), so the
// function object carries the name "init" and is bound as __init__.
template <typename F, typename... Extra>
inline void def_init(py::object& cls, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name("init"), py::is_method(cls), extra...);
  cls.attr("__init__") = fn;
}

// Attaches `f` to `cls` as a staticmethod.
template <typename F, typename... Extra>
inline void def_static(py::object& cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
  py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
  cls.attr(name) = staticmethod(fn);
}

}  // namespace tg
