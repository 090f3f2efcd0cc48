// The security manager's utilities: normal-world files through the
// gateway client library to the normal world's agent and its files, ROM
// files from a test ROM directory, the RPMB key status over an in-memory
// region, digests through a recording provider, dataspaces and strings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_region.h"
#include "fixtures.h"
#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/mem.h"
#include "nw/agent.h"
#include "sec_seams.h"
#include "sec_utils.h"
#include "test_support.h"
#include "vfs_peer.h"
#include "vfs_share_memory.h"
#include "wy_gate.h"

namespace {

bool has(const std::string &out, const std::string &text) { return out.find(text) != std::string::npos; }

// The gateway's file service in this process, each request performed by
// the normal world's agent over a root directory of the test.
class Nw_files : public ::testing::Test {
 protected:
  // Header offset plus 0x10000, which leaves 65536 bytes of data per request. The same figure
  // sizes the shared peer and is passed to agent.handle, so both sides agree where the buffer
  // ends.
  static constexpr uint32_t Buffer = VFS_SHM_DATA_OFFSET + 0x10000;
  Nw_files() : agent(tmp / "root", nullptr), peer(vfstest::Vfs_peer::shared(Buffer)) {
    peer.script([this](uint8_t *shm, const vfstest::Vfs_peer::Request &) { agent.handle(shm, Buffer); });
  }
  // The path is appended to "root" as text, so it must begin with a slash: "/data/x" becomes
  // root/data/x below the temporary directory.
  std::string host(const std::string &tee_path) { return tmp / ("root" + tee_path); }
  std::vector<uint32_t> commands() {
    std::vector<uint32_t> v;
    for (const auto &r : peer.requests()) v.push_back(r.command);
    return v;
  }
  bool sent(uint32_t cmd) {
    for (uint32_t c : commands())
      if (c == cmd) return true;
    return false;
  }
  // The bytes of a dataspace.
  static std::string contents(kern::Cap_idx ds, size_t n) {
    // The bytes are copied out before the detach, so the string outlives the mapping. It is built
    // with an explicit length, which keeps zero bytes, and n must not exceed the dataspace's size.
    void *a = attach_memory(ds);
    EXPECT_NE(a, nullptr);
    std::string s(static_cast<const char *>(a), n);
    detach_memory(a);
    return s;
  }

  // Order matters here: the agent is constructed from a path below tmp, and members are
  // initialised in declaration order and destroyed in reverse, so the directory outlives the
  // agent.
  nwtest::Temp_dir tmp;
  nw::Agent agent;
  vfstest::Vfs_peer &peer;
};

// Bytes run 7, 138, 13 and so on, modulo 256. As 131 is odd, all 256 values occur before the
// sequence repeats, so lost or shifted bytes show up in a comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 131 + 7);
  return s;
}

// ---------------------------------------------------------------------------
// Normal-world files
// ---------------------------------------------------------------------------

