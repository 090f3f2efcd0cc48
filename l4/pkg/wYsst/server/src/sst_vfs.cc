// The encrypted file service, operations 0 to 18 (sst_vfs.h). Every
// operation runs on the storage server's main thread, one at a time; every
// normal-world call goes through libwYgate.
#include "sst_vfs.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "sst_encf.h"
#include "wy_crypto.h"
#include "wy_gate.h"
#include "wy_log.h"
#include "wy_sst.h"

namespace {

constexpr uint32_t File_mode = 0660;
constexpr uint32_t Map_writable = 0x3;

// ---------------------------------------------------------------------------
// Common checks
// ---------------------------------------------------------------------------

// 0 when c is a file client and the message holds `words` words; else the
// answer.
long check(const sst_storage_client &c, kern::Msg_tag tag, unsigned words) {
  if (c.kind() != SST_KIND_VFS) return -1;
  if (tag.words < words) return kern::Short_reply;
  return 0;
}

// The entry of `fd` in c's open-file table, or null (logged).
Sst_open_file *open_file(sst_storage_client &c, uint32_t fd) {
  auto it = c.files().find(fd);
  if (it == c.files().end()) {
    WY_LOG_ERR(" failed ! invalid parameters > %d\n\n", int(fd));
    return nullptr;
  }
  return &it->second;
}

void nonce_of(const Sst_open_file &f, uint8_t (&nonce)[8]) { memcpy(nonce, &f.nonce, sizeof(nonce)); }

// The normal world's error of a failed open: minus its errno (-1 when it
// gave none).
long open_error() {
  int e = wolk_vfs_errno();
  return e > 0 ? -long(e) : -1;
}

// A string argument as a checked full path: 0, -1001 (the string passes
// the message's end) or -1 (refused).
long path_arg(kern::Ipc_stream &ios, bool guard_images, char (&full)[Sst_vfs_path_buffer]) {
  Sst_string s;
  if (!sst_get_string(ios, s)) return kern::Short_reply;
  return sst_vfs_path(s, guard_images, full) ? 0 : -1;
}

// A mapping of the client's buffer that goes with its scope.
class User_buffer {
 public:
  explicit User_buffer(sst_storage_client &c) : c_(c) {}
  ~User_buffer() { unmap_user_buffer(c_, p_); }
  User_buffer(const User_buffer &) = delete;
  User_buffer &operator=(const User_buffer &) = delete;
  // 0, or -1 (logged).
  int map(uint64_t addr, uint64_t len) {
    int r = map_user_buffer(c_, &p_, addr, len, Map_writable);
    if (r != 0) WY_LOG_ERR(" failed !  map_user_buffer returned %d\n", r);
    return r;
  }
  uint8_t *data() const { return static_cast<uint8_t *>(p_); }

