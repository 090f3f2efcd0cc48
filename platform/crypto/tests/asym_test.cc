// RSA-CRT decryption of what the openssl command line enciphered under a
// key pair made at build time, and ECDH on P-256 against RFC 5903.
#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <fstream>
#include <iterator>

#include "hex.h"
#include "wy_crypto.h"

using namespace cptest;

namespace {

// Checks RSA decryption and P-256 key agreement through the provider's public calls. The RSA test
// rebuilds the key blob from a PEM file with test_key, loads message and ciphertext with
// read_file, and then sends good and damaged inputs through one context. The ECDH test walks a
// table of scalars and points, valid and invalid, again on one context. The fixture files must be
// present under WY_CRYPTO_FIXTURES.
Bytes read_file(const std::string &name) {
  // A file that cannot be opened gives an empty vector and no error here; the size checks in the
  // RSA test catch that.
  std::ifstream in(std::string(WY_CRYPTO_FIXTURES) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The build's test key as the provider's CRT blob.
wy_cp_rsa_crt_key test_key() {
  wy_cp_rsa_crt_key k{};
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  std::string path = std::string(WY_CRYPTO_FIXTURES) + "/rsa1024.pem";
  EXPECT_EQ(mbedtls_pk_parse_keyfile(&pk, path.c_str(), nullptr), 0) << path;
  // Points into pk, so pk must stay alive until both exports are done; it is freed last.
  mbedtls_rsa_context *rsa = mbedtls_pk_rsa(pk);
  mbedtls_mpi n, e, p, q, d, dp, dq, qp;
  for (mbedtls_mpi *m : {&n, &e, &p, &q, &d, &dp, &dq, &qp}) mbedtls_mpi_init(m);
  EXPECT_EQ(mbedtls_rsa_export(rsa, &n, &p, &q, &d, &e), 0);
  EXPECT_EQ(mbedtls_rsa_export_crt(rsa, &dp, &dq, &qp), 0);
  // Each number is written big-endian and padded with zeros in front to the full field, so a value
  // shorter than its field still ends at the field's last byte. The private exponent d is exported
  // but has no place in the blob.
  mbedtls_mpi_write_binary(&n, k.n, sizeof(k.n));
  mbedtls_mpi_write_binary(&e, k.e, sizeof(k.e));
  mbedtls_mpi_write_binary(&p, k.p, sizeof(k.p));
  mbedtls_mpi_write_binary(&q, k.q, sizeof(k.q));
  mbedtls_mpi_write_binary(&dp, k.dp, sizeof(k.dp));
  mbedtls_mpi_write_binary(&dq, k.dq, sizeof(k.dq));
  mbedtls_mpi_write_binary(&qp, k.qinv, sizeof(k.qinv));
  for (mbedtls_mpi *m : {&n, &e, &p, &q, &d, &dp, &dq, &qp}) mbedtls_mpi_free(m);
  mbedtls_pk_free(&pk);
  return k;
}

TEST(CryptoAsym, RsaCrtDecryptsTheBuildsCiphertext) {
  const wy_cp_rsa_crt_key key = test_key();
  const Bytes msg = read_file("rsa1024.msg"), enc = read_file("rsa1024.enc");
  ASSERT_EQ(msg.size(), 60u);
  ASSERT_EQ(enc.size(), 128u);
  EXPECT_EQ(key.e[2], 3);

  Ctx c(WY_CP_CLASS_ASYM, WY_CP_AC_RSA_CRT);
  ASSERT_EQ(c.open_result, 0);
  Bytes out(128);
  // Goes in as the room in out and comes back as the length of the message, to which out is then
  // cut before the comparison.
  uint32_t len = 128;
  ASSERT_EQ(wy_pf_cp_ac_rsadec_crt(c, &key, sizeof(key), enc.data(), 128, out.data(), &len), 0);
  out.resize(len);
  EXPECT_EQ(out, msg);

  // Room for less than the message; a tampered ciphertext; a blob whose
  // CRT fields belong to no key; lengths other than the fixed ones.
  len = 59;
  // 59 is one byte short of the 60-byte message, the nearest length that must fail.
  EXPECT_EQ(wy_pf_cp_ac_rsadec_crt(c, &key, sizeof(key), enc.data(), 128, out.data(), &len),
            WY_CP_ERR_SHORT_BUFFER);
  Bytes bad = enc;
  bad[5] ^= 1;
  // Set back to the full 128 so that the refusal below can come from the ciphertext and not from a
  // lack of room.
  len = 128;
  out.assign(128, 0);
  EXPECT_EQ(wy_pf_cp_ac_rsadec_crt(c, &key, sizeof(key), bad.data(), 128, out.data(), &len),
            WY_CP_ERR_REFUSED);
  Bytes above_n(key.n, key.n + 128);  // n itself: not below n
  EXPECT_EQ(wy_pf_cp_ac_rsadec_crt(c, &key, sizeof(key), above_n.data(), 128, out.data(), &len),
            WY_CP_ERR_REFUSED);
  wy_cp_rsa_crt_key mixed = key;
  // Changes one bit in the last byte of the 64-byte dq and leaves n and the other fields as they
  // were. The ciphertext is intact, so the refusal has to come from the key.
  mixed.dq[63] ^= 2;
  EXPECT_EQ(wy_pf_cp_ac_rsadec_crt(c, &mixed, sizeof(mixed), enc.data(), 128, out.data(), &len),
            WY_CP_ERR_REFUSED);
  // The good key, prepared anew after the refused one.
  len = 128;
  out.assign(128, 0);
  ASSERT_EQ(wy_pf_cp_ac_rsadec_crt(c, &key, sizeof(key), enc.data(), 128, out.data(), &len), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + len), msg);
  // The blobs differ in one byte of dq, so an engine that recognised a loaded key by its modulus
  // alone would wrongly accept this one.
  EXPECT_EQ(wy_pf_cp_ac_rsadec_crt(c, &mixed, sizeof(mixed), enc.data(), 128, out.data(), &len),
            WY_CP_ERR_REFUSED)
      << "a blob refused again after the good key was used";
  EXPECT_EQ(wy_pf_cp_ac_rsadec_crt(c, &key, sizeof(key) - 1, enc.data(), 128, out.data(), &len),
            WY_CP_ERR_BAD_PARAM);
  EXPECT_EQ(wy_pf_cp_ac_rsadec_crt(c, &key, sizeof(key), enc.data(), 127, out.data(), &len),
            WY_CP_ERR_BAD_PARAM);
  // The ECDH context does not decrypt.
  Ctx ecdh(WY_CP_CLASS_ASYM, WY_CP_AC_ECDH_P256);
  EXPECT_EQ(wy_pf_cp_ac_rsadec_crt(ecdh, &key, sizeof(key), enc.data(), 128, out.data(), &len),
            WY_CP_ERR_BAD_STATE);
}

// RFC 5903, 8.1: the 256-bit random ECP group.
const char *const I = "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433";
const char *const Gix = "dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180";
const char *const Giy = "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3";
const char *const R = "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53";
const char *const Grx = "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63";
const char *const Gry = "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab";
// The x coordinate alone is the shared secret, so one value serves as the answer for both sides.
const char *const Girx = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";

TEST(CryptoAsym, EcdhP256BothSidesOfRfc5903) {
  Ctx c(WY_CP_CLASS_ASYM, WY_CP_AC_ECDH_P256);
  ASSERT_EQ(c.open_result, 0);
  struct Case {
    const char *what, *priv, *own_x, *own_y, *peer_x, *peer_y;
    int result;
    // Left empty in the refused rows, where the loop moves on before reading it.
    const char *shared;
  } cases[] = {
      {"initiator", I, Gix, Giy, Grx, Gry, 0, Girx},
      {"responder", R, Grx, Gry, Gix, Giy, 0, Girx},
      {"peer point off the curve", I, Gix, Giy, Grx,
       "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ac", WY_CP_ERR_REFUSED, ""},
      {"scalar zero", "00", Gix, Giy, Grx, Gry, WY_CP_ERR_REFUSED, ""},
      {"scalar the group order", "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551",
       Gix, Giy, Grx, Gry, WY_CP_ERR_REFUSED, ""},
  };
  // The bad point differs from the good one in the last byte of y, ab made ac. The two bad scalars
  // lie just outside the valid range, which runs from 1 to the group order less 1.
  for (const Case &k : cases) {
    auto in = [](const char *h) {
      Bytes b = hex(h);
      // Pads in front to 32 bytes: "00" decodes to one byte and gets 31 zeros. A string of more
      // than 32 bytes would make the unsigned subtraction wrap.
      b.insert(b.begin(), 32 - b.size(), 0);
      return b;
    };
    Bytes d = in(k.priv), ox = in(k.own_x), oy = in(k.own_y), px = in(k.peer_x), py = in(k.peer_y);
    // Eight bytes more than the secret needs, so the check for 32 shows that the call sets len
    // itself.
    Bytes out(40, 0xEE);
    uint32_t len = 40;
    ASSERT_EQ(wy_pf_cp_ac_ecdh(c, d.data(), ox.data(), oy.data(), px.data(), py.data(), out.data(), &len),
              k.result)
        << k.what;
    if (k.result != 0) continue;
    EXPECT_EQ(len, 32u) << k.what;
    out.resize(len);
    EXPECT_EQ(out, hex(k.shared)) << k.what;
  }
  // Too little room for the secret.
  Bytes d = hex(I), px = hex(Grx), py = hex(Gry), out(31);
  uint32_t len = 31;
  // Null stands for the own public point; the result expected is still the one for a short buffer,
  // 31 being one byte under the secret.
  EXPECT_EQ(wy_pf_cp_ac_ecdh(c, d.data(), nullptr, nullptr, px.data(), py.data(), out.data(), &len),
            WY_CP_ERR_SHORT_BUFFER);
}

}  // namespace
