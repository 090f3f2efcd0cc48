// The loader's door to the normal world: the shared-memory pool, the
// front-end service "tee_server_s" and the four request handlers that carry
// the client requests of the pool (open session, invoke command, close
// session) to the TAs.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "kern/registry.h"
#include "kta_control.h"
#include "kta_msg.h"
#include "server.h"

namespace KtaLoader {

// ---------------------------------------------------------------------------
// Kta_shm_pool
// ---------------------------------------------------------------------------

// The normal world's pool of client requests, mapped non-secure once for the
// loader's life. A pool address pa lies at va + (pa - pa of the pool).
class Kta_shm_pool {
 public:
  // The range test: [pa, pa + len) inside the pool, nothing wrapping. A
  // length of 0 passes for pa != 0 from the pool's start to its end
  // inclusive. False while no pool is registered.
  bool contains(uint64_t pa, uint64_t len) const;
  // The loader's address of pool address pa (which passed the range test).
  uint8_t *at(uint64_t pa) const;

  bool registered() const { return registered_.load(std::memory_order_acquire); }
  void set(uint64_t pa, uint32_t size, void *va);

 private:
  std::atomic<bool> registered_{false};  // set once, after the fields below
  uint64_t pa_ = 0;
  uint32_t size_ = 0;
  uint8_t *va_ = nullptr;
};

extern Kta_shm_pool shm_pool;

// Maps non-secure memory (wy_pf_mm_map): 0 and *va, or a negative error.
using Pool_map_fn = int (*)(uint64_t pa, uint32_t size, uint32_t flags, void **va);
void set_pool_map(Pool_map_fn fn);

// KTA_LOADER_REGISTER_SHM_POOL: the first pool with a nonzero size that can
// be mapped stays; every later one is ignored.
void register_shm_pool(uint64_t pa, uint32_t size);

// ---------------------------------------------------------------------------
// Request handlers
// ---------------------------------------------------------------------------

// One request handler: its own server thread and gate; busy from the moment
// the search hands it out until the request it was handed out for ends. A
// request is one message of the pool, checked and converted here.
class Kta_handler : public kern::Server_object {
 public:
  // The busy word: idle, running a request, or handed out by the search and
  // waiting for the request of the caller it was handed to.
  enum : uint32_t { Idle = 0, Running = 1, Handed_out = 2 };

  Kta_handler();  // ends the program when its gate cannot be made
  ~Kta_handler() override {}

  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

  kern::Cap_idx gate() const { return obj_cap(); }
  // 0 while idle. Written by the handler's thread (a request runs, a
  // request ends) and by the main thread's search (the handler is handed
  // out).
  uint32_t busy() const { return busy_.load(std::memory_order_acquire); }
  // The search's hand-out at system time now_us: true when the handler was
  // idle, or was handed out at least lapse_us before and its request never
  // came. From then on no search hands it out again until that request has
  // run: a second caller's request would wait at its gate behind the
  // first, however long that one takes.
  bool hand_out(uint64_t now_us, uint64_t lapse_us);

 private:
  Server server_;
  std::atomic<uint32_t> busy_{Idle};
  std::atomic<uint64_t> handed_out_us_{0};  // written by the search only
};

// The pool of handlers.
class Kta_service_manager {
 public:
  // KTA_LOADER_GET_CAP waits this many passes of 5 ms for an idle handler
  // (about 5 s: the gateway's wait for a free request handler).
  static constexpr unsigned Get_cap_passes = 1000;
  static constexpr unsigned Get_cap_sleep_ms = 5;
  // A handler handed out whose request has not come after two whole
  // searches is idle again (its caller could not send it): longer than one
  // search, so that a search never outlasts a hand-out made just before it.
  static constexpr uint64_t Hand_out_lapse_ms = 2ull * Get_cap_passes * Get_cap_sleep_ms;

  explicit Kta_service_manager(unsigned handlers);
  ~Kta_service_manager() {}  // frees only the vector

  // The gate of the first idle handler in pool order, handed out (busy) from
  // now on, or Cap_invalid after the last pass.
  kern::Cap_idx get_cap();

  Kta_handler *handler(unsigned i) const { return handlers_.at(i); }
  unsigned size() const { return unsigned(handlers_.size()); }

  // The sleep between passes (tests count passes instead of sleeping).
  static void set_retry_sleep(void (*fn)(uint64_t ms));

 private:
  std::vector<Kta_handler *> handlers_;
};

// The server object of "tee_server_s".
class Kta_loader_server : public kern::Server_object {
 public:
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;
};

// ---------------------------------------------------------------------------
// Request decoding (the handlers' work, open for tests)
// ---------------------------------------------------------------------------

// Carries out the client request at pool address pa; results are written
// into the message. A message that fails its range checks is not touched.
void handle_client_request(uint64_t pa);

// The meta parameters of an open: the TA's UUID, the client's login and
// UUID. False for a wrong attr or a login that is not accepted.
struct Open_meta {
  TEE_UUID ta;
  TEE_UUID client;
  uint32_t login;
};
bool decode_open_meta(const Kta_msg_param &p0, const Kta_msg_param &p1, Open_meta *out);

// A UUID sent as 16 octets in RFC 4122 order in two u64 words.
TEE_UUID uuid_from_octets(uint64_t a, uint64_t b);

}  // namespace KtaLoader
