// vfs_share_memory: the normal-world file buffer through which the TEE's
// file, property and RPMB requests reach the normal world's agent, and its
// commands VFS_CMD_*. Written by the gateway client library, read and
// answered by the agent.
//
//   +0      u32 command (request) / result (answer: 0, a count, handle or
//           offset; negative = minus an errno value)
//   +4      u32 length: 4096 + request data bytes (opendir answer: u64
//           directory handle at +4, over length and arg0)
//   +8      u32 arg0   +12 u32 arg1   +16 u32 arg2 (a u64 directory handle
//           takes arg0 and arg1)
//   +20     not used
//   +4096   data: request data, then answer data (size - 4096 bytes)
//
// Strings travel with their terminator; two strings follow each other.
#ifndef VFS_SHARE_MEMORY_H
#define VFS_SHARE_MEMORY_H

#include <stddef.h>
#include <stdint.h>

#define VFS_SHM_DATA_OFFSET 0x1000u
#define VFS_SHM_OPENDIR_HANDLE_OFFSET 4u

typedef struct vfs_share_memory {
  uint32_t command;  // result in the answer
  uint32_t length;
  uint32_t arg0;
  uint32_t arg1;
  uint32_t arg2;
  uint8_t reserved[VFS_SHM_DATA_OFFSET - 20];
  uint8_t data[];
} vfs_share_memory;

#ifdef __cplusplus
static_assert(offsetof(vfs_share_memory, command) == 0, "command");
static_assert(offsetof(vfs_share_memory, length) == 4, "length");
static_assert(offsetof(vfs_share_memory, arg0) == 8, "arg0");
static_assert(offsetof(vfs_share_memory, arg1) == 12, "arg1");
static_assert(offsetof(vfs_share_memory, arg2) == 16, "arg2");
static_assert(offsetof(vfs_share_memory, data) == VFS_SHM_DATA_OFFSET, "data");
#else
_Static_assert(offsetof(vfs_share_memory, data) == VFS_SHM_DATA_OFFSET, "data");
#endif

//                                  args                       request data
#define VFS_CMD_OPEN 0x11u          // flags, mode                path
#define VFS_CMD_READ 0x12u          // fd, count                  -
#define VFS_CMD_WRITE 0x13u         // fd, count                  bytes
#define VFS_CMD_IOCTL 0x14u         // fd, request                by request
#define VFS_CMD_CLOSE 0x15u         // fd                         -
#define VFS_CMD_TRUNCATE 0x16u      // fd, u32 length             -
#define VFS_CMD_UNLINK 0x17u        // -                          path
#define VFS_CMD_SEEK 0x18u          // fd, i32 offset, whence     -
#define VFS_CMD_RENAME 0x19u        // -                          old, new
#define VFS_CMD_COPY 0x1au          // -                          source, destination
#define VFS_CMD_MKDIR 0x21u         // mode                       path
#define VFS_CMD_RMDIR 0x22u         // -                          path
#define VFS_CMD_OPENDIR 0x23u       // -                          path
#define VFS_CMD_READDIR 0x24u       // handle (arg0/arg1), max    -
#define VFS_CMD_CLOSEDIR 0x25u      // handle (arg0/arg1)         -
#define VFS_CMD_SETPROP 0x31u       // -                          name, value
#define VFS_CMD_GETPROP 0x32u       // -                          name
#define VFS_CMD_RPMB_OPEN 0x300u    // -                          -
#define VFS_CMD_RPMB_CLOSE 0x306u   // handle                     -
#define VFS_CMD_RPMB_COMMAND 0x310u // handle, request length,    rpmb_req bytes
                                    // response length

// The length word of every ioctl request.
#define VFS_IOCTL_LENGTH 0x1200u
// ioctl requests whose data forms are fixed (any other: {u32 L, L bytes}).
#define VFS_IOCTL_GET_U32_A 7u      // no data in, u32 out
#define VFS_IOCTL_GET_U32_B 8u      // no data in, u32 out
#define VFS_IOCTL_U32_INOUT 117u    // u32 in, u32 out
#define TZ_VFS_IOCTL_FP_UUID 80u    // on "/dev/tz_vfs": 16-byte TEE_UUID out

// Bytes of one directory entry of a READDIR answer.
#define VFS_DIRENT_SIZE 280u

#endif
