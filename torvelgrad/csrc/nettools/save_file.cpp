// Saving a file so that it lands as a direct write would land, and a failed
// save leaves the old file as it was. The rule is README.md's "How a save
// lands": what a direct write refuses is refused first; the new content is
// written in full, under the target's own name, into a scratch folder (or,
// with no folder anywhere, into memory or a new target directly); it then
// replaces the target by one rename where that changes nothing but the
// content, and is written into it in place everywhere else. Errors name the
// target; a writer that ran out of room is OSError(ENOSPC) (EDQUOT, EFBIG).
//
// How it runs. A save decides its plan once, before anything is written
// (Plan); the writer puts the new content where the plan says, and the file
// lands by the plan (a refused rename turns it into in place). Two layers:
// the Python-facing one (class Save) holds the GIL, calls the writers and
// raises; below it, plain system calls that touch no Python object, never
// ask about the GIL and report a failure as an errno (0 for none). Save runs
// each such step through `blocking`, which releases the GIL once for it;
// whatever a save holds (descriptors, scratch folders, the relay) lives in
// one Landing, let go of without the GIL.
//
// Scratch folders are ".tg" and 8 hex digits, each with a marker (".tg-save":
// a fixed first line, then the saving process: boot id, PID namespace, PID,
// start time, and whether it holds the marker's flock, taken through a
// descriptor open for writing, as NFS needs). A save first removes the
// debris beside its target: folders of its own user whose marker is a
// save's of this boot and PID namespace that no longer runs (its lock is
// free or, without a lock, its process is gone), holding nothing but files,
// named pipes and symlinks. Another boot's or PID namespace's marker is
// never debris: where flock is local to each machine (NFS with local locks),
// a free lock says nothing of a save elsewhere. Only empty ".tg" folders go
// besides, or ones holding only an empty marker (a save killed while it
// made or removed its folder).
#include "nettools/save_file.h"

