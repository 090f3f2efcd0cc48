// The agent: every command of vfs_share_memory against a buffer of the
// test, the special files, properties, time and the RPMB wrapper.
#include "nw/agent.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fixtures.h"
#include "nq_cmd.h"
#include "nw/rpmb_device.h"
#include "rpmb_wire.h"
#include "vfs_share_memory.h"

namespace {

// Plays the TEE's side against the agent: a request is laid out in one buffer, handed to handle(),
// and the answer is read from the same bytes, with the result replacing the command field. A
// helper builds the requests, while a fixture gives each of its tests a temporary directory
// holding the agent's root and the RPMB image, so effects can also be checked on the host's files.
// Where the helper would keep a request well formed, the buffer is built by hand. Descriptors,
// handles and injected hooks last from call to call within one test.
constexpr uint32_t Data_cap = 0x2000;

// The TEE side of the buffer: fills a request, runs the agent, reads the
// answer.
class Vfs {
 public:
  // The 0xEE fill lets untouched bytes be told from written ones. mem_ is never resized, so
  // pointers from hdr() and data() stay valid as long as the object.
  explicit Vfs(nw::Agent &a) : agent_(a), mem_(VFS_SHM_DATA_OFFSET + Data_cap, 0xEE) {}

  // Without strings the data area is left alone, so a caller can place raw bytes there first, as
  // write() does. With `two` set both strings go out, each with its terminator, even if empty.
  // Together they must fit in Data_cap; nothing here checks it.
  int32_t call(uint32_t cmd, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
               const std::string &s1 = {}, const std::string &s2 = {}, bool two = false) {
    hdr()->command = cmd;
    hdr()->arg0 = a0;
    hdr()->arg1 = a1;
    hdr()->arg2 = a2;
    size_t n = 0;
    if (!s1.empty() || two) {
      memcpy(data(), s1.c_str(), s1.size() + 1);
      n = s1.size() + 1;
    }
    if (two) {
      memcpy(data() + n, s2.c_str(), s2.size() + 1);
      n += s2.size() + 1;
    }
    // Counts the header and the strings with their terminators, not raw bytes placed beforehand:
    // for the single path "/a" it is the data offset plus 3.
    hdr()->length = uint32_t(VFS_SHM_DATA_OFFSET + n);
    agent_.handle(mem_.data(), uint32_t(mem_.size()));
    return int32_t(hdr()->command);
  }
  int32_t open(const std::string &path, uint32_t flags, uint32_t mode = 0660) {
    return call(VFS_CMD_OPEN, flags, mode, 0, path);
  }
  int32_t write(int32_t fd, const std::string &bytes) {
    // The bytes go in before call(), which then changes only the header. They may hold zeros, as
    // their count travels in arg1.
    memcpy(data(), bytes.data(), bytes.size());
    return call(VFS_CMD_WRITE, uint32_t(fd), uint32_t(bytes.size()));
  }
  std::string read(int32_t fd, uint32_t count, int32_t *res) {
    *res = call(VFS_CMD_READ, uint32_t(fd), count);
    // An error and the end of the file both give an empty string; *res tells them apart.
    return *res > 0 ? std::string(reinterpret_cast<char *>(data()), size_t(*res)) : "";
  }
  uint64_t opendir_handle() const {
    uint64_t h;
    // Copied out rather than read through a pointer, so the field's offset need not be aligned for
    // 64 bits.
    memcpy(&h, mem_.data() + VFS_SHM_OPENDIR_HANDLE_OFFSET, 8);
    return h;
  }
  vfs_share_memory *hdr() { return reinterpret_cast<vfs_share_memory *>(mem_.data()); }
  uint8_t *data() { return mem_.data() + VFS_SHM_DATA_OFFSET; }

