// Operations 19 to 29 of the per-client protocol: the TA image crypto
// (sst_image_crypto.h), the RPMB operations on the client's region
// (rpmb_region.h, rpmb_frame.h) and the derived key of a file client.
//
// Kinds: 19 to 21 and 29 are file-client operations and 22 an RPMB-client
// one (-1 for the other kind); 23 to 28 answer a file client 0xFFFF0001.
// An RPMB client whose region descriptor was never filled (its RPMB mode
// could not be learnt at registration) is refused every RPMB operation
// with 0xFFFF300F, before anything is set up on the device for it.
#include <mbedtls/platform_util.h>

#include <cstring>

#include "kern/ipc.h"
#include "rpmb_frame.h"
#include "rpmb_region.h"
#include "sst_boot_params.h"
#include "sst_client_ops.h"
#include "sst_client_protocol.h"
#include "sst_image_crypto.h"
#include "wy_crypto.h"
#include "wy_gate.h"
#include "wy_log.h"
#include "wy_sst.h"

namespace {

const char Derived_key_label[7] = {'q', 'i', 'v', 'a', 'r', 'n', 'd'};  // no NUL

kern::Msg_tag answer(long r) { return kern::Msg_tag(r); }
// A TEE code as the positive label it travels as.
kern::Msg_tag answer_tee(TEE_Result r) { return kern::Msg_tag(int64_t(r)); }
kern::Msg_tag too_short() { return kern::Msg_tag(kern::Short_reply); }
bool read_past_end(const kern::Ipc_stream &ios) { return ios.read_pos() > ios.in_bytes(); }

bool file_client(const sst_storage_client &c) { return c.kind() == SST_KIND_VFS; }

// A u32 in reply word 0 under label 0.
kern::Msg_tag word_reply(uint32_t v) {
  kern::utcb()->mr[0] = v;
  return kern::Msg_tag(0, 1);
}

// The caller's buffer for the image operations.
Sst_image_buffer client_buffer(sst_storage_client &c, uint64_t addr, uint64_t len) {
  return {[&c, addr, len](uint8_t **p) {
            void *v = nullptr;
            int r = map_user_buffer(c, &v, addr, len, 0);
            *p = static_cast<uint8_t *>(v);
            return r;
          },
          [&c](uint8_t *p) { unmap_user_buffer(c, p); }};
}

// The RPMB operations' checks: the kind, then the descriptor. Null with
// the answer in *refusal when the client may not go on.
rpmb_info *rpmb_client(sst_storage_client &c, kern::Msg_tag *refusal) {
  if (file_client(c)) {
    *refusal = answer_tee(TEE_ERROR_ACCESS_DENIED);
    return nullptr;
  }
  rpmb_info *info = c.rpmb();
  if (!info) {
    WY_LOG_ERR("Failed, rpmb region of the client is unknown\n");
    *refusal = answer_tee(TEE_ERROR_OVERFLOW);
  }
  return info;
}

// Ops 27 and 28: start, address and length read once; the range checked
// against the region before the client's buffer is mapped.
kern::Msg_tag block_op(sst_storage_client &c, kern::Ipc_stream &ios, bool write) {
  kern::Msg_tag refusal;
  rpmb_info *info = rpmb_client(c, &refusal);
  if (!info) return refusal;
  const uint32_t start = ios.get<uint32_t>();
  const uint64_t addr = ios.get<uint64_t>();
  const uint64_t len = ios.get<uint64_t>();
  if (read_past_end(ios)) return too_short();
  if (len > UINT32_MAX || !rpmb_blocks_in_range(info->block_count, start, len)) {
    WY_LOG_ERR("Failed, start %u length %llu outside the region of %u blocks\n", start,
               (unsigned long long)len, info->block_count);
    return answer_tee(TEE_ERROR_OVERFLOW);
  }
  void *buf = nullptr;
  int m = map_user_buffer(c, &buf, addr, len, 0);
  if (m != 0) {
    WY_LOG_ERR(" failed !  map_user_buffer returned %d\n", m);
    return answer(-1);
  }
  TEE_Result r = write ? rpmb_write_blocks(info, start, static_cast<uint8_t *>(buf), uint32_t(len))
                       : rpmb_read_blocks(info, start, static_cast<uint8_t *>(buf), uint32_t(len));
  if (r != TEE_SUCCESS) {
    if (write)
      WY_LOG_ERR(" failed !  rpmb_write_blocks returned 0x%x\n", r);
    else
      WY_LOG_ERR(" failed !  rpmb_read_blocks returned 0x%x\n", r);
  }
  unmap_user_buffer(c, buf);
  return answer_tee(r);
}

// A name string and the u32 length after it.
struct Name_arg {
  Sst_string s;
  uint32_t len = 0;
  bool read(kern::Ipc_stream &ios) {
    if (!sst_get_string(ios, s)) return false;
    len = ios.get<uint32_t>();
    return !read_past_end(ios);
  }
  Sst_image_name get() const { return {s.s, s.len, len}; }
};

}  // namespace

kern::Msg_tag op_sst_crypto_encrypt(sst_storage_client &c, kern::Msg_tag, kern::Ipc_stream &ios) {
  const uint32_t flag = ios.get<uint32_t>();
  const uint64_t addr = ios.get<uint64_t>();
  const uint64_t len = ios.get<uint64_t>();
  Name_arg name;
  if (!name.read(ios)) return too_short();
  Sst_image_caller who{c.uuid(), file_client(c)};
  return answer(sst_image_encrypt(who, flag, len, name.get(), client_buffer(c, addr, len)));
}

