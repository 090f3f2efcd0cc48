// Vfs_interface: the one object of a process behind the file, property and
// RPMB functions of libwYgate. It maps vfs_share_memory once, holds the
// file-buffer semaphore and keeps the error bookkeeping.
//
// One request:
//   (1) the buffer is mapped (initialize; the first request of the process
//       maps it, a failed attempt is repeated by the next request);
//   (2) "wygate_vfs" is looked up;
//   (3) the semaphore is taken (its result is not looked at);
//   (4) the request is written into the buffer;
//   (5) VFS_OP_REQUEST: the gateway posts it and waits for the agent;
//   (6) the answer is read, copied once into local memory and bounded;
//   (7) the semaphore is given back, on every path.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <functional>
#include <mutex>

#include "kern/types.h"

class Vfs_interface {
 public:
  static Vfs_interface _instance;

  Vfs_interface() = default;
  ~Vfs_interface();
  Vfs_interface(const Vfs_interface &) = delete;
  Vfs_interface &operator=(const Vfs_interface &) = delete;

  // (1) 0, or -1 no "wygate_vfs", -2 no slot for the semaphore, -3 the
  // buffer query failed, -4 the buffer cannot be mapped or has no data area.
  // `verbose` 0 logs nothing.
  int initialize(int verbose);
  int vfs_ready();

  int vfs_open(const char *path, int flags, uint32_t mode);
  int vfs_close(int fd);
  long vfs_read(int fd, void *buf, uint64_t count);
  long vfs_write(int fd, const void *data, uint64_t count);
  int vfs_lseek(int fd, int offset, int whence);
  long vfs_tell(int fd);
  int vfs_size(int fd);
  long vfs_ftruncate(int fd, uint32_t length);
  int vfs_ferror(int fd);
  int vfs_errno();
  int vfs_ioctl(int fd, int request, void *arg);
  int vfs_getprop(const char *name, char *value);
  int vfs_setprop(const char *name, const char *value);
  int vfs_rename(const char *old_path, const char *new_path);
  int vfs_copy(const char *src_path, const char *dst_path);
  int vfs_unlink(const char *path);
  int vfs_mkdir(const char *path, int mode);
  int vfs_rmdir(const char *path);
  int64_t vfs_opendir(const char *path);
  int vfs_readdir(uint64_t handle, int max, void *entries);
  int vfs_closedir(uint64_t handle);
  int rpmb_open();
  int rpmb_command(int handle, const void *req, uint32_t req_len, void *resp, uint32_t resp_len);
  int rpmb_close(int handle);

  // What a request may carry: the data capacity (0 until mapped).
  uint32_t capacity() const { return capacity_.load(); }

 private:
  class Held;  // (3) to (7): the semaphore held over one request

  // (1) and (2): the gateway's service, or Cap_invalid after the line.
  kern::Cap_idx ready_service();
  // (5): 0, or the IPC failure value (logged).
  long trigger(kern::Cap_idx service);
  // (4) The buffer's header: command, length word, arguments.
  void put_header(uint32_t command, uint32_t length, uint32_t a0, uint32_t a1, uint32_t a2);
  // (6) The answer's result, read once.
  int32_t result() const;
  // (4) One or two strings at data; false (logged) when they do not fit.
  bool put_strings(const char *first, const char *second, uint32_t *bytes);
  // False (logged) when `bytes` of request or answer do not fit the data.
  bool fits(uint64_t bytes) const;
  // A whole request with its strings: 0 and *r, or -1 (not ready, refused)
  // or -2 (the IPC failed). `answer` (if given) reads what the agent wrote
  // back while the buffer is still held, and only for a result >= 0.
  int string_cycle(uint32_t command, const char *first, const char *second, uint32_t arg0,
                   uint32_t arg1, int32_t *r, const std::function<void()> &answer = nullptr);
  int word_cycle(uint32_t command, uint32_t a0, uint32_t a1, uint32_t a2, int32_t *r);

  void set_error(int32_t result);
  void set_fd_error(int fd, int32_t result);

  std::mutex init_lock_;  // guards the lazy initialisation (1) and sem_
  kern::Cap_idx sem_ = kern::Cap_invalid;
  const char *const service_ = "wygate_vfs";
  std::atomic<uint8_t *> shm_{nullptr};  // vfs_share_memory here, once mapped
  std::atomic<uint32_t> capacity_{0};    // its size - 4096
  // The semaphore keeps requests apart; this lock keeps the bookkeeping
  // whole even when a down of the semaphore failed.
  std::mutex error_lock_;  // guards last_error_ and fd_errors_
  int32_t last_error_ = 0;
  std::map<int, int32_t> fd_errors_;
};
