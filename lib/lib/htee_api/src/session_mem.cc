// Sessions, secure/chunk/shared memory and the sync objects (family 8 and 9).
#include <cstdlib>
#include <cstring>

#include "htee_api.h"
#include "htee_log.h"

namespace {
// One log tag for each ioctl wrapper below: Api for ioctl_test, Sync_tag for ioctl_sync and Mem
// for ioctl_mem.
constexpr const char *Api = "HTEE API";
constexpr const char *Sync_tag = "htee_sync";
constexpr const char *Mem = "HTEE MEM API";
}  // namespace

// --- common call functions -----------------------------------------------------------------

TZ_RESULT ioctl_test(const char *label, uint32_t op, void *record) {
  // The kernel's own code appears only in the log; callers get the generic error whatever rc was.
  int rc = fwk::ioctl(fwk::Family::Api, op, record);
  if (rc != 0) {
    HERR(Api, "ioctl %s failed. rc = %d", label, rc);
    return TZ_RESULT_ERROR_GENERIC;
  }
  return TZ_RESULT_SUCCESS;
}

// The result is the reverse of the other two wrappers: 1 means success and 0 means failure.
// sync_call turns it into a bool, so the functions above it need not know.
uint32_t ioctl_sync(const char *label, uint32_t op, void *record) {
  // Sync requests go to the same family as the session requests, so their op numbers share one
  // space.
  int rc = fwk::ioctl(fwk::Family::Api, op, record);
  if (rc != 0) {
    HERR(Sync_tag, "ioctl %s failed. rc = %d", label, rc);
    return 0;
  }
  return 1;
}

TZ_RESULT ioctl_mem(const char *label, uint32_t op, void *record) {
  int rc = fwk::ioctl(fwk::Family::Mem, op, record);
  if (rc != 0) {
    HERR(Mem, "ioctl %s failed. rc = 0x%x", label, unsigned(rc));
    return TZ_RESULT_ERROR_GENERIC;
  }
  return TZ_RESULT_SUCCESS;
}

// --- sessions ------------------------------------------------------------------------------

namespace {
// True means the handle was refused and the caller must return at once, so a zero session never
// reaches the kernel from the functions that use this check.
bool refuse_zero(uint32_t session) {
  if (session != 0) return false;
  HERR(Api, "Invalid handle 0x%x.", session);
  return true;
}
}  // namespace

TZ_RESULT HTEE_CreateSession(const char *name, uint32_t *session) {
  // Zeroing matters because the copy below leaves the terminator out: a 5-character name is
  // followed by 27 NULs in the 32-byte field.
  htee_session_req r{};
  // At most 32 characters, no terminator when the name fills the field.
  memcpy(r.name, name, strnlen(name, sizeof r.name));
  if (ioctl_test("SESSION_CREATE", SESSION_CREATE, &r) != 0) return TZ_RESULT_ERROR_GENERIC;
  *session = r.session;
  return TZ_RESULT_SUCCESS;
}

// Fetches up to count callbacks in one request and runs them here, in the calling thread. The
// buffer starts with the session at offset 0 and the count at offset 4; the entries follow from
// Session_cbs_head. The count is the capacity on the way in and is read back as the number
// delivered.
TZ_RESULT HTEE_RunSessionCallbacks(uint32_t session, uint32_t count) {
  if (refuse_zero(session)) return TZ_RESULT_ERROR_INVALID_HANDLE;
  size_t bytes = Session_cbs_head + size_t(count) * sizeof(htee_session_cb) + 16;
  auto *buf = static_cast<uint8_t *>(calloc(1, bytes));
  if (!buf) return TZ_RESULT_ERROR_OUT_OF_MEMORY;
  memcpy(buf, &session, 4);
  memcpy(buf + 4, &count, 4);
  TZ_RESULT rc = ioctl_test("SESSION_GET_CBS", SESSION_GET_CBS, buf);
  if (rc == TZ_RESULT_SUCCESS) {
    uint32_t n;
    memcpy(&n, buf + 4, 4);
    // The buffer was sized for count entries, so a larger number coming back must not drive the
    // loop: with room for 4 and a reply of 6, only 4 are read.
    if (n > count) n = count;
    for (uint32_t i = 0; i < n; ++i) {
      htee_session_cb e;
      // Copied out instead of used in place, so the entry's offset in the byte buffer need not
      // suit the struct's alignment.
      memcpy(&e, buf + Session_cbs_head + size_t(i) * sizeof e, sizeof e);
      // Entries without a function are skipped; the rest run in the order in which they lie in the
      // buffer.
      if (e.callback) reinterpret_cast<htee_session_callback>(uintptr_t(e.callback))(e.arg);
    }
  }
  // Reached on success and failure alike. It comes after the loop because the entries are still
  // read from the buffer between callbacks.
  free(buf);
  return rc;
}

