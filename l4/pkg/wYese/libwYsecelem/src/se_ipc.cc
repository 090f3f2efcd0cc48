// libsecelem: the operations of the "ese_client" protocol, one IPC call
// each (utee_se.h).
#include "se_ipc.h"

#include <cstring>
#include <mutex>

#include "ese_client_protocol.h"
#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "kern/stream.h"
#include "utee_se.h"
#include "wy_log.h"

namespace Secelem {

namespace {

using kern::Ipc_stream;
using kern::Msg_tag;
namespace P = Ese_proto;

constexpr uint32_t Fail = 0xFFFFFFFFu;
constexpr uint32_t Bad_params = P::Err_bad_params;
constexpr uint32_t Ds_open_failed = uint32_t(-3);
constexpr uint32_t Ds_attach_failed = uint32_t(-4);

std::mutex g_ds_lock;  // guards g_ds: a TA's threads may transmit at once
Se_ds_record *g_ds = nullptr;

uint64_t at_most(uint64_t v, uint64_t max) { return v < max ? v : max; }

// The message begins with its opcode.
Ipc_stream &begin(Ipc_stream &out, uint64_t op) {
  out.reset_out();
  out.put<uint64_t>(op);
  return out;
}

// Sends what `out` holds and reads the result word into *r; false (and *r
// Fail) when the call could not be made. Nothing may log between the
// message's first write and the last read of the reply: a log line may use
// the message registers.
bool call(Ipc_stream &out, Ipc_stream &in, uint32_t *r, Msg_tag *tag = nullptr) {
  Msg_tag reply;
  int s = send_msg_2_server(out.tag(0), &reply);
  if (tag) *tag = reply;
  if (s != 0) {
    WY_LOG_ERR("send_msg_2_server error!!!ret = %#x\n", unsigned(s));
    *r = Fail;
    return false;
  }
  in.reset_in(reply.words);
  *r = uint32_t(in.get<int32_t>());
  return true;
}

// An operation whose reply is the result alone.
uint32_t simple(uint64_t op, uint64_t arg) {
  Ipc_stream out, in;
  begin(out, op).put<uint64_t>(arg);
  uint32_t r;
  call(out, in, &r);
  return r;
}

// An operation that answers one u64 (a handle) after the result.
uint32_t handle_out(Ipc_stream &out, uint64_t *h) {
  Ipc_stream in;
  uint32_t r;
  if (call(out, in, &r) && r == 0) *h = in.get<uint64_t>();
  return r;
}

// An operation that answers u64 length and bytes: at most the caller's
// length and what the reply carries.
uint32_t bytes_out(uint64_t op, uint64_t arg, void *buf, uint64_t *len) {
  if (!buf || !len) return Bad_params;
  Ipc_stream out, in;
  begin(out, op).put<uint64_t>(arg).put<uint64_t>(*len);
  uint32_t r;
  if (!call(out, in, &r) || r != 0) return r;
  uint64_t n = in.get<uint64_t>();
  size_t carried = in.in_bytes() > in.read_pos() ? in.in_bytes() - in.read_pos() : 0;
  n = at_most(at_most(n, *len), carried);
  memcpy(buf, reinterpret_cast<const uint8_t *>(kern::utcb()->mr) + in.read_pos(), size_t(n));
  *len = n;
  return 0;
}

// The receive buffers of one call, given back when it ends.
class Rcv_saved {
 public:
  Rcv_saved() : saved_(kern::utcb()->rcv) { kern::utcb()->rcv = kern::Rcv_bufs{}; }
  ~Rcv_saved() { kern::utcb()->rcv = saved_; }
  Rcv_saved(const Rcv_saved &) = delete;
  Rcv_saved &operator=(const Rcv_saved &) = delete;

