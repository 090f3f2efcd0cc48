// The internal IPC client.
#include "int_ipc.h"

#include <cstring>

#include "htee_log.h"

namespace {
constexpr const char *Tag = "int_ipc";
// -1 means not connected. The first session creation sets it, later ones share it, and it stays
// open when sessions close.
int g_broker = -1;  // the cached broker channel

// connect (flags 3), then wait for readiness: 0 and the channel, or the
// failure's code.
int connect_port(const char *name, int *channel) {
  int ch = fwk::connect(name, fwk::Conn::Async | fwk::Conn::Wait_for_port);
  int rc;
  if (ch < 0) {
    rc = ch;
  } else {
    // The connect is asynchronous, so having a channel does not yet mean the port's owner has
    // accepted it; the wait decides that.
    fwk::uevent ev{};
    rc = fwk::wait(ch, &ev, INT_IPC_CONNECT_WAIT);
    if (rc == 0 && ev.event & fwk::Ev::Ready) {
      *channel = ch;
      return 0;
    }
    // An event without Ready is a failure: a hang-up gives -15, anything else -31. A failed or
    // timed-out wait keeps its own code.
    if (rc == 0) rc = (ev.event & fwk::Ev::Hup) ? -15 : -31;
    fwk::close(ch);
  }
  HERR(Tag, "connect port failed");
  return rc;
}

int try_close_channel(int ch) {
  HLOG(Tag, "%s:", "try_close_channel");
  int rc = fwk::close(ch);
  if (rc != 0) HERR(Tag, "try close channel failed");
  return rc;
}

__attribute__((constructor)) void at_start() { int_ipc_init(); }
__attribute__((destructor)) void at_exit() { int_ipc_deinit(); }
}  // namespace

void int_ipc_init() { g_broker = -1; }

void int_ipc_deinit() {
  // Nothing to close if no session creation ever reached the broker.
  if (g_broker == -1) return;
  if (try_close_channel(g_broker) != 0) HERR(Tag, "exit close channel fail");
  g_broker = -1;
}

// Sends one request and blocks for its reply, which is checked for length before any of it reaches
// the caller's buffers.
TZ_RESULT send_internal_msg(int channel, uint32_t session, uint32_t command, uint32_t paramTypes,
                            vq_param params[4]) {
  // (1) The input and in-out bytes, where the receiving service looks for them.
  vq_msg msg;
  memset(&msg, 0, sizeof msg);
  msg.session = session;
  msg.command = command;
  msg.kind = VQ_MSG_REQUEST;
  msg.paramTypes = paramTypes;
  memcpy(msg.params, params, sizeof msg.params);
  // 64 bits wide, so adding a 32-bit size cannot wrap round and slip under the limit below.
  uint64_t total = 0;
  for (unsigned i = 0; i < 4; ++i) {
    uint32_t t = vq_param_type(paramTypes, i);
    // Output-only buffers take no room in the request; they are filled from the reply.
    if (t != TZPT_MEM_INPUT && t != TZPT_MEM_INOUT) continue;
    if (!params[i].mem.buffer) continue;
    // The limit applies to the sum of the inputs: with 1000 bytes packed, 24 more fit and 25 are
    // refused.
    if (total + params[i].mem.size > VQ_MAX_PAYLOAD) {
      HERR(Tag, "invalid input gp params in service call");
      return TZ_RESULT_ERROR_BAD_PARAMETERS;
    }
    memcpy(msg.payload + total, params[i].mem.buffer, params[i].mem.size);
    total += params[i].mem.size;
  }
  msg.payload_size = uint32_t(total);
  // (2)
  ree_param_hook(params);
  // Only the header and the bytes in use are sent, not the whole payload array.
  iovec iov{&msg, VQ_MSG_HEADER + size_t(total)};
  int rc = fwk::send_msg(channel, &iov, 1);
  if (rc < 0) {
    HERR(Tag, "%s: vq client cmd failed", "send_internal_msg");
    return TZ_RESULT_ERROR_COMMUNICATION;
  }
  // (3)
  fwk::uevent ev{};
  // There is no time limit: a target that stays connected but silent holds the caller here.
  rc = fwk::wait(channel, &ev, fwk::Infinite);
  if (rc < 0) {
    HERR(Tag, "wait ret failed(%d)", rc);
    return TZ_RESULT_ERROR_COMMUNICATION;
  }
  // (4) Every fetched message is released, whatever its read gave.
  fwk::ipc_msg_info info{};
  rc = fwk::get_msg(int(ev.handle), &info);
  if (rc != 0) {
    HERR(Tag, "get msg failed. ret = %d", rc);
    HERR(Tag, "wait ret failed(%d)", rc);
    return TZ_RESULT_ERROR_COMMUNICATION;
  }
  vq_msg reply;
  memset(&reply, 0, sizeof reply);
  iovec in{&reply, sizeof reply};
  // The read has to come before put_msg, which gives the message up.
  int got = fwk::read_msg(int(ev.handle), info.id, 0, &in, 1);
  fwk::put_msg(int(ev.handle), info.id);
  if (got < 0) {
    HERR(Tag, "read msg from chan failed, ret = %d", got);
    HERR(Tag, "wait ret failed(%d)", got);
    return TZ_RESULT_ERROR_COMMUNICATION;
  }
  // A reply shorter than its header and the bytes taken from it, or
  // announcing more than a payload holds, gives nothing.
  int need = ree_buffer_need(paramTypes, params);
  // got is known not to be negative here, so the casts keep its value. With 8 output bytes
  // expected, a reply of the header plus 4 is refused. A negative need sets no length here; the
  // copy below reports its own failure.
  if (uint64_t(got) < VQ_MSG_HEADER || reply.payload_size > VQ_MAX_PAYLOAD ||
      (need >= 0 && uint64_t(got) < uint64_t(VQ_MSG_HEADER) + uint64_t(need))) {
    HERR(Tag, "short reply (%d bytes)", got);
    return TZ_RESULT_ERROR_COMMUNICATION;
  }
  // (5)
  copy_mem_param_refs(reply.params, params, paramTypes);
  // reply.params holds the caller's buffer references by now, so copying it over params at the end
  // brings in the reply's values and leaves the caller's pointers in place.
  if (copy_ree_buffer_to_mem(paramTypes, params, reply.payload) < 0) {
    HERR(Tag, "invalid output gp params");
    return TZ_RESULT_ERROR_BAD_PARAMETERS;
  }
  // (6)
  memcpy(params, reply.params, sizeof reply.params);
  return TZ_RESULT_SUCCESS;
}

