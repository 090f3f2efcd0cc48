// The gateway's four IPC services, as the gateway serves them and the
// gateway client library (and the init stand-in's phase messages) speak
// them. Every message is a stream of words; the first word is the
// operation.
//
//   "wygate_vfs"        protocol WYGATE_VFS_PROTO
//     {u32 VFS_OP_GET_BUFFER}   -> -19 until the normal world has registered
//                                  vfs_share_memory; else {u64 physical
//                                  address, u32 size} and one capability
//                                  item: the file-buffer semaphore
//     {u32 VFS_OP_REQUEST}      -> 0 once the normal world has answered the
//                                  request that lies in vfs_share_memory
//   "wygate_reetime"    protocol WYGATE_REETIME_PROTO
//     {u32 REETIME_OP_UPTIME | REETIME_OP_SYSTEM_TIME}
//                               -> 0 and {u64 seconds, u64 milliseconds}
//   "wygate_msg"        any label; {u64 opcode, u64 argument}
//                               -> 0 and {u32 0} (-38 for an unknown opcode)
//   "wygate_irq_state"  any label; a wy_sys_ipc_msg record: {u8 length L,
//                       u8 capability count, L data bytes: u8 operation,
//                       u32 interrupt number, u32 argument (unaligned)}
//                               -> 0 and the record {4, 0, pad, u32 0}
//
// Other operations of the vfs and time services answer -38, a message
// without words -1001 and another protocol -39.
#ifndef WYGATE_SERVICES_H
#define WYGATE_SERVICES_H

#include <stdint.h>

// --- "wygate_vfs" ------------------------------------------------------------

#define WYGATE_VFS_PROTO 69
#define VFS_OP_GET_BUFFER 0u
#define VFS_OP_REQUEST 1u
// Reply label of VFS_OP_GET_BUFFER before the normal world has registered
// the file buffer.
#define VFS_ERR_NOT_READY (-19)

// --- "wygate_reetime" ----------------------------------------------------------

#define WYGATE_REETIME_PROTO 70
#define REETIME_OP_UPTIME 0u
#define REETIME_OP_SYSTEM_TIME 1u

// --- "wygate_msg" --------------------------------------------------------------

//                                        argument       word to the gateway's
//                                                       main thread
#define WOLK_msg_From_SERVICE 0x41u         // u64 status   the status
#define WOLK_msg_From_TEE 0x42u             // none         0
#define WOLK_msg_From_SERVICE_Finish 0x43u  // none         CORE_SERVICE_FINISHED
#define WOLK_msg_From_TEE_Finish 0x44u      // none         CORE_TEE_FINISHED
#define WOLK_msg_Set_State 0x45u            // u32 value    none (1: T_MSG_STATE_ON,
                                            //              0: T_MSG_STATE_OFF)

// The words that end the two start-up phases.
#define CORE_SERVICE_FINISHED 0xAA55u
#define CORE_TEE_FINISHED 0x55AAu

// --- "wygate_irq_state" ----------------------------------------------------------

#define IRQ_STATE_SET_FIQ 1u      // T_SET_IRQ_AS_FIQ (interrupt, argument)
#define IRQ_STATE_SET_IRQ 2u      // T_SET_IRQ_AS_IRQ (interrupt, argument)
#define IRQ_STATE_TRIGGER_SGI 3u  // T_TRIGGER_SGI (interrupt)
#define IRQ_STATE_SET_PPI_FIQ 4u  // T_SET_PPI_AS_FIQ (interrupt)
#define IRQ_STATE_SET_PPI_IRQ 5u  // T_SET_PPI_AS_IRQ (interrupt)
// Data bytes of a request the service reads at most.
#define IRQ_STATE_MAX_DATA 32u

#endif
