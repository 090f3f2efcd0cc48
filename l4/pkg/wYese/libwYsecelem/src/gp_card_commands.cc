// The card commands of libsecelem's card library (gp_card.h). Each
// response is read from the answer's own bytes with its length checked
// first: nothing the card sends is copied past the entry it fills.
#include <cstring>

#include "gp_card.h"
#include "opgp_internal.h"
#include "wy_log.h"

using namespace Opgp;

namespace {

// Builds card command APDUs, sends them over a channel and turns each answer into an OPGP status
// plus parsed data in the caller's buffers. A command function checks its arguments, lays out the
// bytes, calls exchange(), tests the status word and only then reads the data. GET DATA is the
// shared base: the key information, protocol details and sequence counter functions fetch one
// object through it and pick it apart. GET STATUS alone repeats its command, since its list can
// span several answers. Nothing is kept here between calls; the channel and the security info come
// from the caller and are passed down.
constexpr uint8_t Cla_gp = 0x80;
constexpr uint8_t Cla_iso = 0x00;
constexpr uint8_t Ins_select = 0xA4;
constexpr uint8_t Ins_get_data = 0xCA;
constexpr uint8_t Ins_put_data = 0xDA;
constexpr uint8_t Ins_set_status = 0xF0;
constexpr uint8_t Ins_get_status = 0xF2;
// GET STATUS takes this word as success with more entries to fetch; the other commands here have
// no such case.
constexpr uint32_t Sw_more_data = 0x6310;

// Two of these tags, 0x66 and 0xE0, serve twice: as the second identifier byte of the GET DATA
// command and as the outer tag expected in its answer.
constexpr uint8_t Tag_card_recognition = 0x66;
constexpr uint8_t Tag_card_data = 0x73;
constexpr uint8_t Tag_scp = 0x64;
constexpr uint8_t Tag_oid = 0x06;
constexpr uint8_t Tag_key_template = 0xE0;
constexpr uint8_t Tag_key_info = 0xC0;

// Status words of SELECT with a meaning of their own.
bool select_meaning(uint32_t sw) {
  return sw == 0x6283 || sw == 0x6985 || sw == 0x6999 || sw == 0x6A81 || sw == 0x6A82;
}

// A command header and its data: CLA INS P1 P2 Lc data (no Le).
struct Command {
  // Room for the 5 header bytes and the longest data a one-byte Lc can announce. The constructor
  // does not check n, so a caller must refuse more than 255 bytes first; otherwise Lc would be
  // truncated and the copy would run past b.
  uint8_t b[5 + 255];
  uint32_t len;
  Command(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t *data, uint32_t n) {
    b[0] = cla;
    b[1] = ins;
    b[2] = p1;
    b[3] = p2;
    b[4] = uint8_t(n);
    if (n) memcpy(b + 5, data, n);
    len = 5 + n;
  }
};

// The bytes of a response, a byte past its end reading as 255.
struct Reader {
  const uint8_t *b;
  uint32_t n;
  uint32_t i = 0;
  // The index moves on even past the end, so more() stays false and a later take() fails, even one
  // of zero bytes.
  uint8_t next() { return i < n ? b[i++] : (i++, 255); }
  bool more() const { return i < n; }
  // `len` bytes to `out`; false when they are not all there.
  bool take(uint8_t *out, uint32_t len) {
    // The sum is formed in 64 bits so that a large len cannot wrap round and pass the test. On
    // failure neither out nor i changes.
    if (uint64_t(i) + len > n) return false;
    memcpy(out, b + i, len);
    i += len;
    return true;
  }
};

// An AID of the card: a length byte of at most 16 and its bytes, all
// inside the response.
bool read_aid(Reader &r, uint8_t *len, uint8_t *aid) {
  *len = r.next();
  // The limit is tested before the copy because aid has room for GP211_MAX_AID bytes only. A
  // missing length byte reads as 255 and is refused by the same test.
  return *len <= GP211_MAX_AID && r.take(aid, *len);
}

// Common body of the GET DATA variants, which differ in the class byte and in whether security
// info is passed. *len is the room on entry and the object's size on success; on failure both out
// and *len are left as they were, so an object that does not fit is never partly delivered.
OPGP_RESULT_STATUS get_data_with(uint8_t cla, uint64_t channel, GP211_SECURITY_INFO *info, const uint8_t id[2],
                                 uint8_t *out, uint32_t *len) {
  if (!id || !out || !len) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  const uint8_t cmd[] = {cla, Ins_get_data, id[0], id[1], 0x00};
  Answer a;
  OPGP_RESULT_STATUS s = exchange(channel, info, cmd, sizeof(cmd), &a);
  if (failed(s)) return s;
  // The status word is judged before the size, so a card error is reported as such and not as a
  // short buffer.
  if (failed(s = expect_9000(a))) return s;
  if (a.len > *len) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  memcpy(out, a.data, a.len);
  *len = a.len;
  return ok();
}

// One answer of GET STATUS into the entries from *filled on.
OPGP_RESULT_STATUS read_status_entries(uint8_t element, const Answer &a, GP211_APPLICATION_DATA *appl,
                                       GP211_EXECUTABLE_MODULES_DATA *exec, uint32_t room, uint32_t *filled) {
  Reader r{a.data, a.len};
  while (r.more()) {
    // Tested only while bytes remain: a list that exactly fills the room succeeds, and one further
    // entry gives the more-data error with the earlier entries kept.
    if (*filled >= room) return fail(OPGP_ERROR_MORE_APPLICATION_DATA);
    wy_pf_log_msg(WY_LOG_DEBUG, "*dataLength=%d,i=%d\n", int(room), int(*filled));
    if (element == GP211_STATUS_LOAD_FILES_AND_EXECUTABLE_MODULES) {
      // The entry is built in a local and stored once it has been read, so *filled never counts an
      // entry that was refused halfway.
      GP211_EXECUTABLE_MODULES_DATA e{};
      if (!read_aid(r, &e.AIDLength, e.AID)) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
      e.lifeCycleState = r.next();
      e.numExecutableModules = r.next();
      // This count comes from the card and indexes the fixed executableModules array, so it must
      // be bounded before the loop.
      if (e.numExecutableModules > GP211_MAX_EXECUTABLE_MODULES) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
      for (uint8_t m = 0; m < e.numExecutableModules; ++m)
        if (!read_aid(r, &e.executableModules[m].AIDLength, e.executableModules[m].AID))
          return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
      exec[(*filled)++] = e;
    } else {
      GP211_APPLICATION_DATA e{};
      if (!read_aid(r, &e.AIDLength, e.AID)) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
      e.lifeCycleState = r.next();
      // For an application, the bytes 05 A0 00 00 01 51 07 00 give a 5-byte AID, life cycle state
      // 0x07 and privileges 0x00, and the next entry starts at offset 8.
      e.privileges = element == GP211_STATUS_LOAD_FILES ? 0 : r.next();
      appl[(*filled)++] = e;
    }
  }
  return ok();
}

}  // namespace

