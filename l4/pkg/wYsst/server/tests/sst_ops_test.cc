// Operations 19 to 29 through libwYsst, with this process as the storage
// client (sst_ops_env.h): the RPMB operations on a registered region, key
// programming, the kind checks, a client whose RPMB mode is unknown, the
// TA image crypto and the derived key.
#include <gtest/gtest.h>

#include <filesystem>

#include "kern/kip.h"
#include "nw/monitor.h"
#include "smc_ids.h"
#include "sst_image_crypto.h"
#include "sst_ops_env.h"
#include "test_support.h"

namespace {

using opstest::Ops_env;
using opstest::Pages;

constexpr TEE_UUID Ta_a = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
constexpr TEE_UUID Ta_b = {0x0a0b0c0d, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};
constexpr uint16_t Program = RPMB_MSG_TYPE_REQ_AUTH_KEY_PROGRAM;

uint32_t code(int r) { return uint32_t(r); }

void fill(Pages &b, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i) b.p[i] = uint8_t(seed + i * 11);
}

TEST(SstOps, BlocksOfARegisteredRegion) {
  Ops_env env;
  Ops_env::use(env.add(Ta_a, SST_KIND_RPMB, 0x40000));
  // The geometry is known from the registration: nothing on the device yet.
  uint32_t v = 0;
  EXPECT_EQ(sst_rpmb_get_block_count(&v), 0);
  EXPECT_EQ(v, 1024u);
  EXPECT_EQ(sst_rpmb_get_block_size(&v), 0);
  EXPECT_EQ(v, 256u);
  EXPECT_TRUE(env.commands().empty());
  EXPECT_EQ(sst_rpmb_get_key_status(&v), 0);
  EXPECT_EQ(v, uint32_t(RPMB_KEY_OK));
  EXPECT_EQ(sst_rpmb_clear_data(), 0);

  Pages out(5000), in(5000);
  fill(out, 5000, 3);
  ASSERT_EQ(sst_rpmb_write_blocks(1, out.p, 5000), 0);
  memset(in.p, 0, 5000);
  ASSERT_EQ(sst_rpmb_read_blocks(1, in.p, 5000), 0);
  EXPECT_EQ(memcmp(in.p, out.p, 5000), 0);
  // The last block was written zero-padded.
  Pages tail(256);
  ASSERT_EQ(sst_rpmb_read_blocks(20, tail.p, 256), 0);
  EXPECT_EQ(memcmp(tail.p, out.p + 19 * 256 - 256, 136), 0);
  EXPECT_EQ(tail.p[136], 0);

  // Out of the region: refused before the buffer is mapped (mapping this
  // address would fault this process's page server).
  struct Case {
    uint32_t start;
    uint64_t len;
  } refused[] = {{1023, 512}, {0xFFFFFFFF, 256}, {0, 0xFFFFFF01}, {0, (1ull << 32) + 256}};
  for (const Case &c : refused)
    EXPECT_EQ(code(sst_rpmb_read_blocks(c.start, reinterpret_cast<void *>(0x1000), c.len)), 0xFFFF300Fu)
        << c.start;
  // A write goes in chunks from the caller's own bytes: its first chunk is
  // refused.
  EXPECT_EQ(code(sst_rpmb_write_blocks(1023, out.p, 512)), 0xFFFF300Fu);
  EXPECT_EQ(code(sst_rpmb_write_blocks(0xFFFFFFFF, out.p, 256)), 0xFFFF300Fu);
}

TEST(SstOps, KeyProgramming) {
  Ops_env env(false);  // the device's key not programmed
  kern::Cap_idx a = env.add(Ta_a, SST_KIND_RPMB, 0x1000);
  kern::Cap_idx b = env.add(Ta_b, SST_KIND_RPMB, 0x1000);  // before the programming
  Ops_env::use(a);
  uint32_t status = 0;
  EXPECT_EQ(sst_rpmb_get_key_status(&status), 0);
  EXPECT_EQ(status, uint32_t(RPMB_KEY_NOT_PROGRAMMED));

  EXPECT_EQ(sst_rpmb_config_key(), 0);
  EXPECT_TRUE(env.device().key_programmed());
  EXPECT_EQ(env.agent().property("rpmb.flag"), "ok");
  EXPECT_EQ(env.count_type(Program), 1u);
  EXPECT_EQ(sst_rpmb_get_key_status(&status), 0);
  EXPECT_EQ(status, uint32_t(RPMB_KEY_OK));

  // The client now knows the key is programmed: nothing is sent.
  env.clear();
  EXPECT_EQ(sst_rpmb_config_key(), 0);
  EXPECT_TRUE(env.commands().empty());
  // A client registered before does not, and the device refuses a second key.
  Ops_env::use(b);
  EXPECT_EQ(code(sst_rpmb_config_key()), 0xFFFF0000u);
  EXPECT_EQ(env.count_type(Program), 1u);
  // Its blocks work all the same.
  Pages buf(256);
  fill(buf, 256, 1);
  EXPECT_EQ(sst_rpmb_write_blocks(0, buf.p, 256), 0);
}

