// vq_test across processes: fwkernel runs the test service and the storage
// service's stand-in; the normal world's client (fw_client) sends the
// commands, resumes the threads the service asks it to place and raises the
// semaphores it names; the service's log and the kernel's switches show
// what happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fw_sysmem.h"
#include "fw_system.h"
#include "vq_test_proto.h"

namespace {

using fwk::test::Fw_system;
using fwk::test::Program_line;
using Programs = std::vector<Program_line>;

constexpr uint32_t Long = 1000000;  // system ms: 10 real seconds at the tests' scale

struct Vq_test : ::testing::Test {
  Fw_system sys{Programs{{"storage", "fw_storage"}, {"test", "vq_test"}}};
  std::unique_ptr<fwc::Channel> ch;
  void SetUp() override {
    ASSERT_TRUE(sys.ok());
    ch = sys.connect(VQ_TEST_PORT);
    ASSERT_TRUE(ch);
  }
  vq_msg call(uint32_t command, uint32_t types = 0, uint32_t a0 = 0, uint32_t b0 = 0) {
    vq_msg m = fwc::request(1, command, types), r;
    m.params[0].value = {a0, b0};
    memset(&r, 0, sizeof r);
    EXPECT_GE(ch->call(m, &r, Long), int(VQ_MSG_HEADER)) << command;
    return r;
  }
  // How many of the service's lines hold `text`. The kernel takes a
  // program's lines a moment after they are written: the count is read
  // again until it reaches `want` (another process's progress, 10 real
  // seconds at most), then once more, so that a count above it shows.
  size_t lines(const std::string &text, size_t want = 0) {
    auto count = [&] {
      std::string log = sys.log("test");
      size_t n = 0;
      for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      return n;
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (want && count() < want && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return count();
  }
};

TEST_F(Vq_test, StoredPatternReadBackWhicheverBufferWroteLast) {
  for (uint32_t writer : {200u, 201u, 202u}) {
    call(writer);
    for (uint32_t reader : {300u, 301u, 302u}) {
      call(reader);
    }
    char want[32];
    snprintf(want, sizeof want, "Read Patten 0x%02x", 0x36 + (writer - 200));
    EXPECT_EQ(lines(want, 3), 3u) << writer;
  }
  EXPECT_EQ(lines("not 0x38~0x36"), 0u);
  EXPECT_EQ(lines("faild storage_read"), 0u);
  EXPECT_EQ(lines("failed ("), 0u);
}

TEST_F(Vq_test, RpmbBlocksReadTwoPerMessage) {
  for (uint32_t c : {310u, 311u, 312u}) call(c);
  EXPECT_EQ(lines("rpmb read of 16 blocks in 8 messages: 0", 3), 3u);
  // Block b, byte j of the stand-in's area: (7 b + j) & 0xFF.
  EXPECT_EQ(lines("rpmb 0x00 0x01 0x07 0x38 0x68", 3), 3u);
}

TEST_F(Vq_test, TwoThreadComputationsMatchTheOneCoreResult) {
  call(105);
  call(115);  // the persistent worker for 116
  call(111);
  call(112);
  call(117);
  EXPECT_EQ(lines("compare 1_core and 2_core: 0 difference(s)", 6), 6u);
  EXPECT_EQ(lines("result not the same"), 0u);
  // 111 placed three threads (cpu 5, flag 1), 112 raised the worker's
  // semaphore three times (cpu 6, flag 1): both through the normal world.
  EXPECT_EQ(ch->ree_answered, 6u);
  EXPECT_EQ(sys.switch_value("ree_arrival.test"), 6u);
  EXPECT_EQ(sys.switch_value("thread_cpu.test"), 6u | 0x10000u);
  EXPECT_TRUE(sys.wait_log("test", "computing_helper2 call htee_exit"));
}

TEST_F(Vq_test, WhileTheNormalWorldIsBusyAThreadIsMadeWithoutIt) {
  call(105);
  call(107);
  sys.ctl("set ree_ongoing.test 1");
  call(110);
  call(108);
  EXPECT_EQ(ch->ree_answered, 0u);
  EXPECT_EQ(sys.switch_value("ree_arrival.test"), 0u);
  EXPECT_EQ(lines("compare 1_core and 2_core: 0 difference(s)", 1), 1u);
}

TEST_F(Vq_test, FloatEchoOnlyWithFourValueInouts) {
  struct Case {
    uint32_t types, b;
  } cases[] = {{0x03030303, 41}, {0x03030301, 7}, {0x3, 7}};
  for (const Case &c : cases) {
    vq_msg r = call(TZCMD_TEST_FLOAT_ECHO, c.types, 41, 7);
    EXPECT_EQ(r.params[0].value.b, c.b) << std::hex << c.types;
  }
}

TEST_F(Vq_test, VectorRegistersAndTheSample) {
  call(TZCMD_TEST_VFP);
  EXPECT_EQ(lines("vfp_test_asm APP(1): register state OK", 1), 1u);
  EXPECT_EQ(lines("vfp_test_fp_sample APP(1): compare OK", 100), 100u);
}

// The ends: the program goes, the client's channel hangs up.
TEST(Vq_test_end, ExitAbortAndFaultEndTheProgram) {
  // 102 dies of its write: a signal, or under the sanitizers their report
  // and a failing exit status.
  struct Case {
    uint32_t command;
    std::vector<std::string> states;
  } cases[] = {{TZCMD_TEST_EXIT, {"exited 0"}},
               {0x9876, {"panicked"}},
               {102, {"signalled", "exited 1"}}};
  for (const Case &c : cases) {
    Fw_system sys{Programs{{"test", "vq_test"}}};
    ASSERT_TRUE(sys.ok());
    auto ch = sys.connect(VQ_TEST_PORT);
    ASSERT_TRUE(ch);
    ASSERT_GE(ch->send(fwc::request(1, c.command, 0)), 0);
    vq_msg m;
    EXPECT_LT(ch->receive(&m, sizeof m, Long), 0) << c.command;
    const std::string end = sys.ctl("wait-end test 10000");
    EXPECT_TRUE(std::any_of(c.states.begin(), c.states.end(),
                            [&](const std::string &st) { return end.rfind(st, 0) == 0; }))
        << c.command << ": " << end;
  }
}

}  // namespace

namespace {

// 120 to 122: the kept buffer goes with 122, and 121 then copies nothing.
TEST(Vq_test_shm, TheKeptBufferIsDroppedWithItsRelease) {
  Fw_system sys{Programs{{"sysmem", "vq_sysmem"}, {"test", "vq_test"}}};
  ASSERT_TRUE(sys.ok());
  auto mem = fwc::Sysmem::open(sys.nw(), Long);
  ASSERT_TRUE(mem);
  fwc::Pa_arena chunk = fwc::chunk_arena();
  uint32_t chm = mem->chunk_memory(chunk, 0x1000);
  ASSERT_NE(chm, 0u);
  auto ch = sys.connect(VQ_TEST_PORT);
  ASSERT_TRUE(ch);
  auto call = [&](uint32_t command, uint32_t a0 = 0) {
    vq_msg m = fwc::request(1, command, 0x03030303), r;
    m.params[0].value.a = a0;
    EXPECT_GE(ch->call(m, &r, Long), int(VQ_MSG_HEADER));
    return r;
  };
  vq_msg alloc = call(120);
  EXPECT_EQ(alloc.params[3].value.a, 102u);
  EXPECT_NE(alloc.params[2].value.a, 0u);
  EXPECT_EQ(call(121, chm).params[3].value.a, 102u);
  EXPECT_EQ(call(122).params[3].value.a, 102u);
  EXPECT_EQ(call(121, chm).params[3].value.a, 204u);
  EXPECT_TRUE(sys.wait_log("test", "ret =0 test_shared_mem_HAs_free"));
}

}  // namespace

namespace {

// 104 and 109 read and raise the first u32 of shared memory the normal
// world registered; 0x1234's requests to the normal world.
TEST(Vq_test_nw, SharedWordRaisedOnlyWhenItMatches) {
  Fw_system sys{Programs{{"sysmem", "vq_sysmem"}, {"test", "vq_test"}}};
  ASSERT_TRUE(sys.ok());
  auto mem = fwc::Sysmem::open(sys.nw(), Long);
  ASSERT_TRUE(mem);
  fwc::Pa_arena dram = fwc::dram_arena(sys.nw());
  const uint64_t pa = dram.take(4096);
  uint32_t *word = reinterpret_cast<uint32_t *>(sys.nw().dram() + (pa - sys.nw().dram_pa()));
  *word = 41;
  const uint32_t shm = mem->register_range(TZCMD_MEM_SHAREDMEM_REG, pa, 4096);
  ASSERT_NE(shm, 0u);
  auto ch = sys.connect(VQ_TEST_PORT);
  ASSERT_TRUE(ch);
  struct Case {
    uint32_t command, expect, p3a, after;
  } cases[] = {{104, 41, 102, 42}, {109, 42, 102, 43}, {104, 7, 204, 43}};
  for (const Case &c : cases) {
    vq_msg m = fwc::request(1, c.command, 0x03030303), r;
    m.params[0].value = {shm, c.expect};
    ASSERT_GE(ch->call(m, &r, Long), int(VQ_MSG_HEADER));
    EXPECT_EQ(r.params[3].value.a, c.p3a) << c.command << " " << c.expect;
    EXPECT_EQ(*word, c.after);
  }
  // A handle that is no shared memory: nothing read or written.
  vq_msg m = fwc::request(1, 104, 0x03030303), r;
  m.params[0].value = {0xBEEF, 43};
  ASSERT_GE(ch->call(m, &r, Long), int(VQ_MSG_HEADER));
  EXPECT_EQ(r.params[3].value.a, 204u);

  vq_msg sc = fwc::request(1, 0x1234, 0x02050601);
  sc.params[0].value.a = 0x1230;
  memset(sc.payload, 'c', 512);
  sc.params[1].mem.size = 512;
  sc.params[2].mem.size = 16;
  sc.payload_size = 512;
  ASSERT_GE(ch->call(sc, &r, Long), int(VQ_MSG_HEADER));
  EXPECT_EQ(r.params[3].value.a, 99u);
  EXPECT_STREQ(reinterpret_cast<const char *>(r.payload + 512), "sample data 1!!");
  for (const char *l : {"REE_SERVICE_CMD_ADD (0x1): expected 0x46, result 0x46",
                        "REE_SERVICE_CMD_MUL (0x2): expected 0x800, result 0x800", "check_modify: expected 0, result 0",
                        "gp_param_test: expected 0x1230, result 0x1230"})
    EXPECT_TRUE(sys.wait_log("test", l)) << l;
}

}  // namespace
