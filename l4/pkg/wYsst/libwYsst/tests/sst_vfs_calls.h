// Every file call of libwYsst once, by operation number, with arguments
// that name nothing in particular: for tests that expect one answer from
// all of them. `buf` holds one directory entry.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sst_client_protocol.h"
#include "wy_sst.h"

namespace ssttest {

inline std::vector<std::function<int64_t()>> every_vfs_call(uint8_t (&buf)[SST_VFS_DIRENT_SIZE]) {
  std::vector<std::function<int64_t()>> calls = {
      [] { return int64_t(sst_vfs_open("f.bin", 0x42, 0600)); },
      [] { return int64_t(sst_vfs_close(3)); },
      [] { return sst_vfs_size(3); },
      [] { return sst_vfs_tell(3); },
      [] { return int64_t(sst_vfs_eof(3)); },
      [] { return sst_vfs_write(3, "x", 1); },
      [&] { return sst_vfs_read(3, buf, 1); },
      [] { return sst_vfs_lseek(3, 0, 0); },
      [] { return int64_t(sst_vfs_ftruncate(3, 0)); },
      [] { return int64_t(sst_vfs_ferror(3)); },
      [] { return int64_t(sst_vfs_rename("f.bin", "g.bin")); },
      [] { return int64_t(sst_vfs_unlink("f.bin")); },
      [] { return int64_t(sst_vfs_exist("f.bin")); },
      [] { return int64_t(sst_vfs_mkdir("d", 0700)); },
      [] { return int64_t(sst_vfs_rmdir("d")); },
      [] { return sst_vfs_opendir("."); },
      [&] { return int64_t(sst_vfs_readdir(1, 1, buf)); },
      [] { return int64_t(sst_vfs_closedir(1)); },
      [] { return int64_t(sst_vfs_error()); },
  };
  return calls;
}
constexpr size_t Vfs_calls = SST_VFS_ERROR + 1;

}  // namespace ssttest
