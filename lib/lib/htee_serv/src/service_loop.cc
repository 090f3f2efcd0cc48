// The service loop: ports, channels, the ring of fetched messages and the
// request to the normal world.
#include <cstdlib>
#include <cstring>

#include "htee_log.h"
#include "htee_serv.h"

namespace {
constexpr const char *Tag = "htee-server";
uuid_t g_peer{};
}  // namespace

const uuid_t zero_uuid = {};
int vq_handle = -1;

const uuid_t *vq_current_peer() { return &g_peer; }

int uuid_compare(const uuid_t *a, const uuid_t *b) {
  return a->time_low == b->time_low && a->time_mid == b->time_mid &&
         a->time_hi_and_version == b->time_hi_and_version &&
         memcmp(a->clock_seq_and_node, b->clock_seq_and_node, 8) == 0;
}

// --- ports ------------------------------------------------------------------------------

int _create_service(const vq_service_def *def, vq_srv_state *state) {
  // A descriptor without a handler is refused like a null one: its port
  // could only answer with unset output bytes.
  if (!def || !state || !def->handler) {
    HERR(Tag, "null service specified: %p: %p", static_cast<const void *>(def), static_cast<void *>(state));
    return -8;
  }
  int port = fwk::port_create(def->name, def->msg_num, uint32_t(def->msg_size), def->port_flags);
  if (port < 0) {
    HERR(Tag, "Failed (%d) to create port", port);
    return port;
  }
  state->def = def;
  state->port = port;
  state->cookie = {HTEE_handle_port, state};
  state->port_state = nullptr;
  if (def->port_state_size) {
    state->port_state = calloc(1, def->port_state_size);
    if (!state->port_state) {
      _destroy_service(state);
      return -5;
    }
  }
  int rc = fwk::set_cookie(port, &state->cookie);
  if (rc < 0) {
    HERR(Tag, "Failed (%d) to set cookie on port %d", rc, port);
    _destroy_service(state);
    return rc;
  }
  return 0;
}

void _destroy_service(vq_srv_state *state) {
  if (!state) {
    HWARN(Tag, "non-null state expected");
    return;
  }
  free(state->port_state);
  state->port_state = nullptr;
  if (state->port != -1) {
    int rc = fwk::close(state->port);
    if (rc < 0) HERR(Tag, "Failed (%d) to close port %d", rc, state->port);
    state->port = -1;
  }
  state->def = nullptr;
  state->cookie = {nullptr, nullptr};
}

int init_services(const vq_service_def *services, size_t count, vq_srv_state *states) {
  HLOG(Tag, "Init services!!!");
  for (size_t i = 0; i < count; ++i) {
    states[i].port = -1;
    int rc = _create_service(&services[i], &states[i]);
    if (rc != 0) {
      HERR(Tag, "Failed (%d) to create service %s", rc, services[i].name);
      return rc;
    }
    if (services[i].init) services[i].init(&services[i]);
  }
  return 0;
}

void kill_services(const vq_service_def *, size_t count, vq_srv_state *states) {
  HLOG(Tag, "Terminating unittest services");
  for (size_t i = 0; i < count; ++i) _destroy_service(&states[i]);
}

