// A second task for the layer's tests. argv[1] picks what it does; it finds
// its peers by name in its initial table, and reports by exit value.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/mem.h"
#include "kern/registry.h"
#include "kern/task.h"

using namespace kern;

namespace {

int fail(const char *what) {
  fprintf(stderr, "kern_peer: %s\n", what);
  return 10;
}

// Serves "srv": each call is answered with label + 1 and every word + 1.
// A request that carries a capability item gets the item's slot type in the
// last reply word. Op word 99 ends the loop; op 98 crashes without replying.
int echo_server() {
  Cap_idx srv = get_cap("srv");
  if (cap_is_invalid(srv)) return fail("no srv");
  if (gate_bind(srv, thread_self(), 0x100) < 0) return fail("bind");
  Cap_idx rx = cap_alloc();
  Utcb *u = utcb();
  u->rcv.caps[0] = rx;
  u->rcv.ncaps = 1;
  uint64_t label;
  Msg_tag t = ipc_wait(&label);
  for (;;) {
    if (t.has_error()) {
      t = ipc_wait(&label);
      continue;
    }
    if (t.words >= 1 && u->mr[0] == 99) return 0;
    if (t.words >= 1 && u->mr[0] == 98) raise(SIGSEGV);
    unsigned w = t.words;
    for (unsigned i = 0; i < w; ++i) u->mr[i] += 1;
    if (t.items) {
      u->mr[w] = uint64_t(cap_type(rx));
      ++w;
      cap_drop(rx);
    }
    Msg_tag r(t.label + 1, w);
    u->rcv.caps[0] = rx;
    u->rcv.ncaps = 1;
    t = ipc_reply_and_wait(r, &label);
  }
}

// Waits (scaled) before it binds "srv" and serves one call.
int late_server() {
  sleep_ms(200);
  Cap_idx srv = get_cap("srv");
  if (gate_bind(srv, thread_self(), 0x200) < 0) return fail("bind");
  uint64_t label;
  Msg_tag t = ipc_wait(&label);
  if (t.has_error()) return fail("wait");
  utcb()->mr[0] = label;
  ipc_reply(Msg_tag(7, 1));
  sleep_ms(50);
  return 0;
}

// Calls "srv" with words {1, 2, 3} and the semaphore "lock" as an item;
// expects label + 1 and words {2, 3, 4, type}.
int caller() {
  Cap_idx srv = get_cap("srv");
  Cap_idx lock = get_cap("lock");
  Utcb *u = utcb();
  u->mr[0] = 1;
  u->mr[1] = 2;
  u->mr[2] = 3;
  put_cap_item(3, lock, Rights::RWS);
  Msg_tag t = ipc_call(srv, Msg_tag(41, 3, 1));
  if (t.has_error()) return fail("call");
  if (t.label != 42 || t.words != 4) return fail("reply form");
  if (u->mr[0] != 2 || u->mr[1] != 3 || u->mr[2] != 4) return fail("reply words");
  if (u->mr[3] != uint64_t(Obj_type::Semaphore)) return fail("item type");
  return 0;
}

// Serves "srv" as a request worker serves handlers handed out per request:
// each call carries a gate, which is called once with the call's first word
// and then freed. The reply: the gate's answer word and the pools of
// connections this task keeps. Op word 99 ends the loop.
int relay() {
  Cap_idx srv = get_cap("srv");
  if (cap_is_invalid(srv)) return fail("no srv");
  if (gate_bind(srv, thread_self(), 0x100) < 0) return fail("bind");
  Cap_idx handler = cap_alloc();
  Utcb *u = utcb();
  uint64_t label;
  for (;;) {
    u->rcv.caps[0] = handler;
    u->rcv.ncaps = 1;
    Msg_tag t = ipc_wait(&label);
    if (t.has_error()) continue;
    uint64_t op = t.words >= 1 ? u->mr[0] : 0;
    if (op == 99) return 0;
    uint64_t answer = ~uint64_t{0};
    if (t.items == 1 && cap_type(handler) == Obj_type::Gate) {
      u->mr[0] = op;
      Msg_tag r = ipc_call(handler, Msg_tag(1, 1));
      if (!r.has_error()) answer = u->mr[0];
      cap_free(handler);
    }
    u->mr[0] = answer;
    u->mr[1] = ipc_conn_pools();
    ipc_reply(Msg_tag(0, 2));
  }
}

// Makes a semaphore (one token) and an IRQ object, calls "srv" with both as
// items, frees both once answered (as their maker: they stop working for
// every holder), then calls "srv" once more.
int revoker() {
  Cap_idx srv = get_cap("srv");
  Cap_idx sem = cap_alloc(), irq = cap_alloc();
  if (create_semaphore(sem, 1) < 0 || create_irq(irq) < 0) return fail("create");
  put_cap_item(0, sem, Rights::RWS);
  put_cap_item(2, irq, Rights::RWS);
  if (ipc_call(srv, Msg_tag(1, 0, 2)).has_error()) return fail("first call");
  cap_free(sem);
  cap_free(irq);
  if (ipc_call(srv, Msg_tag(2, 0)).has_error()) return fail("second call");
  return 0;
}

// Adds 1 to the counter in the shared dataspace "counter", 200 times, each
// time as a slow read-modify-write under the semaphore "lock".
int counter_worker() {
  Cap_idx ds = get_cap("counter");
  Cap_idx lock = get_cap("lock");
  void *p = nullptr;
  if (rm_attach(&p, 4096, Rm_flags::RW | Rm_flags::Search, ds) < 0) return fail("attach");
  auto *c = static_cast<volatile uint64_t *>(p);
  for (int i = 0; i < 200; ++i) {
    if (sem_down(lock) != 0) return fail("down");
    uint64_t v = *c;
    if (i % 16 == 0) usleep(200);  // real time: widen the window a race would need
    *c = v + 1;
    sem_up(lock);
  }
  return 0;
}

// Sends a page of its own dataspace to "srv" as a memory item, waits until
// the other side has written 0xB0B0 into it, then writes 0xCAFE.
int mem_sender() {
  Cap_idx srv = get_cap("srv");
  Cap_idx ds = cap_alloc();
  if (ds_alloc(ds, 4096) < 0) return fail("alloc");
  void *p = nullptr;
  if (rm_attach(&p, 4096, Rm_flags::RW | Rm_flags::Search, ds) < 0) return fail("attach");
  auto *w = static_cast<volatile uint64_t *>(p);
  w[0] = 0x1234;
  Utcb *u = utcb();
  put_mem_item(0, 0, Fpage::mem(reinterpret_cast<uint64_t>(p), 12, Mem_rights::RW));
  Msg_tag t = ipc_call(srv, Msg_tag(5, 0, 1));
  if (t.has_error() || t.label != 0) return fail("call");
  for (int i = 0; i < 5000 && w[1] != 0xB0B0; ++i) usleep(1000);
  if (w[1] != 0xB0B0) return fail("did not see the write");
  w[2] = 0xCAFE;
  u->mr[0] = 1;
  t = ipc_call(srv, Msg_tag(6, 1));
  return t.has_error() ? fail("second call") : 0;
}

// Serves its own heap through the dataspace protocol on "pager": op 0
// {offset = address, spot, flags} answers the page as a memory item. The
// heap buffer starts with "peer page"; op 99 on "ctl" asks whether the
// buffer now starts with "written back" (reply label 1 if so).
char *g_page;

int page_server() {
  g_page = static_cast<char *>(aligned_alloc(4096, 8192));
  memset(g_page, 0, 8192);
  strcpy(g_page, "peer page");
  strcpy(g_page + 4096, "second page");
  Cap_idx pager = get_cap("pager");
  Cap_idx ctl = get_cap("ctl");
  if (gate_bind(pager, thread_self(), 0x10) < 0 || gate_bind(ctl, thread_self(), 0x20) < 0)
    return fail("bind");
  Utcb *u = utcb();
  // Tell the test where the buffer is: the first call on "ctl" gets it.
  uint64_t label;
  Msg_tag t = ipc_wait(&label);
  for (;;) {
    if (t.has_error()) {
      t = ipc_wait(&label);
      continue;
    }
    Msg_tag r(Err::Nosys);
    if ((label & ~3ull) == 0x20) {
      if (t.words && u->mr[0] == 99) {
        r = Msg_tag(strcmp(g_page, "written back") == 0 ? 1 : 0);
      } else if (t.words && u->mr[0] == 100) {
        ipc_reply(Msg_tag(0));
        return 0;
      } else {
        u->mr[0] = reinterpret_cast<uint64_t>(g_page);
        r = Msg_tag(0, 1);
      }
    } else if (t.label == Proto::Dataspace && t.words >= 3 && u->mr[0] == 0) {
      uint64_t off = u->mr[1], spot = u->mr[2], flags = t.words >= 4 ? u->mr[3] : 0;
      uint64_t page = off & ~uint64_t{4095};
      volatile char *pc = reinterpret_cast<volatile char *>(page);
      char c = *pc;
      if (flags & 2) *pc = c;
      put_mem_item(0, spot, Fpage::mem(page, 12, (flags & 2) ? Mem_rights::RW : Mem_rights::R));
      r = Msg_tag(0, 0, 1);
    }
    t = ipc_reply_and_wait(r, &label);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // A prepared start passes the arguments with the start-up data.
  std::vector<std::string> args = task_args(argc, argv);
  if (args.size() < 2) return fail("no scenario");
  std::string s = args[1];
  if (s == "echo") return echo_server();
  if (s == "late") return late_server();
  if (s == "caller") return caller();
  if (s == "relay") return relay();
  if (s == "revoker") return revoker();
  if (s == "counter") return counter_worker();
  if (s == "mem") return mem_sender();
  if (s == "pager") return page_server();
  if (s == "crash") raise(SIGSEGV);
  if (s == "exit") task_exit(args.size() > 2 ? strtol(args[2].c_str(), nullptr, 0) : 0);
  if (s == "sleep") {
    for (;;) pause();
  }
  return fail("unknown scenario");
}

// The crash scenarios must end by the signal itself, also in the sanitizer
// build.
extern "C" const char *__asan_default_options() { return "handle_segv=0"; }
