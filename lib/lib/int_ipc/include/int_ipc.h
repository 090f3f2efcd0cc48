// int_ipc: one framework service calling another as a normal-world client
// does. Sessions are opened through the session broker
// "com.halvorn.velquin.srv.sys"; each session owns one channel to its
// target port, kept as the session's user data in the kernel.
#pragma once

#include <cstdint>

#include "htee_api.h"
#include "vq_msg.h"

#include "vq_sysmem_proto.h"

constexpr const char *INT_IPC_BROKER = SYSMEM_SYS_PORT;
// How long a connect waits for the port's owner (ms).
constexpr uint32_t INT_IPC_CONNECT_WAIT = 10000;

TZ_RESULT UTEE_CreateSession(const char *port_name, uint32_t *session);
TZ_RESULT UTEE_CloseSession(uint32_t session);
TZ_RESULT UTEE_TeeServiceCall(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param params[4]);
TZ_RESULT send_internal_msg(int channel, uint32_t session, uint32_t command, uint32_t paramTypes,
                            vq_param params[4]);

// Program start and exit (a constructor and a destructor call them).
void int_ipc_init();
void int_ipc_deinit();