void HTEE_handle_port(const fwk::uevent *ev, uint8_t *, size_t) {
  auto *state = static_cast<vq_srv_state *>(static_cast<vq_cookie *>(ev->cookie)->self);
  int port = int(ev->handle);
  // (1) A port error: make the port again under the same name.
  if (ev->event & (fwk::Ev::Error | fwk::Ev::Hup | fwk::Ev::Msg | fwk::Ev::Send_unblocked)) {
    HERR(Tag, "error event (0x%x) for port (%d)", ev->event, port);
    const vq_service_def *def = state->def;
    _destroy_service(state);
    _create_service(def, state);
    return;
  }
  if (!(ev->event & fwk::Ev::Ready)) return;
  // (2) Accept.
  uuid_t peer{};
  int chan = fwk::accept(port, &peer);
  if (chan < 0) {
    HERR(Tag, "failed (%d) to accept on port %d", chan, port);
    return;
  }
  // (3) Identity.
  const vq_service_def *def = state->def;
  if (!uuid_compare(&def->allowed_client, &peer) && !uuid_compare(&def->allowed_client, &zero_uuid)) {
    HERR(Tag, "[%s]sorry , your identity is rejected!", "HTEE_handle_port");
    fwk::close(chan);
    return;
  }
  // (4) The channel's state.
  HLOG(Tag, "server accept! connect it!");
  auto *cs = static_cast<vq_chan_state *>(
      calloc(1, sizeof(vq_chan_state) + sizeof(fwk::ipc_msg_info) * size_t(def->msg_num)));
  if (!cs) {
    HERR(Tag, "failed (%d) to callocate state for chan %d", -5, chan);
    fwk::close(chan);
    return;
  }
  cs->cookie = {HTEE_handle_chan, cs};
  cs->handler = def->handler;
  cs->def = def;
  cs->msg_num = def->msg_num;
  cs->channel = chan;
  cs->peer = peer;
  // (5) The program's connect callback may refuse the channel.
  if (def->connect && def->connect(chan, def) == VQ_DROP_CLIENT) {
    free(cs);
    fwk::close(chan);
    return;
  }
  // (6) From now on the channel's events come with its state.
  int rc = fwk::set_cookie(chan, cs);
  if (rc < 0) {
    HERR(Tag, "failed (%d) to set_cookie on chan %d", rc, chan);
    free(cs);
    fwk::close(chan);
  }
}

// --- channels -----------------------------------------------------------------------------

namespace {

void end_channel(vq_chan_state *cs, int chan) {
  const vq_service_def *def = cs->def;
  if (!def) HERR(Tag, "srv is NULL");
  else if (!def->disconnect) HERR(Tag, "srv disconnect handler is NULL");
  else def->disconnect(chan, def);
  free(cs);
  fwk::close(chan);
}

uint64_t counter_now() {
  // Read twice: the first value is kept when the two differ in bit 32.
  uint64_t a = fwk::counter(), b = fwk::counter();
  return ((a ^ b) & (1ull << 32)) ? a : b;
}

// The sizes a request's header announces, checked before any is used: the
// input and in-out bytes must lie in the received payload, the output and
// in-out bytes fit a reply.
bool sizes_fit(const vq_msg &m, uint64_t got) {
  if (got < VQ_MSG_HEADER || m.payload_size > VQ_MAX_PAYLOAD) return false;
  if (got < uint64_t(VQ_MSG_HEADER) + m.payload_size) return false;
  uint64_t in = 0, out = 0;
  for (unsigned i = 0; i < 4; ++i) {
    uint32_t t = vq_param_type(m.paramTypes, i);
    if (t == TZPT_MEM_INPUT || t == TZPT_MEM_INOUT) in += m.params[i].mem.size;
    if (t == TZPT_MEM_OUTPUT || t == TZPT_MEM_INOUT) out += m.params[i].mem.size;
  }
  return in <= m.payload_size && out <= VQ_MAX_PAYLOAD;
}

// Handles one fetched message; false when the channel must end.
int handle_one(vq_chan_state *cs, int chan, uint32_t id, uint8_t *buffer, size_t length) {
  // (2.1) Read, (2.2) release at once: a failed read still releases.
  iovec iov{buffer, length};
  int got = fwk::read_msg(chan, id, 0, &iov, 1);
  if (got < 0) {
    HERR(Tag, "failed (%d) to read_msg for chan (%d)", got, chan);
    fwk::put_msg(chan, id);
    return got;
  }
  int rc = fwk::put_msg(chan, id);
  if (rc != 0) {
    HERR(Tag, "failed (%d) to put_msg for chan (%d)", rc, chan);
    return rc;
  }
  // (2.3) The header, copied once into a cleared reply: output bytes the
  // handler leaves unwritten go out as zeros.
  vq_msg msg;
  memset(&msg, 0, sizeof msg);
  memcpy(&msg, buffer, size_t(got) < VQ_MSG_HEADER ? size_t(got) : VQ_MSG_HEADER);
  if (!sizes_fit(msg, uint64_t(got))) {
    // No reply; the ring goes on with the next message.
    HERR(Tag, "invalid VQ msg payload size(%d)", int(msg.payload_size));
    return 0;
  }
  // (2.4) Inputs are read where they arrived, outputs written into the reply.
  rewrite_inout_param_mem_addr(msg.paramTypes, msg.params, buffer + VQ_MSG_HEADER, msg.payload);
  // (2.5)
  HLOG(Tag, "VQT svc-> session %d %s %lu", int(msg.session), cs->def->name, (unsigned long)counter_now());
  // (2.6)
  vq_handle = chan;
  g_peer = cs->peer;
  int result = cs->handler(msg.session, msg.command, msg.paramTypes, msg.params);
  // (2.7)
  if (result == VQ_DROP_CLIENT) return -1;
  // (2.8)
  int count = copy_inout_mem_to_buffer(msg.paramTypes, msg.params, msg.payload);
  if (count < 0) {
    HERR(Tag, "failed to copy all mem data to param buffer");
    return 0;
  }
  msg.payload_size = uint32_t(count);
  msg.kind = VQ_MSG_REQUEST;
  iovec out{&msg, VQ_MSG_HEADER + size_t(count)};
  int sent = fwk::send_msg(chan, &out, 1);
  // (2.9)
  HLOG(Tag, "VQT svc-< session %d %s %lu command: 0x%x, paramTypes: 0x%x", int(msg.session), cs->def->name,
       (unsigned long)counter_now(), msg.command, msg.paramTypes);
  dump_param(msg.params, msg.paramTypes);
  // (2.10)
  if (sent < 0) HERR(Tag, "failed (%d) to send_msg for chan (%d)", sent, chan);
  return 0;
}

}  // namespace

