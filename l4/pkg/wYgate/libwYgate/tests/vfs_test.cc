// The file, property and RPMB functions of libwYgate against a scripted
// "wygate_vfs" (vfs_peer.h): what each request writes into
// vfs_share_memory, how answers are read and bounded, chunking under one
// semaphore hold, the refusals, and the error bookkeeping.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "vfs_peer.h"
#include "wy_gate.h"

namespace {

using vfstest::Vfs_peer;
using Request = Vfs_peer::Request;

// Every test uses a buffer of this size at the same place (a process keeps
// the first buffer it mapped), except the one without a data area.
constexpr uint32_t Buffer_size = 0x1000 + 0x2000;
// 0x3000 - 0x1000 = 0x2000, so one request carries at most 8192 bytes behind the 0x1000 byte
// header. The chunk counts and the "one byte too many" sizes below are derived from this number.
constexpr uint32_t Capacity = Buffer_size - 0x1000;

// The stdout capture of gtest covers the whole process and cannot be nested, so f must not call
// capture itself. A failure message printed by an EXPECT inside f lands in the returned string,
// but the test is still marked as failed.
std::string capture(const std::function<void()> &f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// The search resumes one position after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// The terminator is part of what is sent: "/a" becomes 3 bytes, which is why its request length is
// H + 3.
std::vector<uint8_t> with_nul(const std::string &s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The bytes are in the host's order, as both sides of the shared memory run on the same machine
// here.
std::vector<uint8_t> u32_bytes(uint32_t v) {
  std::vector<uint8_t> b(4);
  memcpy(b.data(), &v, 4);
  return b;
}
// The size test comes first because std::equal would otherwise read past a short data vector. An
// empty prefix matches anything, so a table row with {} says nothing about the data area.
bool starts_with(const std::vector<uint8_t> &data, const std::vector<uint8_t> &prefix) {
  return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

// r is captured by value, since the script runs after this function has returned.
Vfs_peer::Script result(int32_t r) {
  return [r](uint8_t *shm, const Request &) { Vfs_peer::put_result(shm, r); };
}
// Result and answer bytes at `offset` of the data area.
Vfs_peer::Script answer(int32_t r, std::vector<uint8_t> data, uint32_t offset = 0) {
  // The bytes are copied into the closure, so a temporary vector may be passed. Nothing is bounded
  // here: offset plus size must stay within the data area. Offset 4 places an answer behind the
  // length word of an ioctl record.
  return [r, data, offset](uint8_t *shm, const Request &) {
    Vfs_peer::put_result(shm, r);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) memcpy(shm + VFS_SHM_DATA_OFFSET + offset, data.data(), data.size());
  };
}

// ---------------------------------------------------------------------------

TEST(WolkVfs, BeforeRegistrationEveryRequestFailsAndReadyIsQuiet) {
  Vfs_peer &peer = Vfs_peer::shared(Buffer_size);
  // This has to come before the first library call, because a successful query would map the
  // buffer and the failures below could no longer be seen.
  peer.set_ready(false);
  if (wolk_vfs_ready()) GTEST_SKIP() << "needs a process of its own (ctest runs each case alone)";
  std::string out = capture([] { EXPECT_EQ(wolk_vfs_ready(), 0); });
  EXPECT_EQ(out, "");
  out = capture([] {
    char buf[4];
    EXPECT_EQ(wolk_vfs_open("/a", 0, 0), -1);
    EXPECT_EQ(wolk_vfs_read(3, buf, 4), -1);
    EXPECT_EQ(wolk_vfs_unlink("/a"), -1);
    EXPECT_EQ(wolk_rpmb_open(), -1);
  });
  // Four calls, four messages: each request queries the capability again and reports the failure
  // itself, while the ready query above printed nothing.
  EXPECT_EQ(count_of(out, "Failed! Query of  memory capability, return -19\n"), 4u) << out;
  EXPECT_TRUE(peer.requests().empty());

  // Once registered, the next request maps the buffer.
  peer.set_ready(true);
  peer.script(result(7));
  // The earlier failures must not have been remembered: the same process now finds the service
  // without any reset.
  EXPECT_EQ(wolk_vfs_ready(), 1);
  EXPECT_EQ(wolk_vfs_open("/a", 0, 0), 7);
}

TEST(WolkVfs, BufferWithoutDataAreaRefusesEveryRequest) {
  // A peer of its own with just the header page: 0x1000 - 0x1000 leaves 0 bytes for data, so even
  // requests that carry none, such as a read, are refused.
  Vfs_peer peer(0x1000, 0x80000);
  if (wolk_vfs_ready()) GTEST_SKIP() << "needs a process of its own (ctest runs each case alone)";
  // A known pattern in every byte makes any stray write visible in the loop at the end.
  memset(peer.shm(), 0xC3, 0x1000);
  char buf[8] = {};
  std::string out = capture([&] {
    EXPECT_EQ(wolk_vfs_open("/a", 0, 0), -1);
    EXPECT_EQ(wolk_vfs_write(3, "x", 1), -1);
    EXPECT_EQ(wolk_vfs_read(3, buf, 1), -1);
    EXPECT_EQ(wolk_rpmb_command(1, buf, 6, buf, 6), -1);
    EXPECT_EQ(wolk_vfs_ready(), 0);
  });
  EXPECT_NE(out.find("has no data area"), std::string::npos) << out;
  EXPECT_TRUE(peer.requests().empty());
  for (uint32_t i = 0; i < 0x1000; ++i) ASSERT_EQ(peer.shm()[i], 0xC3) << "byte " << i;
  EXPECT_TRUE(peer.guard_intact());
}

// One request: what the library wrote, and what the call gave.
struct Form {
  const char *what;
  // long is wide enough for the plain int results as well as for the directory handle, so one
  // table serves both.
  std::function<long()> call;
  // The header words expected in the peer's record of the request; length counts the header plus
  // the bytes sent, not the bytes asked for.
  uint32_t command, length, arg0, arg1, arg2;
  std::vector<uint8_t> data;  // the start of the data area
  Vfs_peer::Script script;
  long ret;
  // Null when the return value is all there is to compare.
  std::function<void()> check;  // what the caller got
};

TEST(WolkVfs, EachRequestFillsTheBufferAsTheAgentReadsIt) {
  Vfs_peer &peer = Vfs_peer::shared(Buffer_size);
  char value[WOLK_VFS_PROP_VALUE_MAX] = {};
  // Room for three entries while the scripted agent returns two, so the third shows whether more
  // was copied than the agent reported.
  uint8_t entries[3 * WOLK_VFS_DIRENT_SIZE] = {};
  // ioctl 7 just fetches word, whereas ioctl 117 sends the 9 in inout and gets 10 back in the same
  // place.
  uint32_t word = 0, inout = 9;
  uint8_t uuid[16] = {};
  char text[] = "hello";
  // Length and pointer. In shared memory the record becomes a 4 byte length followed by the text
  // itself; the pointer is not sent.
  wolk_vfs_ioctl_buf rec{5, text};
  uint8_t rpmb_req[6] = {1, 0, 0, 0, 0, 0}, rpmb_resp[19] = {};
  std::vector<uint8_t> dev_info(19, 0x42);
  std::vector<uint8_t> handle_answer(8);
  // Wider than 32 bits on purpose: it travels as two words, low 0x22334455 in arg0 and high 0x11
  // in arg1, and a lost upper half would show.
  uint64_t handle = 0x1122334455ull;
  memcpy(handle_answer.data(), &handle, 8);
  std::vector<uint8_t> two_entries(2 * WOLK_VFS_DIRENT_SIZE, 0xE1);
  std::vector<uint8_t> uuid_answer(16);
  for (int i = 0; i < 16; ++i) uuid_answer[i] = uint8_t(0xA0 + i);

  // The header size, the base of each length. "/data/f" adds 7 characters and a terminator, H + 8;
  // "/a" with "/bb" adds 3 + 4, H + 7; "rpmb.flag" with "ok" adds 10 + 3, H + 13.
  const uint32_t H = 0x1000;
  Form forms[] = {
      {"open", [] { return wolk_vfs_open("/data/f", 0x42, 0660); }, 0x11, H + 8, 0x42, 0660, 0,
       with_nul("/data/f"), result(5), 5, nullptr},
      {"close", [] { return wolk_vfs_close(5); }, 0x15, H, 5, 0, 0, {}, result(0), 0, nullptr},
      {"lseek", [] { return wolk_vfs_lseek(5, -3, 2); }, 0x18, H, 5, uint32_t(-3), 2, {}, result(10),
       10, nullptr},
      {"tell", [] { return wolk_vfs_tell(5); }, 0x18, H, 5, 0, 1, {}, result(4), 4, nullptr},
      {"ftruncate", [] { return wolk_vfs_ftruncate(5, 77); }, 0x16, H, 5, 77, 0, {}, result(0), 0,
       nullptr},
      {"unlink", [] { return wolk_vfs_unlink("/a"); }, 0x17, H + 3, 0, 0, 0, with_nul("/a"),
       result(0), 0, nullptr},
      {"mkdir", [] { return wolk_vfs_mkdir("/d", 0777); }, 0x21, H + 3, 0777, 0, 0, with_nul("/d"),
       result(0), 0, nullptr},
      {"rmdir", [] { return wolk_vfs_rmdir("/d"); }, 0x22, H + 3, 0, 0, 0, with_nul("/d"),
       result(0), 0, nullptr},
      {"rename", [] { return wolk_vfs_rename("/a", "/bb"); }, 0x19, H + 7, 0, 0, 0,
       cat(with_nul("/a"), with_nul("/bb")), result(0), 0, nullptr},
      {"copy", [] { return wolk_vfs_copy("/a", "/bb"); }, 0x1a, H + 7, 0, 0, 0,
       cat(with_nul("/a"), with_nul("/bb")), result(0), 0, nullptr},
      {"setprop", [] { return wolk_vfs_setprop("rpmb.flag", "ok"); }, 0x31, H + 13, 0, 0, 0,
       cat(with_nul("rpmb.flag"), with_nul("ok")), result(0), 0, nullptr},
      {"getprop", [&] { return wolk_vfs_getprop("rpmb", value); }, 0x32, H + 5, 0, 0, 0,
       with_nul("rpmb"), answer(0, with_nul("VIRTUAL")), 0,
       [&] { EXPECT_STREQ(value, "VIRTUAL"); }},
      {"opendir", [] { return long(wolk_vfs_opendir("/d")); }, 0x23, H + 3, 0, 0, 0, with_nul("/d"),
       [&](uint8_t *shm, const Request &) {
         Vfs_peer::put_result(shm, 0);
         // The handle lies directly behind the 4 byte result, in the header and not in the data
         // area, and is copied because 8 bytes at offset 4 are not aligned for a uint64_t.
         memcpy(shm + 4, handle_answer.data(), 8);
       },
       long(handle), nullptr},
      {"readdir", [&] { return wolk_vfs_readdir(handle, 3, entries); }, 0x24, H, 0x22334455, 0x11, 3,
       {}, answer(2, two_entries), 2,
       [&] {
         // The last byte of the second entry has arrived and the first byte of the third is
         // untouched, so exactly two entries were copied.
         EXPECT_EQ(entries[2 * WOLK_VFS_DIRENT_SIZE - 1], 0xE1);
         EXPECT_EQ(entries[2 * WOLK_VFS_DIRENT_SIZE], 0);
       }},
      {"closedir", [&] { return wolk_vfs_closedir(handle); }, 0x25, H, 0x22334455, 0x11, 0, {},
       result(0), 0, nullptr},
      {"ioctl 7", [&] { return wolk_vfs_ioctl(5, 7, &word); }, 0x14, 0x1200, 5, 7, 0, {},
       answer(0, u32_bytes(0xABCD)), 0, [&] { EXPECT_EQ(word, 0xABCDu); }},
      {"ioctl 117", [&] { return wolk_vfs_ioctl(5, 117, &inout); }, 0x14, 0x1200, 5, 117, 0,
       u32_bytes(9), answer(0, u32_bytes(10)), 0, [&] { EXPECT_EQ(inout, 10u); }},
      {"ioctl 80 sends nothing of its output buffer", [&] { return wolk_vfs_ioctl(5, 80, uuid); }, 0x14,
       0x1200, 5, 80, 0, u32_bytes(0), answer(0, uuid_answer), 0,
       [&] { EXPECT_EQ(memcmp(uuid, uuid_answer.data(), 16), 0); }},
      {"ioctl other", [&] { return wolk_vfs_ioctl(5, 33, &rec); }, 0x14, 0x1200, 5, 33, 0,
       cat(u32_bytes(5), {'h', 'e', 'l', 'l', 'o'}), answer(3, {'H', 'E', 'L', 'L', 'O'}, 4), 3,
       [&] { EXPECT_EQ(std::string(text), "HELLO"); }},
      {"rpmb open", [] { return wolk_rpmb_open(); }, 0x300, H, 0, 0, 0, {}, result(1), 1, nullptr},
      {"rpmb command: length counts the request",
       [&] { return wolk_rpmb_command(1, rpmb_req, 6, rpmb_resp, 19); }, 0x310, H + 6, 1, 6, 19,
       {1, 0, 0, 0, 0, 0}, answer(0, dev_info), 0,
       [&] { EXPECT_EQ(std::vector<uint8_t>(rpmb_resp, rpmb_resp + 19), dev_info); }},
      {"rpmb close", [] { return wolk_rpmb_close(1); }, 0x306, H, 1, 0, 0, {}, result(0), 0, nullptr},
  };
  for (Form &f : forms) {
    // Drops the record of the previous row, otherwise the count of one request below would fail
    // from the second row on.
    peer.clear();
    peer.script(f.script);
    EXPECT_EQ(f.call(), f.ret) << f.what;
    auto reqs = peer.requests();
    // ASSERT rather than EXPECT, because reqs[0] is read next and must exist.
    ASSERT_EQ(reqs.size(), 1u) << f.what;
    const Request &r = reqs[0];
    EXPECT_EQ(r.command, f.command) << f.what;
    EXPECT_EQ(r.length, f.length) << f.what;
    EXPECT_EQ(r.arg0, f.arg0) << f.what;
    EXPECT_EQ(r.arg1, f.arg1) << f.what;
    EXPECT_EQ(r.arg2, f.arg2) << f.what;
    EXPECT_TRUE(starts_with(r.data, f.data)) << f.what;
    EXPECT_TRUE(r.sem_held) << f.what << ": the semaphore was not held";
    if (f.check) f.check();
  }
}

TEST(WolkVfs, WritesAndReadsGoInChunksUnderOneHold) {
  Vfs_peer &peer = Vfs_peer::shared(Buffer_size);
  // 3 * 8192 + 10 = 24586 bytes, which makes three full chunks and a last one of 10.
  std::vector<uint8_t> data(3 * Capacity + 10);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);

  // Each chunk is written whole; the agent writes all of it.
  peer.script([](uint8_t *shm, const Request &r) { Vfs_peer::put_result(shm, int32_t(r.arg1)); });
  EXPECT_EQ(wolk_vfs_write(4, data.data(), data.size()), long(data.size()));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 4u);
  uint32_t off = 0;
  for (size_t i = 0; i < 4; ++i) {
    uint32_t chunk = i < 3 ? Capacity : 10;
    EXPECT_EQ(reqs[i].command, 0x13u);
    EXPECT_EQ(reqs[i].arg0, 4u);
    EXPECT_EQ(reqs[i].arg1, chunk);
    EXPECT_EQ(reqs[i].length, 0x1000 + chunk);
    // The peer's record may hold fewer bytes than the chunk had, so the comparison stops at
    // whichever is shorter.
    size_t n = std::min<size_t>(chunk, reqs[i].data.size());
    EXPECT_TRUE(std::equal(reqs[i].data.begin(), reqs[i].data.begin() + long(n), data.begin() + off))
        << "chunk " << i;
    EXPECT_TRUE(reqs[i].sem_held);
    off += chunk;
  }

  // A short second chunk ends the write: the first chunk and that number.
  peer.clear();
  // Answers queued with then are used up in order: 8192 for the first chunk, 100 for the second.
  // The write stops there and returns 8292, although two more chunks were left.
  peer.then(result(int32_t(Capacity)));
  peer.then(result(100));
  EXPECT_EQ(wolk_vfs_write(4, data.data(), data.size()), long(Capacity + 100));
  EXPECT_EQ(peer.requests().size(), 2u);

  // A short first read returns what it got at once.
  std::vector<uint8_t> in(2 * Capacity, 0);
  peer.clear();
  peer.script(answer(33, std::vector<uint8_t>(33, 0x77)));
  // 16384 bytes were asked for, but 33 is less than the first chunk of 8192, so no second request
  // follows.
  EXPECT_EQ(wolk_vfs_read(4, in.data(), in.size()), 33);
  ASSERT_EQ(peer.requests().size(), 1u);
  // A read passes its chunk size in arg1, while length stays at the bare header because no data
  // goes out.
  EXPECT_EQ(peer.requests()[0].arg1, Capacity);
  EXPECT_EQ(peer.requests()[0].length, 0x1000u);
  EXPECT_EQ(in[32], 0x77);
  EXPECT_EQ(in[33], 0);

  // A write of nothing sends nothing.
  peer.clear();
  // A null pointer is accepted here because the length is zero; with length 4 the same call is
  // refused as an invalid parameter.
  EXPECT_EQ(wolk_vfs_write(4, nullptr, 0), 0);
  EXPECT_TRUE(peer.requests().empty());
}

TEST(WolkVfs, AnswersAreBoundedByWhatWasAskedAndTheCallersBuffer) {
  Vfs_peer &peer = Vfs_peer::shared(Buffer_size);
  constexpr uint8_t G = 0xEE;  // guard after the caller's buffers

  // A read that claims more than the chunk: only the count is copied.
  std::vector<uint8_t> buf(100 + 16, G);
  peer.script(answer(int32_t(Capacity), std::vector<uint8_t>(Capacity, 0x31)));
  // The agent claims 8192 bytes for a request of 100. Both the copy and the return value are cut
  // to 100, and the 16 guard bytes behind it must survive.
  EXPECT_EQ(wolk_vfs_read(4, buf.data(), 100), 100);
  EXPECT_EQ(buf[99], 0x31);
  for (size_t i = 100; i < buf.size(); ++i) ASSERT_EQ(buf[i], G) << i;

  // A write whose agent claims more than it was given counts the chunk.
  peer.script(result(int32_t(Capacity)));
  // Without the cut the caller would be told that 8192 of its 50 bytes were written.
  EXPECT_EQ(wolk_vfs_write(4, buf.data(), 50), 50);

  // More entries than asked for: the maximum, whole entries only.
  std::vector<uint8_t> entries(2 * WOLK_VFS_DIRENT_SIZE + 16, G);
  peer.script(answer(5, std::vector<uint8_t>(5 * WOLK_VFS_DIRENT_SIZE, 0x44)));
  EXPECT_EQ(wolk_vfs_readdir(1, 2, entries.data()), 2);
  for (size_t i = 2 * WOLK_VFS_DIRENT_SIZE; i < entries.size(); ++i) ASSERT_EQ(entries[i], G) << i;
  peer.script(answer(5, {}));
  // A maximum of zero entries is a valid request: the claimed 5 is cut to 0 and nothing is copied.
  EXPECT_EQ(wolk_vfs_readdir(1, 0, entries.data()), 0);

  // A property value longer than the value buffer, without a terminator.
  std::vector<char> value(WOLK_VFS_PROP_VALUE_MAX + 16, char(G));
  peer.script(answer(0, std::vector<uint8_t>(Capacity, 'v')));
  EXPECT_EQ(wolk_vfs_getprop("p", value.data()), 0);
  // The last byte of the caller's buffer is kept for the terminator, which the library has to add
  // because the agent's answer has none.
  EXPECT_EQ(strlen(value.data()), size_t(WOLK_VFS_PROP_VALUE_MAX - 1));
  for (size_t i = WOLK_VFS_PROP_VALUE_MAX; i < value.size(); ++i) ASSERT_EQ(value[i], char(G)) << i;

  // An RPMB response: exactly the length asked for.
  std::vector<uint8_t> resp(19 + 16, G);
  uint8_t req[6] = {};
  peer.script(answer(0, std::vector<uint8_t>(Capacity, 0x52)));
  EXPECT_EQ(wolk_rpmb_command(1, req, 6, resp.data(), 19), 0);
  EXPECT_EQ(resp[18], 0x52);
  for (size_t i = 19; i < resp.size(); ++i) ASSERT_EQ(resp[i], G) << i;
}

TEST(WolkVfs, RequestsThatDoNotFitAreRefusedAndNothingIsSent) {
  Vfs_peer &peer = Vfs_peer::shared(Buffer_size);
  // The buffer must be mapped first, so that the refusals below come from the sizes and not from a
  // missing service.
  ASSERT_EQ(wolk_vfs_ready(), 1);
  memset(peer.shm(), 0xC3, Buffer_size);
  std::string long_path(Capacity, 'p');  // with its terminator one byte too many
  // Each string fits by itself with 4097 bytes, but the two together need 8194, so the check has
  // to be made on the sum.
  std::string half(Capacity / 2, 'h');
  std::vector<uint8_t> big(Capacity + 1, 1), small(8, 0);
  std::vector<uint8_t> payload(Capacity, 2);
  // The length word counts too: 4 + 8189 = 8193, one byte over the capacity.
  wolk_vfs_ioctl_buf rec{Capacity - 3, payload.data()};  // 4 + L > capacity
  struct Case {
    const char *what;
    std::function<long()> call;
  } cases[] = {
      {"path", [&] { return wolk_vfs_open(long_path.c_str(), 0, 0); }},
      {"two strings", [&] { return wolk_vfs_rename(half.c_str(), half.c_str()); }},
      {"property", [&] { return wolk_vfs_setprop(half.c_str(), half.c_str()); }},
      {"rpmb request", [&] { return wolk_rpmb_command(1, big.data(), Capacity + 1, small.data(), 8); }},
      {"rpmb response", [&] { return wolk_rpmb_command(1, small.data(), 6, big.data(), Capacity + 1); }},
      {"ioctl data", [&] { return wolk_vfs_ioctl(3, 33, &rec); }},
  };
  peer.clear();
  for (const Case &c : cases) {
    // The size check must come before the first write to shared memory, as the pattern is compared
    // over the header as well as the data area afterwards.
    std::string out = capture([&] { EXPECT_EQ(c.call(), -1) << c.what; });
    EXPECT_NE(out.find("do not fit vfs share memory"), std::string::npos) << c.what << ": " << out;
  }
  EXPECT_TRUE(peer.requests().empty());
  for (uint32_t i = 0; i < Buffer_size; ++i) ASSERT_EQ(peer.shm()[i], 0xC3) << "byte " << i;
  EXPECT_TRUE(peer.guard_intact());
}

TEST(WolkVfs, NegativeResultsAndTransportFailures) {
  Vfs_peer &peer = Vfs_peer::shared(Buffer_size);
  char buf[16];

  // The agent's errno: the last error, and the descriptor's own.
  peer.script(result(-13));
  std::string out = capture([] { EXPECT_EQ(wolk_vfs_open("/x", 0, 0), -1); });
  // The message shows the agent's raw negative value, while wolk_vfs_errno gives it as positive
  // 13.
  EXPECT_NE(out.find("Failed! Open '/x', return -13"), std::string::npos) << out;
  EXPECT_EQ(wolk_vfs_errno(), 13);
  peer.script(result(-5));
  capture([&] { EXPECT_EQ(wolk_vfs_read(6, buf, sizeof(buf)), -1); });
  EXPECT_EQ(wolk_vfs_ferror(6), 5);
  // Errors are kept per descriptor: the failed read on 6 leaves 7 without one.
  EXPECT_EQ(wolk_vfs_ferror(7), 0);
  // Close removes the descriptor's entry, whatever its own result.
  peer.script(result(-9));
  capture([] { EXPECT_EQ(wolk_vfs_close(6), -1); });
  EXPECT_EQ(wolk_vfs_ferror(6), 0);
  // The failed close still sets the last error, although the descriptor's own entry is gone.
  EXPECT_EQ(wolk_vfs_errno(), 9);
  // The most negative answer has no negation: it is kept as it stands.
  peer.script(result(INT32_MIN));
  capture([&] { EXPECT_EQ(wolk_vfs_read(8, buf, sizeof(buf)), -1); });
  // Negating -2147483648 would give 2147483648, which does not fit an int32_t.
  EXPECT_EQ(wolk_vfs_errno(), INT32_MIN);
  EXPECT_EQ(wolk_vfs_ferror(8), INT32_MIN);

  // readdir, and the RPMB calls, give the agent's result itself.
  peer.script(result(-2));
  out = capture([&] { EXPECT_EQ(wolk_vfs_readdir(0x77, 4, buf), -2); });
  // The handle is printed in decimal: 0x77 is 119.
  EXPECT_NE(out.find("Failed! Readdir 119, return -2"), std::string::npos) << out;
  EXPECT_EQ(wolk_vfs_errno(), 2);
  peer.script(result(-19));
  // One script answers both calls. Unlike wolk_vfs_open, which turns an agent error into -1, the
  // RPMB calls hand the -19 through.
  capture([] { EXPECT_EQ(wolk_rpmb_open(), -19); });
  capture([] { EXPECT_EQ(wolk_rpmb_close(1), -19); });

  // A failed opendir is no handle, whatever the handle words hold.
  peer.script([](uint8_t *shm, const Request &) {
    // The result word decides: with -2 there, the 0x1234 in the handle words must be ignored.
    Vfs_peer::put_result(shm, -2);
    uint64_t h = 0x1234;
    memcpy(shm + 4, &h, 8);
  });
  capture([] { EXPECT_EQ(wolk_vfs_opendir("/none"), -1); });

  // The size: three seeks.
  peer.clear();
  // The answers in order: the current position 10, the end at 300, and 10 again once the position
  // is restored.
  peer.then(result(10));
  peer.then(result(300));
  peer.then(result(10));
  EXPECT_EQ(wolk_vfs_size(3), 300);
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The third argument picks the base of the seek: 1 the current position, 2 the end, 0 the start.
  // The last request goes back to offset 10, so asking for the size leaves the file position
  // unchanged.
  EXPECT_EQ(reqs[0].arg2, 1u);
  EXPECT_EQ(reqs[1].arg2, 2u);
  EXPECT_EQ(reqs[2].arg1, 10u);
  EXPECT_EQ(reqs[2].arg2, 0u);

  // The IPC to the gateway fails: -1 for open and RPMB, -2 for the rest.
  peer.request_label(-22);
  out = capture([&] {
    EXPECT_EQ(wolk_vfs_open("/x", 0, 0), -1);
    EXPECT_EQ(wolk_vfs_read(3, buf, 4), -2);
    EXPECT_EQ(wolk_vfs_unlink("/x"), -2);
    EXPECT_EQ(wolk_rpmb_open(), -1);
    EXPECT_EQ(wolk_rpmb_command(1, buf, 6, buf, 6), -1);
  });
  EXPECT_EQ(count_of(out, "Failed! Ipc trigger, return -22\n"), 5u) << out;
  // The peer is shared within the process, so the failing label must be taken back before further
  // requests are made.
  peer.request_label(0);

  // Null arguments are refused before anything is sent.
  peer.clear();
  out = capture([&] {
    EXPECT_EQ(wolk_vfs_open(nullptr, 0, 0), -1);
    EXPECT_EQ(wolk_vfs_read(3, nullptr, 4), -1);
    EXPECT_EQ(wolk_vfs_write(3, nullptr, 4), -1);
    EXPECT_EQ(wolk_vfs_getprop("p", nullptr), -1);
    EXPECT_EQ(wolk_vfs_readdir(1, 1, nullptr), -1);
    EXPECT_EQ(wolk_vfs_ioctl(3, 7, nullptr), -1);
  });
  // Six calls, six messages, each refused by the parameter check before a request is built.
  EXPECT_EQ(count_of(out, "Failed! Invalid parameters\n"), 6u) << out;
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