 private:
  nw::Agent &agent_;
  std::vector<uint8_t> mem_;
};

class AgentTest : public ::testing::Test {
 protected:
  AgentTest()
      : rpmb(nw::Rpmb_device::open(tmp / "rpmb.img", nw::Rpmb_geometry{})),
        agent(tmp / "root", rpmb.get()),
        vfs(agent) {}
  // Members are built in this order and destroyed in reverse: the agent holds a raw pointer to the
  // RPMB device and vfs a reference to the agent, so neither may move above what it uses.
  nwtest::Temp_dir tmp;
  std::unique_ptr<nw::Rpmb_device> rpmb;
  nw::Agent agent;
  Vfs vfs;
};

TEST_F(AgentTest, TeePathsLiveBelowTheRoot) {
  for (const std::string &d : nw::Agent::standard_dirs())
    EXPECT_TRUE(std::filesystem::is_directory(tmp / ("root" + d))) << d;

  // "/mnt/vendor/persist/LOG.ini" as the storage server writes it.
  int32_t fd = vfs.open("/mnt/vendor/persist/LOG.ini", 0x42);
  ASSERT_GE(fd, 1);
  EXPECT_EQ(vfs.write(fd, std::string(256, 'k')), 256);
  EXPECT_EQ(vfs.call(VFS_CMD_CLOSE, uint32_t(fd)), 0);
  EXPECT_EQ(nwtest::read_file(tmp / "root/mnt/vendor/persist/LOG.ini"), std::string(256, 'k'));

  // Every way out is refused with -EACCES and touches nothing.
  nwtest::write_file(tmp / "outside", "keep");
  // The link's own path stays inside the root and has no "..", so a check of the text alone would
  // let it through; only resolving it shows that it leads out.
  ASSERT_EQ(symlink((tmp / "outside").c_str(), (tmp / "root/data/vendor/pqs/link").c_str()), 0);
  struct Case {
    uint32_t cmd;
    std::string a, b;
  } refused[] = {
      {VFS_CMD_OPEN, "/data/vendor/pqs/../../../../outside", ""},
      {VFS_CMD_OPEN, "/data/vendor/pqs/link", ""},
      {VFS_CMD_UNLINK, "/../outside", ""},
      {VFS_CMD_MKDIR, "/data/../../made", ""},
      {VFS_CMD_RMDIR, "/..", ""},
      {VFS_CMD_OPENDIR, "/data/..", ""},
      {VFS_CMD_RENAME, "/data/vendor/pqs/link", "/../stolen"},
      {VFS_CMD_COPY, "/data/vendor/pqs/link", "/data/vendor/pqs/copied"},
      {VFS_CMD_COPY, "/mnt/vendor/persist/LOG.ini", "/../../copied"},
  };
  // The first path climbs four levels, over pqs, vendor, data and root, and lands on the existing
  // "outside" file. Following it would therefore succeed, and -EACCES can only come from the
  // refusal.
  for (const Case &c : refused) {
    bool two = c.cmd == VFS_CMD_RENAME || c.cmd == VFS_CMD_COPY;
    // arg0 means something else per command: open flags (2 is read-write without create), the mode
    // for mkdir, unused for the rest.
    uint32_t flags = c.cmd == VFS_CMD_OPEN ? 2 : (c.cmd == VFS_CMD_MKDIR ? 0777 : 0);
    EXPECT_EQ(vfs.call(c.cmd, flags, 0, 0, c.a, c.b, two), -EACCES) << c.cmd << " " << c.a;
  }
  // The error code alone would not show a command that acted first and failed afterwards, so the
  // files are checked too.
  EXPECT_EQ(nwtest::read_file(tmp / "outside"), "keep");
  EXPECT_FALSE(std::filesystem::exists(tmp / "made"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "stolen"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "copied"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "root/data/vendor/pqs/copied"));
}

TEST_F(AgentTest, FileCommands) {
  const std::string f = "/data/vendor/pqs/file";
  EXPECT_EQ(vfs.open(f, 2), -ENOENT);
  int32_t fd = vfs.open(f, 0x1042);  // read-write, create, sync
  ASSERT_GE(fd, 1);
  EXPECT_EQ(vfs.write(fd, "hello world"), 11);
  EXPECT_EQ(vfs.call(VFS_CMD_SEEK, uint32_t(fd), 0, 1), 11);              // tell
  // The offset crosses as a 32-bit word, 0xFFFFFFFB for -5, and has to be taken as signed: 11
  // bytes less 5 gives position 6, from where the read of 100 finds just "world".
  EXPECT_EQ(vfs.call(VFS_CMD_SEEK, uint32_t(fd), uint32_t(-5), 2), 6);    // from the end
  int32_t res;
  EXPECT_EQ(vfs.read(fd, 100, &res), "world");
  EXPECT_EQ(vfs.call(VFS_CMD_SEEK, uint32_t(fd), 0, 0), 0);
  EXPECT_EQ(vfs.read(fd, 5, &res), "hello");  // never more than asked
  EXPECT_EQ(vfs.call(VFS_CMD_SEEK, uint32_t(fd), 0, 3), -EINVAL);
  EXPECT_EQ(vfs.call(VFS_CMD_TRUNCATE, uint32_t(fd), 4), 0);
  EXPECT_EQ(vfs.call(VFS_CMD_SEEK, uint32_t(fd), 0, 2), 4);
  // A write larger than the data area is refused, not cut.
  EXPECT_EQ(vfs.call(VFS_CMD_WRITE, uint32_t(fd), Data_cap + 1), -EINVAL);
  EXPECT_EQ(vfs.call(VFS_CMD_CLOSE, uint32_t(fd)), 0);
  // The first close gave the number back, so a second one must find no open file behind it.
  EXPECT_EQ(vfs.call(VFS_CMD_CLOSE, uint32_t(fd)), -EBADF);
  EXPECT_EQ(vfs.call(VFS_CMD_READ, 0, 1), -EBADF);   // not a descriptor of the agent
  EXPECT_EQ(vfs.call(VFS_CMD_READ, 1, 1), -EBADF);
  // Four bytes are left from the truncation to 4, which also shows that the refused write added
  // nothing.
  EXPECT_EQ(nwtest::read_file(tmp / "root/data/vendor/pqs/file"), "hell");

  // Copy, rename, unlink; mkdir, rmdir.
  EXPECT_EQ(vfs.call(VFS_CMD_COPY, 0, 0, 0, f, f + ".vec", true), 0);
  EXPECT_EQ(nwtest::read_file(tmp / "root/data/vendor/pqs/file.vec"), "hell");
  EXPECT_EQ(vfs.call(VFS_CMD_RENAME, 0, 0, 0, f + ".vec", "/data/vendor/pqs/ta/moved", true), 0);
  EXPECT_EQ(vfs.call(VFS_CMD_UNLINK, 0, 0, 0, "/data/vendor/pqs/ta/moved"), 0);
  EXPECT_EQ(vfs.call(VFS_CMD_UNLINK, 0, 0, 0, "/data/vendor/pqs/ta/moved"), -ENOENT);
  EXPECT_EQ(vfs.call(VFS_CMD_MKDIR, 0777, 0, 0, "/data/vendor/pqs/dir"), 0);
  EXPECT_EQ(vfs.call(VFS_CMD_MKDIR, 0777, 0, 0, "/data/vendor/pqs/dir"), -EEXIST);
  EXPECT_EQ(vfs.call(VFS_CMD_RMDIR, 0, 0, 0, "/data/vendor/pqs/dir"), 0);

  // A path without its terminator inside the data area.
  memset(vfs.data(), 'p', Data_cap);
  // Filled by hand because call() would append a terminator. The command field still holds the
  // previous result and must be set again. The length reaches the buffer's last byte, so a search
  // for the end of the path has nowhere further to go.
  vfs.hdr()->command = VFS_CMD_UNLINK;
  vfs.hdr()->length = VFS_SHM_DATA_OFFSET + Data_cap;
  agent.handle(reinterpret_cast<uint8_t *>(vfs.hdr()), VFS_SHM_DATA_OFFSET + Data_cap);
  EXPECT_EQ(int32_t(vfs.hdr()->command), -EINVAL);

  // Every command gets its result written.
  EXPECT_EQ(vfs.call(0x77), -ENOSYS);
}

TEST_F(AgentTest, Directories) {
  for (const char *n : {"a", "b", "c"})
    nwtest::write_file(tmp / (std::string("root/data/vendor/pqs/ta/") + n), "x");
  EXPECT_EQ(vfs.call(VFS_CMD_OPENDIR, 0, 0, 0, "/data/vendor/pqs/ta"), 0);
  uint64_t h = vfs.opendir_handle();
  ASSERT_GT(int64_t(h), 0);
  // Entries of 280 bytes, at most the maximum each time.
  std::set<std::string> names;
  for (;;) {
    // The 64-bit handle travels as two words, low half in arg0 and high half in arg1. Five names
    // at two a call take at least three calls, and a count of 0 then ends the loop.
    int32_t n = vfs.call(VFS_CMD_READDIR, uint32_t(h), uint32_t(h >> 32), 2);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 2);
    if (n == 0) break;
    for (int32_t i = 0; i < n; ++i)
      names.insert(reinterpret_cast<const char *>(vfs.data() + i * VFS_DIRENT_SIZE + 19));
  }
  // A set, because the order in which a directory lists its entries is not fixed.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b", "c"}));
  EXPECT_EQ(vfs.call(VFS_CMD_CLOSEDIR, uint32_t(h), uint32_t(h >> 32)), 0);
  EXPECT_EQ(vfs.call(VFS_CMD_READDIR, uint32_t(h), uint32_t(h >> 32), 2), -EBADF);

