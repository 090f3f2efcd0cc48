// The file calls of libwYsst against a scripted "sst_vfs": the message of
// each call, the write's chunks through its bounce buffer, the message
// limit, 64-bit results and a program without the gate.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/registry.h"
#include "sst_inf_protocol.h"
#include "sst_vfs_calls.h"
#include "sst_client_protocol.h"
#include "test_support.h"
#include "wy_sst.h"

using namespace kern;

namespace {

// Records every request (its words as bytes, and for a write the bytes at
// the address it names, this being the caller's own process) and answers
// by operation: a label, by default 0; a write the length it was given
// unless told otherwise for its n-th chunk.
class Fake_vfs : public Server_object {
 public:
  struct Request {
    std::string msg;      // the message words
    std::string written;  // SST_VFS_WRITE: the chunk's bytes
    // The operation is the low half of word 0. In calls that take a descriptor the high half
    // carries it, so the cast must drop it.
    uint32_t op() const { return uint32_t(word(0)); }
    // Words beyond the end read as 0 instead of failing: for an 8-byte message word(0) is real and
    // word(1) is 0. Check msg.size() where that difference matters.
    uint64_t word(unsigned i) const {
      uint64_t w = 0;
      if (msg.size() >= 8 * (i + 1)) memcpy(&w, msg.data() + 8 * i, 8);
      return w;
    }
  };
  // The answer stays until it is replaced. It has no effect for SST_VFS_WRITE, whose label
  // dispatch takes from write_answers_ or the chunk length.
  void on(uint32_t op, int64_t label) {
    std::lock_guard l(lock_);
    labels_[op] = label;
  }
  // Chunks are numbered from 0 over the life of the object, not per sst_vfs_write call, so a
  // second write continues the count of the first.
  void write_answer(size_t chunk, int64_t label) {
    std::lock_guard l(lock_);
    write_answers_[chunk] = label;
  }
  // Returns a copy made under the lock, so a test can look through it while further requests are
  // recorded.
  std::vector<Request> requests() {
    std::lock_guard l(lock_);
    return requests_;
  }
  Msg_tag dispatch(uint64_t, Msg_tag tag, Ipc_stream &) override {
    Utcb *u = utcb();
    Request r;
    r.msg.assign(reinterpret_cast<const char *>(u->mr), size_t(tag.words) * 8);
    std::lock_guard l(lock_);
    int64_t label = labels_.count(r.op()) ? labels_[r.op()] : 0;
    if (r.op() == SST_VFS_WRITE) {
      // The bytes are copied before the answer goes out, while the caller is still waiting;
      // afterwards the address may hold something else.
      r.written.assign(reinterpret_cast<const char *>(uintptr_t(r.word(1))), size_t(r.word(2)));
      size_t n = writes_++;
      label = write_answers_.count(n) ? write_answers_[n] : int64_t(r.word(2));
    }
    // Recorded before the reply, so a caller that has its answer will find the request in
    // requests().
    requests_.push_back(r);
    return Msg_tag(label);
  }
  Cap_idx gate() const { return serving_.gate(); }

