// vq_echo across processes: fwkernel runs the echo service and the system
// and memory service; the normal world's client sends the commands, answers
// the service's requests and reads the reports in the service's log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "echo_proto.h"
#include "fw_sysmem.h"
#include "fw_system.h"
#include "fw_tee.h"
#include "scripted_tee.h"

namespace {

using fwk::test::Fw_system;
using fwk::test::Program_line;
using Programs = std::vector<Program_line>;

// The real length depends on the fixture's clock: at scale 0.01 this is 10 seconds, while
// Echo_suites, at 0.1, waits up to 100 with the same number.
constexpr uint32_t Long = 1000000;  // system ms: 10 real seconds at the tests' scale
constexpr const char *Area_lines[] = {"area for-ut-test1 0x1000", "area for-ut-test2 0x2000",
                                      "scratch_page echo 0x10001000"};

// A request whose memory parameters carry the given bytes: inputs and
// in-out parameters in order in the payload, outputs only sized.
struct Req {
  vq_msg m;
  // Payload bytes used so far, which is also where the next memory input goes.
  uint32_t in = 0;
  Req(uint32_t command, uint32_t types) : m(fwc::request(1, command, types)) {}
  Req &value(int i, uint32_t a, uint32_t b = 0) {
    m.params[i].value.a = a;
    m.params[i].value.b = b;
    return *this;
  }
  // Inputs are packed back to back and the message carries only their sizes, so calls must follow
  // parameter order. The total must fit the payload; the largest request here uses 512 + 512 =
  // 1024 bytes.
  Req &mem(int i, const std::string &bytes) {  // input or in-out
    memcpy(m.payload + in, bytes.data(), bytes.size());
    m.params[i].mem.size = uint32_t(bytes.size());
    in += uint32_t(bytes.size());
    m.payload_size = in;
    return *this;
  }
  // Gives only the room for the answer: no payload bytes are used and payload_size stays as it is,
  // so it can stand between two mem calls.
  Req &out(int i, uint32_t size) {
    m.params[i].mem.size = size;
    return *this;
  }
};

// Each test gets its own pair of processes, so state kept by the service never leaks from one test
// to the next. ch is declared after sys and is therefore destroyed before the system it talks to.
struct Echo : ::testing::Test {
  Fw_system sys{Programs{{"sysmem", "vq_sysmem"}, {"echo", "vq_echo"}}, 0.01,
                std::vector<std::string>(std::begin(Area_lines), std::end(Area_lines))};
  std::unique_ptr<fwc::Channel> ch;

