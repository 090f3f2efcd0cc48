// Verified TAs through the whole TEE, booted as the main job boots it (with
// the storage server build that lets test_installer install images): a
// TEE client per row opens, invokes and closes signed, encrypted and
// installed TAs, and is refused images the security manager must not hand
// out, with the code it logs; the anti-rollback counter across a reboot on
// the same RPMB device; a device whose RPMB key is not programmed; verified
// TAs that run side by side. Time runs 10 times faster.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures_io.h"
#include "kern/kip.h"
#include "ta_images.h"
#include "tee_client_api.h"
#include "tee_system.h"
#include "test_kta_cmds.h"
#include "test_secmgr_tas.h"
#include "test_support.h"

using namespace sectest;

namespace {

constexpr uint32_t Item_not_found = 0xFFFF0008;

TEEC_UUID teec(const TEE_UUID &u) {
  TEEC_UUID t;
  memcpy(&t, &u, sizeof(t));
  return t;
}

std::string hex(const TEE_UUID &u) {
  char h[33];
  tee_uuid_hex(&u, h);
  return h;
}

// Everything the TEE's programs write to standard output: they inherit
// this process's descriptor 1 while it is attached (around a boot), and the
// TAs theirs from the loader. The test's own output stays where it was.
class Tee_log {
 public:
  Tee_log() : mf_(memfd_create("tee-log", 0)) {}
  ~Tee_log() {
    detach();
    close(mf_);
  }
  void attach() {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(mf_, STDOUT_FILENO);
  }
  void detach() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::string text() const { return kern::test::read_all(mf_); }
  size_t count(const std::string &what) const { return kern::test::count_of(text(), what); }

 private:
  int mf_;
  int saved_ = -1;
};

// The TEE booted with its output in `log`.
template <typename... Args>
std::unique_ptr<teetest::Tee_system> boot(Tee_log &log, Args &&...args) {
  log.attach();
  auto tee = std::make_unique<teetest::Tee_system>(std::forward<Args>(args)...);
  log.detach();
  return tee;
}

// The start-up description of the main job, with the storage server that
// knows the test installer.
std::string description(const nwtest::Temp_dir &dir) {
  std::ifstream in(teetest::build_dir() + "/etc/tee.cfg");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string cfg = ss.str();
  const std::string from = "program wYsst wYsst\n";
  size_t at = cfg.find(from);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) cfg.replace(at, from.size(), "program wYsst wYsst_test_installer\n");
  const std::string path = dir / "tee.cfg";
  std::ofstream(path) << cfg;
  return path;
}

// One client of the TEE.
class Client {
 public:
  explicit Client(teetest::Tee_system &tee) { EXPECT_EQ(TEEC_InitializeContext(tee.device().c_str(), &ctx_), TEEC_SUCCESS); }
  ~Client() { TEEC_FinalizeContext(&ctx_); }
  TEEC_Result open(const TEE_UUID &u, TEEC_Session *s, uint32_t *origin) {
    TEEC_UUID t = teec(u);
    TEEC_Operation op{};
    return TEEC_OpenSession(&ctx_, s, &t, TEEC_LOGIN_PUBLIC, nullptr, &op, origin);
  }
  // test_kta's Add: {a + b, a * b}.
  static bool add(TEEC_Session *s, uint32_t a, uint32_t b) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE);
    op.params[0].value = {a, b};
    uint32_t origin;
    return TEEC_InvokeCommand(s, Test_kta_cmd::Add, &op, &origin) == TEEC_SUCCESS &&
           op.params[1].value.a == a + b && op.params[1].value.b == a * b;
  }
  // Open, invoke and close: true when all of it worked.
  bool round_trip(const TEE_UUID &u, TEEC_Result *opened = nullptr, uint32_t *origin = nullptr) {
    TEEC_Session s;
    uint32_t o = 0;
    TEEC_Result r = open(u, &s, &o);
    if (opened) *opened = r;
    if (origin) *origin = o;
    if (r != TEEC_SUCCESS) return false;
    bool ok = add(&s, 20, 22);
    TEEC_CloseSession(&s);
    return ok;
  }
  // Installs `image` for `u` through test_installer, in two pieces.
  bool install(const TEE_UUID &u, const Bytes &image) {
    TEEC_Session s;
    uint32_t origin;
    if (open(Test_installer_uuid, &s, &origin) != TEEC_SUCCESS) return false;
    std::string name = hex(u) + ".ta";
    bool ok = true;
    const size_t half = image.size() / 2;
    for (size_t at : {size_t(0), half}) {
      TEEC_Operation op{};
      op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_INPUT, TEEC_NONE);
      op.params[0].value = {at == 0 ? 0u : 1u, 0xFFFF};
      op.params[1].tmpref = {name.data(), name.size()};
      op.params[2].tmpref = {const_cast<uint8_t *>(image.data() + at), at == 0 ? half : image.size() - half};
      ok = ok && TEEC_InvokeCommand(&s, Test_installer_cmd_install, &op, &origin) == TEEC_SUCCESS &&
           op.params[0].value.b == 0;
    }
    TEEC_CloseSession(&s);
    return ok;
  }

 private:
  TEEC_Context ctx_{};
};

