// Network rebuild: turns a compacted network (block layers in the place of
// the neuron modules) into a runnable one. Every block layer becomes a
// TVLModulePyThread, which runs the block's dendrite layers and main module
// inline or one per host thread and combines their outputs through the
// block's skip weights.
#include "tensor_interop.h"

#include <ATen/Parallel.h>
#include <torch/version.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char* kModuleName = "torvelgrad.tg_rebuild";

py::object nn() { return tg::global("nn"); }

// ---------------------------------------------------------------------------
// TVLModulePyThread

void thread_module_init(py::object self, py::object original_module) {
  nn().attr("Module").attr("__init__")(self);
  self.attr("layer_array") = original_module.attr("layer_array");
  self.attr("processor_array") = original_module.attr("processor_array");
  self.attr("skip_weights") = original_module.attr("skip_weights");
  py::object register_buffer = self.attr("register_buffer");
  register_buffer("node_index", original_module.attr("node_index").attr("clone")().attr("detach")());
  register_buffer("module_id", original_module.attr("module_id").attr("clone")().attr("detach")());
  register_buffer("num_cycles", original_module.attr("num_cycles"));
  register_buffer("view_tuple", original_module.attr("view_tuple"));
}

py::tuple tail_of(const py::tuple& args, size_t from) {
  py::tuple rest(args.size() > from ? args.size() - from : 0);
  for (size_t i = from; i < args.size(); ++i) rest[i - from] = args[i];
  return rest;
}

// The work of dendrite entry c: its processor's pre (inputs for this entry
// only), the layer as a module call, its processor's post.
py::object process_and_forward(py::object self, py::args args2, py::kwargs kwargs2) {
  py::object c = args2[0];
  py::object dendrite_outs = args2[1];
  py::tuple inputs = tail_of(args2, 2);
  py::dict keywords = kwargs2;
  if (tg::not_equal(self.attr("processor_array")[c], py::none())) {
    py::object pre = self.attr("processor_array")[c].attr("pre");
    auto replaced = tg::unpack_args_pair(tg::call_with(pre, inputs, keywords));
    inputs = replaced.first;
    keywords = replaced.second;
  }
  py::object layer = self.attr("layer_array")[c];
  py::object output = tg::call_with(layer, inputs, keywords);
  if (tg::not_equal(self.attr("processor_array")[c], py::none()))
    output = self.attr("processor_array")[c].attr("post")(output);
  dendrite_outs[c] = output;
  return py::none();
}

// The work of the main module: its own forward (no module hooks) on the
// block's inputs, then its processor's pre on the output.
py::object process_and_pre(py::object self, py::args args, py::kwargs kwargs) {
  py::object dendrite_outs = args[0];
  py::tuple inputs = tail_of(args, 1);
  py::object main_forward = self.attr("layer_array")[py::int_(-1)].attr("forward");
  py::object output = tg::call_with(main_forward, inputs, kwargs);
  py::object processor = self.attr("processor_array")[py::int_(-1)];
  if (!processor.is_none()) output = processor.attr("pre")(output);
  size_t n = py::len(self.attr("layer_array"));
  dendrite_outs[py::int_(static_cast<long>(n) - 1)] = output;
  return py::none();
}

// The intra-op thread count of the calling thread alone, set in the
// runtimes that torch's own calls reach: the OpenMP runtime and, where torch
// carries MKL, MKL's thread-local count. They are looked up as the dynamic
// linker binds torch's calls: first in the process's global scope (where a
// runtime preloaded with LD_PRELOAD, or loaded with RTLD_GLOBAL, stands),
// then among libtorch's own dependencies. torch's own setter would not do:
// it also sets the count that threads started later take up, MKL's
// process-wide count and, on some builds, the size of the process-wide pool
// of quantized operators.
class LocalThreadCount {
 public:
  static void set(int count) {
    const LocalThreadCount& runtimes = get();
    if (runtimes.omp_set_num_threads_) runtimes.omp_set_num_threads_(count);
    if (runtimes.mkl_set_num_threads_local_) runtimes.mkl_set_num_threads_local_(count);
  }

  // libtorch, open for lookups (it stays loaded as long as this module does);
  // null where it cannot be found.
  static void* torch() { return get().torch_; }

 private:
  static const LocalThreadCount& get() {
    static const LocalThreadCount runtimes;
    return runtimes;
  }

