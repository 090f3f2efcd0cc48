// Kernel objects the layer answers inside the calling process: the own task
// (task protocol), the kernel factory, the memory allocator, semaphores, IRQ
// objects, and the objects a factory hands out for a new task (region map,
// log, and the scheduler proxy of sched.cc). The ROM namespace is rom.cc.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "internal.h"
#include "kern/boot.h"
#include "kern/factory.h"
#include "kern/kip.h"
#include "kern/task.h"
#include "spin.h"

namespace kern {

Kobj_ptr unmarshal_gate(const Wire_cap &w, const int *fds);
Kobj_ptr make_task_obj();
Kobj_ptr make_sigma0();
Kobj_ptr make_rom_ns();
Kobj_ptr make_scheduler();
void log_encipher(const char *in, size_t len, char *out, size_t out_size);

namespace {

Msg_tag err_tag(uint64_t code) {
  utcb()->error = code;
  Msg_tag t(0);
  t.flags = Msg_tag::Error;
  return t;
}

int poll_ms(uint16_t field) {
  if (field == Timeout_field::Never) return -1;
  if (field == Timeout_field::Zero) return 0;
  return int(real_ms(field));
}

// ---------------------------------------------------------------------------
// Semaphores and IRQ objects: eventfds
// ---------------------------------------------------------------------------

// A semaphore or IRQ object is two eventfds that travel together: `fd`
// holds the tokens (counting with EFD_SEMAPHORE, binary without), `revoked`
// becomes readable, and stays so, when the task that made the object frees
// it. Every holder has both descriptors, so the revocation reaches every
// holder at once: from then on taking and giving fail with Ipc_err::Gone,
// and a thread waiting for a token wakes with that error. Nobody ever reads
// `revoked`.
struct Efd_obj : Kobj {
  Fd fd;
  Fd revoked;
  std::atomic<int> waiting{0};  // threads of this task in take()

  bool is_revoked() const {
    pollfd pf{revoked.get(), POLLIN, 0};
    return ::poll(&pf, 1, 0) > 0;
  }

  // Takes a token (a counting semaphore's one, or everything of a binary
  // object); waits up to the receive time-out of `to`. 0 or the IPC error.
  uint64_t take(Timeout to) {
    waiting++;
    uint64_t e = take_locked(to);
    waiting--;
    return e;
  }

  // Gives a token; Gone once the object is revoked.
  uint64_t give() {
    if (is_revoked()) return Ipc_err::Gone;
    uint64_t one = 1;
    (void)!::write(fd.get(), &one, sizeof(one));
    return 0;
  }

  void destroy() override {
    uint64_t one = 1;
    (void)!::write(revoked.get(), &one, sizeof(one));
  }

  bool marshal_fds(Wire_cap &w, Fd_list &fds, uint8_t rights) const {
    w.type = uint8_t(type());
    w.rights = rights;
    w.nfds = 2;
    fds.fds.push_back(fd.get());
    fds.fds.push_back(revoked.get());
    return true;
  }