class SecmgrTee : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kern::set_time_scale(0.1);
    kern::kip_set_log_threshold(2);
  }
  // A file below the root of the booted normal world.
  static void put(nw::Normal_world &w, const std::string &path, const Bytes &b) {
    write_bytes(w.config().root + path, b);
  }
  static std::string vendor(const TEE_UUID &u) { return "/vendor/pqs/ta/" + hex(u) + ".ta"; }
  nwtest::Temp_dir dir_;
};

// ---------------------------------------------------------------------------
// Rows of one boot
// ---------------------------------------------------------------------------

TEST_F(SecmgrTee, SignedEncryptedAndInstalledTasRunAndRefusedOnesDoNot) {
  const Bytes elf = test_elf();
  auto u = [](uint8_t last) { return test_secmgr_uuid(last); };
  struct Refused {
    const char *what;
    TEE_UUID uuid;
    Bytes image;  // empty: no file
    int code;
  };
  std::vector<Refused> refused;
  auto add = [&](const char *what, uint8_t last, int code, Bytes img) {
    refused.push_back({what, u(last), std::move(img), code});
  };
  TEE_UUID b[16];
  for (uint8_t i = 0; i < 16; ++i) b[i] = u(uint8_t(0xb1 + i));
  Bytes sig = signed_image(elf, {.uuid = &b[0]}), body = signed_image(elf, {.uuid = &b[1]}),
        block = signed_image(elf, {.uuid = &b[2], .encrypt = true}), cut = signed_image(elf, {.uuid = &b[7]}),
        magic = signed_image(elf, {.uuid = &b[8]});
  sig[sig.size() - 10] ^= 0x01;
  body[300] ^= 0x01;
  block[block.size() - 400] ^= 0x01;
  cut.pop_back();
  magic[magic.size() - 313] ^= 0x01;
  add("a signature byte", 0xb1, 15, sig);
  add("a body byte", 0xb2, 15, body);
  add("a byte of the encryption block", 0xb3, 15, block);
  add("a certificate not in rom/", 0xb4, 9, signed_image(elf, {.uuid = &b[3], .cert = "spare_absent"}));
  add("the CA's hash", 0xb5, 9, signed_image(elf, {.uuid = &b[4], .cert = "ca"}));
  add("the development certificate, bit 14 clear", 0xb6, 10, signed_image(elf, {.uuid = &b[5], .cert = "key_custom3"}));
  add("another UUID's protocol-2 image", 0xb7, 14, signed_image(elf));
  add("the trailer cut", 0xb8, 13, cut);
  add("the magic changed", 0xb9, 13, magic);
  add("no file", 0xba, 12, {});
  const Bytes p1 = signed_image(rom_image("test_kta_p1"), {.protocol = 1, .name = "test_kta_p1"});
  const TEE_UUID p1_elsewhere = u(0xbb);
  const Bytes installed = signed_image(rom_image("test_kta_inst"));

  Tee_log log;
  auto booted = boot(log, description(dir_), [&](nw::Normal_world &w) {
    for (const Refused &r : refused)
      if (!r.image.empty()) put(w, vendor(r.uuid), r.image);
    put(w, vendor(p1_elsewhere), p1);
  });
  teetest::Tee_system &tee = *booted;
  ASSERT_TRUE(tee.started()) << tee.error() << log.text();
  Client c(tee);

  // Signed, encrypted (each content key deciphered through the provider)
  // and installed TAs.
  for (const TEE_UUID &ok : {Test_kta_signed_uuid, Test_kta_enc_uuid, Test_kta_enc192_uuid, Test_kta_enc256_uuid})
    EXPECT_TRUE(c.round_trip(ok)) << hex(ok) << "\n" << log.text();
  ASSERT_TRUE(c.install(Test_kta_inst_uuid, installed)) << log.text();
  EXPECT_NE(nwtest::read_file(tee.world().config().root + "/data/vendor/pqs/ta/" + hex(Test_kta_inst_uuid) + ".ta"),
            std::string(installed.begin(), installed.end()))
      << "stored under the storage encryption";
  EXPECT_TRUE(c.round_trip(Test_kta_inst_uuid)) << log.text();
  EXPECT_EQ(log.count("ta unpack success."), 3u) << log.text();

  for (const Refused &r : refused) {
    const std::string line = "ta load failed err:" + std::to_string(r.code);
    const size_t before = log.count(line);
    TEEC_Result res = 0;
    uint32_t origin = 0;
    EXPECT_FALSE(c.round_trip(r.uuid, &res, &origin)) << r.what;
    EXPECT_EQ(res, Item_not_found) << r.what;
    EXPECT_EQ(origin, TEEC_ORIGIN_TEE) << r.what;
    EXPECT_EQ(log.count(line), before + 1) << r.what << ": \"" << line << "\"\n" << log.text();
  }

  // A protocol-1 image under another name: the manager passes it, the
  // loader's manifest check refuses it.
  const size_t passed = log.count("ta verify success."), failed = log.count("ta load failed err:");
  TEEC_Result res = 0;
  EXPECT_FALSE(c.round_trip(p1_elsewhere, &res));
  EXPECT_NE(res, TEEC_SUCCESS);
  EXPECT_EQ(log.count("ta verify success."), passed + 1);
  EXPECT_EQ(log.count("ta load failed err:"), failed);
  // The loader read the manifest of ...0fa6 for ...0fbb and stopped there.
  const std::string text = log.text();
  const size_t manifest = text.rfind("uuid: 01020304-0506-0708-090A-0B0C0D0E0FA6");
  EXPECT_NE(manifest, std::string::npos) << text;
  EXPECT_NE(text.find("launch ta failed", manifest), std::string::npos) << text;
  EXPECT_TRUE(c.round_trip(Test_kta_p1_uuid)) << "under its own name it runs";
}