#include <torch/version.h>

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
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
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
#include <new>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tg_save {
namespace {

// The marker file of a scratch folder, the name of the new file where the
// target's name goes to torch's pipe instead, and the marker's first line.
constexpr const char* kMarker = ".tg-save";
constexpr const char* kStaged = ".tg-new";
constexpr const char kMagic[] = "torvelgrad save in progress\n";
// An in-place write leaves these first bytes zero until the rest is in.
constexpr off_t kHead = 4096;
// Torch 1.x's archive writer goes through the relay (see PipeRelay); it
// cannot take a file name that is not UTF-8 (it ends the process on one), so
// such a name is refused before it gets there.
constexpr bool kTorchRelayed = TORCH_VERSION_MAJOR < 2;

// ---------------------------------------------------------------------------
// Plain system calls: no Python object, no GIL. A step reports a failure as
// its errno, and 0 for none.

bool is_room_error(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// A file descriptor that this code owns until it is handed on.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  // Closes the descriptor: 0, or the errno of a failed close.
  int close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

 private:
  int fd_;
};

// Takes the descriptor `opened` that a call returned into `*fd`: 0, or the
// call's errno where it returned none.
int take(Fd* fd, int opened) {
  const int error = errno;
  fd->reset(opened);
  return opened < 0 ? error : 0;
}

// The one write loop. Writes bytes [*done, size) of `data` into `fd`, at
// offset `at` + *done or, where `at` is negative, as a stream, advancing
// *done: 0 or the errno. An interrupted write goes on, except where
// `interruptible`: then EINTR comes back, and *done says where to go on.
int write_out(int fd, const char* data, size_t size, off_t at, size_t* done = nullptr, bool interruptible = false) {
  size_t none = 0;
  if (done == nullptr) done = &none;
  while (*done < size) {
    const size_t left = size - *done;
    const ssize_t put = at < 0 ? ::write(fd, data + *done, left)
                               : ::pwrite(fd, data + *done, left, at + static_cast<off_t>(*done));
    if (put < 0) {
      if (errno == EINTR && !interruptible) continue;
      return errno;
    }
    *done += static_cast<size_t>(put);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Who runs a save: what a scratch folder's marker says.

// The text of a small file, or "" when it cannot be read.
std::string read_text(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  char buffer[512];
  while (fd.get() >= 0 && text.size() < 16384) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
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
    if (key == "lock") owner.locked = value == "1";
    else if (key == "boot") owner.boot = value;
    else if (key == "pidns") owner.pidns = value;
    else if (key == "pid") owner.pid = std::strtol(value.c_str(), nullptr, 10);
    else if (key == "start") owner.start = std::strtoull(value.c_str(), nullptr, 10);
    else return std::nullopt;
    ++seen;
  }
  if (seen != 5) return std::nullopt;
  return owner;
}

// ---------------------------------------------------------------------------
// Scratch folders and the debris of saves that ended without removing theirs.

bool is_scratch_name(const char* name) {
  return std::strncmp(name, ".tg", 3) == 0 && std::strlen(name) == 11 && std::strspn(name + 3, "0123456789abcdef") == 8;
}

// The names in the folder open at `fd` (which may be an O_PATH descriptor),
// "." and ".." left out; false when it cannot be read.
bool list_names(int fd, std::vector<std::string>* names) {
  Fd copy(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = copy.get() >= 0 ? ::fdopendir(copy.get()) : nullptr;
  if (dir == nullptr) return false;
  copy.release();  // the listing's now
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

// Whether the scratch folder open at `fd` is debris (see the top of this
// file): a save that holds its lock runs; one that could not lock is judged
// by its process; one of another boot or PID namespace is never judged.
// `lock` keeps the marker (and the lock, where one was had) while the
// folder goes.
bool is_debris(int fd, const Owner& me, Fd* lock) {
  Fd marker(::openat(fd, kMarker, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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
  if (me.boot.empty() || me.pidns.empty() || owner->boot != me.boot || owner->pidns != me.pidns)
    return false;  // another machine's or PID namespace's save
  if (!(locked && owner->locked)) {
    if (owner->pid <= 0 || owner->start == 0) return false;  // cannot tell whether it runs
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
    Fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (folder.get() < 0 || ::fstat(folder.get(), &status) != 0 || status.st_uid != user) continue;
    Fd lock;
    if (is_debris(folder.get(), me, &lock)) {
      remove_scratch(parent, name, folder.get());
    } else {
      // An empty one (a save killed while it made or removed its folder, or
      // one making it now, which then takes another name): nothing is lost.
      ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    }
  }
}

// A new folder with a short random name (".tg" and 8 hex digits), readable
// by the user only, holding its marker, for as long as this object lives.
// No Python code runs while it comes or goes, so neither an interrupt nor
// a hook can leave it half made or half removed.
class ScratchFolder {
 public:
  ~ScratchFolder() {
    if (folder_.get() >= 0) remove_scratch(parent_.get(), name_, folder_.get());
  }

  // Makes the folder in the folder at `path`, after removing the debris
  // there: 0 or the errno (and then nothing of it is left).
  int make(const std::string& path) {
    if (const int error = take(&parent_, ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))) return error;
    const Owner me = this_process();
    remove_debris(parent_.get(), me);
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

  int fd() const { return folder_.get(); }
  int parent_fd() const { return parent_.get(); }
  const std::string& name() const { return name_; }
  // The folder as /proc/self/fd/N, or "" where /proc is not there.
  const std::string& proc() const { return proc_; }

 private:
  // Opens the new folder and writes its locked marker: 0, or the errno.
  int fill(Owner owner) {
    int error = take(&folder_, ::openat(parent_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Open for writing: an exclusive lock on NFS needs that.
    if (error == 0) error = take(&marker_, ::openat(folder_.get(), kMarker, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW |
                                                                            O_CLOEXEC, 0600));
    if (error != 0) return error;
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
    if (const int error = write_out(marker_.get(), text.data(), text.size(), 0)) return error;
    const std::string proc = "/proc/self/fd/" + std::to_string(folder_.get());
    if (::access(proc.c_str(), F_OK) == 0) proc_ = proc;
    return 0;
  }

  Fd parent_, folder_, marker_;
  std::string name_, proc_;
};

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

// Whether a refused rename means that the file cannot land by rename here
// (it then lands in place), as opposed to a failure of the disk.
bool rename_refused(int error) {
  return error == EXDEV || error == EPERM || error == EACCES || error == EBUSY || error == EINVAL ||
         error == EOPNOTSUPP || error == EROFS || error == ENOTDIR || error == EISDIR;
}

// ---------------------------------------------------------------------------
// The relay. Torch 1.x's archive goes through a pipe, and a relay thread
// copies what arrives into the file, checking every write and the close:
// its writer cannot survive a failed write (its destructor then ends the
// process with std::terminate) nor checks its last flush. Through the pipe
// it never meets a failed write. The pipe carries the file's own name
// (a named pipe in the scratch folder or, where there is none, a symlink to
// an anonymous pipe); where neither can be made there or in the temporary
// folder, torch writes into the anonymous pipe through a file object (its
// archive's top folder is then "archive").
//
// A process started during the save can inherit a writer end of the pipe,
// so once torch.save has returned the relay drains what is there and ends.
// After a failed save it closes the file at once and drains the pipe until
// its end. It never stops reading while torch may write, not even after a
// failed poll (it then looks again a millisecond later).
class PipeRelay {
 public:
  ~PipeRelay() {
    if (thread_.joinable()) abandon();
  }

  // Starts the thread that copies what arrives at `in` (the pipe's read
  // end, non-blocking) into `out`; takes both over. 0, or the errno (EAGAIN
  // where no thread can start); on a failure both are closed.
  int start(Fd in, Fd out) {
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return errno;
    try {
      state_ = std::make_shared<State>(std::move(wake), std::move(out));
      thread_ = std::thread(run, in.get(), state_);
    } catch (const std::system_error& e) {
      return e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    in.release();
    return 0;
  }

  // Once torch.save has returned: waits until what is in the pipe is in the
  // file and the file is closed; the errno of the first failure, or 0.
  int finish() {
    const std::uint64_t one = 1;
    (void)!::write(state_->wake.get(), &one, sizeof one);  // a non-blocking eventfd: never waits
    thread_.join();
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->error;
  }

  // Closes the file (after a write in progress); the thread drains the pipe
  // until its end, so that torch's writer never meets a failed write.
  void abandon() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->discard = true;
      state_->out.close();
    }
    thread_.detach();
  }

 private:
  // Shared with the thread, which may outlive the relay (see abandon).
  struct State {
    State(Fd wake_fd, Fd out_fd) : wake(std::move(wake_fd)), out(std::move(out_fd)) {}
    Fd wake;
    std::mutex mutex;
    Fd out;  // the file, until it is closed
    bool discard = false;
    int error = 0;
  };

  static void run(int in, std::shared_ptr<State> state) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals are the main thread's
    std::vector<char> buffer(1 << 20);
    bool writer_done = false;
    int error = 0;  // of the pipe's side
    for (;;) {
      const ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          error = errno;
          break;
        }
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          if (writer_done && !state->discard) break;  // all that torch wrote is out
        }
        pollfd ready[2] = {{in, POLLIN, 0}, {state->wake.get(), POLLIN, 0}};
        if (::poll(ready, writer_done ? 1 : 2, -1) < 0) {
          if (errno == EINTR) continue;
          if (error == 0) error = errno;
          const timespec pause{0, 1000000};
          ::nanosleep(&pause, nullptr);
          ready[1].revents = POLLIN;  // asked below
        }
        std::uint64_t count;
        if (!writer_done && (ready[1].revents & POLLIN) && ::read(state->wake.get(), &count, sizeof count) > 0)
          writer_done = true;
        continue;
      }
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->discard || state->error != 0 || error != 0) continue;
      state->error = write_out(state->out.get(), buffer.data(), static_cast<size_t>(got), -1);
    }
    ::close(in);
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->error == 0) state->error = error;
    const int closed = state->out.close();
    if (state->error == 0 && !state->discard) state->error = closed;
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Makes a pipe named `name` in the folder open at `dir`: a named pipe, or a
// symlink to the writer end of an anonymous one. 0 (`in` and `keeper` set),
// or the errno (and nothing left) where neither can be made.
int name_a_pipe(int dir, const std::string& name, Fd* in, Fd* keeper) {
  if (::mkfifoat(dir, name.c_str(), 0600) == 0) {
    in->reset(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // A writer end of our own keeps the relay from meeting the end of the
    // pipe before torch has opened it.
    if (in->get() >= 0) keeper->reset(::openat(dir, name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (in->get() >= 0 && keeper->get() >= 0) return 0;
    const int error = errno;
    in->close();
    ::unlinkat(dir, name.c_str(), 0);
    return error;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  Fd reader(ends[0]), writer(ends[1]);
  const std::string link = "/proc/self/fd/" + std::to_string(writer.get());
  if (::symlinkat(link.c_str(), dir, name.c_str()) != 0) return errno;
  // Only where the link reaches the pipe (/proc is there).
  Fd check(::openat(dir, name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat through, pipe;
  if (check.get() < 0 || ::fstat(check.get(), &through) != 0 || ::fstat(writer.get(), &pipe) != 0 ||
      through.st_ino != pipe.st_ino || through.st_dev != pipe.st_dev) {
    ::unlinkat(dir, name.c_str(), 0);
    return ENOENT;
  }
  ::fcntl(reader.get(), F_SETFL, O_NONBLOCK);
  *in = std::move(reader);
  *keeper = std::move(writer);
  return 0;
}

// ---------------------------------------------------------------------------
// Filling a file in place.

// Copies bytes [*at, end) of the file `from` into `to`, at the same place
// (`positioned`) or as a stream, advancing *at: 0 or the errno (EINTR where
// `interruptible`, see write_out).
int copy_bytes(int from, int to, off_t end, bool positioned, bool interruptible, off_t* at,
               std::vector<char>* buffer) {
  while (*at < end) {
    const size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(buffer->size()), end - *at));
    const ssize_t got = ::pread(from, buffer->data(), want, *at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EIO;  // the new file is shorter than it was
    size_t done = 0;
    const int error = write_out(to, buffer->data(), static_cast<size_t>(got), positioned ? *at : -1, &done,
                                interruptible);
    *at += static_cast<off_t>(done);
    if (error != 0) return error;
  }
  return 0;
}

// Writes zeros into bytes [begin, end) of `to`: 0 or the errno.
int write_zeros(int to, off_t begin, off_t end) {
  const std::vector<char> zeros(1 << 16);
  int error = 0;
  for (off_t at = begin; at < end && error == 0; at += static_cast<off_t>(zeros.size()))
    error = write_out(to, zeros.data(), static_cast<size_t>(std::min<off_t>(zeros.size(), end - at)), at);
  return error;
}

// Writes the file open at `from` into `to` from its start, as a direct write
// fills it: 0 or the errno. A named pipe or device gets the bytes as a
// stream, from *at on (a signal stops it with EINTR). A regular file, once
// begun, is written to the end (a signal is handled when the save returns):
// 1. room for the new length is reserved (fallocate, or else the file is
//    extended with zeros, and cut back on failure): a save that does not fit
//    leaves the old file whole; 2. the first bytes are zeroed (no reader
//    takes the file for a network from here on); 3. the rest is written and
//    the file cut to length; 4. the first bytes are written last.
// Killed in 2-4 (or in 1 while it extends the file: old bytes, then zeros),
// it leaves a file that loads as nothing; never old bytes behind new ones.
int copy_in_place(int from, int to, off_t* at) {
  struct stat source, target;
  if (::fstat(from, &source) != 0 || ::fstat(to, &target) != 0) return errno;
  const off_t size = source.st_size;
  std::vector<char> buffer(1 << 20);
  if (!S_ISREG(target.st_mode)) return copy_bytes(from, to, size, false, true, at, &buffer);

  const off_t old_size = target.st_size;
  int reserved = 0;
  while (size > 0 && (reserved = ::fallocate(to, FALLOC_FL_KEEP_SIZE, 0, size)) != 0 && errno == EINTR) {
  }
  if (reserved != 0) {
    const int error = errno;
    if (is_room_error(error)) return error;
    if (size > old_size) {  // no fallocate here
      const int extended = write_zeros(to, old_size, size);
      if (extended != 0) ::ftruncate(to, old_size);  // cut back
      if (extended != 0) return extended;
    }
  }
  const off_t head = std::min(size, kHead);
  off_t position = head;
  int error = write_zeros(to, 0, std::min(old_size, kHead));
  if (error == 0) error = copy_bytes(from, to, size, true, false, &position, &buffer);
  if (error == 0 && ::ftruncate(to, size) != 0) error = errno;
  position = 0;
  if (error == 0) error = copy_bytes(from, to, head, true, false, &position, &buffer);
  return error;
}

// ---------------------------------------------------------------------------
// What a save holds, and the steps of its plan. Plain system calls; let go
// of without the GIL.

// How the new content lands, decided before anything is written. rename:
// made in a scratch folder beside the target and renamed over it (a refused
// rename makes the plan in place); in place: made in a scratch folder (beside
// the target or in the temporary folder), then written into the target;
// memory (an existing target where no folder can be made anywhere): made in
// memory, then written into the target; direct (a new target so): written
// into the target, made by the save (and removed on failure).
enum class Plan { rename, in_place, memory, direct };

struct Landing {
  Plan plan = Plan::rename;
  // The target's real path (symlinks followed), its folder and its name.
  std::string path, folder, name;
  bool exists = false;
  struct stat status {};
  Fd target;             // open for writing; none for a pipe with no reader yet
  bool created = false;  // a new target made by this save
  std::unique_ptr<ScratchFolder> scratch;    // where the new file is made
  bool scratch_beside = false;               // beside the target, not in the temporary folder
  std::unique_ptr<ScratchFolder> pipe_home;  // a temporary folder for torch's pipe only
  std::string staged;  // the new file's name in `scratch`
  Fd content;          // the new file, open for reading; in memory, the file itself
  Fd pipe_in, pipe_keeper;
  std::unique_ptr<PipeRelay> relay;
  Fd again;  // the file the writer wrote, cut to nothing
  bool landed = false;

  // After a failure: the relay stops writing and closes its file, the
  // written file is cut to nothing, and a target made by the save goes.
  ~Landing() {
    relay.reset();
    if (landed) return;
    cut_written();
    if (created) ::unlink(path.c_str());
  }

  // Cuts the file that the writer wrote (the staged file, or a target made
  // by the save) to nothing, so that its room is free at once, also while
  // a writer still holds it open; keeps it open in `again`.
  int cut_written() {
    const int error = take(&again, scratch ? ::openat(scratch->fd(), staged.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)
                                           : ::fcntl(created ? target.get() : -1, F_DUPFD_CLOEXEC, 0));
    return error != 0 ? error : (::ftruncate(again.get(), 0) == 0 ? 0 : errno);
  }

  // The descriptor that takes the new content where no scratch folder holds it.
  int stage_fd() const { return plan == Plan::memory ? content.get() : target.get(); }

  // Opens an existing target as a direct write would: O_CREAT without
  // O_TRUNC (so that fs.protected_regular refuses what it refuses a direct
  // write), non-blocking for pipes and devices.
  int open_target() {
    for (int attempt = 0;; ++attempt) {
      if (::stat(path.c_str(), &status) != 0) return errno == ENOENT ? 0 : errno;
      exists = true;
      const bool regular = S_ISREG(status.st_mode);
      const int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | (regular ? 0 : O_NONBLOCK);
      if (const int error = take(&target, ::open(path.c_str(), flags, 0666)))
        return S_ISFIFO(status.st_mode) && error == ENXIO ? 0 : error;  // a pipe with no reader yet
      struct stat opened;
      if (::fstat(target.get(), &opened) != 0) return errno;
      // Replaced between the two calls: looked at again.
      if ((opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) && attempt < 3) continue;
      status = opened;
      if (!regular) ::fcntl(target.get(), F_SETFL, 0);
      return 0;
    }
  }

  // Opens the target where the save holds it not yet: a new one is made
  // now, as a direct write makes it; a pipe that had no reader waits for
  // one, as a direct write does (a signal stops the wait with EINTR).
  int open_to_fill() {
    if (exists) return take(&target, ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    const int error = take(&target, ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
    created = error == 0;
    return error;
  }

  // Makes a scratch folder in the folder at `where` into `*made`.
  static int make_scratch(const std::string& where, std::unique_ptr<ScratchFolder>* made) {
    auto folder = std::make_unique<ScratchFolder>();
    const int error = folder->make(where);
    if (error == 0) *made = std::move(folder);
    return error;
  }

  // The pipe of torch's writer, named `name`: in the folder `home` (the
  // scratch folder or a temporary one), or, without one, an anonymous pipe.
  int open_pipe(const ScratchFolder* home, const std::string& name) {
    if (home != nullptr) return name_a_pipe(home->fd(), name, &pipe_in, &pipe_keeper);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    pipe_in.reset(ends[0]);
    pipe_keeper.reset(ends[1]);
    ::fcntl(pipe_in.get(), F_SETFL, O_NONBLOCK);
    return 0;
  }

  // Starts the relay from the pipe into the file that takes the new content.
  int start_relay() {
    if (scratch) staged = kStaged;  // the target's name goes to the pipe
    Fd out;
    if (const int error = take(&out, scratch ? ::openat(scratch->fd(), kStaged, O_WRONLY | O_CREAT | O_EXCL |
                                                        O_NOFOLLOW | O_CLOEXEC, 0666)
                                             : ::fcntl(stage_fd(), F_DUPFD_CLOEXEC, 0)))
      return error;
    // A larger pipe means fewer hand-overs between torch and the relay; the
    // system's default size stays where it allows no more.
    ::fcntl(pipe_in.get(), F_SETPIPE_SZ, 1 << 20);
    relay = std::make_unique<PipeRelay>();
    return relay->start(std::move(pipe_in), std::move(out));
  }

  // Opens the finished new file for reading (one in memory is open).
  int open_content() {
    if (!scratch) return 0;
    return take(&content, ::openat(scratch->fd(), staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }

  // Lands the new file by one rename: its metadata carried over, its data
  // on the disk first and the folder's entry after. Where that cannot be
  // done, the plan becomes in place.
  int rename_into_place() {
    if (exists && !carry_metadata(target.get(), content.get(), status)) {
      plan = Plan::in_place;
      return 0;
    }
    if (::fsync(content.get()) != 0) return errno;
    if (::renameat(scratch->fd(), staged.c_str(), scratch->parent_fd(), name.c_str()) != 0) {
      if (!rename_refused(errno)) return errno;
      plan = Plan::in_place;
      return 0;
    }
    staged.clear();
    Fd parent(::openat(scratch->parent_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() >= 0) ::fsync(parent.get());
    return 0;
  }

  // Writes the new content into the target (from *at on, for a stream) and
  // closes it; a target made by the save takes the new file's mode.
  int fill(off_t* at) {
    if (const int error = copy_in_place(content.get(), target.get(), at)) return error;
    struct stat made;
    if (created && ::fstat(content.get(), &made) == 0) ::fchmod(target.get(), made.st_mode & 07777);
    return target.close();
  }
};

// ---------------------------------------------------------------------------
// The Python-facing layer: holds the GIL.

// Runs `step` (plain system calls, 0 or an errno) without the GIL, which the
// caller holds: the one place where a save lets the GIL go. A step that
// comes back with EINTR was stopped by a signal: the host's handlers run
// (their exception, Ctrl-C's KeyboardInterrupt, reaches the caller) and the
// step goes on.
template <typename Step>
int blocking(Step&& step) {
  for (;;) {
    int error;
    {
      py::gil_scoped_release no_gil;
      error = step();
    }
    if (error != EINTR) return error;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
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

bool utf8_encodable(const py::object& text) {
  auto encoded = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(text.ptr()));
  if (!encoded) PyErr_Clear();
  return static_cast<bool>(encoded);
}

// Raises the error set (the host's), from `cause` when given.
[[noreturn]] void raise_from(const py::error_already_set* cause) {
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

// Raises the host's OSError (the subclass that `error` maps to) naming
// `path`, from `cause` when given.
[[noreturn]] void raise_os_error(int error, const py::object& path, const py::error_already_set* cause = nullptr) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  raise_from(cause);
}

void check(int error, const py::object& path) {
  if (error != 0) raise_os_error(error, path);
}

// The errno that a writer's error reports: an OSError's, or the "(os error
// N)" of the message (safetensors' errors carry the system's that way); 0
// where it names none.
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

// Raises `e` again, with the paths it names inside one of the `internal`
// folders (each given with its final "/") replaced by `shown`: an OSError
// whose file name is such a path as the same OSError naming `shown`, any
// other error whose message names one as an error of its type with that
// message, raised from `e`.
[[noreturn]] void rethrow_naming(py::error_already_set& e, const std::vector<py::object>& internal,
                                 const py::object& shown, const py::object& base) {
  if (!e.matches(PyExc_Exception)) throw;
  py::object value = e.value();
  const int number = e.matches(PyExc_OSError) ? writer_errno(e) : 0;
  py::object filename = py::getattr(value, "filename", py::none());
  for (const py::object& folder : internal) {
    if (number != 0 && PyUnicode_Check(filename.ptr()) && tg::truth(filename.attr("startswith")(folder)))
      raise_os_error(number, shown, &e);
  }
  auto text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
  if (!text) {
    PyErr_Clear();
    throw;
  }
  py::object message = text;
  py::object re = py::module_::import("re");
  py::cpp_function to_shown([shown](py::object) { return shown; });
  for (const py::object& folder : internal) {
    message = message.attr("replace")(folder + base, shown);
    // The rest of a path: up to a space or a quote.
    py::object pattern = re.attr("escape")(folder) + py::str("[^\\s'\"]*");
    message = re.attr("sub")(pattern, to_shown, message);
  }
  PyObject* renamed = tg::not_equal(message, text)
                          ? PyObject_CallOneArg(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), message.ptr())
                          : nullptr;
  if (renamed == nullptr) {  // nothing to rename, or no error of its type with one message
    PyErr_Clear();
    throw;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(renamed)), renamed);
  Py_DECREF(renamed);
  raise_from(&e);
}

// A file-like object for writers that take one: write() puts all of its
// bytes into `*fd` (without the GIL) and fails as an OSError naming `shown`
// (its errno kept in `*failed`: torch 2.x raises its own error from it).
// Once `*fd` is -1 it takes writes without passing them on: torch 1.x's
// writer, which cannot survive a failed write, may still write from its
// destructor after the save.
py::object descriptor_writer(std::shared_ptr<int> fd, const py::object& shown,
                             std::shared_ptr<int> failed = std::make_shared<int>(0)) {
  py::cpp_function write([fd, shown, failed](py::buffer data) {
    const py::buffer_info info = data.request();
    const size_t size = static_cast<size_t>(info.size * info.itemsize);
    if (*fd >= 0) {
      const char* bytes = static_cast<const char*>(info.ptr);
      *failed = blocking([&] { return write_out(*fd, bytes, size, -1); });
      check(*failed, shown);
    }
    return size;
  });
  return py::module_::import("types").attr("SimpleNamespace")(py::arg("write") = write,
                                                              py::arg("flush") = py::cpp_function([] {}));
}

// Owns a T that holds plain resources only (descriptors, folders, a
// thread), from code that holds the GIL, and lets go of it without the GIL.
template <typename T>
struct HeldWithoutGil {
  std::unique_ptr<T> value = std::make_unique<T>();
  ~HeldWithoutGil() {
    py::gil_scoped_release no_gil;
    value.reset();
  }
};

// How writers reach a scratch folder: by its path, or through its
// descriptor (/proc/self/fd/N) where that is shorter.
struct ScratchPath {
  py::object full;  // the folder's own path, with a final "/"
  py::object proc;  // the folder through its descriptor, with a final "/"; none without /proc

  // Adds what every path into the folder starts with to `internal`.
  ScratchPath(const ScratchFolder& scratch, const py::object& parent, std::vector<py::object>* internal) {
    full = parent + py::str("/" + scratch.name() + "/");
    const size_t full_length = fs_bytes(parent).size() + 1 + scratch.name().size();
    if (!scratch.proc().empty() && scratch.proc().size() <= full_length) proc = py::str(scratch.proc() + "/");
    internal->insert(internal->end(), {full, proc ? proc : full});
  }
  py::object entry(const py::object& name) const { return (proc ? proc : full) + name; }
};

// One save of `target`: decides the plan, runs the writer, lands the file.
class Save {
 public:
  explicit Save(const py::object& target) : shown_(target) {
    py::object os_path = tg::global("os").attr("path");
    Landing& l = *landing_.value;
    const std::string target_bytes = fs_bytes(target);
    base_ = os_path.attr("basename")(target);
    struct stat link_status;
    const bool symlink =
        blocking([&] { return ::lstat(target_bytes.c_str(), &link_status) == 0 ? 0 : errno; }) == 0 &&
        S_ISLNK(link_status.st_mode);
    py::object real = symlink ? os_path.attr("realpath")(target) : target;
    l.path = fs_bytes(real);
    folder_ = os_path.attr("dirname")(real);
    if (py::len(folder_) == 0) folder_ = py::str(".");
    l.folder = fs_bytes(folder_);
    l.name = fs_bytes(os_path.attr("basename")(real));
    plan();
  }

  // Runs `write(*this)` (torch_save, safetensors_save), then lands the file.
  template <typename Write>
  void run(Write&& write) {
    try {
      write(*this);
    } catch (py::error_already_set& e) {
      *writer_fd_ = -1;
      const int room = !e.matches(PyExc_Exception) ? 0 : room_ != 0 ? room_ : writer_errno(e);
      if (is_room_error(room)) raise_room_error(room, e);
      rethrow_naming(e, internal_, shown_, base_);
    }
    land();
  }

  // torch.save(obj) through the relay.
  void torch_save(const py::object& obj) {
    if (!kTorchRelayed) return torch_save_itself(obj);
    if (!utf8_encodable(base_)) {
      PyErr_Format(PyExc_ValueError, "torch %S cannot save to a file whose name is not valid UTF-8: %R",
                   tg::global("torch").attr("__version__").ptr(), shown_.ptr());
      throw py::error_already_set();
    }
    Landing& l = *landing_.value;
    const std::string name = fs_bytes(base_);
    py::object path;  // where torch writes: the pipe's path, or a file object on it
    if (l.scratch && blocking([&] { return l.open_pipe(l.scratch.get(), name); }) == 0) {
      path = scratch_path_->entry(base_);
    } else if (l.scratch_beside && temporary_folder()) {
      if (blocking([&] {
            const int error = l.make_scratch(temporary_bytes_, &l.pipe_home);
            return error != 0 ? error : l.open_pipe(l.pipe_home.get(), name);
          }) == 0) {
        path = ScratchPath(*l.pipe_home, temporary_, &internal_).entry(base_);
      }
    }
    if (!path) check(blocking([&] { return l.open_pipe(nullptr, name); }), shown_);
    check(blocking([&] { return l.start_relay(); }), shown_);
    if (!path) {
      *writer_fd_ = l.pipe_keeper.get();
      path = descriptor_writer(writer_fd_, shown_);
    }
    tg::global("torch").attr("save")(obj, path);
    *writer_fd_ = -1;  // a file object passes nothing on from here
    // Torch is done with the pipe: our writer end goes, and the relay ends.
    check(blocking([&] { return l.pipe_keeper.close(), l.relay->finish(); }), shown_);
  }

  // torch.save(obj) where torch 2.x writes the file itself (its file writer
  // seeks for an empty storage: no pipe), or through a file object in memory.
  // A failed write of its file comes out as torch's own error ("unexpected
  // pos") without the errno: the save is then written again into that file,
  // cut to nothing, through a file object that sees the errno (`room_`).
  void torch_save_itself(const py::object& obj) {
    Landing& l = *landing_.value;
    py::object save = tg::global("torch").attr("save");
    if (l.plan == Plan::memory) {
      *writer_fd_ = l.stage_fd();
      save(obj, descriptor_writer(writer_fd_, shown_));
      return;
    }
    if (l.scratch) l.staged = fs_bytes(base_);
    try {
      save(obj, l.scratch ? scratch_path_->entry(base_) : shown_);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_RuntimeError)) throw;
      if (blocking([&] { return l.cut_written(); }) != 0) throw;  // torch made no file
      *writer_fd_ = l.again.get();
      auto failed = std::make_shared<int>(0);
      try {
        save(obj, descriptor_writer(writer_fd_, shown_, failed));
      } catch (py::error_already_set& again) {
        if (!again.matches(PyExc_Exception)) throw;
      }
      room_ = *failed;
      throw;
    }
  }

  // safetensors' save_file(state), or its bytes where no scratch folder
  // holds the new file (save_file makes its file beside the path it is
  // given).
  void safetensors_save(const py::object& state) {
    Landing& l = *landing_.value;
    if (l.scratch) {
      l.staged = fs_bytes(base_);
      tg::global("save_file")(state, scratch_path_->entry(base_));
      return;
    }
    py::bytes data = tg::global("save")(state);
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &bytes, &size) != 0) throw py::error_already_set();
    check(blocking([&] { return write_out(l.stage_fd(), bytes, static_cast<size_t>(size), -1); }), shown_);
  }

 private:
  // Decides the plan: where the new content is made, and how it lands.
  void plan() {
    Landing& l = *landing_.value;
    // What a direct write would refuse is refused here, before anything is
    // written: an existing target is opened for writing now.
    check(blocking([&] { return l.open_target(); }), shown_);
    const bool regular = l.exists && S_ISREG(l.status.st_mode);
    // Only a new file's or a regular file's new content is made beside it.
    if ((!l.exists || regular) && blocking([&] { return l.make_scratch(l.folder, &l.scratch); }) == 0) {
      l.scratch_beside = true;
      l.plan = !l.exists || l.status.st_nlink == 1 ? Plan::rename : Plan::in_place;
      scratch_path_.emplace(*l.scratch, folder_, &internal_);
    } else if (temporary_folder() && blocking([&] { return l.make_scratch(temporary_bytes_, &l.scratch); }) == 0) {
      l.plan = Plan::in_place;
      scratch_path_.emplace(*l.scratch, temporary_, &internal_);
    } else {
      l.plan = l.exists ? Plan::memory : Plan::direct;
    }
    if (l.plan == Plan::memory) {
      check(blocking([&] { return take(&l.content, ::memfd_create("torvelgrad-save", MFD_CLOEXEC)); }), shown_);
    } else if (!l.exists && l.plan != Plan::rename) {
      // A new target that is not renamed into place is made now, as a
      // direct write makes it, and filled (or written directly) below.
      check(blocking([&] { return l.open_to_fill(); }), shown_);
    }
  }

  // Whether the system has a temporary folder (tempfile's), found once.
  bool temporary_folder() {
    if (!temporary_) {
      try {
        temporary_ = py::module_::import("tempfile").attr("gettempdir")();
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        temporary_ = py::none();  // "No usable temporary directory found"
      }
      if (!temporary_.is_none()) temporary_bytes_ = fs_bytes(temporary_);
    }
    return !temporary_.is_none();
  }

  // A writer that ran out of room: OSError(ENOSPC) (EDQUOT, EFBIG) naming
  // the target, raised from the writer's error, whose frames (which may hold
  // the writer and its file) go.
  [[noreturn]] void raise_room_error(int room, py::error_already_set& e) {
    py::object error = e.value();
    for (int depth = 0; error && depth < 100; ++depth) {  // its context too
      PyException_SetTraceback(error.ptr(), Py_None);
      error = py::reinterpret_steal<py::object>(PyException_GetContext(error.ptr()));
    }
    raise_os_error(room, shown_, &e);
  }

  void land() {
    Landing& l = *landing_.value;
    if (l.plan == Plan::direct) {
      check(blocking([&] { return l.target.close(); }), shown_);
    } else {
      check(blocking([&] { return l.open_content(); }), shown_);
      if (l.plan == Plan::rename) check(blocking([&] { return l.rename_into_place(); }), shown_);
      if (l.plan != Plan::rename) {
        if (l.target.get() < 0) check(blocking([&] { return l.open_to_fill(); }), shown_);
        off_t at = 0;
        check(blocking([&] { return l.fill(&at); }), shown_);
      }
    }
    l.landed = true;
  }

  py::object shown_, base_, folder_, temporary_;
  std::string temporary_bytes_;
  std::optional<ScratchPath> scratch_path_;
  std::vector<py::object> internal_;  // what every scratch path starts with
  std::shared_ptr<int> writer_fd_ = std::make_shared<int>(-1);
  int room_ = 0;  // the room error that a second write found
  HeldWithoutGil<Landing> landing_;  // also where the constructor raises
};

}  // namespace

void save_torch_file(const py::object& obj, const py::object& target) {
  Save(target).run([&](Save& save) { save.torch_save(obj); });
}

void save_safetensors_file(const py::object& state, const py::object& target) {
  Save(target).run([&](Save& save) { save.safetensors_save(state); });
}

py::object load_safetensors_file(const py::object& path) {
  py::object load_file = tg::global("load_file");
  if (!PyUnicode_Check(path.ptr())) return load_file(path);
  const std::string bytes = fs_bytes(path);  // a NUL byte: the host's ValueError
  if (utf8_encodable(path)) return load_file(path);
  // safetensors takes only UTF-8 names: the file is read through a
  // descriptor of its own, and an error names the path as given.
  HeldWithoutGil<Fd> fd;
  check(blocking([&] { return take(fd.value.get(), ::open(bytes.c_str(), O_RDONLY | O_CLOEXEC)); }), path);
  const py::object through = py::str("/proc/self/fd/" + std::to_string(fd.value->get()));
  try {
    return load_file(through);
  } catch (py::error_already_set& e) {
    rethrow_naming(e, {through}, path, py::str(""));
  }
}

}  // namespace tg_save
