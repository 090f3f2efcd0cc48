// Kta_ctrl_obj: the TA side of kta_control on "tee_server".
//
//   op  name                     TA action                        reply
//   0   KTA_CTRL_QUIT            sets the server's exit flag      none (-13 from a TA)
//   1   KTA_CTRL_GET_SHM         makes the buffer and semaphore   0 + items: dataspace, semaphore;
//                                once, then hands out the same    -12 when they cannot be made
//   2   KTA_CTRL_RELEASE_SHM     drops the buffer                 0 (-13 from a TA)
//   3   KTA_CTRL_OPEN_SESSION    TA_OpenSessionEntryPoint         0 + u64 session context; -12 no buffer
//   4   KTA_CTRL_INVOKE_COMMAND  tee_secure_info, then           0; -12 no buffer; -13 from a
//                                TA_InvokeCommandEntryPoint       TA whose record is not login 1
//   5   KTA_CTRL_CLOSE_SESSION   TA_CloseSessionEntryPoint        0 (no buffer needed)
//   other                                                         -38
// A message without words is KTA_CTRL_QUIT. The TEE result of open and
// invoke is the buffer's result word; a memory reference outside the data
// area gives TEE_ERROR_BAD_PARAMETERS there, without calling the TA.
// In panic mode every operation but quit is answered -2.
//
// Callers: the loader calls through capabilities with the special right S;
// client TAs hold the gate from the TA manager without it. Quit and
// KTA_CTRL_RELEASE_SHM through a capability without S are refused with -13
// (they would end the TA or its buffer for every caller), and so is a
// command through one whose caller record does not name a TA (login 1).
// Which TA a client is cannot be told from the gate: every client holds the
// same one.
#pragma once

#include <cstdint>

#include "kern/registry.h"
#include "kta_control.h"
#include "server.h"

namespace Kta {

class Kta_ctrl_obj : public kern::Server_object {
 public:
  Kta_ctrl_obj(Server &server, bool panic) : server_(server), panic_(panic) {}
  // Drops a buffer that is still held.
  ~Kta_ctrl_obj() override;
  Kta_ctrl_obj(const Kta_ctrl_obj &) = delete;
  Kta_ctrl_obj &operator=(const Kta_ctrl_obj &) = delete;

  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  kern::Msg_tag get_shm(kern::Ipc_stream &ios);
  void release_shm();
  kern::Msg_tag open_session(kern::Ipc_stream &ios);
  kern::Msg_tag invoke_command(kern::Ipc_stream &ios, uint64_t context, uint32_t command,
                               bool from_loader);

  Server &server_;
  bool panic_;
  Kta_shm_record *shm_ = nullptr;  // null until the first KTA_CTRL_GET_SHM
  uint64_t shm_size_ = 0;          // bytes of the buffer shm_ names
};

}  // namespace Kta
