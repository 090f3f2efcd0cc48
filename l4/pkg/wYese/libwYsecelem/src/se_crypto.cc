// libsecelem's crypto adapter (se_crypto.h): one provider context per
// operation, opened, run and closed here.
#include "se_crypto.h"

#include <cstdlib>
#include <cstring>

#include "se_wipe.h"
#include "wy_crypto.h"
#include "wy_log.h"

namespace {

// Digests and MACs are fed to the provider in pieces of this size, then the
// remainder.
constexpr uint32_t Piece = 32;

constexpr int Bad_param = WY_CP_ERR_BAD_PARAM;

// One provider context: opened by `open`, closed (with its log line on a
// failure) when it goes.
class Cp_context {
 public:
  Cp_context() = default;
  ~Cp_context() { close(); }
  // A copy would hold the same ctx_, and both destructors would close it.
  Cp_context(const Cp_context &) = delete;
  Cp_context &operator=(const Cp_context &) = delete;

  // Call once, on an object with nothing open: ctx_ is handed over to be filled, and close() could
  // no longer reach an earlier context held there.
  int open(uint32_t cls, uint32_t alg) { return wy_pf_cp_open(&ctx_, cls, alg); }
  // The result of the close; 0 when nothing is open.
  int close() {
    if (!ctx_) return 0;
    int r = wy_pf_cp_close(ctx_);
    // Cleared whatever the close returned, so the destructor that runs after an explicit close
    // finds nothing and does not close twice.
    ctx_ = nullptr;
    if (r < 0) WY_LOG_ERR("call wy_pf_cp_close failed !!! r=%d\n", r);
    return r;
  }
  operator wy_cp_ctx *() const { return ctx_; }

 private:
  wy_cp_ctx *ctx_ = nullptr;
};

// The result of an operation whose context is then closed: the first
// failure of the two.
int closed(Cp_context &c, int r) {
  // With r = -5 and a close of -2 the caller gets -5; with r = 0 it gets -2. A positive r is not
  // passed on: the close's result replaces it.
  int rc = c.close();
  return r < 0 ? r : rc;
}

// The ECB and CBC functions below run through here; ECB passes a null iv of length 0. The whole
// input goes to the finish call, not in pieces. No padding is added and no argument is checked
// here, so lengths and pointers are left to the provider.
int cipher(const char *name, uint32_t alg, uint32_t dir, const uint8_t *key, uint32_t key_len, const uint8_t *iv,
           uint32_t iv_len, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len) {
  wy_pf_log_msg(WY_LOG_DEBUG, "begin %s.\n", name);
  Cp_context c;
  int r = c.open(WY_CP_CLASS_CIPHER, alg);
  if (r < 0) {
    WY_LOG_ERR("call wy_pf_cp_open failed !!! r=%d\n", r);
    return r;
  }
  r = wy_pf_cp_sc_start(c, key, key_len, iv, iv_len, dir);
  if (r < 0) {
    WY_LOG_ERR("call wy_pf_cp_sc_starts failed !!! r=%d\n", r);
    return closed(c, r);
  }
  r = wy_pf_cp_sc_finish(c, in, len, out, out_len);
  if (r < 0) WY_LOG_ERR("call wy_pf_cp_sc_finish failed !!! r=%d\n", r);
  r = closed(c, r);
  wy_pf_log_msg(WY_LOG_DEBUG, "end %s.\n", name);
  return r;
}

// AES-CMAC over `len` bytes at `data`, in pieces.
int cmac(const uint8_t *key, const uint8_t *data, uint64_t len, uint8_t *out) {
  Cp_context c;
  int r = c.open(WY_CP_CLASS_MAC, WY_CP_MC_AES_CMAC);
  if (r < 0) {
    WY_LOG_ERR("aesmac cp open failed,errno=%#x.\n", unsigned(r));
    return r;
  }
  r = wy_pf_cp_mc_start(c, key);
  if (r < 0) {
    WY_LOG_ERR("aesmac start failed,errno=%#x.\n", unsigned(r));
    return closed(c, r);
  }
  uint64_t off = 0;
  // For len = 70 the pieces start at 0 and 32 and leave off = 64, so the remainder is 6 bytes. A
  // len of 64 leaves no remainder, and a len of 0 goes from start to finish without an update.
  for (; off + Piece <= len; off += Piece) {
    r = wy_pf_cp_mc_update(c, data + off, Piece);
    if (r < 0) {
      WY_LOG_ERR("aesmac update1 failed,errno=%#x.\n", unsigned(r));
      return closed(c, r);
    }
  }
  if (off) wy_pf_log_msg(WY_LOG_DEBUG, "aesmac update1 success.\n");
  if (off < len) {
    r = wy_pf_cp_mc_update(c, data + off, uint32_t(len - off));
    if (r < 0) {
      WY_LOG_ERR("aesmac update2 failed,errno=%#x.\n", unsigned(r));
      return closed(c, r);
    }
    wy_pf_log_msg(WY_LOG_DEBUG, "aesmac update2 success.\n");
  }
  r = wy_pf_cp_mc_finish(c, out);
  if (r < 0) WY_LOG_ERR("aesmac finish2 failed,errno=%#x.\n", unsigned(r));
  return closed(c, r);
}

}  // namespace

