// Memory shared between hosted applications (120 to 123) and the storage
// test through the platform's storage service (200 to 202, 300 to 302, 310
// to 312).
#include <cstdlib>
#include <cstring>

#include "fw_storage.h"
#include "htee_log.h"
#include "vq_test.h"

namespace vqt {

namespace {

// Two groups of commands that share no state: ha_shm moves bytes between handles the caller passes
// and one buffer kept across calls, while storage_test writes, reads or samples 4096 bytes through
// a storage session. ha_shm puts 204 in p3.a first, and a helper replaces it with 102 only at its
// end, so an early return leaves 204. 120 has to come before 121, and 122 drops what 120 kept.
// storage_test returns 0 on every path and reports through the log.
uint8_t *ptr(uint64_t va) { return reinterpret_cast<uint8_t *>(uintptr_t(va)); }

// --- hosted applications' shared memory ------------------------------------------------------

constexpr const char *Shm = "SharedMemTarro";
constexpr uint32_t Img_size = 131072;
// Outlives the single command: 120 fills it, 121 copies through it, 122 clears it.
struct Kept {
  uint32_t handle = 0;
  uint64_t buffer = 0;
  uint32_t size = 0;
} kept;

void shm_alloc(vq_param p[4]) {
  static const char *const Fn = "test_shared_mem_HAs_alloc";
  uint32_t h = 0;
  TA_Mem_AllocMem(&h, 1024, Img_size);
  htee_mem_info m{};
  if (TA_Mem_QueryMem(h, &m) == 0 && m.buffer) kept = {h, m.buffer, m.size};
  if (kept.size != Img_size) {
    HLOG(Shm, "image size(%u) != IMG_SIZE", kept.size);
    return;
  }
  HLOG(Shm, "mem write handle(0x%x) ptr(%p) size(%u) %s", h, static_cast<void *>(ptr(kept.buffer)), kept.size, Fn);
  p[2].value.a = h;
  p[3].value.a = 102;
}

void shm_copy(vq_param p[4]) {
  // With no kept buffer (never allocated, or dropped by 122) nothing is copied.
  if (!kept.buffer) return;
  htee_mem_info chm{};
  if (TA_Mem_QueryChunkmem(p[0].value.a, &chm, 0) != 0 || !chm.buffer) return;
  const uint32_t n = min_u32(chm.size, kept.size);
  memcpy(ptr(kept.buffer), ptr(chm.buffer), n);
  // This copy is bounded by the kept size, not by n: a 4096-byte chunk replaces the first 4096
  // bytes, yet shared memory of 131072 bytes receives the whole buffer, the rest as it was before.
  htee_shm_info shm{};
  if (TA_Mem_QuerySharedmem(p[0].value.b, &shm) == 0 && shm.buffer)
    memcpy(ptr(shm.buffer), ptr(kept.buffer), min_u32(kept.size, shm.size));
  p[3].value.a = 102;
}

void shm_free(vq_param p[4]) {
  int rc = TA_Mem_UnreferenceMem(kept.handle);
  HLOG(Shm, "ret =%d %s", rc, "test_shared_mem_HAs_free");
  kept = {};  // the memory may be gone: nothing refers to it any more
  p[3].value.a = 102;
}

void shm_ha_ta_setup(vq_param p[4]) {
  HLOG(Shm, "HA_HATA_ion_shm_handle(0x%x) %s", p[0].value.b, "test_shared_mem_ha_ta_setup");
  htee_mem_info chm{};
  if (TA_Mem_QueryChunkmem(p[0].value.b, &chm, 0) != 0 || !chm.buffer) return;
  // Repeats the 32-bit p0.a over the chunk. A tail shorter than four bytes keeps its content: of
  // 10 bytes, the last two stay. memcpy asks nothing of the buffer's alignment.
  for (uint32_t i = 0; i + 4 <= chm.size; i += 4) memcpy(ptr(chm.buffer) + i, &p[0].value.a, 4);
  p[3].value.a = 102;
}

// --- storage --------------------------------------------------------------------------------

constexpr const char *St = "STORAGE";
constexpr const char *File = "mydata01";
constexpr uint32_t Buf = 4096;

// The command's buffer: 0 the stack, 1 the heap, 2 secure memory.
struct Buffer {
  // p may point into this array, so a Buffer must not be copied: the copy's p would lead to the
  // original's stack, and heap or secure memory would be released twice.
  uint8_t stack[Buf];
  uint8_t *p = nullptr;
  uint32_t secure = 0;
  bool get(int kind) {
    if (kind == 0) {
      p = stack;
    } else if (kind == 1) {
      p = static_cast<uint8_t *>(malloc(Buf));
      if (!p) HLOG(St, "malloc mem fail %d", kind);
    } else {
      TA_Mem_AllocMem(&secure, Buf, Buf);
      htee_mem_info m{};
      if (TA_Mem_QueryMem(secure, &m) == 0 && m.buffer && m.size >= Buf) p = ptr(m.buffer);
    }
    return p != nullptr;
  }
  ~Buffer() {
    if (p && p != stack && !secure) free(p);
    // Tested apart from p: the handle is given back even when the query in get left p null.
    if (secure) TA_Mem_UnreferenceMem(secure);
  }
};

void write_file(storage_session_t s, uint8_t *buf, uint8_t fill) {
  memset(buf, fill, Buf);
  file_handle_t f = 0;
  storage_open_file(s, &f, File, STORAGE_FILE_OPEN_CREATE | STORAGE_FILE_OPEN_TRUNCATE, STORAGE_OP_COMPLETE);
  ssize_t n = storage_write(s, f, 0, buf, Buf, STORAGE_OP_COMPLETE);
  HLOG(St, "storage_write return size=%d", int(n));
  storage_close_file(s, f);
}

void read_file(storage_session_t s, uint8_t *buf) {
  // 0xCC lies outside 0x36 to 0x38, so a byte the read did not fill would be logged as wrong.
  memset(buf, 0xCC, Buf);
  file_handle_t f = 0;
  storage_open_file(s, &f, File, 0, 0);
  ssize_t n = storage_read(s, f, 0, buf, Buf);
  storage_close_file(s, f);
  if (n != ssize_t(Buf)) {
    HLOG(St, "faild storage_read return size=%d not %d", int(n), int(Buf));
    return;
  }
  bool wrong = false;
  // Any of the three fills passes, since the file may have been written from another kind of
  // buffer: 302 after 200 finds 0x36.
  for (uint32_t i = 0; i < Buf; ++i)
    if (buf[i] < 0x36 || buf[i] > 0x38) {
      HLOG(St, "index %u not 0x38~0x36, 0x%2x", i, buf[i]);
      wrong = true;
    }
  if (!wrong) HLOG(St, "Read Patten 0x%02x", buf[Buf - 1]);
}

void read_rpmb(storage_session_t s, uint8_t *buf) {
  memset(buf, 0xCC, Buf);
  uint32_t messages = 0;
  int rc = storage_rpmb_read_blocks(s, 0, buf, Buf / STORAGE_RPMB_BLOCK, &messages);
  HLOG(St, "rpmb read of %u blocks in %u messages: %d", Buf / STORAGE_RPMB_BLOCK, messages, rc);
  HLOG(St, "rpmb 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x", buf[0], buf[1], buf[256], buf[2048], buf[Buf - 1]);
}

}  // namespace

int ha_shm(uint32_t command, vq_param p[4]) {
  p[3].value.a = 204;
  switch (command) {
    case 120: shm_alloc(p); break;
    case 121: shm_copy(p); break;
    case 122: shm_free(p); break;
    default: shm_ha_ta_setup(p); break;
  }
  return 0;
}

int storage_test(uint32_t command) {
  // 200 to 202 write, 300 to 302 read the file, 310 to 312 read RPMB blocks;
  // the last digit picks the buffer.
  const int kind = int(command % 10);
  const bool write = command >= 200 && command <= 202, read = command >= 300 && command <= 302,
             rpmb = command >= 310 && command <= 312;
  // Refused before Buffer::get, so kind can only be 0, 1 or 2 there; 205 gets no buffer.
  if (!write && !read && !rpmb) {
    HLOG(St, "%s not support %d cmd", "test_storage_bypass", int(command));
    return 0;
  }
  Buffer b;
  if (!b.get(kind)) return 0;
  storage_session_t s = 0;
  int rc = storage_open_session(&s, STORAGE_CLIENT_TD_PORT);
  if (rc != 0) {
    HLOG(St, "failed (%d) to open session %d", rc, int(command));
    return 0;
  }
  // The fill records the writing buffer's kind: 200 writes 0x36, 201 writes 0x37, 202 writes 0x38.
  if (write)
    write_file(s, b.p, uint8_t(0x36 + kind));
  else if (read)
    read_file(s, b.p);
  else
    read_rpmb(s, b.p);
  storage_close_session(s);
  return 0;
}

}  // namespace vqt
