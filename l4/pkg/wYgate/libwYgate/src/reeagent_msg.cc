// send_msg_2_reeagent: start-up reports to the gateway's message service.
#include "kern/caps.h"
#include "kern/ipc.h"
#include "wy_gate.h"
#include "wy_log.h"
#include "wygate_services.h"

// Translates the report type into the gateway's opcode before touching the message registers, so
// an unknown type fails with nothing sent.
extern "C" int send_msg_2_reeagent(int type, uint32_t status) {
  kern::Cap_idx gate = kern::get_cap("wygate_msg");
  if (kern::cap_is_invalid(gate)) {
    WY_LOG_ERR("Cannot get wygate_msg cap.\n");
    return -1;
  }
  uint64_t opcode;
  switch (type) {
    case WY_REEAGENT_MSG_FROM_SERVICE: opcode = WOLK_msg_From_SERVICE; break;
    case WY_REEAGENT_MSG_FROM_TEE: opcode = WOLK_msg_From_TEE; break;
    case WY_REEAGENT_MSG_SET_STATE: opcode = WOLK_msg_Set_State; break;
    default:
      WY_LOG_ERR("Failed to send message to ree-agent.\n");
      return -1;
  }
  // {u64 opcode, u64 status}
  kern::Utcb *u = kern::utcb();
  u->mr[0] = opcode;
  u->mr[1] = status;
  kern::Msg_tag t = kern::ipc_call(gate, kern::Msg_tag(0, 2));
  // Any nonzero label is a failure here, positive ones included, whereas reetime_call rejects only
  // negative labels.
  if (t.has_error() || t.label != 0) {
    WY_LOG_ERR("Failed to send message to ree-agent.\n");
    return -1;
  }
  // With no reply words, mr[0] holds no answer, so the result is 0 rather than a stale register.
  return t.words ? int(uint32_t(u->mr[0])) : 0;
}
