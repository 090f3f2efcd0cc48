// KtaMgmt::Kta_agent: a caller's proxy of one TA reached over kta_control,
// and the exchanges through the TA's Kta_shared_buffer.
//
// The loader makes one agent per TA it launched (KtaMgmt::wYkta); a TA that
// calls other TAs makes one per target. Both use the exchanges below, which
// are the one copy-in and copy-back of the parameter buffer in the system.
//
// An exchange, numbered as in the code:
//   (1) down the TA's buffer semaphore;
//   (2) copy the parameters in; (2A) a block that does not fit ends the
//       exchange with 0xFFFF0010 before anything is sent;
//   (3) call the TA's "tee_server" gate;
//   (4) classify the reply: IPC error or an unknown label 0xFFFF000E,
//       label -2 (crashed) 0xFFFF3024, both with origin 3;
//   (5) label 0: copy the outputs back by what (2) wrote, the result from
//       offset 0x44 with origin 4;
//   (6) up the buffer semaphore.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "kta_control.h"

namespace KtaMgmt {

class Kta_agent {
 public:
  explicit Kta_agent(kern::Cap_idx tee_server);
  // Destroys the mutex and drops the buffer record (at its last reference the
  // buffer is detached and its two capability slots are freed).
  virtual ~Kta_agent();
  Kta_agent(const Kta_agent &) = delete;
  Kta_agent &operator=(const Kta_agent &) = delete;

  // Whether the TA keeps a reference of its own while it runs. A plain agent
  // has no manifest to tell: it logs and answers false.
  virtual bool should_keep_alive();

  // False once the TA is known to have ended: the exchanges then send
  // nothing and answer as an IPC failure does.
  virtual bool reachable() const { return true; }

  // --- references (count + 1 and - 1 under the agent's mutex) ---
  void get();
  // A reference unless the count has already reached 0: an agent whose last
  // reference is gone is being torn down and counts as absent.
  bool get_live();
  // Drops one reference; true when it was the last one, and the caller then
  // runs the deleting destructor.
  [[nodiscard]] bool put();
  // The keep-alive reference, taken once by the open that made the agent.
  void take_keep_alive();
  // Drops the keep-alive reference if the agent still holds it (at most once
  // in its life), without the zero test: the caller holds a reference too.
  void drop_keep_alive();
  int64_t refs() const;
  bool holds_keep_alive() const;

  kern::Cap_idx tee_server;
  Kta_shm_record *shm = nullptr;  // null until the buffer is attached

 private:
  mutable pthread_mutex_t lock_;  // guards count_ and keep_alive_
  int64_t count_ = 0;
  bool keep_alive_ = false;
};

// Drops a buffer record: count - 1, and at 0 the buffer is detached, its
// dataspace and semaphore slots are freed and the record goes.
void drop_shm_record(Kta_shm_record *r);

// Fetches the TA's buffer with KTA_CTRL_GET_SHM on the agent's gate (the
// call waits until the TA has bound its control object) and attaches it
// read-write; on 0 the agent holds the record. Otherwise nothing is held
// and *what names the step that failed: -12 no capability slot, the IPC
// error (-2000 - code) or the TA's label for the request, -22 a buffer too
// small for the slots or no dataspace, the region manager's error for the
// attach.
long attach_shm(Kta_agent &agent, const char **what);

// One KTA_CTRL_OPEN_SESSION exchange. On result 0 *context is the TA's
// session context.
uint32_t OpenSession(Kta_agent &agent, uint32_t paramTypes, Kta_param params[4],
                     uint64_t *context, uint32_t *origin);

// One KTA_CTRL_INVOKE_COMMAND exchange, naming `caller` as the command's
// caller (all zero from the loader).
uint32_t InvokeCommand(Kta_agent &agent, uint64_t context, uint32_t command, uint32_t paramTypes,
                       Kta_param params[4], const Tee_secure_info &caller, uint32_t *origin);

// Sends KTA_CTRL_CLOSE_SESSION and ignores the reply; takes no semaphore.
void CloseSession(Kta_agent &agent, uint64_t context);

// --- the parameter copy, used by the exchanges (and their tests) ---

// What the copy-in wrote, kept by the caller for the copy-back: the TA
// reports sizes, values and the result, never types or offsets.
struct Kta_copy_plan {
  uint32_t types[Kta_param_type::Count];
  uint64_t offset[Kta_param_type::Count];  // block offsets of memory references
};

// (2) Writes paramTypes, the slots and the blocks into the buffer at `base`
// of `size` bytes. 0, or 0xFFFF0010 when a block does not fit the data area
// (or the buffer has none).
uint32_t kta_copy_in(uint8_t *base, uint64_t size, uint32_t paramTypes, const Kta_param params[4],
                     Kta_copy_plan &plan);

// (5) Copies value outputs, memory-reference bytes and sizes back into the
// caller's parameters. 0, or 0xFFFF0010 when the TA reports a memory
// reference larger than the caller's (parameters after it are not copied).
uint32_t kta_copy_back(const uint8_t *base, const Kta_copy_plan &plan, Kta_param params[4]);

}  // namespace KtaMgmt
