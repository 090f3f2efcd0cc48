#include "kta_request.h"

#include <cstring>

#include "kta_msg.h"

namespace nw {

namespace {

// Every value aligned here is at most a few times the pool's size (at most
// 4 GiB each), far from the top of 64 bits.
uint64_t align8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

unsigned meta_params(const Tee_request &r) {
  return r.cmd == Tee_cmd::Open ? KTA_MSG_NUM_META_PARAMS : 0;
}

uint32_t low32(uint64_t v) { return uint32_t(v); }

// The bytes a parameter carries in the frame must match what it is.
bool data_matches(const Tee_param &p) {
  if (p.in_slice) return Tee_param_type::is_memref(p.type) && p.data.empty() && p.pa != 0;
  if (p.type == Tee_param_type::Memref_output) return p.data.empty();
  if (Tee_param_type::is_memref(p.type)) return p.data.size() == p.size;
  return p.data.empty();
}

}  // namespace

uint32_t kta_msg_layout(const Tee_request &r, uint64_t pool_size, Kta_msg_layout &out) {
  out = Kta_msg_layout{};
  if (r.nparams > KTA_MSG_MAX_TA_PARAMS) return Tee_result::Bad_parameters;
  // (1) Every parameter on its own: no size is added up before it is known
  // to be at most the pool's.
  for (unsigned i = 0; i < r.nparams; ++i) {
    const Tee_param &p = r.params[i];
    if (!Tee_param_type::is_valid(p.type) || !data_matches(p)) return Tee_result::Bad_parameters;
    if (Tee_param_type::is_memref(p.type) && !p.in_slice && p.size > pool_size)
      return Tee_result::Bad_parameters;
  }
  // (2) The block: the message, then each buffer 8-aligned.
  uint64_t off = align8(KTA_MSG_ARG_SIZE(meta_params(r) + r.nparams));
  for (unsigned i = 0; i < r.nparams; ++i) {
    if (!Tee_param_type::is_memref(r.params[i].type) || r.params[i].in_slice) continue;
    out.buffer[i] = off;
    off = align8(off + r.params[i].size);
  }
  if (off > pool_size) return Tee_result::Out_of_memory;
  out.size = off;
  return Tee_result::Success;
}

void kta_msg_write(const Tee_request &r, const Kta_msg_layout &l, uint8_t *msg, uint64_t pa) {
  memset(msg, 0, l.size);
  auto *m = reinterpret_cast<Kta_msg_arg *>(msg);
  m->cmd = uint32_t(r.cmd);
  m->func = r.func;
  m->session = r.session;
  m->ret = Tee_result::Communication;
  m->ret_origin = Tee_origin::Comms;
  unsigned meta = meta_params(r);
  m->num_params = meta + r.nparams;

  if (meta) {
    Kta_msg_param &ta = m->params[0], &client = m->params[1];
    ta.attr = KTA_MSG_ATTR_META_VALUE_INPUT;
    memcpy(&ta.a, r.uuid, 8);
    memcpy(&ta.b, r.uuid + 8, 8);
    client.attr = KTA_MSG_ATTR_META_VALUE_INPUT;
    memcpy(&client.a, r.client, 8);
    memcpy(&client.b, r.client + 8, 8);
    client.c = r.login;
  }
  for (unsigned i = 0; i < r.nparams; ++i) {
    const Tee_param &p = r.params[i];
    Kta_msg_param &q = m->params[meta + i];
    q.attr = p.type;
    if (Tee_param_type::is_value(p.type)) {
      q.a = p.a;
      q.b = p.b;
    } else if (Tee_param_type::is_memref(p.type) && p.in_slice) {
      q.a = p.pa;  // the bytes are in the client's slice already
      q.b = p.size;
    } else if (Tee_param_type::is_memref(p.type)) {
      q.a = pa + l.buffer[i];
      q.b = p.size;
      // The layout holds exactly p.size bytes here; input and in-out
      // references carry exactly that many.
      if (!p.data.empty()) memcpy(msg + l.buffer[i], p.data.data(), p.data.size());
    }
  }
}

void kta_msg_read(Tee_request &r, const Kta_msg_layout &l, const uint8_t *msg) {
  const auto *m = reinterpret_cast<const Kta_msg_arg *>(msg);
  r.ret = m->ret;
  r.origin = m->ret_origin;
  if (r.cmd == Tee_cmd::Open) r.session = m->session;
  unsigned meta = meta_params(r);
  for (unsigned i = 0; i < r.nparams; ++i) {
    Tee_param &p = r.params[i];
    const Kta_msg_param &q = m->params[meta + i];
    if (!Tee_param_type::carries_out(p.type)) {
      if (Tee_param_type::is_memref(p.type)) p.data.clear();
      continue;
    }
    if (Tee_param_type::is_value(p.type)) {
      p.a = low32(q.a);
      p.b = low32(q.b);
      continue;
    }
    // The TA's size may exceed the buffer (a short buffer): report it,
    // copy only what the buffer holds.
    uint64_t sent = p.size, told = low32(q.b);
    if (p.in_slice) {  // the client reads the bytes from its slice
      p.size = told;
      continue;
    }
    uint64_t n = told < sent ? told : sent;
    const uint8_t *buf = msg + l.buffer[i];
    p.data.assign(buf, buf + n);
    p.size = told;
  }
}

}  // namespace nw
