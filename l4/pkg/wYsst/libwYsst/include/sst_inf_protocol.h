// "sst_key" and "sst_inf": the storage server's two small services, and
// the label of its per-client gates. Shared by the server and libwYsst.
//
// "sst_key" (protocol label 71): word 0 holds the u32 operation.
//   SST_KEY_WRITE_LOG_KEY (0, no arguments): the enciphered log key is
//   written to SST_LOG_KEY_FILE in the normal world; reply label = the
//   bytes written (256) or a negative error.
//
// "sst_inf" (protocol label 72): word 0 holds the u32 operation; a data
// reply is a u16 length at byte 0 followed by the bytes:
//   op  name                      request              reply
//   0   SST_INF_QUERY_PSN         -                    u16 PSN length (<= 12), the PSN
//   1   SST_INF_QUERY_UNIQUE_ID   -                    u16 54, 54 bytes (7 words)
//   2   SST_INF_QUERY_CHIP_ID     -                    u32 chip id in word 0 (1 word)
//   3   SST_INF_QUERY_ROTINFO     -                    u16 128, 128 bytes (17 words)
//   4   SST_INF_QUERY_TEEDEV      u32 index at +4      u16 502, 502 bytes: record [index]
//                                                      in the first 32, zeros (63 words)
// Every operation answers -13 while the boot parameters are not valid; op 4
// with an index above 4 answers -22; another operation -38; a message
// without words -1001; another protocol -39.
#pragma once

#include <cstdint>

constexpr int64_t Sst_client_protocol = 70;  // the per-client gates ("sst_vfs", "sst_rpmb")
constexpr int64_t Sst_key_protocol = 71;
constexpr int64_t Sst_inf_protocol = 72;

enum Sst_key_op : uint32_t {
  SST_KEY_WRITE_LOG_KEY = 0,
};

enum Sst_inf_op : uint32_t {
  SST_INF_QUERY_PSN = 0,
  SST_INF_QUERY_UNIQUE_ID = 1,
  SST_INF_QUERY_CHIP_ID = 2,
  SST_INF_QUERY_ROTINFO = 3,
  SST_INF_QUERY_TEEDEV = 4,
};

// Reply lengths (the u16 at byte 0).
constexpr uint16_t Sst_inf_psn_max = 12;
constexpr uint16_t Sst_inf_unique_id_len = 54;
constexpr uint16_t Sst_inf_rotinfo_len = 128;
constexpr uint16_t Sst_inf_teedev_len = 502;
constexpr uint32_t Sst_inf_teedev_records = 5;
constexpr uint32_t Sst_inf_teedev_record_len = 32;

// Words of a data reply of `len` bytes after the u16.
constexpr unsigned sst_inf_reply_words(unsigned len) { return (2 + len + 7) / 8; }
static_assert(sst_inf_reply_words(Sst_inf_unique_id_len) == 7);
static_assert(sst_inf_reply_words(Sst_inf_rotinfo_len) == 17);
static_assert(sst_inf_reply_words(Sst_inf_teedev_len) == 63);

#define SST_LOG_KEY_FILE "/mnt/vendor/persist/LOG.ini"
constexpr uint32_t Sst_enc_log_key_len = 256;
