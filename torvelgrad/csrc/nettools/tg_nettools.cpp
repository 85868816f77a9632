// Network tools: save, load, clean and count whole wrapped networks, the
// temporary warning filter that brackets a PyTorch-format read, and the
// listing of modules that hold trainable parameters.
//
// No tensor work happens here (parameter data are handled through their
// Python attributes), so this unit stays free of the torch headers.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "interop.h"


namespace {

// Module-level name of the ignore-all filter entry built at import.
constexpr const char* kIgnoreAll = "_IGNORE_ALL_FILTER";

py::object cpu_device() { return tg::global("torch").attr("device")(py::str("cpu")); }

// The state dictionary of the object stored in a PyTorch-format file.
py::object torch_read_state(const py::object& path, bool with_weights_only) {
  py::object load = tg::global("torch").attr("load");
  py::object loaded = with_weights_only
                          ? load(path, py::arg("map_location") = cpu_device(),
                                 py::arg("weights_only") = false)
                          : load(path, py::arg("map_location") = cpu_device());
  return loaded.attr("state_dict")();
}

// Takes the ignore-all entry that add_future_warning put in back out of the
// process-wide filter list: the first entry, from the front, that is that
// very tuple object. Nothing happens when it is no longer there, and an
// entry that something else put in front in the meantime stays.
void drop_ignore_all_entry() {
  py::object entry = tg::global(kIgnoreAll);
  py::object filters = tg::global("warnings").attr("filters");
  const Py_ssize_t n = py::len(filters);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (py::object(filters[py::int_(i)]).is(entry)) {
      if (PySequence_DelItem(filters.ptr(), i) < 0) throw py::error_already_set();
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Saving a file so that a failed save leaves the old one as it was.
//
// The writer fills a new file under the target's own name inside a
// short-named scratch folder beside the target (beside the file that a
// symlink at the target points to), and one rename (os.replace) moves it
// into place; the scratch folder goes on every exit. The new file gets the
// old file's permission bits; a new target gets what the writer gives a new
// file (for torch.save, what the umask allows). Keeping the target's own
// name keeps every name that a direct write accepts, and the PyTorch
// archive's top folder (the file's stem), so the bytes are a direct write's.
//
// Where a rename cannot stand in for a write, the finished file is copied
// into the target in place, as a direct write would fill it: the target has
// several hard links (all of them see the new content), is not a regular
// file (a device that a symlink points to, say) or is a symlink loop (the
// copy meets the host's error), or the user cannot make a folder beside it
// (a folder they cannot write, holding a file they can; the file is then
// made in the system's temporary folder). A failed write leaves the target
// as it was; a copy that fails part way leaves what a failed direct write
// leaves.

// A path as the bytes that the system calls take (the host's file-system
// encoding), computed without running any Python code.
std::string fs_bytes(const py::object& path) {
  PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
  if (encoded == nullptr) throw py::error_already_set();
  auto bytes = py::reinterpret_steal<py::bytes>(encoded);
  return std::string(bytes);
}

// Raises the host's OSError (the subclass that `error` maps to) naming `path`.
[[noreturn]] void raise_os_error(int error, const py::object& path) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

// A new empty folder with a short random name (".tg" and 8 hex digits),
// readable by the user only, and the names that may stand in it. It is made
// and removed with plain system calls: no Python code runs while it comes
// or goes, so neither an interrupt nor a hook can leave it half made or half
// removed, and the error that ends a save reaches the caller as it was
// raised. An entry is named (and known to the guard) before it is made.
class ScratchFolder {
 public:
  // Makes the folder in `parent`; the host's OSError when none can be made.
  explicit ScratchFolder(const py::object& parent) {
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
      char name[16];
      std::snprintf(name, sizeof name, "/.tg%08x", static_cast<unsigned>(random()));
      py::object path = parent + py::str(name);
      std::string bytes = fs_bytes(path);
      if (::mkdir(bytes.c_str(), 0700) == 0) {
        path_ = std::move(path);
        folder_ = std::move(bytes);
        return;
      }
      if (errno != EEXIST || attempt >= 100) raise_os_error(errno, path);
    }
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    if (!removed_) remove();
  }

  const py::object& path() const { return path_; }

  // The path of `name` in the folder, removed with it; to be called before
  // the entry is made.
  py::object entry(const py::object& name) {
    py::object path = path_ + py::str("/") + name;
    entries_.push_back(fs_bytes(path));
    return path;
  }

  // Removes the folder after a successful save; the host's error when the
  // folder cannot be removed.
  void remove_or_raise() {
    const int error = remove();
    if (error != 0) raise_os_error(error, path_);
  }

 private:
  int remove() {
    removed_ = true;
    for (const std::string& entry : entries_) ::unlink(entry.c_str());
    return ::rmdir(folder_.c_str()) == 0 ? 0 : errno;
  }

  py::object path_;
  std::string folder_;
  std::vector<std::string> entries_;
  bool removed_ = false;
};

// A file descriptor that this code owns until it is handed on.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { close(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

int open_fd(const py::object& path, int flags, int mode = 0600) {
  return tg::global("os").attr("open")(path, flags | O_CLOEXEC, mode).cast<int>();
}

// Torch 1.x's archive writer cannot survive a failed write: after the write
// error it raises again while its end of file is written, and its
// destructor (which writes the end of file again) then ends the process
// with std::terminate ("terminate called after throwing an instance of
// 'c10::Error'"), on a plain torch.save too. It also does not check the
// last flush when it closes its file, so a full disk there leaves a
// truncated archive behind a save that reports success.
//
// On such a torch the archive goes through a pipe: torch.save writes to a
// named pipe that carries the file's own name (so the archive's top folder,
// and with it every byte, is what a direct write gives), and a relay thread
// copies what arrives into the file, checking every write and the final
// close. The writer's own writes to the pipe cannot fail while the relay
// reads; a failure of the file surfaces as the host's OSError once
// torch.save is done.
class PipeRelay {
 public:
  PipeRelay(int in, int out) : state_(std::make_shared<State>()) {
    OwnedFd in_fd(in), out_fd(out);
    thread_ = std::thread(run, in, out, state_);
    in_fd.release();
    out_fd.release();
  }
  PipeRelay(const PipeRelay&) = delete;
  PipeRelay& operator=(const PipeRelay&) = delete;
  ~PipeRelay() {
    if (thread_.joinable()) abandon();
  }

  // Waits, without the GIL, until every writer of the pipe has closed it and
  // the file is written and closed; the errno of the first failure, or 0.
  int finish() {
    py::gil_scoped_release no_gil;
    thread_.join();
    return state_->error;
  }

  // Stops writing to the file (waiting out a write in progress, without the
  // GIL). The thread goes on draining the pipe, so that a writer that still
  // holds it (torch 1.x's, until its object goes) never meets a failed
  // write, and ends by itself once the pipe is closed.
  void abandon() {
    {
      std::optional<py::gil_scoped_release> no_gil;
      if (PyGILState_Check()) no_gil.emplace();
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->discard = true;
    }
    thread_.detach();
  }

 private:
  struct State {
    std::mutex mutex;
    bool discard = false;
    int error = 0;
  };

  static void run(int in, int out, std::shared_ptr<State> state) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals are the main thread's
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->error == 0) state->error = errno;
        break;
      }
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->discard || state->error != 0) continue;
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
          state->error = errno;
          break;
        }
        done += put;
      }
    }
    ::close(in);
    const int closed = ::close(out) == 0 ? 0 : errno;
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->error == 0 && !state->discard) state->error = closed;
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Whether torch.save's own file writer is the torch 1.x one described above.
bool torch_writer_needs_relay = false;

