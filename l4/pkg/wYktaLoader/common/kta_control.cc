// The caller side of kta_control: agents, references, the exchanges through
// a TA's parameter buffer and the one copy-in and copy-back.
#include <cstring>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "kta_agent.h"
#include "tee_result.h"
#include "wy_log.h"

namespace KtaMgmt {

// ---------------------------------------------------------------------------
// Agent and references
// ---------------------------------------------------------------------------

Kta_agent::Kta_agent(kern::Cap_idx gate) : tee_server(gate) { pthread_mutex_init(&lock_, nullptr); }

// Gives up the agent's share of the buffer record. The mapping and its capabilities go only if no
// other holder is left, and an agent that has no buffer attached skips this.
Kta_agent::~Kta_agent() {
  pthread_mutex_destroy(&lock_);
  if (shm) drop_shm_record(shm);
  shm = nullptr;
}

// Answers false, and while this is the answer, a crash seen by OpenSession or InvokeCommand leaves
// the keep-alive reference in place.
bool Kta_agent::should_keep_alive() {
  WY_LOG_ERR("should use wykta interface\n\n");
  return false;
}

void Kta_agent::get() {
  pthread_mutex_lock(&lock_);
  ++count_;
  pthread_mutex_unlock(&lock_);
}

// Takes a reference only while another one exists. A count that has reached 0 stays 0, so an agent
// whose last reference is gone is not revived by a late lookup.
bool Kta_agent::get_live() {
  pthread_mutex_lock(&lock_);
  bool live = count_ > 0;
  if (live) ++count_;
  pthread_mutex_unlock(&lock_);
  return live;
}

// Returns true to the caller that brings the count to 0. Decrement and test share one lock hold:
// with two references dropped at once, one caller sees 1 and the other 0, so just one learns it
// was last.
bool Kta_agent::put() {
  pthread_mutex_lock(&lock_);
  bool last = --count_ == 0;
  pthread_mutex_unlock(&lock_);
  return last;
}

// The keep-alive is one counted reference guarded by a flag, so repeated calls add it once: a
// count of 2 becomes 3 and a second call leaves it at 3.
void Kta_agent::take_keep_alive() {
  pthread_mutex_lock(&lock_);
  if (!keep_alive_) {
    keep_alive_ = true;
    ++count_;
  }
  pthread_mutex_unlock(&lock_);
}

// Undoes take_keep_alive, and does nothing if the flag is not set. Unlike put, it does not tell
// the caller whether the count reached 0.
void Kta_agent::drop_keep_alive() {
  pthread_mutex_lock(&lock_);
  if (keep_alive_) {
    keep_alive_ = false;
    --count_;
  }
  pthread_mutex_unlock(&lock_);
}

int64_t Kta_agent::refs() const {
  pthread_mutex_lock(&lock_);
  int64_t n = count_;
  pthread_mutex_unlock(&lock_);
  return n;
}

bool Kta_agent::holds_keep_alive() const {
  pthread_mutex_lock(&lock_);
  bool k = keep_alive_;
  pthread_mutex_unlock(&lock_);
  return k;
}

// Drops one holder's share; the last one unmaps the buffer before freeing the capabilities behind
// it, then deletes the record. The pointer must not be used after the call.
void drop_shm_record(Kta_shm_record *r) {
  if (--r->count > 0) return;
  kern::rm_detach(reinterpret_cast<void *>(r->addr));
  kern::cap_free(r->ds);
  kern::cap_free(r->sem);
  delete r;
}

// ---------------------------------------------------------------------------
// The TA's buffer
// ---------------------------------------------------------------------------

namespace {

// The two slots of a buffer being fetched; given back unless kept.
struct Shm_slots {
  kern::Cap_idx ds = kern::cap_alloc();
  kern::Cap_idx sem = kern::cap_alloc();
  ~Shm_slots() {
    if (!kern::cap_is_invalid(ds)) kern::cap_free(ds);
    if (!kern::cap_is_invalid(sem)) kern::cap_free(sem);
  }
  // Hands ownership of both slots to the record; with invalid values left here, the destructor
  // frees nothing.
  void keep() { ds = sem = kern::Cap_invalid; }
};

}  // namespace

// Asks the TA for its buffer and semaphore, maps the buffer and stores the record in the agent. On
// failure agent.shm is unchanged, both slots are freed and *what names the failed step.
long attach_shm(Kta_agent &agent, const char **what) {
  Shm_slots slots;
  if (kern::cap_is_invalid(slots.ds) || kern::cap_is_invalid(slots.sem)) {
    *what = "allocating buffer caps";
    return kern::Err::Nomem;
  }
  kern::Msg_tag t;
  {
    // The receive slots are set up for this one call only, and must be in place before it because
    // the reply delivers the two capabilities into them.
    kern::Rcv_scope rcv({slots.ds, slots.sem});
    kern::utcb()->mr[0] = KTA_CTRL_GET_SHM;
    t = kern::ipc_call(agent.tee_server, kern::Msg_tag(0, 1));
  }
  if (t.has_error() || t.label != 0) {
    *what = "requesting the TA's buffer";
    return t.has_error() ? kern::ipc_error_result(kern::utcb()->error) : long(t.label);
  }
  // A buffer without room for its slots, types and result cannot carry any
  // exchange.
  long long size = kern::ds_size(slots.ds);
  // The cast keeps the comparison signed, so a negative size is refused here as well instead of
  // turning into a huge unsigned number.
  if (size < (long long)Kta_buffer_data_offset) {
    *what = "TA buffer too small";
    return kern::Err::Inval;
  }
  auto *record = new Kta_shm_record{1, 0, slots.ds, slots.sem};
  void *addr = nullptr;
  long r = kern::rm_attach(&addr, 0, kern::Rm_flags::RW | kern::Rm_flags::Search, slots.ds, 0, 12);
  if (r < 0) {
    delete record;
    *what = "attaching the TA's buffer";
    return r;
  }
  record->addr = reinterpret_cast<uint64_t>(addr);
  // From here the record owns the slots, so keep() must follow or they would be freed while the
  // agent still uses them.
  agent.shm = record;
  slots.keep();
  return 0;
}

// ---------------------------------------------------------------------------
// Parameter copy
// ---------------------------------------------------------------------------

namespace {

namespace Pt = Kta_param_type;

// Compares in 64 bits, so a size near 4 GiB does not turn negative. An empty block passes even
// when room is 0.
bool is_space_enough(int64_t room, uint32_t size) {
  if (room < int64_t(size)) {
    WY_LOG_ERR("Out of shared memory, available(%d), input size(%d)\n", int(room), int(size));
    return false;
  }
  return true;
}

// Copies the TA's block into the caller's buffer; the size the TA reports is
// read once here.
bool get_buffer(const uint8_t *base, unsigned i, uint64_t offset, Kta_param &dst) {
  uint32_t src_size;
  memcpy(&src_size, base + i * sizeof(Kta_buffer_slot) + offsetof(Kta_buffer_slot, memref.size),
         sizeof(src_size));
  // The TA may return less than the caller offered, not more. With room for 8 bytes, an answer of
  // 6 copies 6 and sets the size to 6, while 9 is refused and the caller's size stays 8.
  if (src_size > dst.memref.size) {
    WY_LOG_ERR("This should not happen, it might be a bug in TA. src size(%d), dst size(%d)\n",
               int(src_size), int(dst.memref.size));
    return false;
  }
  if (src_size) memcpy(reinterpret_cast<void *>(dst.memref.buffer), base + offset, src_size);
  dst.memref.size = src_size;
  return true;
}

}  // namespace

// Lays the blocks out one after another behind the fixed part and records types and offsets in the
// plan. The plan stays on the caller's side, so kta_copy_back does not depend on what the TA
// writes over those fields.
uint32_t kta_copy_in(uint8_t *base, uint64_t size, uint32_t paramTypes, const Kta_param params[4],
                     Kta_copy_plan &plan) {
  memset(&plan, 0, sizeof(plan));
  if (size < Kta_buffer_data_offset) return Tee_result::Short_buffer;
  auto *buf = reinterpret_cast<Kta_shared_buffer *>(base);
  buf->paramTypes = paramTypes;
  int64_t room = int64_t(size - Kta_buffer_data_offset);
  uint64_t cursor = Kta_buffer_data_offset;
  for (unsigned i = 0; i < Pt::Count; ++i) {
    uint32_t t = Pt::get(paramTypes, i);
    plan.types[i] = t;
    if (!Pt::is_memref(t)) {
      memcpy(&buf->params[i], &params[i], sizeof(Kta_param));
      continue;
    }
    uint32_t n = params[i].memref.size;
    if (!is_space_enough(room, n)) return Tee_result::Short_buffer;
    // An output block is cleared, so the TA sees neither the caller's old bytes nor those of an
    // earlier exchange. With size 0 the caller's pointer is not touched.
    if (n && t == Pt::Memref_output) memset(base + cursor, 0, n);
    else if (n) memcpy(base + cursor, reinterpret_cast<const void *>(params[i].memref.buffer), n);
    buf->params[i].memref.offset = cursor;
    buf->params[i].memref.size = n;
    plan.offset[i] = cursor;
    cursor += n;
    // Pads the next block to a multiple of 4: 5 bytes at 0x48 end at 0x4D, the pad is 3 and the
    // next block starts at 0x50.
    uint64_t pad = (4 - cursor % 4) % 4;
    cursor += pad;
    room -= n;
    // A pad that does not fit leaves room 0 instead of a negative value. With 6 bytes of room, a
    // 5-byte block leaves 1, less than the pad of 3, so only empty blocks can follow.
    room = room > int64_t(pad) ? room - int64_t(pad) : 0;
  }
  return Tee_result::Success;
}

// Copies only output and inout parameters, in order, and stops at the first refused block;
// parameters before it are already updated and later ones keep their old values.
uint32_t kta_copy_back(const uint8_t *base, const Kta_copy_plan &plan, Kta_param params[4]) {
  for (unsigned i = 0; i < Pt::Count; ++i) {
    uint32_t t = plan.types[i];
    if (t == Pt::Value_output || t == Pt::Value_inout) {
      Kta_param v;
      memcpy(&v, base + i * sizeof(Kta_buffer_slot), sizeof(v));
      params[i] = v;
    } else if (t == Pt::Memref_output || t == Pt::Memref_inout) {
      if (!get_buffer(base, i, plan.offset[i], params[i])) return Tee_result::Short_buffer;
    }
  }
  return Tee_result::Success;
}

// ---------------------------------------------------------------------------
// Exchanges
// ---------------------------------------------------------------------------

namespace {

// (1) and (6): the TA's buffer semaphore, held for one exchange. Its results
// are not checked, as everywhere the semaphore is used.
class Buffer_hold {
 public:
  // Blocks until the buffer is free. The destructor releases it on every return path of exchange,
  // including a crashed TA.
  explicit Buffer_hold(kern::Cap_idx sem) : sem_(sem) { kern::sem_down(sem_); }
  ~Buffer_hold() { kern::sem_up(sem_); }
  Buffer_hold(const Buffer_hold &) = delete;
  Buffer_hold &operator=(const Buffer_hold &) = delete;