 private:
  sst_storage_client &c_;
  void *p_ = nullptr;
};

// The arguments of a read or a write: u32 descriptor at 4, u64 address at
// 8, u64 length at 16 (three words), with the descriptor's entry.
struct Io_args {
  uint32_t fd;
  uint64_t addr, len;
  Sst_open_file *file;
  uint8_t nonce[8];
};
// 0 and `a`, or the answer to a request that is refused.
long io_args(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios, Io_args &a) {
  if (long e = check(c, tag, 3)) return e;
  a.fd = ios.get<uint32_t>();
  a.addr = ios.get<uint64_t>();
  a.len = ios.get<uint64_t>();
  a.file = open_file(c, a.fd);
  if (!a.file) return -1;
  nonce_of(*a.file, a.nonce);
  return 0;
}

// The client's mapped bytes enciphered (or deciphered) in place for data
// position p: true, or false (logged).
bool crypt_mapped(const sst_storage_client &c, const uint8_t (&nonce)[8], int64_t p, uint8_t *buf,
                  uint64_t n) {
  int r = sst_ctr_crypt(c, nonce, uint64_t(p), buf, uint32_t(n));
  if (r != 0) WY_LOG_ERR(" failed !  _aes_imp_obj.ctr_encrypt returned %d\n", r);
  return r == 0;
}

// ---------------------------------------------------------------------------
// SST_VFS_OPEN in the steps (1) to (6)
// ---------------------------------------------------------------------------

// (3) An existing file: its header must verify under c's key before
// anything happens to it; then it is cut to its header when asked.
long open_existing(sst_storage_client &c, const char *path, const uint8_t (&digest)[32],
                   bool truncate, uint8_t (&nonce)[8]) {
  int fd = wolk_vfs_open(path, Vfs_flag::Dsync | Vfs_flag::Rdwr, File_mode);
  if (fd < 0) {
    WY_LOG_ERR(" failed ! wolk_vfs_open(%s) returned %d\n", path, fd);
    return open_error();
  }
  encf_header h;
  long r = sst_read_header(c, fd, h);
  if (r == 0 && !sst_header_matches(h, digest)) {
    WY_LOG_ERR(" failed ! bad encrypted file format \n");
    r = -1;
  }
  if (r == 0) memcpy(nonce, h.nonce, sizeof(nonce));
  if (r == 0 && truncate) {
    long t = wolk_vfs_ftruncate(fd, Encf_header_size);
    if (t < 0) {
      WY_LOG_ERR(" failed ! wolk_vfs_ftruncate returned %ld\n", t);
      r = -1;
    }
  }
  wolk_vfs_close(fd);
  mbedtls_platform_zeroize(&h, sizeof(h));
  return r;
}

// (4) A missing file made: a fresh nonce and its header.
long create_file(sst_storage_client &c, const char *path, const uint8_t (&digest)[32],
                 uint8_t (&nonce)[8]) {
  int fd = wolk_vfs_open(path, Vfs_flag::Dsync | Vfs_flag::Create | Vfs_flag::Rdwr, File_mode);
  if (fd < 0) {
    WY_LOG_ERR(" failed ! wolk_vfs_open(%s) returned %d\n", path, fd);
    return -1;
  }
  encf_header h{};
  int r = wy_pf_cp_rd_random(0, nonce, sizeof(nonce));
  if (r != 0) WY_LOG_ERR(" failed ! wy_pf_cp_rd_random returned %d\n", r);
  if (r == 0) {
    h.magic = Encf_magic;
    h.version = Encf_version;
    memcpy(h.nonce, nonce, sizeof(nonce));
    memcpy(h.digest, digest, sizeof(digest));
    r = interior_encrypt(c, h);
    if (r != 0) WY_LOG_ERR(" failed ! interior_encrypt returned %d\n", r);
  }
  long w = 0;
  if (r == 0) {
    w = wolk_vfs_write(fd, &h, sizeof(h));
    if (w != long(sizeof(h))) WY_LOG_ERR(" failed ! wolk_vfs_write returned %d\n", int(w));
  }
  wolk_vfs_close(fd);
  return r == 0 && w == long(sizeof(h)) ? 0 : -1;
}

}  // namespace

bool sst_vfs_path(const Sst_string &s, bool guard_images, char (&full)[Sst_vfs_path_buffer]) {
  // What the normal world will see: the string up to its first NUL.
  const size_t n = strlen(s.s);
  bool ok = s.len > 0 && n > 0 && n <= Sst_vfs_path_max;
  bool first = true;
  for (const char *p = s.s; ok && *p;) {
    const char *e = strchrnul(p, '/');
    const size_t len = size_t(e - p);
    if (len == 2 && p[0] == '.' && p[1] == '.') ok = false;
    if (len > 0 && !(len == 1 && p[0] == '.')) {
      if (first && guard_images && len == 2 && p[0] == 't' && p[1] == 'a') ok = false;
      first = false;
    }
    p = *e ? e + 1 : e;
  }
  if (!ok) {
    WY_LOG_ERR(" failed ! invalid path (%zu characters)\n", n);
    return false;
  }
  snprintf(full, sizeof(full), "%s%s", SST_VFS_ROOT, s.s);
  return true;
}

