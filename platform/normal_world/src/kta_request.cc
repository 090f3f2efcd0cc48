#include "kta_request.h"

#include <cstring>

#include "kta_msg.h"

namespace nw {

namespace {

uint64_t align8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

unsigned meta_params(const Tee_request &r) {
  return r.cmd == Tee_cmd::Open ? KTA_MSG_NUM_META_PARAMS : 0;
}

// Offset of parameter i's buffer in the block; the block's size for
// i == r.nparams.
uint64_t buffer_offset(const Tee_request &r, unsigned upto) {
  uint64_t off = align8(KTA_MSG_ARG_SIZE(meta_params(r) + r.nparams));
  for (unsigned i = 0; i < upto; ++i)
    if (Tee_param_type::is_memref(r.params[i].type)) off = align8(off + r.params[i].size);
  return off;
}

uint32_t low32(uint64_t v) { return uint32_t(v); }

}  // namespace

uint64_t kta_msg_size(const Tee_request &r) { return buffer_offset(r, r.nparams); }

void kta_msg_write(const Tee_request &r, uint8_t *msg, uint64_t pa) {
  memset(msg, 0, kta_msg_size(r));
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
    } else if (Tee_param_type::is_memref(p.type)) {
      uint64_t off = buffer_offset(r, i);
      q.a = pa + off;
      q.b = p.size;
      if (p.type != Tee_param_type::Memref_output)
        memcpy(msg + off, p.data.data(), p.data.size() < p.size ? p.data.size() : p.size);
    }
  }
}

void kta_msg_read(Tee_request &r, const uint8_t *msg) {
  const auto *m = reinterpret_cast<const Kta_msg_arg *>(msg);
  r.ret = m->ret;
  r.origin = m->ret_origin;
  if (r.cmd == Tee_cmd::Open) r.session = m->session;
  unsigned meta = meta_params(r);
  // Where each buffer lies, before any size changes.
  uint64_t offsets[4];
  for (unsigned i = 0; i < r.nparams; ++i) offsets[i] = buffer_offset(r, i);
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
    uint64_t n = told < sent ? told : sent;
    const uint8_t *buf = msg + offsets[i];
    p.data.assign(buf, buf + n);
    p.size = told;
  }
}

}  // namespace nw