// Closing takes up to three requests: ask how many callbacks are registered, fetch and run them,
// then close. The callbacks run before SESSION_CLOSE, so the session is still open while they
// release their resources.
TZ_RESULT HTEE_CloseSession(uint32_t session) {
  // (1)
  if (refuse_zero(session)) return TZ_RESULT_ERROR_INVALID_HANDLE;
  // (2)
  htee_session_req r{};
  r.session = session;
  if (ioctl_test("SESSION_GET_CB_NUM", SESSION_GET_CB_NUM, &r) != 0) return TZ_RESULT_ERROR_GENERIC;
  // (3) Callbacks that cannot be fetched cannot be run: the session stays
  // open so that its resources can still be released.
  if (r.count > 0 && HTEE_RunSessionCallbacks(session, r.count) != TZ_RESULT_SUCCESS) {
    HERR(Api, "there are callbacks but failed to copy back");
    return TZ_RESULT_ERROR_GENERIC;
  }
  // (4)
  htee_session_req c{};
  // A fresh record, so nothing the kernel wrote into the count query travels on into the close
  // request.
  c.session = session;
  return ioctl_test("SESSION_CLOSE", SESSION_CLOSE, &c);
}

TZ_RESULT HTEE_SetSessionUserData(uint32_t session, uint64_t data) {
  if (refuse_zero(session)) return TZ_RESULT_ERROR_INVALID_HANDLE;
  // The log shows just the low 32 bits of data, while the request carries all 64: 0x123456789 is
  // logged as 0x23456789.
  HLOG(Api, "SESSION_SET_DATA: handle = 0x%x, data=0x%x", session, unsigned(data));
  htee_session_req r{};
  r.session = session;
  r.data = data;
  return ioctl_test("SESSION_PUT_OBJ", SESSION_PUT_OBJ, &r);
}

TZ_RESULT HTEE_GetSessionUserData(uint32_t session, uint64_t *data) {
  if (refuse_zero(session)) return TZ_RESULT_ERROR_INVALID_HANDLE;
  htee_session_req r{};
  r.session = session;
  // *data is written only after this succeeds; on an error the caller's variable is unchanged.
  if (ioctl_test("SESSION_GET_OBJ", SESSION_GET_OBJ, &r) != 0) return TZ_RESULT_ERROR_GENERIC;
  *data = r.data;
  return TZ_RESULT_SUCCESS;
}

// The function pointer goes to the kernel as an integer, and HTEE_RunSessionCallbacks turns such
// integers back into calls. The function and whatever arg refers to must therefore stay valid
// until the session is closed.
TZ_RESULT HTEE_RegisterSessionResource(uint32_t session, htee_session_callback callback, uint64_t arg) {
  if (refuse_zero(session)) return TZ_RESULT_ERROR_INVALID_HANDLE;
  htee_session_req r{};
  r.session = session;
  r.data = arg;
  r.callback = reinterpret_cast<uintptr_t>(callback);
  return ioctl_test("SESSION_REG_RSC", SESSION_REG_RSC, &r);
}

// --- memory ----------------------------------------------------------------------------------

uint64_t TA_Mem_AllocMem(uint32_t *mem_handle, uint32_t alignment, uint32_t size) {
  // A zero size is refused before the kernel is asked. The return value 0 stands for every
  // failure, and *mem_handle is set only when the request succeeded.
  if (size == 0) {
    HERR(Mem, "Invalid size value: %d.", int(size));
    return 0;
  }
  htee_mem_req r{};
  r.size = size;
  r.align = alignment;
  r.tag = 0;
  TZ_RESULT rc = ioctl_mem("mem", HTEE_MEM_SECUREMEM_ALLOC, &r);
  if (rc != 0) {
    HERR(Mem, "error returned by ioctl_mem: 0x%x.", rc);
    return 0;
  }
  *mem_handle = r.handle;
  return r.addr;
}

