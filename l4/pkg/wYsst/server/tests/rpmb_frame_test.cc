// The RPMB frame layer against the normal world's RPMB device model: the
// device information, byte-addressed reads and writes, the verification of
// every response (with a response fault injected into each field the layer
// checks), key programming, the key status, the dead device, and a write
// whose response is lost. Known answers of the frame MAC come from the
// openssl command line (dgst -sha256 -mac HMAC over bytes 228..511).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kern/kip.h"
#include "rpmb_env.h"
#include "test_support.h"
#include "wy_crypto_testing.h"

namespace {

using rpmbtest::hex;
using rpmbtest::Rpmb_cmd;
using rpmbtest::Rpmb_env;
using Fault = nw::Rpmb_device::Fault;

// Request types as Rpmb_cmd::type() reports them. The type of a response is the request type
// shifted left by eight bits: Read, 0x0004, is answered by 0x0400, which is why the hand-made
// responses below store Read << 8 and Counter << 8.
constexpr uint16_t Read = RPMB_MSG_TYPE_REQ_AUTH_DATA_READ;
constexpr uint16_t Write = RPMB_MSG_TYPE_REQ_AUTH_DATA_WRITE;
constexpr uint16_t Counter = RPMB_MSG_TYPE_REQ_WRITE_COUNTER_VAL_READ;
constexpr uint16_t Program = RPMB_MSG_TYPE_REQ_AUTH_KEY_PROGRAM;

// The step of 7 is odd, so the bytes run through all 256 values before they repeat. Data that
// lands off by less than a block therefore never compares equal to what was meant.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

// Stands in for the random source, so that the nonce of a read request is the 5a x 16 that
// Read_response_mac was computed over.
int fill_5a(void *, uint8_t *out, size_t len) {
  memset(out, 0x5A, len);
  return 0;
}

// The highest block is the size multiplier times 512, less one, as one unit is 128 KiB, or 512
// blocks of 256 bytes: 4 gives 2047. The answer hook plays the device, so multipliers the model
// does not have can be tried as well.
TEST(RpmbFrame, DeviceInformationGivesTheHighestBlock) {
  // 128 is the largest multiplier whose last block, 65535, still fits the 16-bit address of a
  // frame; 129 would end at 66047 and is refused as a bad parameter. Zero blocks leave no highest
  // block at all, which is a different error.
  struct Case {
    uint8_t mult;
    TEE_Result result;
    uint32_t max;
  } cases[] = {
      {4, TEE_SUCCESS, 2047},
      {1, TEE_SUCCESS, 511},
      {128, TEE_SUCCESS, 65535},
      {0, TEE_ERROR_GENERIC, 0},
      {129, TEE_ERROR_BAD_PARAMETERS, 0},
  };
  Rpmb_env env;
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.mult));
    // Each multiplier is put to a freshly reset TEE side, so no result of the case before can
    // answer for it.
    Rpmb_env::reset_tee();
    env.answer([&](const Rpmb_cmd &cmd, uint8_t *resp, size_t len) {
      // Returning false declines a command that this hook does not answer. The length is compared
      // as well, because the memcpy below fills a whole rpmb_dev_info.
      if (cmd.cmd != RPMB_CMD_GET_DEV_INFO || len != sizeof(rpmb_dev_info)) return false;
      rpmb_dev_info info{};
      info.rpmb_size_mult = c.mult;
      info.rel_wr_sec_c = 2;
      memcpy(resp, &info, sizeof(info));
      return true;
    });
    uint32_t max = 0;
    EXPECT_EQ(tee_rpmb_get_max_block(&max), c.result);
    if (c.result == TEE_SUCCESS) {
      EXPECT_EQ(max, c.max);
    }
  }
  // A device that does not fill in its return code.
  Rpmb_env::reset_tee();
  env.answer([](const Rpmb_cmd &cmd, uint8_t *resp, size_t len) {
    if (cmd.cmd != RPMB_CMD_GET_DEV_INFO) return false;
    memset(resp, 0, len);
    resp[16] = 4;
    resp[18] = 1;
    return true;
  });
  uint32_t max = 0;
  EXPECT_EQ(tee_rpmb_get_max_block(&max), TEE_ERROR_GENERIC);
}

