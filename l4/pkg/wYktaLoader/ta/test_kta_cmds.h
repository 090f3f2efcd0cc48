// The commands of the test TA "test_kta" (01020304-0506-0708-090a-0b0c0d0e0f80),
// and of the same program as "test_kta2" (...0f83), a second storage client.
//
// Open session: parameter 0, a value input, refuses the session with
// TEE_ERROR_NOT_SUPPORTED when its a is Test_kta_refuse, and when it is
// Test_kta_ask_time first asks the normal world's time (so the open waits
// for the normal world); parameter 1, when it is a value output, receives
// {session id, 0}. Unknown commands answer TEE_ERROR_NOT_SUPPORTED.
#pragma once

#include <cstdint>

namespace Test_kta_cmd {
// p0 value input {a, b}; p1 value output {a + b, a * b}; p2 value inout
// {a + 1, b + 1}.
constexpr uint32_t Add = 1;
// p0 memory input; p1 memory output receives p0 reversed. A too small p1
// gets its size set to the size needed and TEE_ERROR_SHORT_BUFFER.
constexpr uint32_t Reverse = 2;
// p0 memory inout: upper-cased in place.
constexpr uint32_t Upper = 3;
// p0 memory output, p1 value input a: fills the first min(size, a) bytes
// with Test_kta_fill and reports a as the size, so that a larger a claims
// more than the caller gave (then TEE_ERROR_SHORT_BUFFER).
constexpr uint32_t Claim = 4;
// Faults inside the entry point.
constexpr uint32_t Crash = 5;
// p0 value output {login, uuid.timeLow}; p1 value output
// {uuid.timeMid | uuid.timeHiAndVersion << 16, clockSeqAndNode[4..7]}:
// the caller of this command as TEE_GetCallerInfo reports it.
constexpr uint32_t Caller = 6;
// p0 value output {low, high 32 bits}: the address of Test_kta_share_size
// bytes of the TA's own memory, page aligned, each byte i set to
// test_kta_share_byte(i).
constexpr uint32_t Share = 7;
// p0 memory output: the first p0.size bytes of that memory.
constexpr uint32_t Read_share = 8;
// p0 value output {session id, commands served on this session}.
constexpr uint32_t Session = 9;
// p0 value output {1 once the create entry point ran, sessions opened};
// p1 value output {sessions closed, commands served}.
constexpr uint32_t Stats = 10;
// p0 value output {kta_uuid.timeLow, kta_uuid.clockSeqAndNode[7]}: the
// runtime's copy of the TA's own UUID.
constexpr uint32_t Own_uuid = 11;
// The device as the storage server's "sst_inf" tells it, through libwYsst:
// p0 value output {sst_query_chip_id's result, the chip id}; p1 memory
// output receives the PSN (its size set to the PSN's length); p2 value
// output {wy_pf_info_get_psn's result, 1 when "sst_vfs" holds a gate (the
// TA's file client is registered), else 0}. Logs Test_kta_device_line and
// the chip id.
constexpr uint32_t Device = 12;
// The TA's RPMB region (Test_kta_rpmb_size bytes in its manifest) through
// libwYsst on "sst_rpmb". Each answers TEE_SUCCESS with the storage
// call's result in p0.a (a TEE code as its 32-bit pattern).
// Rpmb_key: p0 value output {result, the key status before}; the key is
// programmed (sst_rpmb_config_key) when the status says it is not.
constexpr uint32_t Rpmb_key = 13;
// Rpmb_count: p0 value output {result, the region's block count}.
constexpr uint32_t Rpmb_count = 14;
// Rpmb_write: p0 value inout, in {start block}, out {result, 0}; p1 memory
// input: the bytes written from that block on.
constexpr uint32_t Rpmb_write = 15;
// Rpmb_read: p0 value inout as for Rpmb_write; p1 memory output: its size
// in bytes read from that block on.
constexpr uint32_t Rpmb_read = 16;
// p0 value output {seconds, milliseconds} of the normal world's wall clock
// through "wygate_reetime": the command waits for the normal world's answer.
constexpr uint32_t Ree_time = 17;
// Any parameters; touches none of them, so that the cost of carrying a
// memory reference can be measured without the TA's own work on it.
constexpr uint32_t Nothing = 18;
// The GP extensions of libwYgp_ex. Gp_log: p0 memory input, the text; p1
// value input {how}: Gp_log_text TEE_LogPrintf("%s", text), Gp_log_va
// TEE_LogvPrintf("%s", ...), Gp_log_format the text as the format,
// Gp_log_null a null format (the TA ends as a crash does).
constexpr uint32_t Gp_log = 19;
// Gp_rpmb_write: p0 value output {returned, *result}; p1 memory input:
// TEE_RpmbWriteData of its bytes. Gp_rpmb_read: the same with a memory
// output and TEE_RpmbReadData.
constexpr uint32_t Gp_rpmb_write = 20;
constexpr uint32_t Gp_rpmb_read = 21;
}  // namespace Test_kta_cmd

