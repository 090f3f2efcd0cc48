// initialize: the boot parameters and device keys, in the order of their
// steps (1) to (12).
//
// What the monitor's pages hold is outside input: each block is copied out
// of its mapping once and checked in the copy. A field that does not lie
// wholly inside the one page, a device secret of length 0 or above 16 (its
// field ends where the hardware id begins) and a hardware id above 32 bytes
// are refused; so is a failed key derivation, which would leave every
// storage key computable from a zero root key. Each refusal leaves the
// valid flag 0.
#include <mbedtls/platform_util.h>

#include <cstring>

#include "sst_boot_params.h"
#include "sst_smc.h"
#include "wy_log.h"
#include "wy_pf_mm.h"
#include "wy_sys.h"

namespace {

constexpr uint32_t Boot_magic = 0x434d4254;
constexpr uint32_t Param_block_offset = 512;
constexpr uint32_t Page = 0x1000;

// The argument block's fields end with the chip id at 236; the key block's
// fixed fields with the PSN length at 96 (the PSN follows at 100).
constexpr uint64_t Arg_block_len = 240;
constexpr uint64_t Key_fixed_len = 100;
constexpr uint32_t Secret_max = 16;   // bytes 40 to 55 of the key block
constexpr uint32_t Hw_id_max = 32;    // bytes 56 to 87
constexpr uint32_t Psn_max = 12;

uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

bool is_tag(const uint8_t *e, uint8_t a, uint8_t b, uint8_t c) {
  return e[0] == a && e[1] == b && e[2] == c;
}

// The block of `len` bytes at `offset` of the page ("arg" or "key"), when
// it lies inside the page and begins with the magic; else null, logged.
const uint8_t *block_at(const uint8_t (&page)[4096], uint64_t offset, uint64_t len, const char *name) {
  if (offset + len > Page) {
    WY_LOG_ERR("Failed! %s block at offset 0x%llx is not inside its page\n", name,
               (unsigned long long)offset);
    return nullptr;
  }
  if (uint32_t m = get32(page + offset); m != Boot_magic) {
    WY_LOG_ERR("Failed! Invalid magic(%s), return 0x%x\n", name, m);
    return nullptr;
  }
  return page + offset;
}

}  // namespace

// ---------------------------------------------------------------------------
// The TEE parameter block
// ---------------------------------------------------------------------------

Tee_param_block parse_tee_param_block(const uint8_t (&b)[256]) {
  Tee_param_block t;
  if ((get32(b) & 0xFFFFFF) != 0x544147) {
    // Fixed layout.
    memcpy(t.rpmb_key, b + 44, 32);
    t.rpmb_size = get32(b + 76);
    t.rel_wr_sec_count = get32(b + 116);
    return t;
  }
  // A chain of {3-byte tag, 1-byte body length, body}; the first entry is
  // the list's header, "TAG" ends it. An entry counts only when it lies
  // wholly inside the block (a header whose length points past the block
  // leaves none); the key entry's fields end at +48.
  t.tagged = true;
  for (size_t off = 4 + size_t(b[3]); off + 4 <= sizeof(b);) {
    const uint8_t *e = b + off;
    size_t end = off + 4 + e[3];
    if (end > sizeof(b) || is_tag(e, 'T', 'A', 'G')) break;
    if (is_tag(e, 0x20, 0x53, 0x53) && e[3] >= 44) {
      memcpy(t.rpmb_key, e + 4, 32);
      t.rpmb_size = get32(e + 36);
      t.rel_wr_sec_count = get32(e + 40);
      t.setkey_flag = get32(e + 44);
      t.key_found = true;
      break;
    }
    off = end;
  }
  return t;
}

// ---------------------------------------------------------------------------
// The argument and key blocks
// ---------------------------------------------------------------------------

