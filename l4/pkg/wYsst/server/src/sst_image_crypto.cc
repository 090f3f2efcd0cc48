/*
 * Keeps TA images encrypted on the normal world's file system with AES-CTR. Encrypt, decrypt and
 * delete each pass check_request before a path is built from the name. Encrypt gets the counter
 * through check_path, maps the caller's buffer, takes the image's present size as the stream
 * position and appends the result, so the pieces of one image must arrive in order, the first with
 * flag 0. Decrypt reads just the companion file and works on image bytes already in the caller's
 * buffer. The installer list is the one piece of shared mutable state; destructors release
 * descriptors, mappings and key copies on early returns too.
 */
#include "sst_image_crypto.h"

#include <mbedtls/platform_util.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "sst_boot_params.h"
#include "wy_crypto.h"
#include "wy_gate.h"
#include "wy_log.h"

#ifndef WY_SST_IMAGE_INSTALLERS
#define WY_SST_IMAGE_INSTALLERS ""
#endif

namespace {

constexpr size_t Ctr = 16;
// Open flags (Linux encoding) and mode of the image and companion files.
constexpr int Vec_open = 0x1002;    // sync | read-write
// Kept apart from Vec_open, which has no create bit: a missing companion file must fail the plain
// open, so that check_path can tell it from an existing one.
constexpr int Vec_create = 0x1042;  // sync | create | read-write
// Append mode puts each write at the end of the file, the position whose keystream the piece was
// given.
constexpr int Image_open = 0x1442;  // sync | append | create | read-write
constexpr uint32_t File_mode = 0660;

// Half of the 32-byte root key, for one operation. The full copy is wiped as soon as the half is
// taken and the half when the object dies, so neither stays on the stack after an error return.
struct Key16 {
  uint8_t b[16] = {};
  Key16() {
    uint8_t root[32];
    sst_boot_params().copy_root_key(root, sizeof(root));
    memcpy(b, root, sizeof(b));
    mbedtls_platform_zeroize(root, sizeof(root));
  }
  ~Key16() { mbedtls_platform_zeroize(b, sizeof(b)); }
};

// Upper case is refused, which leaves one spelling, and so one file name, for each UUID.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Needs a character that is_hex_digit accepted: '7' gives 7, 'b' gives 1 + 10 = 11.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// A UUID from its 32 file-name digits.
bool uuid_from_hex(const char *h, TEE_UUID *u) {
  uint8_t b[16];
  for (unsigned i = 0; i < 16; ++i) {
    if (!is_hex_digit(h[2 * i]) || !is_hex_digit(h[2 * i + 1])) return false;
    b[i] = uint8_t(hex_value(h[2 * i]) << 4 | hex_value(h[2 * i + 1]));
  }
  // The digits are read as big-endian numbers, so "12345678" gives timeLow 0x12345678 whatever the
  // machine's byte order. A bad digit returns earlier and leaves *u untouched.
  u->timeLow = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  u->timeMid = uint16_t(b[4] << 8 | b[5]);
  u->timeHiAndVersion = uint16_t(b[6] << 8 | b[7]);
  memcpy(u->clockSeqAndNode, b + 8, 8);
  return true;
}

struct Installers {
  std::mutex lock;  // guards list (tests add to it)
  std::vector<TEE_UUID> list;
  Installers() {
    // WY_SST_IMAGE_INSTALLERS: UUIDs of 32 hex digits, separated by any
    // other character.
    const char *s = WY_SST_IMAGE_INSTALLERS;
    // The bound keeps all 32 digits of a try inside the string. Two UUIDs with a comma between
    // them (n = 65) match at 0, fail at 32, match at 33, and the loop ends at i = 65.
    for (size_t i = 0, n = strlen(s); i + 32 <= n;) {
      TEE_UUID u;
      if (uuid_from_hex(s + i, &u)) {
        list.push_back(u);
        i += 32;
      } else {
        ++i;
      }
    }
  }
};
Installers &installers() {
  static Installers i;
  return i;
}

// Comparing raw bytes works because the fields of 4, 2, 2 and 8 bytes leave no padding between
// them.
bool same_uuid(const TEE_UUID &a, const TEE_UUID &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// A file of the normal world, closed on every path.
struct Nw_file {
  int fd;
  explicit Nw_file(int f) : fd(f) {}
  ~Nw_file() {
    if (fd >= 0) wolk_vfs_close(fd);
  }
  // A copy would close the same descriptor a second time.
  Nw_file(const Nw_file &) = delete;
  Nw_file &operator=(const Nw_file &) = delete;
};

// The caller's buffer, mapped for the life of the object.
struct Mapped {
  const Sst_image_buffer &buf;
  uint8_t *p = nullptr;
  int result;
  // Members are initialised in declaration order: p is set to null first, then map fills it while
  // result is initialised. With result declared before p, the null would overwrite the mapped
  // address.
  explicit Mapped(const Sst_image_buffer &b) : buf(b), result(b.map(&p)) {
    if (result != 0) WY_LOG_ERR("failed to map user buffer\n");
  }
  ~Mapped() {
    if (result == 0) buf.unmap(p);
  }
};

// crypto_check_path: the initial counter of an image, from its companion
// file, made with a fresh counter when there is none.
int check_path(const std::string &vec, uint8_t (&counter)[Ctr]) {
  {
    Nw_file f(wolk_vfs_open(vec.c_str(), Vec_open, File_mode));
    if (f.fd >= 0) {
      long n = wolk_vfs_read(f.fd, counter, Ctr);
      // A companion file that is too short ends in -5 and is not replaced: a new counter would
      // make the image already stored under the old one unreadable.
      if (n == long(Ctr)) return 0;
      WY_LOG_ERR("read failed, %ld %zu\n", n, Ctr);
      return -5;
    }
  }
  Nw_file f(wolk_vfs_open(vec.c_str(), Vec_create, File_mode));
  if (f.fd < 0) {
    WY_LOG_ERR("create file failed %d\n", f.fd);
    return -1;
  }
  int r = wy_pf_cp_rd_random(0, counter, Ctr);
  if (r != 0) {
    WY_LOG_ERR("wy_pf_cp_rd_random failed, ret %d.\n", r);
    WY_LOG_ERR("gen random failed\n");
    return -2;
  }
  // The counter goes first because both readers take it from offset 0; the padding then brings the
  // file to 16 + 240 = 256 bytes.
  long n = wolk_vfs_write(f.fd, counter, Ctr);
  if (n != long(Ctr)) {
    WY_LOG_ERR("write vec failed, %ld %zu\n", n, Ctr);
    return -3;
  }
  static const uint8_t padding[Sst_image_vec_size - Ctr] = {};
  n = wolk_vfs_write(f.fd, padding, sizeof(padding));
  if (n != long(sizeof(padding))) {
    WY_LOG_ERR("write padding failed, %ld\n", n);
    return -4;
  }
  return 0;
}

// Kind, caller and name of an image operation; -1 when any is wrong.
int check_request(const Sst_image_caller &who, bool allowed, const Sst_image_name &name,
                  bool with_ta) {
  if (!who.file_client || !allowed) {
    WY_LOG_ERR("client may not use this image operation\n");
    return -1;
  }
  uint32_t want = with_ta ? Sst_image_name_len : Sst_image_uuid_len;
  if (name.len != want) {
    WY_LOG_ERR("filename len != %u, len=%d\n", want, int(name.len));
    return -1;
  }
  // The callers rely on this check when they build strings of a fixed 35 or 32 bytes from name.s
  // without looking at its length again.
  if (!sst_image_name_ok(name, with_ta)) {
    WY_LOG_ERR("invalid image name\n");
    return -1;
  }
  return 0;
}

}  // namespace

bool sst_image_name_ok(const Sst_image_name &name, bool with_ta) {
  if (!name.s) return false;
  // Bounded by name.bytes, so a name without a NUL is not read past its end. An embedded NUL
  // shortens n and fails the comparison with name.len.
  size_t n = strnlen(name.s, name.bytes);
  uint32_t want = with_ta ? Sst_image_name_len : Sst_image_uuid_len;
  if (n != name.len || n != want) return false;
  for (uint32_t i = 0; i < Sst_image_uuid_len; ++i)
    if (!is_hex_digit(name.s[i])) return false;
  return !with_ta || memcmp(name.s + Sst_image_uuid_len, ".ta", 3) == 0;
}

void sst_ctr_add(uint8_t (&counter)[16], uint64_t blocks) {
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    // At most 255 + 255 + 1 = 511, so the carry is 0 or 1. Adding 0x0102 to a counter ending in 01
    // FF gives 01 carry 1, then 03: the end becomes 03 01.
    unsigned sum = counter[i] + unsigned(blocks & 0xFF) + carry;
    counter[i] = uint8_t(sum);
    carry = sum >> 8;
    // After eight rounds blocks is 0 and the upper bytes take only the carry; one out of byte 0 is
    // dropped, so the counter wraps.
    blocks >>= 8;
  }
}

