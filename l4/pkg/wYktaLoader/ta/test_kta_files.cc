// test_kta's file commands (Test_kta_file_cmd): named files of the TA's
// storage file client through libwYsst, and a timed write with and
// without the storage server.
#include <cstring>

#include "tee_internal_api.h"
#include "test_kta_cmds.h"
#include "test_kta_files.h"
#include "wy_crypto.h"
#include "wy_gate.h"
#include "wy_sst.h"

namespace {

// Carries out file commands on behalf of test_kta_file_command, mostly as open, one operation and
// close through the storage client. Names arrive without a terminator and are turned into C
// strings by Name before use. Once the parameters are accepted the command returns TEE_SUCCESS,
// and storage failures appear in p[2] through report. The timed write has two ways over the same
// data: through the storage client, or through plain_write, which enciphers here and writes to the
// gate's file calls directly.
constexpr int32_t Store_flags = 0x242;  // read-write, create, truncate
constexpr int32_t File_mode = 0600;
constexpr int32_t Sync_flag = 0x1000;  // synchronous data writes
// A multiple of the 16-byte AES block, so each request starts on a block boundary. It is also the
// size of timing_scratch, which must hold a whole request.
constexpr uint32_t Timing_chunk = 32768;

uint32_t type(uint32_t types, unsigned i) { return TEE_PARAM_TYPE_GET(types, i); }

// A name of memory input p as a C string.
struct Name {
  // One byte more than the longest name, for the terminator.
  char s[Test_kta_name_max + 1];
  bool ok;
  explicit Name(const TEE_Param &p) {
    const uint32_t n = p.memref.size;
    // A null buffer or a name of 512 bytes or more leaves ok false and s empty, so users must test
    // ok before using s. A length of zero with a buffer is accepted.
    ok = p.memref.buffer && n <= Test_kta_name_max;
    if (ok) memcpy(s, p.memref.buffer, n);
    s[ok ? n : 0] = '\0';
  }
};

// Negative results keep their low 32 bits: -2 is reported as 0xFFFFFFFE.
void report(TEE_Param &p, int64_t a, int64_t b) { p.value = {uint32_t(a), uint32_t(b)}; }

alignas(4096) uint8_t timing_data[Test_kta_timing_max];
uint8_t timing_scratch[Timing_chunk];

// The storage server's work done here: each request's bytes enciphered
// with AES-256-CTR at their position, then written as they are.
int64_t plain_write(uint32_t bytes) {
  static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  // Opened as the storage server opens a client's file: with synchronous
  // data writes.
  int fd = wolk_vfs_open("/data/vendor/pqs/timing.plain", Store_flags | Sync_flag, File_mode);
  if (fd < 0) return fd;
  int64_t r = 0;
  for (uint32_t p = 0; p < bytes && r == 0; p += Timing_chunk) {
    // The last request may be short: 70000 bytes go out as 32768, 32768 and 4464.
    const uint32_t n = bytes - p < Timing_chunk ? bytes - p : Timing_chunk;
    uint8_t ctr[16] = {};
    const uint32_t block = p / 16;
    // The block number goes big-endian into the counter's last four bytes, so each request can
    // start at its own position. At p = 32768 the block is 2048, or 0x800, which sets ctr[14] to 8
    // and ctr[15] to 0.
    for (int i = 0; i < 4; ++i) ctr[12 + i] = uint8_t(block >> (24 - 8 * i));
    const wy_cp_sc_params params{p % 16, n};
    wy_cp_ctx *ctx = nullptr;
    r = wy_pf_cp_open(&ctx, WY_CP_CLASS_CIPHER, WY_CP_SC_AES_CTR);
    if (r == 0)
      r = wy_pf_cp_sc_start_params(ctx, key, sizeof(key), ctr, sizeof(ctr), WY_CP_ENCRYPT, &params);
    // The output goes to the scratch buffer, so the source data is the same for every run.
    if (r == 0) r = wy_pf_cp_sc_update(ctx, timing_data + p, n, timing_scratch);
    // Reached on failure too, so a context that was opened is given back when a later step fails.
    wy_pf_cp_close(ctx);
    // A short write counts as a failure and ends the loop, as p moves on by whole chunks and would
    // skip the rest.
    if (r == 0 && wolk_vfs_write(fd, timing_scratch, n) != long(n)) r = -1;
  }
  wolk_vfs_close(fd);
  return r;
}

}  // namespace

