// The TEE Secure Element API (tee_se_api.h) over libsecelem's IPC layer
// (utee_se.h) and its secure channel (se_secure_channel.h).
#include "tee_se_api.h"

#include <cstring>
#include <vector>

#include "ese_client_protocol.h"
#include "se_secure_channel.h"
#include "utee_se.h"
#include "wy_log.h"

namespace {

// Turns the handle-based TEE calls into calls of the layers below, which take plain 64-bit numbers
// for handles. The usual path is need(), which logs a missing argument, then value(), the layer
// call, and checked(), which logs a refusal and passes the code through. New handles come back
// through a local and reach the caller only on success. Nothing is kept here between calls: the
// handle's number is the key under which the lower layers find a channel and its secure channel.
constexpr TEE_Result Bad_parameters = 0xFFFF0006u;

// An argument the call needs is missing: the TEE would panic here; this
// library logs it and goes on.
void panic_line() { WY_LOG_ERR("TEE_Panic(%d)\n", 0); }

// The layer below refused the arguments: the line again, and its code.
TEE_Result checked(TEE_Result r) {
  // The code is passed on unchanged, so void callers use this for the log line alone. One bad call
  // can log twice: once in need() for the missing argument and once here when the layer refuses
  // it.
  if (r == Bad_parameters) panic_line();
  return r;
}

// An argument the call needs: its line when it is missing; the call goes
// on either way.
void need(bool present) {
  if (!present) panic_line();
}

template <typename H>
uint64_t value(H h) {
  // A handle is a number carried in a pointer type and is not dereferenced in these functions.
  // Going through uintptr_t widens it without sign extension, so handle() gives the same handle
  // back from the result.
  return uint64_t(reinterpret_cast<uintptr_t>(h));
}
template <typename H>
H handle(uint64_t v) {
  return reinterpret_cast<H>(uintptr_t(v));
}

// A layer call of the form f(buffer, &len64) on a caller's u32 length: the
// length written back on success only.
template <typename F>
TEE_Result with_length(uint32_t *len, F f) {
  // A null length goes down as null, leaving the layer to answer for it.
  if (!len) return f(nullptr);
  // The layer writes a 64-bit length. It gets a local of that size, because eight bytes written
  // through the caller's uint32_t pointer would overrun it.
  uint64_t n = *len;
  TEE_Result r = f(&n);
  if (r == 0) *len = uint32_t(n);
  return r;
}

}  // namespace