 private:
  uint64_t take_locked(Timeout to) {
    const int wait = poll_ms(timeout_rcv(to));
    const uint64_t deadline = wait > 0 ? now_us() + uint64_t(timeout_rcv(to)) * 1000 : 0;
    for (;;) {
      // (1) Revocation first: tokens left in a revoked object are not taken.
      if (is_revoked()) return Ipc_err::Gone;
      // (2) A token.
      uint64_t v;
      if (::read(fd.get(), &v, sizeof(v)) == sizeof(v)) return 0;
      if (errno != EAGAIN && errno != EINTR) return Ipc_err::Gone;
      // (3) Wait for a token or the revocation.
      int left = wait;
      if (wait > 0) {
        uint64_t n = now_us();
        left = n >= deadline ? 0 : int(real_ms((deadline - n + 999) / 1000));
      }
      pollfd pf[2] = {{fd.get(), POLLIN, 0}, {revoked.get(), POLLIN, 0}};
      if (left != 0 && spin_before_wait(pf, 2)) continue;
      if (::poll(pf, 2, left) == 0) return Ipc_err::Rcv_timeout;
    }
  }
};

// Two eventfds for a new object; false when either cannot be made.
bool make_efds(Efd_obj &o, unsigned count, bool semaphore) {
  o.fd = Fd(::eventfd(count, EFD_CLOEXEC | EFD_NONBLOCK | (semaphore ? EFD_SEMAPHORE : 0)));
  o.revoked = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return o.fd && o.revoked;
}

// An object from the wire: its two descriptors.
void adopt_efds(Efd_obj &o, const int *fds) {
  o.fd = Fd(fds[0]);
  o.revoked = Fd(fds[1]);
}

struct Sem_obj : Efd_obj {
  bool binary = false;
  Obj_type type() const override { return Obj_type::Semaphore; }
  Msg_tag invoke(Cap_idx, uint8_t, Msg_tag tag, Utcb *, Timeout to) override {
    if (tag.label == Proto::Sem_down) {
      uint64_t e = take(to);
      return e ? err_tag(e) : Msg_tag(0);
    }
    if (tag.label == Proto::Sem_up) {
      uint64_t e = give();
      return e ? err_tag(e) : Msg_tag(0);
    }
    return Msg_tag(Err::Badproto);
  }
  bool marshal(Wire_cap &w, Fd_list &fds, uint8_t rights) const override {
    w.a = binary;
    return marshal_fds(w, fds, rights);
  }
};

struct Irq_obj : Efd_obj {
  Obj_type type() const override { return Obj_type::Irq; }
  // Protocol (ours): op 0 trigger, op 1 wait (receive time-out of `to`).
  Msg_tag invoke(Cap_idx, uint8_t, Msg_tag tag, Utcb *u, Timeout to) override {
    if (tag.label != Proto::Irq) return Msg_tag(Err::Badproto);
    uint64_t e = tag.words == 0 || u->mr[0] == 0 ? give() : take(to);
    return e ? err_tag(e) : Msg_tag(0);
  }
  bool marshal(Wire_cap &w, Fd_list &fds, uint8_t rights) const override {
    return marshal_fds(w, fds, rights);
  }
};

// ---------------------------------------------------------------------------
// Own task: the task protocol
// ---------------------------------------------------------------------------

struct Own_task_obj : Kobj {
  Obj_type type() const override { return Obj_type::Own_task; }
  Msg_tag invoke(Cap_idx, uint8_t, Msg_tag tag, Utcb *u, Timeout) override {
    if (tag.label != Proto::Task) return Msg_tag(Err::Badproto);
    uint64_t op = tag.words ? u->mr[0] : ~uint64_t{0};
    switch (op) {
      case Task_op::Cap_valid:
        return Msg_tag(tag.words >= 2 && cap_valid(u->mr[1] & ~uint64_t{1}) ? 1 : 0);
      case Task_op::Counter:
        u->mr[1] = counter();
        u->mr[2] = Counter_freq;
        return Msg_tag(0, 3);
      case Task_op::Log_key: {
        if (tag.words < 3 || u->mr[1] == 0) return Msg_tag(Err::Inval);
        size_t n = u->mr[2] < 32 ? size_t(u->mr[2]) : 32;
        kern_state_lock();
        memset(kern_state()->log_key, 0, 32);
        memcpy(kern_state()->log_key, reinterpret_cast<const void *>(u->mr[1]), n);
        kern_state()->log_key_set = 1;
        kern_state_unlock();
        return Msg_tag(0);
      }
      case Task_op::Log_encrypt: {
        if (tag.words < 5 || u->mr[1] == 0 || u->mr[3] == 0) return Msg_tag(Err::Inval);
        log_encipher(reinterpret_cast<const char *>(u->mr[3]), size_t(u->mr[4]),
                     reinterpret_cast<char *>(u->mr[1]), size_t(u->mr[2]));
        return Msg_tag(0);
      }
      case Task_op::Virt_to_phys: {
        uint64_t pa = 0;
        if (tag.words < 2 || virt_to_phys(reinterpret_cast<const void *>(u->mr[1]), &pa) != 0)
          return Msg_tag(Err::Nodev);
        u->mr[1] = pa;
        return Msg_tag(0, 2);
      }
      case Task_op::Map: {
        // Copies one of our capabilities to another index of our own table.
        if (tag.words < 1 || tag.items < 1) return Msg_tag(Err::Inval);
        uint64_t base = u->mr[tag.words], fp = u->mr[tag.words + 1];
        if (!Fpage::is_obj(fp)) return Msg_tag(Err::Inval);
        uint8_t r = uint8_t(Fpage::rights(fp) | (base & Rights::Obj_all));
        if (!cap_copy(base & ~uint64_t{0xFFF}, fp & ~uint64_t{0xFFF}, r))
          cap_make_empty(base & ~uint64_t{0xFFF});
        return Msg_tag(0);
      }
      case Task_op::Unmap:
        if (tag.words >= 2) cap_free(u->mr[1] & ~uint64_t{0xFFF});
        return Msg_tag(0);
      default:
        return Msg_tag(Err::Nosys);
    }
  }
};

// ---------------------------------------------------------------------------
// Objects a memory allocator makes for a new task
// ---------------------------------------------------------------------------

struct Plain_obj : Kobj {
  explicit Plain_obj(Obj_type t) : t_(t) {}
  Obj_type type() const override { return t_; }
  Msg_tag invoke(Cap_idx, uint8_t, Msg_tag, Utcb *, Timeout) override { return Msg_tag(0); }