// ---------------------------------------------------------------------------
// The anti-rollback counter
// ---------------------------------------------------------------------------

TEST_F(SecmgrTee, ACounterBelowTheStoredOneIsRefusedAlsoAfterAReboot) {
  const Bytes one = signed_image(rom_image("test_kta_counter"), {.counter = 1});
  Tee_log log;
  {
    auto booted = boot(log, teetest::build_dir() + "/etc/tee.cfg", std::function<void(nw::Normal_world &)>{},
                       dir_.path());
    teetest::Tee_system &tee = *booted;
    ASSERT_TRUE(tee.started()) << tee.error();
    Client c(tee);
    EXPECT_TRUE(c.round_trip(Test_kta_counter_uuid)) << "counter 2 runs\n" << log.text();
    put(tee.world(), vendor(Test_kta_counter_uuid), one);
    TEEC_Result res = 0;
    EXPECT_FALSE(c.round_trip(Test_kta_counter_uuid, &res));
    EXPECT_EQ(res, Item_not_found);
    EXPECT_EQ(log.count("ta load failed err:16"), 1u) << log.text();
    EXPECT_NE(log.text().find("VERIFY COUNTER Failed: image(1) < storage(2) !!!"), std::string::npos);
  }
  // The same RPMB device and boot values; the build's image set again, then
  // the old one.
  auto booted = boot(log, teetest::build_dir() + "/etc/tee.cfg",
                     std::function<void(nw::Normal_world &)>(
                         [&](nw::Normal_world &w) { put(w, vendor(Test_kta_counter_uuid), one); }),
                     dir_.path());
  teetest::Tee_system &tee = *booted;
  ASSERT_TRUE(tee.started()) << tee.error();
  Client c(tee);
  TEEC_Result res = 0;
  EXPECT_FALSE(c.round_trip(Test_kta_counter_uuid, &res));
  EXPECT_EQ(res, Item_not_found);
  EXPECT_EQ(log.count("ta load failed err:16"), 2u) << log.text();
}

