// Capabilities, memory, caches, the heap, delays and time-out pairs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "fake_monitor.h"
#include "test_support.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/boot.h"
#include "kern/mem.h"
#include "kern/task.h"
#include "sys_cpu.h"
#include "sys_internal.h"
#include "wy_sys.h"

namespace {

// Each lookup runs with stdout captured, so a case checks the result code and the printed line
// together. The accepted name is then looked up again through `kern::get_cap`, which must give the
// same capability.
TEST(SysCap, LookupByName) {
  kern::Cap_idx sem = kern::cap_alloc();
  ASSERT_EQ(kern::create_semaphore(sem, 1), 0);
  kern::test::set_name("sixteen_chars_ok", sem);
  // The name exists but is bound to an invalid capability, so the lookup gets as far as validating
  // it. The result is -103, as for an unknown name; only the printed line tells the two apart.
  kern::test::set_name("empty_slot", kern::Cap_invalid);

  // Sixteen characters is the longest name accepted. Seventeen gives -101, the same code as a null
  // name.
  struct Case {
    const char *name;
    int result;
    const char *line;
  } cases[] = {
      {"sixteen_chars_ok", 0, nullptr},
      {"seventeen_chars_x", -101, "Cap name too long [17]\n"},
      {nullptr, -101, "Parameter is error "},
      {"not_there", -103, "No CAP Named 'not_there'in ENV [0x800]\n"},
      {"empty_slot", -103, "Validate capability [False] 0 \n"},
  };
  for (const Case &c : cases) {
    wy_cap_t cap = 0;
    int r = 0;
    std::string out = kern::test::capture_stdout([&] { r = wy_sys_cap_get(c.name, &cap); });
    EXPECT_EQ(r, c.result) << (c.name ? c.name : "null");
    if (c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    if (r == 0) {
      EXPECT_EQ(cap, kern::get_cap(c.name));
    }
  }
  std::string out = kern::test::capture_stdout([] { EXPECT_EQ(wy_sys_cap_verify(0x1800), -102); });
  EXPECT_NE(out.find("[wy_sys_cap_verify]["), std::string::npos) << out;
  EXPECT_NE(out.find("Capability is invalid!\n"), std::string::npos) << out;
  EXPECT_EQ(wy_sys_cap_verify(sem), 0);
  // Verification has to come before this, because deleting the capability makes its index invalid.
  EXPECT_EQ(wy_sys_cap_del(sem), 0);
  EXPECT_FALSE(kern::cap_valid(sem));
  EXPECT_EQ(wy_sys_main_thread_cap_get(), kern::main_thread());
}

TEST(SysMem, AllocationsAndTranslation) {
  void *va = nullptr;
  wy_cap_t ds = 0;
  // Leaving out either output pointer gives -22, whichever of the two it is.
  EXPECT_EQ(wy_sys_4k_mem_alloc(0x1000, nullptr, 0, &ds), -22);
  EXPECT_EQ(wy_sys_4k_mem_alloc(0x1000, &va, 0, nullptr), -22);
  // 0x1800 is rounded down to one page.
  ASSERT_EQ(wy_sys_4k_mem_alloc(0x1800, &va, 0, &ds), 0);
  EXPECT_EQ(kern::ds_size(ds), 0x1000);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(va) & 0xFFF, 0u);
  memset(va, 0x5A, 0x1000);
  // 0x10 + 0xFF0 is 0x1000, the end of the page. The last byte must still hold 0x5A afterwards, so
  // touching memory for writing may not change what it holds.
  wy_sys_l4_touch_rw(static_cast<char *>(va) + 0x10, 0xFF0);
  EXPECT_EQ(static_cast<uint8_t *>(va)[0xFFF], 0x5A);
  uint64_t pa = 0;
  EXPECT_EQ(wy_sys_virt_to_phys(va, &pa), -19);  // ordinary memory has no physical address
  EXPECT_EQ(wy_sys_virt_to_phys(va, nullptr), -22);
  EXPECT_EQ(wy_sys_4k_mem_free(ds, va), 0);

  // Contiguous memory has one, and it translates back.
  EXPECT_EQ(wy_sys_continuous_mem_alloc(0x2000, &ds, &va, nullptr), -22);
  // The outputs come in the other order here: dataspace first, then address, while the 4k call
  // takes the address first.
  ASSERT_EQ(wy_sys_phy_mem_alloc(0x2000, &ds, &va, &pa), 0);
  EXPECT_NE(pa, 0u);
  uint64_t pa2 = 0;
  // Offset 0x1004 lies in the second page, so the result proves both that the offset within a page
  // is kept and that the two pages are physically adjacent.
  ASSERT_EQ(wy_sys_virt_to_phys(static_cast<char *>(va) + 0x1004, &pa2), 0);
  EXPECT_EQ(pa2, pa + 0x1004);
  EXPECT_EQ(wy_sys_phy_mem_free(ds, va), 0);

  // Shared mapping of someone's dataspace.
  EXPECT_EQ(wy_sys_shared_mem_map(kern::Cap_invalid, &va, nullptr), -12);
  // The dataspace is made through the kernel directly, so the size reported below has to come from
  // the dataspace and not from an earlier library allocation.
  kern::Cap_idx mine = kern::cap_alloc();
  ASSERT_EQ(kern::ds_alloc(mine, 0x3000), 0);
  uint64_t size = 0;
  ASSERT_EQ(wy_sys_shared_mem_map(mine, &va, &size), 0);
  EXPECT_EQ(size, 0x3000u);
  // The refused unmap must leave the mapping in place, since the next call still has to succeed on
  // the same address.
  EXPECT_EQ(wy_sys_shared_mem_unmap(kern::Cap_invalid, va), -12);
  EXPECT_EQ(wy_sys_shared_mem_unmap(mine, va), 0);
}

TEST(SysMem, IomemMapFailureIsReported) {
  kern::kip_set_log_threshold(2);
  void *va = nullptr;
  int r = 0;
  // No memory-map server in this process's table: the map fails.
  std::string out = kern::test::capture_stdout([&] { r = wy_sys_phy_iomem_map(0x11000000, 0x1000, &va); });
  // The caller sees -107 for a failed map and a failed unmap alike. The underlying code, -3 or -1,
  // appears only in the log line.
  EXPECT_EQ(r, -107);
  EXPECT_NE(out.find("<err>map phys memory fail[-3]"), std::string::npos) << out;
  out = kern::test::capture_stdout([&] { r = wy_sys_phy_iomem_unmap(reinterpret_cast<void *>(0x1000)); });
  EXPECT_EQ(r, -107);
  EXPECT_NE(out.find("<err>unmap phys memory fail[-1]"), std::string::npos) << out;
}

// Device registers through the real memory-map server, started as a task.
TEST(SysMem, IomemMapsDeviceRegisters) {
  constexpr uint64_t Dev_base = 0x4D000000, Dev_size = 0x10000;
  // `Exist` is accepted because the region may already be registered, for instance when the test
  // is repeated in one process.
  long e = kern::phys_add_region({"t_sys_dev", Dev_base, Dev_size, kern::Phys_kind::Device});
  ASSERT_TRUE(e == 0 || e == kern::Err::Exist);
  kern::Cap_idx gate = kern::cap_alloc(), sigma0 = kern::cap_alloc(), task = kern::cap_alloc();
  ASSERT_EQ(kern::create_gate(gate), 0);
  ASSERT_EQ(kern::create_sigma0(sigma0), 0);
  ASSERT_EQ(kern::create_task(task), 0);
  std::vector<kern::Cap_entry> names;
  const char *table[] = {"wymap_map", "sigma0"};
  kern::Cap_idx caps[] = {gate, sigma0};
  // The capabilities land in slots 32 and 33 of the new task. Each name entry records `dst`, the
  // index in that task's table, not the index the test itself uses.
  for (unsigned i = 0; i < 2; ++i) {
    kern::Cap_idx dst = kern::cap_from_slot(32 + i);
    ASSERT_EQ(kern::task_map(task, caps[i], dst, kern::Rights::All), 0);
    kern::Cap_entry n{dst, 0, {}};
    // The terminator is not copied; the `{}` above has already zeroed the rest of the name.
    memcpy(n.name, table[i], strlen(table[i]));
    names.push_back(n);
  }
  // The names are set before the task starts, so the server can find its gate and sigma0 from its
  // first instruction.
  ASSERT_EQ(kern::task_set_names(task, names), 0);
  const char *b = getenv("WY_BUILD_DIR");
  ASSERT_EQ(kern::task_start(task, std::string(b ? b : ".") + "/bin/wYmap", {"wYmap"}), 0);
  // The same gate goes into the test's own table, because the client library looks the server up
  // by this name for every block it maps.
  kern::test::set_name("wymap_map", gate);

  void *va = nullptr;
  ASSERT_EQ(wy_sys_phy_iomem_map(Dev_base + 0x1000, 0x1000, &va), 0);
  // Index 1 is byte offset 4 of the mapped page. Reading the same word through the physical
  // address shows that the mapping reaches the right page, one page into the region.
  static_cast<volatile uint32_t *>(va)[1] = 0xC0FFEE;
  EXPECT_EQ(static_cast<uint32_t *>(kern::phys_ptr(Dev_base + 0x1000, 8))[1], 0xC0FFEEu);
  EXPECT_EQ(wy_sys_phy_iomem_unmap(va), 0);
  EXPECT_EQ(wy_sys_phy_iomem_unmap(va), -107);  // mapped once, unmapped once
  kern::cap_free(task);
}

TEST(SysCache, WholeLinesBetweenBarriers) {
  // Only clean uses the clean-only operation. Invalidate expects clean and invalidate, just like
  // flush, so dirty data is written back and not dropped.
  struct Case {
    void (*fn)(uintptr_t, uintptr_t);
    bool clean_only;
  } cases[] = {{wy_sys_cache_clean, true}, {wy_sys_cache_flush, false}, {wy_sys_cache_inv, false}};
  for (const Case &c : cases) {
    wysys::cpu::reset_record();
    // The second argument is an end address. Taken as a length, 0x1090 bytes from 0x1010 would
    // touch 67 lines instead of three.
    c.fn(0x1010, 0x1090);  // 64-byte lines 0x1000, 0x1040, 0x1080
    auto r = wysys::cpu::record();
    EXPECT_EQ(r.dsb, 2u);
    EXPECT_EQ(c.clean_only ? r.cvac : r.civac, 3u);
    EXPECT_EQ(c.clean_only ? r.civac : r.cvac, 0u);
    EXPECT_EQ(r.first, 0x1000u);
    EXPECT_EQ(r.last, 0x1080u);
  }
}

// Eight threads make 500 rounds each of malloc, realloc and free at the same time. They only count
// failures in an atomic, which is checked once all have been joined.
TEST(SysHeap, LockedHeapAndByteLoops) {
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        char *p = static_cast<char *>(wy_sys_malloc(32));
        p = static_cast<char *>(wy_sys_realloc(p, 64));
        if (!p) bad++;
        wy_sys_free(p);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);

