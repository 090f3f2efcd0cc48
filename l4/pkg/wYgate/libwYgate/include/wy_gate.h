// libwYgate: how the TEE's servers and libraries reach the gateway's
// services. Every function finds its service by name in the calling
// program's capability table at each call.
#ifndef WY_GATE_H
#define WY_GATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// --- start-up reports ("wygate_msg") ---------------------------------------

// Report types of send_msg_2_reeagent.
#define WY_REEAGENT_MSG_FROM_SERVICE 1  // a TEE server has started
#define WY_REEAGENT_MSG_FROM_TEE 2
#define WY_REEAGENT_MSG_SET_STATE 3

// Sends one report to the gateway and waits for its answer (without a
// time-out). Returns the low 32 bits of the answer's first word (0), or -1
// when "wygate_msg" is missing, the type unknown or the call failed.
int send_msg_2_reeagent(int type, uint32_t status);

#ifdef __cplusplus
}
#endif

#endif
