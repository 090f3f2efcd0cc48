// The storage file's header and keys, its counter-mode data encryption and
// the inner operations on open normal-world files (sst_encf.h).
#include "sst_encf.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>

#include "wy_crypto.h"
#include "wy_gate.h"
#include "wy_log.h"

namespace {

// The array's sizeof goes into the hash, so a terminator or any other change gives a different
// header key and existing files no longer verify.
const char Header_key_label[7] = {'q', 'i', 'v', 'a', 'r', 'n', 'd'};  // no NUL
constexpr uint32_t Fill_chunk = 4096;
constexpr int Open_rdwr_sync = 0x1002;
constexpr uint32_t File_mode = 0660;

// A key that is wiped when it goes.
struct Key32 {
  uint8_t b[32];
  Key32() = default;
  // Copying is deleted so that no duplicate of the key is made through this type.
  Key32(const Key32 &) = delete;
  Key32 &operator=(const Key32 &) = delete;
  ~Key32() { mbedtls_platform_zeroize(b, sizeof(b)); }
};

// A provider context that is closed (and wiped) when it goes.
struct Cp_ctx {
  wy_cp_ctx *ctx = nullptr;
  int open(uint32_t cls, uint32_t alg) { return wy_pf_cp_open(&ctx, cls, alg); }
  ~Cp_ctx() { wy_pf_cp_close(ctx); }
};

// Digests a followed by b. A part of length 0 is skipped, which lets interior_sha256 pass null for
// b.
int sha256(const void *a, uint32_t alen, const void *b, uint32_t blen, uint8_t (&out)[32]) {
  Cp_ctx c;
  uint32_t len = sizeof(out);
  int r = c.open(WY_CP_CLASS_DIGEST, WY_CP_MD_SHA256);
  if (r == 0) r = wy_pf_cp_md_start(c.ctx);
  if (r == 0 && alen) r = wy_pf_cp_md_update(c.ctx, a, alen);
  if (r == 0 && blen) r = wy_pf_cp_md_update(c.ctx, b, blen);
  if (r == 0) r = wy_pf_cp_md_finish(c.ctx, out, &len);
  if (r == 0 && len != sizeof(out)) r = WY_CP_ERR_GENERIC;
  return r;
}

// The 48-byte header is exactly three AES blocks, so it needs no padding and can be processed in
// place. The header key is derived anew on each call and wiped on return.
int header_cipher(const sst_storage_client &c, encf_header &h, uint32_t dir) {
  Key32 key;
  int r = sha256(c.sst_client_key, sizeof(c.sst_client_key), Header_key_label,
                 sizeof(Header_key_label), key.b);
  Cp_ctx ctx;
  if (r == 0) r = ctx.open(WY_CP_CLASS_CIPHER, WY_CP_SC_AES_ECB);
  if (r == 0) r = wy_pf_cp_sc_start(ctx.ctx, key.b, sizeof(key.b), nullptr, 0, dir);
  if (r == 0) r = wy_pf_cp_sc_update(ctx.ctx, &h, sizeof(h), &h);
  return r;
}

}  // namespace

// "/a/x" and "/b/x" give the same digest; a path without a slash is digested whole.
int interior_sha256(const char *path, uint8_t (&digest)[32]) {
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  return sha256(base, uint32_t(strlen(base)), nullptr, 0, digest);
}

int interior_encrypt(const sst_storage_client &c, encf_header &h) {
  return header_cipher(c, h, WY_CP_ENCRYPT);
}

int interior_decrypt(const sst_storage_client &c, encf_header &h) {
  return header_cipher(c, h, WY_CP_DECRYPT);
}

int sst_ctr_crypt(const sst_storage_client &c, const uint8_t (&nonce)[8], uint64_t p, void *buf,
                  uint32_t len) {
  if (len == 0) return 0;
  // Comparing len with the room left avoids overflow in p + len. The bound also keeps p / 16
  // within 32 bits for the counter.
  if (p > uint64_t(Encf_data_max) || len > uint64_t(Encf_data_max) - p) return WY_CP_ERR_BAD_PARAM;
  // nonce || 4 zero bytes || p / 16 big-endian
  uint8_t ctr[16] = {};
  memcpy(ctr, nonce, sizeof(nonce));
  const uint32_t block = uint32_t(p / 16);
  for (int i = 0; i < 4; ++i) ctr[12 + i] = uint8_t(block >> (24 - 8 * i));
  // Starts inside a block when p is not a multiple of 16: p = 100 gives block 6 and offset 4.
  const wy_cp_sc_params params{uint32_t(p % 16), len};
  Cp_ctx ctx;
  int r = ctx.open(WY_CP_CLASS_CIPHER, WY_CP_SC_AES_CTR);
  if (r == 0)
    r = wy_pf_cp_sc_start_params(ctx.ctx, c.sst_client_key, sizeof(c.sst_client_key), ctr, sizeof(ctr),
                                 WY_CP_ENCRYPT, &params);
  if (r == 0) r = wy_pf_cp_sc_update(ctx.ctx, buf, len, buf);
  return r;
}