  LocalThreadCount() {
    Dl_info torch{};
    if (dladdr(reinterpret_cast<void*>(&at::get_num_threads), &torch) != 0 && torch.dli_fname != nullptr)
      torch_ = dlopen(torch.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    void* global = dlopen(nullptr, RTLD_LAZY);
    auto find = [&](const char* name) {
      void* found = global != nullptr ? dlsym(global, name) : nullptr;
      return found != nullptr || torch_ == nullptr ? found : dlsym(torch_, name);
    };
    omp_set_num_threads_ = reinterpret_cast<void (*)(int)>(find("omp_set_num_threads"));
    // MKL's C entry point (its lower-case names take a pointer, as from Fortran)
    mkl_set_num_threads_local_ = reinterpret_cast<int (*)(int)>(find("MKL_Set_Num_Threads_Local"));
  }

  void* torch_ = nullptr;
  void (*omp_set_num_threads_)(int) = nullptr;
  int (*mkl_set_num_threads_local_)(int) = nullptr;
};

// Gives the calling worker its share of intra-op threads, for itself alone.
//
// torch settles a thread's count once, when the thread first runs a
// parallel operator (or asks for its count), from the process-wide count;
// set before that, a share would be undone. On torch 2.x that set-up only
// sets the thread's own counts, so the worker asks first and then sets its
// share. On torch 1.x, once a count has been set with torch.set_num_threads,
// the set-up also rebuilds the process-wide pool of quantized operators, in
// every new thread: milliseconds each, and a thread still running on the old
// pool (a sibling's quantized Linear) then waits forever. There the worker
// marks its set-up as done instead, through the per-thread flag that
// libtorch exports for it, so that nothing in the worker ever rebuilds the
// pool; the set-up's only other work is the thread's own counts, which the
// share sets. Where libtorch lacks that flag, the worker is left as a plain
// host thread: it sets no share, and its first parallel operator runs torch's
// set-up, which takes the process-wide count and, once a count has been set,
// rebuilds the quantized pool as above (a sibling still on the old pool may
// then wait forever). Runs without the GIL (the lookups take the loader's
// lock).
void settle_worker_threads(int share) {
#if TORCH_VERSION_MAJOR < 2
  void* torch = LocalThreadCount::torch();
  // The flag is the calling thread's own (dlsym gives this thread's copy).
  auto* settled = static_cast<bool*>(
      torch != nullptr ? dlsym(torch, "_ZZN2at8internal21lazy_init_num_threadsEvE4init") : nullptr);
  if (settled == nullptr) return;
  *settled = true;
#else
  at::get_num_threads();
#endif
  LocalThreadCount::set(share);
}

// The intra-op threads of worker `index` of `workers`: the caller's count
// shared out between them (one each when there are more workers than
// threads), so that a call uses what torch was given and no more.
int worker_share(int caller_count, size_t workers, size_t index) {
  const auto count = static_cast<size_t>(caller_count > 0 ? caller_count : 1);
  if (workers == 0 || workers >= count) return 1;
  return static_cast<int>(count / workers + (index < count % workers ? 1 : 0));
}

// Runs a thread's own run() on its share of intra-op threads and keeps what
// it raises in errors[slot] instead of letting the host report it as
// unhandled; the forward pass raises it in the caller once every thread is
// joined. The share is the thread's own: it ends with the thread.
py::object capturing_run(py::object thread, py::list errors, size_t slot, int share) {
  {
    py::gil_scoped_release no_gil;
    settle_worker_threads(share);
  }
  try {
    tg::type_of(thread).attr("run")(thread);
  } catch (py::error_already_set& e) {
    errors[slot] = e.value();
  }
  return py::none();
}

[[noreturn]] void raise_object(const py::object& exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

// Raises the last of `raised`, each one's context being the one before it,
// as when each had been raised while the one before it was being handled.
[[noreturn]] void raise_chained(const std::vector<py::object>& raised) {
  for (size_t i = 1; i < raised.size(); ++i) {
    if (raised[i].is(raised[i - 1])) continue;
    PyException_SetContext(raised[i].ptr(), py::object(raised[i - 1]).release().ptr());
  }
  raise_object(raised.back());
}

// After the joins: an interrupt (KeyboardInterrupt, SystemExit, anything
// that is not an ordinary exception) that ended a thread outranks ordinary
// errors; within each kind the first entry's is raised.
void raise_thread_errors(const py::list& errors) {
  py::object first_ordinary;
  for (py::handle error : errors) {
    if (error.is_none()) continue;
    const int ordinary = PyObject_IsInstance(error.ptr(), PyExc_Exception);
    if (ordinary < 0) throw py::error_already_set();
    if (!ordinary) raise_object(py::reinterpret_borrow<py::object>(error));
    if (!first_ordinary) first_ordinary = py::reinterpret_borrow<py::object>(error);
  }
  if (first_ordinary) raise_object(first_ordinary);
}

// Arrivals of held signals during a threaded call, in the order they came:
// a positive entry is a signal that the system delivered, a negative one a
// Python-level trip that came without a signal (_thread.interrupt_main()).
// note() runs inside a signal handler, on whichever thread the system
// picked, so it only stores integers; past the ordered log, arrivals are
// counted per signal.
class Arrivals {
 public:
  static void note(int entry) {
    const size_t at = count_.fetch_add(1);
    if (at < kOrdered)
      log_[at].store(entry);
    else
      overflow_[entry > 0 ? entry : NSIG - entry].fetch_add(1);
  }

  // What has been noted so far, in order; the log starts afresh.
  static std::vector<int> take() {
    const size_t count = count_.exchange(0);
    std::vector<int> taken;
    for (size_t at = 0; at < count && at < kOrdered; ++at) {
      int entry = 0;
      // a handler on another thread may be between its two steps
      while ((entry = log_[at].exchange(0)) == 0) std::this_thread::yield();
      taken.push_back(entry);
    }
    for (int slot = 1; slot < 2 * NSIG; ++slot)
      for (unsigned n = overflow_[slot].exchange(0); n > 0; --n) taken.push_back(slot < NSIG ? slot : NSIG - slot);
    return taken;
  }

 private:
  static constexpr size_t kOrdered = 4096;
  static inline std::atomic<size_t> count_{0};
  static inline std::atomic<int> log_[kOrdered]{};
  static inline std::atomic<unsigned> overflow_[2 * NSIG]{};
};

void note_arrival(int signum) { Arrivals::note(signum); }

// Signal handlers written in Python run on the main thread between two
// steps of its Python code. A Ctrl-C (KeyboardInterrupt), or any handler
// that raises, would then land inside threading's start() and join(), which
// do not survive it (a worker left running after the call, a lock left
// held). While a call starts and joins its threads on the main thread, every
// signal whose Python handler is a callable is held: afterwards each
// arrival, in turn, goes to what is in force for its signal at that moment.
// Off the main thread no handler can run, and nothing is changed.
//
// A held signal is held at both levels. At the system's, a stand-in only
// notes the arrival, on whatever thread it lands: no handler chained below
// Python's runs during the call. One such, faulthandler's dump of all
// threads, reads every thread's Python frames without a lock, and the
// call's entries are running Python code: it meets frames that are being
// made or dropped and crashes. (Plain Python threads crash the same way when
// a dump meets them running.) Noting in C also counts each arrival, where
// Python's own handler only marks a signal as come until the main thread
// runs its handler. In Python's table, a second stand-in notes the trips that
// come without a signal. Afterwards the caller's handlers and what the
// system had (the chained handler, the restart flag, the mask) are put
// back, and a signal that came is raised again on the main thread, so that
// the whole chain sees it as if it came now. An arrival in the few
// instructions between setting the two stand-ins, or putting back the two
// handlers, goes to Python's handler alone.
class SignalHold {
 public:
  SignalHold() = default;
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

  // Puts the stand-ins in place. A pending signal's own handler may run (and
  // raise) here, before any thread is started.
  void install() {
    py::object threading = py::module_::import("threading");
    const py::object main_ident = threading.attr("main_thread")().attr("ident");
    if (!main_ident.equal(py::int_(PyThread_get_thread_ident()))) return;
    holding_ = true;
    signal_ = py::module_::import("signal");
    py::cpp_function note([](int signum, py::object) { Arrivals::note(-signum); }, py::name("held_signal"));
    struct sigaction stand_in {};
    stand_in.sa_handler = note_arrival;
    sigfillset(&stand_in.sa_mask);
    stand_in.sa_flags = SA_RESTART;
    py::object getsignal = signal_.attr("getsignal");
    try {
      for (int number = 1; number < NSIG; ++number) {
        // Most signals keep the system's default or are ignored; asking the
        // system first spares the signal module's lookup for them.
        struct sigaction installed {};
        if (sigaction(number, nullptr, &installed) != 0) continue;
        if ((installed.sa_flags & SA_SIGINFO) == 0 &&
            (installed.sa_handler == SIG_DFL || installed.sa_handler == SIG_IGN))
          continue;
        py::int_ signum(number);
        py::object handler = getsignal(signum);
        if (!PyCallable_Check(handler.ptr())) continue;
        Held held{signum, handler, installed};
        set_handlers(held, note, stand_in);
        held_.push_back(held);
      }
    } catch (py::error_already_set& e) {
      std::vector<py::object> raised{e.value()};
      release(raised);
      raise_chained(raised);
    }
  }

  // Puts the caller's handlers back, then delivers each noted arrival, in
  // the order they came: a signal is raised again on this thread and meets
  // what is in force now (the handlers chained at the system's level, then
  // Python's handler, or the default action or nothing where a handler
  // before it changed that); a trip without a signal goes to the Python
  // handler in force, or to the system where that is no callable. Appends
  // what handlers raise to `raised`.
  void release(std::vector<py::object>& raised) {
    if (!holding_) return;
    std::vector<py::object> late;  // raised by handlers of signals that came while putting back
    for (const auto& held : held_) {
      for (;;) {
        try {
          set_handlers(held, held.handler, held.installed);
          break;
        } catch (py::error_already_set& e) {
          late.push_back(e.value());
        }
      }
    }
    held_.clear();
    holding_ = false;
    py::object getsignal = signal_.attr("getsignal");
    for (const int entry : Arrivals::take()) {
      const int number = entry > 0 ? entry : -entry;
      try {
        py::object handler = entry < 0 ? getsignal(py::int_(number)) : py::none();
        if (PyCallable_Check(handler.ptr())) {
          py::object frame = py::none();
          if (PyFrameObject* current = PyEval_GetFrame())
            frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(current));
          handler(py::int_(number), frame);
        } else {
          pthread_kill(pthread_self(), number);
          if (PyErr_CheckSignals() < 0) throw py::error_already_set();
        }
      } catch (py::error_already_set& e) {
        raised.push_back(e.value());
      }
    }
    raised.insert(raised.end(), late.begin(), late.end());
  }

  // Reached while holding only when something failed between install and
  // release: the caller's handlers go back, noted signals and anything
  // raised on the way are dropped (an exception is on its way out).
  ~SignalHold() {
    if (!holding_) return;
    for (const auto& held : held_) {
      try {
        set_handlers(held, held.handler, held.installed);
      } catch (py::error_already_set&) {
      }
    }
    Arrivals::take();
  }

 private:
  struct Held {
    py::int_ signum;
    py::object handler;      // the caller's
    struct sigaction installed;  // what the system had
  };

  // Makes `handler` the Python handler of the held signal and `system` what
  // the system has installed for it (the signal module installs its own
  // handler on the way).
  void set_handlers(const Held& held, const py::object& handler, const struct sigaction& system) {
    const int number = held.signum.cast<int>();
    try {
      signal_.attr("signal")(held.signum, handler);
    } catch (py::error_already_set&) {
      sigaction(number, &held.installed, nullptr);  // it may have been set before the error
      throw;
    }
    sigaction(number, &system, nullptr);
  }

  bool holding_ = false;
  py::object signal_;
  std::vector<Held> held_;
};

// A call's threads, each with the per-call run() wrapper it carries in its
// instance dictionary (the wrapper refers back to its thread).
struct CallThreads {
  std::vector<py::object> threads;