  void SetUp() override {
    ASSERT_TRUE(sys.ok());
    ch = sys.connect(ECHO_PORT);
    ASSERT_TRUE(ch);
  }
  vq_msg call(const Req &r) {
    vq_msg reply;
    // A failed call then yields zeros instead of stack contents. The check below has to be an
    // EXPECT, since a fatal assertion can't be used in a function that returns a value.
    memset(&reply, 0, sizeof reply);
    EXPECT_GE(ch->call(r.m, &reply, Long), int(VQ_MSG_HEADER)) << "command 0x" << std::hex << r.m.command;
    return reply;
  }
  // Waits for the text, unlike sys.log, which returns what has been written so far. A test that
  // looks for the absence of a line first waits for a later one here.
  bool logged(const std::string &text) { return sys.wait_log("echo", text); }
  bool report_ok() { return logged("[HTEE UT]===========> UT SUCCESSED"); }
};

TEST_F(Echo, AddOnlyWithValueInout) {
  // The whole type word decides, not just p0: 0x33 also makes p0 an in-out value, yet b stays 5.
  // Only the exact word gives 2 + 5 = 7.
  struct Case {
    uint32_t types, b;
  } cases[] = {{TZPT_VALUE_INOUT, 7}, {TZPT_VALUE_INPUT, 5}, {0x33, 5}};
  for (const Case &c : cases) {
    vq_msg r = call(Req(TZCMD_TEST_ADD, c.types).value(0, 2, 5));
    EXPECT_EQ(r.params[0].value.a, 2u);
    EXPECT_EQ(r.params[0].value.b, c.b) << "types 0x" << std::hex << c.types;
  }
}

TEST_F(Echo, UnknownCommandAnsweredAfterItsWarning) {
  // An unknown command still gets a reply, with the values as they were sent, so the caller
  // doesn't hang.
  vq_msg r = call(Req(0x4242, 0x33).value(0, 11, 12).value(1, 13, 14));
  EXPECT_EQ(r.params[0].value.b, 12u);
  EXPECT_EQ(r.params[1].value.a, 13u);
  EXPECT_TRUE(logged("WARN: unknown test cmd:0x4242"));
}

// TZCMD_TEST_SYSCALL: the normal world adds and multiplies, and the GP
// parameters come back rewritten.
Req syscall_request() {
  // One byte per parameter, p0 lowest: 01 value input, 06 in-out memory, 05 output memory, 02
  // value output. The setters return a reference to the temporary, and the move builds the
  // returned object from it before it dies.
  return std::move(Req(TZCMD_TEST_SYSCALL, 0x02050601).value(0, 0x1230).mem(1, std::string(512, 'c')).out(2, 16));
}

TEST_F(Echo, SyscallAnsweredByTheNormalWorld) {
  vq_msg r = call(syscall_request());
  EXPECT_EQ(r.params[3].value.a, 99u);
  // One request for the addition and one for the multiplication, both answered while the call was
  // still waiting for its reply.
  EXPECT_EQ(ch->ree_answered, 2u);
  // Reply payload: p1's 512 bytes, then p2's 16.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(r.payload[i], i % 3 == 0 ? 'd' : 'c') << i;
  // The text has 15 characters, so with its NUL it fills the 16 bytes that p2 offered.
  EXPECT_STREQ(reinterpret_cast<const char *>(r.payload + 512), "sample data 1!!");
  EXPECT_TRUE(report_ok());
}

TEST_F(Echo, SyscallWithAWrongProductFailsItsCase) {
  ch->script.mul_bias = 1;
  vq_msg r = call(syscall_request());
  // The wrong product shows only in the report; the command's own answer is the same as in the
  // good case.
  EXPECT_EQ(r.params[3].value.a, 99u);
  EXPECT_TRUE(logged("[HTEE UT]FAIL: ree service: multiple"));
  EXPECT_TRUE(logged("[HTEE UT]===========> UT FAILED"));
  // Searched only after the verdict has arrived, when the add case is already decided. Earlier,
  // the absence would prove nothing.
  EXPECT_EQ(sys.log("echo").find("FAIL: ree service: add"), std::string::npos);
}

TEST_F(Echo, NamedAreasFilledAndChecked) {
  vq_msg fill = call(Req(TZCMD_ECHO_NAMED_SHM_FILL, 0x0303).value(0, 0x5A, 0xA5).value(1, 0));
  EXPECT_EQ(fill.params[1].value.a, 0u);
  // The areas keep their contents between requests. Changing either byte value alone must fail,
  // which shows that both values take part in the check.
  struct Case {
    uint32_t a, b, want;
  } cases[] = {{0x5A, 0xA5, ECHO_AREA_MATCHED}, {0x5A, 0xA4, ECHO_AREA_FAILED}, {0x5B, 0xA5, ECHO_AREA_FAILED}};
  for (const Case &c : cases) {
    vq_msg r = call(Req(TZCMD_ECHO_NAMED_SHM_CHECK, 0x0303).value(0, c.a, c.b));
    EXPECT_EQ(r.params[1].value.a, c.want) << std::hex << c.a << " " << c.b;
  }
}

// Memory the normal world's driver obtained from the memory service.
struct Echo_mem : Echo {
  std::unique_ptr<fwc::Sysmem> mem;
  fwc::Pa_arena chunk = fwc::chunk_arena();
  // The base has to run first, because opening the memory service needs the running system.
  void SetUp() override {
    Echo::SetUp();
    mem = fwc::Sysmem::open(sys.nw(), Long);
    ASSERT_TRUE(mem);
  }
  // The size goes in p1.a and the handle comes back in p2.a of the same message, which call
  // overwrites. The handle belongs to mem's session. Failure is SYSMEM_NO_HANDLE, not 0, so
  // callers must compare with that.
  uint32_t secure(uint32_t size) {
    vq_msg m = fwc::request(mem->session(), TZCMD_MEM_SECUREMEM_ALLOC, SYSMEM_TYPES_ALLOC);
    m.params[1].value.a = size;
    EXPECT_GE(mem->call(&m), int(VQ_MSG_HEADER));
    return m.params[2].value.a;
  }
  // Here 0 means failure, unlike secure above.
  uint32_t chunk_mem(uint32_t size) { return mem->chunk_memory(chunk, size); }
};

TEST_F(Echo_mem, MulOfTwoSecureBuffers) {
  uint32_t h1 = secure(4096), h2 = secure(4096);
  ASSERT_NE(h1, SYSMEM_NO_HANDLE);
  ASSERT_NE(h2, SYSMEM_NO_HANDLE);
  // The factors travel in the b halves beside the handles: 5 * 12 = 60 comes back in p2.a.
  vq_msg r = call(Req(TZCMD_MEM_MUL_TEST, 0x020303).value(0, h1, 5).value(1, h2, 12));
  EXPECT_EQ(r.params[2].value.a, 60u);
  EXPECT_TRUE(report_ok());
}

TEST_F(Echo_mem, ChunkPatternWrittenThenChecked) {
  uint32_t h = chunk_mem(0x2000);
  ASSERT_NE(h, 0u);
  // p0 is the handle and size, p1.a the pattern, and p2.a is preset to 7 so that a 0 in the reply
  // must come from the service.
  vq_msg w = call(Req(TZCMD_ECHO_CHM_TEST, 0x020303).value(0, h, 0x2000).value(1, 0xCAFEF00D, 1).value(2, 7));
  EXPECT_EQ(w.params[2].value.a, 0u);
  // This command doesn't write, so it can succeed only if the previous one really left the pattern
  // in the memory.
  vq_msg c = call(Req(TZCMD_ECHO_CHM_TEST_NO_FILL, 0x020303).value(0, h, 0x2000).value(1, 0xCAFEF00D).value(2, 7));
  EXPECT_EQ(c.params[2].value.a, 0u);
  // Another pattern is reported as a mismatch.
  call(Req(TZCMD_ECHO_CHM_TEST_NO_FILL, 0x020303).value(0, h, 0x2000).value(1, 0x12345678));
  EXPECT_TRUE(logged("[ERROR]: 0x12345678 pattern mismatch"));
  // A handle the kernel does not know is refused.
  vq_msg bad = call(Req(TZCMD_ECHO_CHM_TEST, 0x020303).value(0, 0xBEEF, 16).value(1, 1));
  EXPECT_EQ(bad.params[2].value.a, 0xFFFF0000u);
}

TEST_F(Echo_mem, KeptBufferComparedOnlyWhileItExists) {
  uint32_t h = secure(4096);
  ASSERT_NE(h, SYSMEM_NO_HANDLE);
  // The service keeps this buffer for the compares that follow; they carry no handle, only the
  // expected value in p0.a.
  vq_msg q = call(Req(TZCMD_ECHO_SHM_QUERY_TEST, 0x03000003).value(0, h));
  EXPECT_EQ(q.params[3].value.a, ECHO_SHM_DONE);
  // Freshly allocated secure memory is zeroed by the kernel.
  vq_msg c = call(Req(TZCMD_ECHO_SHM_COMPARE_TEST, 0x03000003).value(0, 0));
  EXPECT_EQ(c.params[3].value.a, ECHO_SHM_DONE);
  vq_msg wrong = call(Req(TZCMD_ECHO_SHM_COMPARE_TEST, 0x03000003).value(0, 1));
  // A mismatch and a vanished buffer both give ECHO_SHM_BUSY, so the matching compare above is
  // needed to show that the buffer was readable at first.
  EXPECT_EQ(wrong.params[3].value.a, ECHO_SHM_BUSY);
  // The client releases it: the compare copies nothing and says so.
  vq_msg un = fwc::request(mem->session(), TZCMD_MEM_SECUREMEM_UNREF, SYSMEM_TYPES_UNREF);
  un.params[0].value.a = h;
  ASSERT_GE(mem->call(&un), int(VQ_MSG_HEADER));
  vq_msg gone = call(Req(TZCMD_ECHO_SHM_COMPARE_TEST, 0x03000003).value(0, 0));
  EXPECT_EQ(gone.params[3].value.a, ECHO_SHM_BUSY);
}

TEST_F(Echo_mem, InternalIpcAllocatesThroughTheMemoryService) {
  // Taken after SetUp, so whatever the fixture itself holds is part of the baseline.
  uint64_t before = sys.count("secure");
  call(Req(TZCMD_ECHO_INTERNAL_IPC_TEST, 0));
  EXPECT_TRUE(report_ok());
  EXPECT_TRUE(logged("[test_internel_ipc] Alloc Securemem handle = "));
  // -1 is SYSMEM_NO_HANDLE printed as a signed number, and the line above is logged on failure
  // too, so the handle's value needs its own check.
  EXPECT_EQ(sys.log("echo").find("Alloc Securemem handle = -1"), std::string::npos);
  // The broker's session is closed again: what it held is released.
  EXPECT_EQ(sys.count("secure"), before);
}

TEST_F(Echo, ConnectCaToHaReachesTheMemoryService) {
  // p0.b and p1.b are both 640 (0x280), so the logged height doesn't tell which of them it came
  // from. The line is looked for in the other process's log, which proves that the call crossed
  // over.
  call(Req(TZCMD_CONNECT_CA_to_HA, 0x03030303).value(0, 1, 640).value(1, 0x1000, 0x280).value(2, 480).value(
      3, TZCMD_CA_to_HA_SCAMERA));
  EXPECT_TRUE(sys.wait_log("sysmem", "calling HA:size=0x1000, width=480, height=640"));
  EXPECT_TRUE(report_ok());
  // With a command in p3.a that has no callback, the echo service itself logs the refusal.
  call(Req(TZCMD_CONNECT_CA_to_HA, 0x03030303).value(3, 0x1111));
  EXPECT_TRUE(logged("cmd(0x1111) has no callback fun."));
}

TEST_F(Echo, IntIpcServerSideChecksAndWritesItsBuffers) {
  // p1 in: 511 'z' and a NUL; p2 out 512; p3 in-out 512 'c'.
  vq_msg r = call(Req(TZCMD_INT_IPC_TEST, 0x06050403)
                      .value(0, 1, 2)
                      .mem(1, std::string(511, 'z') + '\0')
                      .out(2, 512)
                      .mem(3, std::string(512, 'c')));
  // Both halves of p0 come back rewritten; it was sent as 1 and 2.
  EXPECT_EQ(r.params[0].value.a, 99u);
  EXPECT_EQ(r.params[0].value.b, 110u);
  // Reply payload: p2's 512 bytes, then p3's.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.payload)), std::string(511, 'z'));
  // The input p1 takes no room in the reply, so p2 starts at 0 and p3 at 512. Bytes 0, 3, 6 and so
  // on become 'd' and the others must stay 'c'.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(r.payload[512 + i], i % 3 == 0 ? 'd' : 'c') << i;
  EXPECT_TRUE(report_ok());
}

TEST_F(Echo, SoftwareTimersInTheThreeSlots) {
  call(Req(TZCMD_ECHO_SW_TIMER_TEST, 0));
  // The slots are armed in index order but with delays of 5, 1 and 3 units of 1000000000, so they
  // expire in the order 1, 2, 0, as the last loop lists them.
  for (const char *line : {"set sw timer [0], delay = 5000000000", "set sw timer [1], delay = 1000000000",
                           "set sw timer [2], delay = 3000000000"})
    EXPECT_TRUE(logged(line)) << line;
  for (int slot = 0; slot < 3; ++slot)
    EXPECT_TRUE(logged("_TimerIsrThread[" + std::to_string(slot) + "]: delay")) << slot;
  for (const char *line : {"_TimerIsrThread[1]: delay = 1000000000 wake-up!!!",
                           "_TimerIsrThread[2]: delay = 3000000000 wake-up!!!",
                           "_TimerIsrThread[0]: delay = 5000000000 wake-up!!!"})
    EXPECT_TRUE(logged(line)) << line;
}

TEST_F(Echo, AbortEndsTheProgramAndTheChannelHangsUp) {
  // Sent without waiting for a reply, because none will come: the receive below must fail when the
  // program dies.
  ASSERT_GE(ch->send(fwc::request(1, TZCMD_ABORT_TEST, 0)), 0);
  vq_msg m;
  EXPECT_LT(ch->receive(&m, sizeof m, Long), 0);
  // The hang-up alone could also be a normal exit; the end status tells a panic from that.
  EXPECT_NE(sys.ctl("wait-end echo 10000").find("panicked"), std::string::npos);
}

}  // namespace

