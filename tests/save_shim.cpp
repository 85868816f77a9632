// A library that the save tests preload into a probe process (LD_PRELOAD)
// to give its system calls the behaviour of other file systems and
// failures. Each behaviour is off until its variable is set, from the
// environment at start (SHIM_LOCKS, ...) or through ctypes:
//
//   shim_locks       1: an exclusive flock on a descriptor not open for
//                    writing fails with EBADF, as on NFS (flock(2), "NFS
//                    details"); 2: every flock fails with ENOLCK.
//   shim_fail_fds    1: once a folder named ".tg..." has been made, every
//                    call that makes a descriptor fails with EMFILE (no
//                    descriptor to spare); it then reads 2.
//   shim_kill_ino    with shim_kill_dev and shim_kill_after: the process
//                    kills itself (SIGKILL) right after its
//                    shim_kill_after-th pwrite into that inode returns.
//   shim_watch       1: calls made from the tg_nettools module while the
//                    calling thread holds the GIL are written to
//                    shim_held_log, every call from it to shim_seen_log;
//                    fsync, fdatasync, rename*, unlink*, rmdir, mkdir*
//                    and flock from it first sleep shim_slow_ms.
//   shim_refuse_setflags  1: FS_IOC_SETFLAGS fails with EPERM.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
long shim_locks = 0;
long shim_fail_fds = 0;
long shim_kill_dev = 0;
long shim_kill_ino = 0;
long shim_kill_after = 0;
long shim_watch = 0;
long shim_slow_ms = 0;
long shim_refuse_setflags = 0;
char shim_held_log[16384];
char shim_seen_log[65536];
}

namespace {

long kill_count = 0;

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void start() {
  if (const char* value = getenv("SHIM_LOCKS")) shim_locks = atol(value);
}

void append(char* log, size_t size, const char* name) {
  const size_t used = strlen(log);
  if (used + strlen(name) + 2 < size) {
    strcat(log, name);
    strcat(log, " ");
  }
}

bool from_module(void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr && strstr(info.dli_fname, "tg_nettools") != nullptr;
}

bool gil_held() {
  static auto check = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "PyGILState_Check"));
  return check != nullptr && check() != 0;
}