// Bytes 250..259 are the last 6 of block 0 and the first 4 of block 1. The layer asks for both
// blocks in one request, with address 0 and two frames expected back, and cuts the ten bytes out
// of them.
TEST(RpmbFrame, ReadOfTenBytesAtTwoHundredFiftySpansTwoBlocks) {
  Rpmb_env env;
  auto blocks = pattern(512, 3);
  env.put_raw_block(0, {blocks.begin(), blocks.begin() + 256});
  env.put_raw_block(1, {blocks.begin() + 256, blocks.end()});
  ASSERT_EQ(tee_rpmb_init(), TEE_SUCCESS);
  // tee_rpmb_init sends commands of its own, such as the read of the write counter. They are
  // dropped from the record here so that the counts below cover the read alone.
  env.clear();
  uint8_t buf[10];
  ASSERT_EQ(tee_rpmb_read_block(250, buf, 10, nullptr), TEE_SUCCESS);
  EXPECT_EQ(memcmp(buf, blocks.data() + 250, 10), 0);
  auto cmds = env.commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].type(), Read);
  EXPECT_EQ(cmds[0].expect_back, 2);
  EXPECT_EQ(rpmb_be16(cmds[0].frames[0].address), 0);

  // Longer reads go 256 bytes per request from the byte address.
  std::vector<uint8_t> all(300);
  env.clear();
  // The first request covers bytes 100..355 and the second the remaining 44, bytes 356..399. The
  // pieces are not aligned to blocks, so the first one alone touches blocks 0 and 1.
  ASSERT_EQ(rpmb_read(100, all.data(), 300, nullptr), TEE_SUCCESS);
  EXPECT_EQ(memcmp(all.data(), blocks.data() + 100, 300), 0);
  EXPECT_EQ(env.count_type(Read), 2u);
}

// The device takes whole blocks only, so a partial write must read the block, patch it and write
// it back. Byte 300 is offset 44 of block 1, and the other 246 bytes of the block have to survive.
TEST(RpmbFrame, WriteOfTenBytesAtThreeHundredPatchesBlockOne) {
  Rpmb_env env;
  auto before = pattern(256, 9);
  env.put_raw_block(1, before);
  auto bytes = pattern(10, 200);
  ASSERT_EQ(tee_rpmb_init(), TEE_SUCCESS);
  env.clear();
  ASSERT_EQ(rpmb_write(300, bytes.data(), 10, nullptr), TEE_SUCCESS);
  auto cmds = env.commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].type(), Read);
  EXPECT_EQ(rpmb_be16(cmds[0].frames[0].address), 1);
  EXPECT_EQ(cmds[0].expect_back, 1);
  EXPECT_EQ(cmds[1].type(), Write);
  EXPECT_EQ(rpmb_be16(cmds[1].frames[0].address), 1);
  auto want = before;
  memcpy(want.data() + 44, bytes.data(), 10);
  EXPECT_EQ(env.raw_block(1), want);
  // One write request moves the counter by one. It stands at 1 and not 2, so filling the block
  // through put_raw_block did not count as a write.
  EXPECT_EQ(env.device().write_counter(), 1u);

  // Whole aligned blocks are written without a read.
  env.clear();
  auto two = pattern(512, 1);
  // 0x400 is the start of block 4, so the 512 bytes replace blocks 4 and 5 entirely and nothing
  // old needs to be kept. Each block goes out in a write request of its own.
  ASSERT_EQ(rpmb_write(0x400, two.data(), 512, nullptr), TEE_SUCCESS);
  EXPECT_EQ(env.count_type(Read), 0u);
  EXPECT_EQ(env.count_type(Write), 2u);
  EXPECT_EQ(env.raw_block(5), std::vector<uint8_t>(two.begin() + 256, two.end()));
  // Bits of the byte address above 23 are ignored.
  ASSERT_EQ(rpmb_write(0x1000400, two.data(), 256, nullptr), TEE_SUCCESS);
  // With bit 24 dropped, 0x1000400 is 0x400 again, hence block 4. The 24 bits that remain are a
  // 16-bit block index and an 8-bit offset.
  EXPECT_EQ(env.raw_block(4), std::vector<uint8_t>(two.begin(), two.begin() + 256));
}