  EXPECT_EQ(vfs.call(VFS_CMD_OPENDIR, 0, 0, 0, "/data/vendor/pqs/none"), -ENOENT);
  // A failed open also writes its error into the handle field, widened to 64 bits with its sign,
  // so the handle of the earlier open cannot be mistaken for a new one.
  EXPECT_EQ(int64_t(vfs.opendir_handle()), -ENOENT);
}

TEST_F(AgentTest, PropertiesAndSpecialFiles) {
  EXPECT_EQ(vfs.call(VFS_CMD_SETPROP, 0, 0, 0, "rpmb.flag", "ok", true), 0);
  EXPECT_EQ(agent.property("rpmb.flag"), "ok");
  EXPECT_EQ(vfs.call(VFS_CMD_GETPROP, 0, 0, 0, "rpmb.flag"), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(vfs.data()), "ok");
  EXPECT_EQ(vfs.call(VFS_CMD_GETPROP, 0, 0, 0, "none"), -ENOENT);
  // The value comes back where the name was sent, so a missing property has to clear the "none"
  // still lying there.
  EXPECT_STREQ(reinterpret_cast<char *>(vfs.data()), "");

  // "/dev/tz_vfs": ioctl 80 answers the fingerprint TA's UUID.
  std::array<uint8_t, 16> uuid;
  for (unsigned i = 0; i < 16; ++i) uuid[i] = uint8_t(0x30 + i);
  agent.set_fp_uuid(uuid);
  int32_t fd = vfs.open(nw::Tz_vfs_path, 2, 0);
  ASSERT_GE(fd, 1);
  EXPECT_EQ(vfs.call(VFS_CMD_IOCTL, uint32_t(fd), TZ_VFS_IOCTL_FP_UUID), 0);
  EXPECT_EQ(memcmp(vfs.data(), uuid.data(), 16), 0);
  EXPECT_EQ(vfs.call(VFS_CMD_IOCTL, uint32_t(fd), 81), -ENOTTY);
  // A test's hook answers the other ioctls, in place.
  std::vector<uint32_t> seen;
  // The hook's return value becomes the command's result. It captures `seen` by reference and the
  // agent outlives that local, so the hook is removed again below.
  agent.set_ioctl_hook([&](uint32_t request, uint8_t *data, uint32_t cap) {
    seen.push_back(request);
    EXPECT_GE(cap, 4u);
    data[0] = 0x42;
    return int32_t(5);
  });
  EXPECT_EQ(vfs.call(VFS_CMD_IOCTL, uint32_t(fd), 81), 5);
  EXPECT_EQ(vfs.data()[0], 0x42);
  EXPECT_EQ(vfs.call(VFS_CMD_IOCTL, uint32_t(fd), TZ_VFS_IOCTL_FP_UUID), 0) << "80 stays the agent's";
  EXPECT_EQ(seen, std::vector<uint32_t>{81});
  agent.set_ioctl_hook(nullptr);
  agent.fail_fp_ioctl(-EIO);
  EXPECT_EQ(vfs.call(VFS_CMD_IOCTL, uint32_t(fd), TZ_VFS_IOCTL_FP_UUID), -EIO);
  // A special file counts as an open one although no file stands behind it below the root.
  EXPECT_EQ(agent.open_files(), 1u);
  EXPECT_EQ(vfs.call(VFS_CMD_CLOSE, uint32_t(fd)), 0);
  EXPECT_EQ(agent.open_files(), 0u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "root/dev/tz_vfs"));

  // The driver notification file records what drivers write.
  fd = vfs.open(nw::Dci_notify_path, 2, 0);
  ASSERT_GE(fd, 1);
  EXPECT_EQ(vfs.write(fd, "90999"), 5);
  EXPECT_EQ(vfs.call(VFS_CMD_CLOSE, uint32_t(fd)), 0);
  EXPECT_EQ(agent.dci_notifications(), (std::vector<std::string>{"90999"}));
}