// torch.save of `obj` to the new file `dest` through a named pipe called
// `base` (the target's name) in a folder of its own inside `scratch`. A
// failed write of the file raises the host's OSError naming `shown`.
void torch_save_through_relay(const py::object& obj, const py::object& dest, const py::object& base,
                              const py::object& scratch, const py::object& shown) {
  py::object os = tg::global("os");
  OwnedFd sink(open_fd(dest, O_WRONLY | O_CREAT | O_EXCL, 0666));
  ScratchFolder home(scratch);
  py::object pipe = home.entry(base);
  os.attr("mkfifo")(pipe, 0600);
  OwnedFd in(open_fd(pipe, O_RDONLY | O_NONBLOCK));
  // A writer end of our own keeps the relay from meeting the end of the
  // pipe before torch has opened it.
  OwnedFd keeper(open_fd(pipe, O_WRONLY | O_NONBLOCK));
  const int in_flags = ::fcntl(in.get(), F_GETFL);
  if (in_flags < 0 || ::fcntl(in.get(), F_SETFL, in_flags & ~O_NONBLOCK) < 0) raise_os_error(errno, pipe);
  // A larger pipe means fewer hand-overs between torch and the relay; the
  // system's default size stays where it allows no more.
  ::fcntl(in.get(), F_SETPIPE_SZ, 1 << 20);
  PipeRelay relay(in.release(), sink.release());
  try {
    tg::global("torch").attr("save")(obj, pipe);
  } catch (...) {
    keeper.close();
    relay.abandon();
    throw;
  }
  keeper.close();
  const int error = relay.finish();
  if (error != 0) raise_os_error(error, shown);
}