namespace {

using fwk::test::Scripted_tee;

// 0x8002: the chunk memory with the pattern, then the test TA asked through
// the proxy, the normal world making the calls on a scripted TEE.
struct Echo_tee : Echo_mem {
  // Declared before proxy so that it outlives the backend, which holds a pointer to it.
  Scripted_tee::Log tee_log;
  Scripted_tee *tee = nullptr;
  std::unique_ptr<fwc::Tee_proxy> proxy;
  void SetUp() override {
    Echo_mem::SetUp();
    auto backend = std::make_unique<Scripted_tee>(&tee_log);
    // Taken before the move, which hands ownership to the proxy. It stays usable only as long as
    // the proxy lives, and lets a test script failures.
    tee = backend.get();
    proxy = std::make_unique<fwc::Tee_proxy>(std::move(backend));
    ch->tee = proxy.get();
  }
  // p1.a is the value that must reach the TA as its first parameter, made different from the
  // handle itself so that a mix-up shows. The 77 in p2 is overwritten by the result.
  vq_msg chm_tee(uint32_t handle, uint32_t size) {
    return call(Req(TZCMD_ECHO_CHM_TEE_TEST, 0x020303).value(0, handle, size).value(1, 0x10000 + handle).value(2, 77));
  }
};

TEST_F(Echo_tee, TheTaSeesThePatternAndTheSessionIsClosed) {
  uint32_t h = chunk_mem(0x1000);
  ASSERT_NE(h, 0u);
  vq_msg r = chm_tee(h, 0x1000);
  EXPECT_EQ(r.params[2].value.a, 0u);
  // Teardown mirrors setup: the session is closed before its context is finalised.
  EXPECT_EQ(tee_log.calls, (std::vector<std::string>{"init", "open", "invoke 1", "close", "final"}));
  EXPECT_EQ(tee_log.name, "08040000000000000000000000003419");
  EXPECT_EQ(tee_log.uuid.timeLow, 0x08040000u);
  EXPECT_EQ(tee_log.uuid.clockSeqAndNode[6], 0x34);
  EXPECT_EQ(tee_log.uuid.clockSeqAndNode[7], 0x19);
  // TEE client types use four bits per parameter, not the eight of the service's messages: p0 to
  // p2 are value inputs (1) and p3 is a value output (2).
  EXPECT_EQ(tee_log.op.paramTypes, 0x2111u);
  EXPECT_EQ(tee_log.op.params[0].a, 0x10000 + h);
  EXPECT_EQ(tee_log.op.params[0].b, 0x1000u);
  EXPECT_EQ(tee_log.op.params[1].a, ECHO_CHM_TEE_PATTERN);
  EXPECT_EQ(tee_log.op.params[2].a, 1u);
  EXPECT_TRUE(logged("tee write check_result = 0"));
  EXPECT_EQ(tee_log.live, 0);
  EXPECT_EQ(proxy->contexts() + proxy->sessions(), 0u);
  // The chunk memory holds the pattern (0x8001 checks without writing).
  vq_msg c = call(Req(TZCMD_ECHO_CHM_TEST_NO_FILL, 0x020303).value(0, h, 0x1000).value(1, ECHO_CHM_TEE_PATTERN));
  EXPECT_EQ(c.params[2].value.a, 0u);
}

TEST_F(Echo_tee, AFailedOpenIsTheResultAndTheContextIsFinalised) {
  // Set before the call, so the context exists but no session does. The list below therefore has
  // "open" for the attempt and no "close", while "final" must still appear.
  tee->fail_open = 0xFFFF0008;
  uint32_t h = chunk_mem(0x1000);
  vq_msg r = chm_tee(h, 0x1000);
  EXPECT_EQ(r.params[2].value.a, 0xFFFF0008u);
  EXPECT_EQ(tee_log.calls, (std::vector<std::string>{"init", "open", "final"}));
  EXPECT_EQ(tee_log.live, 0);
}

TEST_F(Echo_tee, WithoutATeeTheNormalWorldAnswersNothingUseful) {
  ch->tee = nullptr;
  uint32_t h = chunk_mem(0x1000);
  vq_msg r = chm_tee(h, 0x1000);
  // The request comes back as it went: the proxy's preset generic error.
  EXPECT_EQ(r.params[2].value.a, 0xFFFF0000u);
  // An empty call list shows that the error wasn't produced by the scripted TEE.
  EXPECT_TRUE(tee_log.calls.empty());
}

}  // namespace

