// The framework kernel across real processes: ports and channels, program
// ends, interrupts, DMA of heap pages and kernel-wide sessions.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "demo_service.h"
#include "fw_system.h"
#include "probe.h"

namespace {

using fwk::test::Fw_system;
using fwk::test::Program_line;
using Programs = std::vector<Program_line>;

// Each test starts its own system with the programs and configuration it needs, checks that it
// came up, then connects to a program's port and exchanges vq_msg requests with it. Results are
// read from the reply's parameters and payload, and from the kernel side through control commands,
// counters and program logs. Process signals and fired interrupts put a program into the exact
// state a test is about.
constexpr uint32_t Long = 1000000;  // system ms: 10 real seconds at the tests' scale

// types holds one byte per parameter, the lowest for p0: 1 is a value in, 2 a value out, 4 memory
// in, 5 memory out. So 0x020501 means p0 value in, p1 memory out and p2 value out.
vq_msg req(uint32_t session, uint32_t command, uint32_t types) { return fwc::request(session, command, types); }

TEST(Channels, AConnectBeforeThePortExistsCompletesWhenItIsMade) {
  // The probe waits 300 real ms before it makes its port.
  Fw_system sys(Programs{{"late", "fw_probe", {"com.halvorn.velquin.late", "30000"}}});
  ASSERT_TRUE(sys.ok());
  auto ch = sys.nw().connect("com.halvorn.velquin.late");
  ASSERT_TRUE(ch);
  // A wait of 0 only polls: the channel exists, but it is neither ready nor hung up while its port
  // is missing.
  EXPECT_EQ(ch->events(0), 0u);
  // Shows that the probe had not reached its service start when the log was read, so the connect
  // really came before the port.
  EXPECT_FALSE(sys.log("late").find("Init services") != std::string::npos);
  ASSERT_TRUE(ch->wait_ready(Long));
  vq_msg r;
  ASSERT_GE(ch->call(req(1, PROBE_PEER, 0x0202), &r, Long), int(VQ_MSG_HEADER));
  // The normal world's one identity.
  EXPECT_EQ(r.params[1].value.a, fwk::Nw_uuid.time_low);
  // The probe reports who its peer is; both fields must match the identity the kernel gives the
  // normal world.
  EXPECT_EQ(r.params[1].value.b, fwk::Nw_uuid.time_mid);
}

// Stopping the demo keeps it from draining its queue, so the queue's limit is reached by count and
// not by timing.
TEST(Channels, EightQueuedAreAnsweredInOrderAndANinthWaitsForRoom) {
  Fw_system sys(Programs{{"demo", "fw_demo"}});
  ASSERT_TRUE(sys.ok());
  auto ch = sys.connect(DEMO_PORT);
  ASSERT_TRUE(ch);
  pid_t pid = sys.pid_of("demo");
  // Checked before the kill: a pid of 0 would send the signal to the test's own process group.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  for (uint32_t s = 1; s <= 8; ++s) ASSERT_EQ(ch->send(req(s, DEMO_NOP, 0)), int(VQ_MSG_HEADER));
  // The refused message is not queued, which is why the loop below expects replies to sessions 1
  // to 8 only.
  EXPECT_EQ(ch->send(req(9, DEMO_NOP, 0)), fwk::Err::Queue_full);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  for (uint32_t s = 1; s <= 8; ++s) {
    vq_msg r;
    ASSERT_EQ(ch->receive(&r, sizeof r, Long), int(VQ_MSG_HEADER));
    // The session number serves as a sequence mark: the nth reply must carry n.
    EXPECT_EQ(r.session, s);
  }
  // The sender that was turned away is told when there is room, and then sends the ninth message
  // again itself.
  EXPECT_TRUE(ch->events(Long) & fwk::Ev::Send_unblocked);
  EXPECT_EQ(ch->send(req(9, DEMO_NOP, 0)), int(VQ_MSG_HEADER));
}

// The demo is stopped while both the message and the end of sending arrive, so on waking it finds
// them together. The hang-up must not make it lose the request.
TEST(Channels, AMessageArrivingWithAHangUpIsAnsweredThenTheChannelEnds) {
  Fw_system sys(Programs{{"demo", "fw_demo"}});
  ASSERT_TRUE(sys.ok());
  auto ch = sys.connect(DEMO_PORT);
  ASSERT_TRUE(ch);
  pid_t pid = sys.pid_of("demo");
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  vq_msg m = req(3, DEMO_NOP, 0x1);
  m.params[0].value = {11, 12};
  ASSERT_GE(ch->send(m), 0);
  // Ends only the sending direction; the reply can still be received on this channel.
  ch->shutdown_send();
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  vq_msg r;
  ASSERT_EQ(ch->receive(&r, sizeof r, Long), int(VQ_MSG_HEADER));
  EXPECT_EQ(r.params[0].value.a, 11u);
  EXPECT_TRUE(sys.wait_log("demo", "gone"));
  // The hang-up is looked for after the reply has been read, which fixes the order: answer first,
  // then the end.
  EXPECT_TRUE(ch->events(Long) & fwk::Ev::Hup);
}

// Two clients are connected but only one asks for the panic, so the second shows that the hang-up
// reaches channels which had nothing to do with the cause.
TEST(Programs, APanicOrAnExitHangsUpTheClients) {
  Fw_system sys(Programs{{"demo", "fw_demo"}});
  ASSERT_TRUE(sys.ok());
  auto ch = sys.connect(DEMO_PORT);
  ASSERT_TRUE(ch);
  auto other = sys.connect(DEMO_PORT);
  ASSERT_TRUE(other);
  // Sent without waiting for an answer, since the program ends while handling it.
  ASSERT_GE(ch->send(req(0, DEMO_PANIC, 0)), 0);
  EXPECT_TRUE(ch->events(Long) & fwk::Ev::Hup);
  EXPECT_TRUE(other->events(Long) & fwk::Ev::Hup);
  // rfind with position 0 is a prefix test: it gives 0 only if the answer begins with "panicked",
  // whatever follows.
  EXPECT_EQ(sys.ctl("wait-end demo 10000").rfind("panicked", 0), 0u);
  EXPECT_TRUE(sys.wait_log("demo", "panic: the demo was asked to panic"));
  // Its port went with it.
  auto again = sys.nw().connect(DEMO_PORT, false);
  // A default connect yields a channel even before its port exists, as the first test shows; this
  // one passes false and must get none.
  EXPECT_FALSE(again);
}

TEST(Programs, AnExitIsSeenWithItsStatus) {
  Fw_system sys(Programs{{"demo", "fw_demo"}});
  ASSERT_TRUE(sys.ok());
  auto ch = sys.connect(DEMO_PORT);
  ASSERT_TRUE(ch);
  vq_msg m = req(0, DEMO_EXIT, 0x1);
  m.params[0].value.a = 3;
  ASSERT_GE(ch->send(m), 0);
  EXPECT_TRUE(ch->events(Long) & fwk::Ev::Hup);
  // The whole answer is compared, so the status passed in p0 has to come back as 3.
  EXPECT_EQ(sys.ctl("wait-end demo 10000"), "exited 3");
}

// The demo asks the normal world, played by the channel's script, to do the addition. With a bias
// of 5 the script answers 12 for 2 + 5, and the demo must pass that on, which shows that the sum
// is not its own.
TEST(Requests, AddThroughTheNormalWorldAndAWrongAnswer) {
  Fw_system sys(Programs{{"demo", "fw_demo"}});
  ASSERT_TRUE(sys.ok());
  auto ch = sys.connect(DEMO_PORT);
  ASSERT_TRUE(ch);
  for (int bias : {0, 5}) {
    ch->script.add_bias = bias;
    vq_msg m = req(0, DEMO_ADD_VIA_REE, 0x02020101);
    m.params[0].value.a = 2;
    m.params[1].value.a = 5;
    vq_msg r;
    ASSERT_GE(ch->call(m, &r, Long), int(VQ_MSG_HEADER));
    EXPECT_EQ(r.params[2].value.a, uint32_t(7 + bias));
    EXPECT_EQ(r.params[3].value.a, 0u);
  }
  // One request to the normal world for each of the two rounds.
  EXPECT_EQ(ch->ree_answered, 2u);
  // Memory parameters: the bytes of the request come back in the reply.
  vq_msg m = req(0, DEMO_ECHO, 0x20504);
  memcpy(m.payload, "framework", 9);
  m.payload_size = 9;
  m.params[0].mem.size = 9;
  // For a memory output the size states how much room there is; the bytes themselves arrive in the
  // reply's payload.
  m.params[1].mem.size = 9;
  vq_msg r;
  ASSERT_EQ(ch->call(m, &r, Long), int(VQ_MSG_HEADER + 9));
  EXPECT_EQ(0, memcmp(r.payload, "framework", 9));
  EXPECT_EQ(r.params[2].value.a, 9u);
}

TEST(Interrupts, WaitIrqWakesWhenFiredAndTimesOutOnTheScaledClock) {
  Fw_system sys(Programs{{"probe", "fw_probe", {"com.halvorn.velquin.probe"}}});
  ASSERT_TRUE(sys.ok());
  auto ch = sys.connect("com.halvorn.velquin.probe");
  ASSERT_TRUE(ch);
  vq_msg m = req(0, PROBE_WAIT_IRQ, 0x0201);
  m.params[0].value = {26, Long};
  // send and not call: the test has to go on and fire the interrupt while the probe is still
  // waiting.
  ASSERT_GE(ch->send(m), 0);
  vq_msg r;
  // Fired until the probe has asked for the line, and then once only: a
  // second fire would stay pending for the probe's next wait. The probe asks
  // when it runs, which on a busy machine can take a while: the attempts
  // are bounded by time, not by their number.
  bool taken = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!taken && std::chrono::steady_clock::now() < until) {
    taken = sys.ctl("irq 26") == "fired 26 to 1";
    if (!taken) {
      // A short pause between attempts that is also a check: a reply before the interrupt was
      // taken would mean the wait ended for another reason.
      ASSERT_LT(ch->receive(&r, sizeof r, 2), 0);
    }
  }
  ASSERT_TRUE(taken);
  ASSERT_EQ(ch->receive(&r, sizeof r, Long), int(VQ_MSG_HEADER));
  EXPECT_EQ(r.params[1].value.a, 0u);
  // 2000 system ms: 20 real ms.
  m.params[0].value = {27, 2000};
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_GE(ch->call(m, &r, Long), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(int(r.params[1].value.a), fwk::Err::Timed_out);
  // The cast to milliseconds drops the fraction, so a wait just short of 20 is read as 19.
  EXPECT_GE(ms, 19);
  // 2000 real ms would be the unscaled timeout, so staying below shows that the scale was applied.
  EXPECT_LT(ms, 2000);
}

// For each of four pages the probe returns a pair of 64-bit addresses, the DMA entry and the
// translated address: 4 x 16 = 64 bytes of output.
TEST(Memory, DmaEntriesAreTheHeapPagesPhysicalAddresses) {
  Fw_system sys(Programs{{"probe", "fw_probe", {"com.halvorn.velquin.probe"}}});
  ASSERT_TRUE(sys.ok());
  auto ch = sys.connect("com.halvorn.velquin.probe");
  ASSERT_TRUE(ch);
  auto [heap_pa, heap_size] = sys.heap_of("probe");
  ASSERT_NE(heap_pa, 0u);
  vq_msg m = req(0, PROBE_DMA, 0x020501);
  m.params[0].value.a = 4;
  m.params[1].mem.size = 64;
  vq_msg r;
  ASSERT_EQ(ch->call(m, &r, Long), int(VQ_MSG_HEADER + 64));
  EXPECT_EQ(r.params[2].value.a, 0u);
  uint64_t pairs[8];
  memcpy(pairs, r.payload, sizeof pairs);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pairs[2 * i], pairs[2 * i + 1]);  // the DMA entry is the page's VAToPA
    EXPECT_GE(pairs[2 * i], heap_pa);
    EXPECT_LT(pairs[2 * i], heap_pa + heap_size);
    EXPECT_EQ(pairs[2 * i] % 4096, 0u);
    if (i) {
      // The first address of each pair follows the previous pair's by one page, so the four pages
      // are physically contiguous.
      EXPECT_EQ(pairs[2 * i], pairs[2 * i - 2] + 4096);
    }
  }
  // An ordinary heap block too.
  ASSERT_GE(ch->call(req(0, PROBE_HEAP, 0x0200), &r, Long), 0);
  EXPECT_EQ(r.params[1].value.b, 0u);
  EXPECT_GE(r.params[1].value.a, heap_pa);
  EXPECT_LT(r.params[1].value.a, heap_pa + heap_size);
}