  // Drops the wrappers and the threads. A thread object that goes runs
  // Python code (threading keeps a weak set of threads), where a signal's
  // handler may run.
  void forget() {
    for (auto& t : threads) {
      PyObject* dict = PyObject_GenericGetDict(t.ptr(), nullptr);
      if (dict == nullptr) {
        PyErr_Clear();
        continue;
      }
      if (PyDict_Check(dict) && PyDict_GetItemString(dict, "run") != nullptr &&
          PyDict_DelItemString(dict, "run") < 0)
        PyErr_Clear();
      Py_DECREF(dict);
    }
    threads.clear();
  }
  ~CallThreads() { forget(); }
};

// Starts the call's threads in order, then joins every one that started,
// then lets the threads go; only after that do signals that came meanwhile
// reach their handlers, and what a start, a join or a handler raised
// propagates (the last, chained to those before it).
void start_and_join(CallThreads& call) {
  SignalHold hold;
  hold.install();
  std::vector<py::object> raised;
  size_t started = 0;
  try {
    for (const auto& t : call.threads) {
      t.attr("start")();
      ++started;
    }
  } catch (py::error_already_set& e) {
    raised.push_back(e.value());
  }
  for (size_t i = 0; i < started; ++i) {
    try {
      call.threads[i].attr("join")();
    } catch (py::error_already_set& e) {
      raised.push_back(e.value());
    }
  }
  call.forget();
  hold.release(raised);
  if (!raised.empty()) raise_chained(raised);
}

py::object thread_module_forward(py::object self, py::args args, py::kwargs kwargs) {
  const bool doing_multi = tg::truth(tg::global("doing_threading"));
  const long n = static_cast<long>(py::len(self.attr("layer_array")));
  py::list dendrite_outs;
  for (long i = 0; i < n; ++i) dendrite_outs.append(py::none());
  py::list errors;
  CallThreads call;
  const int caller_threads = doing_multi ? at::get_num_threads() : 1;

  auto make_thread = [&](const char* work, py::tuple lead) {
    py::object target = self.attr(work);
    py::tuple thread_args = py::reinterpret_steal<py::tuple>(PySequence_Concat(lead.ptr(), args.ptr()));
    if (!thread_args) throw py::error_already_set();
    py::object thread = tg::global("Thread")(py::arg("target") = target, py::arg("args") = thread_args,
                                             py::arg("kwargs") = kwargs);
    const size_t slot = errors.size();
    errors.append(py::none());
    const int share = worker_share(caller_threads, static_cast<size_t>(n), slot);
    py::cpp_function run(
        [errors, slot, share](py::object me) { return capturing_run(me, errors, slot, share); },
        py::name("run"));
    thread.attr("run") = py::module_::import("types").attr("MethodType")(run, thread);
    call.threads.push_back(thread);
  };

  for (long c = 0; c < n - 1; ++c) {
    if (doing_multi) {
      make_thread("process_and_forward", py::make_tuple(c, dendrite_outs));
    } else {
      tg::call_with(self.attr("process_and_forward"),
                    py::reinterpret_steal<py::tuple>(
                        PySequence_Concat(py::make_tuple(c, dendrite_outs).ptr(), args.ptr())),
                    kwargs);
    }
  }
  if (doing_multi) {
    make_thread("process_and_pre", py::make_tuple(dendrite_outs));
  } else {
    tg::call_with(self.attr("process_and_pre"),
                  py::reinterpret_steal<py::tuple>(
                      PySequence_Concat(py::make_tuple(dendrite_outs).ptr(), args.ptr())),
                  kwargs);
  }

  if (doing_multi) {
    // Started only once all exist, then joined; join() releases the GIL
    // itself while it waits.
    start_and_join(call);
    raise_thread_errors(errors);
  }

  // Combination, on the caller's thread.
  py::object current_out = py::none();
  tg::RowLayout layout;
  bool have_layout = false;
  for (long out_index = 0; out_index < n; ++out_index) {
    current_out = dendrite_outs[out_index];
    if (n > 1 && out_index > 0) {
      if (!have_layout) {
        layout = tg::RowLayout(self.attr("view_tuple").attr("tolist")());
        have_layout = true;
      }
      tg::add_skip_inputs(current_out, self.attr("skip_weights"), out_index, layout,
                          [&](int64_t j) { return py::object(dendrite_outs[static_cast<size_t>(j)]); });
    }
    if (out_index < n - 1) current_out = tg::cfg_get("get_tvl_forward_function")(current_out);
    dendrite_outs[out_index] = current_out;
  }
  py::object main_processor = self.attr("processor_array")[py::int_(-1)];
  if (!main_processor.is_none()) current_out = main_processor.attr("post")(current_out);
  return current_out;
}

py::object make_thread_module_class() {
  py::object cls = tg::make_class(
      kModuleName, "TVLModulePyThread", py::make_tuple(nn().attr("Module")), py::dict(),
      TG_DOC("TVLModulePyThread(original_module)",
             "A block layer made runnable: its layers run inline, or one per thread while doing_threading is "
             "true, and their outputs are combined through the skip weights."));
  tg::def_init(cls, &thread_module_init,
               TG_DOC("init(self, original_module)", "Builds the threaded module from a block layer."),
               py::arg("original_module"));
  tg::def_method(cls, "process_and_forward", &process_and_forward,
                 TG_DOC("process_and_forward(self, *args2, **kwargs2)",
                        "Runs dendrite entry c, args2 being (c, dendrite_outs, *inputs), into dendrite_outs[c]."));
  tg::def_method(cls, "process_and_pre", &process_and_pre,
                 TG_DOC("process_and_pre(self, *args, **kwargs)",
                        "Runs the main module, args being (dendrite_outs, *inputs), into the last slot of "
                        "dendrite_outs."));
  tg::def_method(cls, "forward", &thread_module_forward,
                 TG_DOC("forward(self, *args, **kwargs)",
                        "Runs the block on its inputs and returns its output."));
  return cls;
}

// ---------------------------------------------------------------------------
// Rebuild walk

py::object get_pretrained_tvl_var(py::object pretrained_dendrite, py::object submodule_id) {
  if (pretrained_dendrite.is_none()) return py::none();
  return pretrained_dendrite.attr("get_submodule")(submodule_id);
}

py::object make_module(py::object module) { return tg::global("ModuleType")(module); }

// The module function refresh_tvl as bound at import, to tell the walk's
// own recursion from a replacement put in its place.
PyObject* own_refresh_tvl = nullptr;

constexpr const char* kRebuildWhere = " while rebuilding a network";

// One level of the rebuild walk: refresh_tvl(net, depth, name_so_far,
// converted_list) for one object of the network.
class RefreshLevel : tg::ModuleLevel {
 public:
  explicit RefreshLevel(const py::tuple& args)
      : ModuleLevel(args[0]), depth_(args[1]), name_so_far_(args[2]), converted_list_(args[3]) {}