namespace {

// 0x7E4 to 0x7E7 through the secure IOMMU client, against the service's
// stand-in, which logs each command buffer as it received it.
struct Echo_m4u : ::testing::Test {
  // Separate from Echo because it needs a third program; the service is listed before its client.
  Fw_system sys{Programs{{"sysmem", "vq_sysmem"}, {"m4u", "fw_m4u"}, {"echo", "vq_echo"}}};
  std::unique_ptr<fwc::Channel> ch;
  void SetUp() override {
    ASSERT_TRUE(sys.ok());
    ch = sys.connect(ECHO_PORT);
    ASSERT_TRUE(ch);
  }
  // The reply only shows that the command finished. Results are read from the logs, since these
  // commands are sent without parameters.
  void run(uint32_t command) {
    vq_msg r;
    ASSERT_GE(ch->call(fwc::request(1, command, 0), &r, Long), int(VQ_MSG_HEADER));
  }
};

TEST_F(Echo_m4u, EachCommandsBufferAsTheServiceReceivesIt) {
  // For each command, the lines expected in the service's log and in the echo log. Values link the
  // steps: the allocation by 0x77880020 returns 0x80000000, and that address is then at [28] of
  // the 0x77880021 buffer that frees it.
  struct Case {
    uint32_t command;
    std::vector<std::string> m4u, echo;
  } cases[] = {
      {TZCMD_ECHO_M4U_NOIPC_TEST,
       {"cmd 0x77880022 (id 0x77880022): [16] 0x0 [24] 0x0 [28] 0x0 [32] 0x0 [40] 0x0"},
       {"m4u_alloc_mva_sec_noipc END: mva 0x0 -> 0x40300000, ret 0", "m4u_dealloc_mva_sec_noipc END: ret 0"}},
      {TZCMD_ECHO_M4U_IPC_TEST,
       {"cmd 0x77880020 (id 0x77880020): [16] 0x0 [24] 0x1 [28] 0x0 [32] 0x100000 [40] 0x237500000",
        "cmd 0x77880021 (id 0x77880021): [16] 0x0 [24] 0x1 [28] 0x80000000 [32] 0x100000 [40] 0x237500000"},
       {"m4u_alloc_mva_sec END: mva 0x0 -> 0x80000000, ret 0", "m4u_dealloc_mva_sec END: ret 0"}},
      {TZCMD_ECHO_M4U_PORT_TEST,
       {"cmd 0x7788001b (id 0x7788001b): [16] 0x0 [24] 0x0 [28] 0x0 [32] 0x0 [40] 0x0", "port row 6: 0x2293",
        "port array: value 0x0, 1 row(s) set",
        "cmd 0x7788001a (id 0x7788001a): [16] 0x0 [24] 0x22 [28] 0x0 [32] 0x0 [40] 0x0"},
       {"m4u_config_port_array END: ret 0", "m4u_config_port_sec END: ret 0"}},
      {TZCMD_ECHO_M4U_NONSEC_BUF_TEST,
       {"cmd 0x7788001c (id 0x7788001c): [16] 0x0 [24] 0x9 [28] 0x80000000 [32] 0x1000 [40] 0x0",
        "cmd 0x7788001d (id 0x7788001d): [16] 0x0 [24] 0x0 [28] 0x80000000 [32] 0x1000 [40] 0x0"},
       {"m4u_map_nonsec_buf END: ret 0", "m4u_unmap_nonsec_buf END: ret 0"}},
  };
  for (const Case &c : cases) {
    run(c.command);
    for (const std::string &l : c.m4u) EXPECT_TRUE(sys.wait_log("m4u", l)) << l;
    for (const std::string &l : c.echo) EXPECT_TRUE(sys.wait_log("echo", l)) << l;
  }
}

TEST_F(Echo_m4u, TheServicesFailureIsTheCommandsResult) {
  // A connection straight to the service, past the echo program, to plant the error code 5. It
  // isn't used up by one command: both runs below end with ret 5.
  auto direct = sys.connect("com.halvorn.velquin.srv.m4u_sec_core");
  ASSERT_TRUE(direct);
  vq_msg m = fwc::request(1, 0x7788FFF0, 0x1), r;
  m.params[0].value.a = 5;
  ASSERT_GE(direct->call(m, &r, Long), int(VQ_MSG_HEADER));
  run(TZCMD_ECHO_M4U_NONSEC_BUF_TEST);
  EXPECT_TRUE(sys.wait_log("echo", "m4u_map_nonsec_buf END: ret 5"));
  // A failed region query gives no address, and the allocation still answers.
  run(TZCMD_ECHO_M4U_NOIPC_TEST);
  // The address stays 0 on failure, so a caller must look at ret and not only at the address.
  EXPECT_TRUE(sys.wait_log("echo", "m4u_alloc_mva_sec_noipc END: mva 0x0 -> 0x0, ret 5"));
}

TEST(Echo_no_m4u, WithoutTheServiceEveryCommandAnswersMinusOne) {
  Fw_system sys{Programs{{"sysmem", "vq_sysmem"}, {"echo", "vq_echo"}}};
  ASSERT_TRUE(sys.ok());
  auto ch = sys.connect(ECHO_PORT);
  ASSERT_TRUE(ch);
  for (uint32_t c : {TZCMD_ECHO_M4U_NOIPC_TEST, TZCMD_ECHO_M4U_IPC_TEST, TZCMD_ECHO_M4U_PORT_TEST,
                     TZCMD_ECHO_M4U_NONSEC_BUF_TEST}) {
    vq_msg r;
    // Only the logged results are -1; the requests themselves must still be answered.
    ASSERT_GE(ch->call(fwc::request(1, c, 0), &r, Long), int(VQ_MSG_HEADER)) << c;
  }
  for (const char *l : {"m4u_alloc_mva_sec_noipc END: mva 0x0 -> 0x0, ret -1", "m4u_alloc_mva_sec END: mva 0x0 -> 0x0, ret -1",
                        "m4u_config_port_sec END: ret -1", "m4u_unmap_nonsec_buf END: ret -1"})
    EXPECT_TRUE(sys.wait_log("echo", l)) << l;
  // The service still answers.
  vq_msg add = fwc::request(1, TZCMD_TEST_ADD, TZPT_VALUE_INOUT), r;
  add.params[0].value = {2, 5};
  ASSERT_GE(ch->call(add, &r, Long), int(VQ_MSG_HEADER));
  // 2 + 5 = 7 needs no other service, so it shows that the failed connections did no harm to the
  // message loop.
  EXPECT_EQ(r.params[0].value.b, 7u);
}

}  // namespace

