// The certificate store over the build's test PKI: loading from the ROM,
// broken files, lookups by hash, the development certificate's rule, image
// signatures and chains, and a signature made by the openssl command line.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures_io.h"
#include "kern/boot.h"
#include "kern/kip.h"
#include "sec_cert_store.h"
#include "sec_utils.h"
#include "sec_verify_policy.h"
#include "secmgr_dev_cert.h"
#include "test_support.h"

using namespace sectest;

namespace {

const std::string Pki = WY_TA_PKI;
const std::string Fixtures = WY_SECMGR_FIXTURES;

// The ROM files of the store, as the build copies them.
const char *const Rom_files[] = {
    "ca.cert", "key_custom0", "key_custom1", "key_custom2", "key_custom3",
    "93feffccd8ca11e796c7c7a21acb4932.cert", "0102030405060708090a0b0c0d0e0f10.cert",
    "08010203000000000000000000000000.cert", "d91f322ad5a441d5955110eda3272fc0.cert",
    "drm_a_category.cert", "hvn_drm.cert", "cycle_time_cert.cert"};

// The DER of a PKI certificate (key_custom files without their length).
Bytes der_of(const std::string &name) {
  Bytes f = read_bytes(Pki + "/" + name);
  if (name.rfind("key_custom", 0) == 0 && f.size() >= 4) f.erase(f.begin(), f.begin() + 4);
  return f;
}

Bytes sha256(const Bytes &b) {
  Bytes h(32);
  mbedtls_sha256_ret(b.data(), b.size(), h.data(), 0);
  return h;
}

// A ROM directory of the test with the store's files from the PKI; the
// test changes some. The store is loaded afresh from it.
class Test_rom {
 public:
  Test_rom() {
    for (const char *f : Rom_files) write_bytes(dir_ / f, read_bytes(Pki + "/" + f));
    kern::set_rom_dir(dir_.path());
    Sec_cert_store::clear_store();
  }
  ~Test_rom() { Sec_cert_store::clear_store(); }
  void put(const std::string &name, const Bytes &b) { write_bytes(dir_ / name, b); }
  void remove(const std::string &name) { std::filesystem::remove(dir_ / name); }
  Sec_cert_store *load() { return Sec_cert_store::instance(); }

 private:
  Dir dir_;
};

// The store's efuse bit for a scope.
class Efuse_bit {
 public:
  explicit Efuse_bit(bool set) : old_(kern::kip_config()) {
    kern::kip_set_config(set ? old_ | Kip_policy_flags::Efuse_disabled
                             : old_ & ~Kip_policy_flags::Efuse_disabled);
  }
  ~Efuse_bit() { kern::kip_set_config(old_); }

 private:
  uint64_t old_;
};

// Signs the SHA-256 of data with a PKI key (RSA PKCS#1 v1.5).
Bytes sign(const std::string &key_stem, const Bytes &data) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  mbedtls_entropy_context entropy;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_context drbg;
  mbedtls_ctr_drbg_init(&drbg);
  EXPECT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
  EXPECT_EQ(mbedtls_pk_parse_keyfile(&pk, (Pki + "/keys/" + key_stem + ".key.pem").c_str(), nullptr), 0);
  Bytes h = sha256(data), sig(MBEDTLS_PK_SIGNATURE_MAX_SIZE);
  size_t n = 0;
  EXPECT_EQ(mbedtls_pk_sign(&pk, MBEDTLS_MD_SHA256, h.data(), h.size(), sig.data(), &n,
                            mbedtls_ctr_drbg_random, &drbg),
            0);
  sig.resize(n);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  mbedtls_pk_free(&pk);
  return sig;
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

TEST(CertStoreLoad, EverySlotOfTheBuildsRomLoads) {
  const char *rom = getenv("WY_ROM_DIR");
  ASSERT_NE(rom, nullptr) << "the build's ROM directory (CTest sets WY_ROM_DIR)";
  kern::set_rom_dir(rom);
  Sec_cert_store::clear_store();
  Sec_cert_store *s = Sec_cert_store::instance();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->loaded());
  const struct {
    unsigned slot;
    const char *file;
    uint32_t type;
  } want[] = {{1, "key_custom0", 3}, {2, "key_custom1", 3}, {3, "key_custom2", 3}, {4, "key_custom3", 3},
              {5, "93feffccd8ca11e796c7c7a21acb4932.cert", 2}, {6, "0102030405060708090a0b0c0d0e0f10.cert", 2},
              {7, "08010203000000000000000000000000.cert", 2}, {8, "d91f322ad5a441d5955110eda3272fc0.cert", 2},
              {9, "drm_a_category.cert", 1}, {10, "hvn_drm.cert", 2}};
  for (const auto &w : want) {
    const Sec_cert_slot &slot = s->slot(w.slot);
    const Bytes der = der_of(w.file);
    ASSERT_NE(slot.der, nullptr) << w.file;
    EXPECT_EQ(slot.type, w.type) << w.file;
    EXPECT_EQ(slot.hash_len, 32u);
    EXPECT_EQ(Bytes(slot.der, slot.der + slot.der_size), der) << w.file;
    EXPECT_EQ(Bytes(slot.hash, slot.hash + 32), sha256(der)) << w.file;
  }
  for (unsigned i : {0u, 11u, 20u, 31u}) EXPECT_EQ(s->slot(i).der, nullptr) << i;
  EXPECT_EQ(s->ca_slot().type, 5u);
  EXPECT_EQ(Bytes(s->ca_slot().hash, s->ca_slot().hash + 32), sha256(der_of("ca.cert")));
  EXPECT_EQ(s->cycle_time_slot().type, 5u);
  EXPECT_NE(s->cycle_time_slot().der, nullptr);

