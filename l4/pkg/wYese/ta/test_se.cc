// The test TA "test_se": libsecelem's operations one by one, driven by
// the normal world or by tests (commands: test_se_cmds.h).
#include <cstring>
#include <vector>

#include "tee_internal_api.h"
#include "test_se_cmds.h"
#include "utee_se.h"

namespace {

uint32_t type(uint32_t types, unsigned i) { return TEE_PARAM_TYPE_GET(types, i); }

uint64_t handle(const TEE_Param &p) { return uint64_t(p.value.a) | uint64_t(p.value.b) << 32; }
void set_handle(TEE_Param &p, uint64_t h) { p.value = {uint32_t(h), uint32_t(h >> 32)}; }

// A memory output filled by a layer call of the form f(..., buffer, &len).
template <typename F>
TEE_Result fill(TEE_Param &p, F f) {
  uint64_t len = p.memref.size;
  uint32_t r = f(p.memref.buffer, &len);
  if (r == 0) p.memref.size = uint32_t(len);
  return r;
}

// 80 10 00 00 Lc data: short, or extended above 255 bytes.
std::vector<uint8_t> echo_command(const uint8_t *data, uint32_t n) {
  std::vector<uint8_t> c = {0x80, 0x10, 0x00, 0x00};
  if (n <= 255) {
    c.push_back(uint8_t(n));
  } else {
    c.push_back(0x00);
    c.push_back(uint8_t(n >> 8));
    c.push_back(uint8_t(n));
  }
  c.insert(c.end(), data, data + n);
  return c;
}

TEE_Result atr_and_echo(TEE_Param p[4]) {
  uint64_t service = 0, reader = 0, session = 0, channel = 0;
  uint32_t count = 1;
  uint32_t r = utee_se_service_open(&service);
  if (r == 0) r = utee_se_service_get_readers(service, &reader, &count);
  if (r == 0) r = utee_se_reader_open_session(reader, &session);
  if (r == 0) r = fill(p[0], [&](void *b, uint64_t *l) { return utee_se_session_get_atr(session, static_cast<uint8_t *>(b), l); });
  if (r == 0) r = utee_se_session_open_channel(session, 1, Test_se_echo_aid, sizeof(Test_se_echo_aid), &channel);
  if (r == 0) {
    std::vector<uint8_t> cmd = echo_command(static_cast<const uint8_t *>(p[1].memref.buffer), p[1].memref.size);
    r = fill(p[2], [&](void *b, uint64_t *l) {
      return utee_se_channel_transmit(channel, cmd.data(), cmd.size(), static_cast<uint8_t *>(b), l);
    });
  }
  if (channel) utee_se_channel_close(channel);
  if (session) utee_se_session_close(session);
  if (service) utee_se_service_close(service);
  return r;
}

}  // namespace

extern "C" {

TEE_Result TA_CreateEntryPoint(void) { return TEE_SUCCESS; }
void TA_DestroyEntryPoint(void) {}
TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param[4], void **) { return TEE_SUCCESS; }
void TA_CloseSessionEntryPoint(void *) {}

TEE_Result TA_InvokeCommandEntryPoint(void *, uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  namespace C = Test_se_cmd;
  auto u8 = [](void *b) { return static_cast<uint8_t *>(b); };
  switch (cmd) {
    case C::Service_open: {
      uint64_t s = 0;
      uint32_t r = utee_se_service_open(&s);
      set_handle(p[0], s);
      return r;
    }
    case C::Service_close:
      return utee_se_service_close(handle(p[0]));
    case C::Get_readers: {
      uint64_t readers[8] = {};
      uint32_t count = p[1].value.a < 8 ? p[1].value.a : 8;
      uint32_t r = utee_se_service_get_readers(handle(p[0]), readers, &count);
      p[1].value.a = count;
      set_handle(p[2], readers[0]);
      return r;
    }
    case C::Reader_prop:
      return utee_se_reader_get_prop(handle(p[0]), &p[1].value.a);
    case C::Reader_name:
      return fill(p[1], [&](void *b, uint64_t *l) { return utee_se_reader_get_name(handle(p[0]), static_cast<char *>(b), l); });
    case C::Open_session: {
      uint64_t s = 0;
      uint32_t r = utee_se_reader_open_session(handle(p[0]), &s);
      set_handle(p[1], s);
      return r;
    }
    case C::Close_sessions:
      return utee_se_reader_close_sessions(handle(p[0]));
    case C::Jcop_reset:
      return utee_se_reader_jcop_reset(handle(p[0]));
    case C::Session_atr:
      return fill(p[1], [&](void *b, uint64_t *l) { return utee_se_session_get_atr(handle(p[0]), u8(b), l); });
    case C::Session_is_closed:
      return utee_se_session_is_closed(handle(p[0]));
    case C::Session_close:
      return utee_se_session_close(handle(p[0]));
    case C::Close_channels:
      return utee_se_session_close_channels(handle(p[0]));
    case C::Open_channel: {
      uint64_t ch = 0;
      bool aid = type(types, 2) == TEE_PARAM_TYPE_MEMREF_INPUT && p[2].memref.size;
      uint32_t r = utee_se_session_open_channel(handle(p[0]), p[1].value.a, aid ? u8(p[2].memref.buffer) : nullptr,
                                                aid ? p[2].memref.size : 0, &ch);
      set_handle(p[3], ch);
      return r;
    }
    case C::Channel_close:
      return utee_se_channel_close(handle(p[0]));
    case C::Select_next:
      return utee_se_channel_select_next(handle(p[0]));
    case C::Select_response:
      return fill(p[1], [&](void *b, uint64_t *l) { return utee_se_channel_get_select_resp(handle(p[0]), u8(b), l); });
    case C::Channel_id:
      return fill(p[1], [&](void *b, uint64_t *l) { return utee_se_channel_get_current_channelid(handle(p[0]), u8(b), l); });
    case C::Channel_transmit:
      return fill(p[2], [&](void *b, uint64_t *l) {
        return utee_se_channel_transmit(handle(p[0]), u8(p[1].memref.buffer), p[1].memref.size, u8(b), l);
      });
    case C::Direct_transmit:
      return fill(p[1], [&](void *b, uint64_t *l) {
        return utee_se_direct_transmit(u8(p[0].memref.buffer), p[0].memref.size, u8(b), l);
      });
    case C::Atr_and_echo:
      return atr_and_echo(p);
    default:
      return TEE_ERROR_NOT_SUPPORTED;
  }
}

}  // extern "C"