 private:
  std::mutex lock_;  // guards the fields below
  std::map<uint32_t, int64_t> labels_;
  std::map<size_t, int64_t> write_answers_;
  std::vector<Request> requests_;
  size_t writes_ = 0;
  // Declared last on purpose: members are constructed in order and destroyed in reverse, so the
  // lock and the records exist for as long as this member does.
  test::Serving serving_{this};
};

// "sst_vfs" of this program names `gate` (nothing for Cap_invalid).
void use_gate(Cap_idx gate) {
  // The name is added once per process and bound to this index. Later calls change only what the
  // index holds, so every test can bring its own server.
  static Cap_idx slot = [] {
    Cap_idx s = cap_alloc();
    cap_make_empty(s);
    add_name("sst_vfs", s);
    return s;
  }();
  if (cap_is_invalid(gate))
    cap_make_empty(slot);
  else
    cap_copy(slot, gate);
}

TEST(SstVfsCalls, AWriteGoesInChunksThroughTheBounceBuffer) {
  Fake_vfs &srv = test::kept<Fake_vfs>();
  use_gate(srv.gate());
  std::string data(70000, '\0');
  // The term i * 7 alone repeats every 256 bytes and would make all chunks look alike. Adding i /
  // 256 makes chunk 1 start with 0x80 where chunk 0 starts with 0x00.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 256);
  EXPECT_EQ(sst_vfs_write(9, data.data(), data.size()), 70000);
  std::vector<Fake_vfs::Request> r = srv.requests();
  ASSERT_EQ(r.size(), 3u);
  // 70000 = 2 * 32768 + 4464: two full chunks and the rest.
  const uint64_t sizes[] = {32768, 32768, 4464};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].op(), SST_VFS_WRITE);
    EXPECT_EQ(r[i].word(0) >> 32, 9u) << "the descriptor at offset 4";
    EXPECT_EQ(r[i].word(2), sizes[i]);
    EXPECT_EQ(r[i].written, data.substr(i * 32768, sizes[i])) << i;
    EXPECT_NE(r[i].word(1), uint64_t(reinterpret_cast<uintptr_t>(data.data()) + i * 32768))
        << "the library's buffer, not the caller's";
  }
  // Nothing to write sends nothing.
  EXPECT_EQ(sst_vfs_write(9, data.data(), 0), 0);
  EXPECT_EQ(srv.requests().size(), 3u);
}

TEST(SstVfsCalls, AShortChunkFailsTheWrite) {
  Fake_vfs &srv = test::kept<Fake_vfs>();
  use_gate(srv.gate());
  // Chunk 0 is accepted whole by default; chunk 1 offers 32768 bytes and only 100 are taken. The
  // call then returns -1, not the 32868 bytes accepted so far.
  srv.write_answer(1, 100);
  std::string data(70000, 'w');
  std::string out = test::capture_stdout([&] { EXPECT_EQ(sst_vfs_write(1, data.data(), data.size()), -1); });
  EXPECT_EQ(srv.requests().size(), 2u) << "no chunk after the short one";
  EXPECT_NE(out.find("<err> failed ! sst_vfs_write return 100"), std::string::npos) << out;
  // The failed write used up chunk numbers 0 and 1, so the single chunk of the next write is
  // number 2. Its -5 also becomes -1.
  srv.write_answer(2, -5);
  EXPECT_EQ(sst_vfs_write(1, data.data(), 10), -1);
}

