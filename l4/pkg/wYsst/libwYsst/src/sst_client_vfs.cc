// The file calls on "sst_vfs" (operations 0 to 18): one call each, except
// sst_vfs_write (a call per chunk of at most SST_VFS_WRITE_CHUNK bytes).
// Message layouts: sst_client_protocol.h; a path goes as its length with
// the terminator and its bytes.
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include "sst_client_call.h"
#include "sst_client_protocol.h"
#include "wy_sst.h"

using sst_client::invalid_parameters;
using sst_client::result;
using sst_client::wide_result;

namespace {

constexpr const char *Vfs = "sst_vfs";
// Callers see the code of an unsent request through the public header's name, so the build stops
// if the two values drift apart.
static_assert(sst_client::Result_not_sent == SST_ERR_MESSAGE_SIZE);

// The operation is the first u32 of each request. The order of the puts after it is the message
// layout, so swapping two of them changes what the server reads.
kern::Ipc_stream message(uint32_t op) {
  kern::Ipc_stream s;
  s.put<uint32_t>(op);
  return s;
}

// The length counts the terminator: "abc" goes as 4 and four bytes. strlen reads the path, so
// callers refuse null before they come here.
void put_path(kern::Ipc_stream &s, const char *path) { s.put_string(path, strlen(path) + 1); }

// Buffers travel as addresses, not as bytes, so the memory must stay valid until the call has
// returned.
uint64_t address(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// A call with one descriptor at offset 4.
int64_t fd_call(uint32_t op, uint32_t fd, const char *function) {
  kern::Ipc_stream s = message(op);
  s.put<uint32_t>(fd);
  return wide_result(Vfs, s, function);
}

// A call with one path at offset 8.
int path_call(uint32_t op, const char *path, const char *function) {
  // `function` is the caller's __func__, handed down because __func__ evaluated here would name
  // path_call.
  if (!path) return invalid_parameters(function);
  kern::Ipc_stream s = message(op);
  put_path(s, path);
  return result(Vfs, s, function);
}

}  // namespace

extern "C" {

int sst_vfs_open(const char *path, int32_t flags, int32_t mode) {
  if (!path) return invalid_parameters(__func__);
  kern::Ipc_stream s = message(SST_VFS_OPEN);
  put_path(s, path);
  // These two follow the path, so their offsets depend on its length.
  s.put<int32_t>(flags).put<int32_t>(mode);
  return result(Vfs, s, __func__);
}

// The 64-bit answer is narrowed to int here and for eof and ferror. Size and tell keep all 64
// bits, since a file position can exceed an int.
int sst_vfs_close(uint32_t fd) { return int(fd_call(SST_VFS_CLOSE, fd, __func__)); }
int64_t sst_vfs_size(uint32_t fd) { return fd_call(SST_VFS_SIZE, fd, __func__); }
int64_t sst_vfs_tell(uint32_t fd) { return fd_call(SST_VFS_TELL, fd, __func__); }
int sst_vfs_eof(uint32_t fd) { return int(fd_call(SST_VFS_EOF, fd, __func__)); }
int sst_vfs_ferror(uint32_t fd) { return int(fd_call(SST_VFS_FERROR, fd, __func__)); }

// Gives len when each chunk was taken in full, otherwise -1. Chunks before the failing one have
// already been accepted by then, so -1 does not mean that nothing was written.
int64_t sst_vfs_write(uint32_t fd, const void *buf, uint64_t len) {
  if (!buf) return invalid_parameters(__func__);
  // Comes after the null check: a null buffer is refused even for a length of 0, while an empty
  // write with a buffer succeeds without a call, whatever the descriptor.
  if (len == 0) return 0;
  // The server enciphers what it is given in place: the caller's bytes go
  // through a buffer of the library's own.
  auto *bounce = static_cast<uint8_t *>(malloc(SST_VFS_WRITE_CHUNK));
  if (!bounce) {
    SST_LOG_ERR(" failed ! malloc(%ld) return NULL\n", long(SST_VFS_WRITE_CHUNK));
    return -1;
  }
  const auto *src = static_cast<const uint8_t *>(buf);
  uint64_t done = 0;
  bool failed = false;
  while (done < len && !failed) {
    // A length of two full chunks plus 10 bytes makes three calls, the last with a chunk of 10.
    const uint64_t chunk = std::min<uint64_t>(len - done, SST_VFS_WRITE_CHUNK);
    memcpy(bounce, src + done, chunk);
    kern::Ipc_stream s = message(SST_VFS_WRITE);
    s.put<uint32_t>(fd).put<uint64_t>(address(bounce)).put<uint64_t>(chunk);
    int64_t r = wide_result(Vfs, s, __func__);
    // An answer smaller than the chunk counts as a failure too; the rest of a chunk is not sent
    // again.
    failed = r != int64_t(chunk);
    // A negative answer has been logged by the call.
    if (failed && r >= 0) SST_LOG_ERR(" failed ! sst_vfs_write return %lld\n", (long long)r);
    // This also counts a chunk that failed, but the loop then ends and `done` is not returned.
    done += chunk;
  }
  // Wipes the whole buffer, since earlier chunks may have filled more of it than the last one. It
  // has to come before free, and a plain memset there could be dropped by the compiler as a dead
  // store.
  explicit_bzero(bounce, SST_VFS_WRITE_CHUNK);
  free(bounce);
  return failed ? -1 : int64_t(done);
}

// Unlike a write, this is a single call on the caller's own buffer, and the answer is passed on
// without comparing it with len.
int64_t sst_vfs_read(uint32_t fd, void *buf, uint64_t len) {
  if (!buf) return invalid_parameters(__func__);
  kern::Ipc_stream s = message(SST_VFS_READ);
  s.put<uint32_t>(fd).put<uint64_t>(address(buf)).put<uint64_t>(len);
  return wide_result(Vfs, s, __func__);
}

int64_t sst_vfs_lseek(uint32_t fd, int64_t offset, int32_t whence) {
  kern::Ipc_stream s = message(SST_VFS_LSEEK);
  s.put<uint32_t>(fd).put<int64_t>(offset).put<int32_t>(whence);
  return wide_result(Vfs, s, __func__);
}

int sst_vfs_ftruncate(uint32_t fd, uint64_t len) {
  kern::Ipc_stream s = message(SST_VFS_FTRUNCATE);
  s.put<uint32_t>(fd).put<uint64_t>(len);
  return result(Vfs, s, __func__);
}

// Both paths share one message, so two paths that would each fit alone can be too long together.
// The second starts where the first ends.
int sst_vfs_rename(const char *old_path, const char *new_path) {
  if (!old_path || !new_path) return invalid_parameters(__func__);
  kern::Ipc_stream s = message(SST_VFS_RENAME);
  put_path(s, old_path);
  put_path(s, new_path);
  return result(Vfs, s, __func__);
}

int sst_vfs_unlink(const char *path) { return path_call(SST_VFS_UNLINK, path, __func__); }
int sst_vfs_exist(const char *path) { return path_call(SST_VFS_EXIST, path, __func__); }
int sst_vfs_rmdir(const char *path) { return path_call(SST_VFS_RMDIR, path, __func__); }

int sst_vfs_mkdir(const char *path, int32_t mode) {
  if (!path) return invalid_parameters(__func__);
  kern::Ipc_stream s = message(SST_VFS_MKDIR);
  put_path(s, path);
  s.put<int32_t>(mode);
  return result(Vfs, s, __func__);
}

// Does not use path_call, which returns an int: the answer is the 64-bit handle for readdir and
// closedir. These take it unsigned and send it unchecked, so a caller must test for a negative
// answer first.
int64_t sst_vfs_opendir(const char *path) {
  if (!path) return invalid_parameters(__func__);
  kern::Ipc_stream s = message(SST_VFS_OPENDIR);
  put_path(s, path);
  return wide_result(Vfs, s, __func__);
}

// The server is told the address and the count but not the size of buf, so making it large enough
// is up to the caller.
int sst_vfs_readdir(uint64_t dir, int32_t count, void *buf) {
  if (!buf) return invalid_parameters(__func__);
  kern::Ipc_stream s = message(SST_VFS_READDIR);
  s.put<uint64_t>(dir).put<int32_t>(count).put<uint64_t>(address(buf));
  return result(Vfs, s, __func__);
}

int sst_vfs_closedir(uint64_t dir) {
  kern::Ipc_stream s = message(SST_VFS_CLOSEDIR);
  s.put<uint64_t>(dir);
  return result(Vfs, s, __func__);
}

// The request is the operation alone and names no descriptor.
int sst_vfs_error(void) {
  kern::Ipc_stream s = message(SST_VFS_ERROR);
  return result(Vfs, s, __func__);
}

}  // extern "C"
