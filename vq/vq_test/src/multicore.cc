// The multicore test (28, 101 to 112, 115 to 117): one computation over
// 4096 elements done by one thread, or split between two threads placed on
// processors through the normal world, and the two results compared.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "htee_log.h"
#include "vq_test.h"

namespace vqt {

namespace {

// Computes the same sums into one_core on one thread and into multi_core on two, then compares
// them element by element. The two threads write separate halves of multi_core and only read a and
// b, so they need no lock, just a wait for the other half before the result is used. buffers_alloc
// has to succeed first, and 101 or 105 fills the inputs. The second thread is either created for
// one run (110, 111) or is a worker started by 115, used by 116 and 112, and ended by 117.
constexpr const char *Mc = "MULTICORE";
constexpr uint32_t N = 4096;
constexpr uint32_t Half = N / 2;

uint8_t *a = nullptr, *b = nullptr;
float *one_core = nullptr, *multi_core = nullptr;

uint32_t help2_sema_go = 0, help2_sema_done = 0;
// Atomic because the service thread sets it while the worker reads it.
std::atomic<bool> help2_stop{false};
uint64_t help2_thread = 0;
// Where 102 writes: address 0, read through a volatile so the write stays.
volatile uintptr_t Fault_address = 0;

__attribute__((constructor)) void test_omp_init() {
  htee_log_printf("constructor: %s ", "test_omp_init");
  // Both semaphores start at 0, so a wait blocks until the other thread posts.
  help2_sema_go = HTEE_CreateSemaphore(0);
  if (!help2_sema_go) htee_log_printf("[ERROR] help2_sema_go create fail ");
  help2_sema_done = HTEE_CreateSemaphore(0);
  if (!help2_sema_done) htee_log_printf("[ERROR] help2_sema_done create fail ");
}
__attribute__((destructor)) void test_omp_exit() {
  htee_log_printf("destructor: %s ", "test_omp_exit");
  HTEE_DestroySemaphore(help2_sema_go);
  HTEE_DestroySemaphore(help2_sema_done);
}

// Adds to sum, so the caller must clear the range first. With a = 2 and b = 1, three rounds of
// 3.9876 give about 11.9628. An element depends on its own index alone, so splitting the range
// does not change its sequence of additions.
void compute(float *sum, uint32_t from, uint32_t to) {
  for (int round = 0; round < 3; ++round)
    for (uint32_t i = from; i < to; ++i) sum[i] += float(a[i]) + float(b[i]) + 0.9876f;
}

void init_data() {
  HLOG(Mc, "init a, b data");
  for (uint32_t i = 0; i < N; ++i) {
    a[i] = uint8_t(rand() % 3);
    b[i] = uint8_t(rand() % 3);
  }
  // With both results zeroed, 108 straight after 105 finds 0 differences.
  memset(one_core, 0, N * sizeof(float));
  memset(multi_core, 0, N * sizeof(float));
}

void one_core_compute() {
  memset(one_core, 0, N * sizeof(float));
  HLOG(Mc, "start 1_core computing +");
  compute(one_core, 0, N);
  HLOG(Mc, "start 1_core computing -");
}

void compare() {
  uint32_t differ = 0;
  for (uint32_t i = 0; i < N; ++i) {
    // Exact float equality is meant: both sides perform the same additions in the same order.
    if (one_core[i] == multi_core[i]) continue;
    ++differ;
    HLOG(Mc, "$$$$$$$$$$$$$$$$$$$$");
    HLOG(Mc, "result not the same, a, b, 1_core, 2_core[%u %u %f %f], offset=%f", a[i], b[i], double(one_core[i]),
         double(multi_core[i]), double(one_core[i] - multi_core[i]));
  }
  HLOG(Mc, "compare 1_core and 2_core: %u difference(s)", differ);
}

void *upper_half(void *) {
  compute(multi_core, Half, N);
  return nullptr;
}

void two_thread1() {
  memset(multi_core, 0, N * sizeof(float));
  HLOG(Mc, "start two_thread1 computing +");
  uint64_t t = 0;
  // Created before the caller starts its own half, so the two can overlap. If creation fails, the
  // upper 2048 elements stay 0 and compare reports them against a finished one_core, whose sums
  // are all above 0.
  TZ_RESULT rc = HTEE_CreateThreadWithCPU(&t, upper_half, nullptr, 16, 5, 1);
  compute(multi_core, 0, Half);
  if (rc == 0)
    HTEE_JoinThread(t);
  else
    HERR(Mc, "no second thread (0x%x)", rc);
  HLOG(Mc, "start two_thread1 computing -");
}

void *computing_helper2(void *) {
  for (;;) {
    HTEE_DownSemaphore(help2_sema_go);
    // Checked after each wake and before computing, so the post from 117 ends the loop without
    // another run.
    if (help2_stop) break;
    compute(multi_core, Half, N);
    HTEE_UpSemaphore(help2_sema_done);
  }
  HLOG(Mc, "%s call htee_exit", "computing_helper2");
  return nullptr;
}

// Needs the worker from 115 to be running; without it nothing posts help2_sema_done and the wait
// below does not end. multi_core is cleared before the post, since the worker may start adding at
// once.
void two_thread2() {
  memset(multi_core, 0, N * sizeof(float));
  HLOG(Mc, "start two_thread2 computing +");
  HTEE_UpSemaphoreWithCPU(help2_sema_go, 6, 1);
  compute(multi_core, 0, Half);
  HTEE_DownSemaphore(help2_sema_done);
  HLOG(Mc, "start two_thread2 computing -");
}

// 104, 109: the shared memory's first u32 must be p0.b, then raised by one.
void query_share_mem(vq_param p[4]) {
  static const char *const Fn = "test_QueryShareMem";
  p[3].value.a = 204;
  htee_shm_info m{};
  if (TA_Mem_QuerySharedmem(p[0].value.a, &m) != 0 || !m.buffer || m.size < 4) return;
  uint32_t w;
  memcpy(&w, reinterpret_cast<void *>(uintptr_t(m.buffer)), 4);
  if (w != p[0].value.b) {
    HLOG(Mc, "not the same %u %u %s", w, p[0].value.b, Fn);
    return;
  }
  // If the memory holds 7 and p0.b is 7, it becomes 8, so the next call has to pass 8. The largest
  // value wraps to 0.
  const uint32_t next = w + 1;
  memcpy(reinterpret_cast<void *>(uintptr_t(m.buffer)), &next, 4);
  HLOG(Mc, "new=%u old=%u %s", next, w, Fn);
  p[3].value.a = 102;
}

}  // namespace

bool buffers_alloc() {
  HLOG(Tag, "try a malloc %u", N);
  a = static_cast<uint8_t *>(malloc(N));
  HLOG(Tag, "try b malloc %u", N);
  b = static_cast<uint8_t *>(malloc(N));
  HLOG(Tag, "try one core malloc %u", uint32_t(N * sizeof(float)));
  one_core = static_cast<float *>(malloc(N * sizeof(float)));
  HLOG(Tag, "try multi core malloc %u", uint32_t(N * sizeof(float)));
  multi_core = static_cast<float *>(malloc(N * sizeof(float)));
  if (a && b && one_core && multi_core) return true;
  if (!a) HLOG(Tag, "malloc a fail");
  if (!b) HLOG(Tag, "malloc b fail");
  if (!one_core) HLOG(Tag, "malloc one core fail");
  if (!multi_core) HLOG(Tag, "malloc multi core fail");
  // All or nothing: free accepts the null ones, and resetting the pointers lets multicore
  // recognise the missing buffers later.
  free(a), free(b), free(one_core), free(multi_core);
  a = b = nullptr;
  one_core = multi_core = nullptr;
  return false;
}

int multicore(uint32_t command, vq_param p[4]) {
  HLOG(Tag, "MULTICORE_TEST");
  if (command == 104 || command == 109) {
    query_share_mem(p);
    return 0;
  }
  // 28, 102 and 103 use none of the four buffers and run without them; 104 and 109 have already
  // returned.
  if (command != 28 && command != 102 && command != 103 && (!a || !b || !one_core || !multi_core)) {
    p[2].value.a = VQ_TEST_NO_BUFFER;
    HLOG(Mc, "not get source_a fail");
    return 0;
  }
  switch (command) {
    case 28: HLOG(Mc, "not support omp"); break;
    case 101: init_data(); one_core_compute(); break;
    case 102: {
      HLOG(Mc, "try memcpy for data abort");
      // Kept as a fault test: the program dies of the write.
      volatile uint8_t *zero = reinterpret_cast<volatile uint8_t *>(Fault_address);
      for (int i = 0; i < 1024; ++i) zero[i] = 0;
      break;
    }
    case 103: HLOG(Mc, "try exit HA"); fwk::exit(0);
    case 105: init_data(); break;
    case 106: break;
    case 107: one_core_compute(); break;
    case 108: compare(); break;
    case 110: two_thread1(); break;
    case 111:
      for (int i = 0; i < 3; ++i) one_core_compute(), two_thread1(), compare();
      break;
    case 112:
      for (int i = 0; i < 3; ++i) one_core_compute(), two_thread2(), compare();
      break;
    case 115:
      // Reset before the thread exists: after an earlier 117 the flag is still true, and a new
      // worker would quit at its first wake.
      help2_stop = false;
      if (HTEE_CreateThread(&help2_thread, computing_helper2, nullptr, 16) != 0) HERR(Mc, "no worker thread");
      break;
    case 116: two_thread2(); break;
    case 117:
      // Set before the post, so the woken worker sees it; the join then waits until the worker has
      // left its loop.
      help2_stop = true;
      HTEE_UpSemaphore(help2_sema_go);
      HTEE_JoinThread(help2_thread);
      help2_thread = 0;
      break;
    default: HLOG(Mc, "%s not support %d cmd", "test_omp_bypass", int(command)); break;
  }
  return 0;
}

}  // namespace vqt
