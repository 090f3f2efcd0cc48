// System calls of a program started by the framework kernel.
//
// (1) Boot: the kernel leaves the program a boot connection (Boot_env). Every
//     thread asks on it, once, for a connection of its own (New_conn), so a
//     call that blocks in the kernel blocks only its thread.
// (2) Ports and channels live in this process: a port is the socket on which
//     the kernel hands over channel ends; a channel's messages go straight to
//     the peer (chan.h). wait and wait_any are epoll over these descriptors.
// (3) Everything else is one request on the thread's connection; the kernel's
//     Map and Unmap instructions in the reply are carried out before the
//     call returns.
#include "host.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../common/chan.h"
#include "../common/ioctl_shapes.h"
#include "../common/rpc.h"
#include "fwk/abi.h"
#include "fwk/clock.h"
#include "secio.h"

namespace fwk {

namespace detail {
// Claims the window's address range with inaccessible pages, so that no other mapping lands there
// before apply_maps puts the kernel's mappings in. Both the program heap and boot() call it, in
// either order.
void reserve_window() {
  static std::atomic<int> state{0};
  int expect = 0;
  // Only the caller that moves state from 0 to 1 maps. A second attempt would fail, because
  // MAP_FIXED_NOREPLACE refuses a range that is already taken.
  if (!state.compare_exchange_strong(expect, 1)) return;
  // Through the system call: the program heap reserves the window before
  // the sanitizer's runtime (which intercepts mmap) has started.
  long p = syscall(SYS_mmap, wire::Window_lo, wire::Window_hi - wire::Window_lo, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  // Comparing with the wanted address catches an error return and also a system that ignores
  // MAP_FIXED_NOREPLACE and maps elsewhere. The failure is reported and the program goes on.
  if (p != long(wire::Window_lo)) {
    static const char msg[] = "htee_sys: cannot reserve the kernel's mapping window\n";
    syscall(SYS_write, 2, msg, sizeof msg - 1);
  }
}
}  // namespace detail

namespace {

// Reports a failure that should not happen, with the process and thread.
void report(const char *what) {
  fprintf(stderr, "htee_sys[%d/%lu]: %s\n", getpid(), (unsigned long)pthread_self(), what);
}

// --- (1) boot and connections ---------------------------------------------------------

struct Boot {
  std::mutex mu;  // guards boot requests (New_conn)
  // Stays -1 when the program was not started by the kernel; conn() then fails and kernel calls
  // return Err::Kernel_gone.
  int fd = -1;
  bool done = false;
  // 0 leaves the default thread stack size as it is.
  uint64_t stack_min = 0;
};

// Reads the environment on the first call only. The object is never deleted, so threads still
// running while the process exits can use it. The lock is dropped on return, which lets conn()
// take the same mutex afterwards.
Boot &boot() {
  static Boot *b = new Boot;
  std::lock_guard l(b->mu);
  if (!b->done) {
    b->done = true;
    clock::adopt_env();
    detail::reserve_window();
    if (const char *e = getenv(wire::Boot_env)) b->fd = atoi(e);
    // Base 0 accepts decimal as well as 0x numbers.
    if (const char *e = getenv(wire::Stack_env)) b->stack_min = strtoull(e, nullptr, 0);
  }
  return *b;
}

thread_local Fd t_conn;

// Returns this thread's connection, asking for one on the first call. A failure leaves t_conn
// empty, so the thread's next kernel call tries again.
int conn() {
  if (t_conn.ok()) return t_conn.get();
  Boot &b = boot();
  // All threads share the boot socket; the lock keeps one thread's request and its reply together.
  std::lock_guard l(b.mu);
  if (b.fd < 0) return -1;
  rpc::Reply rep;
  wire::Req req{};
  req.call = uint32_t(wire::Call::New_conn);
  if (!rpc::call(b.fd, req, nullptr, 0, &rep) || rep.result != 0 || rep.fds.empty()) return -1;
  t_conn = std::move(rep.fds[0]);
  return t_conn.get();
}

// Unmaps go first, so an address that one reply both releases and maps again ends up mapped.
void apply_maps(rpc::Reply &rep) {
  for (const wire::Unmap &u : rep.unmaps) {
    // The range is overlaid with inaccessible pages instead of being unmapped, so it stays
    // reserved and an unrelated mmap cannot take it.
    void *p = ::mmap(reinterpret_cast<void *>(u.va), u.len, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) report("cannot take back a mapping");
  }
  for (const wire::Map &m : rep.maps) {
    // A map entry whose descriptor index lies past those received is skipped.
    if (m.fd >= rep.map_fds.size()) continue;
    // MAP_FIXED replaces the reservation at this address. The mapping outlives its descriptor, so
    // the reply can be dropped afterwards.
    void *p = ::mmap(reinterpret_cast<void *>(m.va), m.len, int(m.prot), MAP_SHARED | MAP_FIXED,
                     rep.map_fds[m.fd].get(), off_t(m.offset));
    if (p == MAP_FAILED) report("cannot map what the kernel mapped");
  }
}

// One kernel call on this thread's connection; Err::Kernel_gone when the
// kernel cannot be reached.
bool kcall(wire::Call call, wire::Req req, const void *payload, size_t len, rpc::Reply *rep) {
  int c = conn();
  req.call = uint32_t(call);
  // False means only that the exchange itself failed. An error from the kernel still returns true,
  // so callers must look at rep->result too.
  if (c < 0 || !rpc::call(c, req, payload, len, rep)) return false;
  apply_maps(*rep);
  return true;
}

// For calls whose whole answer is one number; a lost kernel and a kernel error both come back as
// that number.
int64_t simple(wire::Call call, wire::Req req, const void *payload = nullptr, size_t len = 0) {
  rpc::Reply rep;
  if (!kcall(call, req, payload, len, &rep)) return Err::Kernel_gone;
  return rep.result;
}

// --- (2) handles ----------------------------------------------------------------------

struct Handle {
  // The kind decides which fields below are in use. It has no default and must be set before fd()
  // is called, which add() does.
  enum Kind { Port_h, Chan_h } kind;
  Fd port_fd;                      // Port_h
  uint64_t port_id = 0;            // the kernel's name for the port
  std::unique_ptr<Chan_end> chan;  // Chan_h
  void *cookie = nullptr;
  int fd() const { return kind == Port_h ? port_fd.get() : chan->fd(); }
};

// Created by user_thread_create and handed to the trampoline, it is deleted only after a
// successful join, when the thread can no longer touch it.
struct Thread_rec {
  pthread_t th;
  thread_entry entry;
  void *arg;
  uint64_t handle;
  // True while a join is in progress, which keeps a second caller from joining the same thread.
  bool joined = false;
};

class Host final : public Backend {
 public:
  Host() {
    clock::adopt_env();
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) report("no epoll");
  }