Boot_blocks parse_boot_blocks(const uint8_t (&page)[4096], uint64_t arg_offset, uint64_t key_word) {
  Boot_blocks out;
  out.result = -1;
  const uint8_t *arg = block_at(page, arg_offset, Arg_block_len, "arg");
  const uint8_t *key = arg ? block_at(page, key_word & 0xFFF, Key_fixed_len, "key") : nullptr;
  if (!key) return out;
  const uint32_t hw_len = get32(key + 88), secret_len = get32(key + 92);
  const uint32_t psn_len = get32(key + 96) < Psn_max ? get32(key + 96) : Psn_max;
  if (secret_len == 0 || secret_len > Secret_max) {
    WY_LOG_ERR("Failed! device secret length %u, not 1 to %u\n", secret_len, Secret_max);
    return out;
  }
  if (hw_len > Hw_id_max) {
    WY_LOG_ERR("Failed! hardware id length %u, more than %u\n", hw_len, Hw_id_max);
    return out;
  }
  if ((key_word & 0xFFF) + Key_fixed_len + psn_len > Page) {
    WY_LOG_ERR("Failed! PSN of the key block is not inside its page\n");
    return out;
  }
  memcpy(out.dev_params, arg + 68, sizeof(out.dev_params));
  out.chip_id = get32(arg + 236);
  memcpy(out.secret, key + 40, secret_len);
  out.secret_len = secret_len;
  memcpy(out.psn, key + 100, psn_len);
  out.psn_len = psn_len;
  // Unique id: the hardware id, then the PSN (at most 32 + 12 of 56 bytes).
  memcpy(out.unique_id, key + 56, hw_len);
  memcpy(out.unique_id + hw_len, out.psn, psn_len);
  out.unique_id_len = hw_len + psn_len;
  out.result = 0;
  return out;
}

// ---------------------------------------------------------------------------
// initialize
// ---------------------------------------------------------------------------

