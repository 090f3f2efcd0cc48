// The service's access to the platform: the secure-IO regions of the
// engines, the secure command-buffer pool, the mapping of its blocks, and
// the conversions of the normal world's buffer handles.
//
// Handles of metadata, of the image-processing buffers and of the
// face-detection buffers are memory-service handles (secure or chunk
// memory): the physical address comes from family 9 op 24 (secure) or op 29
// (chunk), the service's mapping from the query of the same object. The
// engines see physical addresses here, so an engine address is the low 32
// bits of the physical one.
#include <cstring>

#include "cmdq_tz.h"
#include "htee_api.h"
#include "htee_log.h"

namespace {

// Picks the secure-IO region for cmdq_secio_read and cmdq_secio_write, so cmdq_tz_setup has to run
// before either of them; until then it is zero, instance D.
uint32_t g_instance;  // 0 instance D, 1 instance M; kept until the next message

// One path for both directions: value is the input of a write and the output of a read. All checks
// come before the system call, and a failed read leaves *value as it was.
uint32_t secio(uint32_t region, uint32_t op, uint32_t offset, uint32_t *value) {
  // Offsets address whole 32-bit registers: 8 passes, 6 is refused because 6 % 4 is 2. This test
  // precedes the region's, so a bad offset in a bad region reports BAD_FORMAT.
  if (offset > Secio_max_offset || offset % 4) return TZ_RESULT_ERROR_BAD_FORMAT;
  if (region < 1 || region > Secio_max_region) return TZ_RESULT_ERROR_ACCESS_CONFLICT;
  if (!value) return TZ_RESULT_ERROR_BAD_PARAMETERS;
  // A read sends 0 in place of the caller's old value, which may not have been set.
  htee_secio_req r{region, op, offset, op == HTEE_SECIO_OP_WRITE ? *value : 0};
  uint32_t rc = ioctl_func("secure IO access", HTEE_SYS_SECURE_IO, &r);
  if (rc == TZ_RESULT_SUCCESS && op == HTEE_SECIO_OP_READ) *value = r.value;
  return rc;
}

// Both outputs are written whatever the call returns, so a caller has to look at the result before
// it uses the address or the size.
uint32_t secmem_query(uint32_t id, uint64_t *addr, uint64_t *size) {
  if (!addr || !size) return TZ_RESULT_ERROR_BAD_PARAMETERS;
  htee_secmem_info_req r{};
  r.id = id;
  uint32_t rc = ioctl_func("query static secmem info", HTEE_SYS_QUERY_STATIC_SECMEM, &r);
  *addr = r.addr;
  *size = r.size;
  return rc;
}

}  // namespace

uint32_t HTEE_SECIO_READ(uint32_t region, uint32_t offset, uint32_t *value) {
  return secio(region, HTEE_SECIO_OP_READ, offset, value);
}

uint32_t HTEE_SECIO_WRITE(uint32_t region, uint32_t offset, uint32_t value) {
  // The address of the by-value parameter satisfies the null check in secio, which does not store
  // through it for a write.
  return secio(region, HTEE_SECIO_OP_WRITE, offset, &value);
}

uint32_t HTEE_SECMEM_InfoQuery_CMDQ(uint64_t *pa, uint64_t *size) {
  return secmem_query(HTEE_SECMEM_ID_CMDQ_PA, pa, size);
}

uint32_t HTEE_SECMEM_IOVAQuery_CMDQ(uint64_t *iova, uint64_t *size) {
  return secmem_query(HTEE_SECMEM_ID_CMDQ_IOVA, iova, size);
}

// Any nonzero ioctl result becomes TZ_RESULT_ERROR_GENERIC and survives only in the log line. *va
// is written on success alone.
uint32_t HTEE_Mmap_VQRegion(uint64_t pa, uint64_t *va, uint32_t size, uint32_t flags) {
  htee_vq_region_req r{pa, size, flags, 0};
  int rc = fwk::ioctl(fwk::Family::Sys, HTEE_SYS_MMAP_VQ_REGION, &r);
  if (rc != 0) {
    HERR("HTEE SYS API", "failed (%ld) to mmap region, pa=0x%llx size=0x%lx flags=0x%x", long(rc),
         (unsigned long long)pa, (unsigned long)size, flags);
    return TZ_RESULT_ERROR_GENERIC;
  }
  *va = r.va;
  return TZ_RESULT_SUCCESS;
}

// The reverse of HTEE_Mmap_VQRegion, but sent to family Mm where the mapping goes to family Sys.
uint32_t HTEE_UnmmapRegion(uint64_t va, uint32_t size) {
  htee_mm_req r{};
  r.size = size;
  r.va = va;
  int rc = fwk::ioctl(fwk::Family::Mm, HTEE_MM_UNMAP_VQ_REGION, &r);
  if (rc != 0) {
    HERR("htee_mm", "failed (%ld) to unmap region, va=0x%lx size=0x%x", long(rc), (unsigned long)va, size);
    return TZ_RESULT_ERROR_GENERIC;
  }
  return TZ_RESULT_SUCCESS;
}