kern::Msg_tag op_vfs_open(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  if (long e = check(c, tag, 1)) return kern::Msg_tag(e);
  char path[Sst_vfs_path_buffer];
  if (long e = path_arg(ios, true, path)) return kern::Msg_tag(e);
  const uint32_t flags = ios.get<uint32_t>() | Vfs_flag::Dsync;
  const uint32_t mode = ios.get<uint32_t>();

  // (1) The digest of the name.
  uint8_t digest[32];
  int r = interior_sha256(path, digest);
  if (r != 0) {
    WY_LOG_ERR(" failed ! interior_sha256(%s) returned %d\n", path, r);
    return kern::Msg_tag(r);
  }
  // (2)
  int probe = wolk_vfs_open(path, 0, File_mode);
  const bool exists = probe >= 0;
  if (exists) wolk_vfs_close(probe);

  uint8_t nonce[8] = {};
  uint32_t own_flags = flags & ~Vfs_flag::Truncate;
  const bool exclusive = (flags & (Vfs_flag::Create | Vfs_flag::Exclusive)) ==
                         (Vfs_flag::Create | Vfs_flag::Exclusive);
  if (exists && exclusive) {
    // Exclusive creation of a file that is there: nothing is read or cut.
    return kern::Msg_tag(kern::Err::Exist);
  } else if (exists) {
    // (3)
    if (long e = open_existing(c, path, digest, flags & Vfs_flag::Truncate, nonce)) return kern::Msg_tag(e);
  } else if (flags & Vfs_flag::Create) {
    // (4) The file is made here; (5) then opens it, so not exclusively.
    if (long e = create_file(c, path, digest, nonce)) return kern::Msg_tag(e);
    own_flags &= ~Vfs_flag::Exclusive;
  }

  // (5) A missing file without 0x40 ends here with the normal world's error.
  int fd = wolk_vfs_open(path, int(own_flags), mode);
  if (fd < 0) {
    WY_LOG_ERR(" failed ! wolk_vfs_open(%s) returned %d\n", path, fd);
    return kern::Msg_tag(open_error());
  }
  int at = wolk_vfs_lseek(fd, int(Encf_header_size), 0);
  if (at != int(Encf_header_size)) {
    WY_LOG_ERR(" failed ! wolk_vfs_lseek returned %d\n", at);
    wolk_vfs_close(fd);
    return kern::Msg_tag(-1);
  }
  // (6)
  Sst_open_file f{flags & ~Vfs_flag::Truncate, mode, 0};
  memcpy(&f.nonce, nonce, sizeof(nonce));
  c.files()[uint32_t(fd)] = f;
  return kern::Msg_tag(fd);
}

// ---------------------------------------------------------------------------
// Descriptor operations
// ---------------------------------------------------------------------------

namespace {

// An operation on one descriptor (u32 at offset 4, one word): `run` once
// the descriptor is found in c's table.
template <typename Run>
kern::Msg_tag fd_op(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios, Run &&run) {
  if (long e = check(c, tag, 1)) return kern::Msg_tag(e);
  const uint32_t fd = ios.get<uint32_t>();
  if (!open_file(c, fd)) return kern::Msg_tag(-1);
  return kern::Msg_tag(run(fd));
}

}  // namespace

kern::Msg_tag op_vfs_close(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  return fd_op(c, tag, ios, [&](uint32_t fd) {
    c.files().erase(fd);
    return int64_t(wolk_vfs_close(int(fd)));
  });
}

kern::Msg_tag op_vfs_size(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  return fd_op(c, tag, ios, [](uint32_t fd) { return interior_f_size(int(fd)); });
}

kern::Msg_tag op_vfs_tell(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  return fd_op(c, tag, ios, [](uint32_t fd) { return interior_f_tell(int(fd)); });
}

kern::Msg_tag op_vfs_eof(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  return fd_op(c, tag, ios, [](uint32_t fd) -> int64_t {
    // A query that failed is no answer.
    int64_t pos = interior_f_tell(int(fd));
    int64_t size = pos < 0 ? -1 : interior_f_size(int(fd));
    if (size < 0) return -1;
    return pos >= size ? 1 : 0;
  });
}

kern::Msg_tag op_vfs_ferror(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  return fd_op(c, tag, ios, [](uint32_t fd) { return int64_t(wolk_vfs_ferror(int(fd))); });
}

kern::Msg_tag op_vfs_write(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  // (1)
  Io_args a;
  if (long e = io_args(c, tag, ios, a)) return kern::Msg_tag(e);
  const uint32_t fd = a.fd;
  const uint64_t len = a.len;
  if (len == 0) return kern::Msg_tag(0);
  if (len > uint64_t(Encf_data_max)) {
    WY_LOG_ERR(" failed ! invalid parameters > len=%llu\n\n", (unsigned long long)len);
    return kern::Msg_tag(-1);
  }
  // (3) Appending writes at the end; a position beyond the end first fills
  // the hole with enciphered zeros. The write must end inside the i32 file
  // range, which is known before anything is mapped.
  int64_t pos, size;
  if (sst_position_and_size(int(fd), &pos, &size) != 0) return kern::Msg_tag(-1);
  const bool append = a.file->flags & Vfs_flag::Append;
  const int64_t p = append ? size : pos;
  if (len > uint64_t(Encf_data_max - p)) {
    WY_LOG_ERR(" failed ! invalid parameters > len=%llu at %lld\n\n", (unsigned long long)len,
               (long long)p);
    return kern::Msg_tag(-1);
  }
  // (2)
  User_buffer buf(c);
  if (buf.map(a.addr, len) != 0) return kern::Msg_tag(-1);
  if (!append && p > size) {
    int64_t w = interior_f_write(c, int(fd), a.nonce, 0, uint64_t(p - size));
    if (w != p - size) {
      WY_LOG_ERR(" failed !  interior_f_write returned %d\n", int(w));
      return kern::Msg_tag(-1);
    }
  }
  // (4) In place: the client's buffer holds ciphertext from here on.
  if (!crypt_mapped(c, a.nonce, p, buf.data(), len)) return kern::Msg_tag(-1);
  // (5)
  long w = wolk_vfs_write(int(fd), buf.data(), len);
  if (w != long(len)) {
    WY_LOG_ERR(" failed ! wolk_vfs_write returned %ld\n", w);
    return kern::Msg_tag(-1);
  }
  return kern::Msg_tag(w);
}