 private:
  kern::Rcv_bufs saved_;
};

uint32_t transmit(uint64_t op, uint64_t channel, const uint8_t *cmd, uint64_t cmd_len, uint8_t *rsp,
                  uint64_t *rsp_len) {
  // (1)
  if (!cmd || !rsp || !rsp_len || cmd_len > P::Max_apdu) {
    WY_LOG_ERR("bad params!\n");
    return Bad_params;
  }
  uint64_t room = at_most(*rsp_len, P::Max_apdu);
  // (2)
  uint64_t id = 0;
  if (uint32_t r = se_ds_open(&id)) return r;
  // (3)
  auto *ds = static_cast<uint8_t *>(ds_address(id));
  memcpy(ds, cmd, size_t(cmd_len));
  Ipc_stream out, in;
  begin(out, op);
  if (op == SEChannelTransmit) out.put<uint64_t>(channel);
  out.put<uint64_t>(cmd_len).put<uint64_t>(id).put<uint64_t>(room);
  uint32_t r;
  if (call(out, in, &r) && r == 0) {
    // (4)
    uint64_t n = at_most(in.get<uint64_t>(), room);
    memcpy(rsp, ds, size_t(n));
    *rsp_len = n;
  }
  // (5) In every case after (2).
  se_ds_close(id);
  return r;
}

}  // namespace

int send_msg_2_server(Msg_tag msg, Msg_tag *reply) {
  // Looked up at every call: the TA's table may change (a test's does).
  static kern::Cap_idx server = kern::Cap_invalid;
  server = kern::get_cap("ese_client");
  if (kern::cap_is_invalid(server) || !kern::cap_valid(server)) {
    WY_LOG_ERR("Cannot get ese server cap.\n");
    return -1;
  }
  Msg_tag t = kern::ipc_call(server, msg);
  // A negative label with a result word is the server's answer; a label
  // without one (or a positive one) is no answer to read.
  if (t.has_error() || t.label > 0 || (t.label < 0 && t.words == 0)) {
    WY_LOG_ERR("Failed to send message to ese server.\n");
    return -1;
  }
  *reply = t;
  return 0;
}

void *ds_address(uint64_t id) {
  std::lock_guard l(g_ds_lock);
  for (Se_ds_record *d = g_ds; d; d = d->next)
    if (d->id == id) return d->addr;
  return nullptr;
}

}  // namespace Secelem

using namespace Secelem;

