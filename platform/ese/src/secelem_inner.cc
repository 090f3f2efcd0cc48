// lib_secelem_inner: one reader over libese_spi_p73, the services, sessions
// and channels of its callers (lib_secelem_inner.h).
#include "lib_secelem_inner.h"

#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps the tables of services, readers, sessions and channels that callers hold by handle, and
// turns calls on them into APDUs for the one card. A syscall enters through SE_ENTER, which takes
// the manager's lock for the whole call, and looks its handle up with owned(); the helpers rely on
// that lock being held. Commands reach the link through exchange(), which refuses while no card is
// present. Closing works downwards, from service to sessions to channels, and tells the card about
// each logical channel. tee_se_manager_init must come first, then p73_spi_readers_init, before a
// service can be opened.
constexpr char Reader_name[] = "eSE";
constexpr uint8_t Ins_manage_channel = 0x70;
constexpr uint8_t Ins_select = 0xA4;
constexpr unsigned Card_channels = 4;  // channel numbers in the first class-byte form

// Both the record's address and a copy of its UUID must match. A record at the same address that
// now carries another TA's UUID therefore doesn't inherit the handles.
struct Owner {
  const ese_client_record *rec = nullptr;
  TEE_UUID uuid{};
  bool is(const ese_client_record *r) const {
    return r && r == rec && memcmp(&r->uuid, &uuid, sizeof(uuid)) == 0;
  }
};

struct Service {
  Owner owner;
  uint64_t reader = 0;  // the service's handle of the one reader
};
// Only a handle on the shared reader: whether the card is present and its ATR are kept once, in
// Manager.
struct Reader {
  Owner owner;
  uint64_t service = 0;
};
struct Session {
  Owner owner;
  uint64_t reader = 0;
};
// number is 0 for the basic channel and 1 to 3 for a logical one. aid is kept so that select_next
// can send it again; select_response stays empty until a SELECT by AID has succeeded.
struct Channel {
  Owner owner;
  uint64_t session = 0;
  int number = -1;  // at the card; -1 once a reset closed it
  Bytes aid;
  Bytes select_response;
};

struct Manager {
  std::mutex lock;  // guards every field below
  spi_device *dev = nullptr;
  bool ready = false;    // the reader exists
  bool present = false;  // the card answered its reset
  Bytes atr;
  Bytes answer;          // the link's answer buffer
  uint64_t key = 0;      // makes handles opaque
  uint64_t next = 1;
  // The closing loops erase entries while they walk these tables, which works because erasing from
  // a std::map leaves iterators to the other entries valid.
  std::map<uint64_t, Service> services;
  std::map<uint64_t, Reader> readers;
  std::map<uint64_t, Session> sessions;
  std::map<uint64_t, Channel> channels;
  // Call name to the answer and how many times it is still to be given.
  std::map<std::string, std::pair<int32_t, unsigned>> injected;
  uint8_t last_caller[16] = {};
};

// Made on first use and never destroyed, so the lock and the tables stay usable while static
// objects are torn down at exit.
Manager &mgr() {
  static auto *m = new Manager;
  return *m;
}

