// Registration rounds (commands 0, 23 and 31): normal-world memory given as
// lists of physical pages, in many messages of at most three lists each.
//
//   round 0      p3.b the total page count (numOfPA, 4 KiB pages): the list
//                is allocated for exactly that many page units, and the unit
//                (4 KiB, or 2 MiB for command 31) is fixed for the whole
//                registration
//   round n      more lists; a round that would store past the count is
//                refused whole, and so is one of another unit
//   round -99    p3.b the region id: the list must be exactly full; the
//                memory is registered (0) or appended as a chunk region (23,
//                31), the handle answered in p3.a and made a resource of the
//                session
//
// One registration per session, ten at a time. Page arithmetic is in 64 bits.
#include <cstdlib>
#include <cstring>

#include "htee_log.h"
#include "mem_ext.h"
#include "sysmem.h"

namespace sysmem {

namespace {

struct shm_reg_state {
  int32_t session;          // -1: free
  uint32_t received;        // page units stored in mapAry
  uint32_t expected;        // page units announced at round 0
  uint32_t page_size_unit;  // fixed at round 0
  uint64_t *mapAry;         // one physical address per page unit
};
shm_reg_state g_slots[SYSMEM_REG_SLOTS];
bool g_slots_ready = false;

void free_slot(shm_reg_state &s) {
  free(s.mapAry);
  s = {-1, 0, 0, 0, nullptr};
}

shm_reg_state *slot_of(uint32_t session) {
  if (!g_slots_ready) reg_slots_reset();
  for (shm_reg_state &s : g_slots)
    if (s.session == int32_t(session)) return &s;
  for (shm_reg_state &s : g_slots)
    if (s.session == -1) {
      s.session = int32_t(session);
      s.received = 0;
      s.mapAry = nullptr;
      return &s;
    }
  return nullptr;
}

uint64_t entry_base(const shm_pa_entry &e) { return uint64_t(e.pa_hi) << 32 | e.pa_lo; }
uint64_t entry_units(const shm_pa_entry &e, uint32_t unit) { return uint64_t(e.pages) * SYSMEM_PAGE / unit; }

shm_pa_entry entry_at(const vq_param &p, uint32_t i) {
  shm_pa_entry e;
  memcpy(&e, static_cast<const uint8_t *>(p.mem.buffer) + size_t(i) * sizeof e, sizeof e);
  return e;
}

uint32_t entries_of(const vq_param &p) { return p.mem.buffer ? p.mem.size / uint32_t(sizeof(shm_pa_entry)) : 0; }

// (3.5) The page units this round's lists carry, in 64 bits.
uint64_t units_in_round(const vq_param p[4], uint32_t unit) {
  uint64_t n = 0;
  for (int i = 0; i < 3; ++i)
    for (uint32_t k = 0; k < entries_of(p[i]); ++k) n += entry_units(entry_at(p[i], k), unit);
  return n;
}

// (3) A round other than the last.
uint32_t receive_round(shm_reg_state &st, int32_t round, uint32_t unit, vq_param p[4]) {
  // (3.1)
  const uint32_t numOfPA = p[3].value.b;
  const uint64_t total = uint64_t(numOfPA) * SYSMEM_PAGE;
  const uint64_t count = total / unit;
  HLOG(Tag, "numOfPA=0x%x, page_size_unit=0x%x, new_numOfPA=0x%llx", numOfPA, unit, (unsigned long long)count);
  HLOG(Tag, "[%s] round = %d, numOfPA = 0x%x", "do_register_shm", round, numOfPA);
  if (round == 0) {
    // (3.2) The list's capacity and unit, for the whole registration.
    if (total > UINT32_MAX) {
      HERR(Tag, "numOfPA=0x%x: 0x%llx bytes do not fit 32 bits", numOfPA, (unsigned long long)total);
      return TZ_RESULT_ERROR_GENERIC;
    }
    free(st.mapAry);
    st.mapAry = nullptr;
    const uint64_t bytes = count * sizeof(uint64_t);
    HLOG(Tag, "shm_total_size=0x%llx,page_size_unit=0x%x, malloc_size=0x%llx", (unsigned long long)total, unit,
         (unsigned long long)bytes);
    // At least one entry's room: an empty list is still a list.
    st.mapAry = static_cast<uint64_t *>(malloc(bytes ? bytes : sizeof(uint64_t)));
    st.received = 0;
    if (!st.mapAry) {
      HERR(Tag, "stat->mapAry malloc fail");
      return TZ_RESULT_ERROR_OUT_OF_MEMORY;
    }
    st.expected = uint32_t(count);
    st.page_size_unit = unit;
  } else if (!st.mapAry) {
    // (3.3)
    HERR(Tag, "previous malloc for mapAry is failed, round = %d", round);
    return TZ_RESULT_ERROR_OUT_OF_MEMORY;
  } else if (unit != st.page_size_unit) {
    HERR(Tag, "round = %d: page unit 0x%x, the registration's is 0x%x", round, unit, st.page_size_unit);
    return TZ_RESULT_ERROR_GENERIC;
  }
  // (3.4)
  HLOG(Tag, "receive round = %d. begin to receive send data.", round);
  const uint64_t adds = units_in_round(p, unit);
  if (adds > uint64_t(st.expected) - st.received) {
    HERR(Tag, "round = %d: 0x%llx more page units, room for 0x%x: round refused", round, (unsigned long long)adds,
         st.expected - st.received);
    return TZ_RESULT_ERROR_GENERIC;
  }
  // (3.5)
  for (int i = 0; i < 3; ++i) {
    HLOG(Tag, "====> param[%d].mem.size = (0x%x) .", i, p[i].mem.size);
    if (p[i].mem.size == 0) continue;
    HLOG(Tag, "====> param[%d].mem.size = (0x%x) [# of entries=%d].", i, p[i].mem.size, int(entries_of(p[i])));
    for (uint32_t k = 0; k < entries_of(p[i]); ++k) {
      const shm_pa_entry e = entry_at(p[i], k);
      const uint64_t units = entry_units(e, unit), base = entry_base(e);
      for (uint64_t u = 0; u < units; ++u) st.mapAry[st.received + u] = base + u * unit;
      st.received += uint32_t(units);
    }
  }
  // (3.6)
  return 0;
}

// (4) The last round.
uint32_t last_round(shm_reg_state &st, uint32_t session, uint32_t command, uint32_t unit, vq_param p[4]) {
  // (4.1)
  const uint32_t region_id = p[3].value.b;
  HLOG(Tag, "[%s] round = %d, region_id = 0x%x", "do_register_shm", -99, region_id);
  if (!st.mapAry) {
    HERR(Tag, "previous malloc for mapAry is failed, round = %d", -99);
    return TZ_RESULT_ERROR_OUT_OF_MEMORY;
  }
  if (unit != st.page_size_unit) {
    HERR(Tag, "round = %d: page unit 0x%x, the registration's is 0x%x", -99, unit, st.page_size_unit);
    return TZ_RESULT_ERROR_GENERIC;
  }
  // (4.2)
  HLOG(Tag, "receive round = -99. stop send.");
  if (st.received != st.expected) {
    HERR(Tag, "[%s] Decode entry number [%d] != original entry number [%d]. [Fail and ending!]", "do_register_shm",
         int(st.received), int(st.expected));
    return TZ_RESULT_ERROR_GENERIC;
  }
  // (4.3)
  if (st.received == 0) {
    HERR(Tag, "====> numOfPA <= 0 ==>[stop!].");
    HERR(Tag, "[%s] Call register_shared_mem() [Fail and Stop!]", "do_register_shm");
    return TZ_RESULT_ERROR_GENERIC;
  }
  // (4.4)
  shm_reg_desc desc{st.mapAry[0], st.page_size_unit * st.received, region_id, st.received,
                    reinterpret_cast<uintptr_t>(st.mapAry)};
  uint32_t handle = 0;
  // (4.5)
  if (command == TZCMD_MEM_SHAREDMEM_REG) {
    HTEE_RegisterSharedmem(&handle, &desc);
  } else if (uint64_t rc = HTEE_AppendMultiChunkmem(&handle, &desc, command); uint32_t(rc) != 0) {
    HERR(Tag, "HTEE_AppendMultiChunkmem() Fail: ret=0x%x.", uint32_t(rc));
    HERR(Tag, "[%s] Call register_shared_mem() [Fail and Stop!]", "do_register_shm");
    return TZ_RESULT_ERROR_GENERIC;
  }
  // (4.6)
  HLOG(Tag, "[%s]return shm_handle = 0x%x", "do_register_shm", handle);
  p[3].value.a = handle;
  HLOG(Tag, "[%s]get_state, session = %d", "free_state", int(session));
  free_slot(st);
  // (4.7) A resource of the session; nothing to hang on it without a handle.
  if (handle == 0) return TZ_RESULT_ERROR_GENERIC;
  const bool shared = command == TZCMD_MEM_SHAREDMEM_REG;
  TZ_RESULT rc = HTEE_RegisterSessionResource(session, shared ? release_shared_mem : release_chunk_region, handle);
  if (rc != TZ_RESULT_SUCCESS) {
    const bool ion = command == TZCMD_MEM_APPEND_MULTI_CHUNKMEM_ION;
    if (shared) HTEE_UnregisterSharedmem(handle);
    else TA_Mem_ReleaseChunkmem(handle, ion ? TZCMD_MEM_RELEASE_CHUNKMEM_ION : TZCMD_MEM_RELEASE_CHUNKMEM);
    p[3].value.a = 0;
    return TZ_RESULT_ERROR_GENERIC;
  }
  return 0;
}

}  // namespace

void reg_slots_reset() {
  for (shm_reg_state &s : g_slots) {
    if (g_slots_ready) free(s.mapAry);
    s = {-1, 0, 0, 0, nullptr};
  }
  g_slots_ready = true;
}

void reg_slot_drop(uint32_t session) {
  if (!g_slots_ready) return;
  for (shm_reg_state &s : g_slots)
    if (s.session == int32_t(session)) free_slot(s);
}

uint32_t reg_slots_used() {
  uint32_t n = 0;
  for (const shm_reg_state &s : g_slots) n += g_slots_ready && s.session != -1;
  return n;
}

uint32_t do_register_shm(uint32_t session, uint32_t command, vq_param p[4]) {
  // (1)
  shm_reg_state *st = slot_of(session);
  if (!st) {
    HERR(Tag, "FATAL: cannot alloc shm state: session = %d", int(session));
    return TZ_RESULT_ERROR_OUT_OF_MEMORY;
  }
  // (2)
  const int32_t round = int32_t(p[3].value.a);
  const uint32_t unit = command == TZCMD_MEM_APPEND_MULTI_CHUNKMEM_ION ? SYSMEM_ION_PAGE : SYSMEM_PAGE;
  return round == int32_t(SYSMEM_ROUND_LAST) ? last_round(*st, session, command, unit, p)
                                             : receive_round(*st, round, unit, p);
}

}  // namespace sysmem
