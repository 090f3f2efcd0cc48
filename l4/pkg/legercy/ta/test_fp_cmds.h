// The test fingerprint TAs and their client.
//
// "test_fp" (01020304-0506-0708-090a-0b0c0d0e0f70) is a fingerprint TA on
// libfp_adapter; "test_fp_vendor" is the same program under the vendor's
// UUID fpcuuid. Both answer every request of the system's command set
// (and every vendor block) from a script, record each request they are
// handed, and obey requests of their own group Test_fp_control, which the
// tests send through the normal world exactly as the client libraries do:
// an fp_ipc_request as parameter 0 (memory reference in/out) of command 1.
// The adapter answers FP_IPC_STORED_IDENTIFY_RESULT itself, from the store
// that Store fills.
//
// "test_fp_client" (01020304-0506-0708-090a-0b0c0d0e0f71) links the six
// client libraries and runs one of their operations per command
// (Test_fp_client_cmd).
#pragma once

#include <cstdint>

#include "tee_uuid.h"

constexpr TEE_UUID Test_fp_uuid = {0x01020304, 0x0506, 0x0708,
                                   {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x70}};
constexpr TEE_UUID Test_fp_client_uuid = {0x01020304, 0x0506, 0x0708,
                                          {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x71}};

// cmd_type of the tests' own requests to test_fp and test_fp_vendor.
constexpr uint32_t Test_fp_control = 0x7E57;
namespace Test_fp_ctl {
// Data: the bytes to store (wy_pf_fp_set_identify_result); result word:
// its result.
constexpr uint32_t Store = 1;
// Data: one Test_fp_answer, used for every request it matches from now on
// (it replaces one of the same match). Result word 0, or 1 when the data
// is short or the script full.
constexpr uint32_t Script = 2;
// Result word in: the first record wanted; out: the number of records
// kept. Data: as many Test_fp_record from there as fit; data_len their
// bytes.
constexpr uint32_t Records = 3;
// Forgets the script and the records.
constexpr uint32_t Reset = 4;
}  // namespace Test_fp_ctl

constexpr uint32_t Test_fp_script_max = 16;
constexpr uint32_t Test_fp_records_max = 32;
constexpr uint32_t Test_fp_no_offset = 0xFFFFFFFFu;

// The answer to the requests of one (cmd_type, cmd_id), and for a vendor
// block (0, 0) of one fpc_command (group, command). Unscripted requests
// are answered with result word 0 and data_len 0.
struct Test_fp_answer {
  uint32_t cmd_type, cmd_id;
  uint32_t group, command;  // vendor blocks only
  uint32_t result;          // the result word
  uint32_t data_len;        // the data_len word (may claim more than was sent)
  uint32_t ref_size;        // the reference's new size, if not 0 and not larger
  uint32_t length_at;       // data offset of a u32 to write (the vendor length word), or Test_fp_no_offset
  uint32_t length;          // its value
  uint32_t payload_at;      // data offset of the payload
  uint32_t payload_len;     // payload bytes below (only what fits the data area is written)
  uint8_t payload[512];
};

// One request as the TA was handed it.
struct Test_fp_record {
  uint32_t cmd_type, cmd_id, result, data_len;  // the header as received
  uint32_t ref_size;                            // the reference's size
  uint32_t data_room;                           // the room the adapter passed
  uint8_t data[600];                            // the data area's first bytes, zero beyond
};
static_assert(sizeof(Test_fp_answer) == 44 + 512);
static_assert(sizeof(Test_fp_record) == 24 + 600);

// The commands of test_fp_client; each answers TEE_SUCCESS with the
// operation's result in p0 or p1 (a TEE code as its 32-bit pattern), or
// TEE_ERROR_BAD_PARAMETERS when its parameters are not as described.
namespace Test_fp_client_cmd {
// wy_pf_get_fp_vendor: p0 value output {result}; p1 memory output (16
// bytes): the UUID.
constexpr uint32_t Vendor = 1;
// wy_pf_fp_get_identify_result: p0 value inout {in: len; out: result,
// len}; p1 memory inout of at least len bytes: buf.
constexpr uint32_t Stored = 2;
// The payment front ends: p0 value input {library (Test_fp_lib), the flag
// of getname}; p1 value inout {in: *len; out: result, *len}; p2 memory
// inout: buf, at least *len bytes (getversion: dst, at least 64 bytes;
// its first word goes out as the version word).
constexpr uint32_t Last_result_time = 3;
constexpr uint32_t Ids = 4;
constexpr uint32_t Name = 5;
constexpr uint32_t Identify = 6;
constexpr uint32_t Version = 7;
constexpr uint32_t Id_equator = 8;
// get_last_wrapkey: p0 value inout {in: *len; out: result, *len}; p1
// memory inout (16 bytes): the key.
constexpr uint32_t Wrapkey = 9;
// fido_get_fp_auth_result: p0 value inout {in: *ids_len; out: result,
// *ids_len}; p1 value output {*first, 0}; p2 value output {*second low,
// high}; p3 memory output (40 bytes): ids.
constexpr uint32_t Fido_auth = 10;
// wechat_fp_get_identify_result: p0 value output {result}; p1 memory
// output (162 bytes).
constexpr uint32_t Wechat = 11;
}  // namespace Test_fp_client_cmd

enum Test_fp_lib : uint32_t { Test_fp_zopay = 0, Test_fp_ese = 1, Test_fp_alipay = 2 };
