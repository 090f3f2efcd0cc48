// What the provider refuses: unknown classes and algorithms, wrong key and
// IV lengths, partial blocks, calls out of order or of another class; and
// the random source a test puts in its place.
#include <gtest/gtest.h>

#include <cstring>

#include "hex.h"
#include "wy_crypto.h"
#include "wy_crypto_testing.h"

using namespace cptest;

namespace {

// Pins down which error the provider gives for each kind of misuse, at both the wy_pf_cp_* calls
// and the crypto_* calls. The tests go from opening a context, through key, IV and block lengths,
// to call order and the random source. Most refusals are followed by another call on the same
// context, which shows whether the refusal left it unstarted, still running or finished. The
// buffers are made large enough for the lengths given, so the error comes from the rule under test
// and not from lack of room. Output bytes are compared only in the random source test.
TEST(CryptoMisuse, OpenRefusesUnknownClassesAndAlgorithms) {
  struct Case {
    uint32_t cls, alg;
    int result;
  } cases[] = {
      {WY_CP_CLASS_DIGEST, WY_CP_MD_MD5, 0},          {WY_CP_CLASS_DIGEST, WY_CP_MD_SHA512, 0},
      {WY_CP_CLASS_DIGEST, 0x1006, WY_CP_ERR_NOT_SUPPORTED},
      {WY_CP_CLASS_DIGEST, WY_CP_SC_AES_ECB, WY_CP_ERR_NOT_SUPPORTED},
      {WY_CP_CLASS_CIPHER, WY_CP_SC_DES3_CBC, 0},
      {WY_CP_CLASS_CIPHER, 0x2003, WY_CP_ERR_NOT_SUPPORTED},
      {WY_CP_CLASS_CIPHER, 0x2004, WY_CP_ERR_NOT_SUPPORTED},
      {WY_CP_CLASS_MAC, WY_CP_MC_AES_CMAC, 0},        {WY_CP_CLASS_MAC, 0x3000, WY_CP_ERR_NOT_SUPPORTED},
      {4, 0x5001, WY_CP_ERR_NOT_SUPPORTED},           {WY_CP_CLASS_ASYM, 0x5000, WY_CP_ERR_NOT_SUPPORTED},
      {WY_CP_CLASS_ASYM, WY_CP_AC_ECDH_P256, 0},      {0, 0, WY_CP_ERR_NOT_SUPPORTED},
  };
  for (const Case &c : cases) {
    // Starts as a non-null junk pointer, so the null check below proves that a refused open writes
    // null itself. For the refused rows the close then also shows that closing a null context
    // answers 0.
    wy_cp_ctx *ctx = reinterpret_cast<wy_cp_ctx *>(0x1);
    EXPECT_EQ(wy_pf_cp_open(&ctx, c.cls, c.alg), c.result) << c.cls << "/" << std::hex << c.alg;
    EXPECT_EQ(ctx == nullptr, c.result != 0);
    EXPECT_EQ(wy_pf_cp_close(ctx), 0);
  }
  EXPECT_EQ(wy_pf_cp_open(nullptr, WY_CP_CLASS_DIGEST, WY_CP_MD_MD5), WY_CP_ERR_BAD_PARAM);

  void *gp = reinterpret_cast<void *>(0x1);
  EXPECT_EQ(crypto_hash_alloc_ctx(&gp, 0x50000005), WY_CP_ERR_NOT_SUPPORTED);
  EXPECT_EQ(gp, nullptr);
  // gp is not set to junk again for these two, so only the result code is checked here.
  EXPECT_EQ(crypto_mac_alloc_ctx(&gp, 0x30000005), WY_CP_ERR_NOT_SUPPORTED);
  EXPECT_EQ(crypto_cipher_alloc_ctx(&gp, 0x10000210), WY_CP_ERR_NOT_SUPPORTED);
}

TEST(CryptoMisuse, KeyAndIvLengthsPerAlgorithm) {
  // As long as the longest key and IV in the table. Each row passes only a length, so a 15-byte
  // key is the first 15 bytes of the same buffer.
  const Bytes key(32, 0x11), iv(16, 0x22);
  struct Case {
    uint32_t alg;
    uint32_t key_len, iv_len;
    // 1 and 0 are both accepted as directions; the last row shows that 2 is refused even with a
    // good key length.
    uint32_t dir;
    int result;
  } cases[] = {
      {WY_CP_SC_AES_ECB, 16, 0, 1, 0},  {WY_CP_SC_AES_ECB, 24, 0, 0, 0},
      {WY_CP_SC_AES_ECB, 32, 16, 1, 0},  // an IV is not used by ECB
      {WY_CP_SC_AES_ECB, 15, 0, 1, WY_CP_ERR_BAD_PARAM},
      {WY_CP_SC_AES_ECB, 0, 0, 1, WY_CP_ERR_BAD_PARAM},
      {WY_CP_SC_AES_CBC, 16, 16, 1, 0}, {WY_CP_SC_AES_CBC, 16, 8, 1, WY_CP_ERR_BAD_PARAM},
      {WY_CP_SC_AES_CBC, 16, 0, 1, WY_CP_ERR_BAD_PARAM},
      {WY_CP_SC_AES_CTR, 32, 16, 0, 0}, {WY_CP_SC_AES_CTR, 32, 12, 1, WY_CP_ERR_BAD_PARAM},
      {WY_CP_SC_DES_ECB, 8, 0, 1, 0},   {WY_CP_SC_DES_ECB, 16, 0, 1, WY_CP_ERR_BAD_PARAM},
      {WY_CP_SC_DES_CBC, 8, 8, 1, 0},   {WY_CP_SC_DES_CBC, 8, 16, 1, WY_CP_ERR_BAD_PARAM},
      {WY_CP_SC_DES3_ECB, 16, 0, 1, 0}, {WY_CP_SC_DES3_ECB, 24, 0, 1, 0},
      {WY_CP_SC_DES3_ECB, 8, 0, 1, WY_CP_ERR_BAD_PARAM},
      {WY_CP_SC_DES3_ECB, 32, 0, 1, WY_CP_ERR_BAD_PARAM},
      {WY_CP_SC_DES3_CBC, 24, 8, 0, 0},
      {WY_CP_SC_AES_ECB, 16, 0, 2, WY_CP_ERR_BAD_PARAM},  // direction 2
  };
  for (const Case &c : cases) {
    Ctx ctx(WY_CP_CLASS_CIPHER, c.alg);
    // An IV length of 0 goes with a null pointer: ECB must accept that, while CBC must refuse it.
    EXPECT_EQ(wy_pf_cp_sc_start(ctx, key.data(), c.key_len, c.iv_len ? iv.data() : nullptr, c.iv_len,
                                c.dir),
              c.result)
        << std::hex << c.alg << std::dec << " key " << c.key_len << " iv " << c.iv_len;
    // A refused start leaves nothing started.
    uint8_t b[16] = {};
    // 16 bytes are one AES block or two DES blocks, so the update can't be refused for its length,
    // only because nothing was started.
    if (c.result != 0) {
      EXPECT_EQ(wy_pf_cp_sc_update(ctx, b, 16, b), WY_CP_ERR_BAD_STATE);
    }
  }
  void *gp = nullptr;
  ASSERT_EQ(crypto_cipher_alloc_ctx(&gp, WY_CRYPTO_ALG_AES_CBC_NOPAD), 0);
  // One wrong argument per call on one context: 20 is no AES key length, 15 is one byte short of
  // the IV, and 2 is no mode. The other arguments stay good, so each refusal has a single cause.
  EXPECT_EQ(crypto_cipher_init(gp, 0, key.data(), 20, iv.data(), 16), WY_CP_ERR_BAD_PARAM);
  EXPECT_EQ(crypto_cipher_init(gp, 0, key.data(), 16, iv.data(), 15), WY_CP_ERR_BAD_PARAM);
  EXPECT_EQ(crypto_cipher_init(gp, 2, key.data(), 16, iv.data(), 16), WY_CP_ERR_BAD_PARAM);
  crypto_cipher_free_ctx(gp);
  ASSERT_EQ(crypto_mac_alloc_ctx(&gp, WY_CRYPTO_ALG_HMAC_SHA256), 0);
  EXPECT_EQ(crypto_mac_init(gp, key.data(), 0), WY_CP_ERR_BAD_PARAM);
  crypto_mac_free_ctx(gp);
}

TEST(CryptoMisuse, PartialBlocksAndOffsets) {
  const Bytes key(16, 0x33), iv(16, 0x44);
  uint8_t buf[48] = {};
  for (uint32_t alg : {WY_CP_SC_AES_ECB, WY_CP_SC_AES_CBC, WY_CP_SC_DES_CBC, WY_CP_SC_DES3_ECB}) {
    Ctx ctx(WY_CP_CLASS_CIPHER, alg);
    // Single DES takes 8 key bytes; 16 suits AES-128 and also triple DES with two keys.
    uint32_t kl = alg == WY_CP_SC_DES_CBC ? 8 : 16;
    // 8 is the DES block size. AES ECB gets 8 as well, which does no harm because ECB doesn't look
    // at the IV.
    uint32_t il = alg == WY_CP_SC_AES_CBC ? 16 : 8;
    ASSERT_EQ(wy_pf_cp_sc_start(ctx, key.data(), kl, iv.data(), il, WY_CP_ENCRYPT), 0);
    // 12 is a multiple of neither 8 nor 16, so one length is a partial block for DES and AES
    // alike.
    EXPECT_EQ(wy_pf_cp_sc_update(ctx, buf, 12, buf), WY_CP_ERR_BAD_PARAM) << std::hex << alg;
    // Room for 48 bytes rules out a short buffer as the reason; 17 is one byte past a whole number
    // of blocks for both block sizes.
    uint32_t len = 48;
    EXPECT_EQ(wy_pf_cp_sc_finish(ctx, buf, 17, buf, &len), WY_CP_ERR_BAD_PARAM) << std::hex << alg;
    // Still started: whole blocks go on.
    EXPECT_EQ(wy_pf_cp_sc_update(ctx, buf, 16, buf), 0);
    // Whole blocks this time, but 16 bytes of output don't fit in 8, so the error changes from bad
    // parameter to short buffer.
    len = 8;
    EXPECT_EQ(wy_pf_cp_sc_finish(ctx, buf, 16, buf, &len), WY_CP_ERR_SHORT_BUFFER);
  }
  // CTR takes any length; start_params only an offset inside the block,
  // and only for CTR.
  Ctx ctr(WY_CP_CLASS_CIPHER, WY_CP_SC_AES_CTR);
  wy_cp_sc_params p{16, 48};
  EXPECT_EQ(wy_pf_cp_sc_start_params(ctr, key.data(), 16, iv.data(), 16, 1, &p), WY_CP_ERR_BAD_PARAM);
  // CTR would take a single byte, so this refusal shows that the failed start_params left the
  // context unstarted.
  EXPECT_EQ(wy_pf_cp_sc_update(ctr, buf, 1, buf), WY_CP_ERR_BAD_STATE);
  EXPECT_EQ(wy_pf_cp_sc_start_params(ctr, key.data(), 16, iv.data(), 16, 1, nullptr), WY_CP_ERR_BAD_PARAM);
  // 15 is the last offset inside a 16-byte block. The 13 bytes that follow use the 1 byte left of
  // that block and 12 of the next, so the update crosses a block boundary.
  p.offset = 15;
  EXPECT_EQ(wy_pf_cp_sc_start_params(ctr, key.data(), 16, iv.data(), 16, 1, &p), 0);
  EXPECT_EQ(wy_pf_cp_sc_update(ctr, buf, 13, buf), 0);
  Ctx cbc(WY_CP_CLASS_CIPHER, WY_CP_SC_AES_CBC);
  // The same p has just been accepted for CTR, so it is the algorithm that is refused, and with a
  // different error than a bad offset.
  EXPECT_EQ(wy_pf_cp_sc_start_params(cbc, key.data(), 16, iv.data(), 16, 1, &p), WY_CP_ERR_NOT_SUPPORTED);

  void *gp = nullptr;
  ASSERT_EQ(crypto_cipher_alloc_ctx(&gp, WY_CRYPTO_ALG_AES_ECB_NOPAD), 0);
  ASSERT_EQ(crypto_cipher_init(gp, WY_CRYPTO_MODE_DECRYPT, key.data(), 16, nullptr, 0), 0);
  // 20 is one AES block and 4 bytes, 33 is two blocks and 1 byte; update and final both refuse the
  // remainder.
  EXPECT_EQ(crypto_cipher_update(gp, buf, 20, buf), WY_CP_ERR_BAD_PARAM);
  EXPECT_EQ(crypto_cipher_final(gp, buf, 33, buf), WY_CP_ERR_BAD_PARAM);
  crypto_cipher_free_ctx(gp);
}

TEST(CryptoMisuse, CallOrderAndClass) {
  uint8_t buf[64] = {};
  uint32_t len = sizeof(buf);
  const Bytes key(16, 0x55);

  // A digest: nothing before start, nothing after finish but a new start;
  // too little room keeps the digest going.
  Ctx md(WY_CP_CLASS_DIGEST, WY_CP_MD_SHA256);
  EXPECT_EQ(wy_pf_cp_md_update(md, buf, 4), WY_CP_ERR_BAD_STATE);
  EXPECT_EQ(wy_pf_cp_md_finish(md, buf, &len), WY_CP_ERR_BAD_STATE);
  ASSERT_EQ(wy_pf_cp_md_start(md), 0);
  // One byte less than a SHA-256 digest. The finish with 32 succeeds without a new start, so the
  // short one didn't end the digest.
  len = 31;
  EXPECT_EQ(wy_pf_cp_md_finish(md, buf, &len), WY_CP_ERR_SHORT_BUFFER);
  len = 32;
  EXPECT_EQ(wy_pf_cp_md_finish(md, buf, &len), 0);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(wy_pf_cp_md_update(md, buf, 4), WY_CP_ERR_BAD_STATE);
  // The digest is already finished here, so these two calls show the order of the checks: finish
  // looks at its length pointer before the state, update looks at the state before its data
  // pointer.
  EXPECT_EQ(wy_pf_cp_md_finish(md, buf, nullptr), WY_CP_ERR_BAD_PARAM);
  EXPECT_EQ(wy_pf_cp_md_update(md, nullptr, 4), WY_CP_ERR_BAD_STATE);

  // A cipher after finish, a MAC before start.
  Ctx sc(WY_CP_CLASS_CIPHER, WY_CP_SC_AES_ECB);
  ASSERT_EQ(wy_pf_cp_sc_start(sc, key.data(), 16, nullptr, 0, 1), 0);
  len = 16;
  ASSERT_EQ(wy_pf_cp_sc_finish(sc, buf, 16, buf, &len), 0);
  EXPECT_EQ(wy_pf_cp_sc_update(sc, buf, 16, buf), WY_CP_ERR_BAD_STATE);
  Ctx mc(WY_CP_CLASS_MAC, WY_CP_MC_AES_CMAC);
  EXPECT_EQ(wy_pf_cp_mc_update(mc, buf, 4), WY_CP_ERR_BAD_STATE);
  EXPECT_EQ(wy_pf_cp_mc_finish(mc, buf), WY_CP_ERR_BAD_STATE);

  // Calls of another class on each context; no context at all.
  EXPECT_EQ(wy_pf_cp_md_start(sc), WY_CP_ERR_BAD_STATE);
  // A context of the wrong class gives the same error as a call out of order; a null context gives
  // bad parameter instead.
  EXPECT_EQ(wy_pf_cp_sc_start(md, key.data(), 16, nullptr, 0, 1), WY_CP_ERR_BAD_STATE);
  EXPECT_EQ(wy_pf_cp_mc_start(sc, key.data()), WY_CP_ERR_BAD_STATE);
  EXPECT_EQ(wy_pf_cp_ac_ecdh(mc, buf, buf, buf, buf, buf, buf, &len), WY_CP_ERR_BAD_STATE);
  EXPECT_EQ(wy_pf_cp_md_start(nullptr), WY_CP_ERR_BAD_PARAM);
  EXPECT_EQ(wy_pf_cp_sc_update(nullptr, buf, 16, buf), WY_CP_ERR_BAD_PARAM);

  // The GP-style contexts do not stand in for each other.
  void *hash = nullptr, *mac = nullptr;
  ASSERT_EQ(crypto_hash_alloc_ctx(&hash, WY_CRYPTO_ALG_SHA256), 0);
  ASSERT_EQ(crypto_mac_alloc_ctx(&mac, WY_CRYPTO_ALG_HMAC_SHA256), 0);
  // Here a context of the wrong kind is a bad parameter, unlike in the wy_pf_cp_* calls above,
  // where it is a bad state.
  EXPECT_EQ(crypto_mac_init(hash, key.data(), 16), WY_CP_ERR_BAD_PARAM);
  EXPECT_EQ(crypto_hash_init(mac), WY_CP_ERR_BAD_PARAM);
  EXPECT_EQ(crypto_cipher_update(hash, buf, 16, buf), WY_CP_ERR_BAD_PARAM);
  EXPECT_EQ(crypto_hash_update(hash, buf, 4), WY_CP_ERR_BAD_STATE) << "before init";
  ASSERT_EQ(crypto_hash_init(hash), 0);
  EXPECT_EQ(crypto_hash_final(hash, buf, 31), WY_CP_ERR_SHORT_BUFFER);
  crypto_mac_free_ctx(hash);  // not a MAC context: left alone
  // Succeeds only if the digest survived both the short final and the free by the wrong kind of
  // call.
  EXPECT_EQ(crypto_hash_final(hash, buf, 32), 0);
  crypto_hash_free_ctx(hash);
  crypto_mac_free_ctx(mac);
  crypto_hash_free_ctx(nullptr);
}

// A predictable source: fill gets the object back through arg and writes consecutive byte values,
// carrying on from one call to the next and wrapping to 0 after 255. With fail set it returns 1
// and leaves the output untouched.
struct Counting_source {
  uint8_t next = 0;
  bool fail = false;
  static int fill(void *arg, uint8_t *out, size_t len) {
    auto *s = static_cast<Counting_source *>(arg);
    if (s->fail) return 1;
    for (size_t i = 0; i < len; ++i) out[i] = s->next++;
    return 0;
  }
};

TEST(CryptoMisuse, TestsReplaceTheRandomSource) {
  Counting_source src;
  // The provider holds a pointer to the local src from here on, so the source has to be put back
  // before src goes out of scope.
  wy_pf_cp_set_random_source(&Counting_source::fill, &src);
  uint8_t a[4] = {}, b[3] = {};
  ASSERT_EQ(wy_pf_cp_rd_random(0, a, sizeof(a)), 0);
  ASSERT_EQ(crypto_rng_read(b, sizeof(b)), 0);
  // Four bytes and then three in unbroken sequence: both interfaces draw from the one source, and
  // neither takes more bytes than it was asked for.
  EXPECT_EQ(Bytes(a, a + 4), (Bytes{0, 1, 2, 3}));
  EXPECT_EQ(Bytes(b, b + 3), (Bytes{4, 5, 6}));
  EXPECT_EQ(wy_pf_cp_rd_random(1, a, sizeof(a)), WY_CP_ERR_BAD_PARAM) << "only source 0";
  // The source's own return value of 1 doesn't reach the caller; both interfaces turn it into the
  // generic error.
  src.fail = true;
  EXPECT_EQ(wy_pf_cp_rd_random(0, a, sizeof(a)), WY_CP_ERR_GENERIC);
  EXPECT_EQ(crypto_rng_read(b, sizeof(b)), WY_CP_ERR_GENERIC);

  // The provider's own generator again: two draws differ.
  wy_pf_cp_set_random_source(nullptr, nullptr);
  uint8_t x[32], y[32];
  ASSERT_EQ(wy_pf_cp_rd_random(0, x, sizeof(x)), 0);
  ASSERT_EQ(wy_pf_cp_rd_random(0, y, sizeof(y)), 0);
  EXPECT_NE(memcmp(x, y, sizeof(x)), 0);
  EXPECT_EQ(wy_pf_cp_rd_random(0, nullptr, 4), WY_CP_ERR_BAD_PARAM);
  // A null buffer is accepted when no bytes are asked for, and refused just above when 4 are.
  EXPECT_EQ(wy_pf_cp_rd_random(0, nullptr, 0), 0);
}

}  // namespace