extern "C" {

uint32_t utee_se_service_open(uint64_t *service) {
  if (!service) return Bad_params;
  Ipc_stream out;
  begin(out, SEServiceOpen);
  uint32_t r = handle_out(out, service);
  wy_pf_log_msg(WY_LOG_DEBUG, "service_open:ret=%d,service_handle=0x%lx\n", int(r),
                static_cast<unsigned long>(r == 0 ? *service : 0));
  return r;
}

uint32_t utee_se_service_close(uint64_t service) { return simple(SEServiceClose, service); }

uint32_t utee_se_service_get_readers(uint64_t service, uint64_t *readers, uint32_t *count) {
  if (!readers || !count) return Bad_params;
  Ipc_stream out, in;
  begin(out, SEServiceGetReaders).put<uint64_t>(service).put<uint32_t>(*count);
  uint32_t r;
  if (!call(out, in, &r) || r != 0) return r;
  uint32_t n = in.get<uint32_t>();
  uint32_t take = n < *count ? n : *count;
  for (uint32_t i = 0; i < take; ++i) readers[i] = in.get<uint64_t>();
  *count = take;
  return 0;
}

uint32_t utee_se_reader_get_prop(uint64_t reader, uint32_t *bits) {
  if (!bits) return Bad_params;
  Ipc_stream out, in;
  begin(out, SEReaderGetProperties).put<uint64_t>(reader);
  uint32_t r;
  if (call(out, in, &r) && r == 0) *bits = in.get<uint32_t>();
  return r;
}

uint32_t utee_se_reader_get_name(uint64_t reader, char *name, uint64_t *len) {
  return bytes_out(SEReaderGetName, reader, name, len);
}

uint32_t utee_se_reader_open_session(uint64_t reader, uint64_t *session) {
  if (!session) return Bad_params;
  Ipc_stream out;
  begin(out, SEReaderOpenSession).put<uint64_t>(reader);
  return handle_out(out, session);
}

uint32_t utee_se_reader_close_sessions(uint64_t reader) { return simple(SEReaderCloseSessions, reader); }
uint32_t utee_se_reader_jcop_reset(uint64_t reader) { return simple(SEReaderJcopReset, reader); }

uint32_t utee_se_session_get_atr(uint64_t session, uint8_t *atr, uint64_t *len) {
  return bytes_out(SESessionGetATR, session, atr, len);
}

uint32_t utee_se_session_is_closed(uint64_t session) { return simple(SESessionIsClosed, session); }
uint32_t utee_se_session_close(uint64_t session) { return simple(SESessionClose, session); }
uint32_t utee_se_session_close_channels(uint64_t session) { return simple(SESessionCloseChannels, session); }

uint32_t utee_se_session_open_channel(uint64_t session, uint64_t logical, const uint8_t *aid,
                                      uint64_t aid_len, uint64_t *channel) {
  if (!channel || (aid_len && !aid)) return Bad_params;
  Ipc_stream out;
  begin(out, SESessionOpenChannel).put<uint64_t>(session).put<uint64_t>(logical);
  // u64 length and the bytes; an AID that does not fit the message is left
  // out (the server then refuses the length).
  out.put_string(reinterpret_cast<const char *>(aid), size_t(aid_len));
  return handle_out(out, channel);
}

uint32_t utee_se_channel_close(uint64_t channel) { return simple(SEChannelClose, channel); }
uint32_t utee_se_channel_select_next(uint64_t channel) { return simple(SEChannelSelectNext, channel); }

uint32_t utee_se_channel_get_select_resp(uint64_t channel, uint8_t *resp, uint64_t *len) {
  if (!resp || !len) return Bad_params;
  // (1) A page of our address space for the server's page.
  void *area = nullptr;
  long e = kern::rm_reserve_area(&area, P::Page_size, kern::Rm_flags::Search, P::Page_order);
  if (e < 0) {
    WY_LOG_ERR("reserve virtual memory failed with %ld\n", e);
    return uint32_t(e);
  }
  auto window = reinterpret_cast<uint64_t>(area);
  uint64_t page = kern::Fpage::mem(window, P::Page_order, kern::Mem_rights::RW);
  uint32_t r;
  {
    // (2)
    Rcv_saved saved;
    kern::utcb()->rcv.mem_window = page;
    Ipc_stream out, in;
    begin(out, SEChannelGetSelectResponse).put<uint64_t>(channel).put<uint64_t>(*len).put<uint64_t>(window);
    // (3) Only a page that arrived is read: the window is no memory
    // otherwise.
    Msg_tag tag;
    if (call(out, in, &r, &tag) && r == 0) {
      uint64_t n = at_most(at_most(in.get<uint64_t>(), *len), P::Max_select_response);
      bool mapped = tag.items >= 1 && (kern::utcb()->mr[tag.words] & kern::Item::Received) &&
                    kern::Fpage::is_mem(kern::utcb()->mr[tag.words + 1]);
      if (mapped) {
        memcpy(resp, area, size_t(n));
        *len = n;
        kern::rm_unmap(page);
      } else {
        WY_LOG_ERR("Failed to send message to ese server.\n");
        r = Fail;
      }
    }
  }
  // (4)
  kern::rm_free_area(area);
  return r;
}

uint32_t utee_se_channel_get_current_channelid(uint64_t channel, uint8_t *id, uint64_t *len) {
  return bytes_out(SEChannelGetCurretChanelId, channel, id, len);
}

uint32_t utee_se_channel_transmit(uint64_t channel, const uint8_t *cmd, uint64_t cmd_len, uint8_t *rsp,
                                  uint64_t *rsp_len) {
  return transmit(SEChannelTransmit, channel, cmd, cmd_len, rsp, rsp_len);
}

uint32_t utee_se_direct_transmit(const uint8_t *cmd, uint64_t cmd_len, uint8_t *rsp, uint64_t *rsp_len) {
  return transmit(SEDirectTransmit, 0, cmd, cmd_len, rsp, rsp_len);
}

uint32_t se_ds_open(uint64_t *id) {
  kern::Cap_idx slot = kern::cap_alloc();
  if (kern::cap_is_invalid(slot)) return Ds_open_failed;
  uint64_t got = 0;
  {
    Rcv_saved saved;
    kern::utcb()->rcv.caps[0] = slot;
    kern::utcb()->rcv.ncaps = 1;
    Ipc_stream out, in;
    begin(out, __OPTT_SE_DATASPACE_OPEN);
    Msg_tag reply;
    if (send_msg_2_server(out.tag(0), &reply) != 0) {
      kern::cap_free(slot);
      return Ds_open_failed;
    }
    in.reset_in(reply.words);
    got = in.get<uint64_t>();  // no result word: the id comes first
  }
  // Attached whole, read and write. A dataspace that did not come, or
  // cannot be attached, is still closed at the server.
  void *addr = nullptr;
  long long size = kern::ds_size(slot);
  if (size <= 0 ||
      kern::rm_attach(&addr, uint64_t(size), kern::Rm_flags::RW | kern::Rm_flags::Search, slot) < 0) {
    simple(__OPTT_SE_DATESPACE_CLOSE, got);
    kern::cap_free(slot);
    return Ds_attach_failed;
  }
  auto *d = new Se_ds_record{nullptr, nullptr, addr, slot, got};
  {
    std::lock_guard l(g_ds_lock);
    d->next = g_ds;
    if (g_ds) g_ds->prev = d;
    g_ds = d;
  }
  *id = got;
  return 0;
}

uint32_t se_ds_close(uint64_t id) {
  uint32_t r = simple(__OPTT_SE_DATESPACE_CLOSE, id);
  Se_ds_record *d = nullptr;
  {
    std::lock_guard l(g_ds_lock);
    for (d = g_ds; d && d->id != id; d = d->next) {
    }
    if (d) {
      if (d->prev) d->prev->next = d->next;
      else g_ds = d->next;
      if (d->next) d->next->prev = d->prev;
    }
  }
  if (d) {
    kern::rm_detach(d->addr);
    kern::cap_free(d->cap);
    delete d;
  }
  return r;
}

}  // extern "C"
