// Saving a file so that it lands as a direct write would land, and a failed
// save leaves the old file as it was.
//
// The rule. The new content is always written in full first, into a new
// file (under the target's own name, so that the PyTorch archive's top
// folder and with it every byte is a direct write's) inside a short-named
// scratch folder. Then:
//
// - Before anything is written, what a direct write would refuse is refused:
//   an existing target is opened for writing as a direct write opens it, and
//   the host's error (PermissionError, IsADirectoryError, ...) names the
//   target, which stays untouched.
// - The new file replaces the target by one rename only where the rename
//   changes nothing but the content: the target is a new name or a regular
//   file with one link, the new file lies beside it and takes on its owner,
//   group, extended attributes (the ACL among them) and mode, and the folder
//   allows the rename. Such a file is durable: its data reach the disk
//   before the rename, and the folder's entry after it.
// - Everywhere else, and wherever the rename is refused (a bind-mounted
//   file, another user's file in a sticky folder), the finished content is
//   written into the target in place, as a direct write fills it: hard links,
//   named pipes and devices included. The new content is complete before the
//   target is touched, so a failed writer leaves the target as it was.
//
// A symlink at the target is written through (the scratch folder goes beside
// the file it names). Where no folder can be made beside the target, the new
// file is made in the system's temporary folder. Errors name the target,
// never a scratch path.
//
// Scratch folders are ".tg" and 8 hex digits, each locked (flock) by the
// save that uses it for as long as it does. A save first removes the
// unlocked scratch folders of its own user beside its target: the debris of
// saves that were killed. A folder is only taken as ours when it holds files
// and at most one level of scratch folders.
#include "nettools/save_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tg_save {
namespace {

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

// A file descriptor that this code owns until it is handed on.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { close(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  // Closes the descriptor; the errno of a failed close, or 0.
  int close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Runs a system call that may block without the GIL. A signal that stops it
// (EINTR) runs the host's handlers, whose exception (Ctrl-C's
// KeyboardInterrupt) reaches the caller; otherwise the call is made again.
template <typename Call>
auto blocking(Call&& call) {
  for (;;) {
    decltype(call()) result;
    {
      py::gil_scoped_release no_gil;
      result = call();
    }
    if (result >= 0 || errno != EINTR) return result;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

bool is_scratch_name(const char* name) {
  if (std::strncmp(name, ".tg", 3) != 0 || std::strlen(name) != 11) return false;
  for (const char* c = name + 3; *c; ++c) {
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
  }
  return true;
}

// Removes what the scratch folder open at `fd` holds: files, named pipes and,
// `depth` levels down, scratch folders. False when it holds anything else
// (then it is not ours, and what is left stays) or an entry cannot go.
bool remove_contents(int fd, int depth) {
  DIR* dir = ::fdopendir(::dup(fd));
  if (dir == nullptr) return false;
  bool all = true;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat status;
    if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      all = false;
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      if (depth == 0 || !is_scratch_name(name)) {
        all = false;
        continue;
      }
      OwnedFd sub(::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0 || !remove_contents(sub.get(), depth - 1) ||
          ::unlinkat(fd, name, AT_REMOVEDIR) != 0)
        all = false;
    } else if (::unlinkat(fd, name, 0) != 0) {
      all = false;
    }
  }
  ::closedir(dir);
  return all;
}

// Removes the scratch folders beside a save that no running save holds: those
// of killed saves. Each is taken only under its lock, so that a save that has
// just made its folder and not yet locked it finds it gone (and makes
// another), never emptied under its hands.
void remove_debris(const std::string& parent) {
  py::gil_scoped_release no_gil;
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return;
  const int parent_fd = ::dirfd(dir);
  const uid_t user = ::geteuid();
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_scratch_name(entry->d_name)) continue;
    OwnedFd folder(::openat(parent_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (folder.get() < 0 || ::fstat(folder.get(), &status) != 0 || status.st_uid != user) continue;
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (remove_contents(folder.get(), 1)) ::unlinkat(parent_fd, entry->d_name, AT_REMOVEDIR);
  }
  ::closedir(dir);
}

// A new empty folder with a short random name (".tg" and 8 hex digits),
// readable by the user only and locked while this object lives. It is made
// and removed with plain system calls: no Python code runs while it comes
// or goes, so neither an interrupt nor a hook can leave it half made or half
// removed, and the error that ends a save reaches the caller as it was
// raised.
class ScratchFolder {
 public:
  // Makes the folder in `parent`, after removing the debris of killed saves
  // there when `tidy`; the errno when none can be made.
  static std::unique_ptr<ScratchFolder> make(const py::object& parent, bool tidy, int* error) {
    const std::string parent_bytes = fs_bytes(parent);
    if (tidy) remove_debris(parent_bytes);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[16];
      std::snprintf(name, sizeof name, "/.tg%08x", static_cast<unsigned>(random()));
      const std::string bytes = parent_bytes + name;
      if (::mkdir(bytes.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        *error = errno;
        return nullptr;
      }
      OwnedFd lock(::open(bytes.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat status;
      bool held = false;
      if (lock.get() >= 0) {
        py::gil_scoped_release no_gil;  // a tidying save holds it for a moment at most
        held = ::flock(lock.get(), LOCK_EX) == 0 && ::fstat(lock.get(), &status) == 0 && status.st_nlink > 0;
      }
      if (!held) continue;  // taken for debris before it was locked: another name
      return std::make_unique<ScratchFolder>(parent + py::str(name), bytes, lock.release());
    }
    *error = EEXIST;
    return nullptr;
  }

  ScratchFolder(py::object path, std::string bytes, int lock) : path_(std::move(path)), folder_(std::move(bytes)), lock_(lock) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    if (lock_.get() < 0) return;
    remove_contents(lock_.get(), 1);
    ::rmdir(folder_.c_str());
  }

  const py::object& path() const { return path_; }

  // The path of `name` in the folder.
  py::object entry(const py::object& name) const { return path_ + py::str("/") + name; }

 private:
  py::object path_;
  std::string folder_;
  OwnedFd lock_;
};

py::object temporary_folder() { return py::module_::import("tempfile").attr("gettempdir")(); }

// A scratch folder in the system's temporary folder; the host's error naming
// `shown` when none can be made there.
std::unique_ptr<ScratchFolder> temporary_scratch(const py::object& shown) {
  int error = 0;
  if (auto made = ScratchFolder::make(temporary_folder(), true, &error)) return made;
  raise_os_error(error, shown);
}

// Raises `e` again; an OSError that names a path inside one of `internal`
// folders is raised as the same error naming `shown` instead.
[[noreturn]] void rethrow_naming(py::error_already_set& e, const std::vector<py::object>& internal,
                                 const py::object& shown) {
  if (e.matches(PyExc_OSError)) {
    py::object value = e.value();
    py::object number = py::getattr(value, "errno", py::none());
    py::object filename = py::getattr(value, "filename", py::none());
    if (PyLong_Check(number.ptr()) && PyUnicode_Check(filename.ptr())) {
      for (const py::object& folder : internal) {
        if (tg::truth(filename.attr("startswith")(folder))) raise_os_error(number.cast<int>(), shown);
      }
    }
  }
  throw;
}

// ---------------------------------------------------------------------------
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
//
// Torch opens the pipe without close-on-exec, so a process started during
// the save (by another thread) can hold a writer end for as long as it
// lives. The relay therefore never waits for the end of the pipe once
// torch.save has returned: every write of torch's has then put its bytes in
// the pipe, and the relay drains what is there and ends.
class PipeRelay {
 public:
  // Takes over `in` (the pipe's read end), `out` (the file) and `wake` (an
  // eventfd through which finish() tells the thread that torch is done).
  PipeRelay(int in, int out, int wake) {
    OwnedFd in_fd(in), out_fd(out), wake_fd(wake);
    state_ = std::make_shared<State>(wake);
    wake_fd.release();
    thread_ = std::thread(run, in, out, state_);
    in_fd.release();
    out_fd.release();
  }
  PipeRelay(const PipeRelay&) = delete;
  PipeRelay& operator=(const PipeRelay&) = delete;
  ~PipeRelay() {
    if (thread_.joinable()) abandon();
  }