// The normal world's --fp-uuid: the dashed form as ioctl 80 answers it.
TEST(TeeUuidText, DashedFormToTheGpLayout) {
  std::array<uint8_t, 16> u{};
  ASSERT_TRUE(nw::tee_uuid_from_text("7778c03f-c30c-4dd0-A319-ea29643d4d4b", &u));
  // The first three groups are stored with their bytes reversed, 7778c03f becoming 3f c0 78 77,
  // and the last two in text order. The capital A checks that either case is read.
  const std::array<uint8_t, 16> gp = {0x3f, 0xc0, 0x78, 0x77, 0x0c, 0xc3, 0xd0, 0x4d,
                                      0xa3, 0x19, 0xea, 0x29, 0x64, 0x3d, 0x4d, 0x4b};
  EXPECT_EQ(u, gp);
  for (const char *bad : {"", "7778c03f-c30c-4dd0-a319-ea29643d4d4", "7778c03f-c30c-4dd0-a319-ea29643d4d4b0",
                          "7778c03fc-30c-4dd0-a319-ea29643d4d4b", "7778c03f-c30c-4dd0-a319-ea29643d4d4g",
                          "7778c03f c30c-4dd0-a319-ea29643d4d4b"}) {
    // Starts from known content, since a refused text must leave the output as it was.
    std::array<uint8_t, 16> v = gp;
    EXPECT_FALSE(nw::tee_uuid_from_text(bad, &v)) << bad;
    EXPECT_EQ(v, gp) << bad;
  }
}