// On success the descriptor has moved past the header, to the first data byte.
int sst_read_header(const sst_storage_client &c, int fd, encf_header &h) {
  long n = wolk_vfs_read(fd, &h, sizeof(h));
  if (n != long(sizeof(h))) {
    WY_LOG_ERR(" failed ! wolk_vfs_read returned %d\n", int(n));
    return -1;
  }
  int r = interior_decrypt(c, h);
  if (r != 0) {
    WY_LOG_ERR(" failed ! interior_decrypt returned %d\n", r);
    return -1;
  }
  return 0;
}

// A header deciphered under another client's key comes out as noise, so these comparisons also
// reject files of other owners.
bool sst_header_matches(const encf_header &h, const uint8_t (&digest)[32]) {
  return h.magic == Encf_magic && h.version == Encf_version &&
         memcmp(h.digest, digest, sizeof(digest)) == 0;
}

int sst_verify_file(const sst_storage_client &c, const char *path, encf_header *out) {
  uint8_t digest[32];
  int r = interior_sha256(path, digest);
  if (r != 0) {
    WY_LOG_ERR(" failed ! interior_sha256(%s) returned %d\n", path, r);
    return -1;
  }
  int fd = wolk_vfs_open(path, 0, File_mode);
  if (fd < 0) {
    WY_LOG_ERR(" failed ! wolk_vfs_open(%s) returned %d\n", path, fd);
    return -1;
  }
  encf_header h;
  r = sst_read_header(c, fd, h);
  wolk_vfs_close(fd);
  if (r == 0 && !sst_header_matches(h, digest)) {
    WY_LOG_ERR(" failed ! bad encrypted file format \n");
    r = -1;
  }
  // The caller's header is written only on success; the local plaintext copy is wiped either way.
  if (r == 0 && out) *out = h;
  mbedtls_platform_zeroize(&h, sizeof(h));
  return r;
}

// ---------------------------------------------------------------------------
// The inner operations
// ---------------------------------------------------------------------------

int64_t interior_f_tell(int fd) {
  long pos = wolk_vfs_tell(fd);
  // A negative error is below 48 too, so one comparison covers both failures.
  if (pos < long(Encf_header_size)) {
    WY_LOG_ERR(" failed ! invalid file format > curpos=%ld\n\n", pos);
    return -1;
  }
  return int64_t(pos) - Encf_header_size;
}

int64_t interior_f_size(int fd) {
  int size = wolk_vfs_size(fd);
  // The cast matters: Encf_header_size is unsigned, and without it a negative error would compare
  // as a huge value and pass.
  if (size < int(Encf_header_size)) {
    WY_LOG_ERR(" failed ! invalid file size > size=%d\n\n", size);
    return -1;
  }
  return int64_t(size) - Encf_header_size;
}

int sst_position_and_size(int fd, int64_t *pos, int64_t *size) {
  // The position must be taken first, because the size is found by seeking to the end.
  const int64_t p = interior_f_tell(fd);
  if (p < 0) return -1;
  const int end = wolk_vfs_lseek(fd, 0, 2);
  if (end < int(Encf_header_size)) {
    WY_LOG_ERR(" failed ! invalid file size > size=%d\n\n", end);
    return -1;
  }
  *pos = p;
  *size = int64_t(end) - Encf_header_size;
  // Seeks back only when the position lay before the end: p = 10 with size 100 returns to file
  // offset 58. Otherwise the descriptor stays at the end, while *pos still reports p.
  if (p < *size && wolk_vfs_lseek(fd, int(p + Encf_header_size), 0) != int(p + Encf_header_size)) {
    WY_LOG_ERR(" failed ! wolk_vfs_lseek returned %d\n", -1);
    return -1;
  }
  return 0;
}

