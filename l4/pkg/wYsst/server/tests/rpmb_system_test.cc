// A TA's RPMB region in the TEE booted from etc/tee.cfg across real
// processes (tee_system.h): test_kta's RPMB commands through the TEE client
// API, its data across a restart of the whole TEE, and a write cut off in
// the middle by the normal world.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kern/kip.h"
#include "tee_client_api.h"
#include "tee_system.h"
#include "test_kta_cmds.h"

namespace {

const TEEC_UUID Test_kta = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
constexpr uint32_t Block = 256;

// A session on test_kta for the length of a scope.
class Ta {
 public:
  explicit Ta(teetest::Tee_system &tee) {
    EXPECT_EQ(TEEC_InitializeContext(tee.device().c_str(), &ctx_), TEEC_SUCCESS);
    TEEC_Operation op{};
    uint32_t origin = 0;
    ok_ = TEEC_OpenSession(&ctx_, &s_, &Test_kta, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin) ==
          TEEC_SUCCESS;
    EXPECT_TRUE(ok_);
  }
  ~Ta() {
    if (ok_) TEEC_CloseSession(&s_);
    TEEC_FinalizeContext(&ctx_);
  }
  // A command without data: the storage result and the value it gave.
  std::pair<uint32_t, uint32_t> value(uint32_t cmd) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    EXPECT_EQ(invoke(cmd, op), TEEC_SUCCESS);
    return {op.params[0].value.a, op.params[0].value.b};
  }
  uint32_t write(uint32_t start, std::vector<uint8_t> data) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_MEMREF_TEMP_INPUT, TEEC_NONE, TEEC_NONE);
    op.params[0].value.a = start;
    op.params[1].tmpref = {data.data(), data.size()};
    EXPECT_EQ(invoke(Test_kta_cmd::Rpmb_write, op), TEEC_SUCCESS);
    return op.params[0].value.a;
  }
  std::vector<uint8_t> read(uint32_t start, size_t n, uint32_t *result = nullptr, bool ok = true) {
    std::vector<uint8_t> b(n);
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE);
    op.params[0].value.a = start;
    op.params[1].tmpref = {b.data(), b.size()};
    EXPECT_EQ(invoke(Test_kta_cmd::Rpmb_read, op), TEEC_SUCCESS);
    if (result) *result = op.params[0].value.a;
    if (ok) {
      EXPECT_EQ(op.params[0].value.a, 0u);
    }
    return b;
  }

 private:
  TEEC_Result invoke(uint32_t cmd, TEEC_Operation &op) {
    uint32_t origin = 0;
    return ok_ ? TEEC_InvokeCommand(&s_, cmd, &op, &origin) : TEEC_ERROR_GENERIC;
  }
  TEEC_Context ctx_{};
  TEEC_Session s_{};
  bool ok_ = false;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 5);
  return v;
}

class RpmbSystem : public testing::Test {
 protected:
  static void SetUpTestSuite() { kern::set_time_scale(0.1); }
  nwtest::Temp_dir dir_;
};

TEST_F(RpmbSystem, ATasDataSurvivesARestartOfTheWholeTee) {
  auto data = pattern(3 * Block + 40, 9);
  {
    teetest::Tee_system tee(teetest::build_dir() + "/etc/tee.cfg", {}, dir_.path(), teetest::fresh_rpmb);
    ASSERT_TRUE(tee.started()) << tee.error();
    ASSERT_FALSE(tee.world().rpmb()->key_programmed());
    Ta ta(tee);
    auto [key_result, status_before] = ta.value(Test_kta_cmd::Rpmb_key);
    EXPECT_EQ(key_result, 0u);
    EXPECT_EQ(status_before, 1u) << "not programmed";
    EXPECT_TRUE(tee.world().rpmb()->key_programmed());
    auto [count_result, count] = ta.value(Test_kta_cmd::Rpmb_count);
    EXPECT_EQ(count_result, 0u);
    EXPECT_EQ(count, Test_kta_rpmb_size / Block);
    EXPECT_EQ(ta.write(2, data), 0u);
    EXPECT_EQ(ta.read(2, data.size()), data);
    EXPECT_EQ(tee.world().agent().property("rpmb.flag"), "ok");
  }
  teetest::Tee_system tee(teetest::build_dir() + "/etc/tee.cfg", {}, dir_.path());
  ASSERT_TRUE(tee.started()) << tee.error();
  Ta ta(tee);
  EXPECT_EQ(ta.value(Test_kta_cmd::Rpmb_key), (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(ta.read(2, data.size()), data);
  // Past the region's end.
  uint32_t r = 0;
  ta.read(Test_kta_rpmb_size / Block, Block, &r, false);
  EXPECT_EQ(r, 0xFFFF300Fu);
}

TEST_F(RpmbSystem, AWriteCutOffByTheNormalWorldLeavesEachBlockOldOrNew) {
  const size_t blocks = 20;  // three chunks of the client library
  auto old_data = pattern(blocks * Block, 1), new_data = pattern(blocks * Block, 2);
  std::vector<uint8_t> table;
  {
    teetest::Tee_system tee(teetest::build_dir() + "/etc/tee.cfg", {}, dir_.path());
    ASSERT_TRUE(tee.started()) << tee.error();
    Ta ta(tee);
    ASSERT_EQ(ta.value(Test_kta_cmd::Rpmb_key).first, 0u);
    ASSERT_EQ(ta.write(0, old_data), 0u);
    // The normal world dies eleven blocks into the next write.
    tee.world().rpmb()->cut_after_writes(11);
    EXPECT_NE(ta.write(0, new_data), 0u);
  }
  std::string image = nwtest::read_file(dir_ / "rpmb.img");
  teetest::Tee_system tee(teetest::build_dir() + "/etc/tee.cfg", {}, dir_.path());
  ASSERT_TRUE(tee.started()) << tee.error();
  Ta ta(tee);
  auto seen = ta.read(0, blocks * Block);
  size_t fresh = 0;
  for (size_t k = 0; k < blocks; ++k) {
    bool is_old = std::equal(seen.begin() + k * Block, seen.begin() + (k + 1) * Block,
                             old_data.begin() + k * Block);
    bool is_new = std::equal(seen.begin() + k * Block, seen.begin() + (k + 1) * Block,
                             new_data.begin() + k * Block);
    EXPECT_TRUE(is_old || is_new) << "block " << k;
    fresh += is_new;
  }
  EXPECT_EQ(fresh, 11u);
  // The binding table (blocks 1 to 8 of the device, after its 4096-byte
  // header) is as it was, and the region was found again in it.
  std::string now = nwtest::read_file(dir_ / "rpmb.img");
  EXPECT_EQ(now.substr(4096, 9 * Block), image.substr(4096, 9 * Block));
}

}  // namespace