int HTEE_handle_msg(const fwk::uevent *ev, uint8_t *buffer, size_t length) {
  auto *cs = static_cast<vq_chan_state *>(static_cast<vq_cookie *>(ev->cookie)->self);
  int chan = int(ev->handle);
  // (1) Drain: up to msg_num messages fetched before any is read.
  while (cs->pending < cs->msg_num) {
    int rc = fwk::get_msg(chan, &cs->slots[cs->write_idx]);
    if (rc == fwk::Err::No_msg) break;
    if (rc != 0) {
      HERR(Tag, "failed (%d) to get_msg for chan (%d)", rc, chan);
      return rc;
    }
    cs->write_idx = (cs->write_idx + 1) % cs->msg_num;
    ++cs->pending;
  }
  // (2) Handle them in arrival order. Whatever became of a message, the
  // ring moves past it.
  while (cs->pending) {
    uint32_t id = cs->slots[cs->read_idx].id;
    cs->read_idx = (cs->read_idx + 1) % cs->msg_num;
    --cs->pending;
    int rc = handle_one(cs, chan, id, buffer, length);
    if (rc != 0) {
      // The channel ends: release what is still fetched.
      while (cs->pending) {
        fwk::put_msg(chan, cs->slots[cs->read_idx].id);
        cs->read_idx = (cs->read_idx + 1) % cs->msg_num;
        --cs->pending;
      }
      return rc;
    }
  }
  // (3)
  return 0;
}

void HTEE_handle_chan(const fwk::uevent *ev, uint8_t *buffer, size_t length) {
  auto *cs = static_cast<vq_chan_state *>(static_cast<vq_cookie *>(ev->cookie)->self);
  int chan = int(ev->handle);
  if (ev->event & fwk::Ev::Error) {
    HERR(Tag, "error event (0x%x) for chan (%d)", ev->event, chan);
    end_channel(cs, chan);
    return;
  }
  if (ev->event & (fwk::Ev::Msg | fwk::Ev::Send_unblocked)) {
    if (HTEE_handle_msg(ev, buffer, length) != 0) {
      HERR(Tag, "error event (0x%x) for chan (%d)", ev->event, chan);
      end_channel(cs, chan);
      return;
    }
    if (ev->event & fwk::Ev::Hup) end_channel(cs, chan);
    return;
  }
  if (ev->event & fwk::Ev::Hup) end_channel(cs, chan);
}

