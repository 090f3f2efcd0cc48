// The memory API extensions of the system and memory service.
#include "mem_ext.h"

#include <cstring>

#include "htee_log.h"
#include "vq_sysmem_proto.h"

namespace {

// Log labels: Mem goes with the memory calls, Api with the two family-8 calls.
constexpr const char *Mem = "HTEE MEM API";
constexpr const char *Api = "HTEE API";

// A size the kernel takes as a signed 32-bit number.
bool positive(uint32_t size) { return int32_t(size) > 0; }

// One family-9 call on a cleared record that `fill` sets up; the status.
template <typename Fill>
TZ_RESULT mem_call(uint32_t op, htee_mem_req *r, Fill fill, const char *label = "mem") {
  // The record belongs to the caller, so the kernel's answers are still readable after the return.
  // Clearing it first means a field that `fill` leaves alone goes in as 0, and one the kernel
  // leaves alone reads back as 0 rather than as old stack contents.
  memset(r, 0, sizeof *r);
  fill(*r);
  return ioctl_mem(label, op, r);
}

// Shared by the secure-memory allocations, which differ only in the operation and the tag. A
// failed call's status and the address word come back through the same return value, so a caller
// should preset *handle to 0 and test that: it is written only on success.
uint64_t alloc(uint32_t op, uint32_t *handle, uint32_t alignment, uint32_t size, const char *tag) {
  htee_mem_req r;
  TZ_RESULT rc = mem_call(op, &r, [&](htee_mem_req &q) {
    q.size = size;
    q.align = alignment;
    // The tag travels as an address, not as bytes, so the string must stay valid at least until
    // the call returns. A null tag becomes 0.
    q.tag = reinterpret_cast<uintptr_t>(tag);
  });
  if (rc != TZ_RESULT_SUCCESS) {
    HERR(Mem, "error returned by ioctl_mem: 0x%x.", rc);
    return rc;
  }
  *handle = r.handle;
  return r.addr;
}

// A page list registered as shared memory or appended as a chunk region:
// the record's address word, or the failed call's status; *out the handle
// the kernel answered in `answer`. A size that is not positive as a signed
// 32-bit number is refused before the call (0, no handle).
uint64_t page_list_call(uint32_t op, const shm_reg_desc *desc, uint32_t htee_mem_req::*answer, uint32_t *out) {
  // 0 and anything from 0x80000000 up stop here: 0x7fffffff passes, while 0x80000000 turns
  // negative as int32_t. The 0 returned is no error status, so a caller recognises the refusal by
  // *out being left as it was.
  if (!positive(desc->size)) {
    HERR(Mem, "Invalid size value: %d.", int(desc->size));
    return 0;
  }
  htee_mem_req r;
  // Four of the descriptor's fields go into the record. The page list goes as an address, so the
  // array behind it must stay in place during the call.
  TZ_RESULT rc = mem_call(op, &r, [&](htee_mem_req &q) {
    q.rid = desc->region_id;
    q.size = desc->size;
    q.pa = desc->pa;
    q.page_list = desc->page_list;
  });
  if (rc != TZ_RESULT_SUCCESS) {
    HERR(Mem, "error returned by ioctl_mem: 0x%x.", rc);
    return rc;
  }
  *out = r.*answer;
  return r.addr;
}

}  // namespace

// --- family 8 ---------------------------------------------------------------------------------

TZ_RESULT HTEE_UnregisterSessionResource(uint32_t session, htee_session_callback callback, uint64_t arg) {
  // Session 0 is refused without a kernel call.
  if (session == 0) {
    HERR(Api, "Invalid handle 0x%x.", session);
    return TZ_RESULT_ERROR_INVALID_HANDLE;
  }
  // The session, callback and argument together name the resource. The memory service passes the
  // same callback and handle here as it gave when registering, so a release callback must not be
  // swapped on one side only.
  htee_session_req r{};
  r.session = session;
  r.data = arg;
  r.callback = reinterpret_cast<uintptr_t>(callback);
  return ioctl_test("SESSION_UNREG_RSC", SESSION_UNREG_RSC, &r);
}

// The dump takes no input, yet the call gets the address of a zeroed word. Whatever non-zero code
// comes back is logged and then folded into one generic error, so the log alone keeps the detail.
TZ_RESULT HTEE_DumpAllThreads() {
  uint64_t arg = 0;
  int rc = fwk::ioctl(fwk::Family::Api, HTEE_THREAD_DUMP_ALL, &arg);
  if (rc != 0) {
    HERR(Api, "ioctl HTEE_THREAD_DUMP_ALL failed. rc = %d", rc);
    return TZ_RESULT_ERROR_GENERIC;
  }
  return TZ_RESULT_SUCCESS;
}

