// The secure channels of a TA's channels (se_secure_channel.h): the
// checks of the parameters, the key set read from its key objects, the
// handshake, and the process's list of open secure channels.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "opgp_internal.h"
#include "se_wipe.h"
#include "utee_se.h"
#include "wy_log.h"

using namespace Opgp;

extern "C" {

// Indexed by the protocol code that check_SC_TYPE stores, so the order has to follow the SE_SCP
// codes.
const char *const scp_type_str[6] = {"NULL", "SCP01", "SCP02", "SCP03", "SCP11a", "SCP11b"};

// The two OIDs of 10 bytes differ only in the last byte, as do the two of 11, so a match has to
// cover the full length.
const uint8_t SCP_02_OID_BUF[10] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xFC, 0x6B, 0x04, 0x02};
const uint8_t SCP_03_OID_BUF[10] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xFC, 0x6B, 0x04, 0x03};
const uint8_t SCP_11a_OID_BUF[11] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xFC, 0x6B, 0x04, 0x0B, 0x01};
const uint8_t SCP_11b_OID_BUF[11] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xFC, 0x6B, 0x04, 0x0B, 0x02};

}  // extern "C"

namespace {

constexpr TEE_Result Bad_parameters = 0xFFFF0006u;
constexpr TEE_Result Failed = TEE_Result(-1);

// Guards g_records and the sessions they own. A secure transmit holds it
// for its whole exchange: the C-MAC chain advances one command at a time,
// and a close waits until the command in flight is done.
std::mutex g_lock;
__secure_channel_info_t *g_records = nullptr;

// The newest record of the channel, or null. Call with g_lock held.
__secure_channel_info_t *find(uint64_t channel) {
  // Opens are added at the head, so when a channel was opened twice the first match is the latest
  // session.
  for (__secure_channel_info_t *r = g_records; r; r = r->next)
    if (r->channel == channel) return r;
  return nullptr;
}

// The record must be out of the list, or never have been in it. secInfo is null when the open
// failed before the handshake was done; otherwise the record owns it, and the session is wiped
// before its memory goes back.
void free_record(__secure_channel_info_t *r) {
  if (r->secInfo) {
    se_wipe(r->secInfo, sizeof(*r->secInfo));
    free(r->secInfo);
  }
  se_wipe(r, sizeof(*r));
  free(r);
}

// One value of the device's key set: exactly `len` bytes of the object's
// secret value.
bool read_key(TEE_ObjectHandle o, uint8_t *out, uint32_t len) {
  if (!o) return false;
  Se_secret<64> buf;
  // The buffer is larger than the 32 bytes the callers ask for, so that a longer value shows in n:
  // one of 48 bytes is refused by n != len, not cut to 32.
  uint32_t n = buf.size();
  if (TEE_GetObjectBufferAttribute(o, TEE_ATTR_SECRET_VALUE, buf.data(), &n) != 0 || n != len) return false;
  memcpy(out, buf.data(), len);
  return true;
}

bool known_level(uint32_t level, bool with_r_enc) {
  switch (level) {
    case 0x00:
    case 0x01:
    case 0x03:
    case 0x10:
    case 0x11:
    case 0x13:
    case 0x80:
      return true;
    case 0x30:
    case 0x33:
      return with_r_enc;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

int compare_oid(const uint8_t *a, const uint8_t *b, uint32_t length) { return memcmp(a, b, length); }

// A given OID decides alone and scType is not looked at; scType counts only when the OID is null
// with length 0. *scpType is written on success only.
TEE_Result check_SC_TYPE(const __TEE_SC_Params *params, uint8_t *scpType) {
  if (!params || !scpType) return Bad_parameters;
  const uint8_t *oid = params->scOID.buffer;
  uint64_t len = params->scOID.bufferLen;
  if (!oid && len == 0) {
    // No OID: scType names the protocol.
    if (params->scType > TEE_SC_TYPE_SCP11B) {
      WY_LOG_ERR("error: unknown scType!\n");
      return Bad_parameters;
    }
    *scpType = uint8_t(SE_SCP02 + params->scType);
    return 0;
  }
  if (!oid || len == 0) {
    WY_LOG_ERR("error: inconsistant OID content and length!\n");
    return Bad_parameters;
  }
  // The OIDs of one length, and the protocol each names.
  struct Known {
    const uint8_t *oid;
    uint8_t code;
  };
  static const Known ten[] = {{SCP_02_OID_BUF, SE_SCP02}, {SCP_03_OID_BUF, SE_SCP03}};
  static const Known eleven[] = {{SCP_11a_OID_BUF, SE_SCP11A}, {SCP_11b_OID_BUF, SE_SCP11B}};
  // The length picks the table, so the compare below reads exactly as many bytes as a table entry
  // has.
  const Known *known = len == 10 ? ten : len == 11 ? eleven : nullptr;
  if (!known) {
    WY_LOG_ERR("error: unknown OID length!\n");
    return Bad_parameters;
  }
  for (int i = 0; i < 2; ++i) {
    if (compare_oid(oid, known[i].oid, uint32_t(len)) == 0) {
      *scpType = known[i].code;
      return 0;
    }
  }
  WY_LOG_ERR("error: unknown OID content!\n");
  return Bad_parameters;
}

// The wider check, made by the open before the handshake. Passing it is not enough:
// initiate_secure_session narrows the level to 0x01 or 0x03. With a good key set, 0x30 ends there
// in Bad_parameters and 0x13 in Failed, while 0x07 is already refused here.
TEE_Result check_SC_SecurityLevel(uint32_t level) {
  if (known_level(level, true)) return 0;
  WY_LOG_ERR("error: wrong security level!\n");
  return Bad_parameters;
}

TEE_Result check_SC_SecurityLevel_Scp02(uint32_t level) {
  if (known_level(level, false)) return 0;
  WY_LOG_ERR("error: wrong security level!\n");
  return Bad_parameters;
}

TEE_Result check_SC_ProtocolImpl(uint8_t impl) { return impl == 0 ? 0 : Bad_parameters; }

// Expects channel, scType, securityLevel and protocolImpl to be set in the record. secInfo is set
// only on success; on a failure the session is freed here and the record is left to the caller.
TEE_Result initiate_secure_session(__secure_channel_info_t *record, const __TEE_SC_Params *params) {
  // (1) The key set: three values of 32 bytes, before anything is sent.
  const __TEE_SC_DeviceKeyRef &k = params->scDeviceKeyRef;
  Se_secret<32> enc, mac, dek;
  if (k.scKeyType != TEE_SC_KEY_SET) {
    WY_LOG_ERR("the device key is of type %u, the key agreement needs a key set\n", k.scKeyType);
    return Bad_parameters;
  }
  if (!read_key(k.scBaseKeyHandle, enc.data(), 32) || !read_key(k.scKeyMacHandle, mac.data(), 32) ||
      !read_key(k.scKeyDekHandle, dek.data(), 32)) {
    WY_LOG_ERR("a key of the key set is not a secret value of 32 bytes\n");
    return Bad_parameters;
  }
  // (2) The level.
  if (check_SC_SecurityLevel_Scp02(record->securityLevel) != 0) return Bad_parameters;
  if (record->securityLevel != 0x01 && record->securityLevel != 0x03) {
    WY_LOG_ERR("the scSecurityLevel error, now only support C_ENC AND C-MAC or C-MAC\n");
    return Failed;
  }
  // (3) The session and the handshake.
  auto *info = static_cast<GP211_SECURITY_INFO *>(calloc(1, sizeof(GP211_SECURITY_INFO)));
  if (!info) {
    WY_LOG_ERR("memory allocate failed!!\n");
    return Failed;
  }
  OPGP_RESULT_STATUS s = GP211_mutual_authentication(
      record->channel, nullptr, enc.data(), mac.data(), dek.data(), params->scCardKeyRef.scKeyVersion,
      params->scCardKeyRef.scKeyID, record->scType, record->protocolImpl, uint8_t(record->securityLevel), 0, info);
  if (failed(s)) {
    WY_LOG_ERR("mutual_authentication_scp02 fail!!,errorStatus=%d,errorCode=0x%x\n", int(s.errorStatus),
               unsigned(s.errorCode));
    se_wipe(info, sizeof(*info));
    free(info);
    // The caller gets errorStatus alone; errorCode is found only in the log line.
    return TEE_Result(s.errorStatus);
  }
  record->secInfo = info;
  return 0;
}

// The steps run in order while res stays 0, and the record joins the list only after the
// handshake. Until then no other thread can find it, so a record found in the list has its
// secInfo, and the handshake can run without g_lock.
TEE_Result wy_se_secure_channel_open(uint64_t channel, const __TEE_SC_Params *params) {
  if (!params) return Bad_parameters;
  auto *r = static_cast<__secure_channel_info_t *>(calloc(1, sizeof(__secure_channel_info_t)));
  if (!r) {
    WY_LOG_ERR("memory allocate failed!!\n");
    return Failed;
  }
  r->channel = channel;
  TEE_Result res = check_SC_TYPE(params, &r->scType);
  if (res == 0 && r->scType != SE_SCP03) {
    WY_LOG_ERR("error: so far only SCP03 is supported ! %s is not supported yet!\n", scp_type_str[r->scType]);
    res = Bad_parameters;
  }
  if (res == 0 && check_SC_SecurityLevel(params->scSecurityLevel) != 0) {
    WY_LOG_ERR("error: secure level %x  is not supported yet!\n", params->scSecurityLevel);
    res = Bad_parameters;
  }
  if (res == 0) {
    r->securityLevel = params->scSecurityLevel;
    r->protocolImpl = 0;
    res = check_SC_ProtocolImpl(r->protocolImpl);
  }
  if (res == 0) res = initiate_secure_session(r, params);
  if (res != 0) {
    free_record(r);
    return res;
  }
  std::lock_guard l(g_lock);
  // prev is still null from calloc, which is how the close recognises the head of the list.
  r->next = g_records;
  if (g_records) g_records->prev = r;
  g_records = r;
  return 0;
}

// 0 means no secure channel: a listed record has level 0x01 or 0x03, since initiate_secure_session
// lets no other through.
uint32_t wy_se_secure_channel_GetSecurityLevel(uint64_t channel) {
  std::lock_guard l(g_lock);
  __secure_channel_info_t *r = find(channel);
  return r ? r->securityLevel : 0;
}

// A channel with a record goes through its session under g_lock. One without is sent as it is
// after the lock is released, so such commands do not wait for a secure exchange here.
TEE_Result wy_se_secure_channel_transmit(uint64_t channel, const uint8_t *command, uint32_t commandLen,
                                         uint8_t *response, uint32_t *responseLen) {
  {
    std::lock_guard l(g_lock);
    if (__secure_channel_info_t *r = find(channel))
      return secure_channel_transmit(channel, r->secInfo, command, commandLen, response, responseLen);
  }
  if (!responseLen) return utee_se_channel_transmit(channel, command, commandLen, response, nullptr);
  // The plain call counts in 64 bits. It reports no more than the room it was given, so the result
  // fits back into 32; on a failure *responseLen is unchanged.
  uint64_t n = *responseLen;
  uint32_t res = utee_se_channel_transmit(channel, command, commandLen, response, &n);
  if (res == 0) *responseLen = uint32_t(n);
  return res;
}

// With records of channels 5, 7 and 5 in the list, closing 5 leaves 7 as the head and moves the
// other two to gone. They are freed after the lock is released, when no other thread can find
// them. A channel without records also gives 0, and nothing is sent on the channel.
TEE_Result wy_se_secure_channel_close(uint64_t channel) {
  __secure_channel_info_t *gone = nullptr;
  {
    std::lock_guard l(g_lock);
    // Every record of the channel (a secure channel opened again leaves the
    // older one behind the newer).
    for (__secure_channel_info_t *r = g_records, *next; r; r = next) {
      // Taken first, because r->next is reused below to link the record into gone.
      next = r->next;
      if (r->channel != channel) continue;
      if (r->prev) r->prev->next = r->next;
      else g_records = r->next;
      if (r->next) r->next->prev = r->prev;
      r->next = gone;
      gone = r;
    }
  }
  while (gone) {
    __secure_channel_info_t *next = gone->next;
    free_record(gone);
    gone = next;
  }
  return 0;
}

// Unlike the transmit, a channel without a record has no plain way through: the call fails. The
// lock is held to the end so that a close cannot free the session while it is in use.
TEE_Result wy_se_secure_channel_encryptdata(uint64_t channel, const uint8_t *data, uint32_t dataLen, uint8_t *out,
                                            uint32_t *outLen) {
  std::lock_guard l(g_lock);
  __secure_channel_info_t *r = find(channel);
  if (!r) {
    WY_LOG_ERR("channel_handle is not right\n");
    return Failed;
  }
  return TEE_Result(secure_channel_encryptdata(r->secInfo, data, dataLen, out, outLen));
}

}  // extern "C"