int sst_image_crypt(const uint8_t (&key)[16], const uint8_t (&initial)[16], uint64_t pos,
                    uint8_t *buf, uint32_t len) {
  if (len == 0) return 0;
  uint8_t counter[16];
  memcpy(counter, initial, sizeof(counter));
  // Whole blocks move the counter and the remainder goes into params: pos 100 adds 6 blocks and
  // leaves 4 bytes.
  sst_ctr_add(counter, pos / 16);
  wy_cp_ctx *ctx = nullptr;
  int r = wy_pf_cp_open(&ctx, WY_CP_CLASS_CIPHER, WY_CP_SC_AES_CTR);
  wy_cp_sc_params params{uint32_t(pos % 16), len};
  if (r == 0)
    r = wy_pf_cp_sc_start_params(ctx, key, sizeof(key), counter, sizeof(counter), WY_CP_ENCRYPT,
                                 &params);
  uint32_t out_len = len;
  if (r == 0) r = wy_pf_cp_sc_finish(ctx, buf, len, buf, &out_len);
  wy_pf_cp_close(ctx);
  return r;
}

bool sst_image_installer(const TEE_UUID &uuid) {
  // Tested before the list, so the security manager needs no entry there and no lock.
  if (same_uuid(uuid, SECMGR_SST_CLIENT_ID)) return true;
  Installers &i = installers();
  std::lock_guard l(i.lock);
  for (const TEE_UUID &u : i.list)
    if (same_uuid(u, uuid)) return true;
  return false;
}