// --- secure memory ----------------------------------------------------------------------------

uint64_t TA_Mem_AllocMemWithTag(uint32_t *handle, uint32_t alignment, uint32_t size, const char *tag) {
  // A null tag selects the untagged operation, so the tagged one is never issued without a string.
  return alloc(tag ? HTEE_MEM_SECUREMEM_ALLOC_WITH_TAG : HTEE_MEM_SECUREMEM_ALLOC, handle, alignment, size, tag);
}

// Size 0 is caught before the kernel sees it. The caller gets 0 back with *handle untouched, and
// therefore has to look at the handle, not at the return value.
uint64_t TA_Mem_ZallocMem(uint32_t *handle, uint32_t alignment, uint32_t size) {
  if (size == 0) {
    HERR(Mem, "Invalid size value: %d.", int(size));
    return 0;
  }
  return alloc(HTEE_MEM_SECUREMEM_ZALLOC, handle, alignment, size, nullptr);
}

uint64_t TA_Mem_ZallocMemWithTag(uint32_t *handle, uint32_t alignment, uint32_t size, const char *tag) {
  // Picks the operation by the tag in the same way as TA_Mem_AllocMemWithTag, but from the
  // zero-filling pair.
  return alloc(tag ? HTEE_MEM_SECUREMEM_ZALLOC_WITH_TAG : HTEE_MEM_SECUREMEM_ZALLOC, handle, alignment, size, tag);
}

// Both outputs are written only after a successful call and without a null check, so both pointers
// must be valid, and a caller that reads them after a failure sees its own earlier values.
TZ_RESULT TA_Mem_QuerySecureMemInfo_Body(uint32_t handle, uint64_t extra, uint64_t *pa, uint32_t *size) {
  if (handle == 0) {
    HERR(Mem, "Invalid memory handle.");
    return TZ_RESULT_ERROR_GENERIC;
  }
  htee_mem_req r;
  TZ_RESULT rc = mem_call(HTEE_MEM_QUERY_SECUREMEM_INFO, &r, [&](htee_mem_req &q) {
    q.handle = handle;
    q.extra = extra;
  });
  if (rc != TZ_RESULT_SUCCESS) {
    HERR(Mem, "error returned by ioctl_mem: 0x%x.", rc);
    return rc;
  }
  *pa = r.pa;
  *size = r.size;
  return TZ_RESULT_SUCCESS;
}

TZ_RESULT TA_Mem_QuerySecureMemInfo(uint32_t handle, uint64_t extra, uint64_t *pa, uint32_t *size) {
  return TA_Mem_QuerySecureMemInfo_Body(handle, extra, pa, size);
}

// The answer and a failure status share the one uint32_t. The memory service puts the result into
// its reply as it is, so either of them can reach the client there.
uint32_t TA_Mem_QueryIONHandle_Body(uint32_t handle, uint64_t extra) {
  if (handle == 0) {
    HERR(Mem, "Invalid memory handle.");
    return TZ_RESULT_ERROR_GENERIC;
  }
  htee_mem_req r;
  TZ_RESULT rc = mem_call(HTEE_MEM_QUERY_ION_HANDLE, &r, [&](htee_mem_req &q) {
    q.handle = handle;
    q.extra = extra;
  });
  if (rc != TZ_RESULT_SUCCESS) {
    HERR(Mem, "error returned by ioctl_mem: 0x%x.", rc);
    return rc;
  }
  // The kernel returns the ION handle in the record's chunk field; the handle field carried the
  // question.
  HLOG(Mem, "Return param: IONHandle=0x%x", r.chunk);
  return r.chunk;
}

uint32_t TA_Mem_QueryIONHandle(uint32_t handle, uint64_t extra) { return TA_Mem_QueryIONHandle_Body(handle, extra); }

// --- chunk memory -----------------------------------------------------------------------------

