// A crypto provider that records the calls the crypto adapter makes (the
// lengths of digest and MAC pieces, starts and finishes, opens and closes)
// and fails the one it is told to; its results are zeros.
#include "recording_provider.h"

#include <cstring>
#include <mutex>

#include "wy_crypto.h"

struct wy_cp_ctx {
  uint32_t cls, alg;
};

namespace rec {

namespace {
std::mutex g_lock;  // guards g_calls and g_fail
std::vector<Call> g_calls;
std::string g_fail;
int g_fail_code = 0;

int record(const char *name, uint32_t len = 0) {
  std::lock_guard l(g_lock);
  g_calls.push_back({name, len});
  return g_fail == name ? g_fail_code : 0;
}
}  // namespace

std::vector<Call> calls() {
  std::lock_guard l(g_lock);
  return g_calls;
}

void reset(const std::string &fail, int code) {
  std::lock_guard l(g_lock);
  g_calls.clear();
  g_fail = fail;
  g_fail_code = code;
}

}  // namespace rec

using rec::record;

extern "C" {

int wy_pf_cp_open(wy_cp_ctx **ctx, uint32_t cls, uint32_t alg) {
  int r = record("open", alg);
  *ctx = r == 0 ? new wy_cp_ctx{cls, alg} : nullptr;
  return r;
}
int wy_pf_cp_close(wy_cp_ctx *ctx) {
  delete ctx;
  return record("close");
}
int wy_pf_cp_md_start(wy_cp_ctx *) { return record("md_start"); }
int wy_pf_cp_md_update(wy_cp_ctx *, const void *, uint32_t len) { return record("md_update", len); }
int wy_pf_cp_md_finish(wy_cp_ctx *, void *out, uint32_t *len) {
  memset(out, 0, 32);
  *len = 32;
  return record("md_finish");
}
int wy_pf_cp_sc_start(wy_cp_ctx *, const void *, uint32_t key_len, const void *, uint32_t, uint32_t) {
  return record("sc_start", key_len);
}
int wy_pf_cp_sc_finish(wy_cp_ctx *, const void *, uint32_t len, void *out, uint32_t *out_len) {
  memset(out, 0, len);
  *out_len = len;
  return record("sc_finish", len);
}
int wy_pf_cp_mc_start(wy_cp_ctx *, const void *) { return record("mc_start"); }
int wy_pf_cp_mc_update(wy_cp_ctx *, const void *, uint32_t len) { return record("mc_update", len); }
int wy_pf_cp_mc_finish(wy_cp_ctx *, void *out16) {
  memset(out16, 0, 16);
  return record("mc_finish");
}
int wy_pf_cp_ac_ecdh(wy_cp_ctx *, const void *, const void *, const void *, const void *, const void *, void *out,
                     uint32_t *out_len) {
  memset(out, 0, 32);
  *out_len = 32;
  return record("ecdh");
}
int wy_pf_cp_rd_random(uint32_t, void *buf, uint32_t len) {
  memset(buf, 0, len);
  return record("random", len);
}

}  // extern "C"