namespace {

// The self-test suites, on a clock a tenth of real time: the interrupt
// waits give a second to fire their line.
struct Echo_suites : ::testing::Test {
  // The device region and the timer page share one address, which backs the timer reads checked
  // below.
  Fw_system sys{Programs{{"echo", "vq_echo"}}, 0.1,
                {"region gpt device 0x10008000 0x1000", "timer_page 0x10008000"}};
  std::unique_ptr<fwc::Channel> ch;
  void SetUp() override {
    ASSERT_TRUE(sys.ok());
    ch = sys.connect(ECHO_PORT);
    ASSERT_TRUE(ch);
  }
  // Fires `line` once the suite waits on it.
  void fire_when_waiting(const std::string &label, int line) {
    // The log line is the sign that the suite has reached this wait, so the interrupt is raised
    // for it and not for an earlier step.
    ASSERT_TRUE(sys.wait_log("echo", "test " + label)) << label;
    sys.ctl("irq " + std::to_string(line));
  }
  std::string all_ut(bool fire26) {
    // Send and receive are split because the interrupts have to be raised while the request is
    // still running; a plain call would block until the waits had timed out.
    EXPECT_GE(ch->send(fwc::request(1, TZCMD_TEST_ALLUT, 0)), 0);
    if (fire26) fire_when_waiting("wait irq 26(app 2)", 26);
    fire_when_waiting("wait irq 240(app 2)", 235);
    vq_msg r;
    EXPECT_GE(ch->receive(&r, sizeof r, 1000000), int(VQ_MSG_HEADER));
    // Waiting for the closing line makes sure the returned log holds the whole run.
    EXPECT_TRUE(sys.wait_log("echo", "test_all_ut() done."));
    return sys.log("echo");
  }
  // The last report's verdict.
  static std::string verdict(const std::string &log) {
    // The last match counts, since a log may hold several reports. The marker is 16 characters
    // long, and what follows up to the line end is the verdict, such as "FAILED".
    size_t at = log.rfind("===========> UT ");
    return at == std::string::npos ? "" : log.substr(at + 16, log.find('\n', at) - at - 16);
  }
};

TEST_F(Echo_suites, AllSuitesPassWithBothLinesFired) {
  std::string log = all_ut(true);
  EXPECT_EQ(log.find("[HTEE UT]FAIL:"), std::string::npos) << log;
  EXPECT_EQ(verdict(log), "SUCCESSED");
  // Both session callbacks ran before the second close answered 0.
  EXPECT_NE(log.find("Test userspace callback, data = 99"), std::string::npos);
  EXPECT_NE(log.find("Test userspace callback 2, static var = 1"), std::string::npos);
  // The general-purpose timer counts between the two reads.
  size_t first = log.find("APXGPT GPT1 CNT value: 0x"), second = log.find("APXGPT GPT1 CNT value: 0x", first + 1);
  // If the first line is missing, first + 1 wraps to 0 and the second search fails as well, so
  // this one check covers both.
  ASSERT_NE(second, std::string::npos);
  // The label is 25 characters long, so this compares the 8 hex digits after each 0x.
  EXPECT_NE(log.substr(first + 25, 8), log.substr(second + 25, 8));
  for (const char *suite : {"HTEE memory API test: PASSED", "session API: PASSED", "IRQ API: app 1: PASSED",
                            "Utility API: PASSED", "[htee time test starts.]: PASSED", "htee map IO region: PASSED",
                            "irq APIs: app 2: PASSED"})
    EXPECT_NE(log.find(suite), std::string::npos) << suite;
}

TEST_F(Echo_suites, WithoutLine26ItsWaitFailsAndTheSuiteGoesOn) {
  std::string log = all_ut(false);
  EXPECT_NE(log.find("[HTEE UT]FAIL: wait irq 26(app 2)"), std::string::npos);
  EXPECT_EQ(log.find("[HTEE UT]FAIL: wait irq 240(app 2)"), std::string::npos);
  EXPECT_EQ(log.find("[HTEE UT]FAIL: release irq 240(app 2)"), std::string::npos);
  EXPECT_NE(log.find("irq APIs: app 2: FAILED"), std::string::npos);
  EXPECT_EQ(verdict(log), "FAILED");
}

TEST_F(Echo_suites, DmaSuiteAndAStressRunOfNoRounds) {
  vq_msg m = fwc::request(1, TZCMD_ECHO_DMA_TEST, 0x0303), r;
  ASSERT_GE(ch->call(m, &r, Long), int(VQ_MSG_HEADER));
  EXPECT_TRUE(sys.wait_log("echo", "DMA API test: PASSED"));
  EXPECT_TRUE(sys.wait_log("echo", "UT SUCCESSED"));
  // No rounds, or rounds of no pages: either way there is nothing to do. p0.a = 1 selects the
  // stress run, and p1 holds rounds and pages.
  struct Case {
    uint32_t rounds, pages;
  } cases[] = {{0, 4}, {3, 0}};
  for (const Case &c : cases) {
    m.params[0].value.a = 1;
    m.params[1].value = {c.rounds, c.pages};
    ASSERT_GE(ch->call(m, &r, Long), int(VQ_MSG_HEADER));
  }
  m.params[1].value = {2, 3};
  ASSERT_GE(ch->call(m, &r, Long), int(VQ_MSG_HEADER));
  EXPECT_TRUE(sys.wait_log("echo", "DMA stress test: PASSED"));
  std::string log = sys.log("echo");
  // The two empty runs opened no suite: one opening, for the run of two rounds.
  size_t opened = 0;
  // The opening and closing lines share the text up to the colon. Only the closing one has a space
  // and a verdict after it, so a match without that 26th character is an opening.
  for (size_t at = log.find("[HTEE UT]DMA stress test:"); at != std::string::npos;
       at = log.find("[HTEE UT]DMA stress test:", at + 1))
    opened += log.compare(at, 26, "[HTEE UT]DMA stress test: ") != 0;
  EXPECT_EQ(opened, 1u);
  EXPECT_NE(log.find("round 1, test_size = "), std::string::npos);
  // Rounds count from 0, so a run of two ends with round 1.
  EXPECT_EQ(log.find("round 2,"), std::string::npos);
}

TEST_F(Echo_suites, RuntimeTestPrintsItsResults) {
  vq_msg r;
  ASSERT_GE(ch->call(fwc::request(1, TZCMD_ECHO_RUNTIME_TEST, 0), &r, Long), int(VQ_MSG_HEADER));
  // Erasing the sixth of 1 to 10 removes 6, then the first three go. In the other order, 9 would
  // be missing instead of 6.
  for (const char *l : {"========>after swap, a1=5, a2=3", "inline neon asm test = 36",
                        "After erase the 6th element and the first 3 elements, myvector contains: 4 5 7 8 9 10",
                        "ceil: 3.0 4.0 -2.0 -3.0", "1522068425 and 1594771200, difference 72702775"})
    EXPECT_TRUE(sys.wait_log("echo", l)) << l;
}

}  // namespace

