// Key derivation, the log key's handover to the kernel and its encryption
// with the public key of "rom/log.crt". No byte of any key is logged.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "sst_boot_params.h"
#include "wy_crypto.h"
#include "wy_log.h"

// ---------------------------------------------------------------------------
// The block and its accessors
// ---------------------------------------------------------------------------

Sst_boot_params &sst_boot_params() {
  // Zero-initialised, so the valid flag reads 0 until the last step of initialize. Every user
  // shares this one block.
  static Sst_boot_params p{};
  return p;
}

namespace {
// Copies the smaller of the two sizes and returns it: a 16-byte buffer gets the first 16 bytes of
// a 32-byte key. A null out gives 0, so callers can detect a short or absent copy from the result.
size_t copy_out(void *out, size_t n, const uint8_t *src, size_t len) {
  size_t c = std::min(n, len);
  if (out && c) memcpy(out, src, c);
  return out ? c : 0;
}
}  // namespace

size_t Sst_boot_params::copy_rpmb_key(void *out, size_t n) const {
  return copy_out(out, n, rpmb_key, sizeof(rpmb_key));
}
size_t Sst_boot_params::copy_root_key(void *out, size_t n) const {
  return copy_out(out, n, sst_root_key, sizeof(sst_root_key));
}
// Offers the whole array, not just the unique_id_len bytes in use; those after them are zeros.
size_t Sst_boot_params::copy_unique_id(void *out, size_t n) const {
  return copy_out(out, n, unique_id, sizeof(unique_id));
}
bool Sst_boot_params::is_valid() const {
  // The acquire load pairs with the release store that ends initialize: a thread that sees 1 also
  // sees all fields written before it.
  return __atomic_load_n(&valid, __ATOMIC_ACQUIRE) == 1;
}

// ---------------------------------------------------------------------------
// sst_derive_key
// ---------------------------------------------------------------------------

namespace {
// Spelled as single characters so that sizeof is 6. A string literal would add its NUL to the hash
// and change every derived key.
const char Label[6] = {'q', 'i', 'v', 'a', 'r', 'n'};  // "qivarn", no NUL
}

// SHA-256 over secret, four zero bytes, label and context, in that order; a 16-byte secret with
// "kestron" makes 16 + 4 + 6 + 7 = 33 bytes. The context alone separates the root key from the log
// key. Any change to these bytes makes data stored under the old keys unreadable. *out_len holds
// the buffer's size on entry.
int sst_derive_key(const void *secret, uint32_t secret_len, const void *context,
                   uint32_t context_len, void *out, uint32_t *out_len) {
  const uint8_t zero[4] = {};
  wy_cp_ctx *ctx = nullptr;
  int r = wy_pf_cp_open(&ctx, WY_CP_CLASS_DIGEST, WY_CP_MD_SHA256);
  // The first error skips the remaining steps and is what the caller gets, while the close below
  // still runs.
  if (r == 0) r = wy_pf_cp_md_start(ctx);
  if (r == 0) r = wy_pf_cp_md_update(ctx, secret, secret_len);
  if (r == 0) r = wy_pf_cp_md_update(ctx, zero, sizeof(zero));
  if (r == 0) r = wy_pf_cp_md_update(ctx, Label, sizeof(Label));
  if (r == 0) r = wy_pf_cp_md_update(ctx, context, context_len);
  if (r == 0) r = wy_pf_cp_md_finish(ctx, out, out_len);
  wy_pf_cp_close(ctx);
  return r;
}

// ---------------------------------------------------------------------------
// The log key
// ---------------------------------------------------------------------------

void kernel_set_log_key(const uint8_t (&key)[32]) {
  kern::Utcb *u = kern::utcb();
  u->mr[0] = kern::Task_op::Log_key;
  // Passes the key's address, not its bytes, so the array must stay readable during the call.
  u->mr[1] = reinterpret_cast<uint64_t>(key);
  u->mr[2] = sizeof(key);
  kern::ipc_call(kern::own_task(), kern::Msg_tag(kern::Proto::Task, 3));
}

namespace {

constexpr char Cert_path[] = "rom/log.crt";
constexpr char Drbg_personalisation[] = "Dravik Co.,Ltd";

// The whole file with a terminating NUL (PEM parsing needs it) in *buf;
// its size, 0 for an empty file, -1 when it cannot be opened or its buffer
// not allocated.
long read_certificate_data(const char *path, unsigned char **buf) {
  *buf = nullptr;
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  // Stays -1 when the seek fails, so that case ends like a failed open.
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size > 0 && fseek(f, 0, SEEK_SET) == 0) {
    *buf = static_cast<unsigned char *>(calloc(size_t(size) + 1, 1));
    // A short read returns -1 but leaves *buf allocated; the caller has to free it whatever the
    // result.
    if (!*buf || fread(*buf, 1, size_t(size), f) != size_t(size)) size = -1;
  }
  fclose(f);
  return size < 0 ? -1 : size;
}

}  // namespace

int encrypt_key_with_public_key(Sst_boot_params &p) {
  // Cleared first, so each failure below leaves it 0 and op_sst_write_log_key refuses to write.
  p.enc_log_key_ok = 0;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_x509_crt crt;
  // All three contexts are initialised before anything can fail, because the single cleanup at the
  // end frees them on every path.
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_entropy_init(&entropy);
  mbedtls_x509_crt_init(&crt);
  unsigned char *data = nullptr;
  long size = 0;
  // The ciphertext is built here and reaches the shared block only when it is complete and of the
  // right length.
  unsigned char enc[Sst_enc_log_key_len] = {};
  size_t olen = 0;

  int r = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                reinterpret_cast<const unsigned char *>(Drbg_personalisation),
                                sizeof(Drbg_personalisation) - 1);
  if (r != 0) {
    WY_LOG_ERR("failed, mbedtls_ctr_drbg_seed return %d\n", r);
  } else if ((size = read_certificate_data(Cert_path, &data)) <= 0) {
    r = size < 0 ? -1 : 0;
    WY_LOG_ERR("failed, read_certificate_data return %d\n", int(size));
    if (r == 0) r = -1;  // an empty file enciphers nothing either
  } else if ((r = mbedtls_x509_crt_parse(&crt, data, size_t(size) + 1)) != 0) {
    // The length passed is size + 1 because mbedtls wants the NUL counted for PEM. A positive
    // result, the number of certificates it could not parse, is refused as well.
    WY_LOG_ERR("failed, mbedtls_x509_crt_parse return %d\n", r);
  } else if ((r = mbedtls_pk_encrypt(&crt.pk, p.sst_log_key, sizeof(p.sst_log_key), enc, &olen,
                                     sizeof(enc), mbedtls_ctr_drbg_random, &drbg)) != 0) {
    WY_LOG_ERR("failed, mbedtls_pk_encrypt return %d\n", r);
  } else if (olen != sizeof(enc)) {
    // Only a 2048-bit key fills the 256 bytes the log key file holds.
    WY_LOG_ERR("failed, mbedtls_pk_encrypt gave %zu bytes, not %zu\n", olen, sizeof(enc));
    r = -1;
  } else {
    // Bytes before flag, so that a set flag means a filled array.
    memcpy(p.enc_log_key, enc, sizeof(enc));
    p.enc_log_key_ok = 1;
  }

  mbedtls_platform_zeroize(enc, sizeof(enc));
  // Still null if the file was never read, which free accepts.
  free(data);
  mbedtls_x509_crt_free(&crt);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return r;
}