  // --- ports and channels ---
  int port_create(const char *name, uint32_t num, uint32_t size, uint32_t flags) override {
    if (!name) return Err::Invalid_args;
    size_t n = strnlen(name, Max_port_name);
    // Reaching the limit means no terminator was found in time, so the longest accepted name has
    // Max_port_name - 1 characters. The name travels by length, without its zero.
    if (n == 0 || n >= Max_port_name) return Err::Invalid_args;
    wire::Req req{};
    req.a = num;
    req.b = size;
    req.c = flags;
    rpc::Reply rep;
    if (!kcall(wire::Call::Port_create, req, name, n, &rep)) return Err::Kernel_gone;
    if (rep.result < 0) return int(rep.result);
    // Success needs both parts: the result is the port's id for the later Port_close, and the
    // descriptor is the socket on which accept receives channel ends.
    if (rep.fds.empty()) return Err::Generic;
    auto h = std::make_unique<Handle>();
    h->kind = Handle::Port_h;
    h->port_fd = std::move(rep.fds[0]);
    h->port_id = uint64_t(rep.result);
    return add(std::move(h));
  }

  int connect(const char *name, uint32_t flags) override {
    if (!name) return Err::Invalid_args;
    size_t n = strnlen(name, Max_port_name);
    if (n == 0 || n >= Max_port_name) return Err::Invalid_args;
    wire::Req req{};
    req.c = flags;
    rpc::Reply rep;
    if (!kcall(wire::Call::Connect, req, name, n, &rep)) return Err::Kernel_gone;
    if (rep.result < 0) return int(rep.result);
    if (rep.fds.empty()) return Err::Generic;
    auto h = std::make_unique<Handle>();
    h->kind = Handle::Chan_h;
    h->chan = std::make_unique<Chan_end>(std::move(rep.fds[0]), false);
    // The handle must be in the table before the wait below, since wait finds it by number.
    int hd = add(std::move(h));
    // A synchronous connect waits for the port's owner to accept.
    if (hd >= 0 && !(flags & Conn::Async)) {
      uevent ev{};
      int r = wait(hd, &ev, Infinite);
      // An event without Ready, such as a hang-up, means the port's owner did not take the
      // connection. The handle is closed so its slot is not left occupied.
      if (r < 0 || !(ev.event & Ev::Ready)) {
        close(hd);
        return r < 0 ? r : Err::Channel_closed;
      }
    }
    return hd;
  }