extern "C" {

TEE_Result TEE_SEServiceOpen(TEE_SEServiceHandle *seServiceHandle) {
  need(seServiceHandle);
  uint64_t s = 0;
  TEE_Result r = utee_se_service_open(&s);
  // The layer wrote to a local, so a null output pointer is not handed down, and after a failure
  // the caller's variable keeps its old value.
  if (r == 0 && seServiceHandle) *seServiceHandle = handle<TEE_SEServiceHandle>(s);
  return checked(r);
}

void TEE_SEServiceClose(TEE_SEServiceHandle seServiceHandle) {
  need(seServiceHandle);
  checked(utee_se_service_close(value(seServiceHandle)));
}

TEE_Result TEE_SEServiceGetReaders(TEE_SEServiceHandle seServiceHandle, TEE_SEReaderHandle *seReaderHandleList,
                                   uint32_t *seReaderHandleListLen) {
  need(seServiceHandle);
  // Here the call does not go on after the log line, because the code below reads and writes
  // through both pointers itself. The result is 0 and neither output is touched.
  if (!seReaderHandleList || !seReaderHandleListLen) {
    panic_line();
    return 0;
  }
  // At most what one reply of the eSE server carries.
  uint32_t n = *seReaderHandleListLen;
  // The cap also bounds the vector: a caller's length of 0xFFFFFFFF would otherwise ask for 32 GB
  // of 8-byte entries.
  if (n > Ese_proto::Max_readers) n = Ese_proto::Max_readers;
  // One element even for a length of 0, since data() of an empty vector may be null. The layer is
  // still told 0.
  std::vector<uint64_t> readers(n ? n : 1);
  TEE_Result r = utee_se_service_get_readers(value(seServiceHandle), readers.data(), &n);
  if (r == 0) {
    // Converted one by one, because a handle is as wide as a pointer and may be narrower than the
    // 64-bit entries read.
    for (uint32_t i = 0; i < n; ++i) seReaderHandleList[i] = handle<TEE_SEReaderHandle>(readers[i]);
    *seReaderHandleListLen = n;
  }
  return checked(r);
}

void TEE_SEReaderGetProperties(TEE_SEReaderHandle seReaderHandle, TEE_SEReaderProperties *readerProperties) {
  need(seReaderHandle);
  need(readerProperties);
  uint32_t bits = 0;
  TEE_Result r = checked(utee_se_reader_get_prop(value(seReaderHandle), &bits));
  // After a failure the properties read as all clear, whatever the layer left in bits.
  if (r != 0) bits = 0;
  // Tested only after the layer call, so a bad reader handle is still logged when the output is
  // missing too.
  if (!readerProperties) return;
  // With bits of 5, sePresent and selectResponseEnable come out nonzero and teeOnly zero.
  readerProperties->sePresent = bits & 1;
  readerProperties->teeOnly = bits & 2;
  readerProperties->selectResponseEnable = bits & 4;
}

TEE_Result TEE_SEReaderGetName(TEE_SEReaderHandle seReaderHandle, char *readerName, uint32_t *readerNameLen) {
  need(seReaderHandle);
  need(readerName && readerNameLen);
  return checked(with_length(readerNameLen,
                     [&](uint64_t *n) { return utee_se_reader_get_name(value(seReaderHandle), readerName, n); }));
}

TEE_Result TEE_SEReaderOpenSession(TEE_SEReaderHandle seReaderHandle, TEE_SESessionHandle *seSessionHandle) {
  need(seReaderHandle);
  need(seSessionHandle);
  uint64_t s = 0;
  TEE_Result r = utee_se_reader_open_session(value(seReaderHandle), &s);
  if (r == 0 && seSessionHandle) *seSessionHandle = handle<TEE_SESessionHandle>(s);
  return checked(r);
}

void TEE_SEReaderCloseSessions(TEE_SEReaderHandle seReaderHandle) {
  need(seReaderHandle);
  checked(utee_se_reader_close_sessions(value(seReaderHandle)));
}

TEE_Result TEE_SEReaderJcopReset(TEE_SEReaderHandle seReaderHandle) {
  need(seReaderHandle);
  return checked(utee_se_reader_jcop_reset(value(seReaderHandle)));
}

TEE_Result TEE_SESessionGetATR(TEE_SESessionHandle seSessionHandle, void *atr, uint32_t *atrLen) {
  need(seSessionHandle);
  need(atr && atrLen);
  return checked(with_length(atrLen, [&](uint64_t *n) {
    return utee_se_session_get_atr(value(seSessionHandle), static_cast<uint8_t *>(atr), n);
  }));
}

TEE_Result TEE_SESessionIsClosed(TEE_SESessionHandle seSessionHandle) {
  need(seSessionHandle);
  // The result code is the whole answer; there is no output argument for the state.
  return checked(utee_se_session_is_closed(value(seSessionHandle)));
}

void TEE_SESessionClose(TEE_SESessionHandle seSessionHandle) {
  need(seSessionHandle);
  checked(utee_se_session_close(value(seSessionHandle)));
}

void TEE_SESessionCloseChannels(TEE_SESessionHandle seSessionHandle) {
  need(seSessionHandle);
  checked(utee_se_session_close_channels(value(seSessionHandle)));
}

// Shared by the basic (logical 0) and logical (logical 1) openers. A null aid is allowed and not
// logged: it goes down as a null buffer of length 0.
static TEE_Result open_channel(TEE_SESessionHandle session, uint64_t logical, TEE_SEAID *aid,
                               TEE_SEChannelHandle *channel) {
  need(session);
  need(channel);
  uint64_t ch = 0;
  TEE_Result r = utee_se_session_open_channel(value(session), logical, aid ? aid->buffer : nullptr,
                                              aid ? aid->bufferLen : 0, &ch);
  if (r == 0 && channel) *channel = handle<TEE_SEChannelHandle>(ch);
  return checked(r);
}

TEE_Result TEE_SESessionOpenBasicChannel(TEE_SESessionHandle seSessionHandle, TEE_SEAID *seAID,
                                         TEE_SEChannelHandle *seChannelHandle) {
  return open_channel(seSessionHandle, 0, seAID, seChannelHandle);
}

TEE_Result TEE_SESessionOpenLogicalChannel(TEE_SESessionHandle seSessionHandle, TEE_SEAID *seAID,
                                           TEE_SEChannelHandle *seChannelHandle) {
  return open_channel(seSessionHandle, 1, seAID, seChannelHandle);
}

void TEE_SEChannelClose(TEE_SEChannelHandle seChannelHandle) {
  need(seChannelHandle);
  // Its secure channel goes with it: a later channel of the same handle
  // must not find these keys.
  wy_se_secure_channel_close(value(seChannelHandle));
  checked(utee_se_channel_close(value(seChannelHandle)));
}

TEE_Result TEE_SEChannelSelectNext(TEE_SEChannelHandle seChannelHandle) {
  need(seChannelHandle);
  return checked(utee_se_channel_select_next(value(seChannelHandle)));
}

TEE_Result TEE_SEChannelGetSelectResponse(TEE_SEChannelHandle seChannelHandle, void *response,
                                          uint32_t *responseLen) {
  need(seChannelHandle);
  need(response && responseLen);
  return checked(with_length(responseLen, [&](uint64_t *n) {
    return utee_se_channel_get_select_resp(value(seChannelHandle), static_cast<uint8_t *>(response), n);
  }));
}

TEE_Result TEE_SEChannelGetCurrentChannelId(TEE_SEChannelHandle seChannelHandle, void *channelId,
                                            uint32_t *channelIdLen) {
  need(seChannelHandle);
  need(channelId && channelIdLen);
  return checked(with_length(channelIdLen, [&](uint64_t *n) {
    return utee_se_channel_get_current_channelid(value(seChannelHandle), static_cast<uint8_t *>(channelId), n);
  }));
}

TEE_Result TEE_SEChannelTransmit(TEE_SEChannelHandle seChannelHandle, void *command, uint32_t commandLen,
                                 void *response, uint32_t *responseLen) {
  need(seChannelHandle);
  need(command && response && responseLen);
  // Goes to the secure channel layer instead of utee_se_channel_transmit. That layer takes the
  // 32-bit length pointer itself, so with_length() and its rule of writing back on success only do
  // not apply here.
  return checked(wy_se_secure_channel_transmit(value(seChannelHandle), static_cast<const uint8_t *>(command),
                                               commandLen, static_cast<uint8_t *>(response), responseLen));
}

TEE_Result TEE_SESecureChannelOpen(TEE_SEChannelHandle seChannelHandle, TEE_SC_Params *sc_params) {
  need(seChannelHandle);
  need(sc_params);
  return checked(wy_se_secure_channel_open(value(seChannelHandle), sc_params));
}

uint32_t TEE_SESecureChannelGetSecurityLevel(TEE_SEChannelHandle seChannelHandle) {
  // The value is a level, not a TEE_Result, so it does not pass through checked(), and a missing
  // handle is not logged here.
  return wy_se_secure_channel_GetSecurityLevel(value(seChannelHandle));
}

void TEE_SESecureChannelClose(TEE_SEChannelHandle seChannelHandle) {
  need(seChannelHandle);
  // Only the secure channel is closed. The channel under it needs TEE_SEChannelClose, which does
  // both.
  wy_se_secure_channel_close(value(seChannelHandle));
}

TEE_Result TEE_SEDirectTransmit(void *command, uint32_t commandLen, void *response, uint32_t *responseLen) {
  // There is no channel handle, so the command goes straight to the IPC layer and past the secure
  // channel layer. Missing or refused arguments show in the result only, without the log line.
  return with_length(responseLen, [&](uint64_t *n) {
    return utee_se_direct_transmit(static_cast<const uint8_t *>(command), commandLen, static_cast<uint8_t *>(response),
                                   n);
  });
}

TEE_Result TEE_SESecureChannelEncryptData(TEE_SEChannelHandle seChannelHandle, void *data, uint32_t dataLen,
                                          void *out, uint32_t *outLen) {
  need(seChannelHandle);
  need(data && out && outLen);
  return checked(wy_se_secure_channel_encryptdata(value(seChannelHandle), static_cast<const uint8_t *>(data),
                                                  dataLen, static_cast<uint8_t *>(out), outLen));
}

}  // extern "C"