kern::Msg_tag op_vfs_read(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  Io_args a;
  if (long e = io_args(c, tag, ios, a)) return kern::Msg_tag(e);
  if (a.len == 0) return kern::Msg_tag(0);
  User_buffer buf(c);
  if (buf.map(a.addr, a.len) != 0) return kern::Msg_tag(-1);
  int64_t p = interior_f_tell(int(a.fd));
  if (p < 0) return kern::Msg_tag(-1);
  long n = wolk_vfs_read(int(a.fd), buf.data(), a.len);
  if (n < 0) {
    wy_pf_log_msg(WY_LOG_WARN, " failed !  wolk_vfs_read returned %d\n", int(n));
    return kern::Msg_tag(-1);
  }
  if (!crypt_mapped(c, a.nonce, p, buf.data(), uint64_t(n))) return kern::Msg_tag(-1);
  return kern::Msg_tag(n);
}

kern::Msg_tag op_vfs_lseek(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  if (long e = check(c, tag, 3)) return kern::Msg_tag(e);
  const uint32_t fd = ios.get<uint32_t>();
  const int64_t offset = ios.get<int64_t>();
  const int32_t whence = ios.get<int32_t>();
  if (!open_file(c, fd)) return kern::Msg_tag(-1);
  return kern::Msg_tag(interior_f_lseek(int(fd), offset, whence));
}

kern::Msg_tag op_vfs_ftruncate(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  if (long e = check(c, tag, 2)) return kern::Msg_tag(e);
  const uint32_t fd = ios.get<uint32_t>();
  const uint64_t len = ios.get<uint64_t>();
  Sst_open_file *f = open_file(c, fd);
  if (!f) return kern::Msg_tag(-1);
  if (len > uint64_t(Encf_data_max)) {
    WY_LOG_ERR(" failed ! invalid parameters > len=%llu\n\n", (unsigned long long)len);
    return kern::Msg_tag(-1);
  }
  const int64_t size = interior_f_size(int(fd));
  if (size < 0) return kern::Msg_tag(-1);
  // Shrinking cuts the file; the header and its nonce stay.
  if (int64_t(len) <= size) return kern::Msg_tag(wolk_vfs_ftruncate(int(fd), uint32_t(len + Encf_header_size)));
  // Growing writes enciphered zeros at the end and keeps the position.
  uint8_t nonce[8];
  nonce_of(*f, nonce);
  const int64_t pos = interior_f_tell(int(fd));
  if (pos < 0 || interior_f_lseek(int(fd), 0, 2) < 0) return kern::Msg_tag(-1);
  int64_t w = interior_f_write(c, int(fd), nonce, 0, uint64_t(int64_t(len) - size));
  if (w < 0) {
    WY_LOG_ERR(" failed ! interior_f_write returned %d\n", int(w));
    return kern::Msg_tag(-1);
  }
  if (interior_f_lseek(int(fd), pos, 0) < 0) return kern::Msg_tag(-1);
  return kern::Msg_tag(0);
}

// ---------------------------------------------------------------------------
// Path operations
// ---------------------------------------------------------------------------

