// The storage server in the TEE booted from etc/tee.cfg across real
// processes (tee_system.h): the log key file, enciphered log lines of a TA,
// "sst_inf" through libwYsst in a TA, the storage clients of each launch,
// and a boot whose key block is bad.
#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "kern/boot.h"
#include "kern/kip.h"
#include "kern/mem.h"
#include "sst_env.h"
#include "tee_client_api.h"
#include "tee_output.h"
#include "tee_system.h"
#include "test_kta_cmds.h"

namespace {

const TEEC_UUID Test_kta = {0x01020304, 0x0506, 0x0708,
                            {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

struct Device {
  TEEC_Result result;
  uint32_t chip_result, chip, psn_result, vfs;
  std::string psn;
};

class SstSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kern::set_time_scale(0.1); }

  // A session on test_kta, its Device command, the session closed.
  Device device_once(teetest::Tee_system &tee) {
    TEEC_Context ctx{};
    Device d{};
    EXPECT_EQ(TEEC_InitializeContext(tee.device().c_str(), &ctx), TEEC_SUCCESS);
    TEEC_Session s;
    TEEC_Operation op{};
    uint32_t origin = 0;
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    d.result = TEEC_OpenSession(&ctx, &s, &Test_kta, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin);
    if (d.result == TEEC_SUCCESS) {
      char psn[32] = {};
      op = TEEC_Operation{};
      op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_VALUE_OUTPUT, TEEC_NONE);
      op.params[1].tmpref = {psn, sizeof(psn)};
      d.result = TEEC_InvokeCommand(&s, Test_kta_cmd::Device, &op, &origin);
      d.chip_result = op.params[0].value.a;
      d.chip = op.params[0].value.b;
      d.psn = std::string(psn, op.params[1].tmpref.size);
      d.psn_result = op.params[2].value.a;
      d.vfs = op.params[2].value.b;
      TEEC_CloseSession(&s);
    }
    TEEC_FinalizeContext(&ctx);
    return d;
  }

  teetest::Tee_output out_;
};

int host_random(void *, unsigned char *out, size_t len) {
  return getrandom(out, len, 0) == ssize_t(len) ? 0 : -1;
}

TEST_F(SstSystem, LogKeyFileEncipheredLogLinesAndTheClientsOfEachLaunch) {
  // TAs ask the kernel to encipher their lines; the kernel now offers it.
  kern::kip_set_config(kern::kip_config() | kern::Kip_cfg::Log_encrypt);
  teetest::Tee_system tee;
  ASSERT_TRUE(tee.started()) << tee.error();

  // "LOG.ini": 256 bytes that the build's test private key deciphers to
  // the log key of the default boot values.
  std::string file = tee.world().config().root + "/mnt/vendor/persist/LOG.ini";
  std::ifstream in(file, std::ios::binary);
  std::string enc((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(enc.size(), 256u) << file;
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  ASSERT_EQ(mbedtls_pk_parse_keyfile(&pk, (ssttest::build_dir() + "/keys/log_key.pem").c_str(), nullptr), 0);
  uint8_t key[256];
  size_t n = 0;
  ASSERT_EQ(mbedtls_pk_decrypt(&pk, reinterpret_cast<const uint8_t *>(enc.data()), enc.size(), key, &n,
                               sizeof(key), host_random, nullptr),
            0);
  mbedtls_pk_free(&pk);
  EXPECT_EQ(ssttest::hex(key, n), ssttest::Log_key);

  // Two launches of test_kta: each registers its file client (the next one
  // would be refused as a second registration had the first end not
  // unregistered it) and reads the normal world's chip id and PSN.
  for (int launch = 0; launch < 2; ++launch) {
    Device d = device_once(tee);
    ASSERT_EQ(d.result, TEEC_SUCCESS) << launch;
    EXPECT_EQ(d.chip_result, 0u) << launch;
    EXPECT_EQ(d.chip, 0x6789u) << launch;
    EXPECT_EQ(d.psn_result, 0u) << launch;
    EXPECT_EQ(d.psn, "PSN000000042") << launch;
    EXPECT_EQ(d.vfs, 1u) << launch;
  }

  std::string text = out_.text();
  EXPECT_EQ(text.find("failed to get 'sst_key' capability"), std::string::npos);
  EXPECT_EQ(text.find("Could not register"), std::string::npos);
  const std::string client = "storage client 0102030405060708090a0b0c0d0e0f80 kind 1 ";
  EXPECT_EQ(count(text, client + "registered"), 2u);
  EXPECT_GE(count(text, client + "unregistered"), 1u);

  // The TA's line is not in the output as it is, but its enciphered form
  // deciphers to it.
  EXPECT_EQ(text.find(Test_kta_device_line), std::string::npos);
  size_t deciphered = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (kern::log_decipher(line).find(std::string(Test_kta_device_line) + " 0x6789") != std::string::npos)
      ++deciphered;
  EXPECT_EQ(deciphered, 2u);
}

TEST_F(SstSystem, BadKeyBlockMagicStillBootsAndLaunchesButRegistersNoClient) {
  teetest::Tee_system tee(teetest::build_dir() + "/etc/tee.cfg", [](nw::Normal_world &w) {
    auto *key = static_cast<uint8_t *>(kern::phys_ptr(w.config().secure.arg_page() + 0x800, 4));
    key[0] ^= 0xFF;
  });
  ASSERT_TRUE(tee.started()) << tee.error();
  Device d = device_once(tee);
  ASSERT_EQ(d.result, TEEC_SUCCESS);
  EXPECT_EQ(int32_t(d.chip_result), -3) << "sst_inf answers -13";
  EXPECT_EQ(int32_t(d.psn_result), -3);
  EXPECT_EQ(d.vfs, 0u) << "the registration was refused";

  std::string text = out_.text();
  EXPECT_NE(text.find("Invalid magic(key)"), std::string::npos);
  EXPECT_NE(text.find("boot parameters are not valid"), std::string::npos);
  // Nothing enciphered, nothing written.
  EXPECT_NE(text.find("no enciphered log key"), std::string::npos);
  EXPECT_FALSE(std::ifstream(tee.world().config().root + "/mnt/vendor/persist/LOG.ini").good());
}

}  // namespace