extern "C" {

OPGP_RESULT_STATUS GP211_send_APDU(uint64_t channel, GP211_SECURITY_INFO *secInfo, const uint8_t *capdu,
                                   uint32_t capduLength, uint8_t *rapdu, uint32_t *rapduLength) {
  return OPGP_send_APDU(channel, secInfo, capdu, capduLength, rapdu, rapduLength);
}

OPGP_RESULT_STATUS OPGP_select_application(uint64_t channel, const uint8_t *AID, uint32_t AIDLength) {
  if (AIDLength > GP211_MAX_AID) return fail(OPGP_ERROR_INVALID_AID);
  if (AIDLength && !AID) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  // The array holds the header, the longest AID and one trailing zero byte. A 7-byte AID makes a
  // command of 13 bytes: 5 + 7 + 1.
  uint8_t cmd[5 + GP211_MAX_AID + 1] = {Cla_iso, Ins_select, 0x04, 0x00, uint8_t(AIDLength)};
  if (AIDLength) memcpy(cmd + 5, AID, AIDLength);
  cmd[5 + AIDLength] = 0x00;
  Answer a;
  OPGP_RESULT_STATUS s = exchange(channel, nullptr, cmd, 6 + AIDLength, &a);
  if (failed(s)) return s;
  if (a.sw == 0x9000) return ok();
  // Any word but 0x9000 is a failure here, the warning 0x6283 included. The second argument tells
  // fail_sw whether the word is one of those with a meaning specific to SELECT.
  return fail_sw(a.sw, select_meaning(a.sw));
}

OPGP_RESULT_STATUS put_data(uint64_t channel, GP211_SECURITY_INFO *secInfo, const uint8_t identifier[2],
                            const uint8_t *dataObject, uint32_t dataObjectLength) {
  // Keeps the length within what Command can hold and Lc can express. A length of zero is allowed,
  // and dataObject may then be null.
  if (dataObjectLength > 255) return fail(OPGP_ERROR_COMMAND_TOO_LARGE);
  if (!identifier || (dataObjectLength && !dataObject)) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  Command c(Cla_gp, Ins_put_data, identifier[0], identifier[1], dataObject, dataObjectLength);
  Answer a;
  OPGP_RESULT_STATUS s = exchange(channel, secInfo, c.b, c.len, &a);
  return failed(s) ? s : expect_9000(a);
}

OPGP_RESULT_STATUS GP211_put_data(uint64_t channel, GP211_SECURITY_INFO *secInfo, const uint8_t identifier[2],
                                  const uint8_t *dataObject, uint32_t dataObjectLength) {
  return put_data(channel, secInfo, identifier, dataObject, dataObjectLength);
}

OPGP_RESULT_STATUS get_data(uint64_t channel, GP211_SECURITY_INFO *secInfo, const uint8_t identifier[2],
                            uint8_t *recvBuffer, uint32_t *recvBufferLength) {
  return get_data_with(Cla_gp, channel, secInfo, identifier, recvBuffer, recvBufferLength);
}

OPGP_RESULT_STATUS GP211_get_data(uint64_t channel, GP211_SECURITY_INFO *secInfo, const uint8_t identifier[2],
                                  uint8_t *recvBuffer, uint32_t *recvBufferLength) {
  return get_data(channel, secInfo, identifier, recvBuffer, recvBufferLength);
}

OPGP_RESULT_STATUS GP211_get_data_iso7816_4(uint64_t channel, const uint8_t identifier[2], uint8_t *recvBuffer,
                                            uint32_t *recvBufferLength) {
  return get_data_with(Cla_iso, channel, nullptr, identifier, recvBuffer, recvBufferLength);
}

// Reads the protocol and its implementation from the last two bytes of the OID in the card
// recognition data. An OID ending in 02 15 gives protocol 0x02 and implementation 0x15. Both
// outputs are written only on success.
OPGP_RESULT_STATUS GP211_get_secure_channel_protocol_details(uint64_t channel, uint8_t *secureChannelProtocol,
                                                             uint8_t *secureChannelProtocolImpl) {
  if (!secureChannelProtocol || !secureChannelProtocolImpl) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  const uint8_t id[2] = {0x00, Tag_card_recognition};
  uint8_t data[Response_room];
  uint32_t n = sizeof(data);
  OPGP_RESULT_STATUS s = GP211_get_data(channel, nullptr, id, data, &n);
  if (failed(s)) return s;
  // 66 { 73 { ..., 64 { 06 OID }, ... } }
  OPGP_TLV outer, card, item, oid;
  if (read_TLV(data, n, &outer) < 0 || outer.tag != Tag_card_recognition ||
      read_TLV(outer.value, outer.length, &card) < 0 || card.tag != Tag_card_data)
    return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
  for (uint32_t i = 0; i < card.length;) {
    int taken = read_TLV(card.value + i, card.length - i, &item);
    if (taken < 0) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
    i += uint32_t(taken);
    // Other objects inside the 0x73 template are stepped over; the first 0x64 object decides the
    // result, and a malformed one ends the search with an error.
    if (item.tag != Tag_scp) continue;
    // The minimum length keeps oid.length - 2 from wrapping below zero.
    if (read_TLV(item.value, item.length, &oid) < 0 || oid.tag != Tag_oid || oid.length < 2)
      return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
    *secureChannelProtocol = oid.value[oid.length - 2];
    *secureChannelProtocolImpl = oid.value[oid.length - 1];
    return ok();
  }
  return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
}

// keyInformationTemplate is a zero-based position among the E0 templates that follow one another
// in the answer. *keyCount is the room on entry and the number of keys on success; on failure it
// keeps the room, though some entries may already have been written.
OPGP_RESULT_STATUS get_key_information_templates(uint64_t channel, GP211_SECURITY_INFO *secInfo,
                                                 uint8_t keyInformationTemplate,
                                                 GP211_KEY_INFORMATION *keyInformation, uint32_t *keyCount) {
  if (!keyInformation || !keyCount) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  const uint8_t id[2] = {0x00, Tag_key_template};
  uint8_t data[Response_room];
  uint32_t n = sizeof(data);
  OPGP_RESULT_STATUS s = get_data(channel, secInfo, id, data, &n);
  if (failed(s)) return s;
  // The template asked for: E0 { C0 04 index version type length, ... }.
  OPGP_TLV tpl, key;
  uint32_t i = 0;
  // t cannot wrap before the match, because the position asked for is itself a single byte.
  for (uint8_t t = 0;; ++t) {
    int taken = read_TLV(data + i, n - i, &tpl);
    if (taken < 0) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
    i += uint32_t(taken);
    if (tpl.tag != Tag_key_template) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
    if (t == keyInformationTemplate) break;
  }
  uint32_t filled = 0;
  for (uint32_t j = 0; j < tpl.length;) {
    int taken = read_TLV(tpl.value + j, tpl.length - j, &key);
    if (taken < 0 || key.tag != Tag_key_info || key.length < 4) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
    j += uint32_t(taken);
    if (filled >= *keyCount) return fail(OPGP_ERROR_MORE_KEY_INFORMATION_DATA);
    // The card sends the index before the version, while the entry takes the version first: C0 04
    // 01 20 88 10 becomes {0x20, 0x01, 0x88, 0x10}. Bytes after the fourth are ignored.
    keyInformation[filled++] = {key.value[1], key.value[0], key.value[2], key.value[3]};
  }
  *keyCount = filled;
  return ok();
}

OPGP_RESULT_STATUS GP211_get_key_information_templates(uint64_t channel, GP211_SECURITY_INFO *secInfo,
                                                       uint8_t keyInformationTemplate,
                                                       GP211_KEY_INFORMATION *keyInformation,
                                                       uint32_t *keyCount) {
  return get_key_information_templates(channel, secInfo, keyInformationTemplate, keyInformation, keyCount);
}

OPGP_RESULT_STATUS set_status(uint64_t channel, GP211_SECURITY_INFO *secInfo, uint8_t cardElement,
                              const uint8_t *AID, uint32_t AIDLength, uint8_t lifeCycleState) {
  if (AIDLength > GP211_MAX_AID) return fail(OPGP_ERROR_INVALID_AID);
  if (AIDLength && !AID) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  // The card element travels as P1 and the new life cycle state as P2; the AID is the data field.
  Command c(Cla_gp, Ins_set_status, cardElement, lifeCycleState, AID, AIDLength);
  Answer a;
  OPGP_RESULT_STATUS s = exchange(channel, secInfo, c.b, c.len, &a);
  return failed(s) ? s : expect_9000(a);
}

OPGP_RESULT_STATUS GP211_set_status(uint64_t channel, GP211_SECURITY_INFO *secInfo, uint8_t cardElement,
                                    const uint8_t *AID, uint32_t AIDLength, uint8_t lifeCycleState) {
  return set_status(channel, secInfo, cardElement, AID, AIDLength, lifeCycleState);
}

// Fills one of two tables depending on cardElement, and only that table must be non-null.
// *dataLength counts entries, not bytes: the room on entry, the entries stored on return. It is
// also updated when the exchange or the parsing fails, so the caller can use what arrived before
// the error.
OPGP_RESULT_STATUS GP211_get_status(uint64_t channel, GP211_SECURITY_INFO *secInfo, uint8_t cardElement,
                                    GP211_APPLICATION_DATA *applData, GP211_EXECUTABLE_MODULES_DATA *executablesData,
                                    uint32_t *dataLength) {
  bool modules = cardElement == GP211_STATUS_LOAD_FILES_AND_EXECUTABLE_MODULES;
  if (!dataLength || (modules ? !executablesData : !applData)) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  const uint32_t room = *dataLength;
  // Carried across the rounds so that each answer is appended. With room for 10, an answer of 4
  // entries with 0x6310 and then one of 3 with 0x9000 leave 7.
  uint32_t filled = 0;
  uint8_t p2 = 0x00;
  OPGP_RESULT_STATUS s;
  Answer a;
  do {
    // All AIDs (the search criterion 4F 00), the first answer, then the
    // next ones.
    const uint8_t cmd[] = {Cla_gp, Ins_get_status, cardElement, p2, 0x02, 0x4F, 0x00, 0x00};
    s = exchange(channel, secInfo, cmd, sizeof(cmd), &a);
    if (failed(s)) break;
    if (a.sw != 0x9000 && a.sw != Sw_more_data) {
      s = fail_sw(a.sw);
      break;
    }
    s = read_status_entries(cardElement, a, applData, executablesData, room, &filled);
    if (failed(s)) break;
    // P2 is 0 for the first request and 1 afterwards, which asks the card to continue the list
    // instead of starting it again.
    p2 = 0x01;
  } while (a.sw == Sw_more_data);
  *dataLength = filled;
  return s;
}

OPGP_RESULT_STATUS GP211_get_sequence_counter(uint64_t channel, uint8_t sequenceCounter[2]) {
  if (!sequenceCounter) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  const uint8_t id[2] = {0x00, 0xC1};
  uint8_t data[Response_room];
  uint32_t n = sizeof(data);
  OPGP_RESULT_STATUS s = GP211_get_data_iso7816_4(channel, id, data, &n);
  if (failed(s)) return s;
  // The object may be longer than the counter; its first two bytes are taken in the order the card
  // sent them, and a shorter object is refused before the copy.
  if (n < 2) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
  memcpy(sequenceCounter, data, 2);
  return ok();
}

}  // extern "C"
