// IPC of the microkernel stand-in: the per-thread message registers and the
// call, send, wait and reply operations.
//
// As on the kernel it replaces, a message lives in the calling thread's
// message registers: `words` untyped words from mr[0], then two words per
// typed item (send-base word, flexpage). Capabilities and memory that a
// thread is willing to receive are named in its receive buffers before it
// calls or waits.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>

#include "kern/types.h"

namespace kern {

// Where received items go. Capability items fill `caps[0..ncaps)` in order;
// one memory item (or several smaller ones) land in the window `mem_window`
// (a memory flexpage naming address and order; 0 = none). The buffers stay
// set until the thread changes them.
struct Rcv_bufs {
  Cap_idx caps[Max_rcv_caps] = {};
  uint8_t ncaps = 0;
  uint64_t mem_window = 0;
};

struct Utcb {
  uint64_t mr[Max_words + 1] = {};  // one spare word: a word not sent reads as 0
  Rcv_bufs rcv;
  uint64_t error = 0;          // Ipc_err code of the last failed operation
  unsigned rcv_words = 0;      // untyped words of the last received message
  unsigned rcv_items = 0;      // typed items of the last received message
  uint64_t sender = 0;         // thread id of the last sender (closed waits)
};

// The calling thread's registers.
Utcb *utcb();

// (1) call: send the message in the caller's registers to `dest`, then wait
// for the reply, which replaces the registers. `to` bounds both phases.
Msg_tag ipc_call(Cap_idx dest, Msg_tag tag, Timeout to = Timeout_never);

// send only: no reply is expected.
Msg_tag ipc_send(Cap_idx dest, Msg_tag tag, Timeout to = Timeout_never);

// Open wait on every gate bound to the calling thread, and on direct sends to
// the thread. *label receives the gate's label with the two low bits replaced
// by the rights (W, S) of the capability the sender invoked; 0 for a direct
// thread send.
Msg_tag ipc_wait(uint64_t *label, Timeout to = Timeout_never);

// Closed wait: only a direct send from thread `from` is received.
Msg_tag ipc_receive(Cap_idx from, Timeout to = Timeout_never);

// Reply to the caller of the message this thread received last. A reply to a
// caller that is gone, or to a send, is dropped. Async-signal-safe when the
// reply carries no items.
Msg_tag ipc_reply(Msg_tag tag);

// A call this thread received, taken to be answered later, from any thread
// (a server that holds a call while it serves others). Taking it leaves
// ipc_reply nothing to answer; a taken call that is never answered waits
// like any call its server does not answer.
class Pending_reply {
 public:
  Pending_reply() = default;
  bool valid() const { return fd_ >= 0; }

 private:
  friend Pending_reply ipc_take_reply();
  friend void ipc_reply_to(Pending_reply &p, Msg_tag tag, const uint64_t *words);
  std::shared_ptr<void> conn_;  // keeps the caller's connection open
  int fd_ = -1;
  uint32_t seq_ = 0;
};
Pending_reply ipc_take_reply();
// Answers a taken call with tag.words words from `words` (no items; the
// calling thread's own registers stay as they are); `p` is spent. A caller
// that is gone is not answered.
void ipc_reply_to(Pending_reply &p, Msg_tag tag, const uint64_t *words);

// Reply, then wait openly, in one operation.
Msg_tag ipc_reply_and_wait(Msg_tag reply, uint64_t *label, Timeout to = Timeout_send0);

// Tests: connections the binder in this process has taken from the gate's
// doorbell so far (0 for a gate not bound here), and the pools of
// connections this task keeps for the gates it calls (those of destroyed
// gates that no capability here names are dropped first).
uint64_t ipc_gate_connections(Cap_idx gate);
size_t ipc_conn_pools();

// Sleep: receive from the invalid capability. Never returns for Timeout_never.
Msg_tag ipc_sleep(Timeout to);

// Convenience: error code after a failed operation; 0 if the tag is fine.
inline uint64_t ipc_error(Msg_tag t) { return t.has_error() ? utcb()->error : 0; }

// Items in the registers: helpers to write them at word position `pos`.
inline void put_cap_item(unsigned pos, Cap_idx idx, uint8_t basic_rights = Rights::RWS,
                         uint8_t obj_rights = 0, bool grant = false) {
  Utcb *u = utcb();
  u->mr[pos] = Item::Map | (grant ? Item::Grant : 0) | (obj_rights & Rights::Obj_all);
  u->mr[pos + 1] = Fpage::obj(idx, basic_rights);
}
inline void put_mem_item(unsigned pos, uint64_t snd_base, uint64_t fpage, bool cached = true,
                         bool grant = false) {
  Utcb *u = utcb();
  u->mr[pos] = (snd_base & Item::Base_mask) | Item::Map | (grant ? Item::Grant : 0) |
               (cached ? Item::Attr_cached : Item::Attr_uncached);
  u->mr[pos + 1] = fpage;
}

// Receive buffers for the calls of one scope: the given capability slots,
// in order; the caller's buffers are put back when the scope ends.
class Rcv_scope {
 public:
  explicit Rcv_scope(std::initializer_list<Cap_idx> slots) : saved_(utcb()->rcv) {
    Rcv_bufs &r = utcb()->rcv;
    r = Rcv_bufs{};
    for (Cap_idx c : slots)
      if (r.ncaps < Max_rcv_caps) r.caps[r.ncaps++] = c;
  }
  ~Rcv_scope() { utcb()->rcv = saved_; }
  Rcv_scope(const Rcv_scope &) = delete;
  Rcv_scope &operator=(const Rcv_scope &) = delete;

 private:
  Rcv_bufs saved_;
};

// Thread id as the layer reports it in Utcb::sender.
uint64_t this_thread_id();

}  // namespace kern