 private:
  Obj_type t_;
};

// The memory allocator: dataspaces (mem.cc), and the factory protocol for
// region maps, logs and scheduler proxies.
struct Mem_alloc_obj : Kobj {
  Obj_type type() const override { return Obj_type::Mem_alloc; }
  Msg_tag invoke(Cap_idx, uint8_t, Msg_tag tag, Utcb *u, Timeout) override {
    switch (tag.label) {
      case Proto::Meta:
        // Interface query: does the allocator speak the factory protocol?
        for (unsigned i = 0; i < tag.words; ++i)
          if (int64_t(u->mr[i]) == Proto::Mem_factory) return Msg_tag(1);
        return Msg_tag(0);
      case Proto::Mem_factory: {
        int64_t what = tag.words ? int64_t(u->mr[0]) : 0;
        Obj_type t;
        if (what == Proto::Rm) t = Obj_type::Region_map;
        else if (what == Proto::Log) t = Obj_type::Log;
        else if (what == Proto::Scheduler) t = Obj_type::Scheduler;
        else return Msg_tag(Err::Nosys);
        if (!reply_cap(u, 0, make_local(t), Rights::All))
          return Msg_tag(Err::Inval);
        return Msg_tag(0, 0, 1);
      }
      case Proto::Mem_alloc:
        return Msg_tag(0);  // the notice of a task's termination
      default:
        return Msg_tag(Err::Badproto);
    }
  }
};

// The kernel factory (protocol -7, ours): words {type, label}; the new
// object lands in the first receive slot. A gate with a thread item is made
// bound.
struct Factory_obj : Kobj {
  Obj_type type() const override { return Obj_type::Factory; }
  Msg_tag invoke(Cap_idx, uint8_t, Msg_tag tag, Utcb *u, Timeout) override {
    if (tag.label != Proto::Factory) return Msg_tag(Err::Badproto);
    if (tag.words < 1 || u->rcv.ncaps < 1) return Msg_tag(Err::Inval);
    Cap_idx slot = u->rcv.caps[0];
    long r;
    switch (int64_t(u->mr[0])) {
      case Factory_type::Gate:
        if (tag.items >= 1) {
          uint64_t fp = u->mr[tag.words + 1];
          r = create_gate_bound(slot, fp & ~uint64_t{0xFFF}, tag.words >= 2 ? u->mr[1] : 0);
        } else {
          r = create_gate(slot);
        }
        break;
      case Factory_type::Semaphore:
        r = create_semaphore(slot, tag.words >= 2 ? unsigned(u->mr[1]) : 0);
        break;
      case Factory_type::Binary_semaphore:
        r = create_semaphore(slot, tag.words >= 2 ? unsigned(u->mr[1]) : 0, true);
        break;
      case Factory_type::Irq:
        r = create_irq(slot);
        break;
      case Factory_type::Task:
        r = create_task(slot);
        break;
      case Factory_type::Thread:
        cap_set(slot, std::make_shared<Plain_obj>(Obj_type::Thread), Rights::All);
        r = 0;
        break;
      default:
        return Msg_tag(Err::Nosys);
    }
    if (r < 0) return Msg_tag(r);
    u->mr[0] = Item::Map | Item::Received | Rights::Obj_all;
    u->mr[1] = Fpage::obj(slot, Rights::RWS);
    return Msg_tag(0, 0, 1);
  }
};

}  // namespace

bool reply_cap(Utcb *u, unsigned pos, Kobj_ptr o, uint8_t rights) {
  if (u->rcv.ncaps == 0) return false;
  Cap_idx dst = u->rcv.caps[0];
  cap_set(dst, std::move(o), rights);
  u->mr[pos] = Item::Map | Item::Received | (rights & Rights::Obj_all);
  u->mr[pos + 1] = Fpage::obj(dst, rights);
  return true;
}

// ---------------------------------------------------------------------------
// Factory functions
// ---------------------------------------------------------------------------

long create_gate(Cap_idx slot) {
  boot();
  auto g = new_gate();
  if (!g) return Err::Nomem;
  cap_set(slot, g, Rights::All);
  return 0;
}

long create_gate_bound(Cap_idx slot, Cap_idx thread, uint64_t label) {
  boot();
  Kobj_ptr t = cap_get(thread);
  if (!t || t->type() != Obj_type::Thread) return Err::Inval;
  auto g = new_gate();
  if (!g) return Err::Nomem;
  long r = bind_gate(g, std::static_pointer_cast<Thread_obj>(t), label);
  if (r < 0) return r;
  cap_set(slot, g, Rights::All);
  return 0;
}

long create_semaphore(Cap_idx slot, unsigned count, bool binary) {
  boot();
  auto s = std::make_shared<Sem_obj>();
  if (!make_efds(*s, binary ? (count ? 1 : 0) : count, !binary)) return Err::Nomem;
  s->binary = binary;
  s->owner = true;
  cap_set(slot, s, Rights::All);
  return 0;
}

long create_irq(Cap_idx slot) {
  boot();
  auto s = std::make_shared<Irq_obj>();
  if (!make_efds(*s, 0, false)) return Err::Nomem;
  s->owner = true;
  cap_set(slot, s, Rights::All);
  return 0;
}

long sem_down(Cap_idx sem, Timeout to) {
  utcb()->mr[0] = 0;
  Msg_tag t = ipc_call(sem, Msg_tag(Proto::Sem_down, 1), to);
  return t.has_error() ? ipc_error_result(utcb()->error) : long(t.label);
}

long sem_waiters(Cap_idx sem) {
  Kobj_ptr o = cap_get(sem);
  if (!o || o->type() != Obj_type::Semaphore) return -1;
  return static_cast<Sem_obj &>(*o).waiting.load();
}

long sem_up(Cap_idx sem) {
  Msg_tag t = ipc_send(sem, Msg_tag(Proto::Sem_up), Timeout_zero);
  return t.has_error() ? ipc_error_result(utcb()->error) : long(t.label);
}

long irq_trigger(Cap_idx irq) {
  utcb()->mr[0] = 0;
  Msg_tag t = ipc_send(irq, Msg_tag(Proto::Irq, 1), Timeout_zero);
  return t.has_error() ? ipc_error_result(utcb()->error) : long(t.label);
}

long irq_wait(Cap_idx irq, Timeout to) {
  utcb()->mr[0] = 1;
  Msg_tag t = ipc_call(irq, Msg_tag(Proto::Irq, 1), to);
  return t.has_error() ? ipc_error_result(utcb()->error) : long(t.label);
}

// Interrupt library: a thread per request.
struct Irq_request {
  Cap_idx irq = Cap_invalid;
  void (*handler)(void *) = nullptr;
  void *arg = nullptr;
  std::atomic<bool> stop{false};
  std::thread th;
};

Irq_request *irq_request(Cap_idx irq, void (*handler)(void *), void *arg, unsigned, unsigned) {
  if (!cap_valid(irq) || cap_type(irq) != Obj_type::Irq || !handler) return nullptr;
  auto *r = new Irq_request;
  r->irq = irq;
  r->handler = handler;
  r->arg = arg;
  try {
    r->th = std::thread([r] {
      thread_self();
      while (!r->stop.load()) {
        if (irq_wait(r->irq) != 0) continue;
        if (r->stop.load()) break;
        r->handler(r->arg);
      }
    });
  } catch (...) {
    delete r;
    return nullptr;
  }
  return r;
}

void irq_release(Irq_request *r) {
  if (!r) return;
  r->stop = true;
  irq_trigger(r->irq);
  if (r->th.joinable()) r->th.join();
  delete r;
}

// ---------------------------------------------------------------------------
// Objects from the wire, task-local objects
// ---------------------------------------------------------------------------

Kobj_ptr make_local(Obj_type t) {
  switch (t) {
    case Obj_type::Own_task: return std::make_shared<Own_task_obj>();
    case Obj_type::Factory: return std::make_shared<Factory_obj>();
    case Obj_type::Mem_alloc: return std::make_shared<Mem_alloc_obj>();
    case Obj_type::Namespace: return make_rom_ns();
    case Obj_type::Sigma0: return make_sigma0();
    case Obj_type::Scheduler: return make_scheduler();
    case Obj_type::Region_map:
    case Obj_type::Log: return std::make_shared<Plain_obj>(t);
    default: return nullptr;
  }
}

Kobj_ptr unmarshal(const Wire_cap &w, const int *fds) {
  Obj_type t = Obj_type(w.type);
  auto need = [&](unsigned n) {
    if (w.nfds >= n) return true;
    for (unsigned i = 0; i < w.nfds; ++i) ::close(fds[i]);
    return false;
  };
  switch (t) {
    case Obj_type::Gate:
    case Obj_type::Thread:
      if (!need(1)) return nullptr;
      return unmarshal_gate(w, fds);
    case Obj_type::Semaphore: {
      if (!need(2)) return nullptr;
      auto s = std::make_shared<Sem_obj>();
      adopt_efds(*s, fds);
      s->binary = w.a != 0;
      return s;
    }
    case Obj_type::Irq: {
      if (!need(2)) return nullptr;
      auto s = std::make_shared<Irq_obj>();
      adopt_efds(*s, fds);
      return s;
    }
    case Obj_type::Dataspace: {
      if (!need(1)) return nullptr;
      auto d = std::make_shared<Ds_obj>();
      d->fd = Fd(fds[0]);
      d->size = w.a;
      d->flags = unsigned(w.b);
      d->phys = w.c;
      d->fd_off = w.d;
      return d;
    }
    case Obj_type::Empty:
      return nullptr;
    default:
      for (unsigned i = 0; i < w.nfds; ++i) ::close(fds[i]);
      return make_local(t);
  }
}

}  // namespace kern