  // Seven letters and the terminator fill the array exactly, so copying 8 bytes below also
  // terminates `dst`.
  char buf[8] = "abcdefg";
  char dst[8] = {};
  EXPECT_EQ(wy_sys_memcpy(dst, buf, 8), dst);
  EXPECT_STREQ(dst, "abcdefg");
  EXPECT_EQ(wy_sys_memcpy(nullptr, nullptr, 4), nullptr);
  EXPECT_EQ(wy_sys_strlen(buf), 7u);
  EXPECT_EQ(wy_sys_memset(dst, 'z', 3), dst);
  EXPECT_EQ(std::string(dst), "zzzdefg");
}

int log_va(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = wy_sys_log_va(fmt, ap);
  va_end(ap);
  return r;
}

TEST(SysLog, PrintsAtMost199Characters) {
  std::string long_text(300, 'x');
  std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(log_va("%s-%d", long_text.c_str(), 5), 0); });
  // The text is cut inside the 300 characters, so "-5" never appears, yet the call still returns
  // 0.
  EXPECT_EQ(out, std::string(199, 'x'));
}

// A counter that starts where counter x 1000000 no longer fits 64 bits (on
// a whole millisecond) and advances one tick per read.
std::atomic<uint64_t> ticks{0};
// At 24 MHz a millisecond is 24000 ticks, so rounding to a multiple of 24000 puts the first read
// exactly on a boundary. `ticks` also counts the reads, which lets the test check exact wait
// lengths.
bool high_counter(uint64_t *count, uint64_t *freq) {
  *count = ((uint64_t{1} << 63) / 24000) * 24000 + ticks++;
  *freq = 24000000;
  return true;
}