namespace {

// A reference (secure or chunk memory): the address, 0 for every failure.
uint64_t reference(uint32_t op, uint32_t mem_handle, uint64_t extra) {
  // Zero is never a usable handle here, so it is caught without a kernel call.
  if (mem_handle == 0) {
    HERR(Mem, "Invalid memory handle.");
    return 0;
  }
  htee_mem_req r{};
  r.handle = mem_handle;
  r.extra = extra;
  TZ_RESULT rc = ioctl_mem("mem", op, &r);
  if (rc != 0) {
    HERR(Mem, "returned by ioctl_mem: 0x%x.", rc);
    return 0;
  }
  // An address of 0 in a successful reply looks the same to the caller as a failed request.
  return r.addr;
}

// An unreference: the references left, -1 for a failed call.
int unreference(uint32_t op, uint32_t mem_handle, uint64_t extra) {
  // The two failures differ in value: a zero handle gives the generic error code cast to int, a
  // failed request gives -1.
  if (mem_handle == 0) {
    HERR(Mem, "ERROR: Invalid memory handle.");
    return int(TZ_RESULT_ERROR_GENERIC);
  }
  htee_mem_req r{};
  r.handle = mem_handle;
  r.extra = extra;
  TZ_RESULT rc = ioctl_mem("mem", op, &r);
  if (rc != 0) {
    HERR(Mem, "returned by ioctl_mem: 0x%x.", rc);
    return -1;
  }
  return int(r.refs);
}

}  // namespace

// Plain secure memory takes no extra argument, so 0 fills that field; the chunk-memory variants
// below pass the caller's value through.
uint64_t TA_Mem_ReferenceMem(uint32_t mem_handle) { return reference(HTEE_MEM_SECUREMEM_REF, mem_handle, 0); }

int TA_Mem_UnreferenceMem(uint32_t mem_handle) { return unreference(HTEE_MEM_SECUREMEM_UNREF, mem_handle, 0); }

TZ_RESULT TA_Mem_QueryMem(uint32_t mem_handle, htee_mem_info *out) {
  if (mem_handle == 0) {
    HERR(Mem, "Invalid memory handle.");
    return TZ_RESULT_ERROR_GENERIC;
  }
  htee_mem_req r{};
  r.handle = mem_handle;
  TZ_RESULT rc = ioctl_mem("mem", HTEE_MEM_SECUREMEM_QUERY, &r);
  if (rc != 0) {
    HERR(Mem, "error returned by ioctl_mem: 0x%x.", rc);
    return rc;
  }
  *out = {r.addr, r.size};
  // A request the kernel accepted still fails if it names no address. By this point *out already
  // holds the reply, so callers must go by the return code and not by whether out was filled.
  if (r.addr == 0) {
    HLOG(Mem, "%s: HTEE_MEM_SECUREMEM_QUERY fail. addr=0x%llx, size=0x%x", "TA_Mem_QueryMem",
         (unsigned long long)r.addr, r.size);
    return TZ_RESULT_ERROR_GENERIC;
  }
  return TZ_RESULT_SUCCESS;
}

// The op is a parameter, so the checks and the copying stay independent of which shared-memory
// query is sent. A zero handle gives the invalid-handle error here, where the secure and chunk
// queries give the generic one.
TZ_RESULT TA_Mem_QuerySharedmem_body(uint32_t shm_handle, htee_shm_info *out, uint32_t op) {
  if (shm_handle == 0) {
    HERR(Mem, "Invalid memory handle.");
    return TZ_RESULT_ERROR_INVALID_HANDLE;
  }
  htee_mem_req r{};
  r.handle = shm_handle;
  TZ_RESULT rc = ioctl_mem("mem", op, &r);
  if (rc != 0) {
    HERR(Mem, "error returned by ioctl_mem: 0x%x.", rc);
    return rc;
  }
  *out = {r.addr, r.size, r.pa};
  if (r.addr == 0) {
    HLOG(Mem, "%s: ioctl_mem fail. addr=0x%llx, size=0x%x", "TA_Mem_QuerySharedmem_body",
         (unsigned long long)r.addr, r.size);
    return TZ_RESULT_ERROR_GENERIC;
  }
  return TZ_RESULT_SUCCESS;
}

TZ_RESULT TA_Mem_QuerySharedmem(uint32_t shm_handle, htee_shm_info *out) {
  return TA_Mem_QuerySharedmem_body(shm_handle, out, HTEE_MEM_SHAREDMEM_QUERY);
}

// The address comes from the same helper as for secure memory; only the op and the extra value
// differ.
uint64_t TA_Mem_ReferenceChunkmem_Body(uint32_t mem_handle, uint64_t extra) {
  return reference(HTEE_MEM_SECUREMULTICHUNKMEM_REF, mem_handle, extra);
}

