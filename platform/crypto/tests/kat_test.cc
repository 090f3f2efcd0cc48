// Known answers of the digests, MACs and ciphers, from the published
// vectors: MD5 (RFC 1321), SHA (FIPS 180), HMAC-SHA-256 (RFC 4231), AES
// (SP 800-38A), AES-CMAC (RFC 4493), DES (FIPS 81 and the classic worked
// example), three-key 3DES (SP 800-67); two-key 3DES and the CBC forms of
// 3DES as the openssl command line computes them.
#include <gtest/gtest.h>

#include <cstring>

#include "hex.h"
#include "wy_crypto.h"

using namespace cptest;

namespace {

// Drives the provider with fixed inputs and compares the bytes that come back with known answers.
// The tables hold hex text that hex() decodes; digest() and run() each carry one row through open,
// start, update and finish, and their Ctx closes the handle on return. Two tests send vectors of
// the same kind through the crypto_* calls for SHA-256 and AES, and a third does so for HMAC. The
// last two tests compare one run of the provider with another, as they are about counter
// arithmetic and stream positions.
const std::string Abc = "abc";
// 56 bytes: with the 0x80 byte and the 8-byte length that makes 65, one more than a 64-byte block,
// so the padding of SHA-1, SHA-224 and SHA-256 spills into a second block.
const std::string Msg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, the same edge for SHA-384 and SHA-512: 112 + 1 + 16 = 129, one more than their
// 128-byte block.
const std::string Msg896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
    "qrsmnopqrstnopqrstu";
const std::string Million_a(1000000, 'a');

// The digest of `msg` fed in updates of `chunk` bytes (0: no update at all).
Bytes digest(uint32_t alg, const std::string &msg, size_t chunk) {
  Ctx c(WY_CP_CLASS_DIGEST, alg);
  EXPECT_EQ(c.open_result, 0);
  EXPECT_EQ(wy_pf_cp_md_start(c), 0);
  // The test of chunk also keeps a step of 0 from looping for ever on a message that is not empty.
  for (size_t off = 0; chunk && off < msg.size(); off += chunk) {
    // The last update takes what is left: a million bytes in chunks of 1023 make 977 full updates
    // and one of 529.
    size_t n = msg.size() - off < chunk ? msg.size() - off : chunk;
    EXPECT_EQ(wy_pf_cp_md_update(c, msg.data() + off, uint32_t(n)), 0);
  }
  // 64 bytes hold the longest digest, SHA-512. The call puts the true length in len, and cutting
  // out to it makes a wrong length fail the comparison too, such as anything but 16 for MD5.
  Bytes out(64);
  uint32_t len = uint32_t(out.size());
  EXPECT_EQ(wy_pf_cp_md_finish(c, out.data(), &len), 0);
  out.resize(len);
  return out;
}

TEST(CryptoKat, Digests) {
  struct Case {
    uint32_t alg;
    // A reference, so the rows over Million_a do not copy it. The strings built from literals live
    // as long as the table, since brace initialisation of an aggregate extends their lifetime.
    const std::string &msg;
    size_t chunk;
    const char *digest;
  } cases[] = {
      // RFC 1321, A.5
      {WY_CP_MD_MD5, "", 0, "d41d8cd98f00b204e9800998ecf8427e"},
      {WY_CP_MD_MD5, "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
      {WY_CP_MD_MD5, Abc, 3, "900150983cd24fb0d6963f7d28e17f72"},
      {WY_CP_MD_MD5, "message digest", 14, "f96b697d7cb7938d525a2f31aaf161d0"},
      {WY_CP_MD_MD5, "abcdefghijklmnopqrstuvwxyz", 5, "c3fcd3d76192e4007dfb496cca67e13b"},
      {WY_CP_MD_MD5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 62,
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {WY_CP_MD_MD5,
       "12345678901234567890123456789012345678901234567890123456789012345678901234567890", 7,
       "57edf4a22be3c955ac49da2e2107b67a"},
      // FIPS 180 examples
      {WY_CP_MD_SHA1, Abc, 3, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {WY_CP_MD_SHA1, Msg448, 56, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {WY_CP_MD_SHA1, Million_a, 1000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {WY_CP_MD_SHA224, Abc, 3, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {WY_CP_MD_SHA224, Msg448, 56, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {WY_CP_MD_SHA224, Million_a, 4096, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
      {WY_CP_MD_SHA256, "", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {WY_CP_MD_SHA256, Abc, 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {WY_CP_MD_SHA256, Msg448, 56, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // The million bytes in many updates, none of them a whole block.
      {WY_CP_MD_SHA256, Million_a, 1023,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {WY_CP_MD_SHA256, Million_a, 1, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {WY_CP_MD_SHA384, Abc, 3,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {WY_CP_MD_SHA384, Msg896, 112,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
      {WY_CP_MD_SHA384, Million_a, 777,
       "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
      {WY_CP_MD_SHA512, Abc, 3,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feeb"
       "bd454d4423643ce80e2a9ac94fa54ca49f"},
      {WY_CP_MD_SHA512, Msg896, 100,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b543"
       "3ac7d329eeb6dd26545e96e55b874be909"},
      {WY_CP_MD_SHA512, Million_a, 1000,
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c3"
       "1beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  // The chunk size must not change the digest: the 80 digits in sevens are eleven updates of 7 and
  // one of 3, and the million bytes give one SHA-256 value in chunks of 1023 and of 1. A failing
  // row is reported and the loop goes on.
  for (const Case &c : cases)
    EXPECT_EQ(digest(c.alg, c.msg, c.chunk), hex(c.digest))
        << std::hex << c.alg << " over " << c.msg.size() << " bytes in chunks of " << std::dec
        << c.chunk;
}

TEST(CryptoKat, Sha256OfTheGpStyleCalls) {
  for (const auto &[msg, want] :
       {std::pair{std::string(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        std::pair{Msg448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"}}) {
    void *ctx = nullptr;
    ASSERT_EQ(crypto_hash_alloc_ctx(&ctx, WY_CRYPTO_ALG_SHA256), 0);
    ASSERT_EQ(crypto_hash_init(ctx), 0);
    // For the empty string this is an update of length 0, where digest() with chunk 0 makes no
    // update at all; both must give the digest of nothing.
    ASSERT_EQ(crypto_hash_update(ctx, msg.data(), msg.size()), 0);
    Bytes out(32);
    ASSERT_EQ(crypto_hash_final(ctx, out.data(), out.size()), 0);
    EXPECT_EQ(out, hex(want));
    crypto_hash_free_ctx(ctx);
  }
}

// The keys run from 4 to 131 bytes and so lie on both sides of SHA-256's 64-byte block. HMAC pads
// a shorter key with zeros and hashes a longer one first.
TEST(CryptoKat, HmacSha256) {
  // RFC 4231 test cases 1, 2, 3, 4, 6, 7.
  const Bytes aa131(131, 0xaa);
  struct Case {
    Bytes key, data;
    const char *mac;
  } cases[] = {
      {Bytes(20, 0x0b), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {aa131, text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {aa131,
       text("This is a test using a larger than block-size key and a larger than block-size data. "
            "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  void *ctx = nullptr;
  ASSERT_EQ(crypto_mac_alloc_ctx(&ctx, WY_CRYPTO_ALG_HMAC_SHA256), 0);
  for (const Case &c : cases) {
    // One context for all: each init starts afresh. The data in two pieces.
    ASSERT_EQ(crypto_mac_init(ctx, c.key.data(), c.key.size()), 0);
    // 50 bytes are split into 25 and 25, which cuts inside a block. The second piece is taken as
    // the remainder, so an odd length would lose nothing.
    size_t half = c.data.size() / 2;
    ASSERT_EQ(crypto_mac_update(ctx, c.data.data(), half), 0);
    ASSERT_EQ(crypto_mac_update(ctx, c.data.data() + half, c.data.size() - half), 0);
    Bytes out(32);
    ASSERT_EQ(crypto_mac_final(ctx, out.data(), out.size()), 0);
    EXPECT_EQ(out, hex(c.mac)) << c.mac;
  }
  crypto_mac_free_ctx(ctx);
}

TEST(CryptoKat, AesCmac) {
  // RFC 4493, section 4.
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  // Each case uses a prefix of these 64 bytes.
  const Bytes msg = hex(
      "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
  // The lengths cover both endings of CMAC. 16 and 64 end on a whole block, which is masked with
  // the first subkey; 0 and 40 need padding and use the second.
  struct Case {
    size_t len;
    const char *mac;
  } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
               {16, "070a16b46b4d4144f79bdd9dd04a287c"},
               {40, "dfa66747de9ae63030ca32611497c827"},
               {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  Ctx c(WY_CP_CLASS_MAC, WY_CP_MC_AES_CMAC);
  ASSERT_EQ(c.open_result, 0);
  for (const Case &k : cases) {
    // Fed in 32-byte chunks, as the secure element library does.
    ASSERT_EQ(wy_pf_cp_mc_start(c, key.data()), 0);
    // 40 bytes go in as 32 and 8, 64 as 32 and 32. For length 0 the loop makes no update, so
    // finish has to supply the padded empty block by itself.
    for (size_t off = 0; off < k.len; off += 32)
      ASSERT_EQ(wy_pf_cp_mc_update(c, msg.data() + off, uint32_t(k.len - off < 32 ? k.len - off : 32)), 0);
    Bytes out(16);
    ASSERT_EQ(wy_pf_cp_mc_finish(c, out.data()), 0);
    EXPECT_EQ(out, hex(k.mac)) << k.len << " bytes";
  }
}

// --- block ciphers ------------------------------------------------------------------

const char *const Sp800_38a_plain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
const char *const K128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char *const K192 = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char *const K256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char *const Cbc_iv = "000102030405060708090a0b0c0d0e0f";
// The low byte is already ff, so the step to the second block carries: ..fcfdfeff becomes
// ..fcfdff00.
const char *const Ctr_block = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

// An empty iv marks a mode without one; the tests then pass a null pointer and length 0.
struct Cipher_case {
  const char *what;
  uint32_t alg;
  const char *key, *iv, *plain, *cipher;
};

// Shared by the provider test, which runs every row, and the GP-style test, which picks the AES
// ECB and CBC rows. A row needs whole blocks and at least one of them, because run() always feeds
// the first block on its own.
const Cipher_case Cipher_cases[] = {
    // SP 800-38A F.1, F.2, F.5
    {"ECB-AES128", WY_CP_SC_AES_ECB, K128, "", Sp800_38a_plain,
     "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
    {"ECB-AES192", WY_CP_SC_AES_ECB, K192, "", Sp800_38a_plain,
     "bd334f1d6e45f25ff712a214571fa5cc 974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e 9a4b41ba738d6c72fb16691603c18e0e"},
    {"ECB-AES256", WY_CP_SC_AES_ECB, K256, "", Sp800_38a_plain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8 591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d 23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"CBC-AES128", WY_CP_SC_AES_CBC, K128, Cbc_iv, Sp800_38a_plain,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"CBC-AES192", WY_CP_SC_AES_CBC, K192, Cbc_iv, Sp800_38a_plain,
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {"CBC-AES256", WY_CP_SC_AES_CBC, K256, Cbc_iv, Sp800_38a_plain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"CTR-AES128", WY_CP_SC_AES_CTR, K128, Ctr_block, Sp800_38a_plain,
     "874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee"},
    {"CTR-AES192", WY_CP_SC_AES_CTR, K192, Ctr_block, Sp800_38a_plain,
     "1abc932417521ca24f2b0459fe7e6e0b 090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf7 4f78a7f6d29809585a97daec58c6b050"},
    {"CTR-AES256", WY_CP_SC_AES_CTR, K256, Ctr_block, Sp800_38a_plain,
     "601ec313775789a5b7a7f504bbf3d228 f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988d dfc9c58db67aada613c2dd08457941a6"},
    // DES: the classic worked example; FIPS 81 ECB and CBC.
    {"DES-ECB", WY_CP_SC_DES_ECB, "133457799bbcdff1", "", "0123456789abcdef", "85e813540f0ab405"},
    {"DES-ECB FIPS 81", WY_CP_SC_DES_ECB, "0123456789abcdef", "",
     "4e6f772069732074 68652074696d6520 666f7220616c6c20",
     "3fa40e8a984d4815 6a271787ab8883f9 893d51ec4b563b53"},
    {"DES-CBC FIPS 81", WY_CP_SC_DES_CBC, "0123456789abcdef", "1234567890abcdef",
     "4e6f772069732074 68652074696d6520 666f7220616c6c20",
     "e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6"},
    // 3DES: SP 800-67's three-key example; two-key and CBC by openssl.
    {"3DES-ECB three keys", WY_CP_SC_DES3_ECB,
     "0123456789abcdef 23456789abcdef01 456789abcdef0123", "",
     "5468652071756663 6b2062726f776e20 666f78206a756d70",
     "a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900"},
    {"3DES-ECB two keys", WY_CP_SC_DES3_ECB, "0123456789abcdef 23456789abcdef01", "",
     "5468652071756663 6b2062726f776e20 666f78206a756d70",
     "c44862f70cf2fbdc 9077d0909fa91b88 4cabd61fc58e0cbb"},
    {"3DES-CBC two keys", WY_CP_SC_DES3_CBC, "0123456789abcdef 23456789abcdef01",
     "1234567890abcdef", "5468652071756663 6b2062726f776e20 666f78206a756d70",
     "b0ed7d5e6849dc73 cfb0c1915e64897f 8182f143185f6cf1"},
    {"3DES-CBC three keys", WY_CP_SC_DES3_CBC,
     "0123456789abcdef 23456789abcdef01 456789abcdef0123", "1234567890abcdef",
     "5468652071756663 6b2062726f776e20 666f78206a756d70",
     "38413d4ba2325cf1 141f707471ac2ced 57db530f0123b5ac"},
};

// Runs the cipher over `in`: the first block through update, the rest
// through finish (in place when asked).
Bytes run(const Cipher_case &c, uint32_t dir, const Bytes &in, bool in_place) {
  // A fresh context for each run, so no key, IV or direction is left over from the run before.
  Ctx ctx(WY_CP_CLASS_CIPHER, c.alg);
  EXPECT_EQ(ctx.open_result, 0);
  Bytes key = hex(c.key), iv = hex(c.iv);
  EXPECT_EQ(wy_pf_cp_sc_start(ctx, key.data(), uint32_t(key.size()), iv.empty() ? nullptr : iv.data(),
                              uint32_t(iv.size()), dir),
            0);
  Bytes out(in.size());
  Bytes buf = in;
  // In place, buf is both source and destination and is what gets returned; otherwise the result
  // goes to out and buf is just read.
  uint8_t *dst = in_place ? buf.data() : out.data();
  // Relies on the numbering of the algorithms: the DES and 3DES values must start at
  // WY_CP_SC_DES_ECB and lie above the AES ones. A new AES value above it would be fed 8 bytes
  // here.
  size_t first = c.alg >= WY_CP_SC_DES_ECB ? 8 : 16;  // one block
  EXPECT_EQ(wy_pf_cp_sc_update(ctx, buf.data(), uint32_t(first), dst), 0);
  uint32_t len = uint32_t(in.size() - first);
  // len is passed twice: by value as the input length, and by address as the room, which comes
  // back as the bytes written. An AES row has 64 - 16 = 48 bytes left, a 24-byte DES row 16, and
  // the single-block DES row 0, so finish also has to take an empty tail.
  EXPECT_EQ(wy_pf_cp_sc_finish(ctx, buf.data() + first, len, dst + first, &len), 0);
  EXPECT_EQ(len, in.size() - first);
  return in_place ? buf : out;
}

TEST(CryptoKat, BlockCiphersBothWays) {
  for (const Cipher_case &c : Cipher_cases) {
    Bytes plain = hex(c.plain), cipher = hex(c.cipher);
    EXPECT_EQ(run(c, WY_CP_ENCRYPT, plain, false), cipher) << c.what << " encrypt";
    EXPECT_EQ(run(c, WY_CP_DECRYPT, cipher, false), plain) << c.what << " decrypt";
    // Deciphering in place is the harder direction for CBC: each ciphertext block is needed for
    // the block after it, yet is overwritten by its own plaintext.
    EXPECT_EQ(run(c, WY_CP_DECRYPT, cipher, true), plain) << c.what << " decrypt in place";
  }
}

TEST(CryptoKat, AesOfTheGpStyleCallsWithTheirOwnModeNumbers) {
  for (const Cipher_case &c : Cipher_cases) {
    // Set by the two branches below; a row of another algorithm is skipped before it is used.
    uint32_t algo;
    if (c.alg == WY_CP_SC_AES_ECB)
      algo = WY_CRYPTO_ALG_AES_ECB_NOPAD;
    else if (c.alg == WY_CP_SC_AES_CBC)
      algo = WY_CRYPTO_ALG_AES_CBC_NOPAD;
    else
      continue;
    Bytes key = hex(c.key), iv = hex(c.iv), plain = hex(c.plain), cipher = hex(c.cipher);
    void *ctx = nullptr;
    ASSERT_EQ(crypto_cipher_alloc_ctx(&ctx, algo), 0);
    // Mode 0 enciphers here.
    for (auto [mode, in, want] : {std::tuple{WY_CRYPTO_MODE_ENCRYPT, plain, cipher},
                                  std::tuple{WY_CRYPTO_MODE_DECRYPT, cipher, plain}}) {
      // The second pass starts the same context again with the other direction, so init must
      // replace the key schedule and IV left by the first.
      ASSERT_EQ(crypto_cipher_init(ctx, mode, key.data(), key.size(), iv.empty() ? nullptr : iv.data(),
                                   iv.size()),
                0);
      Bytes out(in.size());
      // Two of the four blocks go in here and the other two through final. In CBC the third block
      // comes out right if the chaining value was kept between the calls.
      ASSERT_EQ(crypto_cipher_update(ctx, in.data(), 32, out.data()), 0);
      ASSERT_EQ(crypto_cipher_final(ctx, in.data() + 32, in.size() - 32, out.data() + 32), 0);
      EXPECT_EQ(out, want) << c.what << " mode " << mode;
    }
    crypto_cipher_free_ctx(ctx);
  }
}

// --- AES-CTR from a byte position ---------------------------------------------------------

// 128-bit big-endian counter block plus n.
Bytes add(Bytes ctr, uint64_t n) {
  // Adds from the last byte upwards and stops once nothing is left to add. Adding 2 to a counter
  // ending in bbfffffffe turns fe into 00 with a carry, each ff into 00 likewise, and bb into bc.
  // A carry out of byte 0 is dropped, so the sum wraps at 128 bits.
  for (int b = 15; b >= 0 && n; --b) {
    uint64_t s = ctr[b] + (n & 0xFF);
    ctr[b] = uint8_t(s);
    // The carry joins the rest of n, so one variable holds all that the next byte has to take.
    n = (n >> 8) + (s >> 8);
  }
  return ctr;
}

// Makes one long stream, then restarts at chosen bytes and expects the tail of that stream. A
// start at byte p takes the counter block advanced by p / 16 and skips p % 16 bytes of keystream.
TEST(CryptoKat, CtrBegunAtAnyByteEqualsASliceOfOneLongRun) {
  const Bytes key = hex(K256);
  // A counter whose low bytes carry into the upper half during the run.
  const Bytes ctr = hex("00112233445566778899aabbfffffffe");
  Bytes plain(1000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 + 3);

  Bytes whole(plain.size());
  {
    Ctx c(WY_CP_CLASS_CIPHER, WY_CP_SC_AES_CTR);
    ASSERT_EQ(wy_pf_cp_sc_start(c, key.data(), 32, ctr.data(), 16, WY_CP_ENCRYPT), 0);
    // Updates of odd lengths carry the keystream position across calls.
    size_t off = 0;
    // The pieces end at bytes 1, 16, 33, 133 and 136, on a block boundary and off it, which leaves
    // 864 bytes for finish.
    for (size_t n : {1, 15, 17, 100, 3}) {
      ASSERT_EQ(wy_pf_cp_sc_update(c, plain.data() + off, uint32_t(n), whole.data() + off), 0);
      off += n;
    }
    uint32_t len = uint32_t(plain.size() - off);
    ASSERT_EQ(wy_pf_cp_sc_finish(c, plain.data() + off, len, whole.data() + off, &len), 0);
  }
  // The positions lie at and around the first block edges, in the middle, and at the last byte,
  // where a single byte is left.
  for (size_t p : {0, 1, 15, 16, 17, 31, 32, 500, 999}) {
    Ctx c(WY_CP_CLASS_CIPHER, WY_CP_SC_AES_CTR);
    // For p = 500 the offset is 4, the length 500, and the counter block below is advanced by 31.
    wy_cp_sc_params params{uint32_t(p % 16), uint32_t(plain.size() - p)};
    Bytes block = add(ctr, p / 16);
    // Begun as deciphering although plaintext goes in: CTR XORs the same keystream either way, so
    // the result must equal the enciphered stream.
    ASSERT_EQ(wy_pf_cp_sc_start_params(c, key.data(), 32, block.data(), 16, WY_CP_DECRYPT, &params), 0);
    Bytes out(plain.size() - p);
    uint32_t len = uint32_t(out.size());
    ASSERT_EQ(wy_pf_cp_sc_finish(c, plain.data() + p, len, out.data(), &len), 0);
    EXPECT_EQ(out, Bytes(whole.begin() + long(p), whole.end())) << "from byte " << p;
    // The length given is the most the operation takes.
    uint8_t more = 0;
    ASSERT_EQ(wy_pf_cp_sc_start_params(c, key.data(), 32, block.data(), 16, WY_CP_ENCRYPT, &params), 0);
    // Uses up the whole length given at the start, so that the single byte in the next call is the
    // first one too many.
    ASSERT_EQ(wy_pf_cp_sc_update(c, plain.data() + p, params.length, out.data()), 0);
    EXPECT_EQ(wy_pf_cp_sc_update(c, &more, 1, &more), WY_CP_ERR_BAD_PARAM) << "past the length";
  }
}

// Builds the expected keystream out of ECB blocks, independent of the CTR code's own counting. A
// counter that wrapped within its low 32 or 64 bits would leave ff in the upper bytes and miss the
// second block.
TEST(CryptoKat, CtrCounterCarriesThroughAll128Bits) {
  // From all ones the next block's counter is zero: the keystream is
  // E(ff..ff) || E(00..00), as ECB gives them.
  const Bytes key = hex(K128);
  const Bytes ones(16, 0xFF), zero(16, 0), plain(32, 0);
  Bytes ecb(32);
  {
    Ctx c(WY_CP_CLASS_CIPHER, WY_CP_SC_AES_ECB);
    // The two counter values in order, all ones and then the zero it wraps to.
    Bytes in = ones;
    in.insert(in.end(), zero.begin(), zero.end());
    ASSERT_EQ(wy_pf_cp_sc_start(c, key.data(), 16, nullptr, 0, WY_CP_ENCRYPT), 0);
    ASSERT_EQ(wy_pf_cp_sc_update(c, in.data(), 32, ecb.data()), 0);
  }
  Ctx c(WY_CP_CLASS_CIPHER, WY_CP_SC_AES_CTR);
  ASSERT_EQ(wy_pf_cp_sc_start(c, key.data(), 16, ones.data(), 16, WY_CP_ENCRYPT), 0);
  Bytes out(32);
  // The plaintext is all zeros, so the XOR leaves the bare keystream in out, ready to compare with
  // the ECB blocks.
  ASSERT_EQ(wy_pf_cp_sc_update(c, plain.data(), 32, out.data()), 0);
  EXPECT_EQ(out, ecb);
}

}  // namespace
