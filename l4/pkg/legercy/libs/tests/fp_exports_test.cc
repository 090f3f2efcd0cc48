// The system's libraries as a TA loads them: each exports exactly its
// interface and takes the TA-to-TA calls (the adapter its TA's two
// functions) from the TA; and what a build with the default setting
// accepts as the fingerprint TA.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "fp_fixture.h"

namespace {

using namespace fptest;
using Names = std::set<std::string>;

// The libraries are read from the build's output, so they must be built before this test runs.
std::string lib_dir() { return vfstest::build_dir() + "/lib"; }

// The dynamic symbols of a library, defined or undefined.
Names symbols(const std::string &lib, bool defined) {
  // In this output format the name comes first on the line. Error text from nm is merged into the
  // output, so a missing library yields odd names and fails the comparison instead of passing
  // unnoticed.
  std::string cmd = std::string("nm -D --format=posix ") + (defined ? "--defined-only " : "--undefined-only ") +
                    lib + " 2>&1";
  Names out;
  FILE *p = popen(cmd.c_str(), "r");
  // An empty set equals none of the expected ones, so a failed start also shows as a failure.
  if (!p) return out;
  char line[512];
  while (fgets(line, sizeof(line), p)) {
    std::string s(line);
    std::string name = s.substr(0, s.find(' '));
    // Drops the version suffix after an at sign, which would keep a name from matching.
    out.insert(name.substr(0, name.find('@')));
  }
  pclose(p);
  return out;
}

// Each front end carries its own copy of the core, so these names are part of every library's set
// except the adapter's.
const Names Core = {"wy_pf_get_fp_vendor", "fp_ipc_InvokeCommand", "wy_pf_fp_get_identify_result", "fpcuuid"};

Names front(const std::string &prefix, bool timed) {
  Names n = Core;
  for (const char *op : {"get_ids", "getname", "get_identify_result", "getversion", "id_equator"})
    n.insert(prefix + op);
  // False for the alipay library, which is built without the timed call.
  if (timed) n.insert(prefix + "get_last_identify_result_and_time");
  return n;
}

// Takes the set by value, so Core itself stays as it is for the other rows.
Names with(Names n, std::initializer_list<const char *> more) {
  for (const char *m : more) n.insert(m);
  return n;
}

TEST(FpExports, EachLibraryExportsItsInterface) {
  struct Row {
    const char *file;
    Names exports;
  } rows[] = {
      {"libwYfp.so", Core},
      {"libwYfp_zopay.so", front("zopay_fp_", true)},
      {"libwYfp_ese.so", front("ese_fp_", true)},
      {"libwYfp_alipay.so", front("alipay_sec_fp_", false)},
      {"libwYfp_fido.so", with(Core, {"get_last_wrapkey", "fido_get_fp_auth_result"})},
      {"libwYfp_wechat.so", with(Core, {"wechat_fp_get_identify_result"})},
      {"libfp_adapter.so",
       {"TA_CreateEntryPoint", "TA_OpenSessionEntryPoint", "TA_InvokeCommandEntryPoint",
        "TA_CloseSessionEntryPoint", "TA_DestroyEntryPoint", "wy_pf_fp_set_identify_result",
        "inner_pf_fp_get_identify_result", "wy_pf_fp_last_identify_result", "id_length",
        "identify_timestamp"}},
  };
  for (const Row &r : rows) {
    std::string path = lib_dir() + "/" + r.file;
    // Equality works both ways: a missing function fails, and so does a helper that was exported
    // by accident.
    EXPECT_EQ(symbols(path, true), r.exports) << path;
    // Here only presence is checked, because a library may need other outside symbols too. An
    // undefined name means that the TA has to supply it when the library is loaded.
    Names undefined = symbols(path, false);
    if (std::string(r.file) == "libfp_adapter.so") {
      EXPECT_TRUE(undefined.count("wy_pf_fp_init")) << path;
      EXPECT_TRUE(undefined.count("wy_pf_fp_invoke_command")) << path;
    } else {
      for (const char *f : {"TEE_OpenTASession", "TEE_InvokeTACommand", "TEE_CloseTASession"})
        EXPECT_TRUE(undefined.count(f)) << path << " " << f;
    }
  }
  // The equality above already implies this; the line states the rule by itself.
  EXPECT_FALSE(symbols(lib_dir() + "/libwYfp_alipay.so", true).count("alipay_sec_fp_get_last_identify_result_and_time"));
}

// A build with the default setting takes the vendor TA alone.
TEST(FpExports, TheDefaultBuildAcceptsTheVendorTaAlone) {
  Fp_nw nw;
  Fp_ta::get().reset();
  TEE_UUID u{};
  nw.use(fpcuuid);
  EXPECT_EQ(wy_pf_get_fp_vendor(&u), 0);
  EXPECT_TRUE(same(u, fpcuuid));
  // The core's tests expect Test_fp to be accepted, so this test has to be linked with a library
  // built under the default setting.
  for (const TEE_UUID &other : {Test_fp, Other_ta}) {
    nw.use(other);
    EXPECT_EQ(wy_pf_get_fp_vendor(&u), FP_VENDOR_NOT_ACCEPTED);
  }
  Bytes buf(8);
  uint32_t len = 8;
  // The other TA from the loop's last round is still in use. The call must fail without opening a
  // session, which the empty call list confirms.
  EXPECT_EQ(wy_pf_fp_get_identify_result(buf.data(), &len), -1);
  EXPECT_TRUE(Fp_ta::get().calls().empty());
}

}  // namespace