// Program a creates the session, b writes to it and a reads the value back, so the session id must
// mean the same in both programs.
TEST(Sessions, OneProgramCreatesAnotherSetsAndReads) {
  Fw_system sys(Programs{{"a", "fw_probe", {"com.halvorn.velquin.probe.a"}},
                 {"b", "fw_probe", {"com.halvorn.velquin.probe.b"}}});
  ASSERT_TRUE(sys.ok());
  auto a = sys.connect("com.halvorn.velquin.probe.a");
  auto b = sys.connect("com.halvorn.velquin.probe.b");
  ASSERT_TRUE(a && b);
  vq_msg m = req(0, PROBE_SESSION_CREATE, 0x0204);
  // 21 characters and the NUL.
  memcpy(m.payload, "com.halvorn.velquin.x", 22);
  m.payload_size = 22;
  m.params[0].mem.size = 22;
  vq_msg r;
  ASSERT_GE(a->call(m, &r, Long), 0);
  uint32_t s = r.params[1].value.a;
  EXPECT_NE(s, 0u);
  EXPECT_EQ(r.params[1].value.b, 0u);
  // Counted in the kernel, so the session exists there and not just in the program that made it.
  EXPECT_EQ(sys.count("sessions"), 1u);
  m = req(0, PROBE_SESSION_SET, 0x0201);
  m.params[0].value = {s, 0x1234};
  ASSERT_GE(b->call(m, &r, Long), 0);
  EXPECT_EQ(r.params[1].value.a, 0u);
  m = req(0, PROBE_SESSION_GET, 0x0201);
  m.params[0].value = {s, 0};
  ASSERT_GE(a->call(m, &r, Long), 0);
  EXPECT_EQ(r.params[1].value.b, 0u);
  EXPECT_EQ(r.params[1].value.a, 0x1234u);
}

}  // namespace

