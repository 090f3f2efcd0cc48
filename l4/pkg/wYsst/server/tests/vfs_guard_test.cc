// What keeps files apart in the encrypted file service (vfs_env.h): the
// paths a client may name, files the normal world changed behind the
// server's back, another client's files, the gate of an RPMB client, and a
// rename whose header rewrite fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "sst_vfs.h"
#include "sst_vfs_calls.h"
#include "vfs_env.h"
#include "vfs_share_memory.h"

using namespace ssttest;

namespace {

// A file op through the raw protocol with a string of the caller's bytes
// (length = bytes.size()).
int64_t raw_open(kern::Cap_idx gate, const std::string &bytes, uint32_t flags) {
  kern::Ipc_stream o;
  o.put(uint32_t(SST_VFS_OPEN)).put_string(bytes.data(), bytes.size());
  o.put(flags).put(uint32_t(0600));
  kern::Msg_tag t = kern::ipc_call(gate, o.tag(Sst_client_protocol));
  return t.has_error() ? -2000 : t.label;
}

TEST(SstVfsGuard, PathsAClientMayName) {
  Vfs_env env;
  const std::string p238(238, 'n'), p239(239, 'n');
  int fd = sst_vfs_open(p238.c_str(), 0x42, 0600);
  EXPECT_GE(fd, 0) << "238 characters";
  sst_vfs_close(uint32_t(fd));
  EXPECT_EQ(sst_vfs_open(p239.c_str(), 0x42, 0600), -1);
  EXPECT_EQ(sst_vfs_exist(p239.c_str()), -1);

  env.nw.write("outside.bin", "the normal world's own file");
  for (const char *p : {"..", "x/..", "/../outside.bin", "a/../outside.bin", "../pqs/outside.bin", "./..", "x/../"}) {
    EXPECT_EQ(sst_vfs_open(p, 0x42, 0600), -1) << p;
    EXPECT_EQ(sst_vfs_exist(p), -1) << p;
    EXPECT_EQ(sst_vfs_unlink(p), -1) << p;
    EXPECT_EQ(sst_vfs_mkdir(p, 0700), -1) << p;
    EXPECT_EQ(sst_vfs_opendir(p), -1) << p;
  }
  // ".." inside a name is no component.
  fd = sst_vfs_open("..x", 0x42, 0600);
  EXPECT_GE(fd, 0);
  sst_vfs_close(uint32_t(fd));

  // The string counts up to its first NUL, as the normal world sees it.
  EXPECT_GE(raw_open(env.a.gate, std::string("cut.bin\0/../../x", 17), 0x42), 0);
  EXPECT_TRUE(std::ifstream(env.nw.host("cut.bin")).good());
  EXPECT_EQ(raw_open(env.a.gate, std::string("ta\0/x", 6), 0x42), -1);
  EXPECT_EQ(raw_open(env.a.gate, std::string("\0abc", 5), 0x42), -1) << "empty up to its NUL";
  EXPECT_EQ(raw_open(env.a.gate, std::string(), 0x42), -1) << "length 0";
  const std::string long_then_nul = std::string(100, 'l') + '\0' + std::string(300, 'z');
  EXPECT_GE(raw_open(env.a.gate, long_then_nul, 0x42), 0);
  EXPECT_TRUE(std::ifstream(env.nw.host(std::string(100, 'l'))).good());
}

TEST(SstVfsGuard, InstalledImagesAreNoClientsFiles) {
  Vfs_env env;
  env.nw.write("ta/0102.ta", "an installed image");
  env.nw.write("ta/0102.ta.vec", "its vector");
  sst_vfs_close(uint32_t(store("mine.bin", "mine")));
  for (const char *p : {"ta/0102.ta", "/ta/0102.ta", "./ta/0102.ta", "//ta/./0102.ta.vec", "ta", "ta/",
                        "ta/new.ta", "./ta"}) {
    EXPECT_EQ(sst_vfs_open(p, 0x242, 0600), -1) << p;
    EXPECT_EQ(sst_vfs_open(p, 0, 0), -1) << p;
    EXPECT_EQ(sst_vfs_unlink(p), -1) << p;
    EXPECT_EQ(sst_vfs_mkdir(p, 0700), -1) << p;
    EXPECT_EQ(sst_vfs_rmdir(p), -1) << p;
    EXPECT_EQ(sst_vfs_rename(p, "taken.bin"), -1) << p;
    EXPECT_EQ(sst_vfs_rename("mine.bin", p), -1) << p;
  }
  EXPECT_EQ(env.nw.read("ta/0102.ta"), "an installed image");
  EXPECT_EQ(env.nw.read("ta/0102.ta.vec"), "its vector");
  EXPECT_FALSE(std::ifstream(env.nw.host("ta/new.ta")).good());
  EXPECT_EQ(load("mine.bin"), "mine");
  // Looking is not changing; names that merely begin with "ta" are a
  // client's like any other.
  EXPECT_EQ(sst_vfs_exist("ta/0102.ta"), 1);
  EXPECT_EQ(sst_vfs_mkdir("tax", 0700), 0);
  sst_vfs_close(uint32_t(store("tax/ta", "t")));
  EXPECT_EQ(load("tax/ta"), "t");
}

// One way the normal world changes a file behind the server's back, and
// the file the server is then asked about.
struct Tamper {
  const char *what;
  std::function<void(Agent_vfs &)> change;
  const char *asked;
};

TEST(SstVfsGuard, FilesChangedByTheNormalWorldAreRefusedAndLeftAlone) {
  const Tamper cases[] = {
      {"a header byte flipped",
       [](Agent_vfs &nw) {
         std::string f = nw.read("t.bin");
         f[7] ^= 1;
         nw.write("t.bin", f);
       },
       "t.bin"},
      {"a rename by the normal world alone",
       [](Agent_vfs &nw) { std::filesystem::rename(nw.host("t.bin"), nw.host("renamed.bin")); }, "renamed.bin"},
      {"a copy to another name", [](Agent_vfs &nw) { nw.write("copy.bin", nw.read("t.bin")); }, "copy.bin"},
      {"cut below 48 bytes", [](Agent_vfs &nw) { std::filesystem::resize_file(nw.host("t.bin"), 47); }, "t.bin"},
  };
  for (const Tamper &c : cases) {
    Vfs_env env;
    sst_vfs_close(uint32_t(store("t.bin", "the TA's data")));
    c.change(env.nw);
    const std::string changed = env.nw.read(c.asked);
    std::string out = kern::test::capture_stdout([&] {
      EXPECT_EQ(sst_vfs_open(c.asked, 0, 0), -1) << c.what;
      EXPECT_EQ(sst_vfs_open(c.asked, 0x202, 0), -1) << c.what;
      EXPECT_EQ(sst_vfs_rename(c.asked, "elsewhere.bin"), -1) << c.what;
      EXPECT_EQ(sst_vfs_unlink(c.asked), -1) << c.what;
    });
    EXPECT_EQ(env.nw.read(c.asked), changed) << c.what;
    EXPECT_FALSE(std::ifstream(env.nw.host("elsewhere.bin")).good()) << c.what;
    if (changed.size() >= 48) {
      EXPECT_NE(out.find("bad encrypted file format"), std::string::npos) << c.what;
    }
  }

  // Renamed back by the normal world it reads again; a flipped data byte
  // is not noticed (the format carries no MAC): it flips the plaintext.
  Vfs_env env;
  sst_vfs_close(uint32_t(store("d.bin", "ABCDEFGH")));
  std::filesystem::rename(env.nw.host("d.bin"), env.nw.host("e.bin"));
  EXPECT_EQ(sst_vfs_open("e.bin", 0, 0), -1);
  std::filesystem::rename(env.nw.host("e.bin"), env.nw.host("d.bin"));
  std::string f = env.nw.read("d.bin");
  f[48 + 2] ^= 0x20;
  env.nw.write("d.bin", f);
  EXPECT_EQ(load("d.bin"), "ABcDEFGH");
}

TEST(SstVfsGuard, AnotherClientCannotTouchAClientsFile) {
  Vfs_env env;
  sst_vfs_close(uint32_t(store("a.bin", "A's data")));
  const std::string a_file = env.nw.read("a.bin");

  env.b.use();
  sst_vfs_close(uint32_t(store("b.bin", "B's data")));
  const std::string b_file = env.nw.read("b.bin");
  kern::test::capture_stdout([&] {
    EXPECT_EQ(sst_vfs_open("a.bin", 0, 0), -1) << "open";
    EXPECT_EQ(sst_vfs_open("a.bin", 0x242, 0600), -1) << "truncation by open";
    EXPECT_EQ(sst_vfs_rename("a.bin", "stolen.bin"), -1) << "rename";
    EXPECT_EQ(sst_vfs_rename("b.bin", "a.bin"), -1) << "replacement by rename";
    EXPECT_EQ(sst_vfs_unlink("a.bin"), -1) << "unlink";
  });
  EXPECT_EQ(sst_vfs_exist("a.bin"), 1) << "a file's existence is no secret";
  EXPECT_EQ(env.nw.read("a.bin"), a_file);
  EXPECT_EQ(env.nw.read("b.bin"), b_file);
  EXPECT_FALSE(std::ifstream(env.nw.host("stolen.bin")).good());
  EXPECT_EQ(load("b.bin"), "B's data");

  // The owner still has it, and may replace its own files by rename.
  env.a.use();
  EXPECT_EQ(load("a.bin"), "A's data");
  sst_vfs_close(uint32_t(store("a2.bin", "A's second")));
  EXPECT_EQ(sst_vfs_rename("a2.bin", "a.bin"), 0);
  EXPECT_EQ(load("a.bin"), "A's second");
  EXPECT_EQ(sst_vfs_rename("a.bin", "b.bin"), -1) << "onto B's file";
  EXPECT_EQ(env.nw.read("b.bin"), b_file);
}

TEST(SstVfsGuard, FileOperationsOnAnRpmbClientsGate) {
  Vfs_env env;
  Client rpmb{{0xC0C0C0C0, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}};
  ASSERT_EQ(rpmb.register_as(env.svc, SST_KIND_RPMB), 0);
  rpmb.use();
  uint8_t entry[SST_VFS_DIRENT_SIZE];
  const auto calls = every_vfs_call(entry);
  ASSERT_EQ(calls.size(), Vfs_calls);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), -1) << "operation " << i;
  EXPECT_FALSE(std::ifstream(env.nw.host("f.bin")).good());
  sst_unregister_client(rpmb.uuid, SST_KIND_RPMB);
}

TEST(SstVfsGuard, ARenameWhoseHeaderCannotBeRewrittenIsTakenBack) {
  Vfs_env env;
  sst_vfs_close(uint32_t(store("old.bin", "kept")));
  // The normal world refuses the read-write open that follows the rename.
  auto &peer = env.nw.peer();
  bool renamed = false;
  peer.script([&](uint8_t *shm, const vfstest::Vfs_peer::Request &r) {
    if (renamed && r.command == VFS_CMD_OPEN && r.arg0 == 0x1002) {
      vfstest::Vfs_peer::put_result(shm, -EIO);
      renamed = false;
      return;
    }
    env.nw.answer(shm);
    if (r.command == VFS_CMD_RENAME) renamed = true;
  });
  EXPECT_EQ(sst_vfs_rename("old.bin", "new.bin"), -1);
  peer.script([&](uint8_t *shm, const vfstest::Vfs_peer::Request &) { env.nw.answer(shm); });
  EXPECT_FALSE(std::ifstream(env.nw.host("new.bin")).good());
  EXPECT_EQ(load("old.bin"), "kept");
}

}  // namespace