// Writes `target` through `write(path, base, scratch)`, which makes the new
// file `path`, named `base` (the target's name), and may use the folder
// `scratch` for files of its own.
template <typename Write>
void save_file_safely(const py::object& target, Write&& write) {
  py::object os = tg::global("os");
  py::object path = os.attr("path");
  py::object base = path.attr("basename")(target);
  py::object real = target;
  bool in_place = false;
  if (tg::truth(path.attr("islink")(target))) {
    real = path.attr("realpath")(target);
    in_place = tg::truth(path.attr("islink")(real));  // a loop
  }
  std::optional<int> mode;
  if (!in_place) {
    try {
      py::object status = os.attr("stat")(real);
      const auto st_mode = status.attr("st_mode").cast<unsigned long>();
      in_place = !S_ISREG(st_mode) || status.attr("st_nlink").cast<unsigned long>() > 1;
      mode = static_cast<int>(st_mode & 07777);
    } catch (py::error_already_set& e) {
      // A missing file is a new one; any other failure to look at it is met
      // by the copy, as a direct write meets it.
      if (!e.matches(PyExc_OSError)) throw;
      in_place = !e.matches(PyExc_FileNotFoundError);
    }
  }
  std::optional<ScratchFolder> scratch;
  try {
    scratch.emplace(path.attr("dirname")(real));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_PermissionError)) throw;
    in_place = true;
  }
  if (!scratch) scratch.emplace(py::module_::import("tempfile").attr("gettempdir")());
  py::object staged = scratch->entry(base);
  write(staged, base, scratch->path());
  if (in_place) {
    py::module_::import("shutil").attr("copyfile")(staged, target);
  } else {
    if (mode) os.attr("chmod")(staged, *mode);
    os.attr("replace")(staged, real);
  }
  scratch->remove_or_raise();
}

py::object tg_save_net(py::object net, py::object folder, py::object name) {
  py::object os = tg::global("os");
  py::object environ = os.attr("environ");
  if (environ.contains(py::str("RANK"))) {
    py::object builtins = py::module_::import("builtins");
    py::object rank = builtins.attr("int")(environ[py::str("RANK")]);
    if (tg::not_equal(rank, py::int_(0))) return py::none();
  }
  net = tg::global("UTL").attr("deep_copy_tvl")(net);
  py::object path = os.attr("path");
  if (!tg::truth(path.attr("isdir")(folder))) os.attr("makedirs")(folder);
  py::object save_point = folder + py::str("/");
  if (!tg::truth(path.attr("isdir")(save_point))) os.attr("mkdir")(save_point);

  net = tg::global("BTL").attr("blockwise_network")(net);
  py::object rebuilt = tg::global("UTL").attr("deep_copy_tvl")(net);
  rebuilt = tg::global("RB").attr("refresh_net")(rebuilt);

  if (PyObject_DelAttrString(rebuilt.ptr(), "tracker_string") < 0) throw py::error_already_set();
  for (py::handle param : rebuilt.attr("parameters")()) {
    py::object data = param.attr("data");
    param.attr("data") = data.attr("contiguous")();
  }

  py::object target = save_point + name + py::str("_tvl.pt");
  if (tg::cfg_flag("get_using_safe_tensors")) {
    py::object state = rebuilt.attr("state_dict")();
    save_file_safely(target, [&](const py::object& dest, const py::object&, const py::object&) {
      tg::global("save_file")(state, dest);
    });
  } else {
    auto write = [&](const py::object& dest, const py::object& base, const py::object& scratch) {
      if (torch_writer_needs_relay) {
        torch_save_through_relay(rebuilt, dest, base, scratch, target);
      } else {
        tg::global("torch").attr("save")(rebuilt, dest);
      }
    };
    save_file_safely(target, write);
  }
  return py::none();
}

