// The test TA "test_kta": values and memory references through the
// parameter buffer, a fault on purpose, size reporting, a page of its own
// for the page server, the device's identity, its RPMB region, a wait for
// the normal world, files of its storage client (commands:
// test_kta_cmds.h), and the GP log and RPMB extensions.
#include <cctype>
#include <cstring>

#include <cstdarg>
#include <string>

#include "kern/caps.h"
#include "kta_runtime.h"
#include "tee_gp_ex.h"
#include "tee_internal_api.h"
#include "test_kta_cmds.h"
#include "test_kta_files.h"
#include "wy_log.h"
#include "wy_sst.h"
#include "wy_gate.h"

namespace {

// One open session: TA_OpenSessionEntryPoint allocates it and hands it out as the context, each
// command gets it back, and TA_CloseSessionEntryPoint frees it. The id is the value of
// counts.opened at the open, so the first session of an instance is 1 and the next 2.
struct Session {
  uint32_t id;
  uint32_t served;
};

// Totals of this TA instance, zero when it is loaded. A fresh process therefore starts again with
// session id 1, which tells a new launch from a reused one.
struct Counts {
  uint32_t created, opened, closed, served;
} counts;

// Aligned so that it starts on a page boundary. It holds zeros until the Share command fills it.
alignas(4096) uint8_t share[Test_kta_share_size];

// An address no page backs, read at run time so that nothing can prove the
// store undefined and drop it.
volatile uintptr_t fault_address = 16;

uint32_t type(uint32_t types, unsigned i) { return TEE_PARAM_TYPE_GET(types, i); }

TEE_Result reverse(uint32_t types, TEE_Param p[4]) {
  if (type(types, 0) != TEE_PARAM_TYPE_MEMREF_INPUT || type(types, 1) != TEE_PARAM_TYPE_MEMREF_OUTPUT)
    return TEE_ERROR_BAD_PARAMETERS;
  uint32_t n = p[0].memref.size;
  // Too small an output gets the needed size and no data, so the caller can retry with a larger
  // buffer.
  if (p[1].memref.size < n) {
    p[1].memref.size = n;
    return TEE_ERROR_SHORT_BUFFER;
  }
  const auto *in = static_cast<const uint8_t *>(p[0].memref.buffer);
  auto *out = static_cast<uint8_t *>(p[1].memref.buffer);
  // "bridged" (n = 7) becomes "degdirb": out[0] takes in[6]. With n = 0 the loop does not run, so
  // n - 1 is never used. The buffers must not overlap, as input is still read after output is
  // written.
  for (uint32_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
  p[1].memref.size = n;
  return TEE_SUCCESS;
}

// Reports the size asked for in p1.a, even beyond the buffer, but fills only what fits. Asked for
// 100 with 64 given, it fills 64 bytes, sets the size to 100 and returns TEE_ERROR_SHORT_BUFFER;
// asked for 10, it fills 10 and succeeds.
TEE_Result claim(uint32_t types, TEE_Param p[4]) {
  if (type(types, 0) != TEE_PARAM_TYPE_MEMREF_OUTPUT || type(types, 1) != TEE_PARAM_TYPE_VALUE_INPUT)
    return TEE_ERROR_BAD_PARAMETERS;
  uint32_t want = p[1].value.a, given = p[0].memref.size;
  memset(p[0].memref.buffer, Test_kta_fill, want < given ? want : given);
  p[0].memref.size = want;
  return want > given ? TEE_ERROR_SHORT_BUFFER : TEE_SUCCESS;
}

// Each query's result goes into the parameters and the command itself succeeds, so one failing
// query does not hide the answers of the others.
TEE_Result device(uint32_t types, TEE_Param p[4]) {
  if (type(types, 1) != TEE_PARAM_TYPE_MEMREF_OUTPUT) return TEE_ERROR_BAD_PARAMETERS;
  // len goes in as the buffer's capacity and comes back as the length used below.
  uint32_t chip = 0, len = p[1].memref.size;
  int chip_result = sst_query_chip_id(&chip);
  int psn_result = wy_pf_info_get_psn(p[1].memref.buffer, &len);
  p[1].memref.size = psn_result == 0 ? len : 0;
  kern::Cap_idx vfs = kern::get_cap("sst_vfs");
  p[0].value = {uint32_t(chip_result), chip};
  p[2].value = {uint32_t(psn_result), !kern::cap_is_invalid(vfs) && kern::cap_valid(vfs) ? 1u : 0u};
  wy_pf_log_msg(WY_LOG_INFO, "%s 0x%x\n", Test_kta_device_line, chip);
  return TEE_SUCCESS;
}

// The RPMB commands: the storage call's result in p0.a.
TEE_Result rpmb(uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  uint32_t v = 0;
  int r = 0;
  switch (cmd) {
    case Test_kta_cmd::Rpmb_key:
      r = sst_rpmb_get_key_status(&v);
      // v keeps the status read before the key is configured, so the caller still sees 1 in p0.b
      // while p0.a holds the result of configuring.
      if (r == 0 && v == 1) r = sst_rpmb_config_key();  // not programmed
      break;
    case Test_kta_cmd::Rpmb_count:
      r = sst_rpmb_get_block_count(&v);
      break;
    case Test_kta_cmd::Rpmb_write:
      if (type(types, 1) != TEE_PARAM_TYPE_MEMREF_INPUT) return TEE_ERROR_BAD_PARAMETERS;
      r = sst_rpmb_write_blocks(p[0].value.a, p[1].memref.buffer, p[1].memref.size);
      break;
    // Rpmb_read: the entry point passes only the four RPMB commands here.
    default:
      if (type(types, 1) != TEE_PARAM_TYPE_MEMREF_OUTPUT) return TEE_ERROR_BAD_PARAMETERS;
      r = sst_rpmb_read_blocks(p[0].value.a, p[1].memref.buffer, p[1].memref.size);
      break;
  }
  // Overwrites the p0.a that write and read took as their start; v stays 0 for those two.
  p[0].value = {uint32_t(r), v};
  return TEE_SUCCESS;
}

// Turns variable arguments into the va_list that TEE_LogvPrintf takes.
void log_va(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  TEE_LogvPrintf(format, ap);
  va_end(ap);
}

TEE_Result gp_log(uint32_t types, TEE_Param p[4]) {
  if (type(types, 0) != TEE_PARAM_TYPE_MEMREF_INPUT || type(types, 1) != TEE_PARAM_TYPE_VALUE_INPUT)
    return TEE_ERROR_BAD_PARAMETERS;
  // The memory reference has a length but no promised terminator; the copy adds one for c_str(). A
  // zero byte inside the text ends the "%s" output there.
  std::string text(static_cast<const char *>(p[0].memref.buffer), p[0].memref.size);
  switch (p[1].value.a) {
    case Gp_log_text: TEE_LogPrintf("%s", text.c_str()); break;
    case Gp_log_va: log_va("%s", text.c_str()); break;
    case Gp_log_format: TEE_LogPrintf(text.c_str(), 0); break;
    default: {
      const char *volatile none = nullptr;  // read at run time: not a constant null
      TEE_LogPrintf(none);
      break;
    }
  }
  return TEE_SUCCESS;
}

TEE_Result gp_rpmb(uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  bool write = cmd == Test_kta_cmd::Gp_rpmb_write;
  if (type(types, 0) != TEE_PARAM_TYPE_VALUE_OUTPUT ||
      type(types, 1) != (write ? TEE_PARAM_TYPE_MEMREF_INPUT : TEE_PARAM_TYPE_MEMREF_OUTPUT))
    return TEE_ERROR_BAD_PARAMETERS;
  TEE_RpmbSession s = nullptr;
  TEE_RpmbOpenSession(&s);
  // Preset to a nonzero value, so that p0.b shows whether the call wrote its result at all.
  uint32_t result = 0xA5A5A5A5;
  uint32_t r = write ? TEE_RpmbWriteData(s, p[1].memref.buffer, p[1].memref.size, &result)
                     : TEE_RpmbReadData(s, p[1].memref.buffer, p[1].memref.size, &result);
  TEE_RpmbCloseSession(s);
  // A failed transfer shows in p0.a, not in the command's own result.
  p[0].value = {r, result};
  return TEE_SUCCESS;
}

}  // namespace

extern "C" {

TEE_Result TA_CreateEntryPoint(void) {
  counts.created = 1;
  return TEE_SUCCESS;
}

void TA_DestroyEntryPoint(void) {}

TEE_Result TA_OpenSessionEntryPoint(uint32_t types, TEE_Param p[4], void **context) {
  // Refused before anything is allocated or counted, so a refused open uses up no session id.
  if (type(types, 0) == TEE_PARAM_TYPE_VALUE_INPUT && p[0].value.a == Test_kta_refuse)
    return TEE_ERROR_NOT_SUPPORTED;
  if (type(types, 0) == TEE_PARAM_TYPE_VALUE_INPUT && p[0].value.a == Test_kta_ask_time) {
    // Only the success of the call matters here; the time is dropped.
    uint64_t s, ms;
    if (reetime_system_time(&s, &ms) != 0) return TEE_ERROR_COMMUNICATION;
  }
  auto *s = new Session{++counts.opened, 0};
  if (type(types, 1) == TEE_PARAM_TYPE_VALUE_OUTPUT) p[1].value = {s->id, 0};
  *context = s;
  return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *context) {
  delete static_cast<Session *>(context);
  ++counts.closed;
}

TEE_Result TA_InvokeCommandEntryPoint(void *context, uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  // Counted before the command is looked at, so failing commands count too, and Stats and Session
  // include the very call that asks.
  ++counts.served;
  if (context) ++static_cast<Session *>(context)->served;
  switch (cmd) {
    case Test_kta_cmd::Add:
      // 6 and 7 give 13 and 42; both results wrap at 32 bits.
      p[1].value = {p[0].value.a + p[0].value.b, p[0].value.a * p[0].value.b};
      p[2].value = {p[2].value.a + 1, p[2].value.b + 1};
      return TEE_SUCCESS;
    case Test_kta_cmd::Reverse:
      return reverse(types, p);
    case Test_kta_cmd::Upper: {
      if (type(types, 0) != TEE_PARAM_TYPE_MEMREF_INOUT) return TEE_ERROR_BAD_PARAMETERS;
      auto *b = static_cast<uint8_t *>(p[0].memref.buffer);
      for (uint32_t i = 0; i < p[0].memref.size; ++i) b[i] = uint8_t(toupper(b[i]));
      return TEE_SUCCESS;
    }
    case Test_kta_cmd::Claim:
      return claim(types, p);
    case Test_kta_cmd::Crash:
      *reinterpret_cast<volatile uint32_t *>(fault_address) = 1;
      // Reached only if the store does not fault.
      return TEE_ERROR_GENERIC;
    case Test_kta_cmd::Caller: {
      Tee_secure_info c;
      TEE_Result r = TEE_GetCallerInfo(&c);
      if (r != TEE_SUCCESS) return r;
      uint32_t node;
      // The last four of the eight bytes, in machine order: 0d 0e 0f 81 reads as 0x810f0e0d on a
      // little-endian machine. The first four are not reported.
      memcpy(&node, c.uuid.clockSeqAndNode + 4, sizeof(node));
      p[0].value = {c.login, c.uuid.timeLow};
      // timeMid fills the low half: 0x0506 and 0x0708 give 0x07080506.
      p[1].value = {uint32_t(c.uuid.timeMid) | uint32_t(c.uuid.timeHiAndVersion) << 16, node};
      return TEE_SUCCESS;
    }
    case Test_kta_cmd::Share: {
      // Refilled on each call, which undoes any change made to the buffer since the last one.
      for (uint32_t i = 0; i < Test_kta_share_size; ++i) share[i] = test_kta_share_byte(i);
      auto a = reinterpret_cast<uintptr_t>(share);
      // A value holds 32 bits, so the address travels as its low and high halves.
      p[0].value = {uint32_t(a), uint32_t(a >> 32)};
      return TEE_SUCCESS;
    }
    case Test_kta_cmd::Read_share: {
      if (type(types, 0) != TEE_PARAM_TYPE_MEMREF_OUTPUT) return TEE_ERROR_BAD_PARAMETERS;
      // Unlike Reverse, a smaller buffer is no error: it gets the first n bytes.
      uint32_t n = p[0].memref.size < Test_kta_share_size ? p[0].memref.size : Test_kta_share_size;
      memcpy(p[0].memref.buffer, share, n);
      p[0].memref.size = n;
      return TEE_SUCCESS;
    }
    case Test_kta_cmd::Session: {
      auto *s = static_cast<Session *>(context);
      if (!s) return TEE_ERROR_BAD_PARAMETERS;
      p[0].value = {s->id, s->served};
      return TEE_SUCCESS;
    }
    case Test_kta_cmd::Stats:
      p[0].value = {counts.created, counts.opened};
      p[1].value = {counts.closed, counts.served};
      return TEE_SUCCESS;
    case Test_kta_cmd::Own_uuid:
      p[0].value = {kta_uuid.timeLow, kta_uuid.clockSeqAndNode[7]};
      return TEE_SUCCESS;
    case Test_kta_cmd::Device:
      return device(types, p);
    case Test_kta_cmd::Rpmb_key:
    case Test_kta_cmd::Rpmb_count:
    case Test_kta_cmd::Rpmb_write:
    case Test_kta_cmd::Rpmb_read:
      // Output alone is accepted too, since the key and count commands take no input from p0.
      if (type(types, 0) != TEE_PARAM_TYPE_VALUE_INOUT && type(types, 0) != TEE_PARAM_TYPE_VALUE_OUTPUT)
        return TEE_ERROR_BAD_PARAMETERS;
      return rpmb(cmd, types, p);
    case Test_kta_cmd::Gp_log:
      return gp_log(types, p);
    case Test_kta_cmd::Gp_rpmb_write:
    case Test_kta_cmd::Gp_rpmb_read:
      return gp_rpmb(cmd, types, p);
    case Test_kta_cmd::Ree_time: {
      uint64_t s, ms;
      if (reetime_system_time(&s, &ms) != 0) return TEE_ERROR_COMMUNICATION;
      p[0].value = {uint32_t(s), uint32_t(ms)};
      return TEE_SUCCESS;
    }
    case Test_kta_cmd::Nothing:
      return TEE_SUCCESS;
    default:
      // Any other number goes to the file commands, whose answer also stands for unknown commands.
      return test_kta_file_command(cmd, types, p);
  }
}

}  // extern "C"