kern::Msg_tag op_sst_crypto_decrypt(sst_storage_client &c, kern::Msg_tag, kern::Ipc_stream &ios) {
  const uint64_t addr = ios.get<uint64_t>();
  const uint64_t len = ios.get<uint64_t>();
  Name_arg name;
  if (!name.read(ios)) return too_short();
  Sst_image_caller who{c.uuid(), file_client(c)};
  return answer(sst_image_decrypt(who, len, name.get(), client_buffer(c, addr, len)));
}

kern::Msg_tag op_sst_crypto_del(sst_storage_client &c, kern::Msg_tag, kern::Ipc_stream &ios) {
  Name_arg name;
  if (!name.read(ios)) return too_short();
  Sst_image_caller who{c.uuid(), file_client(c)};
  return answer(sst_image_delete(who, name.get()));
}

kern::Msg_tag op_sst_rpmb_config_key(sst_storage_client &c, kern::Msg_tag, kern::Ipc_stream &) {
  if (file_client(c)) return answer(-1);
  kern::Msg_tag refusal;
  rpmb_info *info = rpmb_client(c, &refusal);
  if (!info) return refusal;
  // (1)
  if (info->flags & Rpmb_flag_virtual) {
    wy_pf_log_msg(WY_LOG_INFO, "it isn't necessary config rpmb key in virtual rpmb.\n");
    return answer(0);
  }
  if (info->flags & Rpmb_flag_key_programmed) {
    wy_pf_log_msg(WY_LOG_INFO, "rpmb key has been programmed in preloader.\n");
    return answer(0);
  }
  // (2)
  wy_pf_log_msg(WY_LOG_INFO, "ready to write rpmb program key.\n");
  TEE_Result r = tee_rpmb_write_key();
  if (r != TEE_SUCCESS) {
    WY_LOG_ERR("failed, write rpmb program key, return 0x%x\n", r);
    return answer_tee(r);
  }
  // (3)
  info->flags |= Rpmb_flag_key_programmed;
  wolk_vfs_setprop("rpmb.flag", "ok");
  wy_pf_log_msg(WY_LOG_INFO, "write rpmb program key successful.\n");
  return answer(0);
}

kern::Msg_tag op_sst_rpmb_get_key_status(sst_storage_client &c, kern::Msg_tag, kern::Ipc_stream &) {
  kern::Msg_tag refusal;
  rpmb_info *info = rpmb_client(c, &refusal);
  if (!info) return refusal;
  if (info->flags & Rpmb_flag_virtual) return word_reply(RPMB_KEY_OK);
  return word_reply(uint32_t(tee_rpmb_get_key_status()));
}

kern::Msg_tag op_sst_rpmb_get_block_size(sst_storage_client &c, kern::Msg_tag, kern::Ipc_stream &) {
  kern::Msg_tag refusal;
  rpmb_info *info = rpmb_client(c, &refusal);
  return info ? word_reply(info->block_size) : refusal;
}

kern::Msg_tag op_sst_rpmb_get_block_count(sst_storage_client &c, kern::Msg_tag, kern::Ipc_stream &) {
  kern::Msg_tag refusal;
  rpmb_info *info = rpmb_client(c, &refusal);
  return info ? word_reply(info->block_count) : refusal;
}

kern::Msg_tag op_sst_rpmb_clear_data(sst_storage_client &c, kern::Msg_tag, kern::Ipc_stream &) {
  kern::Msg_tag refusal;
  return rpmb_client(c, &refusal) ? answer(0) : refusal;
}

kern::Msg_tag op_sst_rpmb_read_blocks(sst_storage_client &c, kern::Msg_tag, kern::Ipc_stream &ios) {
  return block_op(c, ios, false);
}

kern::Msg_tag op_sst_rpmb_write_blocks(sst_storage_client &c, kern::Msg_tag, kern::Ipc_stream &ios) {
  return block_op(c, ios, true);
}

kern::Msg_tag op_sst_query_derived_key(sst_storage_client &c, kern::Msg_tag, kern::Ipc_stream &) {
  if (!file_client(c)) return answer(-1);
  // K1 = SHA-256(sst_client_key || "qivarnd"); the key is
  // sst_derive_key(K1, the client's UUID bytes).
  uint8_t k1[32], key[Sst_derived_key_len];
  uint32_t k1_len = sizeof(k1), key_len = sizeof(key);
  wy_cp_ctx *ctx = nullptr;
  int r = wy_pf_cp_open(&ctx, WY_CP_CLASS_DIGEST, WY_CP_MD_SHA256);
  if (r == 0) r = wy_pf_cp_md_start(ctx);
  if (r == 0) r = wy_pf_cp_md_update(ctx, c.sst_client_key, c.sst_client_key_len);
  if (r == 0) r = wy_pf_cp_md_update(ctx, Derived_key_label, sizeof(Derived_key_label));
  if (r == 0) r = wy_pf_cp_md_finish(ctx, k1, &k1_len);
  wy_pf_cp_close(ctx);
  if (r == 0) r = sst_derive_key(k1, sizeof(k1), &c.uuid(), sizeof(TEE_UUID), key, &key_len);
  mbedtls_platform_zeroize(k1, sizeof(k1));
  if (r != 0 || key_len != Sst_derived_key_len) {
    WY_LOG_ERR("failed to derive the key, %d\n", r);
    mbedtls_platform_zeroize(key, sizeof(key));
    return answer(-1);
  }
  auto *out = reinterpret_cast<uint8_t *>(kern::utcb()->mr);
  memset(out, 0, Sst_derived_key_words * 8);
  memcpy(out, &Sst_derived_key_len, 2);
  memcpy(out + 2, key, sizeof(key));
  mbedtls_platform_zeroize(key, sizeof(key));
  return kern::Msg_tag(0, Sst_derived_key_words);
}