uint64_t TA_Mem_ReferenceChunkmem(uint32_t mem_handle, uint64_t extra) {
  return TA_Mem_ReferenceChunkmem_Body(mem_handle, extra);
}

int TA_Mem_UnreferenceMultiChunkmem(uint32_t mem_handle, uint64_t extra) {
  return unreference(HTEE_MEM_SECUREMULTICHUNKMEM_UNREF, mem_handle, extra);
}

// Same steps as TA_Mem_QueryMem, with the extra value added to the request and the reply logged.
// read_ecell depends on it, with extra 0, to find the cell-info buffer's address and size.
TZ_RESULT TA_Mem_QueryChunkmem_Body(uint32_t mem_handle, htee_mem_info *out, uint64_t extra) {
  if (mem_handle == 0) {
    HERR(Mem, "Invalid memory handle.");
    return TZ_RESULT_ERROR_GENERIC;
  }
  htee_mem_req r{};
  r.handle = mem_handle;
  r.extra = extra;
  TZ_RESULT rc = ioctl_mem("mem", HTEE_MEM_SECUREMULTICHUNKMEM_QUERY, &r);
  if (rc != 0) {
    HERR(Mem, "error returned by ioctl_mem: 0x%x.", rc);
    return rc;
  }
  HLOG(Mem, "Return param: addr=0x%llx, size=0x%x", (unsigned long long)r.addr, r.size);
  *out = {r.addr, r.size};
  // As in TA_Mem_QueryMem, a zero address is turned into an error after *out has been filled.
  if (r.addr == 0) {
    HLOG(Mem, "%s: HTEE_MEM_SECUREMULTICHUNKMEM_QUERY fail. addr=0x%llx, size=0x%x", "TA_Mem_QueryChunkmem_Body",
         (unsigned long long)r.addr, r.size);
    return TZ_RESULT_ERROR_GENERIC;
  }
  return TZ_RESULT_SUCCESS;
}

TZ_RESULT TA_Mem_QueryChunkmem(uint32_t mem_handle, htee_mem_info *out, uint64_t extra) {
  return TA_Mem_QueryChunkmem_Body(mem_handle, out, extra);
}

// Gives the physical address and size instead of a mapped address. Both outputs are written only
// on success, and a physical address of 0 is passed on without being treated as an error.
TZ_RESULT TA_Mem_QueryChm_VQ_PA_Body(uint32_t chm_handle, uint64_t extra, uint64_t *pa, uint32_t *size) {
  if (chm_handle == 0) {
    HERR(Mem, "Invalid memory handle.");
    return TZ_RESULT_ERROR_GENERIC;
  }
  htee_mem_req r{};
  r.handle = chm_handle;
  r.extra = extra;
  TZ_RESULT rc = ioctl_mem("mem", HTEE_MEM_QUERY_CHM_PA, &r);
  if (rc != 0) {
    HERR(Mem, "error returned by ioctl_mem: 0x%x.", rc);
    return rc;
  }
  *pa = r.pa;
  *size = r.size;
  return TZ_RESULT_SUCCESS;
}

TZ_RESULT TA_Mem_QueryChm_VQ_PA(uint32_t chm_handle, uint64_t extra, uint64_t *pa, uint32_t *size) {
  return TA_Mem_QueryChm_VQ_PA_Body(chm_handle, extra, pa, size);
}

TZ_RESULT TA_Mem_SetExtraInfo(uint32_t mem_handle, uint64_t info) {
  htee_mem_req r{};
  r.handle = mem_handle;  // 0 too: the kernel judges the handle
  // The info value travels in the record's pa field, and TA_Mem_GetExtraInfo reads it back from
  // that same field; the two must change together.
  r.pa = info;
  TZ_RESULT rc = ioctl_mem("mem", HTEE_MEM_SET_EXTRA_INFO, &r);
  if (rc != 0) {
    HERR(Mem, "set extra error returned by ioctl_mem: 0x%x.", rc);
    return rc;
  }
  return TZ_RESULT_SUCCESS;
}

// The handle is not checked here either, so a zero goes to the kernel; *info is written only when
// the request succeeds.
TZ_RESULT TA_Mem_GetExtraInfo(uint32_t mem_handle, uint64_t *info) {
  htee_mem_req r{};
  r.handle = mem_handle;
  TZ_RESULT rc = ioctl_mem("mem", HTEE_MEM_GET_EXTRA_INFO, &r);
  if (rc != 0) {
    HERR(Mem, "get extra error returned by ioctl_mem: 0x%x.", rc);
    return rc;
  }
  *info = r.pa;
  return TZ_RESULT_SUCCESS;
}