  tg::LevelStep resume(py::object returned) {
    switch (stage_) {
      case Stage::kStart:
        if (!start()) return tg::LevelStep::done(net);
        break;
      case Stage::kChildBack:
        py::setattr(net, key, returned);
        after_child();
        break;
      case Stage::kMemberBack:
        py::setattr(net, key, returned);
        after_member();
        break;
    }
    if (container) {
      while (next_child()) {
        if (tg::not_equal(net, child()) && !tg::WalkPath::on_path(child())) {
          py::object path = name_so_far_ + py::str("[") + py::str(key) + py::str("]");
          converted_list_.attr("append")(path);
          stage_ = Stage::kChildBack;
          return tg::LevelStep::call(py::make_tuple(child(), next_depth_, path, converted_list_));
        }
        after_child();
      }
    } else {
      while (next_member()) {
        py::object sub_name = name_so_far_ + py::str(".") + key;
        if (key.equal(py::str("device")) || key.equal(py::str("dtype"))) continue;
        if (tg::contains(tg::cfg_get("get_module_names_to_not_save"), sub_name)) continue;
        if (at_root_ && tg::contains(converted_list_, sub_name)) {
          tg::say_if_extra_verbose("Skipping %s during save", sub_name);
          continue;
        }
        if (tg::derives_from(tg::getattr_or_none(net, key), nn().attr("Module")) ||
            key.equal(py::str("layer_array"))) {
          converted_list_.attr("append")(sub_name);
          py::object value = py::getattr(net, key);
          if (tg::not_equal(net, value) && !tg::WalkPath::on_path(value)) {
            stage_ = Stage::kMemberBack;
            return tg::LevelStep::call(
                py::make_tuple(py::getattr(net, key), next_depth_, sub_name, converted_list_));
          }
        }
        after_member();
      }
    }
    if (tg::class_named(net, "TVLLayer")) net = tg::global("make_module")(net);
    return tg::LevelStep::done(net);
  }

