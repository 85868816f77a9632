// Saving a file so that it lands as a direct write would land, and a failed
// save leaves the old file as it was.
//
// The rule. The new content is written in full first, into a new file
// (under the target's own name, so that the PyTorch archive's top folder and
// with it every byte is a direct write's) inside a short-named scratch
// folder, or (below) where no folder can be made, in memory. Then:
//
// - Before anything is written, what a direct write would refuse is refused:
//   an existing target is opened for writing as a direct write opens it
//   (O_CREAT, no O_TRUNC), and the host's error (PermissionError,
//   IsADirectoryError, ...) names the target, which stays untouched. A name
//   holding a NUL byte is a ValueError, as for a direct write.
// - The new file replaces the target by one rename only where the rename
//   changes nothing but the content: the target is a new name or a regular
//   file with one link, the new file lies beside it and takes on its owner,
//   group, extended attributes (the ACL among them), inode flags (chattr)
//   and mode, and the folder allows the rename. Such a file is durable: its
//   data reach the disk before the rename, and the folder's entry after it.
// - Everywhere else, and wherever the rename is refused (a bind-mounted
//   file, another user's file in a sticky folder) or the metadata cannot be
//   carried over, the finished content is written into the target in place,
//   as a direct write fills it: hard links, named pipes and devices
//   included. The new content is complete before the target is touched, so
//   a failed writer leaves the target as it was. Room for the new content
//   is reserved first, so a save that does not fit leaves the old file
//   whole; from then on the file's first bytes stay zero until the rest is
//   in, so a save killed part way leaves a file that no reader takes for a
//   network (never old bytes behind new ones).
//
// A symlink at the target is written through (the scratch folder goes beside
// the file it names). Where no folder can be made beside the target, the new
// file is made in the system's temporary folder; where none can be made
// there either, a new target is written directly (and removed again on
// failure) and an existing one is staged in memory (torch then writes into a
// file object, and its archive's top folder is "archive"). Errors name the
// target, never a scratch path; a writer that fails because its file ran out
// of room surfaces as OSError(ENOSPC) (EDQUOT, EFBIG) naming the target,
// raised from the writer's own error. The writers get scratch paths through
// the scratch folder's descriptor (/proc/self/fd/N/name) where that is
// shorter, so a target close to the longest path still saves.
//
// Every blocking file-system call runs without the GIL, the scratch
// folder's clean-up included.
//
// Scratch folders are ".tg" and 8 hex digits. Each holds a marker file that
// only a save writes (".tg-save": a fixed first line, then the saving
// process: machine boot, PID namespace, PID and start time, and whether it
// holds the marker's lock). A save locks its marker (flock, on a descriptor
// open for writing, which NFS needs) for as long as it uses the folder;
// where no lock can be had, the marker says so. A save first removes the
// debris beside its target: scratch folders of its own user whose marker is
// a save's, whose save no longer runs (its lock is free, or, without a lock,
// its process on this machine is gone), and that hold nothing but files,
// named pipes and symlinks; all of that is checked before anything goes.
// Any other folder, ".tg"-named or not, stays whole; only an empty one with a
// scratch folder's name goes too, or one that holds nothing but an empty
// marker (a save killed while it made or removed its folder leaves such
// remains; nothing in them can be lost).
#include "nettools/save_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The marker file of a scratch folder, the name of the new file where the
// target's name goes to torch 1.x's pipe instead, and the marker's first line.
constexpr const char* kMarker = ".tg-save";
constexpr const char* kStaged = ".tg-new";
constexpr const char kMagic[] = "torvelgrad save in progress\n";
// An in-place write leaves these first bytes zero until the rest is in.
constexpr off_t kHead = 4096;

// ---------------------------------------------------------------------------
// The GIL, errors and descriptors.

// Runs `call` without the GIL when this thread holds it.
template <typename Call>
auto without_gil(Call&& call) -> decltype(call()) {
  if (PyGILState_Check()) {
    py::gil_scoped_release no_gil;
    return call();
  }
  return call();
}

// Runs a system call without the GIL (which the caller holds), again after
// EINTR; errno is the call's. When `interruptible`, a signal that stops it
// first runs the host's handlers, whose exception (Ctrl-C's
// KeyboardInterrupt) reaches the caller; otherwise the signal is handled
// when the save returns to Python.
template <typename Call>
auto blocking(Call&& call, bool interruptible = true) {
  for (;;) {
    decltype(call()) result;
    int error;
    {
      py::gil_scoped_release no_gil;
      result = call();
      error = errno;
    }
    if (result >= 0 || error != EINTR) {
      errno = error;
      return result;
    }
    if (interruptible && PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

// A path as the bytes that the system calls take (the host's file-system
// encoding), computed without running any Python code. A NUL byte is the
// ValueError that the host's own file functions raise.
std::string fs_bytes(const py::object& path) {
  PyObject* encoded = PyUnicode_EncodeFSDefault(path.ptr());
  if (encoded == nullptr) throw py::error_already_set();
  auto bytes = py::reinterpret_steal<py::bytes>(encoded);
  std::string text(bytes);
  if (text.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    throw py::error_already_set();
  }
  return text;
}

// Raises the host's OSError (the subclass that `error` maps to) naming
// `path`, raised from `cause` when given.
[[noreturn]] void raise_os_error(int error, const py::object& path, const py::error_already_set* cause = nullptr) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  if (cause != nullptr) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    PyObject* original = cause->value().ptr();
    Py_INCREF(original);
    PyException_SetCause(value, original);
    Py_INCREF(original);
    PyException_SetContext(value, original);
    PyErr_Restore(type, value, trace);
  }
  throw py::error_already_set();
}

// A file descriptor that this code owns until it is handed on. Closing
// runs without the GIL (a close can wait for the disk, on NFS say).
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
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
    const int fd = std::exchange(fd_, -1);
    return without_gil([fd] { return ::close(fd) == 0 ? 0 : errno; });
  }

 private:
  int fd_;
};

