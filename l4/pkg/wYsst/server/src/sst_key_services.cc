/*
 * Serves two IPC interfaces from the boot parameter block. Each dispatch first lets
 * kern::single_interface examine the tag, then takes an opcode from the stream. The log key
 * service writes the enciphered key to a file and returns the outcome in the reply tag, while the
 * information service copies fields into the message registers, and only once the block is marked
 * valid.
 */
#include "sst_key_services.h"

#include <cstring>

#include "kern/meta.h"
#include "sst_service.h"
#include "wy_gate.h"
#include "wy_log.h"

// ---------------------------------------------------------------------------
// "sst_key"
// ---------------------------------------------------------------------------

kern::Msg_tag sst_key_manager::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  kern::Msg_tag reply;
  if (!kern::single_interface(Sst_key_protocol, tag, &reply)) return reply;
  if (ios.get<uint32_t>() != SST_KEY_WRITE_LOG_KEY) return kern::Msg_tag(kern::Err::Nosys);
  return kern::Msg_tag(op_sst_write_log_key());
}

long sst_key_manager::op_sst_write_log_key() {
  // Set by encrypt_key_with_public_key only after a complete ciphertext is in place.
  if (!p_.enc_log_key_ok) {
    WY_LOG_ERR("Failed! no enciphered log key, %s left as it is.\n", SST_LOG_KEY_FILE);
    return -1;
  }
  // (1) Read-write, create; not truncated: each write rewrites it from 0.
  int fd = wolk_vfs_open(SST_LOG_KEY_FILE, 0x42, 0660);
  if (fd < 0) {
    WY_LOG_ERR("Failed! Could not open %s.\n", SST_LOG_KEY_FILE);
    return -1;
  }
  // (2)
  long written = wolk_vfs_write(fd, p_.enc_log_key, sizeof(p_.enc_log_key));
  if (written < 0) WY_LOG_ERR("Failed! Write log key, return %d\n", int(written));
  // (3)
  wolk_vfs_close(fd);
  // The client gets the write's own result, a byte count or a negative error.
  return written;
}

// ---------------------------------------------------------------------------
// "sst_inf"
// ---------------------------------------------------------------------------

namespace {

// A data reply: u16 length, then the bytes.
kern::Msg_tag data_reply(const void *data, uint16_t len, uint16_t copied) {
  kern::Utcb *u = kern::utcb();
  unsigned words = sst_inf_reply_words(len);
  auto *out = reinterpret_cast<uint8_t *>(u->mr);
  // Clears every word that will be sent, so old message register contents do not reach the client
  // as padding.
  memset(out, 0, words * 8);
  memcpy(out, &len, 2);
  // len is what the client is told, copied what is really there; the difference arrives as zeros.
  // Needs copied to be no larger than len.
  if (copied) memcpy(out + 2, data, copied);
  return kern::Msg_tag(0, words);
}

}  // namespace

kern::Msg_tag sst_inf_manager::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  kern::Msg_tag reply;
  if (!kern::single_interface(Sst_inf_protocol, tag, &reply)) return reply;
  const uint32_t op = ios.get<uint32_t>();
  if (op > SST_INF_QUERY_TEEDEV) return kern::Msg_tag(kern::Err::Nosys);
  // Must precede any read of the block: before the flag is set its fields may be incomplete.
  if (!p_.is_valid()) return kern::Msg_tag(kern::Err::Access);
  switch (op) {
    case SST_INF_QUERY_PSN:
      return data_reply(p_.psn, uint16_t(p_.psn_len), uint16_t(p_.psn_len));
    case SST_INF_QUERY_UNIQUE_ID:
      return data_reply(p_.unique_id, Sst_inf_unique_id_len, Sst_inf_unique_id_len);
    case SST_INF_QUERY_CHIP_ID:
      kern::utcb()->mr[0] = p_.chip_id;
      return kern::Msg_tag(0, 1);
    case SST_INF_QUERY_ROTINFO:
      return data_reply(p_.rot_info, Sst_inf_rotinfo_len, Sst_inf_rotinfo_len);
    default: {
      const uint32_t index = ios.get<uint32_t>();
      // The index comes from the client and selects an array row, so it is checked first.
      if (index >= Sst_inf_teedev_records) return kern::Msg_tag(kern::Err::Inval);
      return data_reply(p_.dev_params[index], Sst_inf_teedev_len, Sst_inf_teedev_record_len);
    }
  }
}

// ---------------------------------------------------------------------------
// start()
// ---------------------------------------------------------------------------

int sst_key_start() {
  // Static because the service goes on using the object after this function returns.
  static sst_key_manager key(sst_boot_params());
  return sst_start_service(&key, "sst_key");
}

int sst_inf_start() {
  static sst_inf_manager inf(sst_boot_params());
  return sst_start_service(&inf, "sst_inf");
}