 private:
  kern::Cap_idx sem_;
};

struct Outcome {
  uint32_t result;
  uint32_t origin;
  bool crashed;
  uint64_t context;
};

Outcome failed(uint32_t result) { return {result, Tee_origin::Tee, false, 0}; }

// `msg` holds the request words; they are written only after the copy-in,
// whose semaphore call uses the message registers.
Outcome exchange(Kta_agent &a, const void *msg, unsigned words, uint32_t types, Kta_param params[4]) {
  if (!a.reachable() || !a.shm) return failed(Tee_result::Communication);
  Buffer_hold hold(a.shm->sem);  // (1)
  auto *base = reinterpret_cast<uint8_t *>(a.shm->addr);
  long long size = kern::ds_size(a.shm->ds);
  Kta_copy_plan plan;
  // A size that is not positive is passed as 0, which the copy-in refuses as too short before it
  // writes to the buffer.
  uint32_t r = kta_copy_in(base, size > 0 ? uint64_t(size) : 0, types, params, plan);  // (2)
  if (r) return failed(r);                                                              // (2A)

  kern::Utcb *u = kern::utcb();
  memcpy(u->mr, msg, words * sizeof(uint64_t));
  kern::Msg_tag t = kern::ipc_call(a.tee_server, kern::Msg_tag(0, words));  // (3)

  // A failed call or an unknown label is a communication error. Only the crash label sets crashed,
  // which is what the callers test before dropping the keep-alive.
  if (t.has_error() || (t.label != 0 && t.label != Kta_ctrl_crashed))  // (4)
    return failed(Tee_result::Communication);
  if (t.label == Kta_ctrl_crashed) return {Tee_result::Target_dead, Tee_origin::Tee, true, 0};

  // The context must be taken before the semaphore is released on return, since that call uses the
  // message registers too. A reply without words gives context 0.
  uint64_t context = t.words >= 1 ? u->mr[0] : 0;  // (5)
  r = kta_copy_back(base, plan, params);
  if (r) return failed(r);
  // Read while the semaphore is still held, as the next exchange may overwrite it. A refused
  // copy-back returns earlier, so its error replaces the TA's own result.
  uint32_t result;
  memcpy(&result, base + offsetof(Kta_shared_buffer, result), sizeof(result));
  return {result, Tee_origin::Trusted_app, false, context};
}  // (6)

}  // namespace

// The request is the operation word alone; the parameters travel in the buffer. On any failure
// *context is set to 0.
uint32_t OpenSession(Kta_agent &agent, uint32_t paramTypes, Kta_param params[4],
                     uint64_t *context, uint32_t *origin) {
  uint64_t msg = KTA_CTRL_OPEN_SESSION;
  Outcome o = exchange(agent, &msg, 1, paramTypes, params);
  if (o.crashed && agent.should_keep_alive()) {
    WY_LOG_ERR("keep alive ta crash,enable to reboot\n");
    agent.drop_keep_alive();
  }
  *context = o.context;
  *origin = o.origin;
  return o.result;
}

uint32_t InvokeCommand(Kta_agent &agent, uint64_t context, uint32_t command, uint32_t paramTypes,
                       Kta_param params[4], const Tee_secure_info &caller, uint32_t *origin) {
  Kta_ctrl_invoke_msg msg{};
  msg.op = KTA_CTRL_INVOKE_COMMAND;
  msg.context = context;
  msg.command = command;
  msg.caller = caller;
  // The message length is given in 8-byte words, so the structure's size has to be a multiple of 8
  // for its tail to be sent.
  Outcome o = exchange(agent, &msg, sizeof(msg) / 8, paramTypes, params);
  if (o.crashed && agent.should_keep_alive()) {
    WY_LOG_ERR("keep alive ta crash,enable to reboot\n");
    agent.drop_keep_alive();
  }
  *origin = o.origin;
  return o.result;
}

// No parameters are passed, so this needs neither the buffer nor its semaphore. The reply is not
// examined and the caller gets no result.
void CloseSession(Kta_agent &agent, uint64_t context) {
  if (!agent.reachable()) return;
  Kta_ctrl_close_msg msg{};
  msg.op = KTA_CTRL_CLOSE_SESSION;
  msg.context = context;
  memcpy(kern::utcb()->mr, &msg, sizeof(msg));
  kern::ipc_call(agent.tee_server, kern::Msg_tag(0, sizeof(msg) / 8));
}

}  // namespace KtaMgmt