void sst_image_installer_add_for_tests(const TEE_UUID &uuid) {
  Installers &i = installers();
  std::lock_guard l(i.lock);
  i.list.push_back(uuid);
}

int sst_image_encrypt(const Sst_image_caller &who, uint32_t flag, uint64_t len,
                      const Sst_image_name &name, const Sst_image_buffer &buf) {
  // (1) Who, and the name: every path stays "ta/<32 digits>.ta".
  if (check_request(who, sst_image_installer(who.uuid), name, true) != 0) return -1;
  // This limit also makes the later cast of len to 32 bits lossless and keeps size + len from
  // overflowing.
  if (len > Sst_image_max) {
    WY_LOG_ERR("image piece too large, %llu\n", (unsigned long long)len);
    return -1;
  }
  // (2) Paths.
  std::string image = std::string(Sst_image_dir) + std::string(name.s, Sst_image_name_len);
  std::string vec = image + ".vec";
  // (3) A new installation starts from nothing.
  if (flag == 0) {
    // The results are ignored since the files may not exist yet. Removing the companion too makes
    // check_path draw a new counter for the new image.
    wolk_vfs_unlink(image.c_str());
    wolk_vfs_unlink(vec.c_str());
  }
  // (4) The initial counter.
  uint8_t counter[Ctr];
  int r = check_path(vec, counter);
  if (r != 0) {
    WY_LOG_ERR("crypto check path failed\n");
    return r;
  }
  // (5) The caller's buffer.
  Mapped m(buf);
  if (m.result != 0) return m.result;
  // (6) The image and its size so far.
  Nw_file f(wolk_vfs_open(image.c_str(), Image_open, File_mode));
  if (f.fd < 0) {
    WY_LOG_ERR("open %s failed\n", image.c_str());
    return -1;
  }
  int size = wolk_vfs_size(f.fd);
  // With 0x7FFFFFF0 bytes stored, a piece of 15 still fits and one of 16 is refused.
  if (size < 0 || uint64_t(size) + len > Sst_image_max) {
    WY_LOG_ERR("file error, %d\n", size);
    return -1;
  }
  // (7) The piece continues the keystream at the image's end.
  Key16 key;
  // Works in place, so the caller's buffer holds ciphertext afterwards. At size 40 the keystream
  // resumes 2 blocks on, at byte 8.
  r = sst_image_crypt(key.b, counter, uint64_t(size), m.p, uint32_t(len));
  if (r != 0) {
    WY_LOG_ERR("failed to encrypt\n");
    return r;
  }
  // (8) Appended.
  long n = len ? wolk_vfs_write(f.fd, m.p, len) : 0;
  if (n != long(len)) {
    WY_LOG_ERR("write failed, %ld, %llu\n", n, (unsigned long long)len);
    return -1;
  }
  return 0;
}