py::object load_net(py::object net, py::object folder, py::object name) {
  py::object save_point = folder + py::str("/");
  py::object path = save_point + name + py::str(".pt");
  py::object state_dict;
  if (tg::cfg_flag("get_using_safe_tensors")) {
    state_dict = tg::global("load_file")(path);
  } else {
    tg::global("add_future_warning")();
    // The entry comes out again however the read ends, so that a failed
    // load does not leave every warning of the process silenced.
    try {
      // The second read is for ordinary errors (a torch that does not know
      // weights_only, say); a KeyboardInterrupt or SystemExit of the first
      // one reaches the caller.
      bool read = false;
      try {
        state_dict = torch_read_state(path, true);
        read = true;
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
      } catch (const std::exception&) {
      }
      if (!read) state_dict = torch_read_state(path, false);
    } catch (...) {
      drop_ignore_all_entry();
      throw;
    }
    drop_ignore_all_entry();
  }
  return tg::global("UTL").attr("load_net_from_dict")(net, state_dict);
}

py::object clean_net(py::object net) {
  net = tg::global("BTL").attr("blockwise_network")(net);
  py::object cleaned = tg::global("UTL").attr("deep_copy_tvl")(net);
  return tg::global("RB").attr("refresh_net")(cleaned);
}

py::object tg_count_params(py::object net) {
  // Counting the training parameters means counting the network as it is
  // (on a copy); otherwise the cleaned inference form of a copy is counted.
  const bool as_it_is = tg::cfg_flag("get_count_training_params");
  net = tg::global("UTL").attr("deep_copy_tvl")(net);
  py::object cleaned = as_it_is ? net : tg::global("clean_net")(net);

  // One entry per storage start; a later parameter at the same address wins.
  py::dict unique_params;
  for (py::handle param : cleaned.attr("parameters")()) {
    unique_params[param.attr("data_ptr")()] = param;
  }
  py::object total = py::int_(0);
  for (auto item : unique_params) total = total + item.second.attr("numel")();
  return total;
}

void add_future_warning() {
  tg::global("warnings").attr("filters").attr("insert")(py::int_(0), tg::global(kIgnoreAll));
}

void remove_future_warning() {
  py::object filters = tg::global("warnings").attr("filters");
  if (PyObject_DelItem(filters.ptr(), py::int_(0).ptr()) < 0) throw py::error_already_set();
}

bool check_requires_grad(py::object module) {
  for (py::handle param : module.attr("parameters")()) {
    if (tg::truth(param.attr("requires_grad"))) return true;
  }
  return false;
}

// The module function debug_print_grad_modules as bound at import, to tell
// the listing's own recursion from a replacement put in its place.
PyObject* own_debug_print_grad_modules = nullptr;

// One level of the listing: debug_print_grad_modules(net, depth,
// name_so_far) for one module. The module is on the walk path while its
// children are listed: a module reached again from below itself is not
// entered a second time, which keeps the listing finite on networks with
// reference cycles and leaves acyclic listings as they are.
class ListingLevel : tg::ModuleLevel {
 public:
  explicit ListingLevel(const py::tuple& args) : ModuleLevel(args[0]), depth_(args[1]), name_so_far_(args[2]) {}