int initialize(Sst_boot_params &p) {
  // (1) Where the TEE parameter page is.
  uint32_t mem_start = 0;
  int r = wy_sys_smc_call(HVN_SIP_TEE_QUERY, HVN_SIP_TEE_QUERY_MEM_START, 0, 0, &mem_start);
  if (r != 0) {
    WY_LOG_ERR("hsee_smc_call failed:%d smc_nr:%d type:%d\n", r, int(HVN_SIP_TEE_QUERY),
               int(HVN_SIP_TEE_QUERY_MEM_START));
    return -1;
  }
  // (2) mem_start x 64 in 32 bits: the bits above bit 25 are lost.
  uint32_t base = mem_start * 64u;
  wy_pf_log_msg(WY_LOG_INFO, "%s mem_start:%x tee_param_base:%lu\n\n", __func__, mem_start,
                (unsigned long)base);
  if ((mem_start & HVN_TEE_PARAMETER_MEM_START_MASK) == HVN_TEE_PARAMETER_MEM_START_MASK) {
    base = HVN_TEE_PARAMETER_BASE;
    wy_pf_log_msg(WY_LOG_INFO, "[%s-%d] come to HVN_TEE_PARAMETER_BASE get param\n", __func__, __LINE__);
  } else {
    wy_pf_log_msg(WY_LOG_INFO, "[%s-%d] come to params add get param\n", __func__, __LINE__);
  }

  // (3) The 256-byte block, copied; the page is unmapped at once.
  void *va = nullptr;
  r = wy_pf_mm_map_s_drm(base, Page, WY_MM_READ, &va);
  if (r != 0) {
    WY_LOG_ERR("MAP SRAM to virtual address fail! ERROR: %d\n", r);
    return -2;
  }
  uint8_t block[256];
  memcpy(block, static_cast<const uint8_t *>(va) + Param_block_offset, sizeof(block));
  wy_pf_mm_unmap_s_drm(va);

  // (4) The RPMB key; the rest is only logged.
  Tee_param_block tp = parse_tee_param_block(block);
  mbedtls_platform_zeroize(block, sizeof(block));
  wy_pf_log_msg(WY_LOG_INFO, "[%s-%d] come here\n", __func__, __LINE__);
  wy_pf_log_msg(WY_LOG_INFO, "rpmb size is 0x%x\n", tp.rpmb_size);
  wy_pf_log_msg(WY_LOG_INFO, "rel write sector count 0x%x\n", tp.rel_wr_sec_count);
  wy_pf_log_msg(WY_LOG_INFO, "setkey flag %d\n", int(tp.setkey_flag));

  // (5) The argument and key blocks and the first root-of-trust cursor.
  uint64_t w[4];
  r = sst_smc_call(T_GET_BOOT_PARAMS, 0, 0, 0, w);
  if (r != 0) {
    WY_LOG_ERR("Failed! T_GET_BOOT_PARAMS return =%d\n", r);
    mbedtls_platform_zeroize(&tp, sizeof(tp));
    return -1;
  }

  // (6) Their page, copied once and unmapped; checked in the copy.
  void *page = nullptr;
  const uint64_t arg_pa = w[1];
  r = wy_pf_mm_map_s(arg_pa & ~uint64_t{0xFFF}, Page, WY_MM_READ | WY_MM_WRITE, &page);
  if (r != 0) {
    WY_LOG_ERR("Failed! wy_pf_mm_map_s 0x%llx return %d\n", (unsigned long long)(arg_pa & ~0xFFFull), r);
    mbedtls_platform_zeroize(&tp, sizeof(tp));
    return -1;
  }
  uint8_t copy[Page];
  memcpy(copy, page, sizeof(copy));
  wy_pf_mm_unmap_s(page);
  Boot_blocks b = parse_boot_blocks(copy, arg_pa & 0xFFF, w[2]);
  mbedtls_platform_zeroize(copy, sizeof(copy));
  if (b.result != 0) {
    mbedtls_platform_zeroize(&b, sizeof(b));
    mbedtls_platform_zeroize(&tp, sizeof(tp));
    return -1;
  }

  // (7) Records, chip id, PSN, unique id and the RPMB key.
  memcpy(p.dev_params, b.dev_params, sizeof(p.dev_params));
  p.chip_id = b.chip_id;
  memcpy(p.psn, b.psn, sizeof(p.psn));
  p.psn_len = b.psn_len;
  memcpy(p.unique_id, b.unique_id, sizeof(p.unique_id));
  p.unique_id_len = b.unique_id_len;
  memcpy(p.rpmb_key, tp.rpmb_key, sizeof(p.rpmb_key));
  mbedtls_platform_zeroize(&tp, sizeof(tp));

  // (8) The root key and the log key; either failing fails initialize.
  uint32_t root_len = sizeof(p.sst_root_key), log_len = sizeof(p.sst_log_key);
  r = sst_derive_key(b.secret, b.secret_len, "kestron", 7, p.sst_root_key, &root_len);
  if (r == 0) r = sst_derive_key(b.secret, b.secret_len, "kestron.log", 11, p.sst_log_key, &log_len);
  mbedtls_platform_zeroize(&b, sizeof(b));
  if (r != 0) {
    WY_LOG_ERR("Failed! the storage keys could not be derived, return %d\n", r);
    mbedtls_platform_zeroize(p.sst_root_key, sizeof(p.sst_root_key));
    mbedtls_platform_zeroize(p.sst_log_key, sizeof(p.sst_log_key));
    return -1;
  }

  // (9) The kernel enciphers log lines with the log key from now on.
  kernel_set_log_key(p.sst_log_key);

  // (10) The log key enciphered for "LOG.ini"; a failure ends this step only.
  encrypt_key_with_public_key(p);

  // (11) The root-of-trust information: two chunks of 32 bytes, two more
  // when the second one's cursor (bytes 56 to 63) is not zero.
  uint64_t cursor = w[3];
  for (unsigned i = 0; i < 4; ++i) {
    if (i == 2) {
      uint64_t next;
      memcpy(&next, p.rot_info + 56, sizeof(next));
      if (next == 0) break;
    }
    uint64_t chunk[4];
    r = sst_smc_call(HVN_SIP_GET_ROOT_OF_TRUST_AARCH32, cursor, 0, 0, chunk);
    if (r != 0) {
      WY_LOG_ERR("Failed! HVN_SIP_GET_ROOT_OF_TRUST_AARCH32, return %d\n", r);
      return -1;
    }
    memcpy(p.rot_info + 32 * i, chunk, sizeof(chunk));
    cursor = chunk[3];
  }

  // (12) Complete: the flag last.
  __atomic_store_n(&p.valid, 1u, __ATOMIC_RELEASE);
  return 0;
}
