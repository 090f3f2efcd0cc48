// TA image crypto on "sst_vfs", the RPMB operations on "sst_rpmb" and the
// derived key: one call each, except sst_rpmb_write_blocks (a call per
// chunk of eight blocks). Message layouts: sst_client_protocol.h.
#include <cstdlib>
#include <cstring>

#include "kern/ipc.h"
#include "sst_client_call.h"
#include "sst_client_protocol.h"
#include "wy_sst.h"

using sst_client::call;
using sst_client::invalid_parameters;
using sst_client::label_result;
using sst_client::Reply;
using sst_client::result;

namespace {

constexpr const char *Vfs = "sst_vfs";
constexpr const char *Rpmb = "sst_rpmb";
// sst_rpmb_write_blocks sends its data in chunks of this many blocks.
constexpr uint32_t Write_chunk_blocks = 8;

// Word 0: the operation, and a u32 argument at offset 4.
kern::Ipc_stream message(uint32_t op, uint32_t arg = 0) {
  kern::Ipc_stream s;
  s.put<uint32_t>(op).put<uint32_t>(arg);
  return s;
}

// A name: u64 length with the NUL, the bytes, then the u32 name length.
void put_name(kern::Ipc_stream &s, const char *name, uint32_t name_len) {
  s.put_string(name, strlen(name) + 1);
  s.put<uint32_t>(name_len);
}

// Ops 23 to 25: the label, and on label 0 reply word 0 into *out.
int word_query(uint32_t op, uint32_t *out, const char *function) {
  if (!out) return invalid_parameters(function);
  kern::Ipc_stream s = message(op);
  Reply r;
  if (int e = call(Rpmb, s, function, &r)) return e;
  if (r.label == 0) {
    if (r.words < 1) return kern::Short_reply;
    *out = uint32_t(kern::utcb()->mr[0]);
  }
  return label_result(r, function);
}

}  // namespace

extern "C" int sst_crypto_encrypt(uint32_t flag, void *buf, uint64_t len, const char *name,
                                  uint32_t name_len) {
  if (!buf || !name || name_len == 0) return invalid_parameters(__func__);
  kern::Ipc_stream s = message(SST_CRYPTO_ENCRYPT, flag);
  s.put<uint64_t>(reinterpret_cast<uint64_t>(buf)).put<uint64_t>(len);
  put_name(s, name, name_len);
  return result(Vfs, s, __func__);
}

extern "C" int sst_crypto_decrypt(void *buf, uint64_t len, const char *name, uint32_t name_len) {
  if (!buf || !name || name_len == 0) return invalid_parameters(__func__);
  kern::Ipc_stream s = message(SST_CRYPTO_DECRYPT);
  s.put<uint64_t>(reinterpret_cast<uint64_t>(buf)).put<uint64_t>(len);
  put_name(s, name, name_len);
  return result(Vfs, s, __func__);
}

extern "C" int sst_crypto_del(const char *name, uint32_t name_len) {
  if (!name || name_len == 0) return invalid_parameters(__func__);
  kern::Ipc_stream s = message(SST_CRYPTO_DEL);  // the name at offset 8
  put_name(s, name, name_len);
  return result(Vfs, s, __func__);
}

extern "C" int sst_rpmb_config_key(void) {
  kern::Ipc_stream s = message(SST_RPMB_CONFIG_KEY);
  return result(Rpmb, s, __func__);
}

extern "C" int sst_rpmb_get_key_status(uint32_t *status) {
  return word_query(SST_RPMB_GET_KEY_STATUS, status, __func__);
}

extern "C" int sst_rpmb_get_block_size(uint32_t *size) {
  return word_query(SST_RPMB_GET_BLOCK_SIZE, size, __func__);
}

extern "C" int sst_rpmb_get_block_count(uint32_t *count) {
  return word_query(SST_RPMB_GET_BLOCK_COUNT, count, __func__);
}

extern "C" int sst_rpmb_clear_data(void) {
  kern::Ipc_stream s = message(SST_RPMB_CLEAR_DATA);
  return result(Rpmb, s, __func__);
}

extern "C" int sst_rpmb_read_blocks(uint32_t start_block, void *buf, uint64_t len) {
  if (!buf) return invalid_parameters(__func__);
  kern::Ipc_stream s = message(SST_RPMB_READ_BLOCKS, start_block);
  s.put<uint64_t>(reinterpret_cast<uint64_t>(buf)).put<uint64_t>(len);
  return result(Rpmb, s, __func__);
}

extern "C" int sst_rpmb_write_blocks(uint32_t start_block, const void *buf, uint64_t len) {
  if (!buf) return invalid_parameters(__func__);
  if (len == 0) return 0;
  uint32_t block_size = 0;
  int r = sst_rpmb_get_block_size(&block_size);
  if (r != 0) return r;
  if (block_size == 0) return invalid_parameters(__func__);
  // The server maps the buffer it is given writable: the caller's own data
  // goes through a bounce buffer of eight blocks.
  const uint64_t chunk = uint64_t(block_size) * Write_chunk_blocks;
  auto *bounce = static_cast<uint8_t *>(malloc(chunk));
  if (!bounce) {
    SST_LOG_ERR(" failed ! malloc(%ld) return NULL\n", long(chunk));
    return -1;
  }
  const auto *src = static_cast<const uint8_t *>(buf);
  for (uint64_t done = 0; done < len; done += chunk, start_block += Write_chunk_blocks) {
    uint64_t n = len - done < chunk ? len - done : chunk;
    memcpy(bounce, src + done, n);
    kern::Ipc_stream s = message(SST_RPMB_WRITE_BLOCKS, start_block);
    s.put<uint64_t>(reinterpret_cast<uint64_t>(bounce)).put<uint64_t>(n);
    r = result(Rpmb, s, __func__);
    // Any answer but 0 ends the write: a negative one, or a TEE code of
    // the region code (a positive 0xFFFFxxxx label).
    if (r != 0) break;
  }
  free(bounce);
  return r;
}

extern "C" int sst_query_derived_key(void *buf, uint64_t *len) {
  if (!buf || !len) return invalid_parameters(__func__);
  kern::Ipc_stream s = message(SST_QUERY_DERIVED_KEY);
  Reply rep;
  if (int e = call(Vfs, s, __func__, &rep)) return e;
  if (rep.label != 0) return label_result(rep, __func__);
  const auto *words = reinterpret_cast<const uint8_t *>(kern::utcb()->mr);
  uint16_t n;
  memcpy(&n, words, 2);
  if (rep.words < 1 || 2u + n > rep.words * 8u) return kern::Short_reply;  // shorter than it claims
  uint64_t room = *len % 65536;
  memcpy(buf, words + 2, n < room ? n : room);
  return 0;
}
