// The memory service "com.halvorn.velquin.srv.mem": registration of
// normal-world memory, secure-memory allocation and references, chunk regions
// and the memory inside them, queries, copies, version and diagnostics.
//
// Every handle made or referenced for a client is registered as a resource
// of the message's session with the callback that releases it; the session's
// close runs each callback once. Commands that register, unregister or hold a
// registration slot on a session are refused (0xFFFF0011) to any peer but
// the one the broker made the session for. The handler's result never
// reaches the client (the service loop drops it): each outcome is also in a
// value of the reply.
#include <cstring>

#include "htee_log.h"
#include "mem_ext.h"
#include "sysmem.h"

namespace sysmem {

// --- release callbacks --------------------------------------------------------------------
// The session API calls a callback with the registered argument alone.

TZ_RESULT release_secure_mem(uint64_t handle) { return TZ_RESULT(TA_Mem_UnreferenceMem(uint32_t(handle))); }
// Callbacks receive a 64-bit argument, but the handles registered here are 32 bits wide, so
// narrowing loses nothing.
TZ_RESULT release_shared_mem(uint64_t handle) { return HTEE_UnregisterSharedmem(uint32_t(handle)); }
// Operation 15 for every region, the ION form's too.
TZ_RESULT release_chunk_region(uint64_t handle) { return TA_Mem_ReleaseChunkmem(uint32_t(handle), 0); }
// Drops one reference, with the same extra value of 0 that unref_chunk passes. Registration and
// unregistration must both name this function for the session to match the resource.
TZ_RESULT release_chunk_mem(uint64_t handle) {
  return TZ_RESULT(TA_Mem_UnreferenceMultiChunkmem(uint32_t(handle), 0));
}

namespace {

// The name the configuration log lines carry.
constexpr const char *Handler = "HTEE_mem_service_handler";

// The gate in front of each command that changes what a session holds. It compares the peer of the
// message being handled with the one recorded when the session was made, so it has meaning only
// while that message is being served. Session 0 and sessions absent from the owner table are
// refused too.
bool owns(uint32_t session) {
  if (owned_by(session, *vq_current_peer())) return true;
  HERR(Tag, "session 0x%x was not opened by this client: refused", session);
  return false;
}

// A reference whose outcome is known: a reference that failed must not leave
// a release behind, which could one day drop a reference the session never
// took.
TZ_RESULT take_reference(uint32_t op, uint32_t handle) {
  if (handle == 0) {
    HERR("HTEE MEM API", "Invalid memory handle.");
    return TZ_RESULT_ERROR_GENERIC;
  }
  // The kernel's status goes back as it is, and ref_secure and ref_chunk register a release only
  // when it says success.
  htee_mem_req r{};
  r.handle = handle;
  return ioctl_mem("mem", op, &r);
}

// --- secure memory: 2, 14, 17, 19 (allocate), 3 (reference), 4 (unreference) ---------------

uint32_t alloc_secure(uint32_t session, uint32_t command, vq_param p[4]) {
  // The tag takes up p[2] as a memory parameter, so the tagged commands answer in p[3].value.a and
  // the untagged ones in p[2].value.a. Binding `out` once lets the paths below share their error
  // handling.
  const bool tagged = command == TZCMD_MEM_SECUREMEM_ALLOC_WITH_TAG || command == TZCMD_MEM_SECUREMEM_ZALLOC_WITH_TAG;
  uint32_t &out = tagged ? p[3].value.a : p[2].value.a;
  if (!owns(session)) {
    out = SYSMEM_NO_HANDLE;
    return TZ_RESULT_ERROR_INVALID_HANDLE;
  }
  const uint32_t align = p[0].value.a, size = p[1].value.a;
  // Must start at 0: the allocation wrappers write the handle only on success, and the test below
  // relies on that rather than on rc.
  uint32_t h = 0;
  uint64_t rc = 0;
  if (tagged) {
    out = 0;
    // The tag: the parameter's bytes up to its first NUL, at most 63.
    char tag[fwk::Max_tag] = {};
    // One byte stays free for the terminator, which the zeroed array supplies. A parameter of 100
    // bytes gives 63 copied and tag[63] still 0; one of 10 bytes gives 10 copied and zeros after
    // them.
    const uint32_t n = p[2].mem.size < sizeof tag - 1 ? p[2].mem.size : uint32_t(sizeof tag - 1);
    if (n && p[2].mem.buffer) memcpy(tag, p[2].mem.buffer, n);
    rc = command == TZCMD_MEM_SECUREMEM_ALLOC_WITH_TAG ? TA_Mem_AllocMemWithTag(&h, align, size, tag)
                                                       : TA_Mem_ZallocMemWithTag(&h, align, size, tag);
  } else {
    rc = command == TZCMD_MEM_SECUREMEM_ALLOC ? TA_Mem_AllocMem(&h, align, size) : TA_Mem_ZallocMem(&h, align, size);
  }
  // Handle 0 is never valid: no handle was written.
  if (h == 0) {
    // A size of 0 with the plain zero-filling command ends up here as well: the wrapper returns 0
    // without touching h. The handler's result is 0 even so, and the client learns of the failure
    // from SYSMEM_NO_HANDLE.
    HERR(Tag, "FATAL: cannot alloc secure memory. rc = %d", int(rc));
    out = SYSMEM_NO_HANDLE;
    return 0;
  }
  // From here on the session owns the reference, and closing it frees the memory if the client
  // never does.
  if (HTEE_RegisterSessionResource(session, release_secure_mem, h) != TZ_RESULT_SUCCESS) {
    // Nothing could free it later: it goes now, and the client holds no handle.
    TA_Mem_UnreferenceMem(h);
    out = SYSMEM_NO_HANDLE;
    return TZ_RESULT_ERROR_GENERIC;
  }
  out = h;
  return 0;
}

// Adds a reference to existing memory on behalf of the session. The reference is taken first and
// registered second; should registering fail, it is dropped again, so the count ends where it
// began. The status goes back beside the handle, in p[0].value.b.
uint32_t ref_secure(uint32_t session, vq_param p[4]) {
  const uint32_t h = p[0].value.a;
  TZ_RESULT rc = TZ_RESULT_ERROR_INVALID_HANDLE;
  if (owns(session)) {
    rc = take_reference(HTEE_MEM_SECUREMEM_REF, h);
    if (rc == TZ_RESULT_SUCCESS && HTEE_RegisterSessionResource(session, release_secure_mem, h) != 0) {
      TA_Mem_UnreferenceMem(h);
      rc = TZ_RESULT_ERROR_GENERIC;
    }
  }
  p[0].value.b = rc;
  return rc;
}

uint32_t unref_secure(uint32_t session, vq_param p[4]) {
  // Set before any check, so a refused or failed call does not hand the client's own value back as
  // a count.
  p[1].value.a = 0;
  if (!owns(session)) return TZ_RESULT_ERROR_INVALID_HANDLE;
  const uint32_t h = p[0].value.a;
  // Unregistering comes first for two reasons: it fails for a reference this session does not
  // hold, and it keeps the session's close from dropping the same reference a second time.
  if (HTEE_UnregisterSessionResource(session, release_secure_mem, h) != TZ_RESULT_SUCCESS)
    return TZ_RESULT_ERROR_GENERIC;
  const int left = TA_Mem_UnreferenceMem(h);
  // A negative result is a failure and is not passed to the client as a count.
  if (left < 0) return TZ_RESULT_ERROR_GENERIC;
  p[1].value.a = uint32_t(left);
  return 0;
}

// --- shared memory: 1 (unregister) ---------------------------------------------------------

uint32_t unreg_shared(uint32_t session, vq_param p[4]) {
  const uint32_t h = p[0].value.a;
  TZ_RESULT rc = TZ_RESULT_ERROR_INVALID_HANDLE;
  if (owns(session)) {
    // The kernel is asked to unregister the memory only once the session has given up its
    // callback; otherwise the close would try to unregister the same handle again.
    rc = HTEE_UnregisterSessionResource(session, release_shared_mem, h) == TZ_RESULT_SUCCESS
             ? HTEE_UnregisterSharedmem(h)
             : TZ_RESULT_ERROR_GENERIC;
    // Kernel failures are folded into the generic error, so the ownership refusal keeps a code of
    // its own in p[0].value.b.
    if (rc != TZ_RESULT_SUCCESS) rc = TZ_RESULT_ERROR_GENERIC;
  }
  p[0].value.b = rc;
  return rc;
}

// --- chunk regions: 24, 32 (release) -------------------------------------------------------

uint32_t release_region(uint32_t session, uint32_t command, vq_param p[4]) {
  const uint32_t h = p[0].value.a;
  TZ_RESULT rc = TZ_RESULT_ERROR_INVALID_HANDLE;
  if (owns(session)) {
    // Stays the answer unless both steps below succeed. The && keeps their order: the region is
    // not released if the session did not hold it. The command is passed on so that the ION form
    // gets its own release operation, unlike at session close.
    rc = TZ_RESULT_ERROR_GENERIC;
    if (HTEE_UnregisterSessionResource(session, release_chunk_region, h) == TZ_RESULT_SUCCESS &&
        TA_Mem_ReleaseChunkmem(h, command) == TZ_RESULT_SUCCESS) {
      HLOG(Tag, "--- done");
      rc = 0;
    }
  }
  p[0].value.b = rc;
  return rc;
}

// --- chunk memory: 25, 26 (allocate), 27 (reference), 28 (unreference) ----------------------

uint32_t alloc_chunk(uint32_t session, uint32_t command, vq_param p[4]) {
  // A refusal answers with handle 0 here, not with SYSMEM_NO_HANDLE as the secure-memory
  // allocation does.
  if (!owns(session)) {
    p[2].value.a = 0;
    return TZ_RESULT_ERROR_INVALID_HANDLE;
  }
  // p[1] carries two things: the size in a and the handle of the region to allocate from in b.
  const uint32_t align = p[0].value.a, size = p[1].value.a, region = p[1].value.b;
  uint32_t h = 0;
  const uint64_t rc = command == TZCMD_MEM_SECUREMULTICHUNKMEM_ALLOC
                          ? TA_Mem_AllocMultiChunkmem(region, &h, align, size, 0)
                          : TA_Mem_ZallocMultiChunkmem(region, &h, align, size, 0);
  // Both tests are needed. A failed call shows in the low 32 bits of rc, but size 0 is refused by
  // the wrapper with rc 0, and only the untouched h gives that away.
  if (uint32_t(rc) != 0 || h == 0) {
    HERR(Tag, "FATAL: cannot alloc secure chunk memory. rc = 0x%x, mem_handle=0x%x", uint32_t(rc), h);
    p[2].value.a = 0;
    return 0;
  }
  // Without a registered release nothing would free the memory at session close, so a failure here
  // undoes the allocation and the client gets handle 0.
  if (HTEE_RegisterSessionResource(session, release_chunk_mem, h) != TZ_RESULT_SUCCESS) {
    HERR(Tag, "[%d]HTEE_RegisterSessionResource Fail.", 717);
    TA_Mem_UnreferenceMultiChunkmem(h, 0);
    p[2].value.a = 0;
    return TZ_RESULT_ERROR_GENERIC;
  }
  p[2].value.a = h;
  return 0;
}

// The chunk-memory twin of ref_secure: same order, same undo, but with the multi-chunk operation
// and release_chunk_mem as the callback.
uint32_t ref_chunk(uint32_t session, vq_param p[4]) {
  const uint32_t h = p[0].value.a;
  TZ_RESULT rc = TZ_RESULT_ERROR_INVALID_HANDLE;
  if (owns(session)) {
    rc = take_reference(HTEE_MEM_SECUREMULTICHUNKMEM_REF, h);
    if (rc == TZ_RESULT_SUCCESS && HTEE_RegisterSessionResource(session, release_chunk_mem, h) != 0) {
      HERR(Tag, "[%d]HTEE_RegisterSessionResource Fail.", 743);
      TA_Mem_UnreferenceMultiChunkmem(h, 0);
      rc = TZ_RESULT_ERROR_GENERIC;
    }
  }
  p[0].value.b = rc;
  return rc;
}

uint32_t unref_chunk(uint32_t session, vq_param p[4]) {
  if (!owns(session)) return TZ_RESULT_ERROR_INVALID_HANDLE;
  const uint32_t h = p[0].value.a;
  // Only a reference this session holds is dropped: unregistered first.
  if (HTEE_UnregisterSessionResource(session, release_chunk_mem, h) != TZ_RESULT_SUCCESS) {
    HERR(Tag, "[%d]HTEE_UnregisterSessionResource Fail.", 773);
    return TZ_RESULT_ERROR_GENERIC;
  }
  // The session no longer holds the callback at this point, so this call is the one that drops the
  // reference.
  const int left = TA_Mem_UnreferenceMultiChunkmem(h, 0);
  if (left < 0) return TZ_RESULT_ERROR_GENERIC;
  p[1].value.a = uint32_t(left);
  return 0;
}

// --- registration rounds: 0, 23, 31 --------------------------------------------------------

uint32_t register_round(uint32_t session, uint32_t command, vq_param p[4]) {
  // Ownership is settled before do_register_shm runs, so a stranger's round never reaches the
  // session's registration state. On success the reply is left exactly as that function set it.
  uint32_t rc = owns(session) ? do_register_shm(session, command, p) : TZ_RESULT_ERROR_INVALID_HANDLE;
  if (rc == 0) return 0;
  // Any failure clears the handle slot, so the client cannot take a leftover value for a handle.
  p[3].value.a = 0;
  if (command == TZCMD_MEM_APPEND_MULTI_CHUNKMEM) HERR(Tag, "FATAL: append chunk memory. rc = 0x%x", rc);
  if (command == TZCMD_MEM_APPEND_MULTI_CHUNKMEM_ION) HERR(Tag, "FATAL: append chunk memory. rc = %d", int(rc));
  return rc;
}

// --- queries, version, configuration, copies ---------------------------------------------

uint32_t version(vq_param p[4]) {
  char v[fwk::Version_max] = {};
  HTEE_GetVersion(v);
  // The search stops one byte short of the array's end, so n never exceeds sizeof v. The text
  // "1.2" gives n = 4, its NUL included; a client buffer of 2 bytes then receives "1." with no
  // terminator.
  const size_t n = strnlen(v, sizeof v - 1) + 1;  // up to and with its NUL
  memcpy(p[0].mem.buffer, v, n < p[0].mem.size ? n : p[0].mem.size);
  HLOG(Tag, "HTEE version = %s", v);
  // The dumps are a side effect of asking for the version. Their outcome does not change the
  // reply.
  HTEE_DumpAllThreads();
  HTEE_DumpRAMUsage();
  HTEE_DumpKernelHeap();
  return 0;
}

uint32_t secure_info(vq_param p[4]) {
  uint64_t pa = 0;
  uint32_t size = 0;
  TZ_RESULT rc = TA_Mem_QuerySecureMemInfo(p[0].value.a, 0, &pa, &size);
  if (rc != TZ_RESULT_SUCCESS) return rc;
  // The shift lets addresses below 2^38 fit the 32-bit reply: 0x140000000 goes out as 0x5000000,
  // and the client multiplies by 64 to get it back. The low six bits are lost, so the result is
  // exact only for addresses aligned to 64 bytes.
  if (pa != 0) p[1].value.a = uint32_t(pa >> 6);  // in 64-byte units
  return 0;
}

uint32_t config_chunk(vq_param p[4]) {
  // The high half comes in a, the low half in b: a = 1 and b = 0x40000000 make 0x140000000. The
  // cast has to come before the shift, since shifting a 32-bit value by 32 is undefined.
  const uint64_t pa = uint64_t(p[0].value.a) << 32 | p[0].value.b;
  const uint32_t rc = TA_Mem_ConfigChunkMemInfo(pa, p[1].value.a, p[1].value.b);
  // The status travels in the reply; the handler's own result is 0 whether or not the kernel
  // accepted the range.
  p[2].value.a = rc;
  if (rc != 0) HERR(Tag, "%s TZCMD_MEM_CONFIG_CHUNKMEM_INFO_ION: failed=0x%x", Handler, rc);
  return 0;
}

// Only logs the numbers it was given: no memory is touched and no reply value is written.
uint32_t camera_test(vq_param p[4]) {
  HLOG(Tag, "[%s][%d] calling HA:size=0x%x, width=%d, height=%d, stride=0x%x, format=%d",
       "TEST_SecureCamera_CA_to_memsrv", __LINE__, p[1].value.a, int(p[2].value.a), int(p[0].value.b), p[1].value.b,
       int(p[0].value.a));
  return 0;
}

// The paramTypes each command takes; 0 for an unknown command.
uint32_t types_of(uint32_t command) {
  // A new command needs a case here and another in the handler's switch. With this one alone it
  // would pass the type check, do nothing and return 0. The value 0 can mean unknown only as long
  // as no real type word is 0.
  switch (command) {
    case TZCMD_MEM_SHAREDMEM_REG:
    case TZCMD_MEM_APPEND_MULTI_CHUNKMEM:
    case TZCMD_MEM_APPEND_MULTI_CHUNKMEM_ION:
      return SYSMEM_TYPES_ROUND;
    case TZCMD_MEM_SHAREDMEM_UNREG:
    case TZCMD_MEM_SECUREMEM_REF:
    case TZCMD_MEM_RELEASE_CHUNKMEM:
    case TZCMD_MEM_SECUREMULTICHUNKMEM_REF:
    case TZCMD_MEM_RELEASE_CHUNKMEM_ION:
      return SYSMEM_TYPES_ONE_VALUE;
    case TZCMD_MEM_SECUREMEM_ALLOC:
    case TZCMD_MEM_SECUREMEM_ZALLOC:
    case TZCMD_MEM_SECUREMULTICHUNKMEM_ALLOC:
    case TZCMD_MEM_SECUREMULTICHUNKMEM_ZALLOC:
    case TZCMD_MEM_CONFIG_CHUNKMEM_INFO_ION:
      return SYSMEM_TYPES_ALLOC;
    case TZCMD_MEM_SECUREMEM_UNREF:
    case TZCMD_MEM_SECUREMULTICHUNKMEM_UNREF:
    case TZCMD_MEM_Query_IONHandle:
    case TZCMD_MEM_Query_SECUREMEM_INFO:
      return SYSMEM_TYPES_UNREF;
    case TZCMD_MEM_SECUREMEM_ALLOC_WITH_TAG:
    case TZCMD_MEM_SECUREMEM_ZALLOC_WITH_TAG:
      return SYSMEM_TYPES_TAGGED;
    case TZCMD_MEM_GET_VERSION:
      return SYSMEM_TYPES_VERSION;
    case TZCMD_MEM_CopyShmtoChm:
    case TZCMD_MEM_CopyChmtoShm:
      return SYSMEM_TYPES_COPY;
    default:
      return 0;
  }
}

}  // namespace

}  // namespace sysmem