TEST_F(Nw_files, ReadVfsFileDs) {
  const std::string data = pattern(70000);  // more than one request's data area
  nwtest::write_file(host("/data/vendor/pqs/ta/image.ta"), data);
  nwtest::write_file(host("/data/vendor/pqs/ta/empty.ta"), "");
  // Above the limit: a sparse file whose size the agent reports.
  const std::string big = host("/data/vendor/pqs/ta/big.ta");
  nwtest::write_file(big, "");
  // truncate needs an existing file, hence the empty write first. The test stops if the size was
  // not set, because the file would then still be empty and give the same -1 with a different
  // message.
  ASSERT_EQ(truncate(big.c_str(), off_t(Sec_vfs_file_max + 1)), 0);
  const std::string at_limit = host("/data/vendor/pqs/ta/limit.ta");

  // Result 1 is a refused argument, 3 a file that can't be opened, and -1 a size refused after
  // opening. The last kind has sends true and reads false: the size is checked before a single
  // byte is fetched. A null log means that the printed text is not checked.
  struct Case {
    const char *path;
    int result;
    const char *log;
    bool sends;      // a request reaches the normal world
    bool reads;      // a READ reaches it
  } cases[] = {
      {"/data/vendor/pqs/ta/image.ta", 0, nullptr, true, true},
      {"/data/vendor/pqs/ta/missing.ta", 3, "open file failed, path: '/data/vendor/pqs/ta/missing.ta'", true, false},
      {"", 1, nullptr, false, false},
      {nullptr, 1, "invalid parameters", false, false},
      {"/data/vendor/pqs/ta/big.ta", -1, "above the limit", true, false},
      {"/data/vendor/pqs/ta/empty.ta", -1, "incorrect parameter, size=0", true, false},
  };
  for (const Case &c : cases) {
    // The peer keeps its record of requests until cleared, so without this the sends and reads
    // checks would see the previous case's traffic.
    peer.clear();
    kern::Cap_idx slot = kern::Cap_invalid;
    std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(read_vfs_file_ds(c.path, slot), c.result) << (c.path ? c.path : "null"); });
    if (c.log) {
      EXPECT_TRUE(has(out, c.log)) << out;
    }
    EXPECT_EQ(!peer.requests().empty(), c.sends) << (c.path ? c.path : "null");
    EXPECT_EQ(sent(VFS_CMD_READ), c.reads) << (c.path ? c.path : "null");
    if (c.result == 0) {
      ASSERT_FALSE(kern::cap_is_invalid(slot));
      // The dataspace may be larger than the file because memory comes in whole pages: with pages
      // of 4096 bytes, 70000 bytes take 73728. The comparison below therefore uses the file's
      // length, not the dataspace's.
      EXPECT_GE(kern::ds_size(slot), (long long)data.size());
      EXPECT_EQ(contents(slot, data.size()), data);
      free_capability(slot);
    } else {
      EXPECT_TRUE(kern::cap_is_invalid(slot)) << (c.path ? c.path : "null");
    }
  }
  (void)at_limit;

  // A slot that holds a dataspace gets a new one; the old one is freed.
  kern::Cap_idx slot = allocate_memory(4096);
  kern::Cap_idx old = slot;
  ASSERT_EQ(read_vfs_file_ds("/data/vendor/pqs/ta/image.ta", slot), 0);
  EXPECT_EQ(contents(slot, 16), data.substr(0, 16));
  // The new dataspace may be given the index just freed. Then old names the new object and is
  // rightly valid, so the check only makes sense when the indices differ.
  if (slot != old) {
    EXPECT_FALSE(kern::cap_valid(old));
  }
  free_capability(slot);

  // A read that the normal world cuts short: the slot goes.
  slot = kern::Cap_invalid;
  peer.then([this](uint8_t *shm, const vfstest::Vfs_peer::Request &) { agent.handle(shm, Buffer); });  // open
  peer.then([this](uint8_t *shm, const vfstest::Vfs_peer::Request &) { agent.handle(shm, Buffer); });  // seek to the end
  peer.then([this](uint8_t *shm, const vfstest::Vfs_peer::Request &) { agent.handle(shm, Buffer); });  // and back
  // The size is found by one seek to the end and one back, so the fourth request is the first
  // READ. Its -5 reaches the caller as -1, and the slot must not be left holding a partly filled
  // dataspace.
  peer.then([](uint8_t *shm, const vfstest::Vfs_peer::Request &) { vfstest::Vfs_peer::put_result(shm, -5); });
  std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(read_vfs_file_ds("/data/vendor/pqs/ta/image.ta", slot), -1); });
  EXPECT_TRUE(has(out, "read file failed, ret: ")) << out;
  EXPECT_TRUE(kern::cap_is_invalid(slot));
}