void cmdq_tz_setup(uint8_t instance) {
  // Any nonzero byte selects instance M, so the rest of the code can rely on 0 or 1.
  g_instance = instance ? 1 : 0;
  if (g_instance) CMDQ_INFO("[%s] %d: [tz]setup gce-m");
  else CMDQ_INFO("[%s] %d: [tz]setup gce-d");
}

uint32_t cmdq_tz_instance() { return g_instance; }

uint32_t cmdq_secio_read(uint32_t offset) {
  uint32_t v = 0;
  // A failed read is reported as 0, which the caller cannot tell from a register that holds 0.
  if (HTEE_SECIO_READ(g_instance ? CMDQ_SECIO_ENGINE_M : CMDQ_SECIO_ENGINE_D, offset, &v) != TZ_RESULT_SUCCESS) v = 0;
  if (_cmdqTzLogEnabled()) CMDQ_INFO("[%s] %d: [tz]%s:%d addr:%#x val:%#x", "cmdq_secio_read", __LINE__, offset, v);
  return v;
}

// The result of the write is dropped. With logging on, the register is read back, so the log shows
// what it returns and not the value passed in; that extra register access does not happen with
// logging off.
void cmdq_secio_write(uint32_t offset, uint32_t value) {
  HTEE_SECIO_WRITE(g_instance ? CMDQ_SECIO_ENGINE_M : CMDQ_SECIO_ENGINE_D, offset, value);
  if (_cmdqTzLogEnabled()) {
    uint32_t back = 0;
    HTEE_SECIO_READ(g_instance ? CMDQ_SECIO_ENGINE_M : CMDQ_SECIO_ENGINE_D, offset, &back);
    CMDQ_INFO("[%s] %d: [tz]%s:%d addr:%#x val:%#x", "cmdq_secio_write", __LINE__, offset, back);
  }
}

// Turns the platform's result into 0 or CMDQ_ERR_FAULT. *va is written in both cases, so callers
// must go by the return value, and va must not be null.
int cmdq_tz_map_physical_addr(uint64_t pa, uint32_t size, void **va) {
  uint64_t v = 0;
  int ret = HTEE_MmapRegion(pa, &v, size, 0x83) == TZ_RESULT_SUCCESS ? 0 : CMDQ_ERR_FAULT;
  *va = reinterpret_cast<void *>(v);
  CMDQ_INFO("[%s] %d: [tz][%s] ret:%d pa:%#llx va:%p size:%lu", "cmdq_tz_map_physical_addr", ret,
            (unsigned long long)pa, *va, (unsigned long)size);
  return ret;
}

// ---- the status record ---------------------------------------------------------------------

void cmdq_sec_status_record(cmdq_sec_status *s, uint32_t step, int32_t status, uint32_t a0, uint32_t a1, uint32_t a2,
                            uint32_t a3) {
  // The record is optional; conversions pass their status pointer on without testing it.
  if (!s) return;
  // An error recorded and not yet frozen moves to the high half; afterwards
  // only the low half (the last step reached) changes.
  if (s->step < 0x10000 && s->status != 0) s->step = (s->step << 16) + (step & 0xFFFF);
  else s->step = (s->step & 0xFFFF0000u) | (step & 0xFFFF);
  // A step of 0x10000 or more marks a frozen record, whose status and arguments no longer change.
  // An error at step 8 is stored with step = 8; a following step 9 makes it 0x00080009 and a step
  // 10 then 0x0008000A, with the status and arguments of step 8 kept.
  if (s->step < 0x10000) {
    s->status = status;
    s->args[0] = a0;
    s->args[1] = a1;
    s->args[2] = a2;
    s->args[3] = a3;
  }
}

// ---- conversions of buffer handles ------------------------------------------------------------