// A bijection of the 64-bit numbers: distinct counters give distinct
// handles that say nothing about the records behind them.
uint64_t mix(uint64_t x) {
  // Each step can be undone modulo 2^64: adding a constant, xoring with a right shift of itself,
  // multiplying by an odd number. Changing a multiplier to an even one would let two counters give
  // the same handle.
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Needs no look into the tables for duplicates, since the counter doesn't repeat and mix keeps its
// values distinct. Only one input mixes to 0, so the loop runs at most twice.
uint64_t new_handle(Manager &m) {
  for (;;) {
    uint64_t h = mix(m.next++ ^ m.key);
    if (h != 0) return h;
  }
}

Owner owner_of(const ese_client_record *r) {
  Owner o;
  o.rec = r;
  if (r) o.uuid = r->uuid;
  return o;
}

// Null both for an unknown handle and for one of another owner, so callers can't tell the two
// apart. The pointer leads into the map and is good until that entry is erased.
template <typename M>
typename M::mapped_type *owned(M &map, uint64_t h, const ese_client_record *rec) {
  auto it = map.find(h);
  return it != map.end() && it->second.owner.is(rec) ? &it->second : nullptr;
}

// The beginning of every call: the caller noted, an injected answer taken.
bool injected(Manager &m, const char *call, const ese_client_record *rec, int32_t *result) {
  // Noted before the injected answer is looked for, so se_inner_last_caller also sees calls that
  // an injection answers.
  if (rec) memcpy(m.last_caller, rec->uuid_net, sizeof(m.last_caller));
  auto it = m.injected.find(call);
  if (it == m.injected.end() || it->second.second == 0) return false;
  --it->second.second;
  *result = it->second.first;
  return true;
}

// A macro because m and guard have to live in the calling function: the lock is then held until
// that function returns, card traffic included. It expects a parameter named rec. The injected
// answer comes before the null check, so a test gets it for a null record too.
#define SE_ENTER(name)                                  \
  Manager &m = mgr();                                   \
  std::lock_guard guard(m.lock);                        \
  if (int32_t inj; injected(m, name, rec, &inj)) return inj; \
  if (!rec) return int32_t(SE_ERR_BAD_PARAMS)

// The codes have the top bit set and so come out negative: 0xFFFF0006 becomes -65530.
int32_t result(uint32_t code) { return int32_t(code); }

// One APDU over the link; SE_ERR_COMMUNICATION when the link failed.
uint32_t exchange(Manager &m, const Bytes &cmd, Bytes &rsp) {
  rsp.clear();
  if (!m.present) return SE_ERR_COMMUNICATION;
  // Room for the largest answer of 65536 bytes and its 2 status bytes.
  m.answer.resize(SE_MAX_APDU + 2);  // made once, kept
  size_t n = 0;
  int r = p73_t1_transceive(m.dev, cmd.data(), cmd.size(), m.answer.data(), m.answer.size(), &n);
  // An answer under 2 bytes has no status word. Refusing it here is what lets sw_of read the last
  // two bytes unchecked.
  if (r != P73_OK || n < 2) return SE_ERR_COMMUNICATION;
  rsp.assign(m.answer.begin(), m.answer.begin() + long(n));
  return SE_OK;
}

// Needs at least two bytes, as a successful exchange guarantees. An answer ending in 6A 82 gives
// 0x6A82.
uint16_t sw_of(const Bytes &rsp) { return uint16_t(rsp[rsp.size() - 2] << 8 | rsp.back()); }

// 9000 and the warnings 61xx, 62xx, 63xx count as success.
bool sw_success(uint16_t sw) { return sw == 0x9000 || (sw >> 8) == 0x61 || (sw >> 8) == 0x62 || (sw >> 8) == 0x63; }

// Valid for channels 0 to 3 only. A channel closed by a reset (-1) would come out as 3, another
// channel, so callers check for a negative number first.
uint8_t cla_for(int channel) { return uint8_t(channel & 0x03); }

// SELECT by name on a channel; the answer kept on success.
uint32_t select(Manager &m, int channel, const Bytes &aid, bool next, Bytes &answer) {
  // P1 04 selects by name, P2 00 takes the first match and 02 the next. A 5-byte AID on channel 2
  // goes out as 02 A4 04 00 05, the AID and 00, 11 bytes in all.
  Bytes cmd{cla_for(channel), Ins_select, 0x04, uint8_t(next ? 0x02 : 0x00), uint8_t(aid.size())};
  cmd.insert(cmd.end(), aid.begin(), aid.end());
  cmd.push_back(0x00);  // Le
  Bytes rsp;
  if (uint32_t r = exchange(m, cmd, rsp)) return r;
  uint16_t sw = sw_of(rsp);
  // 6A82 is the card's "not found". The stored answer is replaced only after this check, so a
  // failed SELECT leaves the earlier one in place.
  if (!sw_success(sw)) return sw == 0x6A82 ? SE_ERR_ITEM_NOT_FOUND : SE_ERR_GENERIC;
  answer = rsp;
  return SE_OK;
}

// Does nothing for the basic channel, which is not closed at the card, or for -1, which the reset
// has closed already. The card's answer is ignored: the caller drops its record either way.
void manage_close(Manager &m, int number) {
  if (number <= 0) return;
  Bytes rsp;
  exchange(m, {0x00, Ins_manage_channel, 0x80, uint8_t(number)}, rsp);
}

// The card is told first because the channel number is in the record that is then erased.
void close_channel(Manager &m, std::map<uint64_t, Channel>::iterator it) {
  manage_close(m, it->second.number);
  m.channels.erase(it);
}

void close_channels_of_session(Manager &m, uint64_t session) {
  for (auto it = m.channels.begin(); it != m.channels.end();) {
    // Steps on before the close, as erasing an entry invalidates the iterator that points at it.
    auto cur = it++;
    if (cur->second.session == session) close_channel(m, cur);
  }
}

// Channels go first, so none is left naming a session that no longer exists. The handle is taken
// by value because close_sessions_of_reader passes the key of the very entry erased here.
void close_session(Manager &m, uint64_t session) {
  close_channels_of_session(m, session);
  m.sessions.erase(session);
}

void close_sessions_of_reader(Manager &m, uint64_t reader) {
  for (auto it = m.sessions.begin(); it != m.sessions.end();) {
    auto cur = it++;
    if (cur->second.reader == reader) close_session(m, cur->first);
  }
}

// Copies `data` into an in/out length buffer.
int32_t copy_out(const void *data, size_t n, void *out, uint64_t *len) {
  if (!out || !len) return result(SE_ERR_BAD_PARAMS);
  // Too little room: nothing is copied and *len tells the size needed. With 2 bytes of room for
  // the 3-byte reader name, *len becomes 3.
  if (*len < n) {
    *len = n;
    return result(SE_ERR_SHORT_BUFFER);
  }
  memcpy(out, data, n);
  *len = n;
  return 0;
}

// Resets the card and keeps its ATR; false when it does not answer (the
// reader then has no secure element present).
bool reset_card(Manager &m) {
  uint8_t atr[64];
  size_t n = 0;
  // A null device counts as no card. When the reset fails, the ATR of the last good reset stays
  // stored while present turns false.
  m.present = m.dev && p73_t1_reset(m.dev, atr, sizeof(atr), &n) == P73_OK;
  if (m.present) m.atr.assign(atr, atr + n);
  return m.present;
}

// By the time a short buffer is reported the card has already run the command, and the answer
// isn't kept; calling again sends the command a second time.
int32_t transmit(Manager &m, const Bytes &cmd, uint8_t *rsp, uint64_t *rsp_len) {
  Bytes answer;
  if (uint32_t r = exchange(m, cmd, answer)) return result(r);
  return copy_out(answer.data(), answer.size(), rsp, rsp_len);
}

}  // namespace