bool is_room_error(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// ---------------------------------------------------------------------------
// Who runs a save: what a scratch folder's marker says. Read and written
// without the GIL.

// The text of a small file, or "" when it cannot be read.
std::string read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[512];
  while (text.size() < 16384) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

// The start time of process `pid` (clock ticks after boot, from
// /proc/PID/stat), or 0 where there is no such process.
unsigned long long start_time(long pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = text.rfind(')');  // the command name may hold spaces and parentheses
  if (name_end == std::string::npos) return 0;
  // After the name: the state (field 3), ... the start time (field 22).
  size_t at = name_end + 1;
  for (int field = 3; field <= 22; ++field) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t end = text.find(' ', at);
    if (field == 22) return std::strtoull(text.substr(at, end - at).c_str(), nullptr, 10);
    if (end == std::string::npos) return 0;
    at = end;
  }
  return 0;
}

struct Owner {
  std::string boot;   // this boot of this machine
  std::string pidns;  // the PID namespace, in which `pid` means this process
  long pid = 0;
  unsigned long long start = 0;
  bool locked = false;  // whether the save holds its marker's lock
};

Owner this_process() {
  Owner me;
  me.boot = read_text("/proc/sys/kernel/random/boot_id");
  while (!me.boot.empty() && std::isspace(static_cast<unsigned char>(me.boot.back()))) me.boot.pop_back();
  char link[128];
  const ssize_t got = ::readlink("/proc/self/ns/pid", link, sizeof link);
  if (got > 0) me.pidns.assign(link, static_cast<size_t>(got));
  me.pid = ::getpid();
  me.start = start_time(me.pid);
  return me;
}

std::string marker_text(const Owner& owner) {
  return std::string(kMagic) + "lock " + (owner.locked ? "1" : "0") + "\nboot " + owner.boot + "\npidns " +
         owner.pidns + "\npid " + std::to_string(owner.pid) + "\nstart " + std::to_string(owner.start) + "\n";
}

// The owner a marker names; nothing unless the text is a whole marker.
std::optional<Owner> parse_marker(const std::string& text) {
  const size_t magic = sizeof kMagic - 1;
  if (text.compare(0, magic, kMagic) != 0) return std::nullopt;
  Owner owner;
  int seen = 0;
  for (size_t at = magic; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return std::nullopt;  // cut short
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos) return std::nullopt;
    const std::string key = line.substr(0, space), value = line.substr(space + 1);
    if (key == "lock") {
      owner.locked = value == "1";
    } else if (key == "boot") {
      owner.boot = value;
    } else if (key == "pidns") {
      owner.pidns = value;
    } else if (key == "pid") {
      owner.pid = std::strtol(value.c_str(), nullptr, 10);
    } else if (key == "start") {
      owner.start = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      return std::nullopt;
    }
    ++seen;
  }
  if (seen != 5) return std::nullopt;
  return owner;
}

// ---------------------------------------------------------------------------
// Scratch folders and the debris of saves that ended without removing
// theirs. Without the GIL.

bool is_scratch_name(const char* name) {
  if (std::strncmp(name, ".tg", 3) != 0 || std::strlen(name) != 11) return false;
  for (const char* c = name + 3; *c; ++c) {
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
  }
  return true;
}

// The names in the folder open at `fd` (which may be an O_PATH descriptor),
// "." and ".." left out; false when it cannot be read.
bool list_names(int fd, std::vector<std::string>* names) {
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names->emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return true;
}