constexpr uint32_t Gp_log_text = 0, Gp_log_va = 1, Gp_log_format = 2, Gp_log_null = 3;

constexpr uint32_t Test_kta_rpmb_size = 0x10000;  // 256 blocks
// Files of the storage server's file client ("sst_vfs") through libwYsst.
// Names are paths below the storage directory, given as memory input
// without a terminator (at most Test_kta_name_max bytes). Each command
// answers TEE_SUCCESS once its parameters are right and reports what
// libwYsst returned in p2, a value output {a, b} (negative results as
// their u32 bit patterns).
namespace Test_kta_file_cmd {
// p0 name, p1 memory input: the bytes. The file is made or cut (flags
// 0x242) and written. p2 {sst_vfs_open's result, sst_vfs_write's result}.
constexpr uint32_t Store = 40;
// p0 name, p1 memory output: at most its size of the file's first bytes
// (its size set to the count read). p2 {sst_vfs_open's result,
// sst_vfs_read's result}.
constexpr uint32_t Load = 41;
// p0 old name, p1 new name (memory input). p2 {sst_vfs_rename's result, 0}.
constexpr uint32_t Rename = 42;
// p0 name. p2 {sst_vfs_unlink's result, 0}.
constexpr uint32_t Delete = 43;
// p0 name. p2 {sst_vfs_exist's result, the data size (sst_vfs_size of the
// file opened for reading) or the open's negative result}.
constexpr uint32_t Stat = 44;
// p0 value input {bytes, way}: writes `bytes` bytes of the TA's own memory
// (at most Test_kta_timing_max) to a file, way 0 through sst_vfs_write,
// way 1 enciphered with AES-256-CTR by the crypto provider in the TA and
// written with wolk_vfs_write in requests of 32 KiB (the storage server's
// work without the storage server). p2 {0 or the first failure, bytes
// written}.
constexpr uint32_t Write_timing = 45;
}  // namespace Test_kta_file_cmd

constexpr uint32_t Test_kta_name_max = 511;
constexpr uint32_t Test_kta_timing_max = 1u << 20;
constexpr const char *Test_kta_timing_file = "timing.bin";

constexpr const char *Test_kta_device_line = "test_kta: the device's chip id";

constexpr uint32_t Test_kta_refuse = 0xBAD;
constexpr uint32_t Test_kta_ask_time = 0x71E;
constexpr uint8_t Test_kta_fill = 0xA5;
constexpr uint32_t Test_kta_share_size = 8192;
constexpr uint8_t test_kta_share_byte(uint32_t i) { return uint8_t(i * 3 + 7); }

// A command of "test_kta_client": p0 value inout {a, b} becomes {a + 1,
// b + 1}.
constexpr uint32_t Test_ta_cmd_increment = 1;

// "test_kta_client" (01020304-0506-0708-090a-0b0c0d0e0f81, and the same
// program as "test_kta_client2", ...0f82) calls "test_kta" through the
// TA-to-TA API. It keeps up to Test_client_slots sessions on it, by slot.
namespace Test_client_cmd {
// Opens a session on test_kta. p0 value inout: in {a}, passed as test_kta's
// open parameter 0 (value input; Test_kta_refuse refuses), out {result,
// origin}; p1 value output {slot, test_kta's session id}.
constexpr uint32_t Open = 20;
// Invokes test_kta command p0.b on the session in slot p0.a (slot
// Test_client_no_session: a handle that names no session). p0 value inout,
// out {result, origin}; p1 to p3 are passed on as test_kta's p0 to p2, with
// their types.
constexpr uint32_t Invoke = 21;
// Closes the session in slot p0.a (value input).
constexpr uint32_t Close = 22;
// p0 value output {login, uuid.timeLow} of TEE_GetCallerInfo; p1 value
// output {TEE_GetCallerInfo(NULL), 0}.
constexpr uint32_t Caller = 23;
}  // namespace Test_client_cmd

constexpr uint32_t Test_client_slots = 8;
constexpr uint32_t Test_client_no_session = 0xFFFF;