  // Does not block: with no connection pending it returns Err::No_msg, and the program waits on
  // the port handle instead.
  int accept(int port, uuid_t *peer) override {
    Handle *h = get(port);
    if (!h || h->kind != Handle::Port_h) return Err::Bad_handle;
    wire::Port_msg m{};
    std::vector<Fd> fds;
    ssize_t n = recv_with_fds(h->port_fd.get(), &m, sizeof m, &fds, 1, MSG_DONTWAIT);
    if (n == -EAGAIN || n == -EWOULDBLOCK) return Err::No_msg;
    if (n != ssize_t(sizeof m) || fds.empty()) return Err::Generic;
    auto c = std::make_unique<Handle>();
    c->kind = Handle::Chan_h;
    c->chan = std::make_unique<Chan_end>(std::move(fds[0]), true);
    // Tells the connecting side that it was accepted, which is what a synchronous connect is
    // waiting for.
    c->chan->send_ready();
    if (peer) *peer = m.peer;
    return add(std::move(c));
  }

  int close(int hd) override {
    // Declared outside the locked block, so the Port_close request and the handle's destruction
    // happen after mu_ is released and do not hold up other threads.
    std::unique_ptr<Handle> h;
    {
      std::lock_guard l(mu_);
      if (hd < 1 || size_t(hd) > table_.size() || !table_[size_t(hd) - 1]) return Err::Bad_handle;
      // The move leaves the slot null for add() to reuse, and makes a second close of the same
      // number return Err::Bad_handle. The descriptor leaves the epoll set while it is still open.
      h = std::move(table_[size_t(hd) - 1]);
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, h->fd(), nullptr);
    }
    if (h->kind == Handle::Port_h) {
      wire::Req req{};
      req.x = h->port_id;
      simple(wire::Call::Port_close, req);
    }
    return 0;
  }

  int set_cookie(int hd, void *cookie) override {
    std::lock_guard l(mu_);
    Handle *h = get_locked(hd);
    if (!h) return Err::Bad_handle;
    h->cookie = cookie;
    return 0;
  }

  // Each round checks the handle's events, then the deadline, then sleeps in poll. With ms of 0
  // the events are therefore checked once before Err::Timed_out.
  int wait(int hd, uevent *ev, uint32_t ms) override {
    uint64_t deadline = ms == Infinite ? 0 : clock::now_ns() + uint64_t(ms) * 1000000ull;
    for (;;) {
      int fd;
      {
        std::lock_guard l(mu_);
        Handle *h = get_locked(hd);
        if (!h) return Err::Bad_handle;
        // Checked before polling because a channel may hold messages already taken off its socket,
        // for which poll would not wake.
        uint32_t e = events(h, true);
        if (e) {
          *ev = {uint32_t(hd), e, h->cookie};
          return 0;
        }
        // The descriptor is copied so that poll runs without mu_ and other threads can use their
        // handles meanwhile.
        fd = h->fd();
      }
      int tmo = -1;
      if (ms != Infinite) {
        uint64_t now = clock::now_ns();
        if (now >= deadline) return Err::Timed_out;
        // Rounds up to whole milliseconds: 1 ns left gives 1 and 1500000 ns gives 2. Rounding down
        // would turn the last fraction into 0 and make the loop spin.
        tmo = clock::real_ms(uint32_t((deadline - now + 999999) / 1000000));
      }
      {
        std::lock_guard l(mu_);
        flush_all_locked();
      }
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      int r = ::poll(&p, 1, tmo);
      // poll only wakes the loop; the event itself is worked out at the top. After a signal the
      // loop sleeps again for what is left until the fixed deadline.
      if (r < 0 && errno != EINTR) return Err::Generic;
    }
  }

