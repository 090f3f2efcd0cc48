/*
 * Carries one vendor operation from its layout to a checked payload. fp_vendor_call fills a zeroed
 * block, sends it through fp_ipc_InvokeCommand and leaves the answer in the same block, owned by
 * the Fp_vendor_answer. fp_vendor_payload builds on it and copies out only what the length word
 * allows. Failure lines carry the place in the caller's Fp_site.
 */
#include "fp_vendor.h"

#include <cstring>

#include "fp_log.h"

namespace {

#define SITE_ERR(site, fmt, ...) FP_ERR_AT((site).src, (site).fn, (site).line, fmt, ##__VA_ARGS__)

void no_memory_line(const Fp_site &s, uint32_t size) {
  if (s.lines == Fp_lines::Arrow_sized)
    SITE_ERR(s, "[%s][%d] malloc error . size = %d\n", s.fn, s.line, int(size));
  else
    SITE_ERR(s, "[%s][%d] malloc error .\n", s.fn, s.line);
}

// Arrow_sized takes the else branch here and in handler_failure_line; only the no-memory line sets
// it apart from Arrow.
void ipc_failure_line(const Fp_site &s, int value) {
  if (s.lines == Fp_lines::Bracket)
    SITE_ERR(s, "[%s][%d] IPC error. return %d\n\n", s.fn, s.line, value);
  else
    SITE_ERR(s, "%s:%d->IPC error. return %d\n\n", s.fn, s.line, value);
}

void handler_failure_line(const Fp_site &s, int value) {
  if (s.lines == Fp_lines::Bracket)
    SITE_ERR(s, "[%s][%d] fp ta handler return is %d\n\n", s.fn, s.line, value);
  else
    SITE_ERR(s, "%s:%d->fp ta handler return %d\n\n", s.fn, s.line, value);
}

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

}  // namespace

int fp_query_vendor(const Fp_site &site, TEE_UUID *out) {
  int r = wy_pf_get_fp_vendor(out);
  if (r != 0) SITE_ERR(site, "get fp vendor failed=%d\n", r);
  return r;
}

bool fp_is_vendor(const TEE_UUID &u) { return memcmp(&u, &fpcuuid, sizeof(u)) == 0; }

// Needs a layout with a length word and a block already filled by fp_vendor_call.
uint32_t Fp_vendor_answer::length(const Fpc_layout &l) const {
  uint32_t v;
  memcpy(&v, block_.get() + l.length_at, sizeof(v));
  return v;
}

int fp_vendor_call(const Fpc_layout &l, const Fp_site &site, const TEE_UUID &uuid,
                   Fp_vendor_answer *answer) {
  // (1) The operation's block.
  answer->block_.reset(static_cast<uint8_t *>(calloc(1, l.size)));
  uint8_t *b = answer->block_.get();
  if (!b) {
    no_memory_line(site, l.size);
    return -1;
  }
  put32(b, l.group);
  put32(b + 4, l.command);
  // Fido_auth_result has no length word, and its No_length offset would put this write far outside
  // the block.
  if (l.length_at != Fpc::No_length) put32(b + l.length_at, l.preset);

  // (2) One request; the block comes back in place.
  uint32_t result = FP_IPC_VENDOR_RESULT_PRESET;
  uint32_t length = l.size;
  uint32_t r = fp_ipc_InvokeCommand(uuid, FP_IPC_VENDOR_BLOCK_TYPE, FP_IPC_VENDOR_BLOCK_ID, &result,
                                    b, &length);
  if (r != 0) {
    ipc_failure_line(site, int(r));
    return int(r);
  }
  // The word went out as 0xFFFFFFFF, so a TA that leaves it alone counts as failed, with -1
  // returned.
  if (result != 0) {
    handler_failure_line(site, int(result));
    return int(result);
  }
  return 0;
}

int fp_vendor_payload(const Fpc_layout &l, const Fp_site &site, const TEE_UUID &uuid, void *dst,
                      uint32_t room, uint32_t *got) {
  Fp_vendor_answer a;
  int r = fp_vendor_call(l, site, uuid, &a);
  if (r != 0) return r;
  // (3) The length the TA returns, read once: more than the payload's own
  // room or the caller's would be copied past the end of one of them.
  uint32_t n = a.length(l);
  // For Last_identify_result_and_time the payload starts at 24 and 24 + 162 = 186 is the whole
  // block, so a length of 163 is refused.
  if (n > l.preset || n > room) {
    handler_failure_line(site, int(n));
    return -1;
  }
  memcpy(dst, a.payload(l), n);
  *got = n;
  return 0;
}