  // The development certificate is key_custom3, by the build setting's
  // default.
  EXPECT_EQ(Bytes(Secmgr_dev_cert_sha256, Secmgr_dev_cert_sha256 + 32), sha256(der_of("key_custom3")));
  EXPECT_TRUE(Sec_cert_store::is_dev_cert(s->slot(4).hash, 32));
  EXPECT_FALSE(Sec_cert_store::is_dev_cert(s->slot(4).hash, 31));
  EXPECT_FALSE(Sec_cert_store::is_dev_cert(s->slot(1).hash, 32));
  Sec_cert_store::clear_store();
}

TEST(CertStoreLoad, BrokenFilesEmptyOnlyTheirSlot) {
  Test_rom rom;
  // key_custom1 with L = 2049 (and enough bytes behind it).
  Bytes long_len = read_bytes(Pki + "/key_custom1");
  long_len.resize(4 + 2049, 0x30);
  long_len[0] = 0x01;
  long_len[1] = 0x08;
  long_len[2] = long_len[3] = 0;
  rom.put("key_custom1", long_len);
  // key_custom2 of 3 bytes; a type 3 length past its file; a DER that does
  // not parse; a missing file.
  rom.put("key_custom2", {0x30, 0x82, 0x01});
  Bytes past = read_bytes(Pki + "/key_custom0");
  past.resize(past.size() - 1);
  rom.put("key_custom0", past);
  Bytes bad = der_of("93feffccd8ca11e796c7c7a21acb4932.cert");
  bad[bad.size() / 2] ^= 0xFF;
  bad.resize(bad.size() - 20);
  rom.put("93feffccd8ca11e796c7c7a21acb4932.cert", bad);
  rom.remove("hvn_drm.cert");

  std::string out = kern::test::capture_stdout([&] { ASSERT_NE(rom.load(), nullptr); });
  Sec_cert_store *s = rom.load();
  for (unsigned empty : {1u, 2u, 3u, 5u, 10u}) EXPECT_EQ(s->slot(empty).der, nullptr) << empty;
  for (unsigned full : {4u, 6u, 7u, 8u, 9u}) EXPECT_NE(s->slot(full).der, nullptr) << full;
  EXPECT_TRUE(out.find("Failed to parse rom/93feffccd8ca11e796c7c7a21acb4932.cert") != std::string::npos) << out;
  EXPECT_TRUE(out.find("mbedtls_x509_crt_parse returned -0x") != std::string::npos) << out;
  EXPECT_TRUE(out.find("read cert failed !") != std::string::npos) << out;

  // A certificate of a broken slot is not found.
  Sec_cert_slot got;
  EXPECT_EQ(s->get_cert_by_hash(sha256(der_of("key_custom1")).data(), 32, &got), -1);
  EXPECT_EQ(s->get_cert_by_hash(sha256(der_of("key_custom3")).data(), 32, &got), 0);
  Sec_cert_store::clear_slot(&got);
}

