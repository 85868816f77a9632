// A library that the save-fault tests preload into a probe process
// (LD_PRELOAD) to fail what a save's helper thread needs. Each behaviour is
// off until its variable is set through ctypes:
//
//   relay_poll_errno   poll on any thread but the main one fails with this
//                      errno, the first time after waiting
//                      relay_poll_delay_ms (while the main thread goes on);
//                      relay_polls_failed counts the calls so failed.
//   refuse_threads     pthread_create fails with this error number (EAGAIN,
//                      as at a process's thread limit); threads_refused
//                      counts the calls so failed.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
long relay_poll_errno = 0;
long relay_poll_delay_ms = 0;
long relay_polls_failed = 0;
long refuse_threads = 0;
long threads_refused = 0;
}

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Each replacement is defined under a name of its own and given the system's
// name as its symbol, so that the system headers' declarations do not clash.
extern "C" int shim_poll(pollfd* fds, nfds_t count, int timeout) __asm__("poll");
extern "C" int shim_poll(pollfd* fds, nfds_t count, int timeout) {
  static auto next = real<int (*)(pollfd*, nfds_t, int)>("poll");
  if (relay_poll_errno != 0 && gettid() != getpid()) {
    if (__atomic_fetch_add(&relay_polls_failed, 1, __ATOMIC_SEQ_CST) == 0) {
      const timespec pause{relay_poll_delay_ms / 1000, (relay_poll_delay_ms % 1000) * 1000000};
      nanosleep(&pause, nullptr);
    }
    errno = static_cast<int>(relay_poll_errno);
    return -1;
  }
  return next(fds, count, timeout);
}

extern "C" int shim_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                                   void* arg) __asm__("pthread_create");
extern "C" int shim_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                                   void* arg) {
  static auto next = real<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  if (refuse_threads != 0) {
    __atomic_add_fetch(&threads_refused, 1, __ATOMIC_SEQ_CST);
    return static_cast<int>(refuse_threads);
  }
  return next(thread, attr, start, arg);
}