// An existence check can keep the file it opened; a read of that path is
// then served by the same descriptor (no second OPEN), and reads the file
// that was found even when the path is replaced in between. A read of
// another path opens its own. The kept file stays open until its holder
// closes it, at once or through the closing thread.
TEST_F(Nw_files, TheFileAnExistenceCheckKeptIsTheOneRead) {
  const std::string data = pattern(5000), other = "another image";
  const std::string a = "/vendor/pqs/ta/a.ta", b = "/vendor/pqs/ta/b.ta";
  nwtest::write_file(host(a), data);
  nwtest::write_file(host(b), other);
  // The first OPEN in both lists comes from the existence check. With the kept file the read adds
  // no OPEN and no CLOSE, as the descriptor still belongs to its holder; for another path it opens
  // and closes its own. 5000 bytes fit one request, hence the single READ.
  const std::vector<uint32_t> read_kept = {VFS_CMD_OPEN, VFS_CMD_SEEK, VFS_CMD_SEEK, VFS_CMD_READ};
  const std::vector<uint32_t> read_own = {VFS_CMD_OPEN, VFS_CMD_OPEN, VFS_CMD_SEEK, VFS_CMD_SEEK,
                                          VFS_CMD_READ, VFS_CMD_CLOSE};
  struct Case {
    const char *what;
    std::string read;
    bool replace;  // the path gets a new file between the check and the read
    std::vector<uint32_t> commands;
    const std::string *result;
    size_t left_open;
  } cases[] = {
      {"the kept file", a, false, read_kept, &data, 1},
      {"the kept file, its path replaced", a, true, read_kept, &data, 1},
      {"another path", b, false, read_own, &other, 1},
  };
  for (const Case &c : cases) {
    // Written anew each round, because the case that replaces the path leaves other contents
    // behind.
    nwtest::write_file(host(a), data);
    peer.clear();
    Vfs_file kept;
    ASSERT_TRUE(is_vfs_file_exist(a.c_str(), &kept)) << c.what;
    ASSERT_TRUE(kept.ok()) << c.what;
    if (c.replace) {
      // Removing before writing creates a separate file. Overwriting in place would change the
      // very file the kept descriptor refers to, and the case would prove nothing.
      std::filesystem::remove(host(a));
      nwtest::write_file(host(a), "a newer file");
    }
    kern::Cap_idx slot = kern::Cap_invalid;
    uint64_t size = 0;
    ASSERT_EQ(read_vfs_file_ds(c.read.c_str(), slot, &size, &kept), 0) << c.what;
    // The reported size is the file's exact length, here 5000, and not the page-rounded size of
    // the dataspace, so callers can tell where the data ends.
    EXPECT_EQ(size, c.result->size()) << c.what;
    EXPECT_EQ(contents(slot, c.result->size()), *c.result) << c.what;
    free_capability(slot);
    // Compared before kept.close(), which would add a request of its own to the record.
    EXPECT_EQ(commands(), c.commands) << c.what;
    EXPECT_EQ(agent.open_files(), c.left_open) << c.what;
    kept.close();
    EXPECT_EQ(agent.open_files(), 0u) << c.what;
  }

  // A missing file keeps nothing.
  Vfs_file none;
  EXPECT_FALSE(is_vfs_file_exist("/vendor/pqs/ta/missing.ta", &none));
  EXPECT_FALSE(none.ok());

  // The closing thread closes what it is given, in its own time.
  for (int i = 0; i < 3; ++i) {
    Vfs_file later;
    ASSERT_TRUE(is_vfs_file_exist(a.c_str(), &later));
    // Ownership moves to the closing thread. The local object must be empty afterwards, or its
    // destruction at the end of the scope could close the same descriptor a second time.
    close_vfs_file_later(std::move(later));
    EXPECT_FALSE(later.ok());
  }
  // The closes run on another thread, so the count below is only settled once this wait returns.
  wait_vfs_closes();
  EXPECT_EQ(agent.open_files(), 0u);
}