int sst_image_decrypt(const Sst_image_caller &who, uint64_t len, const Sst_image_name &name,
                      const Sst_image_buffer &buf) {
  bool secmgr = same_uuid(who.uuid, SECMGR_SST_CLIENT_ID);
  if (check_request(who, secmgr, name, false) != 0) return -1;
  if (len > Sst_image_max) {
    WY_LOG_ERR("image too large, %llu\n", (unsigned long long)len);
    return -1;
  }
  // (1), (2) The initial counter from the companion file.
  std::string vec = std::string(Sst_image_dir) + std::string(name.s, Sst_image_uuid_len) + ".ta.vec";
  uint8_t counter[Ctr];
  {
    // Opened without the create bit: decryption without a stored counter has to fail, as a fresh
    // one would yield garbage.
    Nw_file f(wolk_vfs_open(vec.c_str(), Vec_open, File_mode));
    if (f.fd < 0) {
      WY_LOG_ERR("open %s failed\n", vec.c_str());
      return -1;
    }
    long n = wolk_vfs_read(f.fd, counter, Ctr);
    if (n != long(Ctr)) {
      WY_LOG_ERR("wolk vfs read failed, %ld\n", n);
      return -2;
    }
  }
  // (3), (4) The whole stored image, in the caller's memory, from offset 0.
  Mapped m(buf);
  if (m.result != 0) return m.result;
  Key16 key;
  // CTR is its own inverse, so the encrypting call also decrypts. Position 0 means the buffer must
  // begin with the image's first byte.
  int r = sst_image_crypt(key.b, counter, 0, m.p, uint32_t(len));
  if (r != 0) WY_LOG_ERR("failed to encrypt\n");
  return r;
}

int sst_image_delete(const Sst_image_caller &who, const Sst_image_name &name) {
  if (check_request(who, sst_image_installer(who.uuid), name, true) != 0) return -1;
  std::string image = std::string(Sst_image_dir) + std::string(name.s, Sst_image_name_len);
  // Unlink results are not looked at, so deleting an absent image also returns 0.
  wolk_vfs_unlink(image.c_str());
  wolk_vfs_unlink((image + ".vec").c_str());
  return 0;
}