TEST(SstOps, AZeroKeyIsNeverProgrammed) {
  Ops_env env(false);
  uint8_t zero[32] = {};
  rpmbtest::set_boot_keys(zero, rpmbtest::root_key(), true);  // no key entry at boot
  Ops_env::use(env.add(Ta_a, SST_KIND_RPMB, 0x1000));
  kern::kip_set_log_threshold(2);
  std::string out = kern::test::capture_stdout(
      [&] { EXPECT_EQ(code(sst_rpmb_config_key()), 0xFFFF0000u); });
  EXPECT_NE(out.find("<err>"), std::string::npos) << out;
  EXPECT_EQ(env.count_type(Program), 0u);
  EXPECT_FALSE(env.device().key_programmed());
}

TEST(SstOps, VirtualRpmbSendsNoFrame) {
  Ops_env env(false, true);
  Ops_env::use(env.add(Ta_a, SST_KIND_RPMB, 0x1000));
  uint32_t status = 7;
  EXPECT_EQ(sst_rpmb_config_key(), 0);
  EXPECT_EQ(sst_rpmb_get_key_status(&status), 0);
  EXPECT_EQ(status, 0u);
  Pages buf(300);
  fill(buf, 300, 9);
  ASSERT_EQ(sst_rpmb_write_blocks(2, buf.p, 300), 0);
  EXPECT_TRUE(env.commands().empty());
  EXPECT_FALSE(env.device().key_programmed());
  EXPECT_EQ(nwtest::read_file(env.root() + rpmb_virt_block_path(Ta_a, 3)).size(), 256u);
  EXPECT_EQ(env.agent().property("rpmb"), "VIRTUAL");
}

TEST(SstOps, EachKindItsOwnOperations) {
  Ops_env env;
  kern::Cap_idx file = env.add(Ta_a, SST_KIND_VFS);
  kern::Cap_idx rpmb = env.add(Ta_a, SST_KIND_RPMB, 0x1000);
  Pages buf(4096);
  uint32_t v = 0;
  uint64_t len = 32;
  const char *name = "0102030405060708090a0b0c0d0e0f80.ta";

  // RPMB operations on the file client.
  Ops_env::use(file, file);
  EXPECT_EQ(sst_rpmb_config_key(), -1);
  EXPECT_EQ(code(sst_rpmb_get_key_status(&v)), 0xFFFF0001u);
  EXPECT_EQ(code(sst_rpmb_get_block_size(&v)), 0xFFFF0001u);
  EXPECT_EQ(code(sst_rpmb_get_block_count(&v)), 0xFFFF0001u);
  EXPECT_EQ(code(sst_rpmb_clear_data()), 0xFFFF0001u);
  EXPECT_EQ(code(sst_rpmb_read_blocks(0, buf.p, 256)), 0xFFFF0001u);
  EXPECT_EQ(code(sst_rpmb_write_blocks(0, buf.p, 256)), 0xFFFF0001u);
  // File operations on the RPMB client.
  Ops_env::use(rpmb, rpmb);
  EXPECT_EQ(sst_crypto_encrypt(0, buf.p, 16, name, 35), -1);
  EXPECT_EQ(sst_crypto_decrypt(buf.p, 16, "0102030405060708090a0b0c0d0e0f80", 32), -1);
  EXPECT_EQ(sst_crypto_del(name, 35), -1);
  EXPECT_EQ(sst_query_derived_key(buf.p, &len), -1);
  EXPECT_TRUE(env.commands().empty());
}