 private:
  enum class Stage { kStart, kChildBack, kMemberBack };

  // The level's opening; false when it returns net at once (an object that
  // is already rebuilt, or whose exact class is tracked).
  bool start() {
    if (tg::cfg_flag("get_extra_verbose")) {
      tg::say(tg::percent_format("RB calling convert on %s depth %d", net, depth_));
      tg::say(tg::percent_format("RB calling convert on %s: %s, depth %d", name_so_far_,
                                 tg::type_of(net).attr("__name__"), depth_));
    }
    if (tg::type_of(net).is(tg::global("ModuleType"))) {
      tg::say_if_extra_verbose(
          "this is only being called because something in your model is pointed to twice by two different "
          "variables.  Highest thing on the list is one of the duplicates");
      return false;
    }
    enter();
    next_depth_ = depth_ + py::int_(1);
    py::object nn_mod = nn();
    if (tg::derives_from(net, nn_mod.attr("Sequential")) || tg::derives_from(net, nn_mod.attr("ModuleList")) ||
        tg::derives_from(net, reinterpret_cast<PyObject*>(&PyList_Type))) {
      take_children();
      return true;
    }
    if (tg::contains(tg::cfg_get("get_modules_to_track"), tg::type_of(net))) return false;
    at_root_ = py::str("").equal(name_so_far_);
    return true;
  }

