#include "nw/agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "kern/kip.h"
#include "nq_cmd.h"
#include "nw/log.h"
#include "nw/rpmb_device.h"
#include "rpmb_wire.h"
#include "vfs_share_memory.h"

namespace nw {

namespace {

// Handles the TEE may hold at once, of files and of directories (each
// holds a host descriptor of the normal world).
constexpr size_t Max_open_files = 1024;
constexpr size_t Max_open_dirs = 1024;
constexpr mode_t Default_file_mode = 0660;

// Open flags as the TEE sends them (the Linux encoding) and their host
// meaning. Other bits are ignored.
struct Flag_bit {
  uint32_t wire;
  int host;
};
constexpr Flag_bit Open_flags[] = {
    {0x1, O_WRONLY}, {0x2, O_RDWR},     {0x40, O_CREAT},    {0x80, O_EXCL},
    {0x200, O_TRUNC}, {0x400, O_APPEND}, {0x1000, O_DSYNC},
};

int host_open_flags(uint32_t wire) {
  int f = 0;
  for (const Flag_bit &b : Open_flags)
    if (wire & b.wire) f |= b.host;
  if ((f & O_WRONLY) && (f & O_RDWR)) f &= ~O_WRONLY;
  return f;
}

// The agent's directory entry (280 bytes): u64 inode, i64 offset, u16
// record length, u8 type, the name with its terminator (at most 255
// characters), padding.
struct Dir_entry {
  uint64_t ino;
  int64_t off;
  uint16_t reclen;
  uint8_t type;
  char name[256];
  uint8_t pad[5];
};
static_assert(sizeof(Dir_entry) == VFS_DIRENT_SIZE);

}  // namespace

// One request, copied out of the buffer once: the header words and where
// the data area is.
struct Agent::Request {
  uint32_t command, length, arg0, arg1, arg2;
  uint8_t *data;   // the buffer's data area
  uint32_t cap;    // its size
  uint8_t *shm;    // the buffer (for the opendir answer)