// Follows one file from creation to deletion. The functions share a set of positive codes: 1 bad
// argument, 3 open failed, 5 delete failed, 6 directory not made, 7 short read. The size query
// returns a length instead, so its failures are negative: -1 for a bad path and -2 for a missing
// file.
TEST_F(Nw_files, SmallFileFunctions) {
  const char *path = "/data/vendor/pqs/note.bin";
  const std::string data = "secure manager";
  EXPECT_EQ(write_vfs_file(path, data.data(), uint32_t(data.size())), 0);
  EXPECT_EQ(nwtest::read_file(host(path)), data);
  EXPECT_TRUE(is_vfs_file_exist(path));
  EXPECT_EQ(get_vfs_file_size(path), int64_t(data.size()));
  char buf[32] = {};
  EXPECT_EQ(read_vfs_file(path, buf, uint32_t(data.size())), 0);
  // read_vfs_file adds no terminator that this relies on: the buffer starts zeroed and only 14 of
  // its 32 bytes are filled.
  EXPECT_EQ(std::string(buf), data);
  // The requested count must be met exactly. The file holds 14 bytes, so asking for 20 is a
  // failure and not a short success.
  std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(read_vfs_file(path, buf, 20), 7); });
  EXPECT_TRUE(has(out, "read count 14 != expected 20")) << out;

  EXPECT_EQ(delete_vfs_file(path), 0);
  EXPECT_FALSE(std::filesystem::exists(host(path)));
  EXPECT_FALSE(is_vfs_file_exist(path));
  EXPECT_EQ(get_vfs_file_size(path), -2);
  out = kern::test::capture_stdout([&] { EXPECT_EQ(delete_vfs_file(path), 5); });
  EXPECT_TRUE(has(out, "delete file '/data/vendor/pqs/note.bin' failed")) << out;
  EXPECT_EQ(read_vfs_file(path, buf, 4), 3);

  EXPECT_EQ(create_vfs_dir("/data/vendor/pqs/made"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(host("/data/vendor/pqs/made")));
  EXPECT_EQ(create_vfs_dir("/data/vendor/pqs/made"), 0) << "a directory that is there";
  // Only the last component is created; missing parents make the call fail.
  EXPECT_EQ(create_vfs_dir("/data/vendor/pqs/no/such/parent"), 6);

  // Bad arguments are refused before anything is sent.
  peer.clear();
  EXPECT_EQ(write_vfs_file("", "x", 1), 1);
  EXPECT_EQ(write_vfs_file(path, nullptr, 1), 1);
  EXPECT_EQ(write_vfs_file(path, "x", 0), 1);
  EXPECT_EQ(read_vfs_file(nullptr, buf, 1), 1);
  EXPECT_EQ(delete_vfs_file(""), 1);
  EXPECT_FALSE(is_vfs_file_exist(""));
  EXPECT_EQ(get_vfs_file_size(nullptr), -1);
  EXPECT_EQ(create_vfs_dir(""), 1);
  EXPECT_EQ(vfs_ioctl("", 1, buf), 1);
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(Nw_files, VfsIoctlPassesNonNegativeResults) {
  std::vector<uint32_t> seen;
  int32_t answer = 5;
  // The hook captures answer by reference, so changing the variable later changes what the next
  // request gets.
  agent.set_ioctl_hook([&](uint32_t request, uint8_t *, uint32_t) {
    seen.push_back(request);
    return answer;
  });
  nwtest::write_file(host("/data/vendor/pqs/dev"), "");
  uint8_t bytes[8] = {};
  wolk_vfs_ioctl_buf arg{sizeof(bytes), bytes};
  EXPECT_EQ(vfs_ioctl("/data/vendor/pqs/dev", 33, &arg), 5);
  answer = -22;
  std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(vfs_ioctl("/data/vendor/pqs/dev", 34, &arg), 4); });
  // The agent's -22 does not reach the log. What is printed is the client call's own -1, and the
  // caller gets 4, so the original error is lost on this path.
  EXPECT_TRUE(has(out, "ioctl failed, err:-1")) << out;
  EXPECT_EQ(seen, (std::vector<uint32_t>{33, 34}));
  EXPECT_EQ(vfs_ioctl("/data/vendor/pqs/none", 33, &arg), 3);
  // The fingerprint TA's identity on "/dev/tz_vfs".
  std::array<uint8_t, 16> fp;
  for (unsigned i = 0; i < 16; ++i) fp[i] = uint8_t(0xA0 + i);
  agent.set_fp_uuid(fp);
  uint8_t uuid[16] = {};
  EXPECT_EQ(vfs_ioctl(nw::Tz_vfs_path, TZ_VFS_IOCTL_FP_UUID, uuid), 0);
  EXPECT_EQ(memcmp(uuid, fp.data(), 16), 0);
  // Still two: the missing file failed at its open, and the agent answered the identity request
  // itself, so neither came to the hook.
  EXPECT_EQ(seen.size(), 2u);
}

// ---------------------------------------------------------------------------
// ROM files
// ---------------------------------------------------------------------------