TEE_Result test_kta_file_command(uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  namespace C = Test_kta_file_cmd;
  const bool in0 = type(types, 0) == TEE_PARAM_TYPE_MEMREF_INPUT;
  // Checked ahead of the switch because every command reports in p[2]; an unknown command with
  // another type there gets TEE_ERROR_BAD_PARAMETERS.
  if (type(types, 2) != TEE_PARAM_TYPE_VALUE_OUTPUT) return TEE_ERROR_BAD_PARAMETERS;
  switch (cmd) {
    case C::Store: {
      Name name(p[0]);
      if (!in0 || !name.ok || type(types, 1) != TEE_PARAM_TYPE_MEMREF_INPUT) return TEE_ERROR_BAD_PARAMETERS;
      int fd = sst_vfs_open(name.s, Store_flags, File_mode);
      // When the open fails nothing is written and the second value is 0; the first then holds the
      // negative open result.
      int64_t w = fd < 0 ? 0 : sst_vfs_write(uint32_t(fd), p[1].memref.buffer, p[1].memref.size);
      if (fd >= 0) sst_vfs_close(uint32_t(fd));
      report(p[2], fd, w);
      return TEE_SUCCESS;
    }
    case C::Load: {
      Name name(p[0]);
      if (!in0 || !name.ok || type(types, 1) != TEE_PARAM_TYPE_MEMREF_OUTPUT) return TEE_ERROR_BAD_PARAMETERS;
      int fd = sst_vfs_open(name.s, 0, 0);
      int64_t n = fd < 0 ? 0 : sst_vfs_read(uint32_t(fd), p[1].memref.buffer, p[1].memref.size);
      if (fd >= 0) sst_vfs_close(uint32_t(fd));
      // A failed open or read sets the size to 0, so the caller takes no bytes as file content.
      p[1].memref.size = n > 0 ? uint32_t(n) : 0;
      report(p[2], fd, n);
      return TEE_SUCCESS;
    }
    case C::Rename: {
      Name from(p[0]), to(p[1]);
      if (!in0 || !from.ok || !to.ok || type(types, 1) != TEE_PARAM_TYPE_MEMREF_INPUT)
        return TEE_ERROR_BAD_PARAMETERS;
      report(p[2], sst_vfs_rename(from.s, to.s), 0);
      return TEE_SUCCESS;
    }
    case C::Delete: {
      Name name(p[0]);
      if (!in0 || !name.ok) return TEE_ERROR_BAD_PARAMETERS;
      report(p[2], sst_vfs_unlink(name.s), 0);
      return TEE_SUCCESS;
    }
    case C::Stat: {
      Name name(p[0]);
      if (!in0 || !name.ok) return TEE_ERROR_BAD_PARAMETERS;
      int exists = sst_vfs_exist(name.s);
      int fd = sst_vfs_open(name.s, 0, 0);
      // The open is tried whatever the existence check said, and its negative result takes the
      // place of the size.
      int64_t size = fd < 0 ? fd : sst_vfs_size(uint32_t(fd));
      if (fd >= 0) sst_vfs_close(uint32_t(fd));
      report(p[2], exists, size);
      return TEE_SUCCESS;
    }
    case C::Write_timing: {
      // The limit is the size of timing_data, so neither way reads past its end.
      if (type(types, 0) != TEE_PARAM_TYPE_VALUE_INPUT || p[0].value.a > Test_kta_timing_max)
        return TEE_ERROR_BAD_PARAMETERS;
      const uint32_t bytes = p[0].value.a;
      if (p[0].value.b == 1) {
        report(p[2], plain_write(bytes), bytes);
        return TEE_SUCCESS;
      }
      int fd = sst_vfs_open(Test_kta_timing_file, Store_flags, File_mode);
      int64_t w = fd < 0 ? fd : sst_vfs_write(uint32_t(fd), timing_data, bytes);
      if (fd >= 0) sst_vfs_close(uint32_t(fd));
      // w holds either a failure of the open or write, or the count written: 4096 is reported as
      // {0, 4096}, and -5 as {0xFFFFFFFB, 0}.
      report(p[2], w < 0 ? w : 0, w < 0 ? 0 : w);
      return TEE_SUCCESS;
    }
    default:
      return TEE_ERROR_NOT_SUPPORTED;
  }
}