  int wait_any(uevent *ev, uint32_t ms) override {
    uint64_t deadline = ms == Infinite ? 0 : clock::now_ns() + uint64_t(ms) * 1000000ull;
    for (;;) {
      {
        std::lock_guard l(mu_);
        // Local state first (messages already taken off the socket, edges).
        size_t n = table_.size();
        // Starts after the handle served last, so a busy channel cannot starve the others. With
        // four slots and rr_ at 2 the order is 2, 3, 0, 1; an event in slot 3 sets rr_ to 4, which
        // wraps to 0. An empty table skips the loop and so the division by zero.
        for (size_t k = 0; k < n; ++k) {
          size_t i = (rr_ + k) % n;
          Handle *h = table_[i].get();
          if (!h) continue;
          // Ports are left to epoll below; only channels keep state of their own in this process.
          uint32_t e = h->kind == Handle::Chan_h ? h->chan->events(true, false) : 0;
          if (e) {
            rr_ = i + 1;
            *ev = {uint32_t(i + 1), e, h->cookie};
            return 0;
          }
        }
      }
      int tmo = -1;
      if (ms != Infinite) {
        uint64_t now = clock::now_ns();
        if (now >= deadline) return Err::Timed_out;
        tmo = clock::real_ms(uint32_t((deadline - now + 999999) / 1000000));
      }
      {
        std::lock_guard l(mu_);
        flush_all_locked();
      }
      // The descriptors are registered level-triggered, so those beyond the 16, or left over when
      // the first event is returned, are reported again by the next epoll_wait.
      epoll_event evs[16];
      int r = ::epoll_wait(ep_, evs, 16, tmo);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Err::Generic;
      }
      std::lock_guard l(mu_);
      for (int k = 0; k < r; ++k) {
        int hd = int(evs[k].data.u32);
        Handle *h = get_locked(hd);
        // The handle may have been closed by another thread between epoll_wait and taking the
        // lock.
        if (!h) continue;
        uint32_t e = events(h, true);
        if (e) {
          *ev = {uint32_t(hd), e, h->cookie};
          return 0;
        }
      }
    }
  }

  int get_msg(int ch, ipc_msg_info *info) override {
    // chan() gives null for a port as well as for a bad number, so the message calls answer
    // Err::Bad_handle for both. The channel's own work runs without mu_.
    Chan_end *c = chan(ch);
    return c ? c->get(info) : Err::Bad_handle;
  }
  int read_msg(int ch, uint32_t id, uint32_t off, const iovec *iov, uint32_t n) override {
    Chan_end *c = chan(ch);
    return c ? c->read(id, off, iov, n) : Err::Bad_handle;
  }
  int put_msg(int ch, uint32_t id) override {
    Chan_end *c = chan(ch);
    return c ? c->put(id) : Err::Bad_handle;
  }
  int send_msg(int ch, const iovec *iov, uint32_t n) override {
    Chan_end *c = chan(ch);
    return c ? c->send(iov, n) : Err::Bad_handle;
  }