extern "C" {

int generate_random(uint8_t *buffer, uint32_t length) {
  int r = wy_pf_cp_rd_random(0, buffer, length);
  if (r < 0) WY_LOG_ERR("call wy_pf_cp_rd_random failed !!! r=%d\n", r);
  return r;
}

int DES_ECB(const uint8_t key[8], const uint8_t *input, uint32_t length, uint8_t *output, uint32_t *outLength) {
  return cipher("DES_ECB", WY_CP_SC_DES_ECB, WY_CP_ENCRYPT, key, 8, nullptr, 0, input, length, output, outLength);
}

int de_DES_ECB(const uint8_t key[8], const uint8_t *input, uint32_t length, uint8_t *output, uint32_t *outLength) {
  return cipher("de_DES_ECB", WY_CP_SC_DES_ECB, WY_CP_DECRYPT, key, 8, nullptr, 0, input, length, output,
                outLength);
}

int DES3_ECB(const uint8_t key[16], const uint8_t *input, uint32_t length, uint8_t *output, uint32_t *outLength) {
  return cipher("DES3_ECB", WY_CP_SC_DES3_ECB, WY_CP_ENCRYPT, key, 16, nullptr, 0, input, length, output,
                outLength);
}

int DES_CBC(const uint8_t key[8], const uint8_t iv[8], const uint8_t *input, uint32_t length, uint8_t *output,
            uint32_t *outLength) {
  return cipher("DES_CBC", WY_CP_SC_DES_CBC, WY_CP_ENCRYPT, key, 8, iv, 8, input, length, output, outLength);
}

int DES3_CBC(const uint8_t key[16], const uint8_t iv[8], const uint8_t *input, uint32_t length, uint8_t *output,
             uint32_t *outLength) {
  return cipher("DES3_CBC", WY_CP_SC_DES3_CBC, WY_CP_ENCRYPT, key, 16, iv, 8, input, length, output, outLength);
}

// The same operation under a second name; its log lines say DES3_CBC.
int TDES_CBC(const uint8_t key[16], const uint8_t iv[8], const uint8_t *input, uint32_t length, uint8_t *output,
             uint32_t *outLength) {
  return DES3_CBC(key, iv, input, length, output, outLength);
}

int AES_CBC(const uint8_t key[16], const uint8_t iv[16], const uint8_t *input, uint32_t length, uint8_t *output,
            uint32_t *outLength) {
  return cipher("AES_CBC", WY_CP_SC_AES_CBC, WY_CP_ENCRYPT, key, 16, iv, 16, input, length, output, outLength);
}

// *outLength is read as the room in output and becomes 8 on success alone; on a failure it keeps
// its old value. Empty data is allowed, even with a null pointer, and is MACed as one block of
// padding.
int TDES_MAC(const uint8_t key[16], const uint8_t iv[8], const uint8_t *data, uint32_t length, uint8_t *output,
             uint32_t *outLength) {
  if (!key || !iv || (!data && length) || !output || !outLength) return Bad_param;
  // The padded data lives in a buffer of the largest size; longer data is
  // refused instead of overrunning it.
  if (length >= TDES_MAC_MAX_DATA) {
    WY_LOG_ERR("TDES_MAC: %u bytes of data, at most %u\n", length, TDES_MAC_MAX_DATA - 1);
    return Bad_param;
  }
  // Checked before any work, since the last step writes its block straight to output.
  if (*outLength < 8) return WY_CP_ERR_SHORT_BUFFER;
  // (1) Padding method 2: 80, then zeros to a multiple of 8.
  uint8_t buf[TDES_MAC_MAX_DATA + 8] = {};
  // Padding is added even to whole blocks: 13 bytes become 13 + 8 - 5 = 16, 8 become 16, and 0
  // become 8. At most TDES_MAC_MAX_DATA - 1 bytes get here, so padded stays within the 8 spare
  // bytes of the buffers.
  uint32_t padded = length + 8 - length % 8;
  if (length) memcpy(buf, data, length);
  buf[length] = 0x80;
  // (2) DES-CBC with the first half of the key over everything.
  uint8_t cbc[TDES_MAC_MAX_DATA + 8];
  uint32_t n = padded;
  int r = DES_CBC(key, iv, buf, padded, cbc, &n);
  // (3) The last block deciphered with the second half, enciphered again
  // with the first.
  uint8_t last[8], mid[8];
  if (r == 0) {
    memcpy(last, cbc + padded - 8, 8);
    n = 8;
    r = de_DES_ECB(key + 8, last, 8, mid, &n);
  }
  if (r == 0) {
    n = 8;
    r = DES_ECB(key, mid, 8, output, &n);
  }
  if (r == 0) *outLength = 8;
  // Reached on failures too: a failed step skips the later ones through r and does not return, so
  // the data and the intermediate blocks are wiped on every path past the checks.
  se_wipe(buf, sizeof(buf));
  se_wipe(cbc, sizeof(cbc));
  se_wipe(last, sizeof(last));
  se_wipe(mid, sizeof(mid));
  return r;
}

// The MAC of chain followed by data. cmac reads one run of memory, so both are first copied
// together: 5 bytes of data give a buffer of 21. With no data the MAC is over chain alone.
int AES_CMAC(const uint8_t key[16], const uint8_t *data, uint32_t length, const uint8_t chain[16],
             uint8_t output[16]) {
  if (!chain || (!data && length)) return Bad_param;
  // Added in 64 bits: a length of 0xFFFFFFFF would wrap in 32 and give a buffer of 15 bytes.
  uint64_t total = 16 + uint64_t(length);
  auto *buf = static_cast<uint8_t *>(malloc(size_t(total)));
  if (!buf) {
    WY_LOG_ERR("not enough memory.\n");
    return -1;
  }
  memcpy(buf, chain, 16);
  if (length) memcpy(buf + 16, data, length);
  int r = cmac(key, buf, total, output);
  se_wipe(buf, size_t(total));
  free(buf);
  return r;
}

// Without a chain there is nothing to join, so the data is fed from the caller's buffer without a
// copy.
int AES_MAC(const uint8_t key[16], const uint8_t *data, uint32_t length, uint8_t output[16]) {
  if (!data && length) return Bad_param;
  return cmac(key, data, length, output);
}

int calculate_ecdh(const uint8_t *in1, uint32_t len1, const uint8_t *in2, uint32_t len2, const uint8_t *in3,
                   uint32_t len3, const uint8_t *in4, uint32_t len4, const uint8_t *in5, uint32_t len5,
                   uint8_t *output, uint32_t *outLength) {
  // The provider's call takes these inputs as pointers without lengths, so the lengths have to be
  // checked here; each must be exactly 32.
  if (len1 != 32 || len2 != 32 || len3 != 32 || len4 != 32 || len5 != 32) return Bad_param;
  Cp_context c;
  int r = c.open(WY_CP_CLASS_ASYM, WY_CP_AC_ECDH_P256);
  if (r < 0) {
    WY_LOG_ERR("ecdh cp open failed,errno=%#x.\n", unsigned(r));
    return r;
  }
  r = wy_pf_cp_ac_ecdh(c, in1, in2, in3, in4, in5, output, outLength);
  if (r < 0) WY_LOG_ERR("ecdh failed,errno=%#x.\n", unsigned(r));
  return closed(c, r);
}

int calculate_sha256(const uint8_t *data, uint32_t length, uint8_t *output, uint32_t *outLength) {
  if (!data && length) return Bad_param;
  Cp_context c;
  int r = c.open(WY_CP_CLASS_DIGEST, WY_CP_MD_SHA256);
  if (r < 0) {
    WY_LOG_ERR("sha256 open failed,errno=%#x.\n", unsigned(r));
    return r;
  }
  r = wy_pf_cp_md_start(c);
  if (r < 0) {
    WY_LOG_ERR("sha256 start failed,errno=%#x.\n", unsigned(r));
    return closed(c, r);
  }
  uint32_t off = 0;
  // off never passes length, so the subtraction cannot wrap, while off + Piece could in 32 bits
  // for a length near 0xFFFFFFFF. 100 bytes give three pieces and a remainder of 4.
  for (; length - off >= Piece; off += Piece) {
    r = wy_pf_cp_md_update(c, data + off, Piece);
    if (r < 0) {
      WY_LOG_ERR("sha256 update 0 failed,errno=%#x.\n", unsigned(r));
      return closed(c, r);
    }
  }
  if (off < length) {
    r = wy_pf_cp_md_update(c, data + off, length - off);
    if (r < 0) {
      WY_LOG_ERR("sha256 update 1failed,errno=%#x.\n", unsigned(r));
      return closed(c, r);
    }
  }
  r = wy_pf_cp_md_finish(c, output, outLength);
  if (r < 0) WY_LOG_ERR("sha256 finish failed,errno=%#x.\n", unsigned(r));
  return closed(c, r);
}

}  // extern "C"