// The device has 2048 blocks, 0..2047. The layer checks the end of a request as well as its start,
// and does so before anything is sent, which the empty command record shows.
TEST(RpmbFrame, RequestsPastTheLastBlockAreNeverSent) {
  Rpmb_env env;
  ASSERT_EQ(tee_rpmb_init(), TEE_SUCCESS);
  env.clear();
  uint8_t buf[256] = {};
  // Starts inside the last block, but 200 + 100 runs 44 bytes past its end. The same start with 56
  // bytes ends exactly on the device's last byte and is accepted below.
  EXPECT_EQ(tee_rpmb_read_block(2047 * 256 + 200, buf, 100, nullptr), TEE_ERROR_GENERIC);
  EXPECT_EQ(tee_rpmb_read_block(2048 * 256, buf, 1, nullptr), TEE_ERROR_GENERIC);
  EXPECT_EQ(write_req(2048, buf, 1, nullptr), TEE_ERROR_GENERIC);
  EXPECT_EQ(write_req(2047, buf, 2, nullptr), TEE_ERROR_GENERIC);
  EXPECT_TRUE(env.commands().empty());
  EXPECT_EQ(write_req(2047, buf, 1, nullptr), TEE_SUCCESS);
  EXPECT_EQ(tee_rpmb_read_block(2047 * 256 + 200, buf, 56, nullptr), TEE_SUCCESS);
  // Bad arguments.
  EXPECT_EQ(tee_rpmb_read_block(0, nullptr, 1, nullptr), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(tee_rpmb_read_block(0, buf, 0, nullptr), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(write_req(0, nullptr, 1, nullptr), TEE_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(write_req(0, buf, 0, nullptr), TEE_ERROR_BAD_PARAMETERS);
}

// A wrong type or address gives a generic error, while a wrong nonce or MAC gives a security
// error; callers can tell the two kinds apart, so the split has to be kept.
TEST(RpmbFrame, EveryCheckedFieldOfAResponseIsChecked) {
  struct Case {
    const char *name;
    Fault fault;
    TEE_Result result;
  } cases[] = {
      {"type", Fault::Type, TEE_ERROR_GENERIC},
      {"address", Fault::Address, TEE_ERROR_GENERIC},
      {"nonce", Fault::Nonce, TEE_ERROR_SECURITY},
      {"MAC", Fault::Mac, TEE_ERROR_SECURITY},
  };
  Rpmb_env env;
  env.put_raw_block(3, pattern(256, 0));
  ASSERT_EQ(tee_rpmb_init(), TEE_SUCCESS);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    env.device().inject(c.fault);
    uint8_t buf[256];
    // The filler makes any byte visible that is copied out before the checks are done. The layer
    // may hand data to the caller only after the whole response has passed.
    memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(tee_rpmb_read_block(3 * 256, buf, 256, nullptr), c.result);
    // Nothing of a response that failed reached the caller.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 256), std::vector<uint8_t>(256, 0xEE));
  }
  // A data-write response whose counter is not the one sent plus one: the
  // attempt fails, the layer reads the counter again and writes again.
  kern::kip_set_log_threshold(2);
  env.device().inject(Fault::Counter);
  env.clear();
  auto data = pattern(256, 5);
  uint32_t before = env.device().write_counter();
  std::string out = kern::test::capture_stdout(
      [&] { EXPECT_EQ(write_req(7, data.data(), 1, nullptr), TEE_SUCCESS); });
  EXPECT_NE(out.find("Counter mismatched"), std::string::npos) << out;
  // The fault spoils only the response, so the device had already carried out the first write. The
  // repeated write carries the same data and moves the counter a second time.
  EXPECT_EQ(env.device().write_counter(), before + 2);
  EXPECT_EQ(env.raw_block(7), data);
  auto cmds = env.commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].type(), Write);
  EXPECT_EQ(cmds[1].type(), Counter);
  EXPECT_EQ(cmds[2].type(), Write);
}

