// The memory API extensions against the kernel's in-process fake: the
// operation each wrapper picks, the record it sends (cleared first), its
// refusals before the kernel, and the copies between chunk and shared
// memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "api_fake.h"
#include "mem_ext.h"
#include "vq_sysmem_proto.h"

namespace {

using api_test::Api_fake;

// Decodes the bytes captured for the i-th ioctl. They are the request as sent, so what a handler
// answers later does not show in them.
htee_mem_req record_of(const Api_fake &k, size_t i) {
  htee_mem_req r;
  memcpy(&r, k.ioctls.at(i).record.data(), sizeof r);
  return r;
}

TEST(Wrappers, EachPicksItsOperation) {
  uint32_t h;
  // The fields in order are first physical address, size in bytes, region id, number of page units
  // and address of the page list, as last_round in shm_reg.cc fills them.
  shm_reg_desc desc{0x28000000, 0x2000, 7, 2, 0x1234};
  struct Case {
    const char *what;
    std::function<void()> call;
    uint32_t family, op;
  } cases[] = {
      {"tagged alloc", [&] { TA_Mem_AllocMemWithTag(&h, 0, 64, "tag"); }, 9, 26},
      {"tagged alloc, no tag", [&] { TA_Mem_AllocMemWithTag(&h, 0, 64, nullptr); }, 9, 1},
      {"zalloc", [&] { TA_Mem_ZallocMem(&h, 0, 64); }, 9, 11},
      {"tagged zalloc", [&] { TA_Mem_ZallocMemWithTag(&h, 0, 64, "t"); }, 9, 27},
      {"tagged zalloc, no tag", [&] { TA_Mem_ZallocMemWithTag(&h, 0, 64, nullptr); }, 9, 11},
      {"append", [&] { HTEE_AppendMultiChunkmem(&h, &desc, TZCMD_MEM_APPEND_MULTI_CHUNKMEM); }, 9, 13},
      {"append ION", [&] { HTEE_AppendMultiChunkmem(&h, &desc, TZCMD_MEM_APPEND_MULTI_CHUNKMEM_ION); }, 9, 14},
      {"chunk alloc", [&] { TA_Mem_AllocMultiChunkmem(5, &h, 0, 64, 0); }, 9, 17},
      {"chunk zalloc", [&] { TA_Mem_ZallocMultiChunkmem(5, &h, 0, 64, 0); }, 9, 18},
      {"release", [] { TA_Mem_ReleaseChunkmem(5, TZCMD_MEM_RELEASE_CHUNKMEM); }, 9, 15},
      {"release ION", [] { TA_Mem_ReleaseChunkmem(5, TZCMD_MEM_RELEASE_CHUNKMEM_ION); }, 9, 16},
      {"release as a callback", [] { TA_Mem_ReleaseChunkmem(5, 0); }, 9, 15},
      {"register", [&] { HTEE_RegisterSharedmem(&h, &desc); }, 9, 5},
      {"unregister", [] { HTEE_UnregisterSharedmem(5); }, 9, 6},
      {"config", [] { TA_Mem_ConfigChunkMemInfo(0x60000000, 0x1000, 3); }, 9, 31},
      {"ION handle", [] { TA_Mem_QueryIONHandle(5, 0); }, 9, 25},
      {"unregister resource", [] { HTEE_UnregisterSessionResource(3, nullptr, 5); }, 8, 9},
      {"dump threads", [] { HTEE_DumpAllThreads(); }, 8, 36},
  };
  // A new fake for every case keeps the count at one ioctl per call, and the count is asserted
  // first because the lines after it index entry 0. A null tag has to change the operation: a
  // tagged alloc goes out as 26 with a tag and as the plain 1 without.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Api_fake k;
    c.call();
    ASSERT_EQ(k.ioctls.size(), 1u);
    EXPECT_EQ(k.ioctls[0].family, c.family);
    EXPECT_EQ(k.ioctls[0].op, c.op);
  }
}

