// Marshalling of the memory parameters between buffers and a payload.
#include <cstdio>
#include <cstring>

#include "htee_log.h"
#include "vq_msg.h"

namespace {
constexpr const char *Tag = "htee-server";

// Works because the three memory types are the consecutive values 4 to 6; values 1 to 3 and
// anything from 7 to 255 fail the test and are skipped.
bool is_mem(uint32_t t) { return t >= TZPT_MEM_INPUT && t <= TZPT_MEM_INOUT; }
bool is_out(uint32_t t) { return t == TZPT_MEM_OUTPUT || t == TZPT_MEM_INOUT; }
}  // namespace

// Walks two cursors, one per payload, and checks no size, so the caller must have shown beforehand
// that both sums fit. Types 0x05060504 with sizes 3, 4, 5, 6 give in+0, out+0, in+3 and out+9.
void rewrite_inout_param_mem_addr(uint32_t paramTypes, vq_param *params, uint8_t *in, uint8_t *out) {
  for (unsigned i = 0; i < 4; ++i) {
    uint32_t t = vq_param_type(paramTypes, i);
    uint32_t size = params[i].mem.size;
    if (t == TZPT_MEM_INPUT) {
      params[i].mem.buffer = in;
      in += size;
    } else if (t == TZPT_MEM_INOUT) {
      // Read from the request, written back at the same place of the reply.
      params[i].mem.buffer = in;
      in += size;
      // Reserves the reply room of the in-out bytes. Without it a later output would be written
      // where copy_inout_mem_to_buffer puts these bytes.
      out += size;
    } else if (t == TZPT_MEM_OUTPUT) {
      params[i].mem.buffer = out;
      out += size;
    }
  }
}

int copy_inout_mem_to_buffer(uint32_t paramTypes, vq_param *params, uint8_t *buffer) {
  uint64_t total = 0;
  for (unsigned i = 0; i < 4; ++i) {
    uint32_t t = vq_param_type(paramTypes, i);
    if (!is_out(t)) continue;
    uint32_t size = params[i].mem.size;
    // The sum is 64-bit, so a huge 32-bit size cannot wrap past the limit. It is tested before the
    // null check: an oversized null buffer fails too.
    if (total + size > VQ_MAX_PAYLOAD) return -1;
    if (!params[i].mem.buffer) continue;
    // Output bytes were written in place by the handler.
    if (t == TZPT_MEM_INOUT) memmove(buffer + total, params[i].mem.buffer, size);
    total += size;
  }
  return int(total);
}

int copy_mem_to_ree_buffer(uint32_t paramTypes, vq_param *params, uint8_t *buffer) {
  uint64_t total = 0;
  for (unsigned i = 0; i < 4; ++i) {
    uint32_t t = vq_param_type(paramTypes, i);
    if (!is_mem(t)) continue;
    uint32_t size = params[i].mem.size;
    if (total + size > VQ_MAX_PAYLOAD) return -1;
    if (!params[i].mem.buffer) continue;
    memcpy(buffer + total, params[i].mem.buffer, size);
    total += size;
  }
  return int(total);
}

// Must advance exactly as copy_ree_buffer_to_mem does, null buffers included, or the length check
// made with it would not cover the bytes copied.
int ree_buffer_need(uint32_t paramTypes, const vq_param *params) {
  uint64_t off = 0;
  for (unsigned i = 0; i < 4; ++i) {
    uint32_t t = vq_param_type(paramTypes, i);
    if (!is_out(t)) continue;
    if (off + params[i].mem.size > VQ_MAX_PAYLOAD) return -1;
    if (params[i].mem.buffer) off += params[i].mem.size;
  }
  return int(off);
}

int copy_ree_buffer_to_mem(uint32_t paramTypes, vq_param *params, const uint8_t *buffer) {
  uint64_t off = 0;
  for (unsigned i = 0; i < 4; ++i) {
    uint32_t t = vq_param_type(paramTypes, i);
    if (!is_out(t)) continue;
    uint32_t size = params[i].mem.size;
    if (off + size > VQ_MAX_PAYLOAD) return -1;
    if (!params[i].mem.buffer) continue;
    memcpy(params[i].mem.buffer, buffer + off, size);
    off += size;
  }
  return int(off);
}

// HTEE_ReeServiceCall copies the answer's parameters over the caller's at the end; this keeps the
// pointers and sizes in them the caller's own.
void copy_mem_param_refs(vq_param *dst, const vq_param *src, uint32_t paramTypes) {
  for (unsigned i = 0; i < 4; ++i) {
    if (!is_mem(vq_param_type(paramTypes, i))) continue;
    dst[i].mem.buffer = src[i].mem.buffer;
    dst[i].mem.size = src[i].mem.size;
  }
}

void ree_param_hook(vq_param *) {}

void dump_param(vq_param *params, uint32_t paramTypes) {
  char line[512];
  size_t n = 0;
  for (unsigned i = 0; i < 4 && n < sizeof line; ++i) {
    uint32_t t = vq_param_type(paramTypes, i);
    int k = 0;
    if (t >= TZPT_VALUE_INPUT && t <= TZPT_VALUE_INOUT)
      k = snprintf(line + n, sizeof line - n, "param[%d]: 0x%x 0x%x ", i, params[i].value.a, params[i].value.b);
    else if (is_mem(t))
      k = snprintf(line + n, sizeof line - n, "param[%d]: %p 0x%x ", i, params[i].mem.buffer, params[i].mem.size);
    // snprintf returns the length it wanted, so n can pass the end of the line; the loop then
    // stops and n is clamped before the terminator is written.
    if (k > 0) n += size_t(k);
  }
  if (n >= sizeof line) n = sizeof line - 1;
  line[n] = 0;
  HLOG(Tag, "%s", line);
}