// Plain malloc with a log line on failure: the block is not zeroed, and the caller must still test
// for null. For a size of 0 malloc itself may return null, which is then logged as a failure.
void *secure_malloc(uint32_t size) {
  void *p = malloc(size);
  if (!p) htee_log_printf("Error: fail to execute secure_malloc() (req: %d)", int(size));
  return p;
}

// Counterpart of secure_malloc; being plain free, it accepts null.
void secure_free(void *p) { free(p); }

// --- sync ------------------------------------------------------------------------------------

namespace {
// Builds the record, sends it and returns it by value as the kernel left it. The fields of the
// returned record mean something only when *ok is true, so each caller that reads one tests ok
// first.
htee_sync_req sync_call(const char *label, uint32_t op, uint32_t handle, uint32_t value, uint32_t result,
                        bool *ok) {
  // The record is filled in the order handle, result, value, while the parameters come as value,
  // then result.
  htee_sync_req r{handle, result, value};
  *ok = ioctl_sync(label, op, &r) == 1;
  return r;
}
}  // namespace

// Creation has no handle to send, so 0 goes in and the new handle comes back in the same field. A
// return of 0 means no mutex was created.
uint32_t HTEE_CreateMutex() {
  bool ok;
  htee_sync_req r = sync_call("MUTEX CREATE", MUTEX_CREATE, 0, 0, 0, &ok);
  return ok ? r.handle : 0;
}

// -2 says the request itself failed; otherwise the kernel's result field is passed on unchanged.
// Unlock and trylock follow the same rule.
int HTEE_LockMutex(uint32_t handle) {
  bool ok;
  htee_sync_req r = sync_call("MUTEX LOCK", MUTEX_LOCK, handle, 0, 0, &ok);
  return ok ? int(r.result) : -2;
}

int HTEE_UnlockMutex(uint32_t handle) {
  bool ok;
  htee_sync_req r = sync_call("MUTEX UNLOCK", MUTEX_UNLOCK, handle, 0, 0, &ok);
  return ok ? int(r.result) : -2;
}

int HTEE_TryLockMutex(uint32_t handle) {
  bool ok;
  htee_sync_req r = sync_call("MUTEX TRYLOCK", MUTEX_TRYLOCK, handle, 0, 0, &ok);
  // A request that went through is not yet a lock taken: the outcome is in the result the kernel
  // returned.
  return ok ? int(r.result) : -2;
}

uint32_t HTEE_CreateSemaphore(uint32_t value) {
  bool ok;
  htee_sync_req r = sync_call("SEMA CREATE", SEMA_CREATE, 0, value, 0, &ok);
  return ok ? r.handle : 0;
}

// Nothing in the returned record is needed, so only the success of the request decides the answer;
// the same holds for HTEE_UpSemaphore.
TZ_RESULT HTEE_DownSemaphore(uint32_t handle) {
  bool ok;
  sync_call("SEMA DOWN", SEMA_DOWN, handle, 0, 0, &ok);
  return ok ? TZ_RESULT_SUCCESS : TZ_RESULT_ERROR_GENERIC;
}

TZ_RESULT HTEE_UpSemaphore(uint32_t handle) {
  bool ok;
  sync_call("SEMA UP", SEMA_UP, handle, 0, 0, &ok);
  return ok ? TZ_RESULT_SUCCESS : TZ_RESULT_ERROR_GENERIC;
}

// The event request has two inputs but no field of its own for the second, so second travels in
// the result field and first in the value field.
uint32_t HTEE_CreateEvent(uint32_t first, uint32_t second) {
  bool ok;
  htee_sync_req r = sync_call("EVENT NEW", EVENT_NEW, 0, first, second, &ok);
  return ok ? r.handle : 0;
}

// Zero is refused here with the same -2 as a failed request, so the caller cannot tell the two
// apart except by the log.
int HTEE_SignalEvent(uint32_t handle, uint32_t value) {
  if (handle == 0) {
    HERR(Sync_tag, "wait event: invalid event");
    return -2;
  }
  bool ok;
  htee_sync_req r = sync_call("EVENT SIGNAL", EVENT_SIGNAL, handle, value, 0, &ok);
  // The answer is read from the value field, which also carried the input, and not from result as
  // in the mutex calls.
  return ok ? int(r.value) : -2;
}