// Result 7 means that no key is programmed and result 2 that authentication failed. The test
// follows how each one surfaces in the return code of tee_rpmb_init, in the key status and in the
// stored key state.
TEST(RpmbFrame, ResultsSevenAndTwoAndTheKeyStatus) {
  {
    Rpmb_env env(false);  // the key not programmed
    EXPECT_EQ(tee_rpmb_init(), Rpmb_result_key_not_programmed);
    EXPECT_EQ(tee_rpmb_get_key_status(), RPMB_KEY_NOT_PROGRAMMED);
    EXPECT_EQ(tee_rpmb_key_state(), Rpmb_key_state::Not_programmed);
    uint8_t buf[16];
    EXPECT_EQ(tee_rpmb_read_block(0, buf, 16, nullptr), Rpmb_result_key_not_programmed);
  }
  {
    Rpmb_env env;
    // The device answers "authentication failure".
    env.answer([](const Rpmb_cmd &cmd, uint8_t *resp, size_t len) {
      if (cmd.type() != Counter) return false;
      memset(resp, 0, len);
      auto *f = reinterpret_cast<rpmb_frame *>(resp);
      // Nonce and MAC of this frame stay zero, so the status reported below can come only from its
      // result field and not from a verified response.
      rpmb_put_be16(f->msg_type, Counter << 8);
      rpmb_put_be16(f->result, RPMB_RESULT_AUTH_FAILURE);
      return true;
    });
    EXPECT_EQ(tee_rpmb_init(), TEE_ERROR_GENERIC);
    // An authentication failure is tried again up to the limit. The count is taken before
    // tee_rpmb_get_key_status is called, since that call may ask the device as well.
    EXPECT_EQ(env.count_type(Counter), Rpmb_max_retries);
    EXPECT_EQ(tee_rpmb_get_key_status(), RPMB_KEY_AUTH_FAILURE);
    EXPECT_EQ(tee_rpmb_key_state(), Rpmb_key_state::Auth_failure);
    env.answer(nullptr);
    // The used-up retries of the counter read did not kill the device, unlike those of a write.
    // With the hook gone, the status call gets a genuine answer and the key state moves on to
    // Programmed.
    EXPECT_EQ(tee_rpmb_get_key_status(), RPMB_KEY_OK);
    EXPECT_EQ(tee_rpmb_key_state(), Rpmb_key_state::Programmed);
  }
  {
    // A device keyed with something else: its MACs do not verify.
    Rpmb_env env(false);
    // The device holds a key other than the boot key, so its answers arrive without an error
    // result but fail the MAC check here. That is reported as a status failure, not as
    // RPMB_KEY_AUTH_FAILURE.
    uint8_t other[32];
    memset(other, 0x77, 32);
    env.program_key(other);
    EXPECT_EQ(tee_rpmb_init(), TEE_ERROR_SECURITY);
    EXPECT_EQ(tee_rpmb_get_key_status(), RPMB_KEY_STATUS_FAILURE);
  }
}

TEST(RpmbFrame, TenFailedWritesKillTheDevice) {
  Rpmb_env env;
  ASSERT_EQ(tee_rpmb_init(), TEE_SUCCESS);
  // Only writes are cut. The cut commands are still recorded, which is what lets the test count
  // the attempts.
  env.cut([](const Rpmb_cmd &c) { return c.type() == Write; });
  env.clear();
  auto data = pattern(256, 1);
  EXPECT_EQ(write_req(4, data.data(), 1, nullptr), TEE_ERROR_COMMUNICATION);
  EXPECT_EQ(env.count_type(Write), Rpmb_max_retries);
  EXPECT_TRUE(tee_rpmb_dead());

  // The path to the device works again from here on, so each error below comes from the dead state
  // and not from the transport. The state is not lifted by a new tee_rpmb_init.
  env.cut(nullptr);
  env.clear();
  uint8_t buf[16];
  uint32_t max;
  EXPECT_EQ(tee_rpmb_init(), TEE_ERROR_COMMUNICATION);
  EXPECT_EQ(tee_rpmb_read_block(0, buf, 16, nullptr), TEE_ERROR_COMMUNICATION);
  EXPECT_EQ(rpmb_read(0, buf, 16, nullptr), TEE_ERROR_COMMUNICATION);
  EXPECT_EQ(write_req(4, data.data(), 1, nullptr), TEE_ERROR_COMMUNICATION);
  EXPECT_EQ(rpmb_write(4, data.data(), 10, nullptr), TEE_ERROR_COMMUNICATION);
  EXPECT_EQ(tee_rpmb_write_key(), TEE_ERROR_COMMUNICATION);
  EXPECT_EQ(tee_rpmb_get_max_block(&max), TEE_ERROR_COMMUNICATION);
  EXPECT_EQ(tee_rpmb_get_key_status(), RPMB_KEY_STATUS_FAILURE);
  EXPECT_TRUE(env.commands().empty());
}

