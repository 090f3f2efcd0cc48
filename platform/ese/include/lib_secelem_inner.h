// lib_secelem_inner: the inner secure-element manager, an outside library
// of the eSE server (stand-in). It keeps one reader over the SPI transport
// of libese_spi_p73, and the services, sessions and channels its callers
// open on it.
//
// Every syscall_se_* call takes the calling TA's ese_client_record first and
// returns 0 or a GlobalPlatform result (SE_ERR_*); outputs go through the
// pointers, lengths are in/out (in: the room, out: what was written, or
// with SE_ERR_SHORT_BUFFER the room needed). No pointer to a command or
// response buffer is kept after a call returns.
//
// Handles are opaque numbers (never addresses) owned by the record that
// opened them: a record (and its TA's UUID) other than the owner's is
// answered SE_ERR_BAD_PARAMS, as for a handle that names nothing, so no TA
// uses another's service, reader, session or channel.
//
// Channels: the basic channel (logical 0) is one at a time for all callers;
// logical channels come from the card (MANAGE CHANNEL). Opening a channel
// with an AID selects it there (SELECT by name, first occurrence);
// syscall_se_channel_select_next selects the next occurrence of the same
// AID. A channel transmit gets the channel's number in its class byte and
// refuses MANAGE CHANNEL (the channels are the manager's to open and
// close); SELECT by name passes, as the card library selects applications
// that way. A direct transmit goes out as it is, but only on the basic
// channel or a channel of the caller's, and never MANAGE CHANNEL.
// A reset of the reader closes every channel of every caller at the card;
// their handles then answer SE_ERR_BAD_STATE until closed.
//
// Calls are serialised by one mutex; the eSE server makes them from one
// thread anyway.
#ifndef LIB_SECELEM_INNER_H
#define LIB_SECELEM_INNER_H

#include <stddef.h>
#include <stdint.h>

#include "ese_client_record.h"
#include "ese_spi_p73.h"

#define SE_OK 0u
#define SE_ERR_GENERIC 0xFFFF0000u
#define SE_ERR_ACCESS_CONFLICT 0xFFFF0003u  // the basic channel is in use
#define SE_ERR_BAD_PARAMS 0xFFFF0006u
#define SE_ERR_BAD_STATE 0xFFFF0007u        // a channel the reset closed; no reader yet
#define SE_ERR_ITEM_NOT_FOUND 0xFFFF0008u   // no applet with that AID (or the next one)
#define SE_ERR_NOT_SUPPORTED 0xFFFF000Au    // no logical channel left at the card
#define SE_ERR_OUT_OF_MEMORY 0xFFFF000Cu
#define SE_ERR_COMMUNICATION 0xFFFF000Eu    // the link failed, or no card
#define SE_ERR_SHORT_BUFFER 0xFFFF0010u

// Reader property bits.
#define SE_PROP_PRESENT 0x1u
#define SE_PROP_TEE_ONLY 0x2u
#define SE_PROP_SELECT_RESPONSE 0x4u

#define SE_MAX_AID 16u
#define SE_MAX_APDU 0x10000u

#ifdef __cplusplus
extern "C" {
#endif

// The manager over a probed device; passed on unchanged to
// p73_spi_readers_init.
void *tee_se_manager_init(spi_device *dev);
// Makes the reader: resets the card and keeps its ATR. 0, or
// SE_ERR_COMMUNICATION when the card does not answer (the reader then
// reports no secure element present).
int p73_spi_readers_init(void *manager);

int32_t syscall_se_service_open(ese_client_record *rec, uint64_t *service);
int32_t syscall_se_service_close(ese_client_record *rec, uint64_t service);
int32_t syscall_se_service_get_readers(ese_client_record *rec, uint64_t service, uint64_t *readers,
                                       uint32_t *n);
int32_t syscall_se_reader_get_prop(ese_client_record *rec, uint64_t reader, uint32_t *prop);
int32_t syscall_se_reader_get_name(ese_client_record *rec, uint64_t reader, char *name, uint64_t *len);
int32_t syscall_se_reader_open_session(ese_client_record *rec, uint64_t reader, uint64_t *session);
int32_t syscall_se_reader_close_sessions(ese_client_record *rec, uint64_t reader);
int32_t syscall_se_reader_jcop_reset(ese_client_record *rec, uint64_t reader);
int32_t syscall_se_session_get_atr(ese_client_record *rec, uint64_t session, uint8_t *atr,
                                   uint64_t *len);
// 1 when the session is closed (or names none of the caller's), 0 when open.
int32_t syscall_se_session_is_closed(ese_client_record *rec, uint64_t session);
int32_t syscall_se_session_close(ese_client_record *rec, uint64_t session);
int32_t syscall_se_session_close_channels(ese_client_record *rec, uint64_t session);
// logical: 0 the basic channel, 1 a logical channel. aid may be null with
// aid_len 0 (the channel keeps the applet the card selects by default).
int32_t syscall_se_session_open_channel(ese_client_record *rec, uint64_t session, uint64_t logical,
                                        const uint8_t *aid, uint64_t aid_len, uint64_t *channel);
int32_t syscall_se_channel_close(ese_client_record *rec, uint64_t channel);
int32_t syscall_se_channel_select_next(ese_client_record *rec, uint64_t channel);
// The channel's last answer to SELECT (data and status word): at most *len
// bytes are written; *len becomes the answer's whole length.
int32_t syscall_se_channel_get_select_resp(ese_client_record *rec, uint64_t channel, uint8_t *resp,
                                           uint64_t *len);
// One byte: the channel's number at the card.
int32_t syscall_se_channel_get_current_channelid(ese_client_record *rec, uint64_t channel,
                                                 uint8_t *id, uint64_t *len);
int32_t syscall_se_channel_transmit(ese_client_record *rec, uint64_t channel, const uint8_t *cmd,
                                    uint64_t len, uint8_t *rsp, uint64_t *rsp_len);
int32_t syscall_se_direct_transmit(ese_client_record *rec, const uint8_t *cmd, uint64_t len,
                                   uint8_t *rsp, uint64_t *rsp_len);

// --- for tests ---------------------------------------------------------------

// The next `times` calls of syscall_se_<call> (e.g. "reader_open_session")
// answer `result` and do nothing else.
void se_inner_inject(const char *call, int32_t result, unsigned times);
// The network-order UUID of the record of the last call.
void se_inner_last_caller(uint8_t uuid_net[16]);
// Forgets every service, session and channel (the card is not told).
void se_inner_forget_all(void);

#ifdef __cplusplus
}
#endif

#endif
