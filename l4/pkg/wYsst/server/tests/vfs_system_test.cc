// Files of TAs through the booted TEE, across real processes: test_kta
// (and test_kta2, a storage client of its own handed out by the TEE's
// stand-in "VSD") keep files through libwYsst and the storage server, the normal
// world holds ciphertext, one TA cannot reach the other's files, files
// outlive a restart of the whole TEE, and the main job's sample client
// shows it all.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "fixtures.h"
#include "kern/boot.h"
#include "sst_env.h"
#include "tee_client_api.h"
#include "tee_system.h"
#include "test_kta_cmds.h"

namespace {

namespace Fcmd = Test_kta_file_cmd;

const TEEC_UUID Test_kta = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
const TEEC_UUID Test_kta2 = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x83}};

// What a file command reported: p2 {a, b} as signed values, and the bytes
// of a load.
struct Report {
  TEEC_Result result = TEEC_ERROR_GENERIC;
  int32_t a = 0, b = 0;
  std::string data;
};

// A session on one TA and its file commands.
class Ta {
 public:
  Ta(teetest::Tee_system &tee, const TEEC_UUID &uuid) {
    EXPECT_EQ(TEEC_InitializeContext(tee.device().c_str(), &ctx_), TEEC_SUCCESS);
    TEEC_Operation op{};
    uint32_t origin = 0;
    open_ = TEEC_OpenSession(&ctx_, &s_, &uuid, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin);
    EXPECT_EQ(open_, TEEC_SUCCESS);
  }
  ~Ta() {
    if (open_ == TEEC_SUCCESS) TEEC_CloseSession(&s_);
    TEEC_FinalizeContext(&ctx_);
  }
  Ta(const Ta &) = delete;
  Ta &operator=(const Ta &) = delete;

  Report store(const std::string &name, const std::string &data) { return call(Fcmd::Store, name, data, 0); }
  Report load(const std::string &name, size_t cap = 4096) { return call(Fcmd::Load, name, "", cap); }
  Report rename(const std::string &from, const std::string &to) { return call(Fcmd::Rename, from, to, 0); }
  Report remove(const std::string &name) { return call(Fcmd::Delete, name, "", 0); }
  Report stat(const std::string &name) { return call(Fcmd::Stat, name, "", 0); }

 private:
  // p0 the name; p1 `second` as input, or `cap` bytes of output.
  Report call(uint32_t cmd, const std::string &name, const std::string &second, size_t cap) {
    Report r;
    std::string out(cap, '\0');
    TEEC_Operation op{};
    const bool in = cmd == Fcmd::Store || cmd == Fcmd::Rename;
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT,
                                     in ? TEEC_MEMREF_TEMP_INPUT : cap ? TEEC_MEMREF_TEMP_OUTPUT : TEEC_NONE,
                                     TEEC_VALUE_OUTPUT, TEEC_NONE);
    op.params[0].tmpref = {const_cast<char *>(name.data()), name.size()};
    if (in) op.params[1].tmpref = {const_cast<char *>(second.data()), second.size()};
    if (cap) op.params[1].tmpref = {out.data(), out.size()};
    uint32_t origin = 0;
    r.result = TEEC_InvokeCommand(&s_, cmd, &op, &origin);
    r.a = int32_t(op.params[2].value.a);
    r.b = int32_t(op.params[2].value.b);
    if (cap) r.data = out.substr(0, op.params[1].tmpref.size);
    return r;
  }

  TEEC_Context ctx_{};
  TEEC_Session s_{};
  TEEC_Result open_ = TEEC_ERROR_GENERIC;
};

std::string host_file(teetest::Tee_system &tee, const std::string &name) {
  return nwtest::read_file(tee.world().config().root + "/data/vendor/pqs/" + name);
}

class VfsSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kern::set_time_scale(0.1); }
};