  // The n-th string of the request data (0 or 1), if it ends inside the
  // data area.
  const char *string(unsigned n) const {
    uint32_t at = 0;
    for (unsigned i = 0; i <= n; ++i) {
      const void *end = memchr(data + at, 0, cap - at);
      if (!end) return nullptr;
      if (i == n) return reinterpret_cast<const char *>(data + at);
      at = uint32_t(static_cast<const uint8_t *>(end) - data) + 1;
      if (at >= cap) return nullptr;
    }
    return nullptr;
  }
  uint64_t handle() const { return uint64_t(arg0) | (uint64_t(arg1) << 32); }
};

const std::vector<std::string> &Agent::standard_dirs() {
  static const std::vector<std::string> d = {
      "/data/vendor/pqs/ta", "/mnt/vendor/persist/rpmb", "/system/pqs/ta", "/vendor/pqs/ta",
  };
  return d;
}

Agent::Agent(const std::string &root, Rpmb_device *rpmb) : root_(root), rpmb_(rpmb) {
  if (!root_.ok()) {
    log("agent: cannot use the root %s\n", root.c_str());
    return;
  }
  for (const std::string &d : standard_dirs()) root_.make_dirs(d.c_str());
  uint64_t start = kern::now_us();
  timeval tv{};
  gettimeofday(&tv, nullptr);
  uint64_t wall0 = uint64_t(tv.tv_sec) * 1000000 + uint64_t(tv.tv_usec);
  uptime_us_ = [start] { return kern::now_us() - start; };
  wall_us_ = [start, wall0] { return wall0 + (kern::now_us() - start); };
}

Agent::~Agent() {
  for (auto &[h, f] : files_)
    if (f.fd >= 0) ::close(f.fd);
  for (auto &[h, d] : dirs_) closedir(d);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

std::pair<uint64_t, uint64_t> Agent::time(uint64_t which) const {
  std::lock_guard l(lock_);
  uint64_t us = which == NQ_REETIME_UPTIME ? uptime_us_() : wall_us_();
  return {us / NQ_REETIME_SUBSEC_PER_SEC, us % NQ_REETIME_SUBSEC_PER_SEC};
}

void Agent::set_clocks(std::function<uint64_t()> uptime_us, std::function<uint64_t()> wall_us) {
  std::lock_guard l(lock_);
  uptime_us_ = std::move(uptime_us);
  wall_us_ = std::move(wall_us);
}

std::string Agent::property(const std::string &name) const {
  std::lock_guard l(lock_);
  auto it = props_.find(name);
  return it == props_.end() ? std::string() : it->second;
}

void Agent::set_property(const std::string &name, const std::string &value) {
  std::lock_guard l(lock_);
  props_[name] = value;
}

void Agent::set_fp_uuid(const std::array<uint8_t, 16> &uuid) {
  std::lock_guard l(lock_);
  fp_uuid_ = uuid;
}

void Agent::fail_fp_ioctl(int neg_errno) {
  std::lock_guard l(lock_);
  fp_fail_ = neg_errno;
}

bool tee_uuid_from_text(const std::string &text, std::array<uint8_t, 16> *out) {
  // Where the dashes are; every other character is a hex digit.
  static constexpr size_t Dashes[] = {8, 13, 18, 23};
  if (text.size() != 36) return false;
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == Dashes[0] || i == Dashes[1] || i == Dashes[2] || i == Dashes[3];
    if (dash != (text[i] == '-') || (!dash && !isxdigit(static_cast<unsigned char>(text[i]))))
      return false;
    if (!dash) digits += text[i];
  }
  uint8_t b[16];
  for (size_t i = 0; i < 16; ++i) b[i] = uint8_t(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
  // The three leading fields are stored little-endian.
  const uint8_t gp[16] = {b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6],
                          b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
  memcpy(out->data(), gp, 16);
  return true;
}

std::vector<std::string> Agent::dci_notifications() const {
  std::lock_guard l(lock_);
  return dci_;
}

void Agent::set_ioctl_hook(Ioctl_hook hook) {
  std::lock_guard l(lock_);
  ioctl_hook_ = std::move(hook);
}

void Agent::overanswer(uint32_t extra) {
  std::lock_guard l(lock_);
  overanswer_ = extra;
}

size_t Agent::open_files() const {
  std::lock_guard l(lock_);
  return files_.size();
}

size_t Agent::open_dirs() const {
  std::lock_guard l(lock_);
  return dirs_.size();
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

void Agent::handle(uint8_t *shm, uint32_t size) {
  auto *h = reinterpret_cast<vfs_share_memory *>(shm);
  Request r{h->command,
            h->length,
            h->arg0,
            h->arg1,
            h->arg2,
            shm + VFS_SHM_DATA_OFFSET,
            size > VFS_SHM_DATA_OFFSET ? size - VFS_SHM_DATA_OFFSET : 0,
            shm};
  int32_t result;
  if (size < VFS_SHM_DATA_OFFSET + 1) {
    result = -ENOBUFS;  // a buffer without a data area
  } else {
    std::lock_guard l(lock_);
    result = dispatch(r);
  }
  h->command = uint32_t(result);
}

Agent::Open_file *Agent::file(uint32_t handle) {
  auto it = files_.find(int(handle));
  return it == files_.end() ? nullptr : &it->second;
}

int32_t Agent::dispatch(Request &r) {
  switch (r.command) {
    case VFS_CMD_OPEN: return do_open(r);
    case VFS_CMD_READ: return do_read(r);
    case VFS_CMD_WRITE: return do_write(r);
    case VFS_CMD_IOCTL: return do_ioctl(r);
    case VFS_CMD_CLOSE: {
      auto it = files_.find(int(r.arg0));
      if (it == files_.end()) return -EBADF;
      if (it->second.kind == Kind::Dci_notify) dci_.push_back(it->second.written);
      int res = it->second.fd >= 0 && ::close(it->second.fd) != 0 ? -errno : 0;
      files_.erase(it);
      return res;
    }
    case VFS_CMD_TRUNCATE: {
      Open_file *f = file(r.arg0);
      if (!f || f->kind != Kind::File) return -EBADF;
      return ::ftruncate(f->fd, off_t(r.arg1)) == 0 ? 0 : -errno;
    }
    case VFS_CMD_UNLINK: {
      const char *p = r.string(0);
      return p ? root_.unlink(p) : -EINVAL;
    }
    case VFS_CMD_SEEK: return do_seek(r);
    case VFS_CMD_RENAME: {
      const char *from = r.string(0), *to = r.string(1);
      return from && to ? root_.rename(from, to) : -EINVAL;
    }
    case VFS_CMD_COPY: return do_copy(r);
    case VFS_CMD_MKDIR: {
      const char *p = r.string(0);
      return p ? root_.mkdir(p, mode_t(r.arg0 & 0777)) : -EINVAL;
    }
    case VFS_CMD_RMDIR: {
      const char *p = r.string(0);
      return p ? root_.rmdir(p) : -EINVAL;
    }
    case VFS_CMD_OPENDIR: {
      const char *p = r.string(0);
      int64_t handle;
      int fd = !p ? -EINVAL : dirs_.size() >= Max_open_dirs ? -EMFILE : root_.open_dir(p);
      DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
      if (fd >= 0 && !d) {
        int err = errno;
        ::close(fd);
        fd = -err;
      }
      if (d) {
        handle = int64_t(next_dir_++);
        dirs_[uint64_t(handle)] = d;
      } else {
        handle = fd;  // minus an errno value
      }
      // The handle's u64 lies over `length` and `arg0`.
      memcpy(r.shm + VFS_SHM_OPENDIR_HANDLE_OFFSET, &handle, sizeof(handle));
      return d ? 0 : int32_t(handle);
    }
    case VFS_CMD_READDIR: return do_readdir(r);
    case VFS_CMD_CLOSEDIR: {
      auto it = dirs_.find(r.handle());
      if (it == dirs_.end()) return -EBADF;
      closedir(it->second);
      dirs_.erase(it);
      return 0;
    }
    case VFS_CMD_SETPROP: {
      const char *name = r.string(0), *value = r.string(1);
      if (!name || !value) return -EINVAL;
      props_[name] = value;
      return 0;
    }
    case VFS_CMD_GETPROP: return do_getprop(r);
    case VFS_CMD_RPMB_OPEN:
      if (!rpmb_) return -ENODEV;
      rpmb_handles_[next_rpmb_] = true;
      return next_rpmb_++;
    case VFS_CMD_RPMB_CLOSE: return rpmb_handles_.erase(int(r.arg0)) ? 0 : -EBADF;
    case VFS_CMD_RPMB_COMMAND: return do_rpmb_command(r);
    default:
      log("agent: unknown command 0x%x\n", r.command);
      return -ENOSYS;
  }
}

int32_t Agent::do_open(Request &r) {
  const char *path = r.string(0);
  if (!path) return -EINVAL;
  if (files_.size() >= Max_open_files) return -EMFILE;
  Open_file f{Kind::File, -1, {}};
  if (strcmp(path, Tz_vfs_path) == 0) {
    f.kind = Kind::Tz_vfs;
  } else if (strcmp(path, Dci_notify_path) == 0) {
    f.kind = Kind::Dci_notify;
  } else {
    uint32_t mode = r.arg1 ? r.arg1 : Default_file_mode;
    f.fd = root_.open(path, host_open_flags(r.arg0), mode_t(mode & 0777));
    if (f.fd < 0) return f.fd;
  }
  int handle = next_file_++;
  if (next_file_ == INT_MAX) next_file_ = 3;
  files_[handle] = std::move(f);
  return handle;
}

int32_t Agent::do_read(Request &r) {
  Open_file *f = file(r.arg0);
  if (!f || f->kind != Kind::File) return -EBADF;
  uint32_t n = r.arg1 < r.cap ? r.arg1 : r.cap;
  ssize_t got = ::read(f->fd, r.data, n);
  if (got < 0) return -errno;
  if (overanswer_) {
    // Claim more than asked; bytes past what was read are filler.
    uint32_t claim = uint32_t(got) + overanswer_;
    if (claim > r.cap) claim = r.cap;
    memset(r.data + got, 'X', claim - uint32_t(got));
    return int32_t(claim);
  }
  return int32_t(got);
}

int32_t Agent::do_write(Request &r) {
  Open_file *f = file(r.arg0);
  if (!f) return -EBADF;
  if (r.arg1 > r.cap) return -EINVAL;
  if (f->kind == Kind::Dci_notify) {
    f->written.append(reinterpret_cast<const char *>(r.data), r.arg1);
    return int32_t(r.arg1);
  }
  if (f->kind != Kind::File) return -EINVAL;
  ssize_t put = ::write(f->fd, r.data, r.arg1);
  return put < 0 ? -errno : int32_t(put);
}

int32_t Agent::do_ioctl(Request &r) {
  Open_file *f = file(r.arg0);
  if (!f) return -EBADF;
  if (f->kind == Kind::Tz_vfs && r.arg1 == TZ_VFS_IOCTL_FP_UUID) {
    if (fp_fail_) return fp_fail_;
    if (r.cap < fp_uuid_.size()) return -ENOBUFS;  // no room for the answer
    memcpy(r.data, fp_uuid_.data(), fp_uuid_.size());
    return 0;
  }
  if (ioctl_hook_) return ioctl_hook_(r.arg1, r.data, r.cap);
  return -ENOTTY;
}

int32_t Agent::do_seek(Request &r) {
  Open_file *f = file(r.arg0);
  if (!f || f->kind != Kind::File) return -EBADF;
  static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (r.arg2 > 2) return -EINVAL;
  off_t at = ::lseek(f->fd, off_t(int32_t(r.arg1)), whence[r.arg2]);
  if (at < 0) return -errno;
  return at > INT32_MAX ? -EOVERFLOW : int32_t(at);
}

int32_t Agent::do_copy(Request &r) {
  const char *from = r.string(0), *to = r.string(1);
  if (!from || !to) return -EINVAL;
  int src = root_.open(from, O_RDONLY, 0);
  if (src < 0) return src;
  int dst = root_.open(to, O_WRONLY | O_CREAT | O_TRUNC, Default_file_mode);
  if (dst < 0) {
    ::close(src);
    return dst;
  }
  int32_t res = 0;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof(buf));
    if (n < 0) res = -errno;
    if (n <= 0) break;
    if (::write(dst, buf, size_t(n)) != n) {
      res = -EIO;
      break;
    }
  }
  ::close(src);
  ::close(dst);
  return res;
}

int32_t Agent::do_readdir(Request &r) {
  auto it = dirs_.find(r.handle());
  if (it == dirs_.end()) return -EBADF;
  uint32_t room = r.cap / VFS_DIRENT_SIZE;
  uint32_t max = r.arg2 + overanswer_;
  if (max > room) max = room;
  uint32_t n = 0;
  auto *out = reinterpret_cast<Dir_entry *>(r.data);
  while (n < max) {
    errno = 0;
    dirent *d = readdir(it->second);
    if (!d) {
      if (errno) return -errno;
      break;
    }
    Dir_entry e{};
    e.ino = d->d_ino;
    e.off = d->d_off;
    e.reclen = VFS_DIRENT_SIZE;
    e.type = d->d_type;
    size_t len = strnlen(d->d_name, sizeof(e.name) - 1);
    memcpy(e.name, d->d_name, len);
    memcpy(&out[n++], &e, sizeof(e));
  }
  return int32_t(n);
}

int32_t Agent::do_getprop(Request &r) {
  const char *name = r.string(0);
  if (!name) return -EINVAL;
  auto it = props_.find(name);
  std::string value = it == props_.end() ? std::string() : it->second;
  value.append(overanswer_, 'V');
  size_t n = value.size() + 1 <= r.cap ? value.size() : r.cap - 1;
  memcpy(r.data, value.data(), n);
  r.data[n] = 0;
  return it == props_.end() && !overanswer_ ? -ENOENT : 0;
}

int32_t Agent::do_rpmb_command(Request &r) {
  if (!rpmb_ || !rpmb_handles_.count(int(r.arg0))) return -EBADF;
  if (r.arg1 < RPMB_REQ_HEADER_SIZE || r.arg1 > r.cap || r.arg2 > r.cap) return -EINVAL;
  // The response lands where the request lies: take the request first.
  std::vector<uint8_t> req(r.data, r.data + r.arg1);
  std::vector<uint8_t> resp(r.arg2, 0);
  int res = rpmb_->command(req.data(), req.size(), resp.data(), resp.size());
  if (res == 0 && !resp.empty()) memcpy(r.data, resp.data(), resp.size());
  return res;
}

}  // namespace nw