  // --- threads ---
  int user_thread_create(uint64_t *t, thread_entry entry, void *arg, uint32_t option) override {
    if (!t || !entry) return Err::Invalid_args;
    wire::Req req{};
    req.c = option;
    rpc::Reply rep;
    if (!kcall(wire::Call::Thread_create, req, nullptr, 0, &rep)) return Err::Kernel_gone;
    if (rep.result < 0) return int(rep.result);
    // The record exists before the thread does, because the trampoline reads the handle, entry and
    // argument from it.
    auto *rec = new Thread_rec{{}, entry, arg, uint64_t(rep.result)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    uint64_t stack_min = boot().stack_min;
    size_t cur = 0;
    pthread_attr_getstacksize(&attr, &cur);
    // The minimum only ever raises the size: a default of 8 MiB stays when the minimum is 1 MiB.
    if (stack_min > cur) pthread_attr_setstacksize(&attr, size_t(stack_min));
    int e = pthread_create(&rec->th, &attr, trampoline, rec);
    pthread_attr_destroy(&attr);
    // The kernel already counts this thread, so it is told that the thread has ended. The
    // trampoline never ran, so the record can be deleted here.
    if (e != 0) {
      wire::Req x{};
      x.x = rec->handle;
      simple(wire::Call::Thread_exit, x);
      delete rec;
      return Err::No_memory;
    }
    {
      // Adding the record after the thread has started is fine: the trampoline works from its own
      // pointer, and the caller can join only once it has the handle.
      std::lock_guard l(mu_);
      threads_[rec->handle] = rec;
    }
    *t = rec->handle;
    return 0;
  }

  // The thread itself is blocked in its Thread_started request, which the kernel answers after
  // this call.
  int user_thread_resume(uint64_t *t) override {
    if (!t) return Err::Invalid_args;
    wire::Req req{};
    req.x = *t;
    return int(simple(wire::Call::Thread_resume, req));
  }

  int user_thread_join(uint64_t *t, uint32_t ms) override {
    if (!t) return Err::Invalid_args;
    Thread_rec *rec;
    {
      std::lock_guard l(mu_);
      auto it = threads_.find(*t);
      if (it == threads_.end() || it->second->joined) return Err::Not_found;
      rec = it->second;
      // Claimed under the lock, then waited for without it, since the thread being joined may
      // itself need mu_ to finish.
      rec->joined = true;
    }
    int e;
    if (ms == Infinite) {
      e = pthread_join(rec->th, nullptr);
    } else {
      timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      int64_t add = clock::real_ms(ms);
      ts.tv_sec += add / 1000;
      // pthread_timedjoin_np takes an absolute time. Adding 2500 ms to a clock at .7 s gives 2 s
      // and 1200000000 ns, which the carry below turns into 3 s and 200000000 ns.
      ts.tv_nsec += (add % 1000) * 1000000;
      if (ts.tv_nsec >= 1000000000) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000;
      }
      e = pthread_timedjoin_np(rec->th, nullptr, &ts);
    }
    std::lock_guard l(mu_);
    if (e != 0) {
      // Gives up the claim, so that the thread can be joined again after a timeout.
      rec->joined = false;
      return e == ETIMEDOUT ? Err::Timed_out : Err::Generic;
    }
    threads_.erase(*t);
    delete rec;
    return 0;
  }

  // --- time ---
  int nanosleep(uint32_t, uint32_t, uint64_t ns) override {
    clock::sleep_ns(ns);
    return 0;
  }
  int gettime(uint32_t, uint32_t, int64_t *ns) override {
    if (!ns) return Err::Invalid_args;
    *ns = int64_t(clock::now_ns());
    return 0;
  }
  uint64_t counter() override { return clock::counter(); }

  // --- DMA and interrupts ---
  int prepare_dma(void *buf, uint32_t size, uint32_t flags, dma_pmem *entries) override {
    if (!entries) return Err::Invalid_args;
    wire::Req req{};
    req.x = reinterpret_cast<uintptr_t>(buf);
    req.a = size;
    req.b = flags;
    rpc::Reply rep;
    if (!kcall(wire::Call::Prepare_dma, req, nullptr, 0, &rep)) return Err::Kernel_gone;
    if (rep.result < 0) return int(rep.result);
    size_t n = rep.data.size() / sizeof(dma_pmem);
    // The kernel states the count in the result and sends the entries as data; both must agree
    // before anything is copied. The caller's array must have room for them all.
    if (n != size_t(rep.result)) return Err::Generic;
    if (n) memcpy(entries, rep.data.data(), n * sizeof(dma_pmem));
    return int(n);
  }
  int finish_dma(void *buf, uint32_t size, uint32_t flags) override {
    wire::Req req{};
    req.x = reinterpret_cast<uintptr_t>(buf);
    req.a = size;
    req.b = flags;
    return int(simple(wire::Call::Finish_dma, req));
  }
  int request_irq(uint32_t irq, uint32_t flags) override {
    wire::Req req{};
    req.a = irq;
    req.b = flags;
    return int(simple(wire::Call::Request_irq, req));
  }
  int release_irq(uint32_t irq) override {
    wire::Req req{};
    req.a = irq;
    return int(simple(wire::Call::Release_irq, req));
  }
  int wait_irq(uint32_t ms) override {
    wire::Req req{};
    req.a = ms;
    return int(simple(wire::Call::Wait_irq, req));
  }

  int ioctl(uint32_t family, uint32_t op, void *record) override;
  int kernel_ioctl(uint32_t family, uint32_t op, void *record);

  void panic(const char *why) override {
    const char *w = why ? why : "";
    char line[512];
    int n = snprintf(line, sizeof line, "panic: %s", w);
    log_line(line, size_t(n < 0 ? 0 : n));
    wire::Req req{};
    // The kernel gets at most 400 bytes of the reason, and its answer is ignored because the
    // process ends either way, without exit handlers.
    simple(wire::Call::Panic, req, w, strnlen(w, 400));
    ::_exit(0x70);
  }