TEST(Wrappers, RecordsAreClearedAndCarryTheirFields) {
  Api_fake k;
  uint32_t h = 0;
  shm_reg_desc desc{0x28003000, 0x3000, 9, 3, 0xABCD000};
  // The handler fills in the handle alone, so the 44 that comes back in h must have been copied
  // out of the answered record.
  k.on(9, 5, [](void *r) {
    auto *q = static_cast<htee_mem_req *>(r);
    q->handle = 44;
    return 0;
  });
  EXPECT_EQ(HTEE_RegisterSharedmem(&h, &desc), 0u);
  EXPECT_EQ(h, 44u);
  htee_mem_req r = record_of(k, 0);
  EXPECT_EQ(r.rid, 9u);
  EXPECT_EQ(r.size, 0x3000u);
  EXPECT_EQ(r.pa, 0x28003000u);
  // The list travels as a bare number. 0xABCD000 is no mapping of this process, so the test holds
  // just as long as nobody reads through it on the way.
  EXPECT_EQ(r.page_list, 0xABCD000u);
  // Zero although the handler answered 44, since the record was captured before the handler ran.
  // This and the three zeros after it show that fields the call does not use go out cleared.
  EXPECT_EQ(r.handle, 0u);
  EXPECT_EQ(r.extra, 0u);
  EXPECT_EQ(r.tag, 0u);
  EXPECT_EQ(r.align, 0u);

  const char tag[] = "secure camera";
  // The alignment comes before the size in the arguments: 0x1000 must land in align and 0x2000 in
  // size.
  TA_Mem_AllocMemWithTag(&h, 0x1000, 0x2000, tag);
  r = record_of(k, 1);
  EXPECT_EQ(r.size, 0x2000u);
  EXPECT_EQ(r.align, 0x1000u);
  // The tag is passed by address and not copied into the record, so the string has to live until
  // the call returns.
  EXPECT_EQ(r.tag, reinterpret_cast<uintptr_t>(tag));
  // The register call before it sent 0xABCD000 here. A zero shows that nothing is carried over
  // from one record to the next.
  EXPECT_EQ(r.page_list, 0u);
}

