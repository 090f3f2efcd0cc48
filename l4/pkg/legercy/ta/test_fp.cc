// The test fingerprint TA "test_fp" (and "test_fp_vendor", the same program
// under fpcuuid): its entry points come from libfp_adapter; it answers
// what the adapter hands it from a script and records each request
// (test_fp_cmds.h).
#include <algorithm>
#include <cstring>

#include "fp_adapter.h"
#include "test_fp_cmds.h"

namespace {

// The TA's state; the adapter calls in one request at a time.
Test_fp_answer script[Test_fp_script_max];
uint32_t scripted = 0;
Test_fp_record records[Test_fp_records_max];
uint32_t recorded = 0;

uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

// Whether `a` answers the request (type, id) whose data starts with `data`.
bool matches(const Test_fp_answer &a, const fp_ipc_request &h, const uint8_t *data, uint32_t room) {
  if (a.cmd_type != h.cmd_type || a.cmd_id != h.cmd_id) return false;
  if (h.cmd_type != FP_IPC_VENDOR_BLOCK_TYPE || h.cmd_id != FP_IPC_VENDOR_BLOCK_ID) return true;
  return room >= 8 && get32(data) == a.group && get32(data + 4) == a.command;
}

void record(const fp_ipc_request &h, const uint8_t *data, uint32_t room, uint32_t ref_size) {
  if (recorded == Test_fp_records_max) return;
  Test_fp_record &r = records[recorded++];
  r = {};
  r.cmd_type = h.cmd_type;
  r.cmd_id = h.cmd_id;
  r.result = h.result;
  r.data_len = h.data_len;
  r.ref_size = ref_size;
  r.data_room = room;
  memcpy(r.data, data, std::min<size_t>(room, sizeof(r.data)));
}

// A scripted answer, in the block; what does not fit the data area is
// left out.
void answer(const Test_fp_answer &a, uint8_t *block, uint8_t *data, uint32_t room, TEE_Param &ref) {
  put32(block + offsetof(fp_ipc_request, result), a.result);
  put32(block + offsetof(fp_ipc_request, data_len), a.data_len);
  uint32_t n = std::min<uint32_t>(a.payload_len, sizeof(a.payload));
  if (a.payload_at <= room && n <= room - a.payload_at) memcpy(data + a.payload_at, a.payload, n);
  if (a.length_at != Test_fp_no_offset && a.length_at <= room && room - a.length_at >= 4)
    put32(data + a.length_at, a.length);
  if (a.ref_size && a.ref_size <= ref.memref.size) ref.memref.size = a.ref_size;
}

// The tests' own requests.
void control(uint8_t *block, uint8_t *data, uint32_t room) {
  fp_ipc_request h;
  memcpy(&h, block, sizeof(h));
  uint32_t sent = std::min(h.data_len, room);
  uint32_t result = 0, data_len = 0;
  switch (h.cmd_id) {
    case Test_fp_ctl::Store: result = uint32_t(wy_pf_fp_set_identify_result(data, sent)); break;
    case Test_fp_ctl::Script: {
      Test_fp_answer a;
      if (sent < sizeof(a)) {
        result = 1;
        break;
      }
      memcpy(&a, data, sizeof(a));
      uint32_t i = 0;
      while (i < scripted && !(script[i].cmd_type == a.cmd_type && script[i].cmd_id == a.cmd_id &&
                               script[i].group == a.group && script[i].command == a.command))
        ++i;
      if (i == Test_fp_script_max) {
        result = 1;
        break;
      }
      script[i] = a;
      if (i == scripted) ++scripted;
      break;
    }
    case Test_fp_ctl::Records: {
      uint32_t from = std::min(h.result, recorded);
      uint32_t n = std::min<uint32_t>(recorded - from, room / sizeof(Test_fp_record));
      memcpy(data, records + from, n * sizeof(Test_fp_record));
      result = recorded;
      data_len = n * uint32_t(sizeof(Test_fp_record));
      break;
    }
    case Test_fp_ctl::Reset:
      scripted = 0;
      recorded = 0;
      break;
    default: result = TEE_ERROR_NOT_SUPPORTED;
  }
  put32(block + offsetof(fp_ipc_request, result), result);
  put32(block + offsetof(fp_ipc_request, data_len), data_len);
}

}  // namespace

extern "C" {

int wy_pf_fp_init(void) { return 0; }

int wy_pf_fp_invoke_command(fp_ipc_request *req, void *data_area, uint32_t room,
                            TEE_Param params[TEE_NUM_PARAMS]) {
  auto *block = reinterpret_cast<uint8_t *>(req);
  auto *data = static_cast<uint8_t *>(data_area);
  fp_ipc_request h;
  memcpy(&h, block, sizeof(h));
  if (h.cmd_type == Test_fp_control) {
    control(block, data, room);
    return 0;
  }
  record(h, data, room, params[0].memref.size);
  for (uint32_t i = 0; i < scripted; ++i) {
    if (matches(script[i], h, data, room)) {
      answer(script[i], block, data, room, params[0]);
      return 0;
    }
  }
  put32(block + offsetof(fp_ipc_request, result), 0);
  put32(block + offsetof(fp_ipc_request, data_len), 0);
  return 0;
}

}  // extern "C"