extern "C" {

void *tee_se_manager_init(spi_device *dev) {
  Manager &m = mgr();
  std::lock_guard l(m.lock);
  m.dev = dev;
  std::random_device rd;
  // Two draws fill the upper and lower 32 bits. The key should not change while handles are in the
  // tables, since handles are distinct from each other only under one key.
  m.key = (uint64_t(rd()) << 32) ^ rd();
  return &m;
}

int p73_spi_readers_init(void *manager) {
  auto *m = static_cast<Manager *>(manager);
  if (!m) return int(SE_ERR_BAD_PARAMS);
  std::lock_guard l(m->lock);
  // Set before the reset and whatever its result, so services can be opened without a card and
  // report it absent. A later reader reset may still bring the card up.
  m->ready = true;
  return reset_card(*m) ? 0 : int(SE_ERR_COMMUNICATION);
}

int32_t syscall_se_service_open(ese_client_record *rec, uint64_t *service) {
  SE_ENTER("service_open");
  if (!service) return result(SE_ERR_BAD_PARAMS);
  if (!m.ready) return result(SE_ERR_BAD_STATE);
  // Each service gets its own handle for the shared reader; the caller learns it through
  // get_readers.
  uint64_t s = new_handle(m), r = new_handle(m);
  m.services[s] = Service{owner_of(rec), r};
  m.readers[r] = Reader{owner_of(rec), s};
  *service = s;
  return 0;
}

int32_t syscall_se_service_close(ese_client_record *rec, uint64_t service) {
  SE_ENTER("service_close");
  Service *s = owned(m.services, service, rec);
  if (!s) return result(SE_ERR_BAD_PARAMS);
  // Copied because s points into the record that is erased below.
  uint64_t reader = s->reader;
  close_sessions_of_reader(m, reader);
  m.readers.erase(reader);
  m.services.erase(service);
  return 0;
}

int32_t syscall_se_service_get_readers(ese_client_record *rec, uint64_t service, uint64_t *readers,
                                       uint32_t *n) {
  SE_ENTER("service_get_readers");
  Service *s = owned(m.services, service, rec);
  if (!s || !n) return result(SE_ERR_BAD_PARAMS);
  // There is exactly one reader per service, so a null array or a count of 0 is answered with the
  // count needed, 1.
  if (*n < 1 || !readers) {
    *n = 1;
    return result(SE_ERR_SHORT_BUFFER);
  }
  readers[0] = s->reader;
  *n = 1;
  return 0;
}

// Gives 7 with a card present and 6 without; only the lowest bit changes.
int32_t syscall_se_reader_get_prop(ese_client_record *rec, uint64_t reader, uint32_t *prop) {
  SE_ENTER("reader_get_prop");
  if (!owned(m.readers, reader, rec) || !prop) return result(SE_ERR_BAD_PARAMS);
  *prop = (m.present ? SE_PROP_PRESENT : 0) | SE_PROP_TEE_ONLY | SE_PROP_SELECT_RESPONSE;
  return 0;
}

int32_t syscall_se_reader_get_name(ese_client_record *rec, uint64_t reader, char *name, uint64_t *len) {
  SE_ENTER("reader_get_name");
  if (!owned(m.readers, reader, rec)) return result(SE_ERR_BAD_PARAMS);
  // Three bytes without a terminating zero, so the caller has to use the length.
  return copy_out(Reader_name, strlen(Reader_name), name, len);
}

int32_t syscall_se_reader_open_session(ese_client_record *rec, uint64_t reader, uint64_t *session) {
  SE_ENTER("reader_open_session");
  if (!owned(m.readers, reader, rec) || !session) return result(SE_ERR_BAD_PARAMS);
  if (!m.present) return result(SE_ERR_COMMUNICATION);
  uint64_t h = new_handle(m);
  m.sessions[h] = Session{owner_of(rec), reader};
  *session = h;
  return 0;
}

int32_t syscall_se_reader_close_sessions(ese_client_record *rec, uint64_t reader) {
  SE_ENTER("reader_close_sessions");
  if (!owned(m.readers, reader, rec)) return result(SE_ERR_BAD_PARAMS);
  close_sessions_of_reader(m, reader);
  return 0;
}

int32_t syscall_se_reader_jcop_reset(ese_client_record *rec, uint64_t reader) {
  SE_ENTER("reader_jcop_reset");
  if (!owned(m.readers, reader, rec)) return result(SE_ERR_BAD_PARAMS);
  // When the reset fails the channel numbers are left as they are, but present is now false and
  // exchange refuses their commands. After a good reset the channels of every caller lose their
  // number; sessions and services stay open.
  if (!reset_card(m)) return result(SE_ERR_COMMUNICATION);
  // The card closed every logical channel and deselected every applet.
  for (auto &[h, c] : m.channels) c.number = -1;
  return 0;
}

int32_t syscall_se_session_get_atr(ese_client_record *rec, uint64_t session, uint8_t *atr, uint64_t *len) {
  SE_ENTER("session_get_atr");
  if (!owned(m.sessions, session, rec)) return result(SE_ERR_BAD_PARAMS);
  return copy_out(m.atr.data(), m.atr.size(), atr, len);
}

// A null record is still answered with the negative error from SE_ENTER, so a caller should not
// take every non-zero value as closed.
int32_t syscall_se_session_is_closed(ese_client_record *rec, uint64_t session) {
  SE_ENTER("session_is_closed");
  return owned(m.sessions, session, rec) ? 0 : 1;
}

int32_t syscall_se_session_close(ese_client_record *rec, uint64_t session) {
  SE_ENTER("session_close");
  if (!owned(m.sessions, session, rec)) return result(SE_ERR_BAD_PARAMS);
  close_session(m, session);
  return 0;
}

int32_t syscall_se_session_close_channels(ese_client_record *rec, uint64_t session) {
  SE_ENTER("session_close_channels");
  if (!owned(m.sessions, session, rec)) return result(SE_ERR_BAD_PARAMS);
  close_channels_of_session(m, session);
  return 0;
}

int32_t syscall_se_session_open_channel(ese_client_record *rec, uint64_t session, uint64_t logical,
                                        const uint8_t *aid, uint64_t aid_len, uint64_t *channel) {
  SE_ENTER("session_open_channel");
  if (!owned(m.sessions, session, rec) || !channel || logical > 1 || aid_len > SE_MAX_AID ||
      (aid_len && !aid))
    return result(SE_ERR_BAD_PARAMS);
  if (!m.present) return result(SE_ERR_COMMUNICATION);
  // Built up locally and put in the table only once the card has done its part, so an early return
  // leaves no half-open channel behind.
  Channel c;
  c.owner = owner_of(rec);
  c.session = session;
  if (aid_len) c.aid.assign(aid, aid + aid_len);
  if (logical == 0) {
    // (1A) The basic channel, one holder at a time.
    for (auto &[h, other] : m.channels)
      if (other.number == 0) return result(SE_ERR_ACCESS_CONFLICT);
    c.number = 0;
  } else {
    // (1B) A logical channel from the card.
    Bytes rsp;
    // P1 and P2 of 0 ask the card to choose a free channel; the good answer is its number and
    // 9000, three bytes.
    if (uint32_t r = exchange(m, {0x00, Ins_manage_channel, 0x00, 0x00, 0x01}, rsp)) return result(r);
    // 0 is the basic channel and numbers from 4 up don't fit the two class-byte bits that cla_for
    // fills. If the card answers 05 90 00, channel 5 is closed again and the call fails, so the
    // card doesn't keep a channel nobody holds.
    if (sw_of(rsp) != 0x9000 || rsp.size() != 3 || rsp[0] == 0 || rsp[0] >= Card_channels) {
      if (rsp.size() == 3 && sw_of(rsp) == 0x9000) manage_close(m, rsp[0]);
      return result(SE_ERR_NOT_SUPPORTED);
    }
    c.number = rsp[0];
  }
  // (2) The applet, when an AID is given.
  if (aid_len) {
    // Without its applet the channel is given back to the card; for the basic channel the close
    // does nothing.
    if (uint32_t r = select(m, c.number, c.aid, false, c.select_response)) {
      manage_close(m, c.number);
      return result(r);
    }
  }
  uint64_t h = new_handle(m);
  m.channels[h] = std::move(c);
  *channel = h;
  return 0;
}

int32_t syscall_se_channel_close(ese_client_record *rec, uint64_t channel) {
  SE_ENTER("channel_close");
  if (!owned(m.channels, channel, rec)) return result(SE_ERR_BAD_PARAMS);
  close_channel(m, m.channels.find(channel));
  return 0;
}

int32_t syscall_se_channel_select_next(ese_client_record *rec, uint64_t channel) {
  SE_ENTER("channel_select_next");
  Channel *c = owned(m.channels, channel, rec);
  if (!c) return result(SE_ERR_BAD_PARAMS);
  // Has to come before select, which would otherwise address channel 3 for a number of -1.
  if (c->number < 0) return result(SE_ERR_BAD_STATE);
  return result(select(m, c->number, c->aid, true, c->select_response));
}

int32_t syscall_se_channel_get_select_resp(ese_client_record *rec, uint64_t channel, uint8_t *resp,
                                           uint64_t *len) {
  SE_ENTER("channel_get_select_resp");
  Channel *c = owned(m.channels, channel, rec);
  if (!c || !resp || !len) return result(SE_ERR_BAD_PARAMS);
  // Unlike copy_out, a small buffer is no error here: with 8 bytes of room for a 20-byte answer, 8
  // are written, *len becomes 20 and the call returns 0.
  size_t n = c->select_response.size() < *len ? c->select_response.size() : size_t(*len);
  memcpy(resp, c->select_response.data(), n);
  *len = c->select_response.size();
  return 0;
}

int32_t syscall_se_channel_get_current_channelid(ese_client_record *rec, uint64_t channel,
                                                 uint8_t *id, uint64_t *len) {
  SE_ENTER("channel_get_current_channelid");
  Channel *c = owned(m.channels, channel, rec);
  if (!c) return result(SE_ERR_BAD_PARAMS);
  if (c->number < 0) return result(SE_ERR_BAD_STATE);
  uint8_t n = uint8_t(c->number);
  return copy_out(&n, 1, id, len);
}

int32_t syscall_se_channel_transmit(ese_client_record *rec, uint64_t channel, const uint8_t *cmd,
                                    uint64_t len, uint8_t *rsp, uint64_t *rsp_len) {
  SE_ENTER("channel_transmit");
  Channel *c = owned(m.channels, channel, rec);
  // Four bytes are the shortest header (class, instruction, P1, P2). The output pointers are
  // checked before anything is sent, so a command doesn't run at the card with nowhere to put its
  // answer.
  if (!c || !cmd || len < 4 || len > SE_MAX_APDU || !rsp || !rsp_len) return result(SE_ERR_BAD_PARAMS);
  if (c->number < 0) return result(SE_ERR_BAD_STATE);
  // A channel opened or closed behind the manager's back would leave the table out of step with
  // the card.
  if (cmd[1] == Ins_manage_channel) return result(SE_ERR_BAD_PARAMS);
  // Copied because the class byte is changed and the caller's command is const. On channel 2,
  // class 80 goes out as 82, and C1 loses bit 6 and its old number and goes out as 82 too.
  Bytes apdu(cmd, cmd + len);
  // The channel's number in the class byte (first form: bits 0-1; bit 6,
  // the further form, cleared).
  apdu[0] = uint8_t((apdu[0] & 0xBC) | cla_for(c->number));
  return transmit(m, apdu, rsp, rsp_len);
}

int32_t syscall_se_direct_transmit(ese_client_record *rec, const uint8_t *cmd, uint64_t len, uint8_t *rsp,
                                   uint64_t *rsp_len) {
  SE_ENTER("direct_transmit");
  if (!cmd || len < 4 || len > SE_MAX_APDU || !rsp || !rsp_len) return result(SE_ERR_BAD_PARAMS);
  if (cmd[1] == Ins_manage_channel) return result(SE_ERR_BAD_PARAMS);
  // The command is sent unchanged, so its own class byte says which channel it addresses: 82 means
  // channel 2, 41 means 4 + 1 = 5. Channels opened here are numbered 3 at most, so the further
  // form is refused.
  int number = (cmd[0] & 0x40) ? 4 + (cmd[0] & 0x0F) : (cmd[0] & 0x03);
  bool mine = number == 0;
  // A channel closed by a reset has number -1 and can't match, as the decoded number is never
  // negative.
  for (auto &[h, c] : m.channels) mine |= c.number == number && c.owner.is(rec);
  if (!mine) return result(SE_ERR_BAD_PARAMS);
  return transmit(m, Bytes(cmd, cmd + len), rsp, rsp_len);
}

// Takes the name as SE_ENTER has it, without the syscall_se_ prefix. A second call for the same
// name replaces the first, and times of 0 switches the injection off.
void se_inner_inject(const char *call, int32_t res, unsigned times) {
  Manager &m = mgr();
  std::lock_guard l(m.lock);
  m.injected[call] = {res, times};
}

void se_inner_last_caller(uint8_t uuid_net[16]) {
  Manager &m = mgr();
  std::lock_guard l(m.lock);
  memcpy(uuid_net, m.last_caller, 16);
}

// Device, key, counter, ATR and the ready and present flags stay, so new services can be opened at
// once without another init, and new handles don't repeat forgotten ones.
void se_inner_forget_all(void) {
  Manager &m = mgr();
  std::lock_guard l(m.lock);
  m.services.clear();
  m.readers.clear();
  m.sessions.clear();
  m.channels.clear();
  m.injected.clear();
}

}  // extern "C"