// What the TEE asks never makes the agent write past the buffer or hold
// more than its limits.
TEST_F(AgentTest, AnswersFitTheBufferAndHandlesAreCapped) {
  // ioctl 80 on a buffer whose data area cannot take the 16 bytes.
  int32_t fd = vfs.open(nw::Tz_vfs_path, 2, 0);
  ASSERT_GE(fd, 1);
  // Eight bytes of data area and eight guard bytes behind them; handle() is told of the first
  // eight only. All sixteen must keep 0xEE, so a cut answer fails as well.
  std::vector<uint8_t> small(VFS_SHM_DATA_OFFSET + 8 + 8, 0xEE);
  auto *h = reinterpret_cast<vfs_share_memory *>(small.data());
  h->command = VFS_CMD_IOCTL;
  h->arg0 = uint32_t(fd);
  h->arg1 = TZ_VFS_IOCTL_FP_UUID;
  agent.handle(small.data(), VFS_SHM_DATA_OFFSET + 8);  // 8 bytes of data area
  EXPECT_EQ(int32_t(h->command), -ENOBUFS);
  for (size_t i = VFS_SHM_DATA_OFFSET; i < small.size(); ++i) ASSERT_EQ(small[i], 0xEE) << i;

  // An RPMB command that wants no response bytes.
  int32_t rh = vfs.call(VFS_CMD_RPMB_OPEN);
  uint8_t req[6] = {RPMB_CMD_GET_DEV_INFO, 0, 0, 0, 0, 0};
  memcpy(vfs.data(), req, 6);
  EXPECT_EQ(vfs.call(VFS_CMD_RPMB_COMMAND, uint32_t(rh), 6, 0), 0);

  // Directory handles, like files, stop at 1024 open at once.
  std::vector<uint64_t> dirs;
  // The special file and the RPMB handle opened above are still open, yet all 1024 succeed: they
  // take no place among the directories.
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(vfs.call(VFS_CMD_OPENDIR, 0, 0, 0, "/data/vendor/pqs"), 0) << i;
    dirs.push_back(vfs.opendir_handle());
  }
  EXPECT_EQ(vfs.call(VFS_CMD_OPENDIR, 0, 0, 0, "/data/vendor/pqs"), -EMFILE);
  EXPECT_EQ(int64_t(vfs.opendir_handle()), -EMFILE);
  // Closing one handle frees exactly the place that the next open needs.
  EXPECT_EQ(vfs.call(VFS_CMD_CLOSEDIR, uint32_t(dirs[0]), uint32_t(dirs[0] >> 32)), 0);
  EXPECT_EQ(vfs.call(VFS_CMD_OPENDIR, 0, 0, 0, "/data/vendor/pqs"), 0);
}

