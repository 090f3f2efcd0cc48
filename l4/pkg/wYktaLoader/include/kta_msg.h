// The client request in the shared-memory pool: the message the normal world
// writes into Kta_shm_pool for each open session, invoke command and close
// session, in the message layout of the normal world's TEE driver.
//
// Little-endian. A message starts at a pool address that is a multiple of 8:
// a 32-byte header, then num_params parameters of 32 bytes each.
//
//   Kta_msg_arg                          Kta_msg_param
//   +0   u32 cmd      +4  u32 func       +0  u64 attr   (type in bits 0-7)
//   +8   u32 session  +12 u32 cancel_id  +8  u64 a
//   +16  u32 pad      +20 u32 ret        +16 u64 b
//   +24  u32 ret_origin +28 u32 num_params +24 u64 c
//   +32  Kta_msg_param params[num_params]
//
// The loader reads each field once into its own memory: the normal world can
// change the pool at any time.
#ifndef KTA_MSG_H
#define KTA_MSG_H

#include <stddef.h>
#include <stdint.h>

// Kta_msg_arg.cmd
#define KTA_MSG_CMD_OPEN_SESSION 0u
#define KTA_MSG_CMD_INVOKE_COMMAND 1u
#define KTA_MSG_CMD_CLOSE_SESSION 2u

// Kta_msg_param.attr: the parameter type is attr & KTA_MSG_ATTR_TYPE_MASK.
#define KTA_MSG_ATTR_TYPE_MASK 0xFFu
#define KTA_MSG_ATTR_TYPE_NONE 0x0u
#define KTA_MSG_ATTR_TYPE_VALUE_INPUT 0x1u   // a and b, low 32 bits each
#define KTA_MSG_ATTR_TYPE_VALUE_OUTPUT 0x2u
#define KTA_MSG_ATTR_TYPE_VALUE_INOUT 0x3u
#define KTA_MSG_ATTR_TYPE_TMEM_INPUT 0x9u    // a = physical address in the pool,
#define KTA_MSG_ATTR_TYPE_TMEM_OUTPUT 0xAu   // b = size (low 32 bits)
#define KTA_MSG_ATTR_TYPE_TMEM_INOUT 0xBu
// Meta and fragment bits: a parameter passed on to the TA has both clear.
#define KTA_MSG_ATTR_META 0x100u
#define KTA_MSG_ATTR_FRAGMENT 0x200u
#define KTA_MSG_ATTR_META_FRAG_MASK 0x300u
// Of an open, params[0] and params[1] carry exactly this attr: params[0] the
// TA's UUID in a and b, params[1] the client's UUID in a and b and its login
// in c. UUIDs travel as 16 octets in RFC 4122 order (as they lie in memory).
#define KTA_MSG_ATTR_META_VALUE_INPUT (KTA_MSG_ATTR_META | KTA_MSG_ATTR_TYPE_VALUE_INPUT)
#define KTA_MSG_NUM_META_PARAMS 2u

// Client logins accepted at open (params[1].c); 3 and 7 and above are refused.
#define KTA_MSG_LOGIN_PUBLIC 0u
#define KTA_MSG_LOGIN_USER 1u
#define KTA_MSG_LOGIN_GROUP 2u
#define KTA_MSG_LOGIN_APPLICATION 4u
#define KTA_MSG_LOGIN_APPLICATION_USER 5u
#define KTA_MSG_LOGIN_APPLICATION_GROUP 6u

// Parameters a TA receives: the four GlobalPlatform parameters. An open
// carries the two meta parameters in front of them.
#define KTA_MSG_MAX_TA_PARAMS 4u

#define KTA_MSG_ARG_ALIGN 8u
#define KTA_MSG_HEADER_SIZE 32u
#define KTA_MSG_PARAM_SIZE 32u

typedef struct {
  uint64_t attr;
  uint64_t a;
  uint64_t b;
  uint64_t c;
} Kta_msg_param;

typedef struct {
  uint32_t cmd;
  uint32_t func;        // command id of an invoke
  uint32_t session;     // input of invoke and close, output of open
  uint32_t cancel_id;   // not used
  uint32_t pad;         // not used
  uint32_t ret;         // output: TEE result
  uint32_t ret_origin;  // output: origin of the result
  uint32_t num_params;  // Kta_msg_param records that follow
  Kta_msg_param params[];
} Kta_msg_arg;

// Bytes of a message with n parameters.
#define KTA_MSG_ARG_SIZE(n) (KTA_MSG_HEADER_SIZE + (size_t)(n) * KTA_MSG_PARAM_SIZE)

#ifdef __cplusplus
#define KTA_MSG_ASSERT(c) static_assert(c, #c)
#else
#define KTA_MSG_ASSERT(c) _Static_assert(c, #c)
#endif
KTA_MSG_ASSERT(sizeof(Kta_msg_param) == KTA_MSG_PARAM_SIZE);
KTA_MSG_ASSERT(offsetof(Kta_msg_param, attr) == 0);
KTA_MSG_ASSERT(offsetof(Kta_msg_param, a) == 8);
KTA_MSG_ASSERT(offsetof(Kta_msg_param, b) == 16);
KTA_MSG_ASSERT(offsetof(Kta_msg_param, c) == 24);
KTA_MSG_ASSERT(sizeof(Kta_msg_arg) == KTA_MSG_HEADER_SIZE);
KTA_MSG_ASSERT(offsetof(Kta_msg_arg, cmd) == 0);
KTA_MSG_ASSERT(offsetof(Kta_msg_arg, func) == 4);
KTA_MSG_ASSERT(offsetof(Kta_msg_arg, session) == 8);
KTA_MSG_ASSERT(offsetof(Kta_msg_arg, cancel_id) == 12);
KTA_MSG_ASSERT(offsetof(Kta_msg_arg, pad) == 16);
KTA_MSG_ASSERT(offsetof(Kta_msg_arg, ret) == 20);
KTA_MSG_ASSERT(offsetof(Kta_msg_arg, ret_origin) == 24);
KTA_MSG_ASSERT(offsetof(Kta_msg_arg, num_params) == 28);
KTA_MSG_ASSERT(offsetof(Kta_msg_arg, params) == 32);
#undef KTA_MSG_ASSERT

#endif
