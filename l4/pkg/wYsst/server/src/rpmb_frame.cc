#include "rpmb_frame.h"

#include <mbedtls/platform_util.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "rpmb_crypt.h"
#include "rpmb_wire.h"
#include "sst_boot_params.h"
#include "wy_crypto.h"
#include "wy_gate.h"
#include "wy_log.h"

namespace {

constexpr uint32_t Block = RPMB_DATA_SIZE;
// A block read of at most 256 bytes spans at most two blocks; every other
// request and response is one frame.
constexpr unsigned Max_read_frames = 2;
// Device blocks per unit of the size multiplier (128 KiB / 256).
constexpr uint32_t Blocks_per_size_unit = RPMB_SIZE_UNIT / Block;

// The request handed to the agent: the rpmb_req header and one frame.
struct Rpmb_request {
  rpmb_req hdr;
  rpmb_frame frame;
};
static_assert(offsetof(Rpmb_request, frame) == RPMB_REQ_HEADER_SIZE);
static_assert(sizeof(Rpmb_request) == RPMB_REQ_HEADER_SIZE + RPMB_FRAME_SIZE);

struct Rpmb_ctx {
  uint8_t key[RPMB_KEY_SIZE];
  uint8_t cid[16];
  uint32_t wr_cnt;
  uint16_t max_blk_idx;
  uint16_t rel_wr_blkcnt;
  bool dev_info_synced;
  bool key_loaded;
  bool key_verified;
  bool wr_cnt_synced;
};

// Program-wide; the main thread alone touches it.
struct Rpmb_state {
  Rpmb_ctx *ctx = nullptr;  // made at the first initialisation, kept for the program's life
  bool dead = false;
  uint32_t last_result = 0;  // of the last verified response: 0, 2 or 7
  Rpmb_key_state key_state = Rpmb_key_state::Unknown;
};
Rpmb_state st;

const char *plural(unsigned n) { return n == 1 ? "" : "s"; }

uint16_t resp_type(uint16_t req_type) { return uint16_t(req_type << RPMB_MSG_TYPE_RESP_SHIFT); }

// One request cycle: the device is opened and closed around every command.
TEE_Result invoke(const void *req, uint32_t req_len, void *resp, uint32_t resp_len) {
  int h = wolk_rpmb_open();
  if (h < 0) return TEE_ERROR_GENERIC;
  int r = wolk_rpmb_command(h, req, req_len, resp, resp_len);
  wolk_rpmb_close(h);
  return r == 0 ? TEE_SUCCESS : TEE_ERROR_BAD_PARAMETERS;
}

// HMAC-SHA256 under the device key over bytes 228..511 of n frames.
TEE_Result frames_mac(const rpmb_frame *f, size_t n, uint8_t (&mac)[RPMB_KEY_SIZE]) {
  void *ctx = nullptr;
  int r = crypto_mac_alloc_ctx(&ctx, WY_CRYPTO_ALG_HMAC_SHA256);
  if (r == 0) r = crypto_mac_init(ctx, st.ctx->key, RPMB_KEY_SIZE);
  for (size_t i = 0; r == 0 && i < n; ++i)
    r = crypto_mac_update(ctx, f[i].data, RPMB_MAC_LEN);
  if (r == 0) r = crypto_mac_final(ctx, mac, sizeof(mac));
  crypto_mac_free_ctx(ctx);
  return r == 0 ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

bool same_secret(const uint8_t *a, const uint8_t *b, size_t n) {
  uint8_t d = 0;
  for (size_t i = 0; i < n; ++i) d |= uint8_t(a[i] ^ b[i]);
  return d == 0;
}

TEE_Result new_nonce(uint8_t (&nonce)[RPMB_NONCE_SIZE]) {
  return crypto_rng_read(nonce, sizeof(nonce)) == 0 ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

// Packing: a request whose last block lies past the highest block index is
// never sent.
TEE_Result check_blocks(uint32_t index, uint32_t count) {
  if (count == 0 || uint64_t(index) + count - 1 > st.ctx->max_blk_idx) return TEE_ERROR_GENERIC;
  return TEE_SUCCESS;
}

// What a response must show.
struct Expect {
  uint16_t type;                    // response type
  const uint16_t *index = nullptr;  // the block index, where one was sent
  const uint8_t *nonce = nullptr;   // the nonce, where one was sent
  const uint32_t *sent_counter = nullptr;  // a data write: the counter it carried
  bool take_counter = false;        // a counter read
  bool mac = true;
};

// Verifies n response frames. On success a counter read or a data write
// brings the context's write counter up to date; nothing changes on a
// failure.
TEE_Result verify(const rpmb_frame *f, size_t n, const Expect &e) {
  const rpmb_frame &last = f[n - 1];
  // (1) The result.
  unsigned result = rpmb_result_code(&last);
  if (result == RPMB_RESULT_OK || result == RPMB_RESULT_AUTH_FAILURE ||
      result == RPMB_RESULT_AUTH_KEY_NOT_PROGRAMMED)
    st.last_result = result;
  if (result == RPMB_RESULT_AUTH_FAILURE) {
    st.key_state = Rpmb_key_state::Auth_failure;
    return TEE_ERROR_GENERIC;
  }
  if (result == RPMB_RESULT_AUTH_KEY_NOT_PROGRAMMED) {
    st.key_state = Rpmb_key_state::Not_programmed;
    return Rpmb_result_key_not_programmed;
  }
  if (result != RPMB_RESULT_OK) return TEE_ERROR_GENERIC;
  st.key_state = Rpmb_key_state::Programmed;

  // (2) Type and address.
  uint16_t type = rpmb_be16(last.msg_type);
  if (type != e.type) {
    wy_pf_log_msg(WY_LOG_DEBUG, "Unexpected msg_type (0x%04x != 0x%04x)\n", type, e.type);
    return TEE_ERROR_GENERIC;
  }
  if (e.index && rpmb_be16(last.address) != *e.index) {
    wy_pf_log_msg(WY_LOG_DEBUG, "Unexpected block index\n");
    return TEE_ERROR_GENERIC;
  }
  // (3) The write counter: a data write must have raised it by exactly one.
  // (Also from 0: the counter is what tells a fresh response from an old
  // one, since a write response carries no nonce.)
  uint32_t counter = rpmb_be32(last.write_counter);
  if (e.sent_counter && counter != *e.sent_counter + 1) {
    wy_pf_log_msg(WY_LOG_DEBUG, "Counter mismatched (0x%04x/0x%04x)\n", *e.sent_counter + 1,
                  counter);
    return TEE_ERROR_SECURITY;
  }
  // (4) The nonce.
  if (e.nonce && memcmp(last.nonce, e.nonce, RPMB_NONCE_SIZE) != 0) {
    wy_pf_log_msg(WY_LOG_DEBUG, "Nonce mismatched\n");
    return TEE_ERROR_SECURITY;
  }
  // (5) The MAC over every frame, before anything of the response is used.
  if (e.mac) {
    uint8_t mac[RPMB_KEY_SIZE];
    if (frames_mac(f, n, mac) != TEE_SUCCESS) return TEE_ERROR_GENERIC;
    if (!same_secret(mac, last.key_mac, RPMB_KEY_SIZE)) {
      wy_pf_log_msg(WY_LOG_DEBUG, "MAC mismatched:\n");
      return TEE_ERROR_SECURITY;
    }
  }
  if (e.take_counter || e.sent_counter) st.ctx->wr_cnt = counter;
  return TEE_SUCCESS;
}

// Steps 2 to 4 of the initialisation: the context, the device information
// and the key, each once.
TEE_Result load_context() {
  if (!st.ctx) {
    st.ctx = new (std::nothrow) Rpmb_ctx{};
    if (!st.ctx) return TEE_ERROR_OUT_OF_MEMORY;
  }
  Rpmb_ctx &c = *st.ctx;
  if (!c.dev_info_synced) {
    wy_pf_log_msg(WY_LOG_INFO, "RPMB: Syncing device information\n");
    rpmb_req req{RPMB_CMD_GET_DEV_INFO, 0, 0};
    rpmb_dev_info info{};
    info.ret_code = 1;  // an answer that does not fill the buffer is a failure
    if (invoke(&req, sizeof(req), &info, sizeof(info)) != TEE_SUCCESS || info.ret_code != 0)
      return TEE_ERROR_GENERIC;
    wy_pf_log_msg(WY_LOG_INFO, "RPMB: RPMB size is %d*128 KB\n", info.rpmb_size_mult);
    wy_pf_log_msg(WY_LOG_INFO, "RPMB: Reliable Write Sector Count is %d\n", info.rel_wr_sec_c);
    if (info.rpmb_size_mult == 0) return TEE_ERROR_GENERIC;
    if (info.rpmb_size_mult > Rpmb_max_size_mult) return TEE_ERROR_BAD_PARAMETERS;
    c.max_blk_idx = uint16_t(info.rpmb_size_mult * Blocks_per_size_unit - 1);
    memcpy(c.cid, info.cid, sizeof(c.cid));
    c.rel_wr_blkcnt = 1;
    c.dev_info_synced = true;
  }
  if (!c.key_loaded) {
    wy_pf_log_msg(WY_LOG_INFO, "RPMB INIT: Deriving key\n");
    wy_pf_log_msg(WY_LOG_INFO, "RPMB: Using generated key\n");
    sst_boot_params().copy_rpmb_key(c.key, sizeof(c.key));
    c.key_loaded = true;
  }
  return TEE_SUCCESS;
}

// One authenticated write of n blocks (at most the reliable-write count).
TEE_Result pack_write(Rpmb_request &req, uint32_t index, const uint8_t *data, uint16_t n,
                      const rpmb_info *client) {
  if (n > st.ctx->rel_wr_blkcnt) {
    WY_LOG_ERR("wr_blkcnt(%d) > rel_wr_blkcnt(%d)\n", n, st.ctx->rel_wr_blkcnt);
    return TEE_ERROR_GENERIC;
  }
  TEE_Result r = check_blocks(index, n);
  if (r != TEE_SUCCESS) return r;
  memset(&req, 0, sizeof(req));
  req.hdr = rpmb_req{RPMB_CMD_DATA_REQUEST, 0, 0};
  rpmb_frame &f = req.frame;
  rpmb_put_be16(f.msg_type, RPMB_MSG_TYPE_REQ_AUTH_DATA_WRITE);
  rpmb_put_be16(f.block_count, n);
  rpmb_put_be16(f.address, uint16_t(index));
  rpmb_put_be32(f.write_counter, st.ctx->wr_cnt);
  if (client)
    r = rpmb_crypt_block(Rpmb_crypt_encrypt, index, *client, data, f.data);
  else
    memcpy(f.data, data, Block);
  if (r == TEE_SUCCESS) r = frames_mac(&f, 1, f.key_mac);
  return r;
}

// One write request with its retries.
TEE_Result write_one(uint32_t index, const uint8_t *data, uint16_t n, const rpmb_info *client) {
  Rpmb_request req;
  bool resync = false;
  for (size_t attempt = 0; attempt < Rpmb_max_retries; ++attempt) {
    // A failed attempt may have been committed by the device (only its
    // response lost) or may have left the counter unknown: read the counter
    // again before the next attempt, or every retry would carry a stale one.
    if (resync) {
      if (tee_rpmb_verify_key_sync_counter() != TEE_SUCCESS) {
        wy_pf_log_msg(WY_LOG_DEBUG, "Write counter sync failed, retrying %zu\n", attempt);
        continue;
      }
      resync = false;
    }
    TEE_Result r = pack_write(req, index, data, n, client);
    if (r != TEE_SUCCESS) {
      if (attempt == 0) return r;
      wy_pf_log_msg(WY_LOG_DEBUG, "Request pack failed, retrying %zu\n", attempt);
      continue;
    }
    uint32_t sent = st.ctx->wr_cnt;
    rpmb_frame resp;
    if (invoke(&req, sizeof(req), &resp, sizeof(resp)) != TEE_SUCCESS) {
      st.ctx->key_verified = false;
      resync = true;
      wy_pf_log_msg(WY_LOG_DEBUG, "Write invoke failed, retrying %zu\n", attempt);
      continue;
    }
    Expect e{resp_type(RPMB_MSG_TYPE_REQ_AUTH_DATA_WRITE)};
    e.sent_counter = &sent;
    if (verify(&resp, 1, e) != TEE_SUCCESS) {
      st.ctx->key_verified = false;
      resync = true;
      wy_pf_log_msg(WY_LOG_DEBUG, "Write resp unpack verify failed, retrying %zu\n", attempt);
      continue;
    }
    return TEE_SUCCESS;
  }
  st.dead = true;
  return TEE_ERROR_COMMUNICATION;
}

}  // namespace

TEE_Result tee_rpmb_init() {
  if (st.dead) return TEE_ERROR_COMMUNICATION;
  TEE_Result r = load_context();
  if (r != TEE_SUCCESS) return r;
  if (st.ctx->key_verified && st.ctx->wr_cnt_synced) return TEE_SUCCESS;
  wy_pf_log_msg(WY_LOG_INFO, "RPMB INIT: Verifying Key\n");
  r = tee_rpmb_verify_key_sync_counter();
  if (r != TEE_SUCCESS) {
    WY_LOG_ERR("Verify key failed!\n");
    WY_LOG_ERR("Make sure key here matches device key\n");
  }
  return r;
}

TEE_Result tee_rpmb_verify_key_sync_counter() {
  TEE_Result r = load_context();
  if (r != TEE_SUCCESS) return r;
  for (unsigned attempt = 0; attempt < Rpmb_max_retries; ++attempt) {
    uint8_t nonce[RPMB_NONCE_SIZE];
    r = new_nonce(nonce);
    if (r != TEE_SUCCESS) continue;
    Rpmb_request req{};
    req.hdr = rpmb_req{RPMB_CMD_DATA_REQUEST, 0, 0};
    rpmb_put_be16(req.frame.msg_type, RPMB_MSG_TYPE_REQ_WRITE_COUNTER_VAL_READ);
    memcpy(req.frame.nonce, nonce, sizeof(nonce));
    rpmb_frame resp;
    r = invoke(&req, sizeof(req), &resp, sizeof(resp));
    if (r != TEE_SUCCESS) continue;
    Expect e{resp_type(RPMB_MSG_TYPE_REQ_WRITE_COUNTER_VAL_READ)};
    e.nonce = nonce;
    e.take_counter = true;
    r = verify(&resp, 1, e);
    if (r == TEE_SUCCESS) {
      st.ctx->key_verified = true;
      st.ctx->wr_cnt_synced = true;
      return TEE_SUCCESS;
    }
  }
  WY_LOG_ERR("Verify key returning 0x%x\n", r);
  return r;
}

TEE_Result tee_rpmb_get_max_block(uint32_t *max_block) {
  if (st.dead) return TEE_ERROR_COMMUNICATION;
  if (!st.ctx || !st.ctx->dev_info_synced) {
    TEE_Result r = tee_rpmb_init();
    if (r != TEE_SUCCESS) return r;
  }
  *max_block = st.ctx->max_blk_idx;
  return TEE_SUCCESS;
}

TEE_Result tee_rpmb_read_block(uint32_t addr, uint8_t *buf, uint32_t len, const rpmb_info *client) {
  if (!buf || len == 0 || len > Block) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t index = addr / Block;
  uint32_t first = addr % Block;
  uint32_t count = (len + first + Block - 1) / Block;
  TEE_Result r = tee_rpmb_init();
  if (r != TEE_SUCCESS) return r;
  r = check_blocks(index, count);
  if (r != TEE_SUCCESS) return r;
  uint8_t nonce[RPMB_NONCE_SIZE];
  r = new_nonce(nonce);
  if (r != TEE_SUCCESS) return r;

  Rpmb_request req{};
  req.hdr = rpmb_req{RPMB_CMD_DATA_REQUEST, 0, uint16_t(count)};
  rpmb_put_be16(req.frame.msg_type, RPMB_MSG_TYPE_REQ_AUTH_DATA_READ);
  rpmb_put_be16(req.frame.address, uint16_t(index));
  memcpy(req.frame.nonce, nonce, sizeof(nonce));
  wy_pf_log_msg(WY_LOG_DEBUG, "Read %u block%s at index %u\n", count, plural(count), index);

  rpmb_frame resp[Max_read_frames];
  r = invoke(&req, sizeof(req), resp, count * RPMB_FRAME_SIZE);
  if (r != TEE_SUCCESS) return r;
  uint16_t want_index = uint16_t(index);
  Expect e{resp_type(RPMB_MSG_TYPE_REQ_AUTH_DATA_READ)};
  e.index = &want_index;
  e.nonce = nonce;
  r = verify(resp, count, e);
  if (r != TEE_SUCCESS) return r;

  // Authenticated: now the bytes asked for go to the caller.
  uint32_t done = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t *src = resp[i].data;
    uint8_t plain[Block];
    if (client) {
      r = rpmb_crypt_block(Rpmb_crypt_decrypt, index + i, *client, resp[i].data, plain);
      if (r != TEE_SUCCESS) {
        memset(buf, 0, len);
        mbedtls_platform_zeroize(plain, sizeof(plain));
        return r;
      }
      src = plain;
    }
    uint32_t from = i == 0 ? first : 0;
    uint32_t n = Block - from < len - done ? Block - from : len - done;
    memcpy(buf + done, src + from, n);
    done += n;
    mbedtls_platform_zeroize(plain, sizeof(plain));
  }
  return TEE_SUCCESS;
}

TEE_Result rpmb_read(uint32_t addr, uint8_t *buf, uint32_t len, const rpmb_info *client) {
  if (!buf || len == 0) return TEE_ERROR_BAD_PARAMETERS;
  for (uint32_t done = 0; done < len;) {
    uint32_t n = len - done < Block ? len - done : Block;
    TEE_Result r = tee_rpmb_read_block(addr + done, buf + done, n, client);
    if (r != TEE_SUCCESS) return r;
    done += n;
  }
  return TEE_SUCCESS;
}

TEE_Result write_req(uint16_t index, const uint8_t *data, uint16_t count, const rpmb_info *client) {
  wy_pf_log_msg(WY_LOG_DEBUG, "Write %u block%s at index %u\n", count, plural(count), index);
  if (!data || count == 0) return TEE_ERROR_BAD_PARAMETERS;
  TEE_Result r = tee_rpmb_init();
  if (r != TEE_SUCCESS) return r;
  // Nothing of a write that cannot end inside the device is sent.
  r = check_blocks(index, count);
  if (r != TEE_SUCCESS) return r;
  uint16_t per_request = st.ctx->rel_wr_blkcnt;
  for (uint32_t done = 0; done < count; done += per_request) {
    uint16_t n = uint16_t(count - done < per_request ? count - done : per_request);
    r = write_one(uint32_t(index) + done, data + size_t(done) * Block, n, client);
    if (r != TEE_SUCCESS) return r;
  }
  return TEE_SUCCESS;
}

TEE_Result rpmb_write(uint32_t addr, const uint8_t *data, uint32_t len, const rpmb_info *client) {
  if (!data || len == 0) return TEE_ERROR_BAD_PARAMETERS;
  for (uint32_t done = 0; done < len;) {
    uint32_t a = (addr + done) & 0xFFFFFF;  // 65536 blocks of 256 bytes at most
    uint32_t first = a % Block;
    uint32_t piece = len - done < Block ? len - done : Block;
    uint16_t index = uint16_t(a / Block);
    TEE_Result r;
    if (first == 0 && piece == Block) {
      r = write_req(index, data + done, 1, client);
    } else {
      // Read the covering blocks, patch them, write them back.
      uint16_t count = uint16_t((first + piece + Block - 1) / Block);
      uint8_t blocks[2 * Block];
      r = rpmb_read(uint32_t(index) * Block, blocks, count * Block, client);
      if (r == TEE_SUCCESS) {
        memcpy(blocks + first, data + done, piece);
        r = write_req(index, blocks, count, client);
      }
      mbedtls_platform_zeroize(blocks, sizeof(blocks));
    }
    if (r != TEE_SUCCESS) return r;
    done += piece;
  }
  return TEE_SUCCESS;
}

TEE_Result tee_rpmb_write_key() {
  if (st.dead) return TEE_ERROR_COMMUNICATION;
  TEE_Result r = load_context();
  if (r != TEE_SUCCESS) return r;
  // A device keyed with zeros (what a boot without the key entry leaves)
  // would let anyone forge its frames: such a key is never programmed.
  static const uint8_t zero[RPMB_KEY_SIZE] = {};
  if (!sst_boot_params().is_valid() || same_secret(st.ctx->key, zero, RPMB_KEY_SIZE)) {
    WY_LOG_ERR("no RPMB key in the boot parameters (%s), the key is not programmed\n",
               sst_boot_params().is_valid() ? "all zeros" : "not valid");
    return TEE_ERROR_GENERIC;
  }
  wy_pf_log_msg(WY_LOG_INFO, "RPMB INIT: Writing Key value:\n");
  Rpmb_request req{};
  req.hdr = rpmb_req{RPMB_CMD_DATA_REQUEST, 0, 0};
  rpmb_put_be16(req.frame.msg_type, RPMB_MSG_TYPE_REQ_AUTH_KEY_PROGRAM);
  memcpy(req.frame.key_mac, st.ctx->key, RPMB_KEY_SIZE);
  rpmb_frame resp;
  r = invoke(&req, sizeof(req), &resp, sizeof(resp));
  mbedtls_platform_zeroize(&req, sizeof(req));
  if (r != TEE_SUCCESS) return r;
  Expect e{resp_type(RPMB_MSG_TYPE_REQ_AUTH_KEY_PROGRAM)};
  e.mac = false;
  r = verify(&resp, 1, e);
  if (r != TEE_SUCCESS) return r;
  wy_pf_log_msg(WY_LOG_INFO, "RPMB INIT: Verifying Key\n");
  return tee_rpmb_verify_key_sync_counter();
}

Rpmb_key_status tee_rpmb_get_key_status() {
  if (tee_rpmb_init() == TEE_SUCCESS) return RPMB_KEY_OK;
  if (st.last_result == RPMB_RESULT_AUTH_KEY_NOT_PROGRAMMED) return RPMB_KEY_NOT_PROGRAMMED;
  if (st.last_result == RPMB_RESULT_AUTH_FAILURE) return RPMB_KEY_AUTH_FAILURE;
  return RPMB_KEY_STATUS_FAILURE;
}

Rpmb_key_state tee_rpmb_key_state() { return st.key_state; }

bool tee_rpmb_dead() { return st.dead; }

void tee_rpmb_reset_for_tests() {
  if (st.ctx) mbedtls_platform_zeroize(st.ctx, sizeof(*st.ctx));
  delete st.ctx;
  st = Rpmb_state{};
}
