// The commands of the notification queue (nq_entry.command), their types and
// sub-commands, and the form of the TEE's own requests and their answers.
//
// On NQ_RING_CMD (normal world -> TEE):
//   NQ_CMD_FORWARD_OPEN        type forward id, param0, param1
//   NQ_CMD_SETUP_SECURE_SERVICE type NQ_TYPE_VFS, param0 address, param1 size
//                              of vfs_share_memory
//   NQ_CMD_BOOT_TEE            answered once the TEE has started
//   NQ_CMD_CLIENTAPI           type NQ_CLIENTAPI_*, param0 address, param1 size
//   NQ_CMD_FORWARD_CLOSE       type forward id
//   NQ_CMD_CONFIG              type NQ_TYPE_LOG_LEVEL, param0 level 0..7
// Every command comes back unchanged on NQ_RING_RESP when it is done.
//
// The TEE's requests on NQ_RING_RESP and their answers on NQ_RING_FAST:
//   command NQ_CMD_REE_ANSWER, type NQ_TYPE_VFS (the request lies in
//   vfs_share_memory) or NQ_TYPE_REETIME; cookie opaque, returned unchanged.
//   Time request: param0 NQ_REETIME_UPTIME or NQ_REETIME_SYSTEM.
//   Time answer:  param1 seconds, param2 microseconds within the second.
#ifndef NQ_CMD_H
#define NQ_CMD_H

#define NQ_CMD_FORWARD_OPEN 64u
#define NQ_CMD_SETUP_SECURE_SERVICE 65u
#define NQ_CMD_BOOT_TEE 66u
#define NQ_CMD_CLIENTAPI 67u
#define NQ_CMD_REE_ANSWER 68u
#define NQ_CMD_FORWARD_CLOSE 69u
#define NQ_CMD_CONFIG 71u

#define NQ_TYPE_REETIME 7u
#define NQ_TYPE_VFS 8u
#define NQ_TYPE_LOG_LEVEL 16u

// Low 32 bits of the type of NQ_CMD_CLIENTAPI.
#define NQ_CLIENTAPI_REQUEST 0u       // param0 address of a Kta_msg_arg in the pool
#define NQ_CLIENTAPI_REGISTER_SHM 2u  // param0 address, param1 size of the pool

// param0 of a time request.
#define NQ_REETIME_SYSTEM 0u
#define NQ_REETIME_UPTIME 1u
// Unit of param2 of a time answer.
#define NQ_REETIME_SUBSEC_PER_SEC 1000000u

#endif
