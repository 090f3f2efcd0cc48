// The test driver TA "test_driver" on libwYdrv_framework: the normal
// world's commands in its DCI buffer, its interrupt, contiguous memory and
// time; its clients' buffers through hsee_map_user (test_driver_cmds.h).
#include <atomic>
#include <cstring>

#include "hsee_drv.h"
#include "test_driver_cmds.h"

namespace {

std::atomic<int> irq_runs{0};
std::atomic<int> irq_answer{0};

// An address no page backs, read at run time so that nothing can prove the
// store undefined and drop it.
volatile uintptr_t fault_address = 16;

// On the interrupt thread: the run is counted where the normal world sees
// it too, so that it can tell when the handler has run.
int on_irq(uint32_t, void *) {
  int runs = ++irq_runs;
  if (auto *d = static_cast<Test_dci *>(get_dci_buf())) {
    __atomic_store_n(&d->irq_runs, uint32_t(runs), __ATOMIC_RELEASE);
  }
  return irq_answer.load();
}

uint64_t now_ms() {
  uint32_t t[2];
  hsee_get_system_time(t);
  return uint64_t(t[0]) * 1000 + t[1];
}

int reverse(Test_dci &d) {
  uint32_t n = d.len < sizeof(d.data) ? d.len : uint32_t(sizeof(d.data));
  int sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += d.data[i];
  for (uint32_t i = 0; i < n / 2; ++i) {
    uint8_t t = d.data[i];
    d.data[i] = d.data[n - 1 - i];
    d.data[n - 1 - i] = t;
  }
  return sum;
}

// Two allocations; the first goes, the second must still be there.
int contiguous(Test_dci &d) {
  uint64_t size = uint64_t(d.a ? d.a : 1) * 4096;
  void *first = nullptr, *second = nullptr;
  uint64_t pa1 = 0, pa2 = 0;
  if (hsee_continuous_mem_alloc(size, &first, &pa1) != 0) return 1;
  if (hsee_continuous_mem_alloc(size, &second, &pa2) != 0) return 2;
  if (pa1 == 0 || pa2 == 0 || pa1 == pa2) return 3;
  if (hsee_continuous_mem_free(first) != 0) return 4;
  auto *b = static_cast<volatile uint8_t *>(second);
  for (uint64_t i = 0; i < size; i += 512) b[i] = uint8_t(i / 512 + 1);
  for (uint64_t i = 0; i < size; i += 512)
    if (b[i] != uint8_t(i / 512 + 1)) return 5;
  d.e = pa2;
  if (hsee_continuous_mem_free(second) != 0) return 6;
  if (hsee_continuous_mem_free(second) == 0) return 7;  // freed once only
  return 0;
}

int map_region(Test_dci &d) {
  void *va = nullptr;
  int r = hsee_mmap_region(d.e, &va, d.c, d.d);
  if (r != 0) return r;
  d.a = *static_cast<volatile uint32_t *>(va);
  hsee_unmmap_region(va);
  return 0;
}

int ree_command(uint32_t word, void *dci) {
  if (!dci) return -1;
  auto &d = *static_cast<Test_dci *>(dci);
  switch (word) {
    case Test_ree::Reverse: d.result = reverse(d); return 0;
    case Test_ree::Notify: d.result = hsee_notify_ree(); return 0;
    case Test_ree::Fail: return int(d.a);
    case Test_ree::Irq_request:
      irq_answer = int(d.d);
      d.result = hsee_request_irq(d.a, on_irq, d.b, d.c, nullptr);
      return 0;
    case Test_ree::Irq_free: d.result = hsee_free_irq(d.a); return 0;
    case Test_ree::Irq_wait: {
      uint64_t start = now_ms();
      d.result = hsee_wait_for_irq_complete();
      d.e = now_ms() - start;
      return 0;
    }
    case Test_ree::Irq_count: d.result = irq_runs.load(); return 0;
    case Test_ree::Map_user: {
      void *p = nullptr;
      d.result = hsee_map_user(&p, d.e, 16, 0);
      if (d.result == 0) hsee_unmap_user(p);
      return 0;
    }
    case Test_ree::Contiguous: d.result = contiguous(d); return 0;
    case Test_ree::Time: {
      uint32_t t[2];
      hsee_get_system_time(t);
      d.a = t[0];
      d.b = t[1];
      d.e = hsee_drv_get_cntvct();
      d.c = hsee_drv_get_cntfrq();
      d.result = 0;
      return 0;
    }
    case Test_ree::Map_region: d.result = map_region(d); return 0;
    default: return -1;
  }
}

int write_user(uint32_t session, uint64_t arg) {
  void *p = nullptr;
  if (hsee_map_user(&p, arg, 16, 0) != 0) return -1;
  uint8_t rec[16];
  uint32_t offset = uint32_t(reinterpret_cast<uintptr_t>(p) & 0xFFF);
  memcpy(rec, &session, 4);
  memcpy(rec + 4, &offset, 4);
  for (unsigned i = 0; i < 8; ++i) rec[8 + i] = test_driver_mark(session, i);
  memcpy(p, rec, sizeof(rec));
  return hsee_unmap_user(p);
}

int invoke_command(uint32_t session, uint32_t cmd, uint64_t arg) {
  switch (cmd) {
    case Test_ioctl::Write_user: return write_user(session, arg);
    case Test_ioctl::Code: return int32_t(arg);
    case Test_ioctl::Crash: *reinterpret_cast<volatile uint32_t *>(fault_address) = 1; return -1;
    case Test_ioctl::Empty: return 0;
    default: return -1;
  }
}

int open_session(uint32_t, uint64_t param) {
  if ((param & 0xFFFF0000) == Test_driver_refuse) return int(param & 0xFF);
  return 0;
}

int close_session(uint32_t) { return 0; }

int init(struct hsee_drv_module *) { return 0; }

}  // namespace

extern "C" {
struct hsee_drv_module hsee_drv_module = {
    "test_driver", Test_driver_id, init, invoke_command, ree_command, open_session, close_session};
}