  tg::LevelStep resume(const py::object& returned) {
    if (!returned) start();
    py::object nn = tg::global("nn");
    if (container) {
      while (next_child()) {
        py::object submodule_id = key;
        py::object sub_name = name_so_far_ + py::str(".") + py::str(submodule_id);
        py::object get_submodule = net.attr("get_submodule");
        if (!tg::not_equal(get_submodule(submodule_id), net)) continue;
        py::object child = get_submodule(submodule_id);
        if (tg::WalkPath::on_path(child)) continue;
        return go_down(child, sub_name);
      }
      return tg::LevelStep::done(py::none());
    }
    py::object module_type = nn.attr("Module");
    while (next_member()) {
      py::object member = key;
      py::object sub_name = name_so_far_ + py::str(".") + member;
      try {
        tg::getattr_or_none(net, member);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt reaches the caller
        continue;  // an attribute whose read fails is left out of the listing
      }
      if (!tg::derives_from(tg::getattr_or_none(net, member), module_type)) continue;
      if (!tg::not_equal(net.attr(member), net)) continue;
      py::object child = net.attr(member);
      if (tg::WalkPath::on_path(child)) continue;
      return go_down(child, sub_name);
    }
    return tg::LevelStep::done(py::none());
  }

 private:
  void start() {
    const bool has_grads = tg::truth(tg::global("check_requires_grad")(net));
    tg::say(py::str(tg::str_of(name_so_far_) + ": has req grads: " + (has_grads ? "1" : "0")));
    enter();
    py::object nn = tg::global("nn");
    if (tg::derives_from(net, nn.attr("Sequential")) || tg::derives_from(net, nn.attr("ModuleList")))
      take_children();
  }

  tg::LevelStep go_down(const py::object& child, const py::object& sub_name) {
    return tg::LevelStep::call(py::make_tuple(child, depth_ + py::int_(1), sub_name));
  }

  py::object depth_, name_so_far_;
};

void debug_print_grad_modules(py::object net, py::object depth, py::object name_so_far) {
  tg::walk_levels(" while listing a network", "debug_print_grad_modules", own_debug_print_grad_modules,
                  py::make_tuple(net, depth, name_so_far),
                  [](const py::tuple& args) { return ListingLevel(args); });
}

}  // namespace

TG_MODULE(tg_nettools, m) {
  tg::import_as(m, "torch", "torch");
  tg::import_as(m, "torch.nn", "nn");
  tg::import_as(m, "os", "os");
  tg::import_as(m, "warnings", "warnings");
  tg::import_as(m, "torvelcore.globals_torvelcore", "GTL");
  tg::import_as(m, "torvelcore.utils_torvelcore", "UTL");
  tg::import_as(m, "torvelgrad.tg_rebuild", "RB");
  tg::import_as(m, "torvelgrad.tg_compact", "BTL");
  py::module_ safetensors_torch = py::module_::import("safetensors.torch");
  m.attr("load_file") = safetensors_torch.attr("load_file");
  m.attr("save_file") = safetensors_torch.attr("save_file");

  py::object warning = py::reinterpret_borrow<py::object>(PyExc_Warning);
  m.attr(kIgnoreAll) = py::make_tuple("ignore", py::none(), warning, py::none(), 0);

  m.def("tg_save_net", &tg_save_net, py::arg("net"), py::arg("folder"), py::arg("name"));
  m.def("load_net", &load_net, py::arg("net"), py::arg("folder"), py::arg("name"));
  m.def("clean_net", &clean_net, py::arg("net"));
  m.def("tg_count_params", &tg_count_params, py::arg("net"));
  m.def("add_future_warning", &add_future_warning);
  m.def("remove_future_warning", &remove_future_warning);
  m.def("check_requires_grad", &check_requires_grad, py::arg("module"));
  m.def("debug_print_grad_modules", &debug_print_grad_modules, py::arg("net"), py::arg("depth"),
        py::arg("name_so_far"));
  own_debug_print_grad_modules = m.attr("debug_print_grad_modules").ptr();
  torch_writer_needs_relay =
      py::str(m.attr("torch").attr("__version__")).cast<std::string>().rfind("1.", 0) == 0;
}