  void exit(int status) override {
    fflush(nullptr);
    // Unlike panic, this runs exit handlers and static destructors.
    std::exit(status);
  }

  void log_line(const char *text, size_t len) override {
    if (!text) return;
    std::string s(text, len);
    if (s.empty() || s.back() != '\n') s += '\n';
    size_t off = 0;
    while (off < s.size()) {
      // A write may take only part of the text, so the loop carries on from off. An interrupted
      // write is repeated; on other errors the rest of the line is dropped, as the caller has no
      // use for a failure.
      ssize_t n = ::write(1, s.data() + off, s.size() - off);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      off += size_t(n);
    }
  }

 private:
  // First code of each new thread. Its first request also gets the thread a connection of its own.
  // If the kernel answers with an error the entry is skipped, but Thread_exit is still sent.
  static void *trampoline(void *p) {
    auto *rec = static_cast<Thread_rec *>(p);
    wire::Req req{};
    req.x = rec->handle;
    // Created suspended: the kernel answers once the thread is resumed.
    if (simple(wire::Call::Thread_started, req) == 0) rec->entry(rec->arg);
    simple(wire::Call::Thread_exit, req);
    return nullptr;
  }

  // Takes the lowest free slot and returns its index plus one, so a handle is never 0: with slots
  // 0 and 1 taken the result is 3. It locks mu_ itself, so the caller must not hold it.
  int add(std::unique_ptr<Handle> h) {
    std::lock_guard l(mu_);
    size_t i = 0;
    while (i < table_.size() && table_[i]) ++i;
    if (i == table_.size()) table_.emplace_back();
    // Read before the move below empties h.
    int fd = h->fd();
    table_[i] = std::move(h);
    epoll_event e{};
    e.events = EPOLLIN | EPOLLRDHUP;
    // epoll carries the number, not a pointer, so an event for a handle closed in the meantime is
    // looked up and ignored instead of reaching freed memory.
    e.data.u32 = uint32_t(i + 1);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
    return int(i + 1);
  }

  // Before the program waits, every peer gets the credits it is owed.
  void flush_all_locked() {
    for (auto &h : table_)
      if (h && h->kind == Handle::Chan_h) h->chan->flush_credits();
  }

  // The caller holds mu_. A number out of range and an emptied slot both give null.
  Handle *get_locked(int hd) {
    if (hd < 1 || size_t(hd) > table_.size()) return nullptr;
    return table_[size_t(hd) - 1].get();
  }
  Handle *get(int hd) {
    std::lock_guard l(mu_);
    return get_locked(hd);
  }
  // A channel stays valid while a call uses it: only close removes it, and a
  // program does not close a channel another of its threads is using.
  Chan_end *chan(int hd) {
    Handle *h = get(hd);
    return h && h->kind == Handle::Chan_h ? h->chan.get() : nullptr;
  }

  static uint32_t events(Handle *h, bool take) {
    if (h->kind == Handle::Chan_h) return h->chan->events(take);
    pollfd p{h->port_fd.get(), POLLIN, 0};
    // A zero timeout makes this a look at the present state; nothing pending and a failed poll
    // both count as no event.
    if (::poll(&p, 1, 0) <= 0) return 0;
    uint32_t e = 0;
    if (p.revents & POLLIN) e |= Ev::Ready;
    if (p.revents & (POLLHUP | POLLRDHUP)) e |= Ev::Hup;
    if (p.revents & (POLLERR | POLLNVAL)) e |= Ev::Error;
    return e;
  }

  std::mutex mu_;  // guards table_, threads_, rr_
  std::vector<std::unique_ptr<Handle>> table_;
  // Keyed by the kernel's thread handle; the records are owned through these plain pointers until
  // a join deletes them.
  std::map<uint64_t, Thread_rec *> threads_;
  // The slot where wait_any begins its next scan.
  size_t rr_ = 0;
  int ep_ = -1;
};

// --- (3) ioctl marshalling ---------------------------------------------------------------

int Host::ioctl(uint32_t family, uint32_t op, void *record) {
  if (family == Family::Sys && op == HTEE_SYS_SECURE_IO && record) {
    int rc;
    // When this returns true, the request has been dealt with and rc is the answer; otherwise it
    // goes to the kernel as usual. The callback uses kernel_ioctl, not ioctl, so it cannot come
    // back here.
    if (secio_from_window(static_cast<htee_secio_req *>(record),
                          [this](uint32_t f, uint32_t o, void *r) { return kernel_ioctl(f, o, r); }, &rc))
      return rc;
  }
  return kernel_ioctl(family, op, record);
}