TEST_F(AgentTest, AnswersAreBoundedUnlessToldOtherwise) {
  int32_t fd = vfs.open("/data/vendor/pqs/f", 0x42);
  ASSERT_EQ(vfs.write(fd, "abcdef"), 6);
  vfs.call(VFS_CMD_SEEK, uint32_t(fd), 0, 0);
  int32_t res;
  EXPECT_EQ(vfs.read(fd, 3, &res), "abc");
  // From here answers exceed their bound by 10: a read of 3 reports 13, though the file holds 6
  // bytes, and a missing property yields 10 characters instead of -ENOENT.
  agent.overanswer(10);
  vfs.call(VFS_CMD_SEEK, uint32_t(fd), 0, 0);
  EXPECT_EQ(vfs.call(VFS_CMD_READ, uint32_t(fd), 3), 13);  // more than the 3 asked
  EXPECT_EQ(vfs.call(VFS_CMD_GETPROP, 0, 0, 0, "none"), 0);
  EXPECT_EQ(strlen(reinterpret_cast<char *>(vfs.data())), 10u);
}

TEST_F(AgentTest, TimeAnswers) {
  // Both clocks count microseconds and time() splits them into seconds and the rest: 12345678
  // becomes 12 and 345678.
  agent.set_clocks([] { return uint64_t(12) * 1000000 + 345678; },
                   [] { return uint64_t(1700000000) * 1000000 + 5; });
  EXPECT_EQ(agent.time(NQ_REETIME_UPTIME), (std::pair<uint64_t, uint64_t>{12, 345678}));
  EXPECT_EQ(agent.time(NQ_REETIME_SYSTEM), (std::pair<uint64_t, uint64_t>{1700000000, 5}));
}

TEST_F(AgentTest, RpmbThroughTheBuffer) {
  int32_t h = vfs.call(VFS_CMD_RPMB_OPEN);
  ASSERT_GE(h, 1);
  // RPMB_CMD_GET_DEV_INFO: a 6-byte request, 19 bytes back.
  uint8_t req[6] = {RPMB_CMD_GET_DEV_INFO, 0, 0, 0, 0, 0};
  memcpy(vfs.data(), req, 6);
  // The response overwrites the request from the start of the data area. Marking bytes 6 to 37
  // makes the first byte after the 19 of the answer checkable.
  memset(vfs.data() + 6, 0xEE, 32);
  EXPECT_EQ(vfs.call(VFS_CMD_RPMB_COMMAND, uint32_t(h), 6, RPMB_DEV_INFO_SIZE), 0);
  rpmb_dev_info info;
  memcpy(&info, vfs.data(), sizeof(info));
  EXPECT_EQ(info.rpmb_size_mult, 4);
  EXPECT_EQ(info.ret_code, 0);
  EXPECT_EQ(vfs.data()[RPMB_DEV_INFO_SIZE], 0xEE);  // nothing past the response length

  EXPECT_EQ(vfs.call(VFS_CMD_RPMB_COMMAND, uint32_t(h), Data_cap + 1, 512), -EINVAL);
  EXPECT_EQ(vfs.call(VFS_CMD_RPMB_COMMAND, uint32_t(h), 2, 512), -EINVAL);
  EXPECT_EQ(vfs.call(VFS_CMD_RPMB_CLOSE, uint32_t(h)), 0);
  // The lengths are valid here, so only the closed handle can be the cause.
  EXPECT_EQ(vfs.call(VFS_CMD_RPMB_COMMAND, uint32_t(h), 6, 19), -EBADF);
  EXPECT_EQ(vfs.call(VFS_CMD_RPMB_CLOSE, uint32_t(h)), -EBADF);
}

}  // namespace
