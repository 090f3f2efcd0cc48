// wYese: the "ese_client" protocol of one TA's gate (ese_client_protocol.h),
// served on the main thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ese_server.h"
#include "kern/caps.h"
#include "kern/mem.h"
#include "wy_log.h"

namespace Ese {

namespace {

using kern::Ipc_stream;
using kern::Msg_tag;
namespace P = Ese_proto;

using ulong = unsigned long;

// The reply's stream: the inner result first.
Msg_tag result(Ipc_stream &ios, int32_t r, int64_t label) {
  // The reply overwrites the message registers that held the request, so a caller must have read
  // its arguments before it gets here.
  ios.reset_out();
  ios.put<int32_t>(r);
  return ios.tag(label);
}

// The refusal shows twice: Err_bad_params as the inner result in the data, and Nosys as the label,
// so a caller that looks at either one sees the failure.
Msg_tag refused(Ipc_stream &ios) { return result(ios, int32_t(P::Err_bad_params), kern::Err::Nosys); }

// (1), (2): the request label and the opcode, as every gate checks them.
bool request_ok(Msg_tag tag, Ipc_stream &ios, uint64_t *op, Msg_tag *reply) {
  // A request with a non-zero label is answered by label alone. *op stays unset on this path, so
  // the caller has to return *reply as soon as it sees false.
  if (tag.label != 0) {
    *reply = Msg_tag(kern::Err::Badproto);
    return false;
  }
  *op = ios.get<uint64_t>();
  // This bound is what lets the switch in serve() end in a default case: an opcode at or above
  // Ese_client_ops does not get that far.
  if (*op >= Ese_client_ops) {
    *reply = Msg_tag(kern::Err::Nosys);
    return false;
  }
  return true;
}

// A bounded byte output: u64 length, then the bytes (name, ATR, channel
// id), at most the room the caller gave.
Msg_tag bytes_out(Ipc_stream &ios, int32_t r, const void *buf, uint64_t len, uint64_t room) {
  // A failed call answers with the result alone, without a length. On success the length sent is
  // the smaller of len and room: if the inner call reports 40 for a room of 16, 16 bytes go out
  // and the buffer is not read past the room.
  ios.reset_out();
  ios.put<int32_t>(r);
  if (r != 0) return ios.tag(kern::Err::Nosys);
  uint64_t n = len < room ? len : room;
  ios.put_string(static_cast<const char *>(buf), size_t(n));
  return ios.tag(0);
}

uint64_t at_most(uint64_t v, uint64_t max) { return v < max ? v : max; }

// The result and one value after it; on failure the result alone with
// `fail_label`.
template <typename T>
Msg_tag value_reply(Ipc_stream &ios, int32_t r, T value, int64_t fail_label) {
  // fail_label is the caller's choice: Nosys for some operations, the inner result itself for the
  // two open calls that pass r.
  if (r != 0) return result(ios, r, fail_label);
  // result() is used here for resetting the stream and writing r; its tag is dropped, and the one
  // returned is made after the value has been added.
  result(ios, r, 0);
  ios.put<T>(value);
  return ios.tag(0);
}

// The error line of a failed inner call, with the log library's prefix.
void fail_line(int line, const char *format, int32_t r) {
  // The format must hold exactly one unsigned conversion, for r. Text beyond 159 characters is cut
  // by snprintf. The line number is passed in so that the log names the failing call and not this
  // helper.
  char text[160];
  snprintf(text, sizeof(text), format, unsigned(r));
  wy_pf_log_msg(WY_LOG_ERROR, "[%s:%d/%s]<err>%s%s", wy_log_base_name(__FILE__), line, "serve", "", text);
}

// The operations of one u64 handle that answer the inner result alone:
// ops 6, 7, 9 and 10 always with label 0 and an info line, the others -38
// and an error line on failure.
struct Result_op {
  Ese_client_op op;
  const char *name;
  int32_t (*inner)(ese_client_record *, uint64_t);
  // When set, a non-zero inner result is delivered as data under label 0, so the caller must look
  // at the result and not at the label to learn the outcome.
  bool always_label0;
  // A format with one %#x for the result, used for the info line or the error line depending on
  // always_label0.
  const char *line;
};
// An operation belongs here if its request is one u64 handle and its reply one result. A new row
// is picked up by serve() without a new case.
constexpr Result_op Result_ops[] = {
    {SEReaderCloseSessions, "SEReaderCloseSessions", syscall_se_reader_close_sessions, true,
     "syscall_se_reader_close_session ret = %#x.\n"},
    {SEReaderJcopReset, "SEReaderJcopReset", syscall_se_reader_jcop_reset, true,
     "syscall_se_reader_jcop_reset ret = %#x.\n"},
    {SESessionIsClosed, "SESessionIsClosed", syscall_se_session_is_closed, true,
     "syscall_se_session_is_closed ret = %#x.\n"},
    {SESessionClose, "SESessionClose", syscall_se_session_close, true, "syscall_se_session_closed ret = %#x.\n"},
    {SESessionCloseChannels, "SESessionCloseChannels", syscall_se_session_close_channels, false,
     "syscall_se_session_close_channels fail!ret = %#x.\n"},
    {SEChannelClose, "SEChannelClose", syscall_se_channel_close, false, "syscall_se_channel_close fail!ret = %#x.\n"},
    {SEChannelSelectNext, "SEChannelSelectNext", syscall_se_channel_select_next, false,
     "syscall_se_channel_select_next fail!ret = %#x.\n"},
};

// Adapts the char buffer of the name call to the uint8_t signature that Bytes_op::inner requires.
int32_t reader_name(ese_client_record *r, uint64_t reader, uint8_t *buf, uint64_t *len) {
  return syscall_se_reader_get_name(r, reader, reinterpret_cast<char *>(buf), len);
}

// The operations of a handle and a room that answer u64 length and bytes.
struct Bytes_op {
  Ese_client_op op;
  const char *name;
  // The last argument works both ways: the room in bytes on entry, the length produced on return.
  int32_t (*inner)(ese_client_record *, uint64_t, uint8_t *, uint64_t *);
  const char *line;
};
constexpr Bytes_op Bytes_ops[] = {
    {SEReaderGetName, "SEReaderGetName", reader_name, "syscall_se_reader_get_name fail!ret = %#x.\n"},
    {SESessionGetATR, "SESessionGetATR", syscall_se_session_get_atr, "syscall_se_session_get_atr fail!ret = %#x.\n"},
    {SEChannelGetCurretChanelId, "SEChannelGetCurretChanelId", syscall_se_channel_get_current_channelid,
     "syscall_se_channel_get_channel_id fail!ret = %#x.\n"},
};

// Returns a pointer into the table itself, which stays valid for the whole run, or null when the
// opcode has no row and the switch in serve() has to handle it.
template <typename T, size_t N>
const T *find_op(const T (&ops)[N], uint64_t op) {
  for (const T &o : ops)
    if (o.op == op) return &o;
  return nullptr;
}
const Result_op *result_op(uint64_t op) { return find_op(Result_ops, op); }
const Bytes_op *bytes_op(uint64_t op) { return find_op(Bytes_ops, op); }

}  // namespace

// The integer fields go out most significant byte first whatever the machine's byte order: timeLow
// 0x12345678 becomes 12 34 56 78. The last eight bytes are already a byte array and are copied as
// they are. rec->uuid is not changed, so uuid_net can be rebuilt from it at any time.
void write_net_uuid(ese_client_record *rec) {
  const TEE_UUID &u = rec->uuid;
  uint8_t *n = rec->uuid_net;
  n[0] = uint8_t(u.timeLow >> 24);
  n[1] = uint8_t(u.timeLow >> 16);
  n[2] = uint8_t(u.timeLow >> 8);
  n[3] = uint8_t(u.timeLow);
  n[4] = uint8_t(u.timeMid >> 8);
  n[5] = uint8_t(u.timeMid);
  n[6] = uint8_t(u.timeHiAndVersion >> 8);
  n[7] = uint8_t(u.timeHiAndVersion);
  memcpy(n + 8, u.clockSeqAndNode, 8);
}

Msg_tag answer_unknown_caller(Msg_tag tag, Ipc_stream &ios) {
  uint64_t op;
  Msg_tag reply;
  // The label and opcode are checked before the caller's absence is reported, so an unknown opcode
  // gets Nosys here just as it would from a registered TA's gate.
  if (!request_ok(tag, ios, &op, &reply)) return reply;
  // No record: not found. Label 0 without data would read as success.
  return Msg_tag(kern::Err::Noent);
}

Msg_tag ese_server::dispatch(uint64_t, Msg_tag tag, Ipc_stream &ios) {
  wy_pf_log_msg(WY_LOG_DEBUG, "protocol t=%d,sizeof(t)=%d\n", int(tag.label), int(sizeof(tag.label)));
  uint64_t op;
  Msg_tag reply;
  // This consumes the opcode, so the stream that serve() receives stands at the first argument.
  if (!request_ok(tag, ios, &op, &reply)) return reply;
  wy_pf_log_msg(WY_LOG_DEBUG, "dispatch obj = %p ,opcode = %d  \n", static_cast<void *>(this), int(op));
  return serve(op, ios);
}

// Each operation reads all its arguments before it writes the reply: both
// live in the same message registers.
Msg_tag ese_server::serve(uint64_t op, Ipc_stream &ios) {
  // The two tables are tried first; the switch below is left with the operations whose arguments
  // or replies have a shape of their own.
  if (const Result_op *o = result_op(op)) {
    uint64_t handle = ios.get<uint64_t>();
    wy_pf_log_msg(WY_LOG_INFO, "enter %s\n", o->name);
    int32_t r = o->inner(rec, handle);
    if (o->always_label0) {
      wy_pf_log_msg(WY_LOG_INFO, o->line, unsigned(r));
      return result(ios, r, 0);
    }
    if (r != 0) fail_line(__LINE__, o->line, r);
    return result(ios, r, r != 0 ? kern::Err::Nosys : 0);
  }
  if (const Bytes_op *o = bytes_op(op)) {
    uint64_t handle = ios.get<uint64_t>();
    // The caller's room is cut to the size of the stack buffer below before the inner call learns
    // of it, so a huge value cannot make that call write past buf.
    uint64_t room = at_most(ios.get<uint64_t>(), P::Max_bytes_out);
    wy_pf_log_msg(WY_LOG_INFO, "enter %s\n", o->name);
    uint8_t buf[P::Max_bytes_out];
    uint64_t len = room;
    int32_t r = o->inner(rec, handle, buf, &len);
    if (r != 0) fail_line(__LINE__, o->line, r);
    return bytes_out(ios, r, buf, len, room);
  }
  switch (op) {
    case SEServiceOpen: {
      wy_pf_log_msg(WY_LOG_INFO, "enter SEServiceOpen\n");
      // SEServiceClose cleared the UUID the inner manager reads.
      write_net_uuid(rec);
      uint64_t service = 0;
      int32_t r = syscall_se_service_open(rec, &service);
      // Unlike the other operations here, a failed open is logged at debug level, so it does not
      // show at the error threshold.
      if (r != 0) wy_pf_log_msg(WY_LOG_DEBUG, "syscall_se_service_open fail! ret = %#x\n", unsigned(r));
      return value_reply(ios, r, service, kern::Err::Nosys);
    }
    case SEServiceClose: {
      uint64_t service = ios.get<uint64_t>();
      wy_pf_log_msg(WY_LOG_INFO, "enter SEServiceClose\n");
      int32_t r = syscall_se_service_close(rec, service);
      // The UUID is cleared even if the close failed. Until the next SEServiceOpen writes it
      // again, the inner manager finds zeros there.
      memset(rec->uuid_net, 0, sizeof(rec->uuid_net));
      if (r != 0) fail_line(__LINE__, "syscall_se_service_close fail!ret = %#x.\n", r);
      return result(ios, r, r != 0 ? kern::Err::Nosys : 0);
    }
    case SEServiceGetReaders: {
      uint64_t service = ios.get<uint64_t>();
      uint32_t room = at_most(ios.get<uint32_t>(), P::Max_readers);
      wy_pf_log_msg(WY_LOG_INFO, "enter SEServiceGetReaders\n");
      // Zeroed so that an entry the inner call counts but does not fill goes out as 0 and not as
      // old stack contents.
      uint64_t readers[P::Max_readers] = {};
      uint32_t n = room;
      int32_t r = syscall_se_service_get_readers(rec, service, readers, &n);
      if (r != 0) {
        fail_line(__LINE__, "syscall_se_service_get_readers fail!ret = %#x\n", r);
        return result(ios, r, kern::Err::Nosys);
      }
      result(ios, r, 0);
      ios.put<uint32_t>(n);
      // Both bounds are needed: n is what the inner manager reported, while room, at most
      // Max_readers, is what keeps the index inside the array.
      for (uint32_t i = 0; i < n && i < room; ++i) ios.put<uint64_t>(readers[i]);
      return ios.tag(0);
    }
    case SEReaderGetProperties: {
      uint64_t reader = ios.get<uint64_t>();
      wy_pf_log_msg(WY_LOG_INFO, "enter SEReaderGetProperties\n");
      uint32_t prop = 0;
      int32_t r = syscall_se_reader_get_prop(rec, reader, &prop);
      if (r != 0) fail_line(__LINE__, "syscall_se_reader_get_prop fail!ret = %#x.\n", r);
      return value_reply(ios, r, prop, kern::Err::Nosys);
    }
    case SEReaderOpenSession: {
      uint64_t reader = ios.get<uint64_t>();
      wy_pf_log_msg(WY_LOG_INFO, "enter SEReaderOpenSession\n");
      uint64_t session = 0;
      int32_t r = syscall_se_reader_open_session(rec, reader, &session);
      if (r != 0) fail_line(__LINE__, "syscall_se_reader_open_session fail!ret = %#x.\n", r);
      // On failure the inner code is the label as well as the result, where most operations put
      // Nosys; the same holds for SESessionOpenChannel.
      return value_reply(ios, r, session, r);
    }
    case SESessionOpenChannel: {
      uint64_t session = ios.get<uint64_t>();
      uint64_t logical = ios.get<uint64_t>();
      uint64_t aid_len = ios.get<uint64_t>();
      wy_pf_log_msg(WY_LOG_INFO, "enter SESessionOpenChannel\n");
      // The AID must lie inside the message and be one.
      if (aid_len > P::Max_aid || (aid_len && !ios.has(size_t(aid_len), 1))) return refused(ios);
      uint8_t aid[P::Max_aid];
      // The check above keeps aid_len within the array. With a length of 0 nothing is copied, and
      // the inner call is given a null AID instead of a pointer to uninitialised bytes.
      ios.get_record(aid, size_t(aid_len));
      uint64_t channel = 0;
      int32_t r = syscall_se_session_open_channel(rec, session, logical, aid_len ? aid : nullptr, aid_len, &channel);
      if (r != 0) fail_line(__LINE__, "syscall_se_session_open_channel fail!ret = %#x.\n", r);
      return value_reply(ios, r, channel, r);
    }
    case SEChannelGetSelectResponse:
      return select_response(ios);
    case SEChannelTransmit:
    case SEDirectTransmit:
      return transmit(op, ios);
    case SEChannelGetResponseLength:
      wy_pf_log_msg(WY_LOG_INFO, "enter SEChannelGetResponseLength\n");
      return Msg_tag(0);
    case __OPTT_SE_DATASPACE_OPEN:
      return dataspace_open(ios);
    // Everything without a row or a case ends up here, so an opcode added to the protocol must get
    // one of them or it would be treated as a close.
    default:  // __OPTT_SE_DATESPACE_CLOSE
      return dataspace_close(ios);
  }
}

// Operations 17 and 19: the command from the transfer dataspace into a
// buffer of its length, the response from a buffer of its room back into
// the dataspace. Bounds, and the dataspace's owner, are checked before
// anything is sized or sent.
Msg_tag ese_server::transmit(uint64_t op, Ipc_stream &ios) {
  // The two requests differ by a leading channel handle: operation 17 carries channel, command
  // length, dataspace id and room, operation 19 the last three. The reads must keep this order.
  bool channel_op = op == SEChannelTransmit;
  uint64_t channel = channel_op ? ios.get<uint64_t>() : 0;
  uint64_t cmd_len = ios.get<uint64_t>();
  uint64_t ds_id = ios.get<uint64_t>();
  uint64_t room = ios.get<uint64_t>();
  if (channel_op)
    wy_pf_log_msg(WY_LOG_INFO, "enter SEChannelTransmit ch_hdl=%lx,cmd_len=%lx,resp_len=%lx \n",
                  ulong(channel), ulong(cmd_len), ulong(room));
  else
    wy_pf_log_msg(WY_LOG_INFO, "enter SEDirectTransmit\n");
  // A command that is too long is refused, since sending part of it would be a different command.
  // Too large a room is merely cut, because that just limits how much can come back.
  if (cmd_len > P::Max_apdu) return refused(ios);
  room = at_most(room, P::Max_apdu);
  uint8_t *ds = nullptr;
  {
    std::lock_guard l(g_client_lock);
    if (ese_dataspace_record *d = find_ds_locked(ds_id, rec)) ds = static_cast<uint8_t *>(d->addr);
  }
  // ds is used from here on without the lock. It stays mapped because closing a dataspace runs on
  // this same thread, and an unregistration that finds the TA busy leaves the teardown to the end
  // of the request.
  if (!ds) return refused(ios);
  // malloc(0) may return null, which would be taken for a lack of memory; asking for at least one
  // byte keeps an empty command apart from that.
  auto *cmd = static_cast<uint8_t *>(malloc(cmd_len ? cmd_len : 1));
  if (!cmd) {
    WY_LOG_ERR("Not enough memory1\n");
    return result(ios, int32_t(P::Err_no_memory), kern::Err::Nosys);
  }
  // The TA holds the dataspace's capability too and can write to it at any moment. The copy gives
  // the inner manager bytes that do not change during the exchange.
  memcpy(cmd, ds, cmd_len);
  auto *rsp = static_cast<uint8_t *>(malloc(room ? room : 1));
  if (!rsp) {
    WY_LOG_ERR("Not enough memory2\n");
    free(cmd);
    return result(ios, int32_t(P::Err_no_memory), kern::Err::Nosys);
  }
  uint64_t len = room;
  int32_t r = channel_op ? syscall_se_channel_transmit(rec, channel, cmd, cmd_len, rsp, &len)
                         : syscall_se_direct_transmit(rec, cmd, cmd_len, rsp, &len);
  // The length reported by the inner call is limited again, so the copy below does not read past
  // rsp.
  len = at_most(len, room);
  // The response replaces the command from the start of the dataspace. After a failure the
  // dataspace is left as it was; the reply itself carries the length but not the bytes.
  if (r == 0) memcpy(ds, rsp, len);
  free(cmd);
  free(rsp);
  if (r != 0) {
    if (channel_op) WY_LOG_ERR("syscall_se_channel_transmit fail!ret = %#x\n", unsigned(r));
    else WY_LOG_ERR("syscall_se_direct_transmit fail! ret =%#x\n", unsigned(r));
    return result(ios, r, kern::Err::Nosys);
  }
  result(ios, r, 0);
  ios.put<uint64_t>(len);
  return ios.tag(0);
}

// Operation 15: this TA's own page, cleared, filled by the inner manager
// and mapped read-only at the TA's receive window.
Msg_tag ese_server::select_response(Ipc_stream &ios) {
  uint64_t channel = ios.get<uint64_t>();
  uint64_t len = at_most(ios.get<uint64_t>(), P::Max_select_response);
  uint64_t window = ios.get<uint64_t>();
  // The page is made once and kept for later requests. page_ is set after all three steps have
  // succeeded, so a failed attempt leaves it null and the next request tries again.
  if (!page_) {
    kern::Cap_idx ds = kern::cap_alloc();
    void *p = nullptr;
    if (kern::cap_is_invalid(ds) || kern::ds_alloc(ds, P::Page_size) < 0 ||
        kern::rm_attach(&p, P::Page_size, kern::Rm_flags::RW | kern::Rm_flags::Search, ds) < 0) {
      if (!kern::cap_is_invalid(ds)) kern::cap_free(ds);
      WY_LOG_ERR("Not enough memory1\n");
      return result(ios, int32_t(P::Err_no_memory), kern::Err::Nosys);
    }
    page_ds_ = ds;
    page_ = static_cast<uint8_t *>(p);
  }
  // The whole page is cleared because the whole page is mapped to the TA. If a 200-byte response
  // were followed by one of 20, bytes 20 to 199 would otherwise still show the earlier one.
  memset(page_, 0, P::Page_size);
  wy_pf_log_msg(WY_LOG_INFO, "enter SEChannelGetSelectResponse,ch_hdl=%lx, resp_len=%lx\n", ulong(channel),
                ulong(len));
  int32_t r = syscall_se_channel_get_select_resp(rec, channel, page_, &len);
  if (r != 0) {
    WY_LOG_ERR("syscall_se_channel_get_select_resp fail!ret = %#x.\n", unsigned(r));
    return result(ios, r, kern::Err::Nosys);
  }
  result(ios, r, 0);
  ios.put<uint64_t>(len);
  // The response travels by this mapping, with the message giving its length. The server writes
  // through its own read-write mapping, while the TA receives read rights.
  ios.put_mem(window, kern::Fpage::mem(reinterpret_cast<uint64_t>(page_), P::Page_order, kern::Mem_rights::R));
  return ios.tag(0);
}

// Operation 20: a 64 KiB dataspace of this TA's, at most
// Max_ds_per_client at a time.
Msg_tag ese_server::dataspace_open(Ipc_stream &ios) {
  wy_pf_log_msg(WY_LOG_INFO, "enter __OPTT_SE_DATASPACE_OPEN\n");
  // Takes the half-built record, or null if there is none yet. The record must not be in the list
  // at this point, as free_ds() expects.
  auto fail = [&](ese_dataspace_record *d) {
    if (d) free_ds(d);
    WY_LOG_ERR("create dataspace failed !! ret = %#x.\n", 0u);
    // Label 0 without data would read as success.
    return Msg_tag(kern::Err::Nomem);
  };
  {
    std::lock_guard l(g_client_lock);
    // The count and the later insertion take the lock separately. The limit still holds because
    // dataspaces are added on the main thread alone, so the count cannot grow in between.
    if (count_ds_locked(rec) >= P::Max_ds_per_client) return fail(nullptr);
  }
  auto *d = new (std::nothrow) ese_dataspace_record{};
  if (!d) return fail(nullptr);
  d->cap = kern::cap_alloc();
  if (kern::cap_is_invalid(d->cap) || kern::ds_alloc(d->cap, P::Ds_size) < 0) return fail(d);
  if (kern::rm_attach(&d->addr, P::Ds_size, kern::Rm_flags::RW | kern::Rm_flags::Search, d->cap) < 0) {
    // Leaves the record without a mapping address before it is handed to free_ds().
    d->addr = nullptr;
    return fail(d);
  }
  d->size = uint32_t(P::Ds_size);
  // The id and the owner are filled in before the insertion, since find_ds_locked() matches on
  // both as soon as the record is in the list.
  d->ds_id = new_ds_id();
  d->owner = rec;
  {
    std::lock_guard l(g_client_lock);
    insert_ds_locked(d);
  }
  wy_pf_log_msg(WY_LOG_INFO, "__OPTT_SE_DATASPACE_OPEN finish !!\n");
  ios.reset_out();
  ios.put<uint64_t>(d->ds_id);
  // The TA gets the capability with write rights because it places its commands in the dataspace
  // and reads the responses from it; later requests name it by the id sent just before.
  ios.put_cap(d->cap, kern::Rights::RWS, kern::Rights::Obj_all);
  return ios.tag(0);
}

// Operation 21: only a dataspace of this TA's; another id changes nothing.
Msg_tag ese_server::dataspace_close(Ipc_stream &ios) {
  uint64_t ds_id = ios.get<uint64_t>();
  wy_pf_log_msg(WY_LOG_INFO, "enter __OPTT_SE_DATESPACE_CLOSE\n");
  ese_dataspace_record *d;
  {
    std::lock_guard l(g_client_lock);
    // Lookup and unlinking share one hold of the lock, so no other thread can find the record once
    // it is due to be freed; the release itself then needs no lock.
    d = find_ds_locked(ds_id, rec);
    if (d) unlink_ds_locked(d);
  }
  if (d) {
    free_ds(d);
    wy_pf_log_msg(WY_LOG_INFO, "__OPTT_SE_DATESPACE_CLOSE finish !!\n");
  }
  // The reply is the same whether or not a dataspace was closed, so closing an id twice is
  // harmless and the caller cannot tell the difference.
  return Msg_tag(0);
}

}  // namespace Ese
