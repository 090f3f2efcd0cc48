// Normal-world files (the gateway client's file API) and ROM files (stdio
// on "rom/...").
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "sec_utils.h"
#include "wy_gate.h"
#include "wy_log.h"

namespace {

bool bad_path(const char *path) { return !path || !*path; }

// A stdio file, closed when the scope ends.
class Rom_file {
 public:
  // A failed open leaves f_ null, which callers test through get() before any use.
  explicit Rom_file(const char *path) : f_(fopen(path, "r")) {}
  ~Rom_file() {
    if (f_) fclose(f_);
  }
  Rom_file(const Rom_file &) = delete;
  Rom_file &operator=(const Rom_file &) = delete;
  FILE *get() const { return f_; }

 private:
  FILE *f_;
};

// Measures by seeking to the end, then goes back to the start so that the caller's next read
// begins at byte 0. A failed ftell comes out as -1 as well.
int64_t rom_size(FILE *f) {
  if (fseek(f, 0, SEEK_END) != 0) return -1;
  long n = ftell(f);
  if (fseek(f, 0, SEEK_SET) != 0) return -1;
  return n;
}

// Steps 3 and 4 of reading a whole file into a dataspace: a new dataspace
// of `size` bytes replaces the one in `slot` and `read(addr)` fills it.
// -1 (slot freed and invalid) when it cannot be made or filled.
template <typename Read>
int fill_new_dataspace(kern::Cap_idx &slot, int64_t size, Read read) {
  // (3)
  free_capability(slot);
  // The old capability is already gone here, so a failure from now on never gives the caller its
  // former contents back. An empty file also ends here, because allocate_memory refuses a size
  // below 1.
  slot = allocate_memory(size);
  if (kern::cap_is_invalid(slot)) {
    WY_LOG_ERR("allocate memory failed\n");
    return -1;
  }
  // (4)
  void *addr = attach_memory(slot);
  bool ok = false;
  if (!addr) {
    WY_LOG_ERR("attach memory failed\n");
  } else {
    ok = read(addr);
    // Detached whether or not the read worked: the caller gets the capability, not a mapping.
    detach_memory(addr);
  }
  // (5)
  if (!ok) {
    // A partly filled dataspace is not handed out. The slot is also set invalid, since
    // free_capability takes its argument by value and cannot do so.
    free_capability(slot);
    slot = kern::Cap_invalid;
    return -1;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Normal-world files
// ---------------------------------------------------------------------------

Vfs_file &Vfs_file::operator=(Vfs_file &&o) noexcept {
  // Without this test a self-move would close the very descriptor it should keep.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    flags_ = o.flags_;
    memcpy(path_, o.path_, sizeof(path_));
    // Ownership moves with the descriptor, so the source must forget it or both would close it.
    o.fd_ = -1;
    o.path_[0] = '\0';
  }
  return *this;
}

// Whatever was open before is closed first, even if the new open then fails. The path must not be
// null.
bool Vfs_file::open(const char *path, int flags, uint32_t mode) {
  close();
  fd_ = wolk_vfs_open(path, flags, mode);
  flags_ = flags;
  // A path too long to remember is never taken for another.
  if (fd_ >= 0 && strlen(path) < sizeof(path_)) memcpy(path_, path, strlen(path) + 1);
  return ok();
}

// Gives up the descriptor without closing it; the caller must close it.
int Vfs_file::release() {
  int fd = fd_;
  fd_ = -1;
  path_[0] = '\0';
  return fd;
}

void Vfs_file::close() {
  if (fd_ >= 0) wolk_vfs_close(fd_);
  fd_ = -1;
  path_[0] = '\0';
}

// True only for a read-only open of the same path text. Another spelling of the same file does not
// match, nor does a path too long to have been remembered.
bool Vfs_file::is(const char *path) const {
  return ok() && path && path_[0] && flags_ == Sec_vfs_read_only && strcmp(path, path_) == 0;
}

// Results: 0 written, 1 bad argument, 3 open failed, 8 write failed or short. After an 8 the file
// may hold part of the data.
int write_vfs_file(const char *path, const void *data, uint32_t len) {
  if (bad_path(path) || !data || len == 0) return 1;
  wy_pf_log_msg(WY_LOG_INFO, "%s path_name = %s\n", __func__, path);
  Vfs_file fd;
  fd.open(path, Sec_vfs_create_write, Sec_vfs_file_mode);
  if (!fd.ok()) {
    WY_LOG_ERR("open file failed, path: '%s'\n", path);
    return 3;
  }
  long n = wolk_vfs_write(fd.fd(), data, len);
  if (n != long(len)) {
    WY_LOG_ERR("write count %d != expected %d\n", int(n), int(len));
    return 8;
  }
  return 0;
}

// Reads exactly len bytes from the start: a longer file is fine, a shorter one gives 7 and may
// leave buf partly filled.
int read_vfs_file(const char *path, void *buf, uint32_t len) {
  if (bad_path(path) || !buf || len == 0) return 1;
  Vfs_file fd;
  fd.open(path, Sec_vfs_read_only, 0);
  if (!fd.ok()) {
    WY_LOG_ERR("open file failed, path: '%s'\n", path);
    return 3;
  }
  long n = wolk_vfs_read(fd.fd(), buf, len);
  if (n != long(len)) {
    WY_LOG_ERR("read count %d != expected %d\n", int(n), int(len));
    return 7;
  }
  return 0;
}

int delete_vfs_file(const char *path) {
  if (bad_path(path)) return 1;
  int r = wolk_vfs_unlink(path);
  if (r != 0) {
    WY_LOG_ERR("delete file '%s' failed: res (%d)\n", path, r);
    return 5;
  }
  return 0;
}

namespace {

// The thread that closes files for close_vfs_file_later, in their order.
// Never destroyed: it may still be closing while the process ends.
class Vfs_closer {
 public:
  static Vfs_closer &instance() {
    static Vfs_closer *c = new Vfs_closer;
    return *c;
  }
  // False when there is no thread to take the descriptor.
  bool post(int fd) {
    // Held while the thread starts, so two first callers cannot start two; the new thread waits
    // for this lock before it looks at the queue.
    std::lock_guard l(lock_);
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
      } catch (...) {
        // started_ stays false, so the next post tries again to start the thread.
        return false;
      }
      started_ = true;
    }
    fds_.push_back(fd);
    ++pending_;
    // The closing thread and wait_done share this condition variable, hence notify_all: waking
    // just one could wake the wrong one.
    cv_.notify_all();
    return true;
  }
  void wait_done() {
    std::unique_lock l(lock_);
    // Waits on pending_ and not on an empty queue, because a descriptor leaves the queue before it
    // is closed.
    cv_.wait(l, [&] { return pending_ == 0; });
  }

 private:
  void loop() {
    for (;;) {
      int fd;
      {
        std::unique_lock l(lock_);
        cv_.wait(l, [&] { return !fds_.empty(); });
        fd = fds_.front();
        fds_.pop_front();
      }
      // Closed without the lock, so a slow close does not hold up post.
      wolk_vfs_close(fd);
      std::lock_guard l(lock_);
      --pending_;
      cv_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<int> fds_;
  size_t pending_ = 0;  // handed over and not closed yet
  bool started_ = false;
};

}  // namespace

// Takes the file from the caller in either case, so f is no longer open afterwards.
void close_vfs_file_later(Vfs_file &&f) {
  if (!f.ok()) return;
  Vfs_file file = std::move(f);
  int fd = file.fd();
  // Ownership is given up only once the thread has accepted the descriptor; if post refuses,
  // `file` still holds it.
  if (Vfs_closer::instance().post(fd)) file.release();
}

// Returns at once when nothing was ever posted.
void wait_vfs_closes() { Vfs_closer::instance().wait_done(); }

bool is_vfs_file_exist(const char *path) { return is_vfs_file_exist(path, nullptr); }

// The test is a read-only open, so a file that cannot be opened counts as absent. With `kept`, the
// open file is passed on for read_vfs_file_ds to reuse, and any file `kept` held before is closed;
// on false it is untouched.
bool is_vfs_file_exist(const char *path, Vfs_file *kept) {
  if (bad_path(path)) return false;
  Vfs_file fd;
  fd.open(path, Sec_vfs_read_only, 0);
  if (!fd.ok()) {
    wy_pf_log_msg(WY_LOG_DEBUG, "file '%s' is not existed: fd (%d)\n", path, fd.fd());
    return false;
  }
  if (kept) *kept = std::move(fd);
  return true;
}

// Negative for failure: -1 bad path, -2 open failed, otherwise the size call's own code.
int64_t get_vfs_file_size(const char *path) {
  if (bad_path(path)) return -1;
  Vfs_file fd;
  fd.open(path, Sec_vfs_read_only, 0);
  if (!fd.ok()) {
    WY_LOG_ERR("open file failed, path: '%s' .\n", path);
    return -2;
  }
  int size = wolk_vfs_size(fd.fd());
  if (size < 0) WY_LOG_ERR("read file size failed: %d\n", size);
  return size;
}

int create_vfs_dir(const char *path) {
  if (bad_path(path)) return 1;
  if (is_vfs_file_exist(path)) return 0;
  // EEXIST counts as success: the directory may have appeared since the check, or be one that
  // cannot be opened as a file.
  if (wolk_vfs_mkdir(path, Sec_vfs_dir_mode) == 0 || wolk_vfs_errno() == EEXIST) return 0;
  WY_LOG_ERR("fail to create dir '%s'\n", path);
  return 6;
}

// Failures up to the size limit leave `slot` as it was; later ones leave it freed and invalid.
// *file_size is set only on success.
int read_vfs_file_ds(const char *path, kern::Cap_idx &slot, uint64_t *file_size, Vfs_file *opened) {
  // (1)
  if (!path) {
    WY_LOG_ERR("invalid parameters\n");
    return 1;
  }
  if (!*path) return 1;
  // (2) The file the existence check left open, or a new open. Either is at
  // its start, so the size is the position of its end.
  Vfs_file own;
  // A file passed in `opened` stays open with its owner; only a mismatch or null falls back to
  // `own`.
  Vfs_file &fd = opened && opened->is(path) ? *opened : own;
  if (!fd.ok()) fd.open(path, Sec_vfs_read_only, 0);
  if (!fd.ok()) {
    WY_LOG_ERR("open file failed, path: '%s'\n", path);
    return 3;
  }
  int size = wolk_vfs_lseek(fd.fd(), 0, SEEK_END);
  // The read below starts at the current position, which the size query has moved to the end.
  if (size >= 0 && wolk_vfs_lseek(fd.fd(), 0, SEEK_SET) != 0) size = -1;
  if (size < 0) {
    WY_LOG_ERR("get file size failed , err:%d\n", size);
    return -1;
  }
  // The size is the normal world's word: nothing is allocated for more
  // than the security manager ever reads.
  if (uint64_t(size) > Sec_vfs_file_max) {
    WY_LOG_ERR("file '%s' of %d bytes is above the limit of %llu bytes\n", path, size,
               (unsigned long long)Sec_vfs_file_max);
    return -1;
  }
  // (3) to (5)
  int r = fill_new_dataspace(slot, size, [&](void *addr) {
    long n = wolk_vfs_read(fd.fd(), addr, uint64_t(size));
    if (n != long(size)) {
      WY_LOG_ERR("read file failed, ret: %d\n", int(n));
      return false;
    }
    return true;
  });
  if (r == 0 && file_size) *file_size = uint64_t(size);
  return r;
}

// A negative ioctl result becomes 4; zero or more is returned as it is.
int vfs_ioctl(const char *path, int command, void *arg) {
  if (bad_path(path)) return 1;
  wy_pf_log_msg(WY_LOG_INFO, "%s path_name = %s\n", __func__, path);
  Vfs_file fd;
  fd.open(path, Sec_vfs_read_write, 0);
  if (!fd.ok()) {
    WY_LOG_ERR("open file failed, path: '%s'\n", path);
    return 3;
  }
  int r = wolk_vfs_ioctl(fd.fd(), command, arg);
  if (r < 0) {
    WY_LOG_ERR("ioctl failed, err:%d\n", r);
    return 4;
  }
  return r;
}

// ---------------------------------------------------------------------------
// ROM files
// ---------------------------------------------------------------------------

int64_t get_rom_file_size(const char *path) {
  if (bad_path(path)) return -1;
  Rom_file f(path);
  if (!f.get()) {
    WY_LOG_ERR("open file failed, path: '%s'\n", path);
    return -2;
  }
  return rom_size(f.get());
}

// Succeeds only if len bytes could be read; bytes beyond them are ignored.
int read_rom_file(const char *path, void *buf, uint64_t len) {
  if (bad_path(path) || !buf || len == 0) return 1;
  Rom_file f(path);
  if (!f.get()) {
    WY_LOG_ERR("open file failed, path: '%s'\n", path);
    return 3;
  }
  size_t n = fread(buf, 1, len, f.get());
  if (n != len) {
    WY_LOG_ERR("read file failed, ret: %d\n", int(n));
    return 7;
  }
  return 0;
}

// The ROM counterpart of read_vfs_file_ds, without an upper size limit. A failed open or size
// query leaves `slot` alone.
int read_rom_file_ds(const char *path, kern::Cap_idx &slot) {
  if (bad_path(path)) return 1;
  Rom_file f(path);
  if (!f.get()) {
    WY_LOG_ERR("open file failed, path: '%s'\n", path);
    return 3;
  }
  int64_t size = rom_size(f.get());
  if (size < 0) {
    WY_LOG_ERR("get file size failed , err:%d\n", int(size));
    return -1;
  }
  return fill_new_dataspace(slot, size, [&](void *addr) {
    size_t n = fread(addr, 1, size_t(size), f.get());
    if (n != size_t(size)) {
      WY_LOG_ERR("read file failed, ret: %d\n", int(n));
      return false;
    }
    return true;
  });
}