TEST(CertStoreLookup, FirstSlotWinsDeepCopiesAndTheCaIsNotSearched) {
  Test_rom rom;
  // drm_a_category.cert (slot 9, type 1) holds key_custom3's certificate
  // too: slot 4 (type 3) comes first.
  rom.put("drm_a_category.cert", der_of("key_custom3"));
  Sec_cert_store *s = rom.load();
  const Bytes h = sha256(der_of("key_custom3"));
  Sec_cert_slot got;
  ASSERT_EQ(s->get_cert_by_hash(h.data(), 32, &got), 0);
  EXPECT_EQ(got.type, 3u);
  EXPECT_EQ(got.hash_len, 32u);
  ASSERT_NE(got.der, nullptr);
  EXPECT_NE(got.der, s->slot(4).der) << "a copy";
  got.der[0] ^= 1;
  EXPECT_EQ(s->slot(4).der[0], der_of("key_custom3")[0]);
  Sec_cert_store::clear_slot(&got);
  EXPECT_EQ(got.der, nullptr);
  EXPECT_EQ(got.der_size, 0u);

  EXPECT_EQ(s->get_cert_by_hash(sha256(der_of("ca.cert")).data(), 32, &got), -1);
  EXPECT_EQ(s->get_cert_by_hash(sha256(der_of("cycle_time_cert.cert")).data(), 32, &got), -1);
  EXPECT_EQ(s->get_cert_by_hash(sha256(der_of("spare_absent.cert")).data(), 32, &got), -1);
  EXPECT_EQ(s->get_cert_by_hash(h.data(), 31, &got), -1);
  EXPECT_EQ(s->get_cert_by_hash(nullptr, 32, &got), -1);
  EXPECT_EQ(s->get_cert_by_hash(h.data(), 32, nullptr), -1);

  Sec_cert_slot slot;
  EXPECT_EQ(s->load_cert_by_path(slot, "", 2), -1);
  EXPECT_NE(s->load_cert_by_path(slot, "rom/none.cert", 2), 0);
  EXPECT_EQ(slot.der, nullptr);
  EXPECT_EQ(s->load_cert_by_path(slot, "rom/hvn_drm.cert", 2), 0);
  EXPECT_NE(slot.der, nullptr);
  Sec_cert_store::clear_slot(&slot);
}

// ---------------------------------------------------------------------------
// Validity
// ---------------------------------------------------------------------------

TEST(CertStoreValidity, DevelopmentCertificateEfuseAndCycleTime) {
  struct Case {
    const char *cycle;  // the file in rom/cycle_time_cert.cert
    bool efuse_disabled;
    bool dev_valid;
    const char *log;
  } cases[] = {
      {"cycle_time_cert.cert", false, false, nullptr},
      {"cycle_time_cert.cert", true, true, nullptr},
      {"spare_expired.cert", false, false, nullptr},
      {"spare_expired.cert", true, false, "time is past"},
      {"spare_future.cert", false, false, nullptr},
      {"spare_future.cert", true, false, "time is future"},
  };
  for (const Case &c : cases) {
    Test_rom rom;
    rom.put("cycle_time_cert.cert", der_of(c.cycle));
    Sec_cert_store *s = rom.load();
    Efuse_bit efuse(c.efuse_disabled);
    const uint8_t *dev = s->slot(4).hash;
    bool got = false;
    std::string out = kern::test::capture_stdout([&] { got = s->is_cert_valid(dev, 32); });
    EXPECT_EQ(got, c.dev_valid) << c.cycle << " efuse " << (c.efuse_disabled ? "disabled" : "on");
    if (c.log) {
      EXPECT_TRUE(out.find(c.log) != std::string::npos) << out;
    }
    // Every other certificate is valid whatever the bit and the cycle time.
    EXPECT_TRUE(s->is_cert_valid(s->slot(1).hash, 32));
    EXPECT_FALSE(sec_time_check()) << "the time check is off again";
  }
  Test_rom rom;
  Sec_cert_store *s = rom.load();
  EXPECT_FALSE(s->is_cert_valid(nullptr, 32));
  EXPECT_FALSE(s->is_cert_valid(s->slot(1).hash, 0));
}

TEST(CertStoreValidity, CycleTimeSlotLoadedLateOrMissing) {
  Test_rom rom;
  rom.remove("cycle_time_cert.cert");
  Sec_cert_store *s = rom.load();
  EXPECT_EQ(s->cycle_time_slot().der, nullptr);
  EXPECT_FALSE(s->check_cycle_time_cert());
  // The file appears: the check loads it now.
  rom.put("cycle_time_cert.cert", der_of("cycle_time_cert.cert"));
  EXPECT_TRUE(s->check_cycle_time_cert());
  EXPECT_NE(s->cycle_time_slot().der, nullptr);
}

