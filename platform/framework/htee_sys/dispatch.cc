// The system calls forward to the backend in use.
#include <atomic>
#include <cstdlib>

#include "fwk/backend.h"
#include "fwk/clock.h"
#include "host.h"

namespace fwk {

namespace {
// It is constant-initialized to null, so a system call made while other files' static objects are
// still being constructed already finds a valid value here.
std::atomic<Backend *> g_backend{nullptr};
}

// The acquire load pairs with the release store in set_backend: a thread that sees the new pointer
// also sees the object it points to fully set up. host_backend() is called only on null, so an
// installed backend keeps it from being created here.
Backend *backend() {
  Backend *b = g_backend.load(std::memory_order_acquire);
  return b ? b : host_backend();
}

// Null goes back to the host backend. Nothing is deleted, and a call already running keeps the old
// backend, which must outlive it.
void set_backend(Backend *b) { g_backend.store(b, std::memory_order_release); }

int port_create(const char *n, uint32_t num, uint32_t size, uint32_t flags) {
  return backend()->port_create(n, num, size, flags);
}
int connect(const char *n, uint32_t flags) { return backend()->connect(n, flags); }
int accept(int port, uuid_t *peer) { return backend()->accept(port, peer); }
int close(int h) { return backend()->close(h); }
int set_cookie(int h, void *c) { return backend()->set_cookie(h, c); }
int wait(int h, uevent *ev, uint32_t ms) { return backend()->wait(h, ev, ms); }
int wait_any(uevent *ev, uint32_t ms) { return backend()->wait_any(ev, ms); }
int get_msg(int ch, ipc_msg_info *info) { return backend()->get_msg(ch, info); }
int read_msg(int ch, uint32_t id, uint32_t off, const iovec *iov, uint32_t n) {
  return backend()->read_msg(ch, id, off, iov, n);
}
int put_msg(int ch, uint32_t id) { return backend()->put_msg(ch, id); }
int send_msg(int ch, const iovec *iov, uint32_t n) { return backend()->send_msg(ch, iov, n); }
int user_thread_create(uint64_t *t, thread_entry e, void *arg, uint32_t option) {
  return backend()->user_thread_create(t, e, arg, option);
}
int user_thread_resume(uint64_t *t) { return backend()->user_thread_resume(t); }
int user_thread_join(uint64_t *t, uint32_t ms) { return backend()->user_thread_join(t, ms); }
int nanosleep(uint32_t c, uint32_t f, uint64_t ns) { return backend()->nanosleep(c, f, ns); }
int gettime(uint32_t c, uint32_t f, int64_t *ns) { return backend()->gettime(c, f, ns); }
uint64_t counter() { return backend()->counter(); }
// This does not ask the backend, so an installed backend's counter() has to tick at this rate.
uint64_t counter_freq() { return clock::Counter_freq; }
int prepare_dma(void *b, uint32_t s, uint32_t f, dma_pmem *e) { return backend()->prepare_dma(b, s, f, e); }
int finish_dma(void *b, uint32_t s, uint32_t f) { return backend()->finish_dma(b, s, f); }
int request_irq(uint32_t i, uint32_t f) { return backend()->request_irq(i, f); }
int release_irq(uint32_t i) { return backend()->release_irq(i); }
int wait_irq(uint32_t ms) { return backend()->wait_irq(ms); }
int ioctl(uint32_t family, uint32_t op, void *rec) { return backend()->ioctl(family, op, rec); }
void log_line(const char *t, size_t n) { backend()->log_line(t, n); }

// abort() ends the program if a backend's panic returns.
void panic(const char *why) {
  backend()->panic(why);
  std::abort();
}

// The std:: is needed below: a plain exit would call this function again.
void exit(int status) {
  backend()->exit(status);
  std::exit(status);
}

}  // namespace fwk