TEST(RomFiles, SizeReadAndDataspace) {
  nwtest::Temp_dir rom;
  kern::set_rom_dir(rom.path());
  const std::string data = pattern(5000);
  nwtest::write_file(rom / "blob.bin", data);
  nwtest::write_file(rom / "empty.bin", "");

  EXPECT_EQ(get_rom_file_size("rom/blob.bin"), 5000);
  EXPECT_EQ(get_rom_file_size("rom/none"), -2);
  EXPECT_EQ(get_rom_file_size(""), -1);
  std::vector<char> buf(5000);
  // Asking for less than the file holds succeeds and yields its beginning. Asking for 6000 of 5000
  // bytes below fails with 7, as for normal-world files.
  EXPECT_EQ(read_rom_file("rom/blob.bin", buf.data(), 100), 0);
  EXPECT_EQ(std::string(buf.data(), 100), data.substr(0, 100));
  std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(read_rom_file("rom/blob.bin", buf.data(), 6000), 7); });
  EXPECT_TRUE(has(out, "read file failed, ret: 5000")) << out;
  EXPECT_EQ(read_rom_file("rom/none", buf.data(), 1), 3);
  EXPECT_EQ(read_rom_file("rom/blob.bin", nullptr, 1), 1);

  // The codes match those of read_vfs_file_ds: 1 for an empty or null path, 3 for a file that
  // can't be opened, -1 for an empty one. A path that climbs out with ".." ends like a missing
  // file.
  struct Case {
    const char *path;
    int result;
  } cases[] = {{"rom/blob.bin", 0}, {"rom/none", 3}, {"", 1}, {nullptr, 1}, {"rom/empty.bin", -1},
               {"rom/../etc/passwd", 3}};
  for (const Case &c : cases) {
    kern::Cap_idx slot = kern::Cap_invalid;
    EXPECT_EQ(read_rom_file_ds(c.path, slot), c.result) << (c.path ? c.path : "null");
    if (c.result == 0) {
      void *a = attach_memory(slot);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(std::string(static_cast<char *>(a), data.size()), data);
      detach_memory(a);
      free_capability(slot);
    } else {
      EXPECT_TRUE(kern::cap_is_invalid(slot));
    }
  }
}

// ---------------------------------------------------------------------------
// RPMB
// ---------------------------------------------------------------------------

TEST(RpmbUtilities, KeyStatusBlocksAndGeometry) {
  sectest::Fake_region r(1024);
  // The status counts only when the call itself succeeded: result -2005 with status 0 must give
  // unknown, not OK. A status outside 0 to 2 is unknown too. 0xFFFF0007 becomes -65529 as an int,
  // and the log prints it in that form.
  struct Case {
    int result;
    uint32_t status;
    int want;
  } cases[] = {{0, 0, RPMB_KEY_OK},           {0, 1, RPMB_KEY_NOT_PROGRAMMED},
               {0, 2, RPMB_KEY_AUTH_FAILURE}, {0, 3, Rpmb_key_unknown},
               {-2005, 0, Rpmb_key_unknown},  {int(0xFFFF0007), 0, Rpmb_key_unknown}};
  for (const Case &c : cases) {
    r.set_key_status(c.result, c.status);
    std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(get_rpmb_status(), c.want) << c.status; });
    if (c.result != 0) {
      EXPECT_TRUE(has(out, "fail to sst_rpmb_get_key_status, return " + std::to_string(c.result))) << out;
    }
  }

  EXPECT_EQ(get_rpmb_block_size(), 256);
  EXPECT_EQ(get_rpmb_block_count(), 1024);
  r.set_count_result(-2003);
  EXPECT_EQ(get_rpmb_block_count(), -2003);

  uint8_t in[512], out_buf[512];
  for (int i = 0; i < 512; ++i) in[i] = uint8_t(i);
  // 512 bytes are two blocks of 256, so this covers blocks 10 and 11.
  EXPECT_EQ(write_rpmb_blocks(10, in, 512), 0);
  EXPECT_EQ(read_rpmb_blocks(10, out_buf, 512), 0);
  EXPECT_EQ(memcmp(in, out_buf, 512), 0);
  std::string out = kern::test::capture_stdout([&] {
    EXPECT_EQ(read_rpmb_blocks(0, nullptr, 256), -1);
    EXPECT_EQ(write_rpmb_blocks(0, in, 0), -1);
  });
  EXPECT_TRUE(has(out, "invalid parameters.")) << out;
  // The two recorded operations are the write and the read above, each sent whole although it
  // spans two blocks.
  EXPECT_EQ(r.ops().size(), 2u) << "refused calls reach no server";
  r.fail(sectest::Fake_region::Kind::Read, 0, -2012);
  out = kern::test::capture_stdout([&] { EXPECT_EQ(read_rpmb_blocks(10, out_buf, 256), -2012); });
  EXPECT_TRUE(has(out, "fail to sst_rpmb_read_blocks, return -2012")) << out;
}