// Sends the record followed by whatever its pointers refer to, and unpacks a reply laid out the
// same way. The shape gives the record's size and the kind of extra data; an operation without a
// shape is not sent.
int Host::kernel_ioctl(uint32_t family, uint32_t op, void *record) {
  const Ioctl_shape *s = ioctl_shape(family, op);
  if (!s) return Err::Not_supported;
  if (!record && s->extra != Ioctl_extra::Null_record) return Err::Invalid_args;
  std::vector<uint8_t> out;
  uint32_t asked = 0;
  auto *rec = static_cast<uint8_t *>(record);
  // Works on a copy, so the caller's record stays unchanged until the reply is written back.
  if (s->size) out.assign(rec, rec + s->size);
  switch (s->extra) {
    case Ioctl_extra::Tag: {
      uint64_t p;
      memcpy(&p, rec + offsetof(htee_mem_req, tag), 8);
      if (p) {
        const char *t = reinterpret_cast<const char *>(uintptr_t(p));
        size_t n = strnlen(t, Max_tag - 1);
        // The text itself is appended, since the record's pointer means nothing in another
        // process. It goes without its zero and is cut at Max_tag - 1 bytes.
        out.insert(out.end(), t, t + n);
      }
      break;
    }
    case Ioctl_extra::Pages: {
      htee_mem_req r;
      memcpy(&r, rec, sizeof r);
      uint64_t pages = uint64_t(r.size) / s->unit;
      // Checked before the list is read, which bounds the copy. A size of 16384 with a unit of
      // 4096 gives 4 pages, so 32 bytes are appended.
      if (pages > Max_page_list) return Err::Too_big;
      if (pages && !r.page_list) return Err::Invalid_args;
      const uint8_t *l = reinterpret_cast<const uint8_t *>(uintptr_t(r.page_list));
      if (pages) out.insert(out.end(), l, l + pages * 8);
      break;
    }
    case Ioctl_extra::Get_cbs:
      memcpy(&asked, rec + 4, 4);
      // The lowered count goes to the kernel in the copy and is kept in asked, which limits the
      // reply further down.
      if (asked > Session_max_cbs) asked = Session_max_cbs;
      memcpy(out.data() + 4, &asked, 4);
      break;
    default:
      break;
  }
  wire::Req req{};
  req.a = family;
  req.b = op;
  // Tells the kernel where the record ends and the extra data begins.
  req.c = s->size;
  rpc::Reply rep;
  if (!kcall(wire::Call::Ioctl, req, out.data(), out.size(), &rep)) return Err::Kernel_gone;
  // A reply too short to hold the record leaves the caller's record untouched. The kernel's own
  // error is passed on if there is one.
  if (rep.data.size() < s->size) return rep.result < 0 ? int(rep.result) : Err::Generic;
  // The kernel answers in the record whether or not the call succeeded.
  if (s->size) memcpy(rec, rep.data.data(), s->size);
  size_t extra = rep.data.size() - s->size;
  const uint8_t *x = extra ? rep.data.data() + s->size : nullptr;
  if (s->extra == Ioctl_extra::Version && rep.result == 0) {
    // Leaves room for the zero: 5 bytes of text fill rec[0] to rec[4] and rec[5] ends it. Longer
    // text is cut at Version_max - 1.
    size_t n = extra < Version_max ? extra : Version_max - 1;
    if (n) memcpy(rec, x, n);
    rec[n] = 0;
  } else if (s->extra == Ioctl_extra::Get_cbs && rep.result == 0) {
    size_t n = extra / sizeof(htee_session_cb);
    // Never copies more entries than the caller asked for, even if the kernel sends more; an
    // incomplete last entry is dropped by the division.
    if (n > asked) n = asked;
    if (n) memcpy(rec + Session_cbs_head, x, n * sizeof(htee_session_cb));
  }
  return int(rep.result);
}

}  // namespace

// Created on the first call, which the language makes safe between threads, and never deleted, so
// system calls still work while static objects are being destroyed.
Backend *host_backend() {
  static Host *h = new Host;
  return h;
}

}  // namespace fwk