namespace {

// One call makes the probe run the whole thread sequence; the two output values carry its four
// results, and 1 is the expected value only for the semaphore.
TEST(Threads, ACreatedThreadWaitsForItsResume) {
  Fw_system sys(Programs{{"probe", "fw_probe", {"com.halvorn.velquin.probe"}}});
  ASSERT_TRUE(sys.ok());
  auto ch = sys.connect("com.halvorn.velquin.probe");
  ASSERT_TRUE(ch);
  vq_msg r;
  ASSERT_GE(ch->call(req(0, PROBE_THREADS, 0x020200), &r, Long), 0);
  EXPECT_EQ(r.params[1].value.a, 0u);  // not run before the resume
  EXPECT_EQ(r.params[1].value.b, 1u);  // the semaphore it raised woke the caller
  EXPECT_EQ(r.params[2].value.a, 0u);  // joined
  EXPECT_EQ(r.params[2].value.b, 0u);  // the mutex the caller held was taken
}

// The probe makes its checks itself and answers with a single value. The area and the device
// region in the configuration are there for it to map.
TEST(Memory, ObjectsAreMappedOnceAndFreedWithTheirLastHold) {
  Fw_system sys(Programs{{"probe", "fw_probe", {"com.halvorn.velquin.probe"}}}, 0.01,
                {"area for-ut-test1 0x1000", "region probe_dev device 0x10000000 0x2000"});
  ASSERT_TRUE(sys.ok());
  auto ch = sys.connect("com.halvorn.velquin.probe");
  ASSERT_TRUE(ch);
  vq_msg r;
  ASSERT_GE(ch->call(req(0, PROBE_MEMORY, 0x0200), &r, Long), 0);
  EXPECT_EQ(r.params[1].value.a, uint32_t(CHECK_ALL)) << sys.log("probe");
  // Read after the probe has answered while it is still connected, so zero here means it released
  // what it held, not that its end cleaned up.
  EXPECT_EQ(sys.count("secure"), 0u);
  EXPECT_EQ(sys.count("sessions"), 0u);
  EXPECT_EQ(sys.switch_value("mm.map_flags.last"), 0x83u);
}

TEST(Memory, SharedMemoryIsNormalWorldDramOnly) {
  Fw_system sys(Programs{{"probe", "fw_probe", {"com.halvorn.velquin.probe"}}});
  ASSERT_TRUE(sys.ok());
  auto ch = sys.connect("com.halvorn.velquin.probe");
  ASSERT_TRUE(ch);
  uint8_t *dram = sys.nw().dram();
  ASSERT_TRUE(dram);
  uint64_t base = sys.nw().dram_pa();
  // Two pages, out of order: the mapping follows the list.
  memcpy(dram + 5 * 4096, "pagefive", 8);
  memcpy(dram + 2 * 4096, "page-two", 8);
  // A hundred pages apart from each other: a hundred runs to map.
  std::vector<uint64_t> scattered;
  // Pages 20, 22 and so on up to 218: the gap after each one keeps neighbours from joining into a
  // single run.
  for (uint64_t i = 0; i < 100; ++i) scattered.push_back(base + (20 + 2 * i) * 4096);
  memcpy(dram + 20 * 4096, "scatter0", 8);
  struct Case {
    const char *what;
    std::vector<uint64_t> pages;
    bool ok;
    const char *first;
  } cases[] = {{"normal-world pages", {base + 5 * 4096, base + 2 * 4096}, true, "pagefive"},
               {"a hundred runs", scattered, true, "scatter0"},
               {"a secure page", {base + 5 * 4096, sys.heap_of("probe").first}, false, ""},
               {"an unaligned page", {base + 5 * 4096 + 8, base}, false, ""}};
  // The refused lists each hold one acceptable page as well, so a single bad entry must fail the
  // whole request.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vq_msg m = req(0, PROBE_SHM, 0x02020104);
    m.payload_size = uint32_t(c.pages.size() * 8);
    memcpy(m.payload, c.pages.data(), m.payload_size);
    m.params[0].mem.size = m.payload_size;
    // The size in bytes goes along with the page list: 100 pages take 800 bytes of payload and
    // describe 409600 bytes.
    m.params[1].value.a = uint32_t(c.pages.size() * 4096);
    vq_msg r;
    ASSERT_GE(ch->call(m, &r, Long), 0);
    EXPECT_EQ(r.params[3].value.a == 0, c.ok);
    if (c.ok) {
      // p2 carries the first eight bytes seen through the mapping. For the first case that is page
      // 5, listed first although page 2 lies lower.
      EXPECT_EQ(0, memcmp(&r.params[2].value, c.first, 8));
    }
  }
  // Covers both outcomes: accepted mappings are released and refused ones leave nothing behind.
  EXPECT_EQ(sys.count("shared"), 0u);
}

}  // namespace

