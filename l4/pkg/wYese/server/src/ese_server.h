// wYese: the eSE server. Two threads:
//   - the main thread serves every TA's gate ("ese_client", one ese_server
//     object and one ese_client_record per registered TA), one request at a
//     time, so the inner manager is never called concurrently;
//   - the allocation thread serves "ese_register" (the loader's
//     registrations, ese_allocate_capability_server).
// The client list, the dataspace list and the records' in-use marks are
// shared by both and guarded by one mutex (g_client_lock).
#pragma once

#include <cstdint>
#include <mutex>

#include "ese_client_protocol.h"
#include "ese_client_record.h"
#include "kern/registry.h"
#include "lib_secelem_inner.h"

namespace Ese {

// One open transfer dataspace, in the program's dataspace list. The
// fields of the system's record (links, address, size, capability), then
// the number the client names it by and the record of the TA that opened
// it: a dataspace serves only its opener.
struct ese_dataspace_record {
  ese_dataspace_record *next;
  ese_dataspace_record *prev;
  void *addr;
  uint32_t size;
  uint32_t pad;
  uint64_t cap;
  uint64_t ds_id;
  const ese_client_record *owner;
};
static_assert(sizeof(ese_dataspace_record) == 56);
static_assert(offsetof(ese_dataspace_record, addr) == 16);
static_assert(offsetof(ese_dataspace_record, cap) == 32);

// The server object of one TA's gate; the gate's label is its address.
class ese_server : public kern::Server_object {
 public:
  ese_server() = default;
  ~ese_server() override;

  // The "ese_client" protocol for the TA of `rec` (the main thread).
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

  ese_client_record *rec = nullptr;
  // Guarded by g_client_lock: a request of this TA is being served; the TA
  // was unregistered meanwhile, so the end of the request tears it down.
  bool busy = false;
  bool dead = false;

 private:
  kern::Msg_tag serve(uint64_t op, kern::Ipc_stream &ios);
  kern::Msg_tag transmit(uint64_t op, kern::Ipc_stream &ios);
  kern::Msg_tag select_response(kern::Ipc_stream &ios);
  kern::Msg_tag dataspace_open(kern::Ipc_stream &ios);
  kern::Msg_tag dataspace_close(kern::Ipc_stream &ios);
  // This TA's select-response page (made at its first use, main thread).
  kern::Cap_idx page_ds_ = kern::Cap_invalid;
  uint8_t *page_ = nullptr;
};

// --- state shared by the two threads (ese_state.cc) -----------------------------

extern std::mutex g_client_lock;  // guards the client list, the dataspace list, busy and dead

// The record of a TA's UUID (the last one in list order), or null.
// Caller holds g_client_lock.
ese_client_record *find_client_locked(const TEE_UUID &uuid);
void insert_client_locked(ese_client_record *rec);
void unlink_client_locked(ese_client_record *rec);

// The answer to a request whose gate label names no registered TA.
kern::Msg_tag answer_unknown_caller(kern::Msg_tag tag, kern::Ipc_stream &ios);

// The record's UUID in network order, from the TEE_UUID it holds.
void write_net_uuid(ese_client_record *rec);

// The server of a request's gate label, marked busy; null when the label
// names no registered TA.
ese_server *claim(uint64_t label);
// The end of the request: the mark goes, and a TA unregistered meanwhile
// is torn down now.
void release(ese_server *s);

// Everything of an unregistered TA but its gate: its dataspaces, its
// select-response page, its server object and its record. Nothing may use
// them any more.
void teardown(ese_client_record *rec);

// The dataspace `ds_id` of `owner`, or null. Caller holds g_client_lock.
ese_dataspace_record *find_ds_locked(uint64_t ds_id, const ese_client_record *owner);
unsigned count_ds_locked(const ese_client_record *owner);
void insert_ds_locked(ese_dataspace_record *d);
void unlink_ds_locked(ese_dataspace_record *d);
// Detaches and releases a dataspace no list holds any more.
void free_ds(ese_dataspace_record *d);
uint64_t new_ds_id();

// The thread that serves the TAs' gates.
kern::Cap_idx main_thread();

// --- the program (ese_main.cc, ese_register.cc) -------------------------------------

// "ese_register" on the allocation thread.
class ese_allocate_capability_server : public kern::Server_object {
 public:
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;
};

// Starts ese_allocate_capability_thread; 0 or the failed thread creation's
// error. The thread reports through ese_register_bound() whether it has
// bound "ese_register".
int start_ese_dynamic_alloc_cap();
void *ese_allocate_capability_thread(void *);
// Waits for the allocation thread's bind: true when "ese_register" is
// served.
bool ese_register_bound();

kern::Msg_tag register_ese_cap(const TEE_UUID &uuid, kern::Ipc_stream &ios);
kern::Msg_tag unregister_ese_cap(const TEE_UUID &uuid, kern::Ipc_stream &ios);

// Steps 1 to 5 of main on the calling thread, which then serves the TAs'
// gates (serve_clients). 0, or the program's exit value (-2: no eSE bus, or
// "ese_register" could not be served).
int ese_start();
// Step 6: the TAs' gates, one request at a time, until stop_serving().
void serve_clients();
void stop_serving();

}  // namespace Ese
