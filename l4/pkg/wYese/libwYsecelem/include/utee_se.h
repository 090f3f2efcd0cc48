// libsecelem, its lowest layer: each secure-element operation of a TA as
// one IPC call on the TA's own eSE gate "ese_client" (protocol:
// ese_client_protocol.h). APDUs travel through a 64 KiB dataspace that the
// eSE server makes for each transmit; a select response arrives in a 4 KiB
// window of the TA's address space.
//
// Results (u32): 0, or the eSE server's GlobalPlatform result (such as
// 0xFFFF000C), passed on unchanged; 0xFFFFFFFF (-1) when the call could not
// be made or the server answered without a result: no "ese_client" in the
// TA's table, an IPC error, or a non-zero reply label without a result word
// (an unknown opcode, a gate of no registered TA, a failed dataspace), or
// a select response whose page did not come. A
// negative label that carries a result word (the server's failures) passes
// that result on. 0xFFFF0006 for a null buffer or a command over 64 KiB,
// before anything is sent; -3 / -4 when the transfer dataspace could not be
// made / attached.
//
// Outputs are taken as far as the reply holds them (a short reply gives
// zeros) and never beyond the caller's buffer: names, ATRs and channel ids
// are cut to the caller's length and to the bytes the reply carries, reader
// handles to the caller's count, responses to the caller's room and to
// 64 KiB, a select response also to 4096 bytes.
#ifndef UTEE_SE_H
#define UTEE_SE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t utee_se_service_open(uint64_t *service);
uint32_t utee_se_service_close(uint64_t service);
// *count: in the room of `readers`, out the handles taken.
uint32_t utee_se_service_get_readers(uint64_t service, uint64_t *readers, uint32_t *count);
// Bit 0 secure element present, bit 1 TEE only, bit 2 select response enabled.
uint32_t utee_se_reader_get_prop(uint64_t reader, uint32_t *bits);
uint32_t utee_se_reader_get_name(uint64_t reader, char *name, uint64_t *len);
uint32_t utee_se_reader_open_session(uint64_t reader, uint64_t *session);
uint32_t utee_se_reader_close_sessions(uint64_t reader);
uint32_t utee_se_reader_jcop_reset(uint64_t reader);
uint32_t utee_se_session_get_atr(uint64_t session, uint8_t *atr, uint64_t *len);
uint32_t utee_se_session_is_closed(uint64_t session);
uint32_t utee_se_session_close(uint64_t session);
uint32_t utee_se_session_close_channels(uint64_t session);
// logical: 0 the basic channel, 1 a logical channel.
uint32_t utee_se_session_open_channel(uint64_t session, uint64_t logical, const uint8_t *aid,
                                      uint64_t aid_len, uint64_t *channel);
uint32_t utee_se_channel_close(uint64_t channel);
uint32_t utee_se_channel_select_next(uint64_t channel);
uint32_t utee_se_channel_get_select_resp(uint64_t channel, uint8_t *resp, uint64_t *len);
uint32_t utee_se_channel_get_current_channelid(uint64_t channel, uint8_t *id, uint64_t *len);
uint32_t utee_se_channel_transmit(uint64_t channel, const uint8_t *cmd, uint64_t cmd_len, uint8_t *rsp,
                                  uint64_t *rsp_len);
uint32_t utee_se_direct_transmit(const uint8_t *cmd, uint64_t cmd_len, uint8_t *rsp, uint64_t *rsp_len);

// The transfer dataspace of one exchange: opened (the id the server gives
// it), closed at the server and here.
uint32_t se_ds_open(uint64_t *id);
uint32_t se_ds_close(uint64_t id);

#ifdef __cplusplus
}
#endif

#endif
