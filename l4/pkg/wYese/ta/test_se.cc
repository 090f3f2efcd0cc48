// The test TA "test_se": libsecelem's operations one by one, driven by
// the normal world or by tests (commands: test_se_cmds.h).
#include <cstring>
#include <vector>

#include "gp_card.h"
#include "se_secure_channel.h"
#include "se_host_key_private.h"
#include "tee_internal_api.h"
#include "tee_se_api.h"
#include "test_se_cmds.h"
#include "utee_se.h"

namespace {

uint32_t type(uint32_t types, unsigned i) { return TEE_PARAM_TYPE_GET(types, i); }

// The value pair carries the handle as a low and a high word. The cast comes before the shift
// because shifting a 32-bit value by 32 is undefined. With a = 0x10 and b = 1 the handle is
// 0x100000010.
uint64_t handle(const TEE_Param &p) { return uint64_t(p.value.a) | uint64_t(p.value.b) << 32; }
void set_handle(TEE_Param &p, uint64_t h) { p.value = {uint32_t(h), uint32_t(h >> 32)}; }

// A memory output filled by a layer call of the form f(..., buffer, &len).
template <typename F>
TEE_Result fill(TEE_Param &p, F f) {
  // The layer takes a 64-bit length that is the buffer's room going in and the bytes written
  // coming out, while the parameter's size is cut back to 32 bits. This local copy bridges the
  // two.
  uint64_t len = p.memref.size;
  uint32_t r = f(p.memref.buffer, &len);
  // On failure the parameter keeps the caller's buffer size, so the size means an output length
  // only when the result is 0.
  if (r == 0) p.memref.size = uint32_t(len);
  return r;
}

// 80 10 00 00 Lc data: short, or extended above 255 bytes.
std::vector<uint8_t> echo_command(const uint8_t *data, uint32_t n) {
  std::vector<uint8_t> c = {0x80, 0x10, 0x00, 0x00};
  // The choice fixes the header length: 255 bytes give the single length byte FF, 256 bytes give
  // 00 01 00. The leading 00 marks the extended form, whose two bytes hold at most 65535. The
  // 65529 bytes of the echo test give 00 FF F9, and with the 7 header bytes a command of exactly
  // 0x10000 bytes.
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

// The TEE SE API and the layer below share one handle value, so a channel opened by Open_channel
// can be passed to either.
TEE_SEChannelHandle channel_of(const TEE_Param &p) { return reinterpret_cast<TEE_SEChannelHandle>(handle(p)); }

// The build's host key set in three key objects: S-ENC the private scalar,
// S-MAC and DEK the public X and Y. Freed with the object.
class Host_keys {
 public:
  Host_keys() {
    // Static, because the attribute below refers to these bytes rather than holding them. The
    // order of the rows decides which key lands in which slot of o_, and open() relies on it.
    static const uint8_t values[3][32] = {WY_SE_HOST_PRIVATE_D, WY_SE_HOST_PUBLIC_X, WY_SE_HOST_PUBLIC_Y};
    for (int i = 0; i < 3; ++i) {
      TEE_Attribute a;
      TEE_InitRefAttribute(&a, TEE_ATTR_SECRET_VALUE, values[i], 32);
      // The object's maximum size is in bits: 256 matches the 32 bytes of the attribute.
      if (TEE_AllocateTransientObject(TEE_TYPE_GENERIC_SECRET, 256, &o_[i]) == 0) TEE_PopulateTransientObject(o_[i], &a, 1);
    }
  }
  ~Host_keys() {
    // Slots start as null handles, and freeing a null handle does nothing.
    for (TEE_ObjectHandle o : o_) TEE_FreeTransientObject(o);
  }
  // A copy would hold the same object handles and free them a second time.
  Host_keys(const Host_keys &) = delete;
  Host_keys &operator=(const Host_keys &) = delete;

  TEE_Result open(TEE_SEChannelHandle ch, uint32_t sc_type, uint32_t level) {
    // Zeroed first, so that fields not set here do not carry stack contents into the call.
    TEE_SC_Params sc{};
    sc.scType = sc_type;
    sc.scSecurityLevel = level;
    sc.scDeviceKeyRef = {TEE_SC_KEY_SET, o_[0], o_[1], o_[2]};
    return TEE_SESecureChannelOpen(ch, &sc);
  }

 private:
  TEE_ObjectHandle o_[3] = {};
};

// A card library call's result: the low 32 bits of its code.
TEE_Result code(const OPGP_RESULT_STATUS &s) { return s.errorStatus ? TEE_Result(uint64_t(s.errorCode)) : 0; }

TEE_Result get_status(TEE_Param p[4]) {
  uint8_t element = uint8_t(p[1].value.a);
  bool modules = element == GP211_STATUS_LOAD_FILES_AND_EXECUTABLE_MODULES;
  uint32_t size = modules ? sizeof(GP211_EXECUTABLE_MODULES_DATA) : sizeof(GP211_APPLICATION_DATA);
  // Only whole entries count: a buffer of 152 bytes has room for 8 entries of 19 bytes. The
  // caller's own limit in p1 can lower that but never raise it.
  uint32_t room = p[2].memref.size / size;
  if (p[1].value.b < room) room = p[1].value.b;
  // Just one of the two vectors gets entries, chosen by the element; the other stays empty and its
  // pointer is only passed along.
  std::vector<GP211_APPLICATION_DATA> apps(modules ? 0 : room);
  std::vector<GP211_EXECUTABLE_MODULES_DATA> files(modules ? room : 0);
  // Goes in as the room in entries and comes back as the number of entries, which then sets both
  // the copied length and the reported count.
  uint32_t n = room;
  TEE_Result r = code(GP211_get_status(handle(p[0]), nullptr, element, apps.data(), files.data(), &n));
  // The test for zero keeps an empty vector's pointer, which may be null, away from memcpy.
  if (n) memcpy(p[2].memref.buffer, modules ? static_cast<void *>(files.data()) : static_cast<void *>(apps.data()), n * size);
  p[2].memref.size = n * size;
  p[1].value.b = n;
  return r;
}

// Service, reader, session and a logical channel on the secure applet; a
// secure channel at the level; the data wrapped; all closed again.
TEE_Result secure_round_trip(TEE_Param p[4]) {
  const uint32_t level = p[0].value.a;
  TEE_SEServiceHandle service = nullptr;
  TEE_SEReaderHandle reader = nullptr;
  TEE_SESessionHandle session = nullptr;
  TEE_SEChannelHandle channel = nullptr;
  uint32_t count = 1;
  TEE_SEAID aid = {const_cast<uint8_t *>(Test_se_secure_aid), sizeof(Test_se_secure_aid)};
  // Each step runs only if the one before it succeeded, so r keeps the first failure and the
  // handles of later steps stay null for the closing code.
  TEE_Result r = TEE_SEServiceOpen(&service);
  if (r == 0) r = TEE_SEServiceGetReaders(service, &reader, &count);
  if (r == 0) r = TEE_SEReaderOpenSession(reader, &session);
  if (r == 0) r = TEE_SESessionOpenLogicalChannel(session, &aid, &channel);
  // Declared at function level, so the key objects outlive the channel and are freed on return,
  // after the closes below.
  Host_keys keys;
  if (r == 0) r = keys.open(channel, TEE_SC_TYPE_SCP03, level);
  if (r == 0) {
    uint32_t n = p[1].memref.size;
    // Padding adds at least one byte and fills up to 16-byte blocks: 239 bytes become 240, and the
    // 8-byte MAC makes 248, which fits a one-byte length. 240 bytes would pad to 256 and no longer
    // fit. Longer input is cut, not refused.
    if (n > 239) n = 239;  // the most data level 3 wraps
    // Built as a plain command; the transmit call wraps it for the open secure channel. INS 22
    // asks for the deciphered echo, 20 for the data as received.
    std::vector<uint8_t> cmd = {0x80, uint8_t(level == TEE_SC_C_ENC_MAC ? 0x22 : 0x20), 0x00, 0x00, uint8_t(n)};
    const auto *data = static_cast<const uint8_t *>(p[1].memref.buffer);
    cmd.insert(cmd.end(), data, data + n);
    r = TEE_SEChannelTransmit(channel, cmd.data(), uint32_t(cmd.size()), p[2].memref.buffer, &p[2].memref.size);
  }
  // Closed in the reverse order of opening, and only what was opened. The results of the closes do
  // not replace r.
  if (channel) TEE_SEChannelClose(channel);
  if (session) TEE_SESessionClose(session);
  if (service) TEE_SEServiceClose(service);
  return r;
}

TEE_Result atr_and_echo(TEE_Param p[4]) {
  uint64_t service = 0, reader = 0, session = 0, channel = 0;
  uint32_t count = 1;
  uint32_t r = utee_se_service_open(&service);
  if (r == 0) r = utee_se_service_get_readers(service, &reader, &count);
  if (r == 0) r = utee_se_reader_open_session(reader, &session);
  if (r == 0) r = fill(p[0], [&](void *b, uint64_t *l) { return utee_se_session_get_atr(session, static_cast<uint8_t *>(b), l); });
  // The 1 asks for a logical channel rather than the basic one.
  if (r == 0) r = utee_se_session_open_channel(session, 1, Test_se_echo_aid, sizeof(Test_se_echo_aid), &channel);
  if (r == 0) {
    std::vector<uint8_t> cmd = echo_command(static_cast<const uint8_t *>(p[1].memref.buffer), p[1].memref.size);
    // The lambda borrows cmd by reference, which works because fill calls it before returning.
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
// No session context is set up: the handles live with the client, which sends them back in each
// command.
TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param[4], void **) { return TEE_SUCCESS; }
void TA_CloseSessionEntryPoint(void *) {}

// Each case unpacks the parameters, makes its call and answers that call's result. A handle made
// by one command, such as Service_open, goes out in a value parameter and comes back as the input
// of the next.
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
      // The client's room is capped at the array's 8 slots: 20 becomes 8, 3 stays 3.
      uint32_t count = p[1].value.a < 8 ? p[1].value.a : 8;
      uint32_t r = utee_se_service_get_readers(handle(p[0]), readers, &count);
      p[1].value.a = count;
      // Only the first reader is handed out, though the count may be higher. The array starts
      // zeroed, so the handle is 0 if the layer fills in nothing.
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
      // The type is checked before the size, since p2 holds a memory reference only for that type.
      // A missing or empty AID goes down as null with length 0, which the tests use to reach the
      // card manager.
      bool aid = type(types, 2) == TEE_PARAM_TYPE_MEMREF_INPUT && p[2].memref.size;
      uint32_t r = utee_se_session_open_channel(handle(p[0]), p[1].value.a, aid ? u8(p[2].memref.buffer) : nullptr,
                                                aid ? p[2].memref.size : 0, &ch);
      set_handle(p[3], ch);
      return r;
    }
    case C::Channel_close:
      // As TEE_SEChannelClose does: its secure channel goes with it.
      wy_se_secure_channel_close(handle(p[0]));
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
    case C::Secure_open: {
      // These key objects are freed when this command returns, while the secure channel stays in
      // use by later commands.
      Host_keys keys;
      return keys.open(channel_of(p[0]), p[1].value.a, p[1].value.b);
    }
    case C::Secure_transmit:
      // This API updates the 32-bit length in place, so fill is not needed.
      return TEE_SEChannelTransmit(channel_of(p[0]), p[1].memref.buffer, p[1].memref.size, p[2].memref.buffer,
                                   &p[2].memref.size);
    case C::Encrypt_data:
      return TEE_SESecureChannelEncryptData(channel_of(p[0]), p[1].memref.buffer, p[1].memref.size,
                                            p[2].memref.buffer, &p[2].memref.size);
    case C::Secure_close:
      TEE_SESecureChannelClose(channel_of(p[0]));
      return TEE_SUCCESS;
    case C::Secure_level:
      // The level reads 0 once the channel or its secure channel has been closed.
      p[1].value.a = TEE_SESecureChannelGetSecurityLevel(channel_of(p[0]));
      return TEE_SUCCESS;
    case C::Card_select:
      return code(OPGP_select_application(handle(p[0]), u8(p[1].memref.buffer), p[1].memref.size));
    case C::Card_get_data: {
      // The tag goes out high byte first, as P1 then P2: 0x00C1 becomes 00 C1.
      const uint8_t id[2] = {uint8_t(p[1].value.a >> 8), uint8_t(p[1].value.a)};
      uint32_t n = p[2].memref.size;
      uint8_t *out = u8(p[2].memref.buffer);
      // A nonzero b picks the class 00 form of the command.
      TEE_Result r = code(p[1].value.b ? GP211_get_data_iso7816_4(handle(p[0]), id, out, &n)
                                       : GP211_get_data(handle(p[0]), nullptr, id, out, &n));
      if (r == 0) p[2].memref.size = n;
      return r;
    }
    case C::Card_get_status:
      return get_status(p);
    case C::Card_set_status:
      // The element is in a and the new state in b: 0x40 and 0x83 set an application's state to
      // 83.
      return code(GP211_set_status(handle(p[0]), nullptr, uint8_t(p[1].value.a), u8(p[2].memref.buffer),
                                   p[2].memref.size, uint8_t(p[1].value.b)));
    case C::Card_put_data: {
      const uint8_t id[2] = {uint8_t(p[1].value.a >> 8), uint8_t(p[1].value.a)};
      return code(GP211_put_data(handle(p[0]), nullptr, id, u8(p[2].memref.buffer), p[2].memref.size));
    }
    case C::Secure_round_trip:
      return secure_round_trip(p);
    default:
      // Unknown commands leave the parameters untouched.
      return TEE_ERROR_NOT_SUPPORTED;
  }
}

}  // extern "C"
