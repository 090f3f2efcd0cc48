// The TA-to-TA client of libwYkta (TEE_OpenTASession and its siblings):
// one agent per target TA, the sessions on them, and the cache of per-UUID
// semaphores.
//
// An open, numbered as in the code:
//   (1) the target UUID's semaphore from the cache, else from "ta_mutex";
//   (2) down it;
//   (3) the agent of the target from the agent list, else a new one:
//       (3A) KTA_MGR_OPEN_BRIDGE on "ta_manager" (the loader launches the
//       target when it does not run) gives the bridge id and the target's
//       "tee_server"; (3B) KTA_CTRL_GET_SHM fetches its buffer;
//   (4) a reference for the open;
//   (5) the KTA_CTRL_OPEN_SESSION exchange (the loader's, kta_agent.h);
//   (6) on success a session record, holding one more reference;
//   (7) the origin;
//   (8) the open's reference dropped;
//   (9) up the semaphore; (10) when (8) was the last reference, the agent
//       goes and KTA_MGR_CLOSE_BRIDGE is sent, with the semaphore free.
// A close takes the same semaphore around KTA_CTRL_CLOSE_SESSION and the
// session's removal, and destroys an agent left without references only
// after it is up again: the loader's bridge close may tear the target down
// or wait behind a teardown that a later open of the same UUID waits for,
// and the opener must be able to take the semaphore meanwhile.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "kern/low_arena.h"
#include "kta_agent.h"
#include "kta_loader_protocol.h"
#include "toolbox/dict.h"

namespace Kta {

// The agent of one target TA.
class Kta_agent : public KtaMgmt::Kta_agent, public ToolBox::DictItem<TEE_UUID> {
 public:
  // (3A), (3B): bridges to the target and attaches its buffer, then lists
  // the agent (count 0). Null with *err: 1 without "ta_manager" or a slot,
  // the manager's TEE result when the bridge is refused (0xFFFF000E when it
  // names none), 0xFFFF000C when the buffer cannot be had.
  static Kta_agent *create(const TEE_UUID *target, uint32_t *err);
  // The listed agent of `uuid` with a reference taken, or null; an agent
  // whose last reference has gone counts as absent.
  static Kta_agent *find_get(const TEE_UUID &uuid);

  // Closes the bridge, unlists the agent, frees its gate; the buffer goes
  // with the Kta_agent part.
  ~Kta_agent() override;

  uint64_t bridge_id() const { return bridge_; }

 private:
  Kta_agent(kern::Cap_idx gate, const TEE_UUID &target, uint64_t bridge);

  uint64_t bridge_;
  bool listed_ = false;
};

// Agents listed now (tests).
int64_t listed_agents();

}  // namespace Kta

namespace KtaMgmt {

// One open session; its address is the handle, found by its low 32 bits.
struct Session : kern::Low_alloc, ToolBox::DictItem<int64_t> {
  Session() { key = int64_t(reinterpret_cast<uintptr_t>(this)); }
  Kta::Kta_agent *agent = nullptr;  // one reference
  void *context = nullptr;          // left null
  uint64_t ta_context = 0;          // from the target's open
};

// The process's cache of per-UUID semaphores, made at first use; entries
// are never removed.
class Mutex {
 public:
  static Mutex &get();

 private:
  friend kern::Cap_idx query_kta_mutex(const TEE_UUID &target);
  Mutex() = default;
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;  // guards mutexes_
  std::vector<kta_mutex_t *> mutexes_;
};

// (1) The semaphore of `target` from the cache, asked of "ta_mutex" when
// not cached (the call runs with the cache's mutex held); Cap_invalid on
// any failure.
kern::Cap_idx query_kta_mutex(const TEE_UUID &target);

}  // namespace KtaMgmt