// The target is connected before the broker is asked for a session, so a port that cannot be
// reached leaves no session behind in the broker.
TZ_RESULT UTEE_CreateSession(const char *port_name, uint32_t *session) {
  // (1)
  if (!port_name || !session) return TZ_RESULT_ERROR_BAD_PARAMETERS;
  // (2)
  HLOG(Tag, "%s: start", "UTEE_CreateSession");
  // (3)
  if (g_broker == -1) {
    int ch;
    int rc = connect_port(INT_IPC_BROKER, &ch);
    if (rc != 0) return TZ_RESULT(rc);
    // Cached only after a successful connect, so a failed attempt is tried again by the next
    // creation.
    g_broker = ch;
  }
  // (4)
  int target;
  int rc = connect_port(port_name, &target);
  if (rc != 0) return TZ_RESULT(rc);
  // (5)
  char name[32] = {};
  // The array is zeroed first because all 32 bytes are sent, whatever the name's length.
  memcpy(name, port_name, strnlen(port_name, sizeof name));
  vq_param p[4] = {};
  p[0].mem.buffer = name;
  p[0].mem.size = sizeof name;
  // The types 0x204 make p0 a memory input, the name, and p1 an output value, the new session's
  // id.
  TZ_RESULT r = send_internal_msg(g_broker, 0, TZCMD_SYS_SESSION_CREATE, 0x204, p);
  // (6)
  if (r != TZ_RESULT_SUCCESS) {
    HERR(Tag, "create session failed");
    // Only the target's channel is given up; the broker's stays for the next creation.
    try_close_channel(target);
    return r;
  }
  // (7)
  uint32_t s = p[1].value.a;
  // This is how later calls find the channel from the session id alone: channel 51 is stored as 51
  // and cast back to int when read.
  r = HTEE_SetSessionUserData(s, uint64_t(uint32_t(target)));
  *session = s;
  return r;
}

TZ_RESULT UTEE_CloseSession(uint32_t session) {
  // (1)
  if (g_broker == -1) {
    // Without a broker channel there is nobody to ask for the close, so the session is not even
    // looked up.
    HERR(Tag, "close session failed");
    return TZ_RESULT_ERROR_GENERIC;
  }
  // (2)
  uint64_t ch = 0;
  // The channel is read first, while the session that holds it still exists.
  TZ_RESULT r = HTEE_GetSessionUserData(session, &ch);
  if (r != TZ_RESULT_SUCCESS) {
    HERR(Tag, "failed to get channel from session");
    return r;
  }
  // (3) A channel that fails to close does not keep the broker's session
  // open: the session is closed and the failure returned.
  int closed = try_close_channel(int(ch));
  if (closed != 0) HERR(Tag, "failed close channel");
  // (4)
  vq_param p[4] = {};
  p[0].value.a = session;
  r = send_internal_msg(g_broker, 0, TZCMD_SYS_SESSION_CLOSE, 1, p);
  // A failure from the broker takes precedence over the channel's close code.
  if (r != TZ_RESULT_SUCCESS) return r;
  return closed != 0 ? TZ_RESULT(closed) : TZ_RESULT_SUCCESS;
}

TZ_RESULT UTEE_TeeServiceCall(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param params[4]) {
  uint64_t ch = 0;
  TZ_RESULT r = HTEE_GetSessionUserData(session, &ch);
  if (r != TZ_RESULT_SUCCESS) {
    HERR(Tag, "failed to get channel from session");
    return r;
  }
  // The session id travels in the message as well, so the target can tell which session is
  // calling.
  r = send_internal_msg(int(ch), session, command, paramTypes, params);
  if (r != TZ_RESULT_SUCCESS) HERR(Tag, "tee service call failed");
  return r;
}
