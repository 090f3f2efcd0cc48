// The storage server's RPMB frame layer: authenticated requests to the RPMB
// partition of the boot storage, handed to the normal world's agent one at
// a time (wolk_rpmb_open, wolk_rpmb_command, wolk_rpmb_close; frames in
// rpmb_wire.h), and the verification of every response.
//
// One device context for the program: the authentication key (from the
// boot parameters), the device's CID and size, the write counter and the
// state of key verification. A failed write drops the verification, so the
// next request reads the write counter again; ten failed attempts at one
// write mark the device dead for the rest of the program's life.
//
// Every function runs on the storage server's main thread only.
#pragma once

#include <cstdint>

#include "rpmb_info.h"
#include "tee_result.h"

// Highest device block a request may reach: size multiplier x 512 - 1,
// for a size multiplier of at most Rpmb_max_size_mult.
constexpr unsigned Rpmb_max_size_mult = 128;
// Attempts at one write request, and at reading the write counter, before
// giving up.
constexpr unsigned Rpmb_max_retries = 10;

// The program-wide state of the device's key, behind the "rpmb.flag"
// property (rpmb_region.h): what the last verified response said.
enum class Rpmb_key_state : uint32_t {
  Unknown = 0,         // no response verified yet
  Programmed = 1,      // a response verified under the key
  Not_programmed = 2,  // the device answered result 7
  Auth_failure = 3,    // the device answered result 2
};

// The answer of the key-status query (SST_RPMB_GET_KEY_STATUS).
enum Rpmb_key_status : int32_t {
  RPMB_KEY_OK = 0,
  RPMB_KEY_NOT_PROGRAMMED = 1,
  RPMB_KEY_AUTH_FAILURE = 2,
  RPMB_KEY_STATUS_FAILURE = -1,
};

// Brings the device context up: the device information (once), the key
// from the boot parameters (once), and the key verified with the write
// counter read, unless both are done. 0xFFFF000E once the device is dead.
TEE_Result tee_rpmb_init();
// Reads the write counter under the key, up to Rpmb_max_retries times.
TEE_Result tee_rpmb_verify_key_sync_counter();
// The highest block index; runs tee_rpmb_init when the device information
// is not yet synced. 0xFFFF000E once the device is dead.
TEE_Result tee_rpmb_get_max_block(uint32_t *max_block);

// Reads `len` bytes (1 to 256, within one or two blocks) at byte address
// `addr`. With `client`, every block is deciphered with the client's block
// cipher (rpmb_crypt.h) under its absolute block index. The response's MAC
// is checked before any byte reaches `buf`.
TEE_Result tee_rpmb_read_block(uint32_t addr, uint8_t *buf, uint32_t len, const rpmb_info *client);
// Any length: 256-byte pieces of the block read, the address advancing.
TEE_Result rpmb_read(uint32_t addr, uint8_t *buf, uint32_t len, const rpmb_info *client);
// Writes `count` whole blocks from block `index`, one authenticated request
// per block.
TEE_Result write_req(uint16_t index, const uint8_t *data, uint16_t count, const rpmb_info *client);
// Any byte range: whole blocks directly, partial ones read, patched and
// written back. Address bits above 23 are ignored.
TEE_Result rpmb_write(uint32_t addr, const uint8_t *data, uint32_t len, const rpmb_info *client);

// Programs the boot parameters' RPMB key into the device and verifies it.
// Refused with 0xFFFF0000 and no frame sent unless the boot parameters are
// valid and the key is not all zeros.
TEE_Result tee_rpmb_write_key();

// RPMB_KEY_OK when tee_rpmb_init succeeds, else by the last result the
// device gave.
Rpmb_key_status tee_rpmb_get_key_status();
Rpmb_key_state tee_rpmb_key_state();
bool tee_rpmb_dead();

// Tests: forget the device context and every flag, as at program start.
void tee_rpmb_reset_for_tests();
