// The verification pipeline in this process (secmgr_env.h): where a TA is
// installed, signed, encrypted and installed images through
// package_query_ta, the refusals by their codes, the RPMB key's state
// against the exempt TAs, and the policy bits that switch the counter
// check off.
#include <gtest/gtest.h>

#include <string>

#include "sec_exempt.h"
#include "sec_verify.h"
#include "sec_verify_policy.h"
#include "secmgr_env.h"
#include "secure_store.h"
#include "ta_record_store.h"

using namespace sectest;

namespace {

constexpr const char *Tee = "com.kestrontech.ktatee";

// One package_query_ta; the image's bytes (its own size) when it passed.
struct Query {
  int code;
  Bytes image;
  std::string log;
};

Query query(const TEE_UUID &u, const char *name = Tee) {
  Query q{};
  q.log = kern::test::capture_stdout([&] {
    Vsd_query_request req;
    req.uuid = u;
    req.name = name;
    req.name_len = uint32_t(strlen(name));
    q.code = package_query_ta(req);
    if (q.code == 0) q.image = ds_bytes(req.ds, req.image_size);
    if (!kern::cap_is_invalid(req.ds)) kern::cap_free(req.ds);
  });
  return q;
}

bool has(const Query &q, const std::string &text) { return q.log.find(text) != std::string::npos; }

// The kernel info page's configuration word for a scope.
class Kip_bits {
 public:
  Kip_bits(uint64_t clear, uint64_t set) : old_(kern::kip_config()) {
    kern::kip_set_config((old_ & ~clear) | set);
  }
  ~Kip_bits() { kern::kip_set_config(old_); }