uint64_t HTEE_AppendMultiChunkmem(uint32_t *chm_handle, const shm_reg_desc *desc, uint32_t command) {
  // Only the ION command selects the ION operation; any other value, the plain append command
  // included, takes the ordinary one.
  const uint32_t op =
      command == TZCMD_MEM_APPEND_MULTI_CHUNKMEM_ION ? HTEE_MEM_APPEND_MULTICHUNK_ION : HTEE_MEM_APPEND_MULTICHUNK;
  // An appended region is named by the record's chunk field, whereas shared memory is named by its
  // handle field, hence the member pointer.
  return page_list_call(op, desc, &htee_mem_req::chunk, chm_handle);
}

// Allocates inside the region chm_handle, which goes in as chunk, while the new memory's own
// handle comes back in the handle field. Size 0 is not checked here: the two wrappers below do
// that before they choose zero_fill.
uint64_t TA_Mem_AllocMultiChunkmem_Body(uint32_t chm_handle, uint32_t *handle, uint32_t alignment, uint32_t size,
                                        bool zero_fill, uint64_t extra) {
  htee_mem_req r;
  TZ_RESULT rc = mem_call(zero_fill ? HTEE_MEM_SECUREMULTICHUNKMEM_ZALLOC : HTEE_MEM_SECUREMULTICHUNKMEM_ALLOC, &r,
                          [&](htee_mem_req &q) {
                            q.chunk = chm_handle;
                            q.align = alignment;
                            q.size = size;
                            q.extra = extra;
                          });
  if (rc != TZ_RESULT_SUCCESS) {
    // The handle logged here is 0 unless the kernel wrote one despite failing, because the record
    // was cleared before the call.
    HERR(Mem, "error returned by ioctl_mem: ret=0x%x. mem_handle=0x%x", rc, r.handle);
    return rc;
  }
  *handle = r.handle;
  return r.addr;
}

uint64_t TA_Mem_AllocMultiChunkmem(uint32_t chm_handle, uint32_t *handle, uint32_t alignment, uint32_t size,
                                   uint64_t extra) {
  if (size == 0) {
    HERR(Mem, "Invalid size value: %d.", int(size));
    return 0;
  }
  return TA_Mem_AllocMultiChunkmem_Body(chm_handle, handle, alignment, size, false, extra);
}

uint64_t TA_Mem_ZallocMultiChunkmem(uint32_t chm_handle, uint32_t *handle, uint32_t alignment, uint32_t size,
                                    uint64_t extra) {
  if (size == 0) {
    HERR(Mem, "Invalid size value: %d.", int(size));
    return 0;
  }
  return TA_Mem_AllocMultiChunkmem_Body(chm_handle, handle, alignment, size, true, extra);
}

// Takes the region's handle, not that of memory allocated inside it. The command only selects
// between the two release operations, which is why the session callback can pass 0 and get the
// ordinary one.
TZ_RESULT TA_Mem_ReleaseChunkmem(uint32_t chm_handle, uint32_t command) {
  if (chm_handle == 0) {
    HERR(Mem, "Invalid memory handle.");
    return TZ_RESULT_ERROR_GENERIC;
  }
  const uint32_t op =
      command == TZCMD_MEM_RELEASE_CHUNKMEM_ION ? HTEE_MEM_RELEASE_CHUNKMEM_ION : HTEE_MEM_RELEASE_CHUNKMEM;
  htee_mem_req r;
  TZ_RESULT rc = mem_call(op, &r, [&](htee_mem_req &q) { q.chunk = chm_handle; });
  if (rc != TZ_RESULT_SUCCESS) HERR(Mem, "error returned by ioctl_mem: 0x%x.", rc);
  return rc;
}

// Sends a physical range and its region number. Nothing is read back from the record, so the
// status is the whole result.
TZ_RESULT TA_Mem_ConfigChunkMemInfo(uint64_t pa, uint32_t size, uint32_t region_id) {
  htee_mem_req r;
  TZ_RESULT rc = mem_call(HTEE_MEM_CONFIG_CHUNKMEM_INFO, &r, [&](htee_mem_req &q) {
    q.pa = pa;
    q.size = size;
    q.rid = region_id;
  });
  if (rc != TZ_RESULT_SUCCESS) HERR(Mem, "%s: ioctl failed=0x%x", "TA_Mem_ConfigChunkMemInfo", rc);
  return rc;
}

// --- shared memory ----------------------------------------------------------------------------

uint64_t HTEE_RegisterSharedmem(uint32_t *shm_handle, const shm_reg_desc *desc) {
  // The kernel's answer is taken from the handle field, and that is the value
  // HTEE_UnregisterSharedmem later expects.
  return page_list_call(HTEE_MEM_SHAREDMEM_REG, desc, &htee_mem_req::handle, shm_handle);
}

