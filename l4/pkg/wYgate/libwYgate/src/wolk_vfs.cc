// The C entry points of the file, property and RPMB functions: each
// forwards to the method of the same name of the process's Vfs_interface.
#include "vfs_interface.h"
#include "wy_gate.h"

namespace {
// Gives C callers plain functions over one shared object, so all callers in the process use the
// same buffer, semaphore and error numbers. Nothing is checked or converted here: null pointers,
// sizes and negative return codes are dealt with by the methods. No setup call is needed, because
// the first request maps the buffer itself.
Vfs_interface &vfs() { return Vfs_interface::_instance; }
}  // namespace

extern "C" {

// May map the buffer as a side effect; a return of 0 can turn into 1 on a later call.
int wolk_vfs_ready(void) { return vfs().vfs_ready(); }
int wolk_vfs_open(const char *path, int flags, uint32_t mode) { return vfs().vfs_open(path, flags, mode); }
int wolk_vfs_close(int fd) { return vfs().vfs_close(fd); }
long wolk_vfs_read(int fd, void *buf, uint64_t count) { return vfs().vfs_read(fd, buf, count); }
long wolk_vfs_write(int fd, const void *data, uint64_t count) { return vfs().vfs_write(fd, data, count); }
int wolk_vfs_lseek(int fd, int offset, int whence) { return vfs().vfs_lseek(fd, offset, whence); }
long wolk_vfs_tell(int fd) { return vfs().vfs_tell(fd); }
int wolk_vfs_size(int fd) { return vfs().vfs_size(fd); }
long wolk_vfs_ftruncate(int fd, uint32_t length) { return vfs().vfs_ftruncate(fd, length); }
// This and wolk_vfs_errno read stored numbers only and send no request, so they work even while
// the service is away.
int wolk_vfs_ferror(int fd) { return vfs().vfs_ferror(fd); }
int wolk_vfs_errno(void) { return vfs().vfs_errno(); }
int wolk_vfs_ioctl(int fd, int request, void *arg) { return vfs().vfs_ioctl(fd, request, arg); }
int wolk_vfs_getprop(const char *name, char *value) { return vfs().vfs_getprop(name, value); }
int wolk_vfs_setprop(const char *name, const char *value) { return vfs().vfs_setprop(name, value); }
int wolk_vfs_rename(const char *o, const char *n) { return vfs().vfs_rename(o, n); }
int wolk_vfs_copy(const char *s, const char *d) { return vfs().vfs_copy(s, d); }
int wolk_vfs_unlink(const char *path) { return vfs().vfs_unlink(path); }
int wolk_vfs_mkdir(const char *path, int mode) { return vfs().vfs_mkdir(path, mode); }
int wolk_vfs_rmdir(const char *path) { return vfs().vfs_rmdir(path); }
int64_t wolk_vfs_opendir(const char *path) { return vfs().vfs_opendir(path); }
// The entries array must have room for max records, as up to that many are copied.
int wolk_vfs_readdir(uint64_t handle, int max, void *entries) {
  return vfs().vfs_readdir(handle, max, entries);
}
int wolk_vfs_closedir(uint64_t handle) { return vfs().vfs_closedir(handle); }

int wolk_rpmb_open(void) { return vfs().rpmb_open(); }
// A null req or resp is accepted only together with a length of 0.
int wolk_rpmb_command(int handle, const void *req, uint32_t req_len, void *resp, uint32_t resp_len) {
  return vfs().rpmb_command(handle, req, req_len, resp, resp_len);
}
int wolk_rpmb_close(int handle) { return vfs().rpmb_close(handle); }

}  // extern "C"