  py::object child() { return net.attr("get_submodule")(key); }

  // A block layer that the walk did not enter becomes a threaded module.
  void after_child() {
    if (tg::class_named(child(), "TVLLayer"))
      py::setattr(net, key, tg::global("make_module")(tg::global("get_pretrained_tvl_var")(net, key)));
  }

  void after_member() {
    if (tg::class_named(tg::getattr_or_none(net, key), "TVLLayer"))
      py::setattr(net, key, tg::global("make_module")(tg::global("get_pretrained_tvl_attr")(net, key)));
  }

  py::object depth_, name_so_far_, converted_list_;
  Stage stage_ = Stage::kStart;
  py::object next_depth_;
  bool at_root_ = false;
};

py::object refresh_tvl(py::object net, py::object depth, py::object name_so_far, py::object converted_list) {
  return tg::walk_levels(kRebuildWhere, "refresh_tvl", own_refresh_tvl,
                         py::make_tuple(net, depth, name_so_far, converted_list),
                         [](const py::tuple& args) { return RefreshLevel(args); });
}

py::object refresh_net(py::object pretrained_dendrite) {
  tg::WalkRoot root;
  return tg::global("refresh_tvl")(pretrained_dendrite, 0, py::str(""), py::list());
}

}  // namespace

TG_MODULE(tg_rebuild, m) {
  m.doc() = "Network rebuild: every block layer of a network becomes a threaded module (TVLModulePyThread), "
            "which runs the block's layers inline or, while doing_threading is true, one per thread.";
  tg::import_as(m, "torvelcore.globals_torvelcore", "GTL");
  tg::import_as(m, "torch.nn", "nn");
  m.attr("Thread") = py::module_::import("threading").attr("Thread");
  m.attr("doing_threading") = py::bool_(false);
  py::object cls = make_thread_module_class();
  m.attr("TVLModulePyThread") = cls;
  m.def("get_pretrained_tvl_attr", &tg::get_pretrained_tvl_attr, tg::kGetPretrainedTvlAttrDoc,
        py::arg("pretrained_dendrite"), py::arg("member"));
  m.def("get_pretrained_tvl_var", &get_pretrained_tvl_var,
        TG_DOC("get_pretrained_tvl_var(pretrained_dendrite, submodule_id)",
               "Returns pretrained_dendrite.get_submodule(submodule_id), or None when pretrained_dendrite is None."),
        py::arg("pretrained_dendrite"), py::arg("submodule_id"));
  m.attr("ModuleType") = cls;
  m.def("make_module", &make_module,
        TG_DOC("make_module(module)", "Returns ModuleType(module): for a block layer, a new threaded module."),
        py::arg("module"));
  m.def("refresh_tvl", &refresh_tvl,
        TG_DOC("refresh_tvl(net, depth, name_so_far, converted_list)",
               "One level of the rebuild walk: replaces each block layer under net by make_module(block) and "
               "returns what stands where net stood."),
        py::arg("net"), py::arg("depth"), py::arg("name_so_far"), py::arg("converted_list"));
  own_refresh_tvl = m.attr("refresh_tvl").ptr();
  m.def("refresh_net", &refresh_net,
        TG_DOC("refresh_net(pretrained_dendrite)",
               "Replaces every block layer of the network by a threaded module and returns the network."),
        py::arg("pretrained_dendrite"));
}