int32_t cmdq_tl_handle2PA(uint64_t handle, uint64_t *pa, uint32_t *size, cmdq_sec_status *status) {
  // The handle is tried as secure memory first and as chunk memory when that query fails;
  // CMDQ_ERR_FAULT means that neither knows it.
  htee_mem_req r{};
  r.handle = uint32_t(handle);
  int32_t ret = 0;
  if (ioctl_mem("query secure info", HTEE_MEM_QUERY_SECUREMEM_INFO, &r) != TZ_RESULT_SUCCESS) {
    // The request is cleared so that nothing left by the first query goes into the second.
    r = htee_mem_req{};
    r.handle = uint32_t(handle);
    if (ioctl_mem("query chunk pa", HTEE_MEM_QUERY_CHM_PA, &r) != TZ_RESULT_SUCCESS) ret = CMDQ_ERR_FAULT;
  }
  // The queries saw only the low half: 0x100000005 was looked up as 5. Without this test such a
  // handle would resolve to the object of handle 5.
  if (ret == 0 && handle >> 32) ret = CMDQ_ERR_FAULT;  // handles are 32 bits wide
  if (ret == 0) {
    *pa = r.pa;
    // The size is optional here; cmdq_tl_handle2MVA passes null.
    if (size) *size = r.size;
  }
  // *pa is read after a failure too, so the caller has to initialise it, as cmdq_tl_handle2MVA
  // does with 0.
  CMDQ_INFO("[%s] %d: [tz]%s status:%d handle:0x%08x:%08x sec pa:0x%08x:%08x size:%ld", "cmdq_tl_handle_query_pa",
            ret, uint32_t(handle >> 32), uint32_t(handle), uint32_t(*pa >> 32), uint32_t(*pa), long(r.size));
  cmdq_sec_status_record(status, 7, 0, uint32_t(handle), uint32_t(*pa), 0, 0);
  return ret;
}

int32_t cmdq_tl_handle_query_va(uint64_t handle, uint8_t **va, uint32_t *size, cmdq_sec_status *status) {
  htee_mem_req r{};
  r.handle = uint32_t(handle);
  int32_t ret = 0;
  // Here a handle wider than 32 bits is refused before any query is made. On every failure *va and
  // *size stay untouched.
  if (handle >> 32) ret = CMDQ_ERR_FAULT;
  else if (ioctl_mem("query secure memory", HTEE_MEM_SECUREMEM_QUERY, &r) != TZ_RESULT_SUCCESS) {
    r = htee_mem_req{};
    r.handle = uint32_t(handle);
    if (ioctl_mem("query chunk memory", HTEE_MEM_SECUREMULTICHUNKMEM_QUERY, &r) != TZ_RESULT_SUCCESS)
      ret = CMDQ_ERR_FAULT;
  }
  // A query can succeed and still give no mapping; that case has its own error code, so a caller
  // never gets a null pointer with result 0.
  if (ret == 0 && r.addr == 0) ret = CMDQ_ERR_NO_ADDRESS;
  if (ret == 0) {
    *va = reinterpret_cast<uint8_t *>(r.addr);
    *size = r.size;
  }
  CMDQ_INFO("[%s] %d: [tz]%s status:%d handle:0x%08x:%08x sec va:%p size:%#x", "cmdq_tl_handle_query_va", ret,
            uint32_t(handle >> 32), uint32_t(handle), ret == 0 ? static_cast<void *>(*va) : nullptr, r.size);
  // The record holds 32-bit arguments, so just the low half of the mapping's address is kept.
  cmdq_sec_status_record(status, 7, 0, uint32_t(handle), uint32_t(r.addr), 0, 0);
  return ret;
}

// Undoes nothing and reports success for every handle.
int32_t cmdq_tl_handle_unquery_va(uint64_t) { return 0; }

// The physical address is looked up for the log and the status record; it does not enter *address.
// The return is CMDQ_ERR_MVA on every path, so callers must not use *address: with offset 0x10 it
// is 0xDEADDEBD.
int32_t cmdq_tl_handle2MVA(uint64_t handle, uint32_t type, uint32_t port, uint32_t size, uint32_t block_offset,
                           uint32_t offset, uint32_t *address, uint32_t sec_id, cmdq_sec_status *status) {
  (void)type;
  (void)sec_id;
  uint64_t pa = 0;
  // The result is not needed: on failure pa stays 0, and the base address logged below is then
  // block_offset alone.
  cmdq_tl_handle2PA(handle, &pa, nullptr, status);
  CMDQ_INFO("[%s] %d: [tz]%s: secPA:%#llx secBasePA:%#llx blockOffset:%#x", "cmdq_tl_handle2MVA",
            (unsigned long long)pa, (unsigned long long)(pa + block_offset), block_offset);
  // No IOMMU back end stands behind the engines here.
  const uint32_t mva = 0xDEADDEAD;
  *address = mva + offset;
  CMDQ_ERR("[%s] error %d: [tz][ERR]%s status:%d handle:0x%08x:%08x mva:0x%08x 0x%08x size:%d basePA:0x%08x:%08x "
           "blockOffset:0x%08x offset:0x%08x",
           "cmdq_tl_handle2MVA", -14, uint32_t(handle >> 32), uint32_t(handle), mva, *address, int(size),
           uint32_t((pa + block_offset) >> 32), uint32_t(pa + block_offset), block_offset, offset);
  (void)port;
  // The lookup above has recorded step 7 with status 0, so in a record without an earlier error
  // this failure at step 8 is stored in full.
  cmdq_sec_status_record(status, 8, CMDQ_ERR_MVA, uint32_t(-14), uint32_t(pa + block_offset), uint32_t(pa), mva);
  return CMDQ_ERR_MVA;
}
