// Sessions, memory handles and sync objects: the wrappers' refusals, codes
// and the close sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_fake.h"

namespace {

using api_test::Api_fake;

// Compares what the wrappers return and log with what reaches the fake kernel. Two tables cover
// calls turned down early and calls the kernel fails; the log is cleared before each row, so a
// matching message belongs to that row. Results are widened to uint64_t, signed ones by way of
// uint32_t, so -2 compares as 0xFFFFFFFE. The other tests install handlers that write answers into
// the record, then inspect the recorded ioctls in call order. The close sequence is also tracked
// in g_order, which outlives a test and must be cleared before use.
struct Refusal {
  const char *what;
  std::function<uint64_t()> call;
  uint64_t expect;
  const char *log;
};

// The refusal code depends on the wrapper: sessions answer 0xFFFF0011, the memory calls 0,
// 0xFFFF0000 or 0xFFFF0011, and signalling an event -2. A caller cannot test them all the same
// way.
TEST(ZeroHandles, AreRefusedBeforeTheKernel) {
  Api_fake k;
  uint64_t d;
  htee_mem_info mi;
  htee_shm_info si;
  uint64_t pa;
  // The marker in h shows whether a refused allocation writes to the caller's handle.
  uint32_t sz, h = 0xABCD;
  const Refusal table[] = {
      {"close session", [] { return HTEE_CloseSession(0); }, 0xFFFF0011, "[HTEE API] error"},
      {"run callbacks", [] { return HTEE_RunSessionCallbacks(0, 1); }, 0xFFFF0011, "Invalid handle 0x0."},
      {"set user data", [] { return HTEE_SetSessionUserData(0, 1); }, 0xFFFF0011, "Invalid handle 0x0."},
      {"get user data", [&] { return HTEE_GetSessionUserData(0, &d); }, 0xFFFF0011, "Invalid handle 0x0."},
      {"register", [] { return HTEE_RegisterSessionResource(0, nullptr, 1); }, 0xFFFF0011, "Invalid handle"},
      {"reference", [] { return TA_Mem_ReferenceMem(0); }, 0, "Invalid memory handle."},
      {"unreference", [] { return uint64_t(uint32_t(TA_Mem_UnreferenceMem(0))); }, 0xFFFF0000,
       "ERROR: Invalid memory handle."},
      {"query", [&] { return TA_Mem_QueryMem(0, &mi); }, 0xFFFF0000, "Invalid memory handle."},
      {"query shared", [&] { return TA_Mem_QuerySharedmem(0, &si); }, 0xFFFF0011, "Invalid memory handle."},
      {"chunk reference", [] { return TA_Mem_ReferenceChunkmem(0, 0); }, 0, "Invalid memory handle."},
      {"chunk unreference", [] { return uint64_t(uint32_t(TA_Mem_UnreferenceMultiChunkmem(0, 0))); }, 0xFFFF0000,
       "ERROR: Invalid memory handle."},
      {"chunk query", [&] { return TA_Mem_QueryChunkmem(0, &mi, 0); }, 0xFFFF0000, "Invalid memory handle."},
      {"chunk pa", [&] { return TA_Mem_QueryChm_VQ_PA(0, 0, &pa, &sz); }, 0xFFFF0000, "Invalid memory handle."},
      {"signal event", [] { return uint64_t(uint32_t(HTEE_SignalEvent(0, 1))); }, uint32_t(-2),
       "[htee_sync] error"},
      {"alloc of size 0", [&] { return TA_Mem_AllocMem(&h, 0, 0); }, 0, "Invalid size value: 0."},
  };
  for (const Refusal &r : table) {
    SCOPED_TRACE(r.what);
    k.log.clear();
    EXPECT_EQ(r.call(), r.expect);
    EXPECT_TRUE(k.logged(r.log)) << k.all_log();
  }
  // Checked once after the loop, this covers every row: a single ioctl from one of them would
  // show.
  EXPECT_EQ(k.ioctl_count(), 0);
  EXPECT_EQ(h, 0xABCDu);  // the handle is left alone
}

// These calls do not look at the handle themselves. The kernel gets the 0 and decides, and the
// fake accepts it.
TEST(ZeroHandles, ThoseThatReachTheKernel) {
  Api_fake k;
  uint32_t s = 0;
  uint64_t info = 0;
  EXPECT_EQ(HTEE_CreateSession("x", &s), 0u);
  EXPECT_EQ(TA_Mem_SetExtraInfo(0, 5), 0u);
  EXPECT_EQ(TA_Mem_GetExtraInfo(0, &info), 0u);
  ASSERT_EQ(k.ioctls.size(), 3u);
  EXPECT_EQ(k.ioctls[1].op, uint32_t(HTEE_MEM_SET_EXTRA_INFO));
  htee_mem_req r;
  memcpy(&r, k.ioctls[1].record.data(), sizeof r);
  EXPECT_EQ(r.handle, 0u);
  // The extra value travels in the pa field of the memory record.
  EXPECT_EQ(r.pa, 5u);
}

// A row for a call that gets past the wrapper's own checks, so the code and the message stem from
// the kernel's refusal.
struct Failure {
  const char *what;
  std::function<uint64_t()> call;
  uint64_t expect;
  const char *log;
};

TEST(KernelFailures, EachWrapperReportsItsOwnCode) {
  Api_fake k;
  // No handler is installed in this test, so this result applies to every operation the table
  // reaches.
  k.all_fail = -1;
  uint32_t s, h = 1;
  uint64_t d;
  htee_mem_info mi;
  htee_shm_info si;
  // One kernel result, -1, comes out as 0xFFFF0000, as 0 where a handle, address or count is
  // returned, as -1 from the unreference calls, and as -2 from the mutex locks and the event
  // signal.
  const Failure table[] = {
      {"create session", [&] { return HTEE_CreateSession("x", &s); }, 0xFFFF0000,
       "[HTEE API] error"},
      {"close session", [] { return HTEE_CloseSession(3); }, 0xFFFF0000, "ioctl SESSION_GET_CB_NUM failed. rc = -1"},
      {"set user data", [] { return HTEE_SetSessionUserData(3, 1); }, 0xFFFF0000, "ioctl SESSION_PUT_OBJ failed"},
      {"get user data", [&] { return HTEE_GetSessionUserData(3, &d); }, 0xFFFF0000, "ioctl SESSION_GET_OBJ failed"},
      {"alloc", [&] { return TA_Mem_AllocMem(&h, 0, 16); }, 0, "error returned by ioctl_mem: 0xffff0000."},
      {"reference", [] { return TA_Mem_ReferenceMem(1); }, 0, "[HTEE MEM API] error"},
      {"unreference", [] { return uint64_t(uint32_t(TA_Mem_UnreferenceMem(1))); }, uint32_t(-1),
       "returned by ioctl_mem: 0xffff0000."},
      {"query", [&] { return TA_Mem_QueryMem(1, &mi); }, 0xFFFF0000, "ioctl mem failed. rc = 0xffffffff"},
      {"query shared", [&] { return TA_Mem_QuerySharedmem(1, &si); }, 0xFFFF0000, "error returned by ioctl_mem"},
      {"chunk unreference", [] { return uint64_t(uint32_t(TA_Mem_UnreferenceMultiChunkmem(1, 0))); },
       uint32_t(-1), "returned by ioctl_mem"},
      {"set extra", [] { return TA_Mem_SetExtraInfo(1, 1); }, 0xFFFF0000, "set extra error returned by ioctl_mem"},
      {"get extra", [&] { return TA_Mem_GetExtraInfo(1, &d); }, 0xFFFF0000, "get extra error returned by ioctl_mem"},
      {"create mutex", [] { return HTEE_CreateMutex(); }, 0, "[htee_sync] error"},
      {"lock", [] { return uint64_t(uint32_t(HTEE_LockMutex(1))); }, uint32_t(-2), "ioctl MUTEX LOCK failed"},
      {"trylock", [] { return uint64_t(uint32_t(HTEE_TryLockMutex(1))); }, uint32_t(-2), "MUTEX TRYLOCK"},
      {"down", [] { return HTEE_DownSemaphore(1); }, 0xFFFF0000, "ioctl SEMA DOWN failed"},
      {"up", [] { return HTEE_UpSemaphore(1); }, 0xFFFF0000, "ioctl SEMA UP failed"},
      {"create event", [] { return HTEE_CreateEvent(0, 0); }, 0, "ioctl EVENT NEW failed"},
      {"signal", [] { return uint64_t(uint32_t(HTEE_SignalEvent(1, 1))); }, uint32_t(-2), "ioctl EVENT SIGNAL failed"},
  };
  for (const Failure &f : table) {
    SCOPED_TRACE(f.what);
    k.log.clear();
    EXPECT_EQ(f.call(), f.expect);
    EXPECT_TRUE(k.logged(f.log)) << k.all_log();
  }
}

// The callbacks reach the wrapper as plain function addresses in a record and can carry no
// captured state, so they report through this global.
std::vector<std::string> g_order;
// The name and the argument put together without operator+ of a literal:
// GCC 12 at -O3 takes that for an overlapping copy.
void record(char name, uint64_t arg) {
  std::string s(1, name);
  g_order.push_back(s.append(std::to_string(arg)));
}
// The letter tells the two callbacks apart and the number shows which argument arrived: cb_a
// called with 11 adds "a11".
TZ_RESULT cb_a(uint64_t arg) {
  record('a', arg);
  return 0;
}
TZ_RESULT cb_b(uint64_t arg) {
  record('b', arg);
  return 0;
}

TEST(CloseSession, RunsTheCallbacksInKernelOrderThenCloses) {
  Api_fake k;
  g_order.clear();
  // The count answered here decides how many entries the wrapper asks for in the next call.
  k.on(8, SESSION_GET_CB_NUM, [](void *r) {
    static_cast<htee_session_req *>(r)->count = 2;
    return 0;
  });
  k.on(8, SESSION_GET_CBS, [](void *r) {
    auto *b = static_cast<uint8_t *>(r);
    // The second callback comes first on purpose, so sorting or reversing the entries would show
    // in g_order.
    htee_session_cb e[2] = {{uintptr_t(cb_b), 22}, {uintptr_t(cb_a), 11}};
    // The entries follow an 8-byte head that holds the session and the count.
    memcpy(b + 8, e, sizeof e);
    return 0;
  });
  k.on(8, SESSION_CLOSE, [](void *) {
    // Recording the close in the same list proves that both callbacks ran while the session was
    // still open.
    g_order.push_back("close");
    return 0;
  });
  EXPECT_EQ(HTEE_CloseSession(9), 0u);
  EXPECT_EQ(g_order, (std::vector<std::string>{"b22", "a11", "close"}));
  // The record asked for two entries of session 9.
  ASSERT_EQ(k.ioctls[1].op, uint32_t(SESSION_GET_CBS));
  uint32_t head[2];
  memcpy(head, k.ioctls[1].record.data(), 8);
  EXPECT_EQ(head[0], 9u);
  EXPECT_EQ(head[1], 2u);
}

// No handler answers the count query, so the count stays 0. The fetch is then skipped, leaving
// only the query and the close.
TEST(CloseSession, WithoutCallbacksClosesAtOnce) {
  Api_fake k;
  EXPECT_EQ(HTEE_CloseSession(9), 0u);
  ASSERT_EQ(k.ioctls.size(), 2u);
  EXPECT_EQ(k.ioctls[1].op, uint32_t(SESSION_CLOSE));
}

// Closing after a failed fetch would lose callbacks that never ran, so the wrapper gives up with
// the session open.
TEST(CloseSession, CallbacksThatCannotBeFetchedLeaveItOpen) {
  Api_fake k;
  k.on(8, SESSION_GET_CB_NUM, [](void *r) {
    static_cast<htee_session_req *>(r)->count = 1;
    return 0;
  });
  k.on(8, SESSION_GET_CBS, [](void *) { return -1; });
  EXPECT_EQ(HTEE_CloseSession(9), 0xFFFF0000u);
  EXPECT_TRUE(k.logged("there are callbacks but failed to copy back"));
  // Looks through all recorded calls, since a close at any position would be wrong.
  for (const auto &c : k.ioctls) EXPECT_NE(c.op, uint32_t(SESSION_CLOSE));
}

TEST(Sessions, RecordsCarryWhatTheKernelReads) {
  Api_fake k;
  uint32_t s = 0;
  k.on(8, SESSION_CREATE, [](void *r) {
    static_cast<htee_session_req *>(r)->session = 41;
    return 0;
  });
  const char *name32 = "com.halvorn.velquin.srv.mem.abcd";
  // Guards the premise of the test: the name must fill the 32-byte field exactly.
  ASSERT_EQ(strlen(name32), 32u);
  EXPECT_EQ(HTEE_CreateSession(name32, &s), 0u);
  EXPECT_EQ(s, 41u);
  htee_session_req r;
  memcpy(&r, k.ioctls[0].record.data(), sizeof r);
  EXPECT_EQ(0, memcmp(r.name, name32, 32));  // the field is full, no terminator
  EXPECT_EQ(HTEE_RegisterSessionResource(41, cb_a, 77), 0u);
  // The callback's address is sent as an integer next to its argument, and a later fetch hands
  // both back.
  memcpy(&r, k.ioctls[1].record.data(), sizeof r);
  EXPECT_EQ(r.session, 41u);
  EXPECT_EQ(r.data, 77u);
  EXPECT_EQ(r.callback, uintptr_t(cb_a));
  EXPECT_EQ(HTEE_SetSessionUserData(41, 0x99), 0u);
  // Handle 41 is logged in hexadecimal, as 0x29.
  EXPECT_TRUE(k.logged("SESSION_SET_DATA: handle = 0x29, data=0x99"));
}

// The kernel reports success here, yet an address of 0 makes the wrapper fail. The size of 64
// still shows in the log, as 0x40.
TEST(Memory, AQueryWithoutAddressFails) {
  Api_fake k;
  k.on(9, HTEE_MEM_SECUREMEM_QUERY, [](void *r) {
    static_cast<htee_mem_req *>(r)->size = 64;
    return 0;
  });
  htee_mem_info mi{};
  EXPECT_EQ(TA_Mem_QueryMem(3, &mi), 0xFFFF0000u);
  EXPECT_TRUE(k.logged("TA_Mem_QueryMem: HTEE_MEM_SECUREMEM_QUERY fail. addr=0x0, size=0x40"));
  // Replaces the earlier handler; with an address present the same query succeeds and both values
  // are copied out.
  k.on(9, HTEE_MEM_SECUREMEM_QUERY, [](void *r) {
    static_cast<htee_mem_req *>(r)->addr = 0x40001000;
    static_cast<htee_mem_req *>(r)->size = 64;
    return 0;
  });
  EXPECT_EQ(TA_Mem_QueryMem(3, &mi), 0u);
  EXPECT_EQ(mi.buffer, 0x40001000u);
  EXPECT_EQ(mi.size, 64u);
}

TEST(Memory, AnAllocationAnswersHandleAndAddress) {
  Api_fake k;
  k.on(9, HTEE_MEM_SECUREMEM_ALLOC, [](void *r) {
    static_cast<htee_mem_req *>(r)->handle = 5;
    return 0;
  });
  k.on(9, HTEE_MEM_SECUREMEM_UNREF, [](void *r) {
    static_cast<htee_mem_req *>(r)->refs = 3;
    return 0;
  });
  uint32_t h = 0;
  // A failed allocation also returns 0, so success is read from the handle. The alignment comes
  // before the size in the arguments.
  EXPECT_EQ(TA_Mem_AllocMem(&h, 16, 256), 0u);  // an ordinary service gets no address
  EXPECT_EQ(h, 5u);
  htee_mem_req r;
  memcpy(&r, k.ioctls[0].record.data(), sizeof r);
  EXPECT_EQ(r.size, 256u);
  EXPECT_EQ(r.align, 16u);
  EXPECT_EQ(r.tag, 0u);
  // On success the result is the reference count the kernel wrote into the record; failures are
  // negative.
  EXPECT_EQ(TA_Mem_UnreferenceMem(5), 3);
}

TEST(Sync, ResultsAndValues) {
  Api_fake k;
  k.on(8, MUTEX_TRYLOCK, [](void *r) {
    // The kernel call succeeding and the lock being taken are separate answers: the second is in
    // the record's result field and is returned as it is.
    static_cast<htee_sync_req *>(r)->result = 1;
    return 0;
  });
  k.on(8, EVENT_SIGNAL, [](void *r) {
    static_cast<htee_sync_req *>(r)->value += 100;
    // The value field goes in and comes out: 5 is sent, the kernel adds 100, and the wrapper
    // returns 105.
    return 0;
  });
  k.on(8, EVENT_NEW, [](void *r) {
    static_cast<htee_sync_req *>(r)->handle = 12;
    return 0;
  });
  EXPECT_EQ(HTEE_TryLockMutex(3), 1);
  EXPECT_EQ(HTEE_SignalEvent(3, 5), 105);
  EXPECT_EQ(HTEE_CreateEvent(7, 8), 12u);
  htee_sync_req r;
  memcpy(&r, k.ioctls.back().record.data(), sizeof r);
  EXPECT_EQ(r.value, 7u);
  // Creating an event has no field of its own for the second argument, so it is sent in result.
  EXPECT_EQ(r.result, 8u);
}

}  // namespace