TEST(SstVfsCalls, MessagesOfEveryCall) {
  Fake_vfs &srv = test::kept<Fake_vfs>();
  use_gate(srv.gate());
  // The scripted server never writes here; only the address is compared.
  char buf[600];
  auto bytes_at = [](const Fake_vfs::Request &r, size_t at, size_t n) { return r.msg.substr(at, n); };
  ASSERT_EQ(sst_vfs_open("dir/f", 0x242, 0600), 0);
  ASSERT_EQ(sst_vfs_rename("ab", "c"), 0);
  ASSERT_EQ(sst_vfs_mkdir("d", 0700), 0);
  ASSERT_EQ(sst_vfs_lseek(7, -5, 2), 0);
  ASSERT_EQ(sst_vfs_read(3, buf, 77), 0);
  ASSERT_EQ(sst_vfs_readdir(0x1122334455ull, 3, buf), 0);
  ASSERT_EQ(sst_vfs_ftruncate(4, 1ull << 33), 0);
  ASSERT_EQ(sst_vfs_closedir(0xAABBCCDDEEull), 0);
  ASSERT_EQ(sst_vfs_error(), 0);
  std::vector<Fake_vfs::Request> r = srv.requests();
  ASSERT_EQ(r.size(), 9u);
  // open: the path's length with its NUL at 8, the bytes at 16, flags and
  // mode at the next 4-byte boundaries.
  EXPECT_EQ(r[0].word(1), 6u);
  // The explicit length keeps the trailing NUL, which the message must contain.
  EXPECT_EQ(bytes_at(r[0], 16, 6), std::string("dir/f\0", 6));
  uint32_t fm[2];
  // The six path bytes at 16 end at 22, which rounds up to 24 for the flags; the mode follows at
  // 28.
  memcpy(fm, r[0].msg.data() + 24, 8);
  EXPECT_EQ(fm[0], 0x242u);
  EXPECT_EQ(fm[1], 0600u);
  // rename: the second string at the next 8-byte boundary.
  EXPECT_EQ(r[1].op(), SST_VFS_RENAME);
  EXPECT_EQ(r[1].word(1), 3u);
  // "ab" with its NUL ends at 19, so the second length stands at 24, which is word 3, and its
  // bytes at 32.
  EXPECT_EQ(r[1].word(3), 2u);
  EXPECT_EQ(bytes_at(r[1], 32, 2), std::string("c\0", 2));
  uint32_t mode;
  // "d" with its NUL ends at 18, so the mode stands at 20, inside word 2.
  memcpy(&mode, r[2].msg.data() + 20, 4);
  EXPECT_EQ(mode, 0700u);
  EXPECT_EQ(r[3].word(0), SST_VFS_LSEEK | 7ull << 32);
  EXPECT_EQ(int64_t(r[3].word(1)), -5);
  EXPECT_EQ(uint32_t(r[3].word(2)), 2u);
  EXPECT_EQ(r[4].word(1), uint64_t(reinterpret_cast<uintptr_t>(buf))) << "a read fills the caller's buffer";
  EXPECT_EQ(r[4].word(2), 77u);
  // Directory handles need more than 32 bits here, so a truncated one would show.
  EXPECT_EQ(r[5].word(1), 0x1122334455ull);
  EXPECT_EQ(uint32_t(r[5].word(2)), 3u);
  EXPECT_EQ(r[5].word(3), uint64_t(reinterpret_cast<uintptr_t>(buf)));
  EXPECT_EQ(r[6].word(1), 1ull << 33);
  EXPECT_EQ(r[7].word(1), 0xAABBCCDDEEull);
  // The operation alone takes four bytes, but messages are counted in whole words, hence 8.
  EXPECT_EQ(r[8].msg.size(), 8u);
}

TEST(SstVfsCalls, PathsUpToTheMessageLimit) {
  Fake_vfs &srv = test::kept<Fake_vfs>();
  use_gate(srv.gate());
  struct Case {
    std::function<int64_t(const char *)> call;
    // Each limit fills the same 504 bytes, or 63 words. unlink: 16 + 488 with the NUL. mkdir: 16 +
    // 484 + 4 for the mode. open: 16 + 480 + 8 for flags and mode. rename: 16 + 472, 8 for the
    // second length, then "x" with its NUL padded to 8.
    size_t fits;  // the longest path that is sent
  } cases[] = {
      {[](const char *p) { return int64_t(sst_vfs_unlink(p)); }, 487},
      {[](const char *p) { return int64_t(sst_vfs_exist(p)); }, 487},
      {[](const char *p) { return int64_t(sst_vfs_rmdir(p)); }, 487},
      {[](const char *p) { return sst_vfs_opendir(p); }, 487},
      {[](const char *p) { return int64_t(sst_vfs_mkdir(p, 0700)); }, 483},
      {[](const char *p) { return int64_t(sst_vfs_open(p, 2, 0)); }, 479},
      {[](const char *p) { return int64_t(sst_vfs_rename(p, "x")); }, 471},
  };
  for (const Case &c : cases) {
    const std::string fits(c.fits, 'p'), over(c.fits + 1, 'p');
    size_t before = srv.requests().size();
    EXPECT_EQ(c.call(fits.c_str()), 0) << c.fits;
    ASSERT_EQ(srv.requests().size(), before + 1) << c.fits;
    EXPECT_EQ(srv.requests().back().word(1), c.fits + 1);
    std::string out = test::capture_stdout([&] { EXPECT_EQ(c.call(over.c_str()), SST_ERR_MESSAGE_SIZE) << c.fits; });
    EXPECT_EQ(srv.requests().size(), before + 1) << "nothing sent for " << c.fits + 1;
    EXPECT_NE(out.find("message too long"), std::string::npos) << out;
  }
}

