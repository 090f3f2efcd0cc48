// libwYgate: how the TEE's servers and libraries reach the gateway's
// services: normal-world files, properties and the RPMB device through
// "wygate_vfs", start-up reports through "wygate_msg", the normal world's
// time through "wygate_reetime". Every function finds its service by name
// in the calling program's capability table at each call.
//
// Files, properties and RPMB share one buffer of normal-world memory,
// vfs_share_memory, which the library maps once per process (at the first
// request, or at wolk_vfs_ready) and keeps for the life of the process. One
// kernel semaphore, handed out by the gateway with the buffer, lets one
// request at a time use it in the whole TEE; a request waits as long as the
// normal world takes to answer it.
//
// Results: the normal world's agent answers minus an errno value on
// failure. Most functions then return -1 and keep the errno (wolk_vfs_errno;
// for descriptor operations also wolk_vfs_ferror). A failed IPC to the
// gateway gives -2 (-1 for open and the RPMB functions). A request whose data
// does not fit the buffer's data area, and every request while the buffer
// has no data area at all, is refused with -1 and nothing is sent.
#ifndef WY_GATE_H
#define WY_GATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// --- normal-world files ("wygate_vfs") ------------------------------------------

// 1 when the file buffer is mapped (or can be mapped now), else 0. Logs
// nothing.
int wolk_vfs_ready(void);

// A file descriptor of the agent, or -1. Flags in the Linux encoding.
int wolk_vfs_open(const char *path, int flags, uint32_t mode);
// 0 or the agent's result; -1 after a negative result; -2.
int wolk_vfs_close(int fd);
// Bytes read (stopping at a short read), or -1 / -2. Never more than count.
long wolk_vfs_read(int fd, void *buf, uint64_t count);
// Bytes written (stopping at a short write), or -1 / -2. One semaphore hold
// for all the chunks of the write.
long wolk_vfs_write(int fd, const void *data, uint64_t count);
// New offset, or -1 / -2. whence: 0 set, 1 current, 2 end.
int wolk_vfs_lseek(int fd, int offset, int whence);
long wolk_vfs_tell(int fd);
// Size of the file (three seeks), or -1.
int wolk_vfs_size(int fd);
long wolk_vfs_ftruncate(int fd, uint32_t length);
// The errno of the last failed request on fd, or 0; the last of any request.
int wolk_vfs_ferror(int fd);
int wolk_vfs_errno(void);

// ioctl requests with fixed data forms (vfs_share_memory.h): 7 and 8 write
// a u32 to arg; 117 reads and writes a u32 at arg; 80 (TZ_VFS_IOCTL_FP_UUID)
// writes 16 bytes to arg. Any other request takes arg as a
// wolk_vfs_ioctl_buf: len bytes go out from buf and len bytes come back.
typedef struct wolk_vfs_ioctl_buf {
  uint32_t len;
  void *buf;
} wolk_vfs_ioctl_buf;
int wolk_vfs_ioctl(int fd, int request, void *arg);

// Property values are strings of at most WOLK_VFS_PROP_VALUE_MAX bytes with
// their terminator; the value buffer must hold that many. A longer value is
// cut there.
#define WOLK_VFS_PROP_VALUE_MAX 92
int wolk_vfs_getprop(const char *name, char *value);
int wolk_vfs_setprop(const char *name, const char *value);

int wolk_vfs_rename(const char *old_path, const char *new_path);
int wolk_vfs_copy(const char *src_path, const char *dst_path);
int wolk_vfs_unlink(const char *path);
int wolk_vfs_mkdir(const char *path, int mode);
int wolk_vfs_rmdir(const char *path);

// Directories: entries of WOLK_VFS_DIRENT_SIZE bytes in the agent's own
// layout. opendir gives a handle, or -1 / -2; readdir the number of
// entries (at most max, each copied whole), the agent's negative result,
// or -1 / -2.
#define WOLK_VFS_DIRENT_SIZE 280
int64_t wolk_vfs_opendir(const char *path);
int wolk_vfs_readdir(uint64_t handle, int max, void *entries);
int wolk_vfs_closedir(uint64_t handle);

// --- the normal world's RPMB device ------------------------------------------------

// A handle, or the agent's negative result, or -1.
int wolk_rpmb_open(void);
// Sends an rpmb_req of req_len bytes and receives resp_len bytes of
// response: the agent's result, or -1.
int wolk_rpmb_command(int handle, const void *req, uint32_t req_len, void *resp,
                      uint32_t resp_len);
int wolk_rpmb_close(int handle);

// --- start-up reports ("wygate_msg") -------------------------------------------

// Report types of send_msg_2_reeagent.
#define WY_REEAGENT_MSG_FROM_SERVICE 1  // a TEE server has started
#define WY_REEAGENT_MSG_FROM_TEE 2
#define WY_REEAGENT_MSG_SET_STATE 3

// Sends one report to the gateway and waits for its answer (without a
// time-out). Returns the low 32 bits of the answer's first word (0), or -1
// when "wygate_msg" is missing, the type unknown or the call failed.
int send_msg_2_reeagent(int type, uint32_t status);

// --- the normal world's time ("wygate_reetime") ------------------------------------

// Seconds and milliseconds of the wall clock or of the uptime: 0; -1 for a
// null pointer; -2 when "wygate_reetime" is missing; -3 when the call
// failed.
int reetime_system_time(uint64_t *seconds, uint64_t *milliseconds);
int reetime_uptime(uint64_t *seconds, uint64_t *milliseconds);

#ifdef __cplusplus
}
#endif

#endif
