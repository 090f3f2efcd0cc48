// The security manager's connection to its peers: VSD_QUERY_TA on "VSD"
// (the TA loader's libwYsecManager_verify asks, the verify server answers)
// and the identity under which the security manager is a client of the
// storage server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tee_uuid.h"

// VSD_QUERY_TA, on "VSD" with the namespace protocol's label 0x4001. The
// client sends 13 words; each string is a u64 length at the next 8-byte
// boundary followed by its bytes, NUL-padded to 40:
//
//   word 0      u32 opcode 0 (the upper half is not read)
//   word 1      u64 length of the tee name (40)
//   words 2-6   the tee name, 40 bytes
//   word 7      u64 length of the TA UUID (40)
//   words 8-12  the TA UUID as 32 lower-case hex digits, 40 bytes
//
// One receive window for a capability comes with it. Reply: label 0 and
// one map item, the image dataspace with read and write rights; -2 when the
// image cannot be found, verified or decrypted (or the request is short or
// malformed); -38 for another opcode; -39 for another label.
constexpr int64_t Vsd_label = 0x4001;
constexpr uint32_t VSD_QUERY_TA = 0;
constexpr unsigned Vsd_field_size = 40;
constexpr unsigned Vsd_query_words = 13;
// A string longer than this, or one that runs past the end of the message
// (63 words, 504 bytes), counts as absent.
constexpr uint64_t Vsd_string_max = 504;

struct Vsd_query_msg {
  uint32_t opcode;
  uint32_t unused;
  uint64_t tee_name_len;
  char tee_name[Vsd_field_size];
  uint64_t ta_uuid_len;
  char ta_uuid[Vsd_field_size];
};
static_assert(sizeof(Vsd_query_msg) == Vsd_query_words * 8);
static_assert(offsetof(Vsd_query_msg, tee_name_len) == 8);
static_assert(offsetof(Vsd_query_msg, tee_name) == 16);
static_assert(offsetof(Vsd_query_msg, ta_uuid_len) == 56);
static_assert(offsetof(Vsd_query_msg, ta_uuid) == 64);

// The security manager as a storage client (an RPMB client for its own
// store, a file client for the storage decryption of installed TA images):
// ten zero bytes, then "secmgr".
constexpr TEE_UUID SECMGR_SST_CLIENT_ID = {0, 0, 0, {0, 0, 's', 'e', 'c', 'm', 'g', 'r'}};
