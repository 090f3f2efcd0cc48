// libwYfs on the host: the maker's file calls over libwYgate.
#include "wy_fs.h"

#include <cstdint>

#include "wy_gate.h"

extern "C" {

int WOLK_VFS_open(const char *path, int flags, int mode) {
  return wolk_vfs_open(path, flags, uint32_t(mode));
}

int WOLK_VFS_ioctl(int fd, int request, void *arg) { return wolk_vfs_ioctl(fd, request, arg); }

int WOLK_VFS_close(int fd) { return wolk_vfs_close(fd); }

}  // extern "C"