TEST_F(VfsSystem, ATaStoresReadsRenamesAndDeletesItsFile) {
  teetest::Tee_system tee;
  ASSERT_TRUE(tee.started()) << tee.error();
  Ta ta(tee, Test_kta);
  const std::string text = "the TA's own secret, kept in the normal world";
  Report r = ta.store("note.txt", text);
  ASSERT_EQ(r.result, TEEC_SUCCESS);
  EXPECT_GE(r.a, 0);
  EXPECT_EQ(r.b, int32_t(text.size()));
  EXPECT_EQ(ta.load("note.txt").data, text);

  // The normal world holds 48 more bytes, none of them readable.
  std::string on_disk = host_file(tee, "note.txt");
  EXPECT_EQ(on_disk.size(), text.size() + 48);
  EXPECT_NE(on_disk.substr(0, 4), "ENCF");
  EXPECT_EQ(on_disk.find("secret"), std::string::npos);

  EXPECT_EQ(ta.rename("note.txt", "kept.txt").a, 0);
  r = ta.stat("note.txt");
  EXPECT_EQ(r.a, 0);
  EXPECT_EQ(r.b, -2) << "the open's error: no such file";
  r = ta.stat("kept.txt");
  EXPECT_EQ(r.a, 1);
  EXPECT_EQ(r.b, int32_t(text.size()));
  EXPECT_EQ(ta.load("kept.txt").data, text);
  EXPECT_EQ(ta.remove("kept.txt").a, 0);
  EXPECT_EQ(ta.stat("kept.txt").a, 0);
}

TEST_F(VfsSystem, OneTaCannotReachAnothersFile) {
  // test_kta2 comes from the TEE's stand-in "VSD".
  teetest::Tee_system tee;
  ASSERT_TRUE(tee.started()) << tee.error();
  Ta a(tee, Test_kta), b(tee, Test_kta2);
  ASSERT_GE(a.store("a.bin", "A's data").a, 0);
  ASSERT_GE(b.store("b.bin", "B's data").a, 0);
  const std::string a_file = host_file(tee, "a.bin"), b_file = host_file(tee, "b.bin");

  EXPECT_LT(b.load("a.bin").a, 0) << "open";
  EXPECT_LT(b.store("a.bin", "B's instead").a, 0) << "truncation by open";
  EXPECT_LT(b.rename("a.bin", "taken.bin").a, 0) << "rename";
  EXPECT_LT(b.rename("b.bin", "a.bin").a, 0) << "replacement by rename";
  EXPECT_LT(b.remove("a.bin").a, 0) << "unlink";
  EXPECT_EQ(host_file(tee, "a.bin"), a_file);
  EXPECT_EQ(host_file(tee, "b.bin"), b_file);
  EXPECT_EQ(a.load("a.bin").data, "A's data");
  EXPECT_EQ(b.load("b.bin").data, "B's data");
}

TEST_F(VfsSystem, AFileOutlivesARestartOfTheWholeTee) {
  nwtest::Temp_dir dir;
  const std::string text(100000, 'r');
  {
    teetest::Tee_system tee(teetest::build_dir() + "/etc/tee.cfg", {}, dir.path());
    ASSERT_TRUE(tee.started()) << tee.error();
    Ta ta(tee, Test_kta);
    ASSERT_EQ(ta.store("persist.bin", text).b, int32_t(text.size()));
  }
  // The normal world, init and every server stopped; the same files and
  // boot values again.
  teetest::Tee_system tee(teetest::build_dir() + "/etc/tee.cfg", {}, dir.path());
  ASSERT_TRUE(tee.started()) << tee.error();
  Ta ta(tee, Test_kta);
  Report r = ta.load("persist.bin", 200000);
  EXPECT_GE(r.a, 0);
  EXPECT_EQ(r.data, text);
}

TEST_F(VfsSystem, TheSampleClientShowsTheStoredFile) {
  teetest::Tee_system tee;
  ASSERT_TRUE(tee.started()) << tee.error();
  std::string printed;
  EXPECT_EQ(teetest::run_client({"teec_sample", "--root", tee.world().config().root, tee.device()}, &printed), 0)
      << printed;
  for (const char *line : {"stored \"kept by test_kta in an encrypted file\" as \"teec_sample.txt\"",
                           "read back \"kept by test_kta in an encrypted file\"",
                           "holds 85 bytes (37 + 48), beginning", "(not \"ENCF\")", "client: every step succeeded"})
    EXPECT_NE(printed.find(line), std::string::npos) << line << " in\n" << printed;
  EXPECT_EQ(host_file(tee, "teec_sample.txt").size(), 85u);
}

}  // namespace