  // To be called once torch.save has returned: waits, without the GIL, until
  // what is in the pipe is written to the file and the file is closed; the
  // errno of the first failure, or 0.
  int finish() {
    const std::uint64_t one = 1;
    while (::write(state_->wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    py::gil_scoped_release no_gil;
    thread_.join();
    return state_->error;
  }

  // Stops writing to the file (waiting out a write in progress, without the
  // GIL). The thread goes on draining the pipe until its end, so that a
  // writer that still holds it (torch 1.x's, until its object goes) never
  // meets a failed write, and ends by itself.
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
  // Shared with the thread, which may outlive the relay (see abandon); the
  // wake descriptor closes with the last owner.
  struct State {
    explicit State(int wake_fd) : wake(wake_fd) {}
    ~State() { ::close(wake); }
    const int wake;
    std::mutex mutex;
    bool discard = false;
    int error = 0;
  };

  static void run(int in, int out, std::shared_ptr<State> state) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals are the main thread's
    std::vector<char> buffer(1 << 20);
    bool writer_done = false;
    for (;;) {
      const ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (writer_done && !state->discard) break;  // all that torch wrote is out
          }
          pollfd ready[2] = {{in, POLLIN, 0}, {state->wake, POLLIN, 0}};
          if (::poll(ready, writer_done ? 1 : 2, -1) < 0 && errno != EINTR) break;
          if (ready[1].revents & POLLIN) writer_done = true;
          continue;
        }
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

bool torch_writer_needs_relay = false;

bool utf8_encodable(const py::object& text) {
  PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
  if (encoded == nullptr) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(encoded);
  return true;
}

// torch.save of `obj` to the new file `dest` through a named pipe called
// `base` (the target's name) in a folder of its own inside `scratch` or,
// where the file system there has no named pipes (or torch could not take
// the path), in the system's temporary folder; where no named pipe can be
// made at all, torch writes `dest` itself. Errors name `shown`.
void torch_save_through_relay(const py::object& obj, const py::object& dest, const py::object& base,
                              const py::object& scratch, const py::object& shown) {
  if (!utf8_encodable(base)) {
    PyErr_Format(PyExc_ValueError,
                 "torch %S cannot save to a file whose name is not valid UTF-8: %R",
                 tg::global("torch").attr("__version__").ptr(), shown.ptr());
    throw py::error_already_set();
  }
  OwnedFd sink(::open(fs_bytes(dest).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (sink.get() < 0) raise_os_error(errno, shown);
  int error = 0;
  std::unique_ptr<ScratchFolder> home;
  py::object pipe;
  for (const py::object& parent : {scratch, temporary_folder()}) {
    home = ScratchFolder::make(parent, !parent.is(scratch), &error);
    if (!home) continue;
    pipe = home->entry(base);
    if (!utf8_encodable(pipe)) {
      error = EILSEQ;
    } else if (::mkfifo(fs_bytes(pipe).c_str(), 0600) == 0) {
      break;
    } else {
      error = errno;
    }
    home.reset();
  }
  if (!home) {
    // No named pipe anywhere: torch writes the file itself, as a direct save.
    sink.close();
    tg::global("torch").attr("save")(obj, dest);
    return;
  }
  const std::string pipe_bytes = fs_bytes(pipe);
  OwnedFd in(::open(pipe_bytes.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) raise_os_error(errno, shown);
  // A writer end of our own keeps the relay from meeting the end of the
  // pipe before torch has opened it.
  OwnedFd keeper(::open(pipe_bytes.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (keeper.get() < 0) raise_os_error(errno, shown);
  // A larger pipe means fewer hand-overs between torch and the relay; the
  // system's default size stays where it allows no more.
  ::fcntl(in.get(), F_SETPIPE_SZ, 1 << 20);
  OwnedFd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.get() < 0) raise_os_error(errno, shown);
  PipeRelay relay(in.release(), sink.release(), wake.release());
  try {
    tg::global("torch").attr("save")(obj, pipe);
  } catch (py::error_already_set& e) {
    keeper.close();
    relay.abandon();
    rethrow_naming(e, {home->path()}, shown);
  } catch (...) {
    keeper.close();
    relay.abandon();
    throw;
  }
  keeper.close();
  error = relay.finish();
  if (error != 0) raise_os_error(error, shown);
}

// Reads a list or value of extended attributes through `get(buffer, size)`,
// which answers as flistxattr/fgetxattr do: the size first, then the data,
// asked again when it grew in between. False, with errno, on a failure.
template <typename Get>
bool read_attribute(Get&& get, std::vector<char>* out) {
  for (;;) {
    const ssize_t size = get(nullptr, 0);
    if (size < 0) return false;
    out->resize(static_cast<size_t>(size));
    const ssize_t got = get(out->data(), out->size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return false;
    out->resize(static_cast<size_t>(got));
    return true;
  }
}

// Copies the extended attributes (the ACL among them), owner, group and mode
// of the file open at `from` to the one open at `to`; whether `to` then
// carries them all.
bool carry_metadata(int from, int to, const struct stat& want) {
  struct stat now;
  if (::fstat(to, &now) != 0) return false;
  if ((now.st_uid != want.st_uid || now.st_gid != want.st_gid) && ::fchown(to, want.st_uid, want.st_gid) != 0)
    return false;
  // The names of a file's attributes; none where its file system has none.
  auto names = [](int fd, std::vector<std::string>* out) {
    std::vector<char> list;
    if (!read_attribute([fd](char* buffer, size_t size) { return ::flistxattr(fd, buffer, size); }, &list))
      return errno == ENOTSUP;
    for (size_t at = 0; at < list.size(); at += std::strlen(list.data() + at) + 1) out->emplace_back(list.data() + at);
    return true;
  };
  std::vector<std::string> wanted, present;
  if (!names(from, &wanted) || !names(to, &present)) return false;
  for (const std::string& name : present) {
    if (std::find(wanted.begin(), wanted.end(), name) == wanted.end() && ::fremovexattr(to, name.c_str()) != 0)
      return false;
  }
  for (const std::string& name : wanted) {
    std::vector<char> value;
    const char* key = name.c_str();
    if (!read_attribute([from, key](char* buffer, size_t size) { return ::fgetxattr(from, key, buffer, size); },
                        &value) ||
        ::fsetxattr(to, key, value.data(), value.size(), 0) != 0)
      return false;
  }
  if (::fchmod(to, want.st_mode & 07777) != 0 || ::fstat(to, &now) != 0) return false;
  return now.st_uid == want.st_uid && now.st_gid == want.st_gid && (now.st_mode & 07777) == (want.st_mode & 07777);
}

// Writes the file open at `from` into `to` from its start, as a direct write
// fills it; the errno of a failure, or 0. A regular file is checked for room
// first (where its file system can tell), then written over and cut to the
// new length.
int copy_in_place(int from, int to) {
  struct stat source, target;
  if (::fstat(from, &source) != 0 || ::fstat(to, &target) != 0) return errno;
  const bool regular = S_ISREG(target.st_mode);
  if (regular && source.st_size > 0 && ::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, source.st_size) != 0 &&
      (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
    return errno;
  std::vector<char> buffer(1 << 20);
  off_t offset = 0;
  for (;;) {
    const ssize_t got = blocking([&] { return ::pread(from, buffer.data(), buffer.size(), offset); });
    if (got < 0) return errno;
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = blocking([&] {
        return regular ? ::pwrite(to, buffer.data() + done, static_cast<size_t>(got - done), offset + done)
                       : ::write(to, buffer.data() + done, static_cast<size_t>(got - done));
      });
      if (put < 0) return errno;
      done += put;
    }
    offset += got;
  }
  if (regular && ::ftruncate(to, offset) != 0) return errno;
  return 0;
}

// Writes `target` through `write(path, base, scratch)`, which makes the new
// file `path`, named `base` (the target's name), and may use the folder
// `scratch` for files of its own.
template <typename Write>
void save_file_safely(const py::object& target, Write&& write) {
  py::object os_path = tg::global("os").attr("path");
  py::object base = os_path.attr("basename")(target);
  const std::string target_bytes = fs_bytes(target);
  py::object real = target;
  struct stat link_status;
  if (::lstat(target_bytes.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode))
    real = os_path.attr("realpath")(target);
  const std::string real_bytes = fs_bytes(real);

  // What a direct write would refuse is refused here, before anything is
  // written: an existing target is opened for writing now.
  struct stat status;
  bool exists = ::stat(real_bytes.c_str(), &status) == 0;
  if (!exists && errno != ENOENT) raise_os_error(errno, target);
  OwnedFd direct;
  if (exists) {
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (S_ISREG(status.st_mode) ? 0 : O_NONBLOCK);
    direct.reset(::open(real_bytes.c_str(), flags));
    if (direct.get() < 0 && !(S_ISFIFO(status.st_mode) && errno == ENXIO))  // a pipe with no reader yet
      raise_os_error(errno, target);
    if (direct.get() >= 0 && !S_ISREG(status.st_mode)) ::fcntl(direct.get(), F_SETFL, 0);
  }
  bool by_rename = !exists || (S_ISREG(status.st_mode) && status.st_nlink == 1);

  // Only a regular file's new content is made beside it.
  py::object folder = !exists || S_ISREG(status.st_mode) ? os_path.attr("dirname")(real) : py::object();
  int error = 0;
  std::unique_ptr<ScratchFolder> scratch;
  if (folder) scratch = ScratchFolder::make(folder, true, &error);
  bool created = false;
  if (!scratch) {
    by_rename = false;
    if (!exists) {
      // No folder beside a new target: the target itself is made, as a
      // direct write makes it, and goes again if the save fails.
      direct.reset(::open(real_bytes.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
      if (direct.get() < 0) raise_os_error(errno, target);
      created = true;
    }
    scratch = temporary_scratch(target);
  }
  try {
    py::object staged = scratch->entry(base);
    try {
      write(staged, base, scratch->path());
    } catch (py::error_already_set& e) {
      rethrow_naming(e, {scratch->path()}, target);
    }
    const std::string staged_bytes = fs_bytes(staged);
    OwnedFd content(::open(staged_bytes.c_str(), O_RDONLY | O_CLOEXEC));
    if (content.get() < 0) raise_os_error(errno, target);

    if (by_rename && exists) by_rename = carry_metadata(direct.get(), content.get(), status);
    if (by_rename) {
      if (::fsync(content.get()) != 0) raise_os_error(errno, target);
      by_rename = ::rename(staged_bytes.c_str(), real_bytes.c_str()) == 0;
      if (by_rename) {
        OwnedFd folder_fd(::open(fs_bytes(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder_fd.get() >= 0) ::fsync(folder_fd.get());
      }
    }
    if (!by_rename) {
      if (direct.get() < 0) {
        direct.reset(blocking([&] { return ::open(real_bytes.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC); }));
        if (direct.get() < 0) raise_os_error(errno, target);
      }
      error = copy_in_place(content.get(), direct.get());
      if (error == 0 && created) {
        struct stat made;
        if (::fstat(content.get(), &made) == 0) ::fchmod(direct.get(), made.st_mode & 07777);
      }
      if (error == 0) error = direct.close();
      if (error != 0) raise_os_error(error, target);
    }
  } catch (...) {
    if (created) ::unlink(real_bytes.c_str());
    throw;
  }
}

}  // namespace

void set_torch_writer_needs_relay(bool needed) { torch_writer_needs_relay = needed; }

void save_torch_file(const py::object& obj, const py::object& target) {
  save_file_safely(target, [&](const py::object& dest, const py::object& base, const py::object& scratch) {
    if (torch_writer_needs_relay) {
      torch_save_through_relay(obj, dest, base, scratch, target);
    } else {
      tg::global("torch").attr("save")(obj, dest);
    }
  });
}

void save_safetensors_file(const py::object& state, const py::object& target) {
  save_file_safely(target, [&](const py::object& dest, const py::object&, const py::object&) {
    tg::global("save_file")(state, dest);
  });
}

}  // namespace tg_save