namespace {

// The deferred sync test: armed by one request, run by the service's main
// loop after it; the normal world raises semaphore 2 for it.
TEST_F(Echo, DeferredSyncTestRunsAfterTheRequestThatArmedIt) {
  vq_msg handles = call(Req(TZCMD_GET_MUTEX, 0x0202));
  // The reply's second value output carries the handle that the normal world needs to raise
  // semaphore 2.
  const uint32_t sema2 = handles.params[1].value.b;
  ASSERT_NE(sema2, 0u);
  // Only arms the test and returns. The main loop runs it afterwards, so from here on its progress
  // can be followed only through the log.
  call(Req(TZCMD_TEST_MUTEX, 0));
  ASSERT_TRUE(logged("(app1)SEMAPHORE 2 Down"));
  // The service must still be blocked here; an "Up" before the raise would mean that the wait
  // didn't wait.
  EXPECT_EQ(sys.log("echo").find("(app1)SEMAPHORE Up"), std::string::npos);
  EXPECT_EQ(ch->raise_semaphore(sema2), 0u);
  EXPECT_TRUE(logged("(app1)MUTEX UNLOCKED"));
  EXPECT_TRUE(logged("[HTEE UT]sync APIs: app 1: PASSED"));
  EXPECT_TRUE(report_ok());
}

}  // namespace

namespace {

// 0x9004 writes ten zero bytes into the scratch page the kernel maps at
// 0x10001000 (filled with 0xFF).
TEST_F(Echo, VregCommandWritesTheScratchPage) {
  EXPECT_EQ(sys.ctl("scratch echo"), std::string(32, 'f'));
  call(Req(TZCMD_VREG_FROM_HA, 0));
  EXPECT_TRUE(logged("[VReg_from_HA_test]"));
  // The dump shows 16 bytes as 32 hex digits: ten zeroed bytes give 20 zeros, and the remaining
  // six must still be ff, so nothing was written past the tenth.
  EXPECT_EQ(sys.ctl("scratch echo"), std::string(20, '0') + std::string(12, 'f'));
}

}  // namespace
