/* libwYfs: normal-world files for TEE libraries, in the maker's own names.
 * On the host each call is the gateway client library's call of the same
 * kind (wy_gate.h), so a file request travels through "wygate_vfs" to the
 * normal world's agent like every other.
 *
 *   WOLK_VFS_open   a descriptor of at least 1, or a value below 1
 *   WOLK_VFS_ioctl  the agent's non-negative answer, or a negative value;
 *                   request 80 (the fingerprint TA's UUID on "/dev/tz_vfs")
 *                   writes 16 bytes to arg
 *   WOLK_VFS_close  0, or a negative value */
#ifndef WY_FS_H
#define WY_FS_H

#ifdef __cplusplus
extern "C" {
#endif

int WOLK_VFS_open(const char *path, int flags, int mode);
int WOLK_VFS_ioctl(int fd, int request, void *arg);
int WOLK_VFS_close(int fd);

#ifdef __cplusplus
}
#endif

#endif