// ---------------------------------------------------------------------------
// Digest
// ---------------------------------------------------------------------------

// The crypto provider's calls, recorded; a call can be told to fail.
struct Recording_provider {
  // The provider table holds plain function pointers with no place for a context of its own, so
  // the record and the switches are static. They keep their values from one test to the next, and
  // tests clear what they count.
  static inline std::vector<uint32_t> updates;
  static inline int opens = 0, closes = 0;
  static inline int fail_open = 0, fail_start = 0, fail_update = 0, fail_finish = 0;
  static int open(wy_cp_ctx **c, uint32_t cls, uint32_t alg) {
    ++opens;
    // A forced failure skips the real open, so no context exists and none has to be closed.
    return fail_open ? fail_open : sec_crypto_digest_provider().open(c, cls, alg);
  }
  static int start(wy_cp_ctx *c) { return fail_start ? fail_start : sec_crypto_digest_provider().start(c); }
  static int update(wy_cp_ctx *c, const void *d, uint32_t n) {
    // Noted before the outcome is decided, so a failing update is recorded as well.
    updates.push_back(n);
    return fail_update ? fail_update : sec_crypto_digest_provider().update(c, d, n);
  }
  static int finish(wy_cp_ctx *c, void *o, uint32_t *n) {
    return fail_finish ? fail_finish : sec_crypto_digest_provider().finish(c, o, n);
  }
  static int close(wy_cp_ctx *c) {
    ++closes;
    // Always forwarded, because after a forced failure in start, update or finish the real context
    // is still open and has to be released.
    return sec_crypto_digest_provider().close(c);
  }
  static constexpr Sec_digest_provider calls{open, start, update, finish, close};
};

// Upper-case hex, through the library's own conversion (checked below).
std::string hex(const uint8_t *p, size_t n) {
  // One byte more than the digits, since bytes_to_hex ends its output with a zero; pop_back
  // removes it. 32 bytes need room for 65 characters and leave a string of 64.
  std::string s(2 * n + 1, '\0');
  bytes_to_hex(s.data(), p, uint32_t(n));
  s.pop_back();
  return s;
}

