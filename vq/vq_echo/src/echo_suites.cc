// The self-test suites of the echo service: TZCMD_TEST_ALLUT runs the
// memory suite, the user-space API suites, the time suite, the APXGPT
// suite, the second interrupt suite and the timer application in that
// order; TZCMD_ECHO_DMA_TEST the DMA suite or its stress form. They expect
// what the kernel gives an ordinary service (no address for secure memory).
#include <cstdlib>
#include <cstring>

#include "echo.h"
#include "htee_log.h"
#include "htee_ut.h"

namespace echo {

namespace {

using namespace htee_ut;

// A small record whose address is stored through an API as a 64-bit number and then fetched back.
// "QQ" and its terminator fit in text.
struct Extra {
  uint32_t value;
  char text[4];
};

// The virtual counter, read twice: the first value when the two differ in
// bit 32.
uint64_t read_counter() {
  // Bit 32 differs when the low half has wrapped between the reads: with 0xFFFFFFFF and then
  // 0x100000000 the value returned is 0xFFFFFFFF. In the ordinary case the later reading is
  // returned.
  const uint64_t first = fwk::counter(), second = fwk::counter();
  return ((first ^ second) >> 32) & 1 ? first : second;
}

// --- memory ---------------------------------------------------------------------------------

void _htee_memtest_body() {
  constexpr const char *T = "HTEE MEM UT";
  const char *const Suite = "HTEE memory API test";
  suite_begin(Suite);
  HLOG(T, "HTEE Userspace MEM UT Start");
  HLOG(T, "test %s", "HTEE_AllocMem");
  void *heap = secure_malloc(128);
  HLOG(T, "HTEE_AllocMem memory address: %p ", heap);
  expect_true("HTEE_AllocMem", heap != nullptr);
  HLOG(T, "test %s", "HTEE_FreeMem");
  secure_free(heap);

  uint32_t handle = 0;
  HLOG(T, "test %s", "TA_Mem_AllocMem");
  // The handle filled in here is used by every TA_Mem call below, up to the second unreference.
  expect_eq("TA_Mem_AllocMem", 0, int64_t(TA_Mem_AllocMem(&handle, 0, 256)));
  HLOG(T, "test %s", "TA_Mem_ReferenceMem");
  expect_eq("TA_Mem_ReferenceMem", 0, int64_t(TA_Mem_ReferenceMem(handle)));
  HLOG(T, "test %s", "TA_Mem_UnreferenceMem");
  // This gives back the reference taken just above. The handle is still queried and given extra
  // info afterwards, so the last unreference has to stay behind those steps.
  expect_true("TA_Mem_UnreferenceMem", TA_Mem_UnreferenceMem(handle) >= 0);
  HLOG(T, "test %s", "TA_Mem_QueryMem");
  htee_mem_info m{};
  TA_Mem_QueryMem(handle, &m);
  // The query's own result is not looked at. Since m starts zeroed, a query that fills in nothing
  // shows up as a null buffer. The size is tested as well because size - 1 below would wrap at 0.
  if (expect_true("TA_Mem_QueryMem: check pointer", m.buffer != 0) && m.size) {
    char *s = reinterpret_cast<char *>(uintptr_t(m.buffer));
    // The whole block is filled to its last byte: for a size of 256, 255 letters and a terminator,
    // so the length must come back as 255.
    memset(s, 'z', m.size - 1);
    s[m.size - 1] = '\0';
    // The bound keeps the scan inside the block. If the terminator did not stick, len equals
    // m.size and the check on len + 1 fails.
    const size_t len = strnlen(s, m.size);
    bool all = true;
    for (size_t i = 0; i < len; ++i) all = all && s[i] == 'z';
    expect_true("TA_Mem_QueryMem: strlen", all && len + 1 == m.size);
  }
  Extra rec{77, "QQ"};
  HLOG(T, "test %s", "TA_Mem_SetExtraInfo");
  // What is passed is the address of a local, so rec has to stay in scope until it has been read
  // back through that address.
  TA_Mem_SetExtraInfo(handle, uint64_t(uintptr_t(&rec)));
  uint64_t back = 0;
  TA_Mem_GetExtraInfo(handle, &back);
  // The address is followed only when it is not zero; otherwise the two content checks are left
  // out and this one records the failure.
  if (expect_true("TA_Mem_GetExtraInfo: return addr", back != 0)) {
    const Extra *got = reinterpret_cast<const Extra *>(uintptr_t(back));
    expect_eq("TA_Mem_GetExtraInfo: value", 77, got->value);
    expect_true("TA_Mem_GetExtraInfo: str content", strcmp(got->text, "QQ") == 0);
  }
  expect_true("TA_Mem_UnreferenceMem 2", TA_Mem_UnreferenceMem(handle) >= 0);

  void *buf = malloc(4096);
  uint64_t pa = 0;
  HTEE_VAToPA(uint32_t(uintptr_t(buf)), &pa);
  HLOG(T, "VA to PA memory address: 0x%llx", (unsigned long long)pa);
  expect_true("HTEE_VAToPA", pa != 0);
  HTEE_CleanDcacheAll();
  HLOG(T, "HTEE_CleanDcacheAll Test: done");
  HTEE_CleanInvalDcacheAll();
  HLOG(T, "HTEE_CleanInvalDcacheAll Test: done");
  // Both range calls work on the 4096 bytes of buf, so the free must come after them.
  HTEE_CleanDcacheRange(uint64_t(uintptr_t(buf)), 4096);
  HLOG(T, "HTEE_CleanDcacheRange Test: done");
  HTEE_CleanInvalDcacheRange(uint64_t(uintptr_t(buf)), 4096);
  HLOG(T, "HTEE_CleanInvalDcacheRange Test: done");
  free(buf);
  HLOG(T, "HTEE Userspace MEM UT Done");
  // There is no report() in this suite; in test_all_ut the next one to be called is in
  // _htee_test_body.
  suite_end(Suite);
}

// --- user-space API: sessions, an interrupt line, delays ------------------------------------------

constexpr const char *T1 = "HTEE UT TEST1";
// Raised at the start of each session run so that a value left by an earlier run cannot pass for a
// new one. In the second run g_run is 2 while g_cb_value is still 1, and they match only once
// callback2 has run.
uint32_t g_run = 0;       // the session part's run counter
uint32_t g_cb_value = 0;  // what the second callback stored

TZ_RESULT callback1(uint64_t arg) {
  // The argument is the address of a uint32_t, not the number itself, so the variable registered
  // with this callback must still exist when the session is closed.
  HLOG(T1, "Test userspace callback, data = %d", int(*reinterpret_cast<const uint32_t *>(uintptr_t(arg))));
  return 0;
}
TZ_RESULT callback2(uint64_t) {
  g_cb_value = g_run;
  HLOG(T1, "Test userspace callback 2, static var = %d", int(g_cb_value));
  return 0;
}

void test_session_w_perf() {
  const char *const Suite = "session API";
  suite_begin(Suite);
  ++g_run;
  uint32_t session = 0;
  expect_eq("SESSION CREATE", 0, HTEE_CreateSession("test_s/", &session));
  expect_true("SESSION CREATE, check session", session != 0);
  Extra rec{77, "QQ"};
  expect_eq("SESSION SET DATA", 0, HTEE_SetSessionUserData(session, uint64_t(uintptr_t(&rec))));
  uint64_t data = 0;
  expect_eq("SESSION GET DATA", 0, HTEE_GetSessionUserData(session, &data));
  expect_true("SESSION GET DATA: pointer", data == uint64_t(uintptr_t(&rec)));
  // The value is checked only when the pointer came back unchanged; a wrong pointer is reported by
  // the line above and never followed.
  if (data == uint64_t(uintptr_t(&rec))) expect_eq("SESSION GET DATA: value", 77, rec.value);
  // Lives in this frame because callback1 reads it through its address; it must not go out of
  // scope before the session is closed.
  uint32_t ninety_nine = 99;
  expect_eq("REGISTER SESSION RES", 0,
            HTEE_RegisterSessionResource(session, callback1, uint64_t(uintptr_t(&ninety_nine))));
  expect_eq("REGISTER SESSION RES 2", 0, HTEE_RegisterSessionResource(session, callback2, 0));
  HTEE_CloseSession(session);
  expect_eq("CLOSE SESSION", 0, HTEE_CloseSession(session));
  // Equality shows that callback2 ran during this run, as it is the one place that copies g_run
  // into g_cb_value.
  expect_eq("CLOSE_SESSION: callback function", g_run, g_cb_value);
  suite_end(Suite);
}

void test_irq_w_perf() {
  const char *const Suite = "IRQ API: app 1";
  suite_begin(Suite);
  expect_eq("REGISTER IRQ", 0, HTEE_RequestIrq(26, 0));
  suite_end(Suite);
}

void test_util_w_perf() {
  const char *const Suite = "Utility API";
  suite_begin(Suite);
  HLOG(T1, "Delay function test");
  // Both calls take microseconds, so 3000000 is the 3 seconds named in the log. The elapsed time
  // is not measured; the suite holds no expectation.
  HTEE_UDelay(3000000);
  HLOG(T1, "Udelay %d sec done", 3);
  HTEE_USleep(3000000);
  HLOG(T1, "Usleep %d sec done", 3);
  suite_end(Suite);
}

void _htee_test_body() {
  HLOG(T1, "[HTEE Userspace API Test]");
  HLOG(T1, "===> test_session_w_perf() is running. ");
  test_session_w_perf();
  HLOG(T1, "===> test_irq_w_perf() is running. ");
  test_irq_w_perf();
  HLOG(T1, "===> test_util_w_perf() is running. ");
  test_util_w_perf();
  HLOG(T1, "[HTEE Userspace API Test END]");
  report();
}

// --- time, the general-purpose timer ------------------------------------------------------------

void _htee_timetest_body() {
  constexpr const char *T = "HTEE UT TIMETEST";
  const char *const Suite = "[htee time test starts.]";
  suite_begin(Suite);
  HLOG(T, "System counter frequency (Hz): %lu", (unsigned long)fwk::counter_freq());
  // The two readings enclose the call and also the work of expect_eq. The difference is in counter
  // ticks; dividing it by the frequency logged above gives seconds.
  const uint64_t before = read_counter();
  htee_system_time now{};
  expect_eq("HTEE_GetSystemTime", 0, HTEE_GetSystemTime(&now));
  const uint64_t after = read_counter();
  HLOG(T, "Current time (seconds, milliseconds): %lu, %lu", (unsigned long)now.seconds,
       (unsigned long)now.milliseconds);
  HLOG(T, "Latency of HTEE_GetSystemTime() in system count: %llu", (unsigned long long)(after - before));
  HLOG(T, "[htee time test ends.]");
  suite_end(Suite);
  report();
}

constexpr uint64_t Gpt_pa = 0x10008000;
// A byte offset: it is added to the integer address before the cast, which makes it the seventh
// 32-bit word of the page.
constexpr uint32_t Gpt_count = 24;

void _htee_apxgpttest_body() {
  constexpr const char *T = "htee-apxgpt-unittest";
  const char *const Suite = "htee map IO region";
  HLOG(T, "[htee apxgpt test starts.]");
  suite_begin(Suite);
  uint64_t va = 0;
  HLOG(T, "test %s", "HTEE_MmapIORegion");
  // The register is read only if the mapping succeeded and gave a non-zero address. The pointer
  // below must stay volatile, or the compiler could reuse the first reading and the wait would
  // never see a change.
  if (expect_eq("HTEE_MmapRegion", 0, HTEE_MmapRegion(Gpt_pa, &va, 4096, 0x83)) && va) {
    // Two reads of the running counter; the second waits for it to move
    // (at most 100 ms), as the kernel refreshes the page every little while.
    const volatile uint32_t *cnt = reinterpret_cast<const volatile uint32_t *>(uintptr_t(va + Gpt_count));
    const uint32_t first = *cnt;
    HLOG(T, "APXGPT GPT1 CNT value: 0x%08X", first);
    // Stops at the first change, testing up to 100 times with 1000 microseconds between. A counter
    // that stands still is not counted as a failure; the two logged values would simply be equal.
    for (int ms = 0; ms < 100 && *cnt == first; ++ms) HTEE_UDelay(1000);
    HLOG(T, "APXGPT GPT1 CNT value: 0x%08X", *cnt);
    HLOG(T, "test %s", "HTEE_UnmmapIORegion");
    expect_eq("HTEE_UnmapRegion", 0, HTEE_UnmapRegion(uint32_t(va), 4096));
  }
  HLOG(T, "[htee apxgpt test ends.] ");
  suite_end(Suite);
  report();
}

// --- the second interrupt suite, the timer application --------------------------------------------------

void _htee_test2_body() {
  constexpr const char *T = "HTEE UT TEST2";
  const char *const Suite = "irq APIs: app 2";
  suite_begin(Suite);
  HLOG(T, "test %s", "request irq 26(app 2)");
  expect_eq("request irq 26(app 2)", 0, HTEE_RequestIrq(26, 0));
  HLOG(T, "test %s", "wait irq 26(app 2)");
  // The wait is told no interrupt number, so only its place right after the request links it to
  // that line.
  expect_eq("wait irq 26(app 2)", 0, HTEE_WaitIrq(10000));
  HLOG(T, "test %s", "request irq 240(app 2)");
  expect_eq("request irq 240(app 2)", 0, HTEE_RequestIrq(235, 0));
  HLOG(T, "test %s", "wait irq 240(app 2)");
  expect_eq("wait irq 240(app 2)", 0, HTEE_WaitIrq(10000));
  expect_eq("release irq 240(app 2)", 0, HTEE_ReleaseIrq(235));
  suite_end(Suite);
}

void timer_app() {
  constexpr const char *T = "timer-app";
  HLOG(T, "Hello world from timer app 1");
  // volatile forces a real load and store in each of the 100 million rounds. Without it the
  // compiler could drop the loop, and with it the busy stretch between the first two messages.
  volatile uint32_t counter = 0;
  for (uint32_t i = 0; i < 100000000; ++i) counter = counter + 1;
  HLOG(T, "Hello world from timer app 2");
  // A thousand separate sleeps of one millisecond, at least a second in total, as opposed to the
  // single sleep of 5 seconds that follows.
  for (int i = 0; i < 1000; ++i) HTEE_USleep(1000);
  HLOG(T, "Hello world from timer app 3");
  HTEE_USleep(5000000);
  HLOG(T, "Timer app stoped.");
}

// --- DMA ---------------------------------------------------------------------------------------

constexpr const char *Dma = "Echo-server";

void dma_api_test() {
  const char *const Suite = "DMA API test";
  // This test is run by itself from dma_test, so it clears the results first; in the full run
  // test_all_ut does that.
  clear();
  suite_begin(Suite);
  // Two whole pages, matching the two entries of list below. aligned_alloc wants the size to be a
  // multiple of the alignment.
  void *buf = aligned_alloc(4096, 8192);
  // The early way out closes the suite and reports as well, so begin and end stay paired.
  if (!buf) {
    HERR(Dma, "malloc failed");
    suite_end(Suite);
    report();
    return;
  }
  HLOG(Dma, "allocated VA: %p", buf);
  htee_mm_req rec{};
  fwk::ioctl(fwk::Family::Mm, HTEE_MM_DMA_PREPARE_TEST, &rec);
  HLOG(Dma, "DMA map memory:");
  uint64_t list[2] = {};
  // The last argument picks the direction: 0 is back to normal memory, 1 in the stress test is to
  // device memory. The unmap gets the same list, buffer and size, and the buffer is freed only
  // after it.
  expect_eq("DMA map mem back to normal.", 0, HTEE_DmaMap(list, buf, 8192, 1, 0));
  expect_eq("DMA unmap.", 0, HTEE_DmaUnmap(list, buf, 8192, 1));
  free(buf);
  suite_end(Suite);
  report();
}

// Each round takes a buffer of varying size through device memory and back. If rounds or pages is
// 0 no suite is opened, which also keeps the modulo below from dividing by zero, and only the
// report is printed.
void dma_stress_test(uint32_t rounds, uint32_t pages) {
  const char *const Suite = "DMA stress test";
  clear();
  if (rounds && pages) {
    suite_begin(Suite);
    // One entry for each page of the largest possible buffer, so the same list serves every round.
    // If the allocation fails the loop does not start, but the suite is still closed.
    uint64_t *list = static_cast<uint64_t *>(calloc(pages, sizeof(uint64_t)));
    for (uint32_t r = 0; list && r < rounds; ++r) {
      // The counter serves as a cheap source of variation. The size is 1 to pages whole pages:
      // with pages 4 and a counter of 10, 10 % 4 + 1 is 3, hence 12288 bytes.
      const uint32_t size = uint32_t((read_counter() % pages + 1) * 4096);
      HLOG(Dma, "round %d, test_size = %u", int(r), size);
      void *buf = aligned_alloc(4096, size);
      // A failed allocation is recorded and costs only this round.
      if (!expect_true("DMA alloc mem", buf != nullptr)) continue;
      expect_eq("DMA map to device mem.", 0, HTEE_DmaMap(list, buf, size, 1, 1));
      // The memory is turned back to normal before it is unmapped and freed, so the heap does not
      // get device-mapped pages back.
      expect_eq("DMA map mem back to normal.", 0, HTEE_DmaMap(list, buf, size, 1, 0));
      expect_eq("DMA unmap.", 0, HTEE_DmaUnmap(list, buf, size, 1));
      free(buf);
    }
    free(list);
    suite_end(Suite);
  }
  report();
}

}  // namespace

void test_all_ut() {
  HLOG(Tag, "====> in echo main: test_all_ut() is running. ");
  // Cleared once for the whole run; none of the suites below clears again. The report at the end
  // comes after the second interrupt suite, which has none of its own.
  clear();
  HLOG(Tag, "====> in echo main: _htee_memtest_body() is running. ");
  _htee_memtest_body();
  HLOG(Tag, "====> in echo main: _htee_test_body() is running. ");
  _htee_test_body();
  HLOG(Tag, "====> in echo main: _htee_timetest_body() is running. ");
  _htee_timetest_body();
  HLOG(Tag, "====> in echo main: _htee_apxgpttest_body() is running. ");
  _htee_apxgpttest_body();
  HLOG(Tag, "====> in echo main: _htee_test2_body() is running. ");
  _htee_test2_body();
  HLOG(Tag, "====> in echo main: timer_app() is running. ");
  timer_app();
  report();
  HLOG(Tag, "====> in echo main: test_all_ut() done. ");
}

// A non-zero p[0].value.a selects the stress form, with the rounds in p[1].value.a and the page
// limit in p[1].value.b. The return is 0 even when checks fail; the outcome is in the report.
int dma_test(vq_param p[4]) {
  HLOG(Dma, "stress:%u, repeat:%u, pg_num:%u", p[0].value.a, p[1].value.a, p[1].value.b);
  if (p[0].value.a)
    dma_stress_test(p[1].value.a, p[1].value.b);
  else
    dma_api_test();
  return 0;
}

}  // namespace echo