TEST(SstOps, AClientWhoseRpmbModeIsUnknownGetsNoRegion) {
  Ops_env env;
  env.monitor().inject(T_GET_RPMB_VIR_FLAG, nw::Monitor::Fault::Bad_label);
  Ops_env::use(env.add(Ta_a, SST_KIND_RPMB, 0x40000));
  Pages buf(256);
  uint32_t v = 5;
  EXPECT_EQ(code(sst_rpmb_config_key()), 0xFFFF300Fu);
  EXPECT_EQ(code(sst_rpmb_get_key_status(&v)), 0xFFFF300Fu);
  EXPECT_EQ(code(sst_rpmb_get_block_count(&v)), 0xFFFF300Fu);
  EXPECT_EQ(code(sst_rpmb_read_blocks(0, buf.p, 256)), 0xFFFF300Fu);
  EXPECT_EQ(code(sst_rpmb_write_blocks(0, buf.p, 256)), 0xFFFF300Fu);
  EXPECT_EQ(v, 5u);
  // Nothing reached the device, so no binding record names the client.
  EXPECT_TRUE(env.commands().empty());
}

TEST(SstOps, ImagesThroughTheSecurityManagersFileClient) {
  Ops_env env;
  kern::Cap_idx secmgr = env.add(SECMGR_SST_CLIENT_ID, SST_KIND_VFS);
  kern::Cap_idx ta = env.add(Ta_b, SST_KIND_VFS);
  const char *name = "0102030405060708090a0b0c0d0e0f80.ta";
  const char *digits = "0102030405060708090a0b0c0d0e0f80";
  Pages plain(8192), piece(4096), image(8192);
  fill(plain, 8192, 5);

  Ops_env::use(kern::Cap_invalid, secmgr);
  memcpy(piece.p, plain.p, 4096);
  ASSERT_EQ(sst_crypto_encrypt(0, piece.p, 4096, name, 35), 0);
  memcpy(piece.p, plain.p + 4096, 4096);
  ASSERT_EQ(sst_crypto_encrypt(1, piece.p, 4096, name, 35), 0);
  std::string stored = nwtest::read_file(env.root() + Sst_image_dir + name);
  ASSERT_EQ(stored.size(), 8192u);
  memcpy(image.p, stored.data(), 8192);
  EXPECT_NE(memcmp(image.p, plain.p, 8192), 0);

  // A TA may not strip the encryption.
  Ops_env::use(kern::Cap_invalid, ta);
  EXPECT_EQ(sst_crypto_decrypt(image.p, 8192, digits, 32), -1);
  EXPECT_EQ(sst_crypto_encrypt(1, piece.p, 16, name, 35), -1);
  // The security manager does.
  Ops_env::use(kern::Cap_invalid, secmgr);
  ASSERT_EQ(sst_crypto_decrypt(image.p, 8192, digits, 32), 0);
  EXPECT_EQ(memcmp(image.p, plain.p, 8192), 0);

  // Names: a length of 34 touches no file; a name that is not hex.
  EXPECT_EQ(sst_crypto_encrypt(0, piece.p, 16, name, 34), -1);
  EXPECT_EQ(nwtest::read_file(env.root() + Sst_image_dir + name).size(), 8192u);
  EXPECT_EQ(sst_crypto_encrypt(0, piece.p, 16, "../../../../mnt/vendor/persist/x.ta", 35), -1);
  EXPECT_EQ(sst_crypto_del("0102030405060708090a0b0c0d0e0f8g.ta", 35), -1);
  EXPECT_EQ(sst_crypto_del(name, 35), 0);
  EXPECT_FALSE(std::filesystem::exists(env.root() + Sst_image_dir + name));
}

// For Ta_a under the tests' root key (10 11 ... 2f): SHA-256 of
// sst_client_key || "qivarnd", then SHA-256(that || u32 0 || "qivarn" ||
// the UUID's 16 bytes), as the openssl command line computes them.
constexpr const char *Derived_key_a = "a0dfc3b34585948d6ba5cbd17b2f19c79449ebd758282c9365daf8010902a02b";

TEST(SstOps, DerivedKeysStayAndDifferByUuid) {
  Ops_env env;
  kern::Cap_idx a = env.add(Ta_a, SST_KIND_VFS), b = env.add(Ta_b, SST_KIND_VFS);
  uint8_t k1[32], k2[32], kb[32];
  uint64_t len = 32;
  Ops_env::use(kern::Cap_invalid, a);
  ASSERT_EQ(sst_query_derived_key(k1, &len), 0);
  ASSERT_EQ(sst_query_derived_key(k2, &len), 0);
  EXPECT_EQ(rpmbtest::hex(k1, 32), Derived_key_a);
  EXPECT_EQ(memcmp(k1, k2, 32), 0);
  Ops_env::use(kern::Cap_invalid, b);
  ASSERT_EQ(sst_query_derived_key(kb, &len), 0);
  EXPECT_NE(memcmp(k1, kb, 32), 0);
}

}  // namespace