void note(const char* name, void* caller, bool slow) {
  if (shim_watch == 0 || !from_module(caller)) return;
  append(shim_seen_log, sizeof shim_seen_log, name);
  if (gil_held()) append(shim_held_log, sizeof shim_held_log, name);
  if (slow && shim_slow_ms > 0) {
    timespec pause{shim_slow_ms / 1000, (shim_slow_ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
  }
}

bool no_descriptors() {
  if (shim_fail_fds != 2) return false;
  errno = EMFILE;
  return true;
}

void made_folder(const char* path, int result) {
  if (result != 0 || shim_fail_fds != 1) return;
  const char* name = strrchr(path, '/');
  name = name != nullptr ? name + 1 : path;
  if (strncmp(name, ".tg", 3) == 0) shim_fail_fds = 2;
}

void counted_write(int fd) {
  if (shim_kill_after <= 0) return;
  struct stat status;
  if (real<int (*)(int, struct stat*)>("fstat")(fd, &status) != 0) return;
  if (static_cast<long>(status.st_ino) != shim_kill_ino || static_cast<long>(status.st_dev) != shim_kill_dev) return;
  if (++kill_count >= shim_kill_after) kill(getpid(), SIGKILL);
}

}  // namespace

#define CALLER __builtin_return_address(0)

// Calls that are only watched.
// Each replacement is defined under a name of its own and given the
// system's name as its symbol, so that the system headers' declarations
// (with their noexcept and attribute lists) do not clash with it.
#define DEFINE(ret, name, params) \
  extern "C" ret shim_##name params __asm__(#name); \
  extern "C" ret shim_##name params

#define WATCH(slow, ret, name, params, args)                       \
  DEFINE(ret, name, params) {                                      \
    static auto next = real<ret(*) params>(#name);                 \
    note(#name, CALLER, slow);                                     \
    return next args;                                              \
  }

WATCH(false, int, close, (int fd), (fd))
WATCH(true, int, rmdir, (const char* p), (p))
WATCH(true, int, unlink, (const char* p), (p))
WATCH(true, int, unlinkat, (int d, const char* p, int f), (d, p, f))
WATCH(true, int, rename, (const char* a, const char* b), (a, b))
WATCH(true, int, renameat, (int d, const char* a, int e, const char* b), (d, a, e, b))
WATCH(true, int, renameat2, (int d, const char* a, int e, const char* b, unsigned f), (d, a, e, b, f))
WATCH(true, int, fsync, (int fd), (fd))
WATCH(true, int, fdatasync, (int fd), (fd))
WATCH(false, int, fallocate, (int fd, int m, off_t o, off_t l), (fd, m, o, l))
WATCH(false, int, fallocate64, (int fd, int m, off_t o, off_t l), (fd, m, o, l))
WATCH(false, int, ftruncate, (int fd, off_t l), (fd, l))
WATCH(false, int, ftruncate64, (int fd, off_t l), (fd, l))
WATCH(false, int, fchown, (int fd, uid_t u, gid_t g), (fd, u, g))
WATCH(false, int, fchmod, (int fd, mode_t m), (fd, m))
WATCH(false, int, fsetxattr, (int fd, const char* n, const void* v, size_t s, int f), (fd, n, v, s, f))
WATCH(false, ssize_t, fgetxattr, (int fd, const char* n, void* v, size_t s), (fd, n, v, s))
WATCH(false, ssize_t, flistxattr, (int fd, char* l, size_t s), (fd, l, s))
WATCH(false, int, fremovexattr, (int fd, const char* n), (fd, n))
WATCH(false, ssize_t, pread, (int fd, void* b, size_t n, off_t o), (fd, b, n, o))
WATCH(false, ssize_t, pread64, (int fd, void* b, size_t n, off_t o), (fd, b, n, o))
WATCH(false, ssize_t, read, (int fd, void* b, size_t n), (fd, b, n))
WATCH(false, ssize_t, write, (int fd, const void* b, size_t n), (fd, b, n))
WATCH(false, int, fstat, (int fd, struct stat* s), (fd, s))
WATCH(false, int, fstat64, (int fd, struct stat* s), (fd, s))
WATCH(false, int, stat, (const char* p, struct stat* s), (p, s))
WATCH(false, int, stat64, (const char* p, struct stat* s), (p, s))
WATCH(false, int, lstat, (const char* p, struct stat* s), (p, s))
WATCH(false, int, lstat64, (const char* p, struct stat* s), (p, s))
WATCH(false, int, fstatat, (int d, const char* p, struct stat* s, int f), (d, p, s, f))
WATCH(false, int, fstatat64, (int d, const char* p, struct stat* s, int f), (d, p, s, f))
WATCH(false, DIR*, fdopendir, (int fd), (fd))
WATCH(false, struct dirent*, readdir, (DIR * d), (d))
WATCH(false, struct dirent64*, readdir64, (DIR * d), (d))
WATCH(false, int, closedir, (DIR * d), (d))
WATCH(false, int, mkfifoat, (int d, const char* p, mode_t m), (d, p, m))
WATCH(false, int, symlinkat, (const char* t, int d, const char* p), (t, d, p))
WATCH(false, ssize_t, readlink, (const char* p, char* b, size_t s), (p, b, s))
WATCH(false, int, access, (const char* p, int m), (p, m))

// Writes that may end the process.
#define KILLING_WRITE(name)                                                    \
  DEFINE(ssize_t, name, (int fd, const void* b, size_t n, off_t o)) {         \
    static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>(#name); \
    note(#name, CALLER, false);                                                \
    const ssize_t result = next(fd, b, n, o);                                  \
    counted_write(fd);                                                         \
    return result;                                                             \
  }
KILLING_WRITE(pwrite)
KILLING_WRITE(pwrite64)

// Folders, which may start the shortage of descriptors.
DEFINE(int, mkdir, (const char* p, mode_t m)) {
  static auto next = real<int (*)(const char*, mode_t)>("mkdir");
  note("mkdir", CALLER, true);
  const int result = next(p, m);
  made_folder(p, result);
  return result;
}

DEFINE(int, mkdirat, (int d, const char* p, mode_t m)) {
  static auto next = real<int (*)(int, const char*, mode_t)>("mkdirat");
  note("mkdirat", CALLER, true);
  const int result = next(d, p, m);
  made_folder(p, result);
  return result;
}

// Calls that open files: `params` end in the flags `f`, `args` are the
// arguments before them.
#define OPEN(name, params, args)                                              \
  DEFINE(int, name, params) {                                                 \
    static auto next = real<int (*) params>(#name);                           \
    va_list rest;                                                             \
    va_start(rest, f);                                                        \
    const mode_t m = (f & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0; \
    va_end(rest);                                                             \
    note(#name, CALLER, false);                                               \
    if (no_descriptors()) return -1;                                          \
    return next args;                                                         \
  }
OPEN(open, (const char* p, int f, ...), (p, f, m))
OPEN(open64, (const char* p, int f, ...), (p, f, m))
OPEN(openat, (int d, const char* p, int f, ...), (d, p, f, m))
OPEN(openat64, (int d, const char* p, int f, ...), (d, p, f, m))

// Other calls that make descriptors.
DEFINE(int, memfd_create, (const char* name, unsigned flags)) {
  static auto next = real<int (*)(const char*, unsigned)>("memfd_create");
  note("memfd_create", CALLER, false);
  if (no_descriptors()) return -1;
  return next(name, flags);
}

DEFINE(int, pipe2, (int ends[2], int flags)) {
  static auto next = real<int (*)(int*, int)>("pipe2");
  note("pipe2", CALLER, false);
  if (no_descriptors()) return -1;
  return next(ends, flags);
}

DEFINE(int, eventfd, (unsigned value, int flags)) {
  static auto next = real<int (*)(unsigned, int)>("eventfd");
  if (no_descriptors()) return -1;
  return next(value, flags);
}

DEFINE(int, dup, (int fd)) {
  static auto next = real<int (*)(int)>("dup");
  if (no_descriptors()) return -1;
  return next(fd);
}

DEFINE(int, fcntl, (int fd, int cmd, ...)) {
  static auto next = real<int (*)(int, int, ...)>("fcntl");
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && no_descriptors()) return -1;
  return next(fd, cmd, arg);
}

DEFINE(int, ioctl, (int fd, unsigned long request, ...)) {
  static auto next = real<int (*)(int, unsigned long, ...)>("ioctl");
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  note("ioctl", CALLER, false);
  if (request == FS_IOC_SETFLAGS && shim_refuse_setflags != 0) {
    errno = EPERM;
    return -1;
  }
  return next(fd, request, arg);
}

DEFINE(int, flock, (int fd, int operation)) {
  static auto next = real<int (*)(int, int)>("flock");
  note("flock", CALLER, true);
  if (shim_locks == 2) {
    errno = ENOLCK;
    return -1;
  }
  if (shim_locks == 1 && (operation & LOCK_EX)) {
    static auto get_flags = real<int (*)(int, int, ...)>("fcntl");
    const int flags = get_flags(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      return -1;
    }
  }
  return next(fd, operation);
}