// The device commits the write and moves its counter, but the layer sees only a failure. Repeating
// the frame with the old counter would be refused, so the layer first reads the counter, finds
// before + 1, and signs the second write with that. The block is written twice with the same data,
// which leaves the counter at before + 2.
TEST(RpmbFrame, ALostResponseOfACommittedWriteIsRetriedOnTheNewCounter) {
  Rpmb_env env;
  ASSERT_EQ(tee_rpmb_init(), TEE_SUCCESS);
  uint32_t before = env.device().write_counter();
  env.device().inject(Fault::Lost_after_commit);
  env.clear();
  auto data = pattern(256, 11);
  EXPECT_EQ(write_req(9, data.data(), 1, nullptr), TEE_SUCCESS);
  EXPECT_EQ(env.device().write_counter(), before + 2);
  EXPECT_EQ(env.raw_block(9), data);
  auto cmds = env.commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[1].type(), Counter);
  EXPECT_EQ(rpmb_be32(cmds[2].frames[0].write_counter), before + 1);
  EXPECT_FALSE(tee_rpmb_dead());
}

TEST(RpmbFrame, KeyProgrammingSendsTheBootKeyOnlyWhenThereIsOne) {
  kern::kip_set_log_threshold(2);
  {
    Rpmb_env env(false);
    std::string out =
        kern::test::capture_stdout([&] { EXPECT_EQ(tee_rpmb_write_key(), TEE_SUCCESS); });
    EXPECT_TRUE(env.device().key_programmed());
    EXPECT_EQ(env.count_type(Program), 1u);
    for (const Rpmb_cmd &c : env.commands()) {
      if (c.type() == Program) {
        // In a key programming request the key_mac field carries the key itself instead of a MAC.
        EXPECT_EQ(memcmp(c.frames[0].key_mac, rpmbtest::device_key(), 32), 0);
      }
    }
    // The line stands alone: no byte of the key is logged.
    EXPECT_NE(out.find("RPMB INIT: Writing Key value:\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(hex(rpmbtest::device_key(), 4)), std::string::npos) << out;
    EXPECT_EQ(out.find(hex(rpmbtest::device_key() + 28, 4)), std::string::npos) << out;
    EXPECT_EQ(tee_rpmb_get_key_status(), RPMB_KEY_OK);
    // The device takes a key once.
    EXPECT_EQ(tee_rpmb_write_key(), TEE_ERROR_GENERIC);
  }
  // Either condition alone must stop the programming: a real key in parameters marked not valid,
  // or valid parameters with a key of zeros. The device takes a key only once, so a wrong one
  // could not be replaced.
  struct Case {
    const char *name;
    bool valid;
    bool zero_key;
  } refused[] = {{"boot parameters not valid", false, false}, {"zero key", true, true}};
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    Rpmb_env env(false);
    uint8_t zero[32] = {};
    rpmbtest::set_boot_keys(c.zero_key ? zero : rpmbtest::device_key(), rpmbtest::root_key(),
                                c.valid);
    std::string out = kern::test::capture_stdout(
        [&] { EXPECT_EQ(tee_rpmb_write_key(), TEE_ERROR_GENERIC); });
    EXPECT_NE(out.find("<err>"), std::string::npos) << out;
    EXPECT_EQ(env.count_type(Program), 0u);
    EXPECT_FALSE(env.device().key_programmed());
  }
}

// Passing an rpmb_info makes the layer encipher each block on the way out and decipher it on the
// way in; a null pointer, as in the tests above, stores the bytes as they are.
TEST(RpmbFrame, BlocksOfAClientAreEncipheredUnderTheirIndex) {
  Rpmb_env env;
  rpmb_info c{};
  c.uuid = TEE_UUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  memset(c.block_key, 0x3C, 16);
  auto data = pattern(600, 2);
  // The write starts at offset 16 of block 8 and splits into 240 bytes there, 256 in block 9 and
  // 104 in block 10. The partial blocks at both ends must be deciphered, patched and enciphered
  // again.
  ASSERT_EQ(rpmb_write(0x800 + 16, data.data(), 600, &c), TEE_SUCCESS);
  std::vector<uint8_t> back(600);
  ASSERT_EQ(rpmb_read(0x800 + 16, back.data(), 600, &c), TEE_SUCCESS);
  EXPECT_EQ(back, data);
  // Block 9 holds data bytes 240..495, enciphered as block 9.
  std::vector<uint8_t> raw = env.raw_block(9), plain(256);
  ASSERT_EQ(rpmb_crypt_block(Rpmb_crypt_decrypt, 9, c, raw.data(), plain.data()), TEE_SUCCESS);
  EXPECT_EQ(plain, std::vector<uint8_t>(data.begin() + 240, data.begin() + 496));
  EXPECT_NE(raw, plain);
}

// HMAC-SHA256 under the tests' key 40 41 ... 5f of bytes 228..511: the
// data 00 01 ... ff, a zero nonce, counter 0, address 5, one block, result
// 0, type 0x0003 (a write request) ...
constexpr const char *Write_request_mac =
    "fdf45239cf5380123cf3830da7b311fc70b04f11f889e15fe5f26c94f4b2686b";
// ... and the same data with the nonce 5a x 16, counter 0, address 5, one
// block, result 0, type 0x0400 (a read response).
constexpr const char *Read_response_mac =
    "f29b5868281b2d45ec2314dc4be51332f47797c0570a77239f1d9bd3e784e107";

TEST(RpmbFrame, FrameMacsMatchKnownAnswers) {
  Rpmb_env env;
  ASSERT_EQ(tee_rpmb_init(), TEE_SUCCESS);
  // The MAC covers the write counter, so the known answer holds only for the first write to a
  // fresh device.
  ASSERT_EQ(env.device().write_counter(), 0u);
  std::vector<uint8_t> data(256);
  for (unsigned i = 0; i < 256; ++i) data[i] = uint8_t(i);
  env.clear();
  ASSERT_EQ(write_req(5, data.data(), 1, nullptr), TEE_SUCCESS);
  auto cmds = env.commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(hex(cmds[0].frames[0].key_mac, 32), Write_request_mac);

  // A read response that carries the known MAC verifies; one bit off does
  // not.
  wy_pf_cp_set_random_source(fill_5a, nullptr);
  for (bool good : {true, false}) {
    SCOPED_TRACE(good);
    env.answer([&](const Rpmb_cmd &cmd, uint8_t *resp, size_t len) {
      if (cmd.type() != Read || len != RPMB_FRAME_SIZE) return false;
      rpmb_frame f{};
      memcpy(f.data, data.data(), 256);
      // Matches the nonce that fill_5a gives the request. The nonce check therefore passes in both
      // rounds, and the security error of the second round can come only from the MAC.
      memset(f.nonce, 0x5A, 16);
      rpmb_put_be16(f.address, 5);
      rpmb_put_be16(f.block_count, 1);
      rpmb_put_be16(f.msg_type, Read << 8);
      auto mac = rpmbtest::unhex(Read_response_mac);
      memcpy(f.key_mac, mac.data(), 32);
      // Flips one bit in the last byte, 07 to 87, so a comparison that stopped short of all 32
      // bytes would let the frame through.
      if (!good) f.key_mac[31] ^= 0x80;
      memcpy(resp, &f, sizeof(f));
      return true;
    });
    uint8_t buf[256] = {};
    EXPECT_EQ(tee_rpmb_read_block(5 * 256, buf, 256, nullptr),
              good ? TEE_SUCCESS : TEE_ERROR_SECURITY);
    EXPECT_EQ(memcmp(buf, data.data(), 256) == 0, good);
  }
  // Removes the fixed source again, so that later tests do not run with a constant nonce.
  wy_pf_cp_set_random_source(nullptr, nullptr);
}

}  // namespace