namespace {

// The cell record and the clock are set through control commands before the single call, which
// then reads them all back through the kernel.
TEST(System, CellInfoRtcAndSwitchesThroughTheKernel) {
  Fw_system sys(Programs{{"probe", "fw_probe", {"com.halvorn.velquin.probe"}}}, 0.01, {"cellinfo 0x5008"});
  ASSERT_TRUE(sys.ok());
  auto ch = sys.connect("com.halvorn.velquin.probe");
  ASSERT_TRUE(ch);
  ASSERT_EQ(sys.ctl("cellinfo-head 23023 2"), "ok");
  ASSERT_EQ(sys.ctl("cellinfo-rec 2 +ECELL: 1,0,1a2b,00c8,460,01,34,0,0,0,0,0,0,0,5,98"), "ok");
  ASSERT_EQ(sys.ctl("rtc 2031 5 6 7 8 9"), "ok");
  vq_msg r;
  ASSERT_GE(ch->call(req(0, PROBE_SYSTEM, 0x02020200), &r, Long), 0);
  EXPECT_EQ(r.params[1].value.a, 0u);
  EXPECT_EQ(r.params[1].value.b, 1u);  // GSM
  EXPECT_EQ(r.params[2].value.a, 460u);
  // The record's field 1a2b is hexadecimal: 0x1a2b is 6699.
  EXPECT_EQ(r.params[2].value.b, 6699u);
  EXPECT_EQ(r.params[3].value.a, 2031u);
  EXPECT_EQ(r.params[3].value.b, 1u);
  EXPECT_EQ(sys.switch_value("devapc.camera_isp.2"), 1u);
  EXPECT_GE(sys.switch_value("cache.clean_all"), 1u);  // read_ecell cleans the data cache
}

}  // namespace

namespace {

// The timer page is looked up once the whole physical map stands, so the
// line may come before its region's; a page outside every device region
// stops the start.
TEST(System, TheTimerPageNeedsADeviceRegionWhereverItIsDeclared) {
  // No programs are needed, as only the kernel's start is judged. The first two cases hold the
  // same lines in opposite order.
  struct {
    std::vector<std::string> config;
    bool starts;
  } cases[] = {
      {{"timer_page 0x10008000", "region gpt device 0x10008000 0x1000"}, true},
      {{"region gpt device 0x10008000 0x1000", "timer_page 0x10008000"}, true},
      {{"timer_page 0x10008000"}, false},
      {{"timer_page 0x40000000"}, false},  // secure memory
  };
  for (auto &c : cases) {
    Fw_system sys({}, 0.01, c.config);
    // A failed start is the expected result in the last two cases, so ok is compared and not
    // asserted.
    EXPECT_EQ(sys.ok(), c.starts) << c.config[0];
  }
}

}  // namespace
