// The memory commands: the client's secure memory (0x6, 0x6000, 0x6001,
// 120, 121), shared memory (0x5588, 0x4001), chunk memory (0x4000, 0x8000,
// 0x8001, 0x8003, 0x9989, 0x9995) and the named areas (300 to 302).
//
// Every write into memory the client handed over is bounded by the size the
// kernel gives for it, whatever size the request names.
#include <cstring>

#include "echo.h"
#include "htee_log.h"
#include "htee_ut.h"

namespace echo {

namespace {

using namespace htee_ut;

// Goes through uintptr_t because the kernel's records hold addresses as 64-bit integers; on a
// 32-bit build the upper half is dropped.
uint8_t *ptr(uint64_t va) { return reinterpret_cast<uint8_t *>(uintptr_t(va)); }

// --- secure memory -------------------------------------------------------------------------------

int mem_test(vq_param p[4]) {
  static const char text[] = "test mapped kernel memory";
  const uint32_t h = p[0].value.a;
  HLOG(Tag, "TZCMD_ECHO_MEM_TEST(0x%x) ---", TZCMD_ECHO_MEM_TEST);
  clear();
  suite_begin("echo mem mul test");
  // Both records start zeroed and the query results are not looked at: a query that wrote nothing
  // shows up as a buffer of 0 and fails the checks.
  htee_mem_info first{}, second{};
  TA_Mem_QueryMem(h, &first);
  if (expect_true("[ECHO_MEM_TEST] query va", first.buffer != 0) && first.size) {
    // The copy is cut to the memory's size and its last byte then set to NUL, so the %s below ends
    // inside it. The text takes 26 bytes with its NUL; in 10 bytes it becomes "test mapp". The
    // size test above keeps n - 1 from wrapping.
    const uint32_t n = min_u32(sizeof text, first.size);
    memcpy(ptr(first.buffer), text, n);
    ptr(first.buffer)[n - 1] = '\0';
    HLOG(Tag, "[ECHO_MEM_TEST] wrote \"%s\"", reinterpret_cast<const char *>(ptr(first.buffer)));
  }
  TA_Mem_QueryMem(h, &second);
  // Querying the same handle again must give the same address. The test for non-zero keeps two
  // failed queries, both 0, from passing as equal.
  expect_true("[ECHO_MEM_TEST] second query va", second.buffer == first.buffer && first.buffer != 0);
  int count = TA_Mem_UnreferenceMem(h);
  HLOG(Tag, "[ECHO_MEM_TEST] reference count = %d", count);
  suite_end("echo mem mul test");
  report();
  return 0;
}

int mem_mul_test(vq_param p[4]) {
  clear();
  suite_begin("mem mul test");
  // A handle that fails its check leaves its entry at 0, so the product sent back is 0 as well.
  uint32_t got[2] = {};
  for (int i = 0; i < 2; ++i) {
    htee_mem_info m{};
    TZ_RESULT rc = TA_Mem_QueryMem(p[i].value.a, &m);
    if (!expect_true(i == 0 ? "query mem 1" : "query mem 2", rc == 0 && m.buffer && m.size >= 4)) continue;
    // The value goes through the client's memory and is read back from there, so the product
    // depends on the mapping working. With 6 and 10 sent, the product is 60; larger ones wrap at
    // 2^32.
    memcpy(ptr(m.buffer), &p[i].value.b, 4);
    memcpy(&got[i], ptr(m.buffer), 4);
  }
  const uint32_t product = got[0] * got[1];
  HLOG(Tag, "[TZCMD_MEM_MUL_TEST] mul result: (%d) // should = 60", int(product));
  p[2].value.a = product;
  suite_end("mem mul test");
  report();
  return 0;
}

// A queried buffer filled with 'z' and checked, three cases.
void write_and_check(const char *query_label, const htee_mem_info &m) {
  // A zero address ends the check after one counted failure. A non-null buffer of size 0 goes on
  // and fails both checks below, since the two helpers refuse it.
  if (!expect_true(query_label, m.buffer != 0)) return;
  char *s = reinterpret_cast<char *>(ptr(m.buffer));
  expect_eq("str_write_size", 1, str_write_size(s, m.size));
  expect_eq("check_str", 1, check_str(s, m.size));
}

int mem_stress_test(vq_param p[4]) {
  clear();
  suite_begin("mem stress test");
  htee_mem_info m{};
  TA_Mem_QueryMem(p[0].value.a, &m);
  write_and_check("query mem", m);
  suite_end("mem stress test");
  report();
  return 0;
}

// 120 keeps the queried buffer and its handle; 121 queries the handle again
// before it reads, because the client may have released it meanwhile.
struct Kept {
  // Written by shm_query once its query has succeeded, and read by shm_compare in a later command.
  // There is one program-wide copy, so a second successful query replaces the first.
  uint32_t handle = 0;
  uint64_t buffer = 0;
  uint32_t size = 0;
} kept;
constexpr const char *Shm_tag = "SharedMemTarro";

int shm_query(vq_param p[4]) {
  // The answer is set to busy up front and to done only at the end, so each early return reports
  // busy without having to set it. shm_compare does the same.
  p[3].value.a = ECHO_SHM_BUSY;
  htee_mem_info m{};
  if (TA_Mem_QueryMem(p[0].value.a, &m) != 0 || !m.buffer) return 0;
  kept = {p[0].value.a, m.buffer, m.size};
  p[3].value.a = ECHO_SHM_DONE;
  HLOG(Shm_tag, "query mem done, mem(%p), size(%u) %s", reinterpret_cast<void *>(ptr(m.buffer)), m.size,
       "_test_shm_query");
  return 0;
}

int shm_compare(vq_param p[4]) {
  p[3].value.a = ECHO_SHM_BUSY;
  htee_mem_info now{};
  // The order matters: without a kept buffer the handle is not queried at all. A handle that now
  // maps to a different address is refused too, because the loop below reads through the kept
  // address.
  if (kept.buffer == 0 || TA_Mem_QueryMem(kept.handle, &now) != 0 || now.buffer != kept.buffer) {
    HERR(Shm_tag, "no kept memory to compare %s", "_test_shm_compare");
    // Forgetting the buffer makes further compares fail here until a new query command succeeds.
    kept = {};
    return 0;
  }
  // The smaller of the two sizes is used, in case the handle now stands for less memory than when
  // it was kept.
  const uint32_t size = min_u32(kept.size, now.size);
  uint32_t loop = 0;
  if (size > 3) {
    // Whole words are compared and up to three trailing bytes ignored: a size of 10 compares two
    // words and skips bytes 8 and 9.
    for (; loop < size / 4; ++loop) {
      uint32_t w;
      memcpy(&w, ptr(kept.buffer) + 4 * uint64_t(loop), 4);
      if (w != p[0].value.a) {
        HLOG(Shm_tag, "data %u != %u %s", w, p[0].value.a, "_test_shm_compare");
        // A mismatch leaves the answer at busy and the kept buffer in place, so the client can
        // compare again without a new query.
        return 0;
      }
    }
  }
  htee_shm_info shm{};
  // The copy happens only after every word matched, and is cut to the shared memory's size. A
  // failed query skips it, and the answer is still done.
  if (TA_Mem_QuerySharedmem(p[0].value.b, &shm) == 0 && shm.buffer)
    memcpy(ptr(shm.buffer), ptr(kept.buffer), min_u32(size, shm.size));
  // loop is the number of words that matched, 0 when the memory is smaller than four bytes.
  HLOG(Shm_tag, "compare %u done %s, loop=%d", p[0].value.a, "_test_shm_compare", int(loop));
  p[3].value.a = ECHO_SHM_DONE;
  return 0;
}

// --- shared memory -------------------------------------------------------------------------------

int shared_mem_test(vq_param p[4]) {
  const uint32_t h = p[0].value.a, pages = p[1].value.a, in_size = p[1].value.b;
  clear();
  suite_begin("sharded memory test");
  HLOG(Tag, "[echo_main:%s] echo_main:shm_handle = %d [0x%x], numOfPA = %d, in_size=0x%x ", "shm_test_handler",
       int(h), h, int(pages), in_size);
  htee_shm_info a{}, b{};
  // The same handle is queried twice, and the two addresses have to agree.
  TA_Mem_QuerySharedmem(h, &a);
  TA_Mem_QuerySharedmem(h, &b);
  expect_true("shared memory va from client 1", a.buffer != 0);
  expect_true("shared memory va from client 2", b.buffer != 0);
  expect_true("second queried va", a.buffer == b.buffer);
  HLOG(Tag, "query shm handle %u: size 0x%x, va %p", h, a.size, reinterpret_cast<void *>(ptr(a.buffer)));
  if (a.buffer) {
    // The size the request names is cut to the real one, so a request for 0x2000 bytes on 0x1000
    // of memory counts and writes 0x1000.
    const uint32_t n = min_u32(in_size, a.size);
    uint8_t *s = ptr(a.buffer);
    uint32_t as = 0, bs = 0;
    for (uint32_t i = 0; i < n; ++i) as += s[i] == 'a', bs += s[i] == 'b';
    // Every one of the n bytes must be 'a' on arrival. The count of 'b' is for the log alone.
    expect_eq("shared memory content 'a'", n, as);
    HLOG(Tag, "count of 'a' = %u, 'b' = %u", as, bs);
    // Overwrites what the client sent, so the client can see through its own mapping that the
    // service wrote. The recount below should log 0 and n, but is not a counted check.
    memset(s, 'b', n);
    as = 0, bs = 0;
    for (uint32_t i = 0; i < n; ++i) as += s[i] == 'a', bs += s[i] == 'b';
    HLOG(Tag, "count of 'a' = %u, 'b' = %u", as, bs);
  }
  suite_end("sharded memory test");
  report();
  return 0;
}

// --- chunk memory -------------------------------------------------------------------------------

// 0x8000 (fill) and 0x8001 (check only): the pattern in every u32 of the
// first size bytes, the result of the unreference in p2.a.
int chm_test(bool fill, vq_param p[4]) {
  const uint32_t h = p[0].value.a, pattern = p[1].value.a;
  const bool check_zero = p[1].value.b != 0;
  // The reference is taken before the query and given back on each path after this one, including
  // the failed query below. A new early return further down must do the same.
  if (TA_Mem_ReferenceChunkmem(h, 0) != 0) {
    HERR(Tag, "[ERROR] TA_Mem_ReferenceChunkmem");
    p[2].value.a = TZ_RESULT_ERROR_GENERIC;
    return 0;
  }
  htee_mem_info m{};
  if (TA_Mem_QueryChunkmem(h, &m, 0) != 0 || !m.buffer) {
    HERR(Tag, "[ERROR] TA_Mem_QueryChunkmem");
    TA_Mem_UnreferenceMultiChunkmem(h, 0);
    p[2].value.a = TZ_RESULT_ERROR_GENERIC;
    return 0;
  }
  // Rounded down to a multiple of 4 so that the 4-byte writes stay inside: 0x1003 becomes 0x1000.
  const uint32_t size = min_u32(p[0].value.b, m.size) & ~3u;
  uint8_t *va = ptr(m.buffer);
  bool ok = true;
  // The zero check belongs to the fill variant, since it has to look at the memory before the
  // pattern goes in. When it fails, the pattern is still written.
  if (fill) {
    if (check_zero)
      for (uint32_t i = 0; i < size && ok; ++i)
        if (va[i]) {
          HERR(Tag, "[ERROR] check zero failed");
          ok = false;
        }
    for (uint32_t i = 0; i < size; i += 4) memcpy(va + i, &pattern, 4);
  }
  // Writes the cached pattern back and drops the cache lines, so the check below reads what really
  // reached memory.
  HTEE_CleanInvalDcacheRange(m.buffer, size);
  // A failed zero check skips the comparison, as ok is already false.
  ok = ok && check_pattern(va, size, pattern);
  // The client reads the unreference's result; a mismatch shows in the log.
  p[2].value.a = TA_Mem_UnreferenceMultiChunkmem(h, 0) >= 0 ? 0u : uint32_t(TZ_RESULT_ERROR_GENERIC);
  return 0;
}

int chm_image_recognition(bool chunk, vq_param p[4]) {
  uint64_t buffer = 0;
  uint32_t size = 0;
  TZ_RESULT rc;
  if (chunk) {
    htee_mem_info m{};
    rc = TA_Mem_QueryChunkmem(p[0].value.a, &m, 0);
    buffer = m.buffer, size = m.size;
  } else {
    htee_shm_info m{};
    rc = TA_Mem_QuerySharedmem(p[0].value.a, &m);
    buffer = m.buffer, size = m.size;
  }
  // The outcome of this command is visible in the log only; no parameter is written. A requested
  // size equal to the real one is accepted, one byte more is refused.
  if (rc != 0 || !buffer) {
    HLOG(Tag, "====>[RES] _test_chm_image_recognition Fail.");
  } else if (p[0].value.b > size) {
    HERR(Tag, "invalid size=%u, larger than %s size=%u", p[0].value.b, chunk ? "chunk memory" : "share memory", size);
  } else {
    // The service's own report for memory that passed the checks: this
    // command checks the memory and nothing more; no image-recognition
    // application exists for it to hand the memory to.
    HLOG(Tag, "TODO: connect to image recognition algo HA ... ");
  }
  return 0;
}

int chm_query_pa(vq_param p[4]) {
  uint64_t pa = 0;
  uint32_t size = 0;
  // Address and size are logged rather than returned in the parameters.
  if (TA_Mem_QueryChm_VQ_PA(p[0].value.a, 0, &pa, &size) == 0)
    HLOG(Tag, "[OK]TA_Mem_QueryChm_VQ_PA PA=0x%llx size=0x%x (mem_handle =0x%x)", (unsigned long long)pa, size,
         p[0].value.a);
  else
    HERR(Tag, "[ERROR]TA_Mem_QueryChm_VQ_PA (mem_handle =0x%x)", p[0].value.a);
  return 0;
}

int chm_update(vq_param p[4]) {
  htee_mem_info m{};
  if (TA_Mem_QueryChunkmem(p[0].value.a, &m, 0) != 0 || !m.buffer) {
    HLOG(Tag, "====>[RES] _test_update_chm_content Fail.");
    return 0;
  }
  // Fills from the start of the chunk, at most to its end; the rest keeps its content when the
  // requested length is shorter.
  memset(ptr(m.buffer), 'e', min_u32(p[1].value.a, m.size));
  return 0;
}

int query_chm_test(vq_param p[4]) {
  clear();
  suite_begin("query chunk mem test");
  // Zeroed so that a query that wrote nothing is caught by write_and_check's address test.
  htee_mem_info m{};
  TA_Mem_QueryChunkmem(p[0].value.a, &m, 0);
  write_and_check("TA_Mem_QueryChunkmem", m);
  suite_end("query chunk mem test");
  report();
  return 0;
}

// --- named areas -------------------------------------------------------------------------------

struct Area {
  // The one member without a default, so Area{name} starts with address and size 0 until acquire
  // fills them in.
  const char *name;
  uint64_t va = 0;
  uint32_t size = 0;
};

bool acquire(Area &a) {
  int rc = HTEE_AcquireNamedSharedMem(&a.va, &a.size, a.name);
  // Success needs both a zero result and an address, since the callers write or read through the
  // address straight away.
  if (rc != 0 || !a.va) {
    HERR(Tag, "Acquire %s %s, va(%p), sz(%u)", a.name, "fail", reinterpret_cast<void *>(ptr(a.va)), a.size);
    return false;
  }
  return true;
}
bool release(Area &a) {
  if (HTEE_ReleaseNamedSharedMem(&a.va, &a.size, a.name) != 0) {
    HERR(Tag, "Release %s %s, va(%p), sz(%u)", a.name, "fail", reinterpret_cast<void *>(ptr(a.va)), a.size);
    return false;
  }
  return true;
}

int area_fill(vq_param p[4]) {
  HLOG(Tag, "param[0].value.a=0x%x b=0x%x", p[0].value.a, p[0].value.b);
  Area two{ECHO_AREA_2}, one{ECHO_AREA_1};
  if (!acquire(two) || !acquire(one)) {
    p[1].value.a = ECHO_AREA_FAILED;
    return 0;
  }
  // Only the low byte of each value is used: 0x141 fills with 0x41. Area 2 takes b and area 1
  // takes a, and area_check compares in the same pairing.
  memset(ptr(two.va), int(p[0].value.b & 0xFF), two.size);
  memset(ptr(one.va), int(p[0].value.a & 0xFF), one.size);
  // The single | makes both releases run; with || a failure of the first would skip the second.
  // After success p[1].value.a is left as the client sent it.
  if (!release(two) | !release(one)) p[1].value.a = ECHO_AREA_FAILED;
  return 0;
}

int area_check(vq_param p[4]) {
  Area two{ECHO_AREA_2}, one{ECHO_AREA_1};
  if (!acquire(two) || !acquire(one)) {
    p[1].value.a = ECHO_AREA_FAILED;
    return 0;
  }
  // Compares against the low byte, matching what area_fill wrote. An area of size 0 counts as
  // matching.
  auto all = [](const Area &a, uint32_t byte) {
    for (uint32_t i = 0; i < a.size; ++i)
      if (ptr(a.va)[i] != uint8_t(byte)) return false;
    return true;
  };
  bool ok = all(two, p[0].value.b) && all(one, p[0].value.a);
  // release stands in front of a single &, so it runs even when the contents did not match. The
  // answer is matched only if both comparisons and both releases succeeded.
  ok = release(two) & ok;
  ok = release(one) & ok;
  p[1].value.a = ok ? ECHO_AREA_MATCHED : ECHO_AREA_FAILED;
  return 0;
}

}  // namespace

bool check_pattern(const uint8_t *va, uint32_t size, uint32_t pattern) {
  // Bytes after the last whole word are not looked at: size 10 checks offsets 0 and 4. A size
  // below 4 passes without reading anything.
  for (uint32_t i = 0; i + 4 <= size; i += 4) {
    uint32_t w;
    // Copying the word out avoids requiring va to be aligned to 4.
    memcpy(&w, va + i, 4);
    if (w != pattern) {
      HERR(Tag, "[ERROR] va[0x%x](%d): 0x%x != 0x%x", i, int(i / 4), w, pattern);
      HERR(Tag, "[ERROR]: 0x%08x pattern mismatch", pattern);
      return false;
    }
  }
  return true;
}

bool is_mem_command(uint32_t command) {
  // Keep this list in step with mem_command's switch. A command listed here but without a case
  // there is silently answered with 0, and one missing here goes to the handler's own switch
  // instead.
  switch (command) {
    case TZCMD_ECHO_MEM_TEST:
    case TZCMD_MEM_MUL_TEST:
    case TZCMD_MEM_STRESS_TEST:
    case TZCMD_ECHO_SHM_QUERY_TEST:
    case TZCMD_ECHO_SHM_COMPARE_TEST:
    case TZCMD_SHARED_MEM_TEST:
    case TZCMD_TEST_CHM_IMAGE_RECOGNITION:
    case TZCMD_TEST_SHM_IMAGE_RECOGNITION:
    case TZCMD_ECHO_CHM_TEST:
    case TZCMD_ECHO_CHM_TEST_NO_FILL:
    case TZCMD_ECHO_CHM_QUERY_PA:
    case TZCMD_TEST_CHM_UPT_DATA:
    case TZCMD_TEST_QUERYCHM_TEST:
    case TZCMD_ECHO_NAMED_SHM_FILL:
    case TZCMD_ECHO_NAMED_SHM_CHECK:
    case TZCMD_ECHO_NAMED_SHM_NOP:
      return true;
    default:
      return false;
  }
}

int mem_command(uint32_t command, uint32_t, vq_param p[4]) {
  switch (command) {
    case TZCMD_ECHO_MEM_TEST: return mem_test(p);
    case TZCMD_MEM_MUL_TEST: return mem_mul_test(p);
    case TZCMD_MEM_STRESS_TEST: return mem_stress_test(p);
    case TZCMD_ECHO_SHM_QUERY_TEST: return shm_query(p);
    case TZCMD_ECHO_SHM_COMPARE_TEST: return shm_compare(p);
    case TZCMD_SHARED_MEM_TEST: return shared_mem_test(p);
    case TZCMD_TEST_CHM_IMAGE_RECOGNITION: return chm_image_recognition(true, p);
    case TZCMD_TEST_SHM_IMAGE_RECOGNITION: return chm_image_recognition(false, p);
    case TZCMD_ECHO_CHM_TEST: return chm_test(true, p);
    case TZCMD_ECHO_CHM_TEST_NO_FILL: return chm_test(false, p);
    case TZCMD_ECHO_CHM_QUERY_PA: return chm_query_pa(p);
    case TZCMD_TEST_CHM_UPT_DATA: return chm_update(p);
    case TZCMD_TEST_QUERYCHM_TEST: return query_chm_test(p);
    case TZCMD_ECHO_NAMED_SHM_FILL: return area_fill(p);
    case TZCMD_ECHO_NAMED_SHM_CHECK: return area_check(p);
    // The do-nothing command has no case of its own and lands here.
    default: return 0;  // TZCMD_ECHO_NAMED_SHM_NOP
  }
}

}  // namespace echo
