// wy_digest: digests through the crypto provider, fed in 1 KiB updates.
#include <atomic>

#include "sec_seams.h"
#include "sec_utils.h"
#include "wy_log.h"

namespace {

// The initializer is positional, so the calls must stay in the order of the struct's fields: open,
// start, update, finish, close.
const Sec_digest_provider crypto_provider = {wy_pf_cp_open, wy_pf_cp_md_start, wy_pf_cp_md_update,
                                             wy_pf_cp_md_finish, wy_pf_cp_close};
// Swapped with release and read with acquire, so a thread that sees a new table also sees its
// contents. The table is kept by pointer and must outlive its use.
std::atomic<const Sec_digest_provider *> provider{&crypto_provider};

// Algorithm a (1 to 6) is the provider's digest Digests[a - 1].
struct Digest {
  uint32_t provider_alg;
  uint32_t size;
};
constexpr Digest Digests[] = {
    {WY_CP_MD_MD5, 16},    {WY_CP_MD_SHA1, 20},   {WY_CP_MD_SHA224, 28},
    {WY_CP_MD_SHA256, 32}, {WY_CP_MD_SHA384, 48}, {WY_CP_MD_SHA512, 64},
};
constexpr uint32_t Digest_count = sizeof(Digests) / sizeof(Digests[0]);

// Closes the context on every path once it is open.
class Digest_ctx {
 public:
  explicit Digest_ctx(const Sec_digest_provider &p) : p_(p) {}
  ~Digest_ctx() {
    // Also runs after a successful finish. A null context means open gave nothing, so there is
    // nothing to close.
    if (ctx_) p_.close(ctx_);
  }
  // A copy would close the same context twice.
  Digest_ctx(const Digest_ctx &) = delete;
  Digest_ctx &operator=(const Digest_ctx &) = delete;
  wy_cp_ctx **out() { return &ctx_; }
  wy_cp_ctx *get() const { return ctx_; }

 private:
  const Sec_digest_provider &p_;
  wy_cp_ctx *ctx_ = nullptr;
};

}  // namespace

void sec_set_digest_provider(const Sec_digest_provider *p) {
  provider.store(p ? p : &crypto_provider, std::memory_order_release);
}

const Sec_digest_provider &sec_crypto_digest_provider() { return crypto_provider; }

// Gives 0 for an unknown algorithm; 4, for example, picks entry 3, SHA-256, and gives 32.
uint32_t wy_digest_size(uint32_t algorithm) {
  return algorithm >= 1 && algorithm <= Digest_count ? Digests[algorithm - 1].size : 0;
}

// On entry *out_len is the room in out, on success the digest's length; a failure leaves it
// unchanged. Results: -1 bad argument or too little room, -3 unknown algorithm, -4 open or start
// failed, -5 update or finish failed.
int wy_digest(uint32_t algorithm, const void *data, uint32_t len, void *out, uint32_t *out_len) {
  if (!data || len == 0 || !out || !out_len) {
    WY_LOG_ERR("check parameters failed! error\n");
    return -1;
  }
  if (algorithm < 1 || algorithm > Digest_count) {
    WY_LOG_ERR("DIGEST algorithm is not supported, the current algorithm is %d.\n", int(algorithm));
    return -3;
  }
  const Digest &d = Digests[algorithm - 1];
  // The digest goes to the caller's room only: a smaller room is refused
  // before anything is computed.
  if (*out_len < d.size) {
    WY_LOG_ERR("check parameters failed! error\n");
    return -1;
  }

  // Loaded once, so one digest makes all its calls, the close included, on the same provider even
  // if another is set meanwhile.
  const Sec_digest_provider &p = *provider.load(std::memory_order_acquire);
  Digest_ctx ctx(p);
  int r = p.open(ctx.out(), WY_CP_CLASS_DIGEST, d.provider_alg);
  // Success without a context is refused too, as the later calls need one.
  if (r != 0 || !ctx.get()) {
    WY_LOG_ERR("Connection crypto service failed, err: %d.\n", r);
    return -4;
  }
  if ((r = p.start(ctx.get())) != 0) {
    WY_LOG_ERR("Start hash calculation failed, err: %d.\n", r);
    return -4;
  }
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (uint32_t done = 0; done < len;) {
    // The last piece may be short: 2500 bytes go as 1024, 1024 and 452.
    uint32_t n = len - done < Sec_digest_chunk ? len - done : Sec_digest_chunk;
    if ((r = p.update(ctx.get(), bytes + done, n)) != 0) {
      WY_LOG_ERR("hash calculation failed, err: %d.\n", r);
      return -5;
    }
    done += n;
  }
  uint32_t room = d.size;
  if ((r = p.finish(ctx.get(), out, &room)) != 0) {
    WY_LOG_ERR("The end of the hash calculation failed, err: %d.\n", r);
    return -5;
  }
  *out_len = room;
  return 0;
}