using namespace sysmem;

// Runs once per message: finds the type word the command requires, compares it, then hands the
// parameters to one function. Session ownership is not checked here but in the functions that
// change what a session holds, so queries and copies run without it.
int HTEE_mem_service_handler(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param p[4]) {
  HLOG(Tag, "HTEE MEM SERVICE server: session=0x%x, command=0x%x, paramTypes=0x%x", session, command, paramTypes);
  if (command == TZCMD_TEST_SCAMERA_CA_to_HA) return int(camera_test(p));
  const uint32_t want = types_of(command);
  if (want == 0) {
    HWARN(Tag, "WARN: unknown mem cmd: 0x%x", command);
    return int(TZ_RESULT_ERROR_GENERIC);
  }
  // These commands write their first line before the check.
  if (command == TZCMD_MEM_CONFIG_CHUNKMEM_INFO_ION)
    HLOG(Tag, "%s config meminfo pa=0x%llx, size=0x%x, rid=0x%x", Handler,
         (unsigned long long)(uint64_t(p[0].value.a) << 32 | p[0].value.b), p[1].value.a, p[1].value.b);
  // The match must be exact, because the functions below read each parameter as a value or as a
  // memory buffer without looking at its type again.
  if (paramTypes != want) {
    if (command == TZCMD_MEM_APPEND_MULTI_CHUNKMEM || command == TZCMD_MEM_APPEND_MULTI_CHUNKMEM_ION)
      HERR(Tag, "FATAL: append chunk memory. rc = 0x%x", TZ_RESULT_ERROR_BAD_FORMAT);
    HERR(Tag, "ERROR: error param types: 0x%x", paramTypes);
    return int(TZ_RESULT_ERROR_BAD_FORMAT);
  }
  uint32_t rc = 0;
  // No default is needed: types_of has already turned unknown commands away.
  switch (command) {
    case TZCMD_MEM_SHAREDMEM_REG:
    case TZCMD_MEM_APPEND_MULTI_CHUNKMEM:
    case TZCMD_MEM_APPEND_MULTI_CHUNKMEM_ION:
      rc = register_round(session, command, p);
      break;
    case TZCMD_MEM_SHAREDMEM_UNREG:
      rc = unreg_shared(session, p);
      break;
    case TZCMD_MEM_SECUREMEM_ALLOC:
    case TZCMD_MEM_SECUREMEM_ZALLOC:
    case TZCMD_MEM_SECUREMEM_ALLOC_WITH_TAG:
    case TZCMD_MEM_SECUREMEM_ZALLOC_WITH_TAG:
      rc = alloc_secure(session, command, p);
      break;
    case TZCMD_MEM_SECUREMEM_REF:
      rc = ref_secure(session, p);
      break;
    case TZCMD_MEM_SECUREMEM_UNREF:
      rc = unref_secure(session, p);
      break;
    case TZCMD_MEM_RELEASE_CHUNKMEM:
    case TZCMD_MEM_RELEASE_CHUNKMEM_ION:
      rc = release_region(session, command, p);
      break;
    case TZCMD_MEM_SECUREMULTICHUNKMEM_ALLOC:
    case TZCMD_MEM_SECUREMULTICHUNKMEM_ZALLOC:
      rc = alloc_chunk(session, command, p);
      break;
    case TZCMD_MEM_SECUREMULTICHUNKMEM_REF:
      rc = ref_chunk(session, p);
      break;
    case TZCMD_MEM_SECUREMULTICHUNKMEM_UNREF:
      rc = unref_chunk(session, p);
      break;
    case TZCMD_MEM_Query_IONHandle:
      // The wrapper's result is the reply, and rc stays 0 even when the query fails.
      p[1].value.a = TA_Mem_QueryIONHandle(p[0].value.a, 0);
      break;
    case TZCMD_MEM_GET_VERSION:
      rc = version(p);
      break;
    case TZCMD_MEM_CONFIG_CHUNKMEM_INFO_ION:
      rc = config_chunk(p);
      break;
    case TZCMD_MEM_Query_SECUREMEM_INFO:
      rc = secure_info(p);
      break;
    case TZCMD_MEM_CopyShmtoChm:
    case TZCMD_MEM_CopyChmtoShm:
      // The handles sit in reverse order in the message: p[0].value.b is the shared memory,
      // p[0].value.a the chunk memory. The copy's status, a refusal included, goes back in
      // p[3].value.a while rc stays 0.
      p[3].value.a = TA_Mem_CopyChmShm(p[0].value.b, p[0].value.a, p[1].value.a, 0, command);
      break;
  }
  return int(rc);
}

// The service table in main.cc installs this for the memory port only. It releases nothing,
// because resources are registered with sessions rather than channels and go when the session
// closes.
int mem_disconnect(int channel, const vq_service_def *def) {
  HLOG(Tag, "[%s] <%s> service disconnected (channel = %d)", "mem_disconnect", def->name, channel);
  return 0;
}