int64_t interior_f_lseek(int fd, int64_t offset, int whence) {
  // The target in 64 bits, from a base that was asked for successfully.
  int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = interior_f_tell(fd); break;
    case 2: base = interior_f_size(fd); break;
    default:
      WY_LOG_ERR(" failed ! invalid parameters (whence=%d)\n\n", whence);
      return -1;
  }
  if (base < 0) return -1;
  int64_t target;
  // An overflowing sum is saturated, so the range check below refuses it instead of seeing a
  // wrapped value.
  if (__builtin_add_overflow(base, offset, &target)) target = offset < 0 ? INT64_MIN : INT64_MAX;
  if (target < 0 || target > Encf_data_max) {
    WY_LOG_ERR(" failed ! invalid parameters (pos=%lld)\n\n", (long long)target);
    return -1;
  }
  // The bound on target keeps target + 48 within an int. With 100 data bytes, whence 2 and offset
  // -10, target is 90 and the file offset 138.
  int r = wolk_vfs_lseek(fd, int(target + Encf_header_size), 0);
  if (r < 0) {
    WY_LOG_ERR(" failed ! wolk_vfs_lseek returned %d\n", r);
    return -1;
  }
  return int64_t(r) - Encf_header_size;
}

int64_t interior_f_write(const sst_storage_client &c, int fd, const uint8_t (&nonce)[8], uint8_t fill,
                         uint64_t count) {
  if (count == 0) return 0;
  // The position is asked for once; after that each chunk is enciphered at p + done, which must
  // match where the descriptor writes. From p = 0, 5000 bytes go out as 4096 at 0 and 904 at 4096.
  int64_t p = interior_f_tell(fd);
  if (p < 0) return -1;
  uint8_t buf[Fill_chunk];
  uint64_t done = 0;
  while (done < count) {
    const uint32_t n = uint32_t(std::min<uint64_t>(count - done, Fill_chunk));
    // Refilled for each chunk, because the encryption below overwrites buf in place.
    memset(buf, fill, n);
    int r = sst_ctr_crypt(c, nonce, uint64_t(p) + done, buf, n);
    if (r != 0) {
      WY_LOG_ERR(" failed !  _aes_imp_obj.ctr_encrypt returned %d\n", r);
      return -1;
    }
    // A short chunk would leave the next one enciphered for the wrong
    // position: it fails the fill.
    long w = wolk_vfs_write(fd, buf, n);
    // Chunks written before a failure stay in the file, although the result is -1.
    if (w != long(n)) {
      WY_LOG_ERR(" failed ! wolk_vfs_write returned %ld\n", w);
      return -1;
    }
    done += n;
  }
  return int64_t(done);
}

int interior_update_file_header(const sst_storage_client &c, const char *path) {
  uint8_t digest[32];
  int r = interior_sha256(path, digest);
  if (r != 0) {
    WY_LOG_ERR(" failed ! interior_sha256(%s) returned %d\n", path, r);
    return -1;
  }
  int fd = wolk_vfs_open(path, Open_rdwr_sync, File_mode);
  if (fd < 0) {
    WY_LOG_ERR(" failed ! wolk_vfs_open(%s) returned %d\n", path, fd);
    return -1;
  }
  encf_header h;
  r = sst_read_header(c, fd, h);
  // Only magic and version are checked. The stored digest may belong to an earlier base name, so
  // sst_header_matches would refuse the very files this is meant to update.
  if (r == 0 && (h.magic != Encf_magic || h.version != Encf_version)) {
    WY_LOG_ERR(" failed ! bad encrypted file format \n");
    r = -1;
  }
  if (r == 0) {
    memcpy(h.digest, digest, sizeof(digest));
    int e = interior_encrypt(c, h);
    if (e != 0) {
      WY_LOG_ERR(" failed ! interior_encrypt returned %d\n", e);
      r = -1;
    }
  }
  // Reading the header left the position at 48; without this seek the new header would overwrite
  // the first 48 data bytes.
  if (r == 0 && wolk_vfs_lseek(fd, 0, 0) != 0) {
    WY_LOG_ERR(" failed ! wolk_vfs_lseek returned %d\n", -1);
    r = -1;
  }
  if (r == 0) {
    long w = wolk_vfs_write(fd, &h, sizeof(h));
    if (w != long(sizeof(h))) {
      WY_LOG_ERR(" failed ! wolk_vfs_write returned %d\n", int(w));
      r = -1;
    }
  }
  wolk_vfs_close(fd);
  mbedtls_platform_zeroize(&h, sizeof(h));
  return r;
}