kern::Msg_tag op_vfs_rename(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  if (long e = check(c, tag, 1)) return kern::Msg_tag(e);
  char from[Sst_vfs_path_buffer], to[Sst_vfs_path_buffer];
  if (long e = path_arg(ios, true, from)) return kern::Msg_tag(e);
  if (long e = path_arg(ios, true, to)) return kern::Msg_tag(e);
  // Only the caller's own files move, and only onto its own files: the
  // source's header, and the destination's when it exists, must verify
  // under the caller's key.
  if (sst_verify_file(c, from) != 0) return kern::Msg_tag(-1);
  int probe = wolk_vfs_open(to, 0, File_mode);
  if (probe >= 0) {
    wolk_vfs_close(probe);
    if (sst_verify_file(c, to) != 0) return kern::Msg_tag(-1);
  }
  int r = wolk_vfs_rename(from, to);
  if (r < 0) {
    WY_LOG_ERR(" failed ! wolk_vfs_rename returned %d\n", r);
    return kern::Msg_tag(r);
  }
  // The header names the file: without the new name's digest it could not
  // be opened under it, so a failed rewrite takes the rename back.
  if (interior_update_file_header(c, to) != 0) {
    if (wolk_vfs_rename(to, from) < 0) WY_LOG_ERR(" failed ! %s could not be renamed back\n", to);
    return kern::Msg_tag(-1);
  }
  return kern::Msg_tag(0);
}

kern::Msg_tag op_vfs_unlink(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  if (long e = check(c, tag, 1)) return kern::Msg_tag(e);
  char path[Sst_vfs_path_buffer];
  if (long e = path_arg(ios, true, path)) return kern::Msg_tag(e);
  // Only the caller's own file goes.
  if (sst_verify_file(c, path) != 0) return kern::Msg_tag(-1);
  return kern::Msg_tag(wolk_vfs_unlink(path));
}

kern::Msg_tag op_vfs_exist(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  if (long e = check(c, tag, 1)) return kern::Msg_tag(e);
  char path[Sst_vfs_path_buffer];
  if (long e = path_arg(ios, false, path)) return kern::Msg_tag(e);
  int fd = wolk_vfs_open(path, 0, File_mode);
  if (fd < 0) return kern::Msg_tag(0);
  wolk_vfs_close(fd);
  return kern::Msg_tag(1);
}

kern::Msg_tag op_vfs_mkdir(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  if (long e = check(c, tag, 1)) return kern::Msg_tag(e);
  char path[Sst_vfs_path_buffer];
  if (long e = path_arg(ios, true, path)) return kern::Msg_tag(e);
  const int32_t mode = ios.get<int32_t>();
  return kern::Msg_tag(wolk_vfs_mkdir(path, mode));
}

kern::Msg_tag op_vfs_rmdir(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  if (long e = check(c, tag, 1)) return kern::Msg_tag(e);
  char path[Sst_vfs_path_buffer];
  if (long e = path_arg(ios, true, path)) return kern::Msg_tag(e);
  return kern::Msg_tag(wolk_vfs_rmdir(path));
}

kern::Msg_tag op_vfs_opendir(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  if (long e = check(c, tag, 1)) return kern::Msg_tag(e);
  char path[Sst_vfs_path_buffer];
  if (long e = path_arg(ios, false, path)) return kern::Msg_tag(e);
  return kern::Msg_tag(wolk_vfs_opendir(path));
}

// ---------------------------------------------------------------------------
// Directory handles and the last error
// ---------------------------------------------------------------------------

kern::Msg_tag op_vfs_readdir(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  if (long e = check(c, tag, 4)) return kern::Msg_tag(e);
  const uint64_t handle = ios.get<uint64_t>();
  const int32_t count = ios.get<int32_t>();
  const uint64_t addr = ios.get<uint64_t>();
  if (count <= 0) {
    WY_LOG_ERR(" failed ! invalid parameters > count=%d\n\n", count);
    return kern::Msg_tag(-1);
  }
  User_buffer buf(c);
  if (buf.map(addr, uint64_t(count) * Sst_vfs_dirent_size) != 0) return kern::Msg_tag(-1);
  int r = wolk_vfs_readdir(handle, count, buf.data());
  if (r < 0) WY_LOG_ERR(" failed !  wolk_vfs_readdir returned %d\n", r);
  return kern::Msg_tag(r);
}

kern::Msg_tag op_vfs_closedir(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  if (long e = check(c, tag, 2)) return kern::Msg_tag(e);
  return kern::Msg_tag(wolk_vfs_closedir(ios.get<uint64_t>()));
}

kern::Msg_tag op_vfs_error(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &) {
  if (long e = check(c, tag, 1)) return kern::Msg_tag(e);
  return kern::Msg_tag(wolk_vfs_errno());
}

void sst_vfs_close_files(sst_storage_client &c) {
  for (const auto &[fd, f] : c.files()) wolk_vfs_close(int(fd));
  c.files().clear();
}