void dispatch_event(const fwk::uevent *ev, uint8_t *buffer, size_t length) {
  if (!ev) {
    HERR(Tag, "assertion \"%s\" failed in %s", "ev", "dispatch_event");
    fwk::panic("assertion \"ev\" failed in dispatch_event");
  }
  if (ev->event == 0) {
    HLOG(Tag, "got an empty event");
    return;
  }
  if (ev->handle == uint32_t(-1)) {
    HERR(Tag, "got an event (0x%x) with invalid handle (%d)", ev->event, int(ev->handle));
    return;
  }
  auto *c = static_cast<vq_cookie *>(ev->cookie);
  if (c && c->proc) {
    c->proc(ev, buffer, length);
    return;
  }
  HWARN(Tag, "no handler for event (0x%x) with handle %d", ev->event, int(ev->handle));
  fwk::close(int(ev->handle));
}

// --- the request to the normal world -------------------------------------------------

int HTEE_ReeServiceCall(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param params[4]) {
  // (1)
  vq_msg msg;
  memset(&msg, 0, sizeof msg);
  msg.session = session;
  msg.command = command;
  msg.kind = VQ_MSG_REE_REQUEST;
  msg.paramTypes = paramTypes;
  memcpy(msg.params, params, sizeof msg.params);
  int count = copy_mem_to_ree_buffer(paramTypes, params, msg.payload);
  if (count < 0) {
    HERR(Tag, "failed to copy all mem data to param buffer");
    return -1;
  }
  msg.payload_size = uint32_t(count);
  // (2)
  ree_param_hook(params);
  iovec iov{&msg, VQ_MSG_HEADER + size_t(count)};
  int rc = fwk::send_msg(vq_handle, &iov, 1);
  if (rc < 0) return rc;
  // (3) The first message that then arrives on the channel is the answer.
  fwk::uevent ev{};
  rc = fwk::wait(vq_handle, &ev, fwk::Infinite);
  if (rc < 0) return rc;
  // (4)
  fwk::ipc_msg_info info{};
  rc = fwk::get_msg(int(ev.handle), &info);
  if (rc != 0) {
    HERR(Tag, "failed (%d) to get_msg for chan (%d)", rc, int(ev.handle));
    return rc;
  }
  vq_msg ans;
  memset(&ans, 0, sizeof ans);
  iovec in{&ans, sizeof ans};
  int got = fwk::read_msg(int(ev.handle), info.id, 0, &in, 1);
  fwk::put_msg(int(ev.handle), info.id);
  if (got < 0) {
    HERR(Tag, "failed (%d) to read_msg for chan (%d)", got, int(ev.handle));
    return got;
  }
  // (5) An answer shorter than its header and the bytes taken from it, or
  // announcing more than a payload holds, gives nothing.
  int need = ree_buffer_need(paramTypes, params);
  if (uint64_t(got) < VQ_MSG_HEADER || ans.payload_size > VQ_MAX_PAYLOAD || need < 0 ||
      uint64_t(got) < uint64_t(VQ_MSG_HEADER) + uint64_t(need)) {
    HERR(Tag, "failed to copy all mem data from param buffer");
    return -1;
  }
  copy_mem_param_refs(ans.params, params, paramTypes);
  if (copy_ree_buffer_to_mem(paramTypes, params, ans.payload) < 0) {
    HERR(Tag, "failed to copy all mem data from param buffer");
    return -1;
  }
  // (6) The normal world's values, the caller's own buffers.
  memcpy(params, ans.params, sizeof ans.params);
  return 0;
}

// --- main loop ----------------------------------------------------------------------------

void htee_serv_wait_once(const char *tag, uint8_t *msg_buf) {
  fwk::uevent ev{uint32_t(-1), 0, nullptr};
  int rc = fwk::wait_any(&ev, fwk::Infinite);
  if (rc < 0) {
    HERR(tag, "wait_any failed (%d)", rc);
    return;
  }
  if (rc == 0) dispatch_event(&ev, msg_buf, VQ_RECV_BUF);
}

int htee_serv_main(const char *tag, const vq_service_def *services, size_t count, vq_srv_state *states) {
  static uint8_t msg_buf[VQ_RECV_BUF];
  int rc = init_services(services, count, states);
  if (rc != 0) {
    HERR(tag, "Failed (%d) to init service", rc);
    kill_services(services, count, states);
    return -1;
  }
  for (;;) htee_serv_wait_once(tag, msg_buf);
}