// Just before count x 1000 and count x 1000000 pass 2^64: five ticks on.
bool wrapping_counter(uint64_t *count, uint64_t *freq) {
  *count = (uint64_t{1} << 63) - 5 + ticks++;
  *freq = 24000000;
  return true;
}

TEST(SysDelay, BusyWaitsLastTheirTimeWithoutOverflow) {
  wy_sys_msleep(0);
  wy_sys_usleep(0);

  wysys::set_counter_source(high_counter);
  ticks = 0;
  wy_sys_usleep(5);  // 120 ticks at 24 MHz, and the first read
  EXPECT_EQ(ticks.load(), 121u);
  ticks = 0;
  wy_sys_msleep(1);
  EXPECT_EQ(ticks.load(), 24001u);
  // Products that pass 2^64 during the wait (64-bit ones would wrap and
  // spin for days).
  wysys::set_counter_source(wrapping_counter);
  ticks = 0;
  wy_sys_usleep(5);
  // 97 is four whole microseconds (96 ticks) and the first read. The start is not on a microsecond
  // boundary, so the first of the five may be cut short.
  EXPECT_GE(ticks.load(), 97u);
  EXPECT_LE(ticks.load(), 121u);
  ticks = 0;
  wy_sys_msleep(1);
  EXPECT_GE(ticks.load(), 2u);  // the first millisecond boundary may come early
  EXPECT_LE(ticks.load(), 24001u);
  wysys::set_counter_source(nullptr);

  // The kernel's counter, scaled: 20 ms of system time (the first of them
  // may be cut short, as the wait counts whole milliseconds).
  kern::set_time_scale(0.01);
  uint64_t before = kern::counter();
  wy_sys_msleep(20);
  // Only a lower bound is checked, as the host may delay the thread for any length of time.
  EXPECT_GE(kern::counter() - before, 19u * 24000u);
  kern::set_time_scale(1.0);
}

// The argument is in milliseconds despite the function's name: 2000 gives 2000 in both the send
// and the receive half. Zero has its own encoding, and values too large for the field are clamped
// to `Max_ms`.
TEST(SysDelay, TimeoutPairs) {
  struct Case {
    uint32_t ms;
    uint16_t field;
  } cases[] = {
      {2000, 2000},
      {0, kern::Timeout_field::Zero},
      {1, 1},
      {0xFFFE, 0xFFFE},
      {5000000, kern::Timeout_field::Max_ms},  // ms x 1000 no longer fits 32 bits
      {0xFFFFFFFF, kern::Timeout_field::Max_ms},
  };
  for (const Case &c : cases) {
    uint32_t to = wy_util_micros2l4to(c.ms);
    EXPECT_EQ(kern::timeout_snd(to), c.field) << c.ms;
    EXPECT_EQ(kern::timeout_rcv(to), c.field) << c.ms;
  }
}

}  // namespace