// A device whose RPMB key the boot stages left unprogrammed: an ordinary TA
// is refused, GATEKEEPER's runs.
TEST_F(SecmgrTee, AFreshRpmbKeyLetsOnlyTheExemptTasRun) {
  Tee_log log;
  auto booted = boot(log, teetest::build_dir() + "/etc/tee.cfg", std::function<void(nw::Normal_world &)>{},
                     std::string(), std::function<void(nw::Config &)>(teetest::fresh_rpmb));
  teetest::Tee_system &tee = *booted;
  ASSERT_TRUE(tee.started()) << tee.error();
  ASSERT_FALSE(tee.world().rpmb()->key_programmed());
  Client c(tee);
  TEEC_Result res = 0;
  EXPECT_FALSE(c.round_trip(Test_kta_signed_uuid, &res));
  EXPECT_EQ(res, Item_not_found);
  EXPECT_EQ(log.count("ta load failed err:6"), 1u) << log.text();
  EXPECT_NE(log.text().find("The rpmb key has not been initialized."), std::string::npos);
  EXPECT_TRUE(c.round_trip(Test_kta_gk_uuid)) << log.text();
}

// ---------------------------------------------------------------------------
// Verified TAs side by side
// ---------------------------------------------------------------------------

// Each open of another TA is a query that lets the manager's copy of the
// previous image go; the TAs already running keep theirs.
TEST_F(SecmgrTee, VerifiedTasOpenedOneAfterTheOtherAndAtOnceKeepAnswering) {
  teetest::Tee_system tee;
  ASSERT_TRUE(tee.started()) << tee.error();
  Client c(tee);
  TEEC_Session a, b;
  uint32_t origin;
  ASSERT_EQ(c.open(Test_kta_signed_uuid, &a, &origin), TEEC_SUCCESS);
  ASSERT_EQ(c.open(Test_kta_enc_uuid, &b, &origin), TEEC_SUCCESS);
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(Client::add(&a, i, 3));
    EXPECT_TRUE(Client::add(&b, i, 4));
  }
  // Two clients at once, each on a TA of its own, while a and b stay open.
  std::atomic<int> good{0};
  std::vector<std::thread> th;
  for (const TEE_UUID &u : {Test_kta_enc192_uuid, Test_kta_enc256_uuid})
    th.emplace_back([&, u] {
      Client mine(tee);
      TEEC_Session s;
      uint32_t o;
      if (mine.open(u, &s, &o) != TEEC_SUCCESS) return;
      bool ok = true;
      for (uint32_t i = 0; i < 20; ++i) ok = ok && Client::add(&s, i, i);
      TEEC_CloseSession(&s);
      if (ok) ++good;
    });
  for (std::thread &t : th) t.join();
  EXPECT_EQ(good.load(), 2);
  EXPECT_TRUE(Client::add(&a, 7, 8));
  EXPECT_TRUE(Client::add(&b, 9, 10));
  TEEC_CloseSession(&a);
  TEEC_CloseSession(&b);
}

}  // namespace