// A failed call's status is logged and passed on unchanged; handle 0 never gets as far as the
// kernel.
TZ_RESULT HTEE_UnregisterSharedmem(uint32_t shm_handle) {
  if (shm_handle == 0) {
    HERR(Mem, "Invalid memory handle.");
    return TZ_RESULT_ERROR_GENERIC;
  }
  htee_mem_req r;
  TZ_RESULT rc = mem_call(HTEE_MEM_SHAREDMEM_UNREG, &r, [&](htee_mem_req &q) { q.handle = shm_handle; });
  if (rc != TZ_RESULT_SUCCESS) HERR(Mem, "error returned by ioctl_mem: 0x%x.", rc);
  return rc;
}

// --- copies -----------------------------------------------------------------------------------

TZ_RESULT TA_Mem_CopyChmShm(uint32_t shm_handle, uint32_t mem_handle, uint32_t size, uint64_t extra,
                            uint32_t command) {
  htee_mem_req r;
  // The cleared record is the whole question, so `fill` has nothing to set. A failed query counts
  // as a refusal, just like a non-zero answer.
  TZ_RESULT rc = mem_call(HTEE_MEM_QUERY_COPY_PERMISSION, &r, [](htee_mem_req &) {}, "platform");
  // The copy runs only when the kernel has answered, and answered that
  // copying is allowed (field 56 left at 0).
  if (rc != TZ_RESULT_SUCCESS || r.tag != 0) {
    HWARN(Mem, "NOTICE: copy is forbid!");
    return TZ_RESULT_ERROR_NOT_SUPPORTED;
  }
  HERR(Mem, "WARNING: copy is allowed!");
  return TA_Mem_CopyChmShm_Body(shm_handle, mem_handle, size, extra, command);
}

// Does the copy without asking for permission, so callers should come through TA_Mem_CopyChmShm.
// Both buffers are looked up and measured before a byte moves, and a failure up to that point
// leaves both unchanged.
TZ_RESULT TA_Mem_CopyChmShm_Body(uint32_t shm_handle, uint32_t mem_handle, uint32_t size, uint64_t extra,
                                 uint32_t command) {
  // (1)
  htee_mem_info chm{};
  TZ_RESULT rc = TA_Mem_QueryChunkmem(mem_handle, &chm, extra);
  if (rc != TZ_RESULT_SUCCESS) {
    HERR(Mem, "TA_Mem_QueryChunkmem Fail. ret=0x%x", rc);
    return TZ_RESULT_ERROR_GENERIC;
  }
  // A query can succeed and still give no address; copying would then go through a null pointer.
  if (chm.buffer == 0) return TZ_RESULT_ERROR_GENERIC;
  // (2)
  htee_shm_info shm{};
  rc = TA_Mem_QuerySharedmem(shm_handle, &shm);
  if (rc != TZ_RESULT_SUCCESS) {
    HERR(Mem, "TA_Mem_QuerySharedmem error.[ret=%d], return", int(rc));
    return TZ_RESULT_ERROR_GENERIC;
  }
  if (shm.buffer == 0) return TZ_RESULT_ERROR_GENERIC;
  // (4) No copy past either buffer.
  if (size > chm.size || size > shm.size) {
    // The smaller buffer sets the limit: 0x3000 bytes between chunk memory of 0x4000 and shared
    // memory of 0x2000 is refused whole, not cut down to 0x2000.
    HERR(Mem, "copy of 0x%x bytes refused: chunk memory 0x%x, shared memory 0x%x bytes", size, chm.size, shm.size);
    return TZ_RESULT_ERROR_BAD_PARAMETERS;
  }
  // (3)
  auto *c = reinterpret_cast<uint8_t *>(uintptr_t(chm.buffer));
  auto *s = reinterpret_cast<uint8_t *>(uintptr_t(shm.buffer));
  if (command == TZCMD_MEM_CopyChmtoShm) {
    memcpy(s, c, size);
    // The destination is the range just written. Cleaning pushes the new bytes out of the data
    // cache to memory, where a reader that does not go through this cache can find them.
    HTEE_CleanInvalDcacheRange(shm.buffer, size);
  } else if (command == TZCMD_MEM_CopyShmtoChm) {
    memcpy(c, s, size);
    HTEE_CleanInvalDcacheRange(chm.buffer, size);
  }
  return TZ_RESULT_SUCCESS;
}
