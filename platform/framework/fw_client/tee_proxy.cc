// The TEE-client requests of a service, answered with real TEE client
// calls: the request's memory parameters are cut out of its payload (each
// where its size puts it, every one inside the payload), decoded, and
// written back in place for the answer.
#include <cstring>

#include "fw_tee.h"
#include "htee_serv.h"

namespace fwc {

namespace {

constexpr uint32_t Bad_parameters = 0xFFFF0006;

// The memory parameters of a request in its payload: where each begins and
// how long it is; false when they do not lie inside what arrived.
struct Blobs {
  uint8_t *at[4] = {};
  uint32_t size[4] = {};
};
bool cut(const vq_msg &m, int len, vq_msg *a, Blobs *b) {
  if (len < int(VQ_MSG_HEADER) || m.payload_size > VQ_MAX_PAYLOAD ||
      uint64_t(len) < uint64_t(VQ_MSG_HEADER) + m.payload_size)
    return false;
  uint64_t off = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const uint32_t t = vq_param_type(m.paramTypes, i);
    if (t < TZPT_MEM_INPUT || t > TZPT_MEM_INOUT) continue;
    const uint32_t n = m.params[i].mem.size;
    if (off + n > m.payload_size) return false;
    b->at[i] = a->payload + off;
    b->size[i] = n;
    off += n;
  }
  return true;
}

template <typename T>
bool blob(const Blobs &b, unsigned i, T *out) {
  if (!b.at[i] || b.size[i] != sizeof(T)) return false;
  memcpy(out, b.at[i], sizeof(T));
  return true;
}
template <typename T>
void put(const Blobs &b, unsigned i, const T &v) {
  memcpy(b.at[i], &v, sizeof(T));
}

}  // namespace

Tee_proxy::~Tee_proxy() {
  for (auto &[id, s] : sess_) backend_->close(s.handle);
  for (auto &[id, c] : ctx_) backend_->finalize(c);
}

bool Tee_proxy::answer(const vq_msg &m, int len, vq_msg *a) {
  Blobs b;
  if (!cut(m, len, a, &b)) return false;
  htee_teec_context ctx;
  htee_teec_session s;
  htee_teec_uuid uuid;
  htee_teec_operation op;
  switch (m.command) {
    case REE_SERVICE_CMD_TEE_INIT_CTX: {
      if (!blob(b, 1, &ctx) || !b.at[0] || b.size[0] == 0) {
        a->params[2].value.a = Bad_parameters;
        return true;
      }
      // The name: its bytes up to the first NUL, inside the parameter.
      std::string name(reinterpret_cast<const char *>(b.at[0]), strnlen(reinterpret_cast<const char *>(b.at[0]), b.size[0]));
      a->params[2].value.a = init(name.c_str(), &ctx);
      put(b, 1, ctx);
      return true;
    }
    case REE_SERVICE_CMD_TEE_FINAL_CTX:
      if (blob(b, 0, &ctx)) final(&ctx), put(b, 0, ctx);
      return true;
    case REE_SERVICE_CMD_TEE_OPEN_SE:
      if (!blob(b, 0, &ctx) || !blob(b, 1, &s) || !blob(b, 2, &uuid)) {
        a->params[3].value.a = Bad_parameters;
        return true;
      }
      a->params[3].value.a = open(&ctx, &s, uuid);
      put(b, 1, s);
      return true;
    case REE_SERVICE_CMD_TEE_CLOSE_SE:
      if (blob(b, 0, &s)) close(&s), put(b, 0, s);
      return true;
    case REE_SERVICE_CMD_TEE_INVOKE_CMD:
      if (!blob(b, 0, &s) || !blob(b, 2, &op)) {
        a->params[3].value.a = Bad_parameters;
        return true;
      }
      a->params[3].value.a = invoke(&s, m.params[1].value.a, &op);
      put(b, 2, op);
      return true;
    default:
      return false;
  }
}

uint32_t Tee_proxy::init(const char *name, htee_teec_context *ctx) {
  void *h = nullptr;
  const uint32_t rc = backend_->initialize(name, &h);
  if (rc != 0) return rc;
  const uint32_t id = next_id_++;
  ctx_[id] = h;
  ctx->id = id;
  return 0;
}

void Tee_proxy::final(htee_teec_context *ctx) {
  auto it = ctx_.find(ctx->id);
  if (it == ctx_.end()) return;
  // Sessions still open on the context are closed first.
  for (auto s = sess_.begin(); s != sess_.end();) {
    if (s->second.ctx == ctx->id) {
      backend_->close(s->second.handle);
      s = sess_.erase(s);
    } else {
      ++s;
    }
  }
  backend_->finalize(it->second);
  ctx_.erase(it);
  ctx->id = 0;
}

uint32_t Tee_proxy::open(htee_teec_context *ctx, htee_teec_session *s, const htee_teec_uuid &uuid) {
  auto it = ctx_.find(ctx->id);
  if (it == ctx_.end()) return Bad_parameters;
  void *h = nullptr;
  const uint32_t rc = backend_->open(it->second, uuid, &h);
  if (rc != 0) return rc;
  const uint32_t id = next_id_++;
  sess_[id] = {ctx->id, h};
  s->id = id;
  s->context = ctx->id;
  return 0;
}

void Tee_proxy::close(htee_teec_session *s) {
  auto it = sess_.find(s->id);
  if (it == sess_.end()) return;
  backend_->close(it->second.handle);
  sess_.erase(it);
  s->id = 0;
}

uint32_t Tee_proxy::invoke(const htee_teec_session *s, uint32_t command, htee_teec_operation *op) {
  auto it = sess_.find(s->id);
  if (it == sess_.end()) return Bad_parameters;
  for (unsigned i = 0; i < 4; ++i)
    if (htee_teec_param_type(op->paramTypes, i) > HTEE_TEEC_VALUE_INOUT) return Bad_parameters;
  if (op->paramTypes >> 16) return Bad_parameters;
  return backend_->invoke(it->second.handle, command, op);
}

}  // namespace fwc