TEST(Digest, UpdatesOf1024BytesAndPublishedVectors) {
  using P = Recording_provider;
  sec_set_digest_provider(&P::calls);
  std::vector<uint8_t> data(2048, 0x61);
  uint8_t out[64];
  struct Case {
    uint32_t len;
    // Input is cut into pieces of at most 1024 bytes: 1500 gives 1024 and 476. An exact multiple
    // must not be followed by an empty update.
    std::vector<uint32_t> updates;
  } sizes[] = {{2048, {1024, 1024}}, {1500, {1024, 476}}, {1024, {1024}}, {1, {1}}};
  for (const Case &c : sizes) {
    P::updates.clear();
    // n is the room on entry and the digest's length on return, so it has to be set again before
    // each call.
    uint32_t n = sizeof(out);
    ASSERT_EQ(wy_digest(Sec_digest_sha256, data.data(), c.len, out, &n), 0);
    EXPECT_EQ(n, 32u);
    EXPECT_EQ(P::updates, c.updates) << c.len;
  }

  // "abc" under SHA-256 (FIPS 180-2) and MD5 (RFC 1321, the provider's 0x1000).
  struct Vector {
    uint32_t alg, size;
    const char *hex;
  } vectors[] = {
      {Sec_digest_sha256, 32, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {Sec_digest_md5, 16, "900150983CD24FB0D6963F7D28E17F72"},
      {2, 20, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
  };
  for (const Vector &v : vectors) {
    uint32_t n = sizeof(out);
    ASSERT_EQ(wy_digest(v.alg, "abc", 3, out, &n), 0);
    EXPECT_EQ(n, v.size);
    EXPECT_EQ(hex(out, n), v.hex) << v.alg;
  }
  EXPECT_EQ(P::opens, P::closes);
  sec_set_digest_provider(nullptr);
}

TEST(Digest, RefusalsAndProviderFailures) {
  using P = Recording_provider;
  sec_set_digest_provider(&P::calls);
  uint8_t out[40];
  // A room smaller than the digest: refused, not one byte written.
  memset(out, 0xEE, sizeof(out));
  uint32_t n = 31;
  std::string log = kern::test::capture_stdout([&] { EXPECT_EQ(wy_digest(Sec_digest_sha256, "abc", 3, out, &n), -1); });
  EXPECT_TRUE(has(log, "check parameters failed! error")) << log;
  for (uint8_t b : out) ASSERT_EQ(b, 0xEE);
  EXPECT_EQ(n, 31u);
  // Room equal to the digest's length is enough. The 0xEE left at index 16 shows that nothing was
  // written past it.
  n = 16;
  EXPECT_EQ(wy_digest(Sec_digest_md5, "abc", 3, out, &n), 0);
  EXPECT_EQ(out[16], 0xEE) << "16 bytes into a room of 16";

  n = sizeof(out);
  // Algorithm 4 is a supported one, as the fault cases below get past the algorithm check with it.
  // Each refusal here is thus due to the one bad argument.
  EXPECT_EQ(wy_digest(4, nullptr, 3, out, &n), -1);
  EXPECT_EQ(wy_digest(4, "abc", 0, out, &n), -1);
  EXPECT_EQ(wy_digest(4, "abc", 3, nullptr, &n), -1);
  log = kern::test::capture_stdout([&] {
    EXPECT_EQ(wy_digest(7, "abc", 3, out, &n), -3);
    EXPECT_EQ(wy_digest(0, "abc", 3, out, &n), -3);
  });
  EXPECT_TRUE(has(log, "DIGEST algorithm is not supported, the current algorithm is 7.")) << log;

  struct Fault {
    // Points at the switch to set for the case. Failures while opening or starting give -4, and
    // those while hashing or finishing give -5; the provider's own -6 appears only in the log.
    int *which;
    int result;
    const char *log;
  } faults[] = {
      {&P::fail_open, -4, "Connection crypto service failed, err: -6."},
      {&P::fail_start, -4, "Start hash calculation failed, err: -6."},
      {&P::fail_update, -5, "hash calculation failed, err: -6."},
      {&P::fail_finish, -5, "The end of the hash calculation failed, err: -6."},
  };
  for (const Fault &f : faults) {
    *f.which = -6;
    P::opens = P::closes = 0;
    log = kern::test::capture_stdout([&] { EXPECT_EQ(wy_digest(4, "abc", 3, out, &n), f.result); });
    EXPECT_TRUE(has(log, f.log)) << log;
    // A context that was opened is closed exactly once whichever later step fails, while a failed
    // open leaves nothing to close.
    EXPECT_EQ(P::closes, f.which == &P::fail_open ? 0 : 1) << "closed once opened";
    *f.which = 0;
  }
  sec_set_digest_provider(nullptr);
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

TEST(Memory, AllocateAttachAndHolder) {
  std::string log = kern::test::capture_stdout([&] {
    EXPECT_TRUE(kern::cap_is_invalid(allocate_memory(0)));
    EXPECT_TRUE(kern::cap_is_invalid(allocate_memory(-5)));
    EXPECT_EQ(attach_memory(kern::Cap_invalid), nullptr);
  });
  EXPECT_TRUE(has(log, "incorrect parameter, size=0")) << log;
  EXPECT_TRUE(has(log, "invalid dataspace cap")) << log;

  kern::Cap_idx ds = allocate_memory(10000);
  ASSERT_FALSE(kern::cap_is_invalid(ds));
  EXPECT_EQ(kern::cap_type(ds), kern::Obj_type::Dataspace);
  void *addr = nullptr;
  uint64_t size = 0;
  {
    Sec_region_holder holder;
    ASSERT_EQ(attach_dataspace(ds, &addr, &size, holder), 0);
    // The attached size is the page-rounded one: 10000 bytes become three pages of 4096.
    EXPECT_EQ(size, 12288u);
    EXPECT_EQ(holder.get(), addr);
    // The last byte that was asked for. Finding it again through the second attachment shows that
    // both mappings have the same memory behind them.
    static_cast<uint8_t *>(addr)[9999] = 0x42;
    // Replacing the attachment detaches the first.
    void *second = nullptr;
    ASSERT_EQ(attach_dataspace(ds, &second, &size, holder), 0);
    EXPECT_EQ(static_cast<uint8_t *>(second)[9999], 0x42);
    EXPECT_NE(detach_memory(addr), 0) << "already detached";
    // Keeps the address the holder now owns, so that the check after the scope tests the holder's
    // destructor and not the earlier replacement.
    addr = second;
  }
  EXPECT_NE(detach_memory(addr), 0) << "the holder detached it";
  log = kern::test::capture_stdout([&] {
    Sec_region_holder h;
    EXPECT_EQ(attach_dataspace(kern::Cap_invalid, &addr, &size, h), -1);
  });
  EXPECT_TRUE(has(log, "cap is not valid")) << log;
  free_capability(ds);
  EXPECT_FALSE(kern::cap_valid(ds));
  free_capability(kern::Cap_invalid);
}

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

TEST(Strings, EmptinessEqualityAndDigits) {
  EXPECT_TRUE(str_is_empty(nullptr));
  EXPECT_TRUE(str_is_empty(""));
  EXPECT_FALSE(str_is_empty("a"));
  EXPECT_TRUE(str_equal("abc", "abc"));
  EXPECT_FALSE(str_equal("abc", "abcd"));
  EXPECT_FALSE(str_equal("abc", "abd"));
  // Null equals nothing, not even another null, although str_is_empty treats null and "" alike.
  EXPECT_FALSE(str_equal(nullptr, nullptr));
  EXPECT_FALSE(str_equal("", nullptr));
  EXPECT_TRUE(str_equal("", ""));
  uint8_t v = 0xFF;
  EXPECT_EQ(char_to_ascii('7', &v), 7);
  EXPECT_EQ(v, 7);
  // The value is returned as well as stored, and the output pointer may be null.
  EXPECT_EQ(char_to_ascii('a', nullptr), 10);
  EXPECT_EQ(char_to_ascii('F', nullptr), 15);
  std::string log = kern::test::capture_stdout([&] { EXPECT_EQ(char_to_ascii('g', &v), -1); });
  EXPECT_TRUE(has(log, "invalid char 'g' ")) << log;
}

TEST(Strings, HexConversions) {
  struct Case {
    const char *text;
    uint32_t room;
    int result;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"00ff7A", 8, 0, {0x00, 0xff, 0x7a}},
      {"abc", 8, 0, {0xab, 0xc0}},  // an odd last digit is a high nibble
      {"", 8, 0, {}},
      {"12x4", 8, -1, {}},
      {"123456", 2, -1, {}},        // three bytes into two
  };
  for (const Case &c : cases) {
    uint8_t out[8] = {};
    // Passes the capacity in and receives the number of bytes written, like the digest's length
    // argument.
    uint32_t n = c.room;
    int r;
    kern::test::capture_stdout([&] { r = hex_to_bytes(c.text, out, &n); });
    EXPECT_EQ(r, c.result) << c.text;
    if (r == 0) {
      EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.text;
    }
  }
  uint8_t out[4] = {};
  // Unlike hex_to_bytes, this variant accepts characters that are not hex digits and turns "Zz"
  // into 0x00. An odd length, which the checked version pads, is refused here with -1.
  EXPECT_EQ(hex_to_bytes_unchecked(out, "0aZz", 4), 2);
  EXPECT_EQ(out[0], 0x0a);
  EXPECT_EQ(out[1], 0x00);
  EXPECT_EQ(hex_to_bytes_unchecked(out, "abc", 3), -1);
  char text[9];
  const uint8_t bytes[] = {0x01, 0xab, 0xff, 0x10};
  EXPECT_EQ(bytes_to_hex(text, bytes, 4), 8);
  EXPECT_STREQ(text, "01ABFF10");
  EXPECT_EQ(bytes_to_hex(nullptr, bytes, 4), -1);
  // Zero bytes still write the terminator, so the earlier text is replaced by an empty string.
  EXPECT_EQ(bytes_to_hex(text, bytes, 0), 0);
  EXPECT_STREQ(text, "");
}

TEST(Strings, HexDump) {
  // 16 bytes plus 3, to get one full row and one short one. The escape ends at Q, which is no hex
  // digit.
  std::string data = "0123456789abcdef\x01QR";
  std::string out = kern::test::capture_stdout([&] { hex_dump(data.data(), uint32_t(data.size())); });
  // Length and offsets are in hex: 19 bytes print as 13 and the second row starts at 10. The short
  // row is not padded, so its text follows directly, with a dot for the unprintable byte.
  EXPECT_EQ(out,
            "mem len 13\n"
            "0000000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef\n"
            "0000010: 01 51 52  .QR\n");
}

}  // namespace
