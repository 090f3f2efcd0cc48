/* The driver command protocol: how a client (a TA through libwYdrv_call, or
 * the normal world through the loader) drives a driver TA built on
 * libwYdrv_framework. Shared by both ends.
 *
 * Every driver command is one GlobalPlatform invoke whose command id is a
 * DRV_CMD_* and whose paramTypes are DRV_PARAM_TYPES (0x25):
 *
 *   parameter 0  memory reference input, exactly one drv_param (24 bytes)
 *   parameter 1  value output; a receives the driver's return code: 0, the
 *                driver callback's nonzero value, or -1 when the framework
 *                refuses the command
 *
 * A session to a driver is opened with the same paramTypes, parameter 0
 * holding the client's 16-byte TEE_UUID.
 *
 *   id  command                       drv_param used      from
 *   0   DRV_CMD_GET_DRIVER_ID         -                   anyone
 *   1   DRV_CMD_REGISTER_DCI_BUFFER   arg pa, word size   the normal world only
 *   2   DRV_CMD_FREE_DCI_BUFFER       arg pa              the normal world only
 *   3   DRV_CMD_NOTIFY_FROM_REE       word                the normal world only
 *   4   DRV_CMD_OPEN                  arg                 a client TA's session
 *   5   DRV_CMD_IOCTL                 word cmd, arg       a client TA's session, or the
 *                                                         normal world (no session)
 *   6   DRV_CMD_CLOSE                 -                   a client TA's session
 */
#ifndef DRV_PROTOCOL_H
#define DRV_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

enum Driver_command_protocol {
  DRV_CMD_GET_DRIVER_ID = 0,
  DRV_CMD_REGISTER_DCI_BUFFER = 1,
  DRV_CMD_FREE_DCI_BUFFER = 2,
  DRV_CMD_NOTIFY_FROM_REE = 3,
  DRV_CMD_OPEN = 4,
  DRV_CMD_IOCTL = 5,
  DRV_CMD_CLOSE = 6,
};

/* Parameter 0 memory reference input, parameter 1 value output. */
#define DRV_PARAM_TYPES 0x25u

/* The driver's refusal of a DCI command that does not come from the normal
 * world (TEE_ERROR_ACCESS_DENIED). */
#define DRV_DCI_REFUSED 0xFFFF0001u

/* drv_param, 24 bytes:
 *   +0  u32 cmd (the driver command; not examined by the driver)
 *   +4  4 bytes not used
 *   +8  u64 arg
 *   +16 u32 word: the ioctl command, the DCI buffer's size or the normal
 *       world's command word
 *   +20 4 bytes not used */
struct drv_param {
  uint32_t cmd;
  uint32_t pad0;
  uint64_t arg;
  uint32_t word;
  uint32_t pad1;
};

#ifdef __cplusplus
static_assert(sizeof(drv_param) == 24, "drv_param is 24 bytes");
static_assert(offsetof(drv_param, arg) == 8, "arg at +8");
static_assert(offsetof(drv_param, word) == 16, "word at +16");
#endif

#endif