// There are two kinds of refusal. A bad size returns 0, just as success does, and leaves the
// handle untouched, so a caller must start its handle at 0 and test it afterwards, as last_round
// does. A zero handle or session returns an error code.
TEST(Wrappers, RefusalsBeforeTheKernel) {
  Api_fake k;
  uint32_t h = 0xABCD;
  // 0x80000000 is the first size that turns negative as a signed 32-bit number, which is why the
  // expected log line reads -2147483648.
  shm_reg_desc big{0x60000000, 0x80000000u, 0, 0, 0};
  shm_reg_desc none{0x60000000, 0, 0, 0, 0};
  uint64_t pa;
  uint32_t size;
  struct Case {
    const char *what;
    std::function<uint64_t()> call;
    uint64_t expect;
    const char *log;
  } cases[] = {
      {"zalloc of size 0", [&] { return TA_Mem_ZallocMem(&h, 0, 0); }, 0, "Invalid size value: 0."},
      {"chunk alloc of size 0", [&] { return TA_Mem_AllocMultiChunkmem(5, &h, 0, 0, 0); }, 0, "Invalid size value"},
      {"chunk zalloc of size 0", [&] { return TA_Mem_ZallocMultiChunkmem(5, &h, 0, 0, 0); }, 0, "Invalid size"},
      {"append of 2 GiB", [&] { return HTEE_AppendMultiChunkmem(&h, &big, 23); }, 0,
       "Invalid size value: -2147483648."},
      {"register of 0", [&] { return HTEE_RegisterSharedmem(&h, &none); }, 0, "Invalid size value: 0."},
      {"release 0", [] { return TA_Mem_ReleaseChunkmem(0, 24); }, 0xFFFF0000, "Invalid memory handle."},
      {"unregister 0", [] { return HTEE_UnregisterSharedmem(0); }, 0xFFFF0000, "Invalid memory handle."},
      {"secure info of 0", [&] { return TA_Mem_QuerySecureMemInfo(0, 0, &pa, &size); }, 0xFFFF0000, "Invalid memory"},
      {"ION handle of 0", [] { return TA_Mem_QueryIONHandle(0, 0); }, 0xFFFF0000, "Invalid memory handle."},
      {"unregister session 0", [] { return HTEE_UnregisterSessionResource(0, nullptr, 1); }, 0xFFFF0011,
       "Invalid handle 0x0."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases expect the same message, so the log is emptied to make each match belong to
    // its own call.
    k.log.clear();
    EXPECT_EQ(c.call(), c.expect);
    EXPECT_TRUE(k.logged(c.log)) << k.all_log();
  }
  // Checked once after the loop: the count covers all the cases together, and a single ioctl from
  // one of them would show.
  EXPECT_EQ(k.ioctl_count(), 0);
  EXPECT_EQ(h, 0xABCDu);
}

TEST(Wrappers, KernelFailuresAreLoggedAndReturned) {
  Api_fake k;
  // With every ioctl failing, the wrappers should turn the kernel's own error into 0xFFFF0000 and
  // write no handle.
  k.all_fail = int(fwk::Err::No_memory);
  uint32_t h = 0x77;
  shm_reg_desc desc{0x60000000, 0x1000, 0, 1, 0x1000};
  EXPECT_EQ(TA_Mem_AllocMultiChunkmem(5, &h, 0, 64, 0), 0xFFFF0000u);
  EXPECT_TRUE(k.logged("error returned by ioctl_mem: ret=0xffff0000. mem_handle=0x0"));
  EXPECT_EQ(HTEE_AppendMultiChunkmem(&h, &desc, 23), 0xFFFF0000u);
  EXPECT_EQ(TA_Mem_ConfigChunkMemInfo(0x60000000, 0x1000, 1), 0xFFFF0000u);
  EXPECT_TRUE(k.logged("TA_Mem_ConfigChunkMemInfo: ioctl failed=0xffff0000"));
  EXPECT_EQ(HTEE_DumpAllThreads(), 0xFFFF0000u);
  // The log keeps the raw kernel result, -5, while the caller gets the general 0xFFFF0000.
  EXPECT_TRUE(k.logged("ioctl HTEE_THREAD_DUMP_ALL failed. rc = -5"));
  EXPECT_EQ(h, 0x77u);
}

TEST(Wrappers, QueriesAnswerWhatTheKernelWrote) {
  Api_fake k;
  k.on(9, 24, [](void *r) {
    auto *q = static_cast<htee_mem_req *>(r);
    q->pa = 0x40001000;
    q->size = 0x3000;
    return 0;
  });
  k.on(9, 25, [](void *r) {
    static_cast<htee_mem_req *>(r)->chunk = 0x10005;
    return 0;
  });
  uint64_t pa = 0;
  uint32_t size = 0;
  EXPECT_EQ(TA_Mem_QuerySecureMemInfo(5, 0, &pa, &size), 0u);
  EXPECT_EQ(pa, 0x40001000u);
  EXPECT_EQ(size, 0x3000u);
  // The answer comes in the record's chunk field and is handed back as the return value itself, so
  // handle and error code share one channel.
  EXPECT_EQ(TA_Mem_QueryIONHandle(5, 0), 0x10005u);
  EXPECT_TRUE(k.logged("Return param: IONHandle=0x10005"));
}

// --- copies ----------------------------------------------------------------------------------

struct Copy : ::testing::Test {
  Api_fake k;
  // Sizes and fill bytes differ on purpose: 64 bytes of 0xC0 against 32 of 0x50 tell which buffer
  // set a limit and which bytes were moved.
  std::vector<uint8_t> chm = std::vector<uint8_t>(64, 0xC0), shm = std::vector<uint8_t>(32, 0x50);
  // Sent back in the answer's tag field, where anything but 0 forbids the copy.
  uint64_t forbidden = 0;
  int permission_rc = 0;
  // The handlers capture the fixture and read its members when they are called, so a test can
  // change forbidden, permission_rc or a buffer's contents without installing them again.
  void SetUp() override {
    k.on(9, HTEE_MEM_QUERY_COPY_PERMISSION, [this](void *r) {
      if (permission_rc) return permission_rc;
      static_cast<htee_mem_req *>(r)->tag = forbidden;
      return 0;
    });
    k.on(9, HTEE_MEM_SECUREMULTICHUNKMEM_QUERY, [this](void *r) {
      auto *q = static_cast<htee_mem_req *>(r);
      q->addr = reinterpret_cast<uintptr_t>(chm.data());
      q->size = uint32_t(chm.size());
      return 0;
    });
    k.on(9, HTEE_MEM_SHAREDMEM_QUERY, [this](void *r) {
      auto *q = static_cast<htee_mem_req *>(r);
      q->addr = reinterpret_cast<uintptr_t>(shm.data());
      q->size = uint32_t(shm.size());
      return 0;
    });
  }
};

TEST_F(Copy, EachWayCopiesAndCleansTheDestination) {
  EXPECT_EQ(TA_Mem_CopyChmShm(2, 1, 16, 0, TZCMD_MEM_CopyChmtoShm), 0u);
  // 16 bytes are copied, so index 15 is the last one changed and index 16 must keep its old value.
  EXPECT_EQ(shm[15], 0xC0);
  EXPECT_EQ(shm[16], 0x50);
  EXPECT_TRUE(k.logged("WARNING: copy is allowed!"));
  // A third fill value, so that what reaches chm cannot be mistaken for bytes left by the first
  // copy. 32 is also the whole of shm: an exact fit is allowed.
  shm.assign(32, 0x51);
  EXPECT_EQ(TA_Mem_CopyChmShm(2, 1, 32, 0, TZCMD_MEM_CopyShmtoChm), 0u);
  EXPECT_EQ(chm[31], 0x51);
  EXPECT_EQ(chm[32], 0xC0);
  // Any other command copies nothing.
  EXPECT_EQ(TA_Mem_CopyChmShm(2, 1, 8, 0, 35), 0u);
}

// A permission query that fails counts as a refusal, with the same code as an explicit one. The
// copy goes ahead on a successful answer of 0 and on nothing else.
TEST_F(Copy, AForbiddenOrUnansweredQueryCopiesNothing) {
  struct Case {
    const char *what;
    uint64_t forbidden;
    int rc;
  } cases[] = {{"forbidden", 1, 0}, {"any non-zero answer", 2, 0}, {"the query fails", 0, int(fwk::Err::Generic)}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    forbidden = c.forbidden;
    permission_rc = c.rc;
    EXPECT_EQ(TA_Mem_CopyChmShm(2, 1, 16, 0, TZCMD_MEM_CopyChmtoShm), 0xFFFF000Au);
    EXPECT_EQ(shm[0], 0x50);
    EXPECT_TRUE(k.logged("NOTICE: copy is forbid!"));
  }
}

TEST_F(Copy, ACopyLongerThanEitherBufferIsRefusedWhole) {
  // 33 bytes fit the 64 of chm but not the 32 of shm, and 65 fit neither. The copy is not cut down
  // to what fits: byte 0 of both buffers is unchanged.
  EXPECT_EQ(TA_Mem_CopyChmShm(2, 1, 33, 0, TZCMD_MEM_CopyChmtoShm), 0xFFFF0006u);
  EXPECT_EQ(TA_Mem_CopyChmShm(2, 1, 65, 0, TZCMD_MEM_CopyShmtoChm), 0xFFFF0006u);
  EXPECT_EQ(shm[0], 0x50);
  EXPECT_EQ(chm[0], 0xC0);
}

TEST_F(Copy, AQueryThatFindsNoBufferEndsIt) {
  // Takes the place of the handler from SetUp, while the chunk query still answers.
  k.on(9, HTEE_MEM_SHAREDMEM_QUERY, [](void *) { return int(fwk::Err::Not_found); });
  EXPECT_EQ(TA_Mem_CopyChmShm(2, 1, 8, 0, TZCMD_MEM_CopyChmtoShm), 0xFFFF0000u);
  EXPECT_TRUE(k.logged("TA_Mem_QuerySharedmem error."));
  // Now both queries fail, and the chunk message is the one looked for: the chunk buffer's failure
  // has to be reported even when the shared one is missing too.
  k.on(9, HTEE_MEM_SECUREMULTICHUNKMEM_QUERY, [](void *) { return int(fwk::Err::Not_found); });
  EXPECT_EQ(TA_Mem_CopyChmShm(2, 1, 8, 0, TZCMD_MEM_CopyChmtoShm), 0xFFFF0000u);
  EXPECT_TRUE(k.logged("TA_Mem_QueryChunkmem Fail."));
}

}  // namespace