TEST(CertStoreValidity, TimeCheckOnlyWhenAskedAndSwitchedOn) {
  const Bytes expired = der_of("spare_expired.cert");
  EXPECT_EQ(verify_cert_valid(expired.data(), uint32_t(expired.size()), true), 0) << "switch off";
  sec_set_time_check(true);
  EXPECT_EQ(verify_cert_valid(expired.data(), uint32_t(expired.size()), false), 0);
  EXPECT_EQ(verify_cert_valid(expired.data(), uint32_t(expired.size()), true), -1);
  sec_set_time_check(false);
  EXPECT_EQ(verify_cert_valid(nullptr, 0, false), -1);
}

// ---------------------------------------------------------------------------
// Signatures and chains
// ---------------------------------------------------------------------------

TEST(CertStoreSignatures, VerifyImage) {
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  const Bytes cert = der_of("key_custom0"), other = der_of("key_custom1");
  const Bytes sig = sign("key_custom0", data);
  ASSERT_EQ(sig.size(), 256u);
  EXPECT_EQ(verify_image(cert.data(), uint32_t(cert.size()), data.data(), uint32_t(data.size()),
                         sig.data(), uint32_t(sig.size())),
            0);

  Bytes changed_data = data, changed_sig = sig;
  changed_data[4321] ^= 0x01;
  changed_sig[100] ^= 0x80;
  struct Case {
    const Bytes *cert, *data, *sig;
    const char *what;
  } refused[] = {
      {&cert, &changed_data, &sig, "a changed data byte"},
      {&cert, &data, &changed_sig, "a changed signature byte"},
      {&other, &data, &sig, "another certificate"},
  };
  for (const Case &c : refused) {
    std::string out = kern::test::capture_stdout([&] {
      EXPECT_EQ(verify_image(c.cert->data(), uint32_t(c.cert->size()), c.data->data(),
                             uint32_t(c.data->size()), c.sig->data(), uint32_t(c.sig->size())),
                -1)
          << c.what;
    });
    EXPECT_TRUE(out.find(" failed\n  !  mbedtls_pk_verify returned -0x") != std::string::npos) << out;
  }
  std::string out = kern::test::capture_stdout([&] {
    EXPECT_EQ(verify_image(cert.data(), 10, data.data(), uint32_t(data.size()), sig.data(), 256), -1);
    EXPECT_EQ(verify_image(cert.data(), uint32_t(cert.size()), data.data(), 0, sig.data(), 256), -1);
  });
  EXPECT_TRUE(out.find("mbedtls_x509_crt_parse returned") != std::string::npos) << out;
  EXPECT_TRUE(out.find("wy_digest returned -0x1") != std::string::npos) << out;
}

// Made once with the openssl command line from a key that was then
// discarded (fixtures/README).
TEST(CertStoreSignatures, OpensslMadeSignature) {
  const Bytes cert = read_bytes(Fixtures + "/cert.der"), data = read_bytes(Fixtures + "/data.bin"),
              sig = read_bytes(Fixtures + "/sig.bin");
  ASSERT_FALSE(cert.empty() || data.empty() || sig.empty());
  EXPECT_EQ(verify_image(cert.data(), uint32_t(cert.size()), data.data(), uint32_t(data.size()),
                         sig.data(), uint32_t(sig.size())),
            0);
  Bytes tail = data;
  tail.back() ^= 1;
  kern::test::capture_stdout([&] {
    EXPECT_EQ(verify_image(cert.data(), uint32_t(cert.size()), tail.data(), uint32_t(tail.size()),
                           sig.data(), uint32_t(sig.size())),
              -1);
  });
}

TEST(CertStoreSignatures, VerifyCertChain) {
  const Bytes root = der_of("ca.cert"), inter = der_of("intermediate.cert"),
              leaf = der_of("key_custom2"), expired = der_of("spare_expired.cert");
  auto chain = [](const Bytes &ca, const Bytes &crt, bool check_time) {
    return verify_cert_chain(ca.data(), uint32_t(ca.size()), crt.data(), uint32_t(crt.size()), check_time);
  };
  EXPECT_EQ(chain(inter, leaf, true), 0);
  EXPECT_EQ(chain(root, inter, true), 0);
  std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(chain(root, leaf, false), -1); });
  EXPECT_TRUE(out.find("failed  !  mbedtls_x509_crt_verify returned") != std::string::npos) << out;

  // An expired leaf: only the time check refuses it.
  EXPECT_EQ(chain(inter, expired, true), 0) << "time check switch off";
  sec_set_time_check(true);
  EXPECT_EQ(chain(inter, expired, false), 0);
  kern::test::capture_stdout([&] { EXPECT_EQ(chain(inter, expired, true), -1); });
  sec_set_time_check(false);
  kern::test::capture_stdout([&] { EXPECT_EQ(chain(leaf, inter, false), -1) << "a leaf is no CA"; });
}

}  // namespace