 private:
  uint64_t old_;
};

// ---------------------------------------------------------------------------
// Where the TA is installed
// ---------------------------------------------------------------------------

TEST(InstallKind, PrecedenceAndTheRootSelector) {
  Secmgr_env env;
  const TEE_UUID both = test_secmgr_uuid(0x51), installed = test_secmgr_uuid(0x52),
                 system_only = test_secmgr_uuid(0x53), vendor_only = test_secmgr_uuid(0x54);
  const Bytes x(100, 1);
  env.put_system(both, x);
  env.put("/data/vendor/pqs/ta/" + Secmgr_env::hex(both) + ".ta", x);
  env.put("/data/vendor/pqs/ta/" + Secmgr_env::hex(installed) + ".ta", x);
  env.put_system(system_only, x, "/system");
  env.put_system(vendor_only, x);
  const TEE_UUID zero{};
  struct Case {
    const char *what;
    int32_t selector;
    const TEE_UUID *uuid;
    const char *name;
    Ta_install_kind kind;
  } cases[] = {
      {"in the system root and installed: the system kind wins", 0, &both, Tee, TA_SYSTEM},
      {"installed only", 0, &installed, Tee, TA_INSTALLED},
      {"under /system, selector 0", 0, &system_only, Tee, TA_NOT_INSTALLED},
      {"under /system, selector 6", 6, &system_only, Tee, TA_SYSTEM},
      {"under /vendor, selector 7", 7, &vendor_only, Tee, TA_SYSTEM},
      {"under /vendor, selector 6", 6, &vendor_only, Tee, TA_NOT_INSTALLED},
      {"a zero UUID", 0, &zero, Tee, TA_NOT_INSTALLED},
      {"a legacy name: no legacy TA is configured", 0, &zero, "teeLegacy", TA_NOT_INSTALLED},
  };
  for (const Case &c : cases) {
    ta_root_selector = c.selector;
    EXPECT_EQ(select_install_kind(c.uuid, c.name), c.kind) << c.what;
  }
  // Argument 6 and a TA only under "/vendor": not installed.
  ta_root_selector = 6;
  Query q = query(vendor_only);
  EXPECT_EQ(q.code, SEC_VERIFY_NOT_INSTALLED);
  EXPECT_TRUE(has(q, "TA is not installed")) << q.log;
  // A name that begins with "tee" comes with a zero UUID from "VSD": not
  // installed either.
  ta_root_selector = 0;
  Query legacy = query(zero, "teeLegacy");
  EXPECT_EQ(legacy.code, SEC_VERIFY_NOT_INSTALLED) << legacy.log;
}

// ---------------------------------------------------------------------------
// Images through the pipeline
// ---------------------------------------------------------------------------

TEST(Pipeline, SignedAndEncryptedImagesComeOutPlain) {
  Secmgr_env env;
  ASSERT_EQ(Secure_store_partition::instance().start(), 0);
  const Bytes elf = test_elf();
  const Bytes plain = signed_image(elf, {.counter = 4});
  Image_spec enc{.counter = 2, .encrypt = true, .key_bytes = 24};
  const TEE_UUID e = test_secmgr_uuid(0x61);
  enc.uuid = &e;
  const Bytes encrypted = signed_image(elf, enc);
  env.put_system(Test_kta_signed_uuid, plain);
  env.put_system(e, encrypted);

  Query a = query(Test_kta_signed_uuid);
  ASSERT_EQ(a.code, 0) << a.log;
  EXPECT_EQ(a.image, plain);
  EXPECT_TRUE(has(a, "ta verify success.")) << a.log;
  EXPECT_FALSE(has(a, "ta unpack success.")) << a.log;
  Query b = query(e);
  ASSERT_EQ(b.code, 0) << b.log;
  ASSERT_EQ(b.image.size(), encrypted.size());
  EXPECT_EQ(Bytes(b.image.begin(), b.image.begin() + long(elf.size())), elf) << "deciphered";
  EXPECT_TRUE(has(b, "ta unpack success.")) << b.log;
  // The counters were raised in the store.
  int32_t c = -1;
  ASSERT_EQ(query_ta_counter(Secure_store_partition::instance(), &Test_kta_signed_uuid, &c), 0);
  EXPECT_EQ(c, 4);
  ASSERT_EQ(query_ta_counter(Secure_store_partition::instance(), &e, &c), 0);
  EXPECT_EQ(c, 2);
}

TEST(Pipeline, RefusalsByTheirCodes) {
  Secmgr_env env;
  ASSERT_EQ(Secure_store_partition::instance().start(), 0);
  const Bytes elf = test_elf();
  Kip_bits efuse_on(Kip_policy_flags::Efuse_disabled, 0);
  struct Case {
    const char *what;
    uint8_t last;
    Bytes image;  // empty: no file
    int code;
    const char *logged;
  } cases[] = {
      {"no file", 0x70, {}, SEC_VERIFY_NOT_INSTALLED, "TA is not installed"},
      {"no trailer", 0x71, elf, SEC_VERIFY_BAD_FORMAT, "ta data format is invalid."},
      {"another UUID's image", 0x72, signed_image(elf), SEC_VERIFY_TYPE_MISMATCH, "image type does not match."},
      {"a certificate not in the ROM", 0x73, {}, SEC_VERIFY_NO_CERT, "Certificate does not exist."},
      {"the development certificate, efuse on", 0x74, {}, SEC_VERIFY_CERT_INVALID, "Certificate is invalid."},
      {"a body byte changed", 0x75, {}, SEC_VERIFY_BAD_SIGNATURE, "Signature verification failed."},
      {"below the stored counter", 0x76, {}, SEC_VERIFY_COUNTER, "VERIFY COUNTER Failed: image(1) < storage(2)"},
  };
  auto uuid = [](uint8_t last) { return test_secmgr_uuid(last); };
  const TEE_UUID u3 = uuid(0x73), u4 = uuid(0x74), u5 = uuid(0x75), u6 = uuid(0x76);
  cases[3].image = signed_image(elf, {.uuid = &u3, .cert = "spare_absent"});
  cases[4].image = signed_image(elf, {.uuid = &u4, .cert = "key_custom3"});
  cases[5].image = signed_image(elf, {.uuid = &u5});
  cases[5].image[200] ^= 0x40;
  cases[6].image = signed_image(elf, {.uuid = &u6, .counter = 1});
  ASSERT_EQ(update_ta_counter(Secure_store_partition::instance(), &u6, 2), 0);
  for (const Case &c : cases) {
    const TEE_UUID u = uuid(c.last);
    if (!c.image.empty()) env.put_system(u, c.image);
    Query q = query(u);
    EXPECT_EQ(q.code, c.code) << c.what << "\n" << q.log;
    EXPECT_TRUE(has(q, c.logged)) << c.what << "\n" << q.log;
  }
}

// Installed images carry the storage server's encryption, which the
// pipeline has it remove before anything else.
TEST(Pipeline, InstalledImagesAreDecipheredThenVerified) {
  Secmgr_env env(true);
  ASSERT_EQ(Secure_store_partition::instance().start(), 0);
  const Bytes elf = rom_image("test_kta_inst");
  const Bytes image = signed_image(elf);
  ASSERT_EQ(env.install(Test_kta_inst_uuid, image), 0);
  const std::string stored = env.root() + "/data/vendor/pqs/ta/" + Secmgr_env::hex(Test_kta_inst_uuid) + ".ta";
  EXPECT_EQ(read_bytes(stored).size(), image.size());
  EXPECT_NE(read_bytes(stored), image) << "stored under the storage encryption";
  Query q = query(Test_kta_inst_uuid);
  ASSERT_EQ(q.code, 0) << q.log;
  EXPECT_EQ(q.image, image);

  // Installed and encrypted: both layers come off.
  const TEE_UUID e = test_secmgr_uuid(0x62);
  const Bytes enc = signed_image(elf, {.uuid = &e, .encrypt = true, .key_bytes = 32});
  ASSERT_EQ(env.install(e, enc, 4096), 0);
  Query r = query(e);
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(Bytes(r.image.begin(), r.image.begin() + long(elf.size())), elf);

  // An installed image whose storage decryption fails is not verified.
  const TEE_UUID no_vec = test_secmgr_uuid(0x63);
  env.put("/data/vendor/pqs/ta/" + Secmgr_env::hex(no_vec) + ".ta", image);
  Query s = query(no_vec);
  EXPECT_EQ(s.code, SEC_VERIFY_NOT_INSTALLED);
  EXPECT_TRUE(has(s, "third ta dec failed")) << s.log;
  EXPECT_FALSE(has(s, "ta verify success.")) << s.log;
}

TEST(Pipeline, AnInstalledImageAbove5MibIsNotVerified) {
  Secmgr_env env;
  const TEE_UUID big = test_secmgr_uuid(0x64);
  Bytes image = signed_image(test_elf(), {.uuid = &big});
  image.insert(image.begin(), Sec_installed_max + 1 - image.size(), 0);
  env.put("/data/vendor/pqs/ta/" + Secmgr_env::hex(big) + ".ta", image);
  Query q = query(big);
  EXPECT_EQ(q.code, SEC_VERIFY_NOT_INSTALLED);
  EXPECT_TRUE(has(q, "too large ta file")) << q.log;
  EXPECT_FALSE(has(q, "Certificate")) << q.log;
  EXPECT_FALSE(has(q, "ta verify success.")) << q.log;
  EXPECT_EQ(env.region().key_asks(), 0u);
}

// ---------------------------------------------------------------------------
// The RPMB key's state and the exempt TAs
// ---------------------------------------------------------------------------

TEST(PipelineRpmb, KeyStatusAgainstTheExemptTas) {
  Secmgr_env env;
  ASSERT_EQ(Secure_store_partition::instance().start(), 0);
  const Bytes elf = test_elf();
  const TEE_UUID fp = test_secmgr_uuid(0x65), ordinary = test_secmgr_uuid(0x66);
  std::array<uint8_t, 16> fp_bytes;
  memcpy(fp_bytes.data(), &fp, 16);
  env.world().agent().set_fp_uuid(fp_bytes);
  struct Ta {
    const char *name;
    TEE_UUID uuid;
  } tas[] = {{"KEYMASTER", Sec_uuid_keymaster}, {"GATEKEEPER", Sec_uuid_gatekeeper}, {"fingerprint TA", fp},
             {"ordinary", ordinary}};
  for (const Ta &t : tas) env.put_system(t.uuid, signed_image(elf, {.uuid = &t.uuid}));
  struct Status {
    const char *what;
    int result;
    uint32_t status;
    int codes[4];  // per TA above
    const char *logged;
  } rows[] = {
      {"programmed", 0, 0, {0, 0, 0, 0}, "VERIFY Counter Passed!"},
      {"not programmed", 0, 1, {0, 0, 0, 6}, "The rpmb key has not been initialized."},
      {"mismatched", 0, 2, {0, 6, 6, 6}, "rpmb key does not match,cannot read or write rpmb."},
      {"another state", 0, 3, {0, 6, 6, 6}, "rpmb status is unknown, please check the driver."},
      {"the query failed", -1, 0, {0, 6, 6, 6}, "rpmb status is unknown, please check the driver."},
  };
  for (const Status &s : rows) {
    env.region().set_key_status(s.result, s.status);
    for (unsigned i = 0; i < 4; ++i) {
      Query q = query(tas[i].uuid);
      EXPECT_EQ(q.code, s.codes[i]) << s.what << ", " << tas[i].name << "\n" << q.log;
      EXPECT_TRUE(has(q, s.logged)) << s.what << ", " << tas[i].name << "\n" << q.log;
    }
  }
  // A failed fingerprint query exempts nothing.
  env.region().set_key_status(0, 1);
  env.world().agent().fail_fp_ioctl(-5);
  Query q = query(fp);
  EXPECT_EQ(q.code, SEC_VERIFY_RPMB_UNUSABLE);
  EXPECT_TRUE(has(q, "Failed to get fp uuid,err:")) << q.log;
}

TEST(PipelineRpmb, AStoreThatIsNotReadyLetsOnlyKeymasterPass) {
  Secmgr_env env;
  env.region().fail_block(Fake_region::Kind::Read, Secmgr_ctrl_block, -1);
  const Bytes elf = test_elf();
  const TEE_UUID ordinary = test_secmgr_uuid(0x67);
  env.put_system(Sec_uuid_keymaster, signed_image(elf, {.uuid = &Sec_uuid_keymaster}));
  env.put_system(ordinary, signed_image(elf, {.uuid = &ordinary}));
  Query k = query(Sec_uuid_keymaster);
  EXPECT_EQ(k.code, 0) << k.log;
  EXPECT_TRUE(has(k, "Secmanager Initialization total spent")) << k.log;
  Query o = query(ordinary);
  EXPECT_EQ(o.code, SEC_VERIFY_RPMB_UNUSABLE) << o.log;
  EXPECT_TRUE(has(o, "Secure storage is not ready")) << o.log;
  EXPECT_FALSE(has(o, "Secmanager Initialization")) << "the core object is made once";
}

// Bits 6 and 7 of the kernel info page's word 0x1E0 switch the counter
// check on; without them neither the key's state nor the counter is asked.
TEST(PipelineRpmb, CounterCheckBitsOffAskNothing) {
  Secmgr_env env;
  ASSERT_EQ(Secure_store_partition::instance().start(), 0);
  const TEE_UUID ordinary = test_secmgr_uuid(0x68);
  env.put_system(ordinary, signed_image(test_elf(), {.uuid = &ordinary, .counter = 5}));
  env.region().set_key_status(0, 1);
  {
    Kip_bits off(Kip_policy_flags::Rollback_check, 0);
    const size_t ops = env.region().ops().size();
    Query q = query(ordinary);
    EXPECT_EQ(q.code, 0) << q.log;
    EXPECT_EQ(env.region().key_asks(), 0u);
    EXPECT_EQ(env.region().ops().size(), ops) << "no block of the store was read or written";
  }
  Kip_bits bit7(Kip_policy_flags::Rollback_check, 1ULL << 7);
  Query q = query(ordinary);
  EXPECT_EQ(q.code, SEC_VERIFY_RPMB_UNUSABLE) << q.log;
  EXPECT_EQ(env.region().key_asks(), 1u);
}

}  // namespace