TEST(SstVfsCalls, ResultsWithoutLoss) {
  Fake_vfs &srv = test::kept<Fake_vfs>();
  use_gate(srv.gate());
  char buf[16];
  srv.on(SST_VFS_TELL, 5000000000ll);
  srv.on(SST_VFS_SIZE, 3000000000ll);
  srv.on(SST_VFS_LSEEK, 4000000000ll);
  // Above the largest int32_t: cut to 32 bits it would turn negative and pass for an error. The
  // 5000000000 of tell does not even fit 32 unsigned bits.
  srv.on(SST_VFS_READ, 2500000000ll);
  srv.on(SST_VFS_OPENDIR, 0x123456789ABll);
  EXPECT_EQ(sst_vfs_tell(1), 5000000000ll);
  EXPECT_EQ(sst_vfs_size(1), 3000000000ll);
  EXPECT_EQ(sst_vfs_lseek(1, 0, 0), 4000000000ll);
  EXPECT_EQ(sst_vfs_read(1, buf, sizeof(buf)), 2500000000ll);
  EXPECT_EQ(sst_vfs_opendir("d"), 0x123456789ABll);
  // Negative answers come back and are logged with the function's name.
  srv.on(SST_VFS_CLOSE, -9);
  // The server's own code is returned here, unlike in sst_vfs_write, which turns a failed chunk
  // into -1.
  std::string out = test::capture_stdout([&] { EXPECT_EQ(sst_vfs_close(4), -9); });
  EXPECT_NE(out.find("[sst:"), std::string::npos) << out;
  EXPECT_NE(out.find("/sst_vfs_close]<err> failed ! sst_vfs_close return -9"), std::string::npos) << out;
}

TEST(SstVfsCalls, WithoutTheGateOrWithNullPointers) {
  Fake_vfs &srv = test::kept<Fake_vfs>();
  use_gate(srv.gate());
  std::string out = test::capture_stdout([&] {
    // The gate is in place during these calls, so each -1 comes from the pointer check, and the
    // empty request list below confirms that nothing was sent.
    EXPECT_EQ(sst_vfs_open(nullptr, 0, 0), -1);
    EXPECT_EQ(sst_vfs_write(1, nullptr, 4), -1);
    EXPECT_EQ(sst_vfs_read(1, nullptr, 4), -1);
    EXPECT_EQ(sst_vfs_rename("a", nullptr), -1);
    EXPECT_EQ(sst_vfs_rename(nullptr, "a"), -1);
    EXPECT_EQ(sst_vfs_unlink(nullptr), -1);
    EXPECT_EQ(sst_vfs_exist(nullptr), -1);
    EXPECT_EQ(sst_vfs_mkdir(nullptr, 0), -1);
    EXPECT_EQ(sst_vfs_rmdir(nullptr), -1);
    EXPECT_EQ(sst_vfs_opendir(nullptr), -1);
    EXPECT_EQ(sst_vfs_readdir(1, 1, nullptr), -1);
  });
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_NE(out.find(" failed ! invalid parameters"), std::string::npos);

  use_gate(Cap_invalid);
  uint8_t entry[SST_VFS_DIRENT_SIZE];
  const auto calls = ssttest::every_vfs_call(entry);
  // Ties the list to the operation numbers, so a list that has fallen behind them fails here
  // instead of quietly testing less.
  ASSERT_EQ(calls.size(), ssttest::Vfs_calls);
  out = test::capture_stdout([&] {
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), -1) << "call " << i;
  });
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_NE(out.find(" failed ! query 'sst_vfs' capability"), std::string::npos);
}

}  // namespace