// Removes what the scratch folder `name` (open at `fd`, in the folder open at
// `parent`) holds, its marker last, then the folder itself.
void remove_scratch(int parent, const std::string& name, int fd) {
  std::vector<std::string> names;
  list_names(fd, &names);
  for (const std::string& entry : names) {
    if (entry != kMarker) ::unlinkat(fd, entry.c_str(), 0);
  }
  ::unlinkat(fd, kMarker, 0);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Whether the scratch folder open at `fd` is debris: its marker is a save's,
// that save no longer runs, and the folder holds nothing but files, named
// pipes and symlinks; or it holds nothing but an empty marker that no save
// holds. A save that holds its lock runs; one that could not lock is judged
// by its process, and only on this machine and in this PID namespace
// (elsewhere the folder stays). `lock` keeps the marker (and the lock, where
// one was had) while the folder goes.
bool is_debris(int fd, const Owner& me, OwnedFd* lock) {
  OwnedFd marker(::openat(fd, kMarker, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (marker.get() < 0 || ::fstat(marker.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  const bool locked = ::flock(marker.get(), LOCK_EX | LOCK_NB) == 0;
  if (!locked && errno == EWOULDBLOCK) return false;  // a running save holds it
  char text[1024];
  const ssize_t got = ::pread(marker.get(), text, sizeof text, 0);
  if (got < 0) return false;
  const std::optional<Owner> owner = parse_marker(std::string(text, static_cast<size_t>(got)));
  std::vector<std::string> names;
  if (!owner) {
    // Not a save's marker, or one that a save had made but not yet written
    // when it was killed: that one is empty and alone in its folder, and
    // under its lock no save is about to write it (a save that finds its
    // marker gone takes another name).
    if (got != 0 || !locked || !list_names(fd, &names) || names.size() != 1) return false;
    *lock = std::move(marker);
    return true;
  }
  if (!(locked && owner->locked)) {
    if (me.boot.empty() || me.pidns.empty() || owner->boot != me.boot || owner->pidns != me.pidns ||
        owner->pid <= 0 || owner->start == 0)
      return false;  // cannot tell whether it runs
    if (start_time(owner->pid) == owner->start) return false;  // it runs
  }
  if (!list_names(fd, &names)) return false;
  for (const std::string& name : names) {
    struct stat entry;
    if (::fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(entry.st_mode)) return false;
  }
  *lock = std::move(marker);
  return true;
}

// Removes the debris of ended saves of this user from the folder open at
// `parent`.
void remove_debris(int parent, const Owner& me) {
  std::vector<std::string> names;
  if (!list_names(parent, &names)) return;
  const uid_t user = ::geteuid();
  for (const std::string& name : names) {
    if (!is_scratch_name(name.c_str())) continue;
    OwnedFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (folder.get() < 0 || ::fstat(folder.get(), &status) != 0 || status.st_uid != user) continue;
    OwnedFd lock;
    if (is_debris(folder.get(), me, &lock)) {
      remove_scratch(parent, name, folder.get());
    } else {
      // An empty one: a save killed while it made or removed its folder
      // (outside the moments it has a marker), or one that is making its
      // folder right now (and then takes another name). Nothing in it can be
      // lost, and the system removes no folder that is not empty.
      ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    }
  }
}

// A new folder with a short random name (".tg" and 8 hex digits), readable
// by the user only, holding its marker, for as long as this object lives.
// It is made and removed with plain system calls, without the GIL: no Python
// code runs while it comes or goes, so neither an interrupt nor a hook can
// leave it half made or half removed, and the error that ends a save
// reaches the caller as it was raised.
class ScratchFolder {
 public:
  // Makes the folder in the folder open at `parent_fd` (whose path is
  // `parent`), after removing the debris there; nullptr when none can be
  // made, and then nothing of it is left.
  static std::unique_ptr<ScratchFolder> make(int parent_fd, const py::object& parent) {
    const size_t parent_length = fs_bytes(parent).size();
    std::unique_ptr<ScratchFolder> made(new ScratchFolder());
    if (without_gil([&] { return made->create(parent_fd); }) != 0) return nullptr;
    made->full_ = parent + py::str("/" + made->name_);
    made->full_length_ = parent_length + 1 + made->name_.size();
    return made;
  }

  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    if (folder_.get() < 0) return;
    without_gil([this] { remove_scratch(parent_.get(), name_, folder_.get()); });
  }

  int fd() const { return folder_.get(); }
  int parent_fd() const { return parent_.get(); }

  // The path of `name` in the folder for a writer: through the folder's
  // descriptor where that is shorter than the folder's own path.
  py::object entry(const py::object& name) const {
    if (proc_usable_ && proc_.size() <= full_length_) return py::str(proc_ + "/") + name;
    return full_ + py::str("/") + name;
  }

  // What every path into the folder starts with.
  std::vector<py::object> prefixes() const { return {full_ + py::str("/"), py::str(proc_ + "/")}; }

 private:
  ScratchFolder() = default;

  // Makes the folder: 0, or the errno (and nothing is left).
  int create(int parent_fd) {
    const Owner me = this_process();
    remove_debris(parent_fd, me);
    parent_.reset(::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0));
    if (parent_.get() < 0) return errno;
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[16];
      std::snprintf(name, sizeof name, ".tg%08x", static_cast<unsigned>(random()));
      if (::mkdirat(parent_.get(), name, 0700) != 0) {
        if (errno == EEXIST) continue;
        return errno;
      }
      name_ = name;
      const int error = fill(me);
      if (error == 0) return 0;
      if (marker_.get() >= 0) ::unlinkat(folder_.get(), kMarker, 0);
      ::unlinkat(parent_.get(), name, AT_REMOVEDIR);
      marker_.close();
      folder_.close();
      if (error != ENOENT) return error;
      // Taken for the remains of a killed save before its marker was in
      // (see remove_debris): another name.
    }
    return EEXIST;
  }

  // Opens the new folder and writes its locked marker: 0, or the errno.
  int fill(Owner owner) {
    folder_.reset(::openat(parent_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder_.get() < 0) return errno;
    // Open for writing: an exclusive lock on NFS needs that.
    marker_.reset(::openat(folder_.get(), kMarker, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (marker_.get() < 0) return errno;
    // A tidying save holds it for a moment at most. Where no lock can be had
    // (a refused lock, some NFS set-ups), the marker says so.
    for (;;) {
      if (::flock(marker_.get(), LOCK_EX) == 0) {
        owner.locked = true;
        break;
      }
      if (errno != EINTR) break;
    }
    // Taken for the remains of a killed save while it was not yet written.
    struct stat status;
    if (owner.locked && (::fstat(marker_.get(), &status) != 0 || status.st_nlink == 0)) return ENOENT;
    const std::string text = marker_text(owner);
    errno = ENOSPC;
    if (::pwrite(marker_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return errno;
    proc_ = "/proc/self/fd/" + std::to_string(folder_.get());
    proc_usable_ = ::access(proc_.c_str(), F_OK) == 0;
    return 0;
  }

  OwnedFd parent_, folder_, marker_;
  std::string name_, proc_;
  bool proc_usable_ = false;
  py::object full_;
  size_t full_length_ = 0;
};

// A scratch folder in the system's temporary folder; nullptr when there is
// none or none can be made there.
std::unique_ptr<ScratchFolder> temporary_scratch() {
  py::object folder;
  try {
    folder = py::module_::import("tempfile").attr("gettempdir")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return nullptr;  // "No usable temporary directory found"
  }
  const std::string bytes = fs_bytes(folder);
  OwnedFd parent(blocking([&] { return ::open(bytes.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (parent.get() < 0) return nullptr;
  return ScratchFolder::make(parent.get(), folder);
}

// Where the writer puts the new content: one of a file in a scratch folder,
// a file in memory (an existing target where no folder can be made) or the
// target itself (a new one, likewise).
struct Stage {
  std::unique_ptr<ScratchFolder> scratch;
  bool in_temporary_folder = false;
  std::string staged;  // the new file's name in `scratch`, set by the writer
  OwnedFd memory;
  int target = -1;
  // Whether a failed writer wrote the file itself, so that the file can tell
  // whether it ran out of room.
  bool writer_wrote = true;
  std::vector<py::object> internal;  // paths a writer's error may name

  int fd_of_file() const { return memory.get() >= 0 ? memory.get() : target; }
};

// Raises `e` again; an OSError that names a path inside one of `internal`
// folders is raised as the same error naming `shown` instead, from `e`.
[[noreturn]] void rethrow_naming(py::error_already_set& e, const std::vector<py::object>& internal,
                                 const py::object& shown) {
  if (e.matches(PyExc_OSError)) {
    py::object value = e.value();
    py::object number = py::getattr(value, "errno", py::none());
    py::object filename = py::getattr(value, "filename", py::none());
    if (PyLong_Check(number.ptr()) && PyUnicode_Check(filename.ptr())) {
      for (const py::object& folder : internal) {
        if (tg::truth(filename.attr("startswith")(folder))) raise_os_error(number.cast<int>(), shown, &e);
      }
    }
  }
  throw;
}

// Writes all of `size` bytes at `data` to `fd`, at offset `at` or, where
// `at` is negative, as a stream; 0 or the errno. With the GIL.
int write_all(int fd, const char* data, size_t size, off_t at, bool interruptible) {
  while (size > 0) {
    const ssize_t put =
        blocking([&] { return at < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, at); }, interruptible);
    if (put < 0) return errno;
    data += put;
    size -= static_cast<size_t>(put);
    if (at >= 0) at += put;
  }
  return 0;
}

// A file-like object for writers that take one: write() puts all of its
// bytes into `*fd` (without the GIL) and fails as an OSError naming `shown`.
// Once `*fd` is -1 it takes writes without passing them on: torch 1.x's
// writer, which cannot survive a failed write, may still write from its
// destructor after the save.
py::object descriptor_writer(std::shared_ptr<int> fd, const py::object& shown) {
  py::cpp_function write([fd, shown](py::buffer data) {
    const py::buffer_info info = data.request();
    const size_t size = static_cast<size_t>(info.size * info.itemsize);
    if (*fd >= 0) {
      const int error = write_all(*fd, static_cast<const char*>(info.ptr), size, -1, false);
      if (error != 0) raise_os_error(error, shown);
    }
    return size;
  });
  py::cpp_function flush([] {});
  return py::module_::import("types").attr("SimpleNamespace")(py::arg("write") = write, py::arg("flush") = flush);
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
// On such a torch the archive always goes through a pipe, and a relay
// thread copies what arrives into the file, checking every write and the
// final close. The writer's own writes to the pipe cannot fail while the
// relay reads; a failure of the file surfaces as the host's OSError once
// torch.save is done. The pipe carries the file's own name (so the
// archive's top folder, and with it every byte, is what a direct write
// gives): a named pipe in the scratch folder or, where the file system there
// has none, a symlink to an anonymous pipe (/proc/self/fd/N); where neither
// can be made there or in the temporary folder, torch writes into the
// anonymous pipe through a file object (its archive's top folder is then
// "archive").
//
// Torch opens the pipe without close-on-exec, so a process started during
// the save (by another thread) can hold a writer end for as long as it
// lives. The relay therefore never waits for the end of the pipe once
// torch.save has returned: every write of torch's has then put its bytes in
// the pipe, and the relay drains what is there and ends. After a failed
// save it closes the file at once and only drains the pipe.
class PipeRelay {
 public:
  // Takes over `in` (the pipe's read end), `out` (the file) and `wake` (an
  // eventfd through which finish() tells the thread that torch is done).
  PipeRelay(int in, int out, int wake) {
    OwnedFd in_fd(in), out_fd(out), wake_fd(wake);
    state_ = std::make_shared<State>(wake, out);
    wake_fd.release();
    out_fd.release();
    thread_ = std::thread(run, in, state_);
    in_fd.release();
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
    py::gil_scoped_release no_gil;
    const std::uint64_t one = 1;
    while (::write(state_->wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    return state_->error;
  }

  // Stops writing to the file and closes it (waiting out a write in
  // progress, without the GIL). The thread goes on draining the pipe until
  // its end, so that a writer that still holds it (torch 1.x's, until its
  // object goes) never meets a failed write, and ends by itself.
  void abandon() {
    without_gil([this] {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->discard = true;
      if (state_->out >= 0) ::close(std::exchange(state_->out, -1));
    });
    thread_.detach();
  }

 private:
  // Shared with the thread, which may outlive the relay (see abandon); the
  // wake descriptor closes with the last owner.
  struct State {
    State(int wake_fd, int out_fd) : wake(wake_fd), out(out_fd) {}
    ~State() {
      without_gil([this] { ::close(wake); });
    }
    const int wake;
    std::mutex mutex;
    int out;  // the file, until it is closed
    bool discard = false;
    int error = 0;
  };

  static void run(int in, std::shared_ptr<State> state) {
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
        const ssize_t put = ::write(state->out, buffer.data() + done, static_cast<size_t>(got - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
          state->error = errno;
          break;
        }
        done += put;
      }
    }
    ::close(in);
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->out >= 0) {
      const int closed = ::close(std::exchange(state->out, -1)) == 0 ? 0 : errno;
      if (state->error == 0 && !state->discard) state->error = closed;
    }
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

// Makes a pipe named `name` in the folder open at `dir`: a named pipe, or a
// symlink to the writer end of an anonymous one. Without the GIL; false
// (and nothing left) where neither can be made.
bool name_a_pipe(int dir, const std::string& name, OwnedFd* in, OwnedFd* keeper) {
  if (::mkfifoat(dir, name.c_str(), 0600) == 0) {
    in->reset(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // A writer end of our own keeps the relay from meeting the end of the
    // pipe before torch has opened it.
    if (in->get() >= 0) keeper->reset(::openat(dir, name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (in->get() >= 0 && keeper->get() >= 0) return true;
    in->close();
    ::unlinkat(dir, name.c_str(), 0);
    return false;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  OwnedFd reader(ends[0]), writer(ends[1]);
  const std::string link = "/proc/self/fd/" + std::to_string(writer.get());
  if (::symlinkat(link.c_str(), dir, name.c_str()) != 0) return false;
  // Only where the link reaches the pipe (/proc is there).
  OwnedFd check(::openat(dir, name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat through, pipe;
  if (check.get() < 0 || ::fstat(check.get(), &through) != 0 || ::fstat(writer.get(), &pipe) != 0 ||
      through.st_ino != pipe.st_ino || through.st_dev != pipe.st_dev) {
    ::unlinkat(dir, name.c_str(), 0);
    return false;
  }
  ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
  *in = std::move(reader);
  *keeper = std::move(writer);
  return true;
}

// torch.save of `obj` into the stage through the relay. Errors name `shown`.
void torch_save_through_relay(const py::object& obj, Stage& stage, const py::object& base, const py::object& shown) {
  if (!utf8_encodable(base)) {
    PyErr_Format(PyExc_ValueError,
                 "torch %S cannot save to a file whose name is not valid UTF-8: %R",
                 tg::global("torch").attr("__version__").ptr(), shown.ptr());
    throw py::error_already_set();
  }
  stage.writer_wrote = false;
  OwnedFd sink;
  if (stage.scratch) {
    stage.staged = kStaged;  // the target's name goes to the pipe
    const int dir = stage.scratch->fd();
    sink.reset(blocking(
        [&] { return ::openat(dir, kStaged, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); }));
  } else {
    sink.reset(::fcntl(stage.fd_of_file(), F_DUPFD_CLOEXEC, 0));
  }
  if (sink.get() < 0) raise_os_error(errno, shown);

  const std::string name = fs_bytes(base);
  OwnedFd in, keeper;
  py::object path;  // none: torch writes through a file object
  std::vector<py::object> internal = stage.internal;
  std::unique_ptr<ScratchFolder> temporary_home;
  if (stage.scratch) {
    const int dir = stage.scratch->fd();
    if (without_gil([&] { return name_a_pipe(dir, name, &in, &keeper); })) {
      path = stage.scratch->entry(base);
    } else if (!stage.in_temporary_folder) {
      temporary_home = temporary_scratch();
      const int home = temporary_home ? temporary_home->fd() : -1;
      if (home >= 0 && without_gil([&] { return name_a_pipe(home, name, &in, &keeper); })) {
        path = temporary_home->entry(base);
        for (const py::object& prefix : temporary_home->prefixes()) internal.push_back(prefix);
      }
    }
  }
  if (!path) {
    int ends[2];
    if (without_gil([&] { return ::pipe2(ends, O_CLOEXEC); }) != 0) raise_os_error(errno, shown);
    in.reset(ends[0]);
    keeper.reset(ends[1]);
    ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
  }
  // A larger pipe means fewer hand-overs between torch and the relay; the
  // system's default size stays where it allows no more.
  ::fcntl(in.get(), F_SETPIPE_SZ, 1 << 20);
  OwnedFd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.get() < 0) raise_os_error(errno, shown);
  auto writer_fd = std::make_shared<int>(path ? -1 : keeper.get());
  py::object destination = path ? path : descriptor_writer(writer_fd, shown);
  PipeRelay relay(in.release(), sink.release(), wake.release());
  // torch is done with the pipe: our writer end goes, and a file object
  // passes nothing on from here.
  auto writer_done = [&] {
    *writer_fd = -1;
    keeper.close();
  };
  try {
    tg::global("torch").attr("save")(obj, destination);
  } catch (py::error_already_set& e) {
    writer_done();
    relay.abandon();
    rethrow_naming(e, internal, shown);
  } catch (...) {
    writer_done();
    relay.abandon();
    throw;
  }
  writer_done();
  const int error = relay.finish();
  if (error != 0) raise_os_error(error, shown);
}

// ---------------------------------------------------------------------------
// Landing the new file. Without the GIL unless said.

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

// The inode flags (chattr) that belong to a file's content and use, as
// opposed to those its file system keeps for itself. Immutable and
// append-only files are refused by the first open, so never carried.
constexpr int kCarriedFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                              FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_PROJINHERIT_FL;

// Gives the file open at `to` the carried inode flags of the one open at
// `from`; whether `to` then has them. A file system without such flags has
// none to carry.
bool carry_flags(int from, int to) {
  int want = 0, have = 0;
  if (::ioctl(from, FS_IOC_GETFLAGS, &want) != 0)
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
  if (::ioctl(to, FS_IOC_GETFLAGS, &have) != 0) return false;
  if ((want & kCarriedFlags) == (have & kCarriedFlags)) return true;
  int set = (have & ~kCarriedFlags) | (want & kCarriedFlags);
  if (::ioctl(to, FS_IOC_SETFLAGS, &set) != 0 || ::ioctl(to, FS_IOC_GETFLAGS, &have) != 0) return false;
  return (want & kCarriedFlags) == (have & kCarriedFlags);
}

// Copies the inode flags, extended attributes (the ACL among them), owner,
// group and mode of the file open at `from` to the one open at `to`;
// whether `to` then carries them all.
bool carry_metadata(int from, int to, const struct stat& want) {
  if (!carry_flags(from, to)) return false;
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

// After a writer failed: whether the file it was writing (`fd`) ran out of
// room, tried by giving it one more block at its end; that errno (ENOSPC,
// EDQUOT, EFBIG), or 0. The file is cut back afterwards.
int out_of_room(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return 0;
  const off_t block = status.st_blksize > 0 ? status.st_blksize : 4096;
  const off_t at = (status.st_size + block - 1) / block * block;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(at + block) > limit.rlim_cur)
    return EFBIG;  // asked without raising SIGXFSZ
  int error = 0;
  if (::fallocate(fd, 0, at, block) != 0) {
    error = errno;
    if (error == EOPNOTSUPP || error == ENOSYS) {
      const std::vector<char> zeros(static_cast<size_t>(block));
      const ssize_t put = ::pwrite(fd, zeros.data(), zeros.size(), at);
      error = put == block ? 0 : (put < 0 ? errno : ENOSPC);
    }
  }
  ::ftruncate(fd, status.st_size);
  return is_room_error(error) ? error : 0;
}

// The errno that a writer's error reports: an OSError's, or the "(os error
// N)" of the message (safetensors' errors carry the system's that way); 0
// where it names none. With the GIL.
int writer_errno(const py::error_already_set& e) {
  py::object value = e.value();
  if (e.matches(PyExc_OSError)) {
    py::object number = py::getattr(value, "errno", py::none());
    return PyLong_Check(number.ptr()) ? number.cast<int>() : 0;
  }
  auto text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
  Py_ssize_t size = 0;
  const char* data = text ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return 0;
  }
  const std::string message(data, static_cast<size_t>(size));
  const size_t at = message.rfind("(os error ");
  return at == std::string::npos ? 0 : std::atoi(message.c_str() + at + 10);
}

// The same for the file the stage's writer wrote; with the GIL.
int stage_out_of_room(const Stage& stage) {
  const int dir = stage.scratch ? stage.scratch->fd() : -1;
  const int file = stage.fd_of_file();
  const std::string staged = stage.staged;
  return without_gil([&] {
    OwnedFd probe;
    if (dir >= 0) {
      // The writer may have written (and removed) a file of its own beside.
      probe.reset(::openat(dir, staged.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
      if (probe.get() < 0 && errno == ENOENT)
        probe.reset(::openat(dir, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (probe.get() < 0) return is_room_error(errno) ? errno : 0;
      return out_of_room(probe.get());
    }
    return out_of_room(file);
  });
}

// Copies bytes [begin, end) of the file `from` into `to`, at the same place
// (`positioned`) or as a stream; 0 or the errno. With the GIL.
int copy_range(int from, int to, off_t begin, off_t end, bool positioned, bool interruptible,
               std::vector<char>* buffer) {
  for (off_t at = begin; at < end;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buffer->size()), end - at));
    const ssize_t got = blocking([&] { return ::pread(from, buffer->data(), want, at); }, interruptible);
    if (got < 0) return errno;
    if (got == 0) return EIO;  // the new file is shorter than it was
    const int error = write_all(to, buffer->data(), static_cast<size_t>(got), positioned ? at : -1, interruptible);
    if (error != 0) return error;
    at += got;
  }
  return 0;
}

// Writes zeros into bytes [begin, end) of `to`; 0 or the errno. With the GIL.
int write_zeros(int to, off_t begin, off_t end) {
  const std::vector<char> zeros(static_cast<size_t>(std::min<off_t>(end - begin, 1 << 20)));
  for (off_t at = begin; at < end; at += static_cast<off_t>(zeros.size())) {
    const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(zeros.size()), end - at));
    const int error = write_all(to, zeros.data(), want, at, false);
    if (error != 0) return error;
  }
  return 0;
}

// Writes the file open at `from` into `to` from its start, as a direct write
// fills it; the errno of a failure, or 0. With the GIL.
//
// A named pipe or device gets the bytes as a stream (Ctrl-C stops it). A
// regular file, once the write has begun, is written to the end (a signal is
// handled when the save returns):
// 1. Room for the new length is reserved (fallocate; where the file system
//    has none, the file is extended with zeros first and cut back on
//    failure), so a save that does not fit leaves the old file whole.
// 2. The first bytes are zeroed: neither torch nor safetensors takes the file
//    for a network from here on (its magic number or header length is gone).
// 3. The rest of the new content is written and the file cut to length.
// 4. The first bytes are written last.
// A save killed in 2-4 leaves a file that loads as nothing; one killed after
// 4 leaves the new file. Never old bytes behind new ones.
int copy_in_place(int from, int to) {
  struct stat source, target;
  if (blocking([&] { return ::fstat(from, &source); }) != 0 || blocking([&] { return ::fstat(to, &target); }) != 0)
    return errno;
  const off_t size = source.st_size;
  std::vector<char> buffer(1 << 20);
  if (!S_ISREG(target.st_mode)) return copy_range(from, to, 0, size, false, true, &buffer);

  const off_t old_size = target.st_size;
  if (size > 0 && blocking([&] { return ::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size); }, false) != 0) {
    const int error = errno;
    if (is_room_error(error)) return error;
    if (size > old_size) {  // no fallocate here
      const int extended = write_zeros(to, old_size, size);
      if (extended != 0) {
        blocking([&] { return ::ftruncate(to, old_size); }, false);
        return extended;
      }
    }
  }
  const off_t head = std::min(size, kHead);
  int error = write_zeros(to, 0, std::min(old_size, kHead));
  if (error == 0) error = copy_range(from, to, head, size, true, false, &buffer);
  if (error == 0 && blocking([&] { return ::ftruncate(to, size); }, false) != 0) error = errno;
  if (error == 0) error = copy_range(from, to, 0, head, true, false, &buffer);
  return error;
}

// The target as the save found it: whether it exists, its status, and a
// descriptor open for writing (as a direct write opens it), or none for a
// named pipe that has no reader yet.
struct Target {
  bool exists = false;
  struct stat status {};
  OwnedFd direct;
};

// Opens an existing target as a direct write would: O_CREAT without
// O_TRUNC (so that fs.protected_regular refuses what it refuses a direct
// write), non-blocking for pipes and devices. A refusal is the host's error
// naming `shown`.
Target open_target(const std::string& real, const py::object& shown) {
  for (int attempt = 0;; ++attempt) {
    Target t;
    if (blocking([&] { return ::stat(real.c_str(), &t.status); }) != 0) {
      if (errno == ENOENT) return t;
      raise_os_error(errno, shown);
    }
    t.exists = true;
    const bool regular = S_ISREG(t.status.st_mode);
    const int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | (regular ? 0 : O_NONBLOCK);
    t.direct.reset(blocking([&] { return ::open(real.c_str(), flags, 0666); }));
    if (t.direct.get() < 0) {
      if (S_ISFIFO(t.status.st_mode) && errno == ENXIO) return t;  // a pipe with no reader yet
      raise_os_error(errno, shown);
    }
    struct stat opened;
    if (blocking([&] { return ::fstat(t.direct.get(), &opened); }) != 0) raise_os_error(errno, shown);
    // Replaced between the two calls: looked at again.
    if ((opened.st_dev != t.status.st_dev || opened.st_ino != t.status.st_ino) && attempt < 3) continue;
    t.status = opened;
    if (!regular) blocking([&] { return ::fcntl(t.direct.get(), F_SETFL, 0); });
    return t;
  }
}

// Writes `target` through `write(stage, base)`, which writes the new content
// (named `base`, the target's name) where `stage` says.
template <typename Write>
void save_file_safely(const py::object& target, Write&& write) {
  py::object os_path = tg::global("os").attr("path");
  const std::string target_bytes = fs_bytes(target);
  py::object base = os_path.attr("basename")(target);
  struct stat link_status;
  const bool symlink = blocking([&] { return ::lstat(target_bytes.c_str(), &link_status); }) == 0 &&
                       S_ISLNK(link_status.st_mode);
  py::object real = symlink ? os_path.attr("realpath")(target) : target;
  const std::string real_bytes = fs_bytes(real);
  py::object folder = os_path.attr("dirname")(real);
  if (py::len(folder) == 0) folder = py::str(".");
  const std::string folder_bytes = fs_bytes(folder);
  const std::string real_name = fs_bytes(os_path.attr("basename")(real));

  // What a direct write would refuse is refused here, before anything is
  // written: an existing target is opened for writing now.
  Target t = open_target(real_bytes, target);
  const bool regular = t.exists && S_ISREG(t.status.st_mode);
  bool by_rename = !t.exists || (regular && t.status.st_nlink == 1);

  // Only a regular file's new content is made beside it.
  Stage stage;
  if (!t.exists || regular) {
    OwnedFd parent(blocking([&] { return ::open(folder_bytes.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (parent.get() >= 0) stage.scratch = ScratchFolder::make(parent.get(), folder);
  }
  if (!stage.scratch) {
    by_rename = false;
    stage.scratch = temporary_scratch();
    stage.in_temporary_folder = true;
  }
  if (stage.scratch) stage.internal = stage.scratch->prefixes();
  bool created = false;  // a new target made here, which goes again on failure
  try {
    if (!stage.scratch && t.exists) {
      // No folder anywhere: an existing target's new content is staged in memory.
      stage.memory.reset(blocking([&] { return ::memfd_create("torvelgrad-save", MFD_CLOEXEC); }));
      if (stage.memory.get() < 0) raise_os_error(errno, target);
    } else if (!t.exists && !by_rename) {
      // A new target that is not renamed into place is made now, as a direct
      // write makes it, and filled below (or, with no folder anywhere,
      // written directly).
      t.direct.reset(blocking([&] {
        return ::open(real_bytes.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
      }));
      if (t.direct.get() < 0) raise_os_error(errno, target);
      created = true;
      if (!stage.scratch) stage.target = t.direct.get();
    }

    try {
      write(stage, base);
    } catch (py::error_already_set& e) {
      // A writer that ran out of room: said by its error, or (torch 2.x's
      // "unexpected pos") found by trying its file.
      if (e.matches(PyExc_Exception)) {
        int room = writer_errno(e);
        if (!is_room_error(room)) room = stage.writer_wrote ? stage_out_of_room(stage) : 0;
        if (room != 0) raise_os_error(room, target, &e);
      }
      rethrow_naming(e, stage.internal, target);
    }

    if (stage.target >= 0) {  // written directly
      const int error = t.direct.close();
      if (error != 0) raise_os_error(error, target);
    } else {
      OwnedFd content;
      if (stage.scratch) {
        const int dir = stage.scratch->fd();
        content.reset(blocking([&] { return ::openat(dir, stage.staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
      } else {
        content.reset(::fcntl(stage.memory.get(), F_DUPFD_CLOEXEC, 0));
      }
      if (content.get() < 0) raise_os_error(errno, target);

      if (by_rename) {
        const ScratchFolder& scratch = *stage.scratch;
        const int landed = without_gil([&] {
          if (t.exists && !carry_metadata(t.direct.get(), content.get(), t.status)) return -1;
          if (::fsync(content.get()) != 0) return errno;
          if (::renameat(scratch.fd(), stage.staged.c_str(), scratch.parent_fd(), real_name.c_str()) != 0)
            return -1;
          OwnedFd parent(::openat(scratch.parent_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          if (parent.get() >= 0) ::fsync(parent.get());
          return 0;
        });
        if (landed > 0) raise_os_error(landed, target);
        by_rename = landed == 0;
      }
      if (!by_rename) {
        if (t.direct.get() < 0) {
          // A pipe that had no reader: waits for one, as a direct write does;
          // a new target that could not be renamed into place: made now.
          const int flags = t.exists ? O_WRONLY | O_NOCTTY | O_CLOEXEC
                                     : O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC;
          t.direct.reset(blocking([&] { return ::open(real_bytes.c_str(), flags, 0666); }));
          if (t.direct.get() < 0) raise_os_error(errno, target);
          created = !t.exists;
        }
        int error = copy_in_place(content.get(), t.direct.get());
        if (error == 0 && created) {
          struct stat made;
          if (blocking([&] { return ::fstat(content.get(), &made); }) == 0)
            blocking([&] { return ::fchmod(t.direct.get(), made.st_mode & 07777); });
        }
        if (error == 0) error = t.direct.close();
        if (error != 0) raise_os_error(error, target);
      }
    }
  } catch (...) {
    if (created) blocking([&] { return ::unlink(real_bytes.c_str()); }, false);
    throw;
  }
}

}  // namespace

void set_torch_writer_needs_relay(bool needed) { torch_writer_needs_relay = needed; }

void save_torch_file(const py::object& obj, const py::object& target) {
  save_file_safely(target, [&](Stage& stage, const py::object& base) {
    if (torch_writer_needs_relay) return torch_save_through_relay(obj, stage, base, target);
    py::object save = tg::global("torch").attr("save");
    if (stage.scratch) {
      stage.staged = fs_bytes(base);
      save(obj, stage.scratch->entry(base));
    } else if (stage.memory.get() >= 0) {
      auto fd = std::make_shared<int>(stage.memory.get());
      py::object file = descriptor_writer(fd, target);
      try {
        save(obj, file);
      } catch (...) {
        *fd = -1;
        throw;
      }
      *fd = -1;
    } else {
      save(obj, target);
    }
  });
}

void save_safetensors_file(const py::object& state, const py::object& target) {
  save_file_safely(target, [&](Stage& stage, const py::object& base) {
    if (stage.scratch) {
      stage.staged = fs_bytes(base);
      tg::global("save_file")(state, stage.scratch->entry(base));
    } else if (stage.memory.get() >= 0) {
      // safetensors' save_file makes its file beside the path it is given.
      py::bytes data = tg::global("save")(state);
      char* bytes = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) != 0) throw py::error_already_set();
      const int error = write_all(stage.memory.get(), bytes, static_cast<size_t>(size), -1, false);
      if (error != 0) raise_os_error(error, target);
    } else {
      tg::global("save_file")(state, target);
    }
  });
}

}  // namespace tg_save
