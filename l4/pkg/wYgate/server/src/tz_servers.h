// The server objects of the gateway's services. Each lives on its service's
// thread (gate_services.h) and answers one request at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "gate_services.h"
#include "kern/registry.h"

// "wygate_vfs" (protocol 69): hands out vfs_share_memory with its
// semaphore and passes file requests to the normal world's agent.
class TZ_vfs_server : public kern::Server_object {
 public:
  // Makes the file-buffer semaphore with one token. None when the
  // semaphore cannot be made: the file service then does not start.
  static std::unique_ptr<TZ_vfs_server> create(Service_thread *rec);
  ~TZ_vfs_server() override;

  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  TZ_vfs_server(Service_thread *rec, kern::Cap_idx sem) : rec_(rec), sem_(sem) {}
  kern::Msg_tag get_buffer(kern::Ipc_stream &ios);

  Service_thread *rec_;
  kern::Cap_idx sem_;
  // The values of the first successful VFS_OP_GET_BUFFER, for good.
  uint64_t addr_ = 0;
  uint32_t size_ = 0;
};

// "wygate_reetime" (protocol 70): the normal world's uptime or wall clock.
class TZ_reetime_server : public kern::Server_object {
 public:
  explicit TZ_reetime_server(Service_thread *rec) : rec_(rec) {}
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  Service_thread *rec_;
};

// "wygate_msg" (any label): start-up reports to the main thread, and the
// secure monitor's message state.
class TZ_msg_server : public kern::Server_object {
 public:
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;
};

// "wygate_irq_state" (any label): interrupt routing of the secure monitor.
class TZ_drm_server : public kern::Server_object {
 public:
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;
};

// The request-answer cycle of the file and time services: posts one
// request of `type` (param0 as given) and waits for its answer.
void ree_request(Service_thread *rec, uint64_t type, uint64_t param0);
