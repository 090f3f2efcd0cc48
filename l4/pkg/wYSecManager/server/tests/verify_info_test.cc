// Verify_info over images built byte by byte and by the signing tool's
// core: the trailer's bounds, the encryption block and its content key, the
// in-place decryption, identity and list checks, certificate and signature
// (also of an image the openssl command line assembled), and the
// anti-rollback counter over an in-memory RPMB region.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>

#include "fake_region.h"
#include "fixtures_io.h"
#include "kern/kip.h"
#include "sec_exempt.h"
#include "sec_ta_mgr.h"
#include "sec_verify_policy.h"
#include "secure_store.h"
#include "ta_images.h"
#include "ta_record_store.h"
#include "test_secmgr_tas.h"
#include "verify_info.h"

using namespace sectest;

namespace {

const std::string Fixtures = WY_SECMGR_FIXTURES;
const TEE_UUID Uuid = Test_kta_signed_uuid;
const TEE_UUID Other = test_secmgr_uuid(0x33);
constexpr const char *Tee = "com.kestrontech.ktatee";

// One manager serves all the contexts of these tests, so whatever it keeps from one image is still
// there for the next. The tests that use an image again depend on that.
Sec_system_ta_mgr g_mgr;

// Holds an image's dataspace together with the context that verifies it. ds is declared before vi
// because members are initialised in that order and the context is created from ds.
struct Info {
  kern::Cap_idx ds;
  std::unique_ptr<Verify_info> vi;
  Info(const Bytes &img, const TEE_UUID &u = Uuid, Sec_ta_mgr_base *mgr = &g_mgr)
      : ds(image_ds(img)), vi(Verify_info::create(&u, Tee, ds, img.size(), mgr)) {}
  // The context is destroyed first, since it works on the dataspace whose capability is freed
  // next.
  ~Info() {
    vi.reset();
    kern::cap_free(ds);
  }
  Verify_info *operator->() { return vi.get(); }
};

// An image of `size` bytes whose trailer fields lie at their offsets from
// the end: u32 magic at S-313, i32 counter at S-309, protocol at S-257.
Bytes raw_image(size_t size, uint32_t magic, uint8_t protocol, int32_t counter = 4) {
  // The size must be at least 313, or the offsets below wrap around. The filler 0x5A stands in all
  // the other fields, so the type digest and the signature are never valid.
  Bytes b(size, 0x5A);
  memcpy(b.data() + size - 313, &magic, 4);
  memcpy(b.data() + size - 309, &counter, 4);
  b[size - 257] = protocol;
  return b;
}

// Sets or clears one policy bit for the life of the object and then restores the whole saved
// configuration word, so a failing check in between does not leak the setting into later tests.
class Efuse_bit {
 public:
  explicit Efuse_bit(bool set) : old_(kern::kip_config()) {
    kern::kip_set_config(set ? old_ | Kip_policy_flags::Efuse_disabled : old_ & ~Kip_policy_flags::Efuse_disabled);
  }
  ~Efuse_bit() { kern::kip_set_config(old_); }

 private:
  uint64_t old_;
};

// ---------------------------------------------------------------------------
// The trailer and its bounds
// ---------------------------------------------------------------------------

TEST(VerifyInfoTrailer, SizesMagicAndProtocols) {
  // Each case differs from a good trailer in one field or in its size. The cases also separate two
  // stages: protocol 3 makes the trailer invalid, while protocol 0 is parsed and refused only by
  // the type check.
  Log_level level;
  struct Case {
    const char *what;
    Bytes image;
    bool valid;
    int type_check;
    const char *logged;
  } cases[] = {
      {"313 bytes", raw_image(313, TA_TRAILER_MAGIC, 2), false, Vinfo::No_trailer, "TA content length is invalid ."},
      {"314 bytes, the magic at offset 1", raw_image(314, TA_TRAILER_MAGIC, 2), true, Vinfo::Type_mismatch, nullptr},
      {"another magic", raw_image(2000, 0xAA6F, 2), false, Vinfo::No_trailer,
       "TA format does not support, please check the signature."},
      {"protocol 0: parsed, refused by the type check", raw_image(2000, TA_TRAILER_MAGIC, 0), true,
       Vinfo::Unknown_protocol, "is not support verify protocol '0'"},
      {"protocol 3", raw_image(2000, TA_TRAILER_MAGIC, 3), false, Vinfo::No_trailer,
       "verify protocol is not support, Please check the version of the signature tool."},
  };
  for (Case &c : cases) {
    std::string out = kern::test::capture_stdout([&] {
      Info i(c.image);
      ASSERT_TRUE(i.vi) << c.what;
      EXPECT_EQ(i->trailer_valid(), c.valid) << c.what;
      // The 314-byte image passes the trailer check but ends in Type_mismatch, because its digest
      // is only filler and matches no UUID.
      EXPECT_EQ(i->verify_imge_type(), c.type_check) << c.what;
      EXPECT_FALSE(i->encrypted()) << c.what;
      if (c.valid) {
        EXPECT_EQ(i->get_image_counter(), 4) << c.what;
      }
    });
    if (c.logged) {
      EXPECT_NE(out.find(c.logged), std::string::npos) << c.what << ":\n" << out;
    }
  }
  // The 314-byte image's magic lies at offset 1, its protocol at 57.
  EXPECT_EQ(cases[1].image[1], 0x6E);
  EXPECT_EQ(cases[1].image[57], 2);
}

// Behind a valid trailer the block needs 473 bytes: a shorter image has none
// (its start would lie before the image), whatever its first bytes hold.
TEST(VerifyInfoTrailer, ValidTrailersBelow473BytesHaveNoBlock) {
  // 473 is the 313-byte trailer plus the 160-byte block. The sizes below leave 1, 87 and 159 bytes
  // in front of the trailer, so the largest falls just one byte short of a block.
  const Bytes block = block_of(key_blob(16));
  for (size_t s : {314u, 400u, 472u}) {
    Bytes body(s - 313, 0);
    // Fills the body with as much of a real block as fits, so even a correct block header at the
    // start must not be taken for a block.
    std::copy_n(block.begin(), std::min(block.size(), body.size()), body.begin());
    Info i(assembled(body, {}, Uuid));
    ASSERT_EQ(i->size(), s);
    EXPECT_TRUE(i->trailer_valid()) << s;
    EXPECT_FALSE(i->encrypted()) << s;
    EXPECT_EQ(i->body_size(), 0u) << s;
    EXPECT_EQ(i->aes_ctr_decrypt(), Vinfo::No_content_key) << s;
  }
  // No body at all: block and trailer alone make 160 + 313 bytes. This is the smallest image with
  // a block, and its body size of 0 is a true size, not the sign of a missing block.
  Info exact(assembled({}, block, Uuid));
  EXPECT_EQ(exact->size(), 473u);
  EXPECT_TRUE(exact->encrypted()) << "a block at offset 0 of a 473-byte image";
  EXPECT_EQ(exact->body_size(), 0u);
}

// ---------------------------------------------------------------------------
// The encryption block
// ---------------------------------------------------------------------------

TEST(VerifyInfoBlock, HeaderAndContentKeyChecks) {
  // Builds blocks that are wrong in one respect each and checks which of them count as encrypted.
  // The trailer is valid in every case of the table, so the block alone decides.
  const Bytes body(2000, 0x3C);
  auto with = [](Ta_content_key_blob k) { return block_of(k); };
  // Flips bits in one byte of a good block's header. The CRC covers bytes 0 to 27 and is stored at
  // 28. With fix_crc it is computed again, so the changed field itself has to be refused and not
  // the checksum.
  auto header_changed = [&](unsigned at, uint8_t x, bool fix_crc) {
    Bytes b = block_of(key_blob(16));
    b[at] ^= x;
    if (fix_crc) {
      uint32_t crc = ta_image_crc32(b.data(), 28);
      memcpy(b.data() + 28, &crc, 4);
    }
    return b;
  };
  Ta_content_key_blob v2 = key_blob(16), mode2 = key_blob(16), k24 = key_blob(24), k20 = key_blob(20),
                      iv15 = key_blob(16);
  v2.version = 2;
  mode2.mode = 2;
  iv15.iv_len = 15;
  // One block used thrice: the second time its content key is the one
  // unwrapped before; a changed ciphertext is unwrapped afresh (and fails).
  const Bytes good = with(key_blob(16));
  // Byte 100 lies behind the 32-byte header, so the CRC still matches. Only the ciphertext differs
  // from the block whose key was unwrapped just before.
  Bytes good_flip = good;
  good_flip[100] ^= 0x01;
  Bytes junk = block_of(key_blob(16));
  // Overwrites everything behind the header and leaves the header and its CRC intact, so the
  // failure comes from the unwrapping.
  for (size_t i = 32; i < junk.size(); ++i) junk[i] = uint8_t(i * 37 + 1);
  struct Case {
    const char *what;
    Bytes block;
    bool encrypted;
    uint32_t key_len;
  } cases[] = {
      {"a good block", good, true, 16},
      {"the same block again", good, true, 16},
      {"that block's ciphertext one byte off", good_flip, false, 0},
      {"the CRC one bit off", header_changed(28, 0x01, false), false, 0},
      {"a byte of the CRC's range changed", header_changed(12, 0x80, false), false, 0},
      {"another magic (its CRC matching)", header_changed(2, 0x20, true), false, 0},
      {"version 2", with(v2), false, 0},
      {"mode 2", with(mode2), false, 0},
      {"key length 24", with(k24), true, 24},
      {"key length 20", with(k20), false, 0},
      {"IV length 15", with(iv15), false, 0},
      {"a ciphertext that does not unwrap", junk, false, 0},
  };
  // The table is run in order: the good block has to come before its repeat and before the changed
  // copy, or neither of them would meet a key that was already unwrapped.
  for (const Case &c : cases) {
    Info i(assembled(body, c.block, Uuid));
    ASSERT_TRUE(i->trailer_valid()) << c.what;
    EXPECT_EQ(i->encrypted(), c.encrypted) << c.what;
    if (c.encrypted) {
      EXPECT_EQ(i->key_blob().key_len, c.key_len) << c.what;
      EXPECT_EQ(i->body_size(), body.size()) << c.what;
    } else {
      // A refused block must also leave no key behind, so that a caller who decrypts anyway gets
      // an error.
      EXPECT_EQ(i->aes_ctr_decrypt(), Vinfo::No_content_key) << c.what << ": nothing is deciphered";
    }
  }
  // Without a valid trailer the block is looked for in the last 160 bytes.
  Bytes bare = body;
  Bytes b = with(key_blob(32));
  bare.insert(bare.end(), b.begin(), b.end());
  Info i(bare);
  EXPECT_FALSE(i->trailer_valid());
  EXPECT_TRUE(i->encrypted());
  // With no trailer to subtract, the body is the image less the 160 bytes of the block: 2160 - 160
  // = 2000.
  EXPECT_EQ(i->body_size(), body.size());
}

// Decrypts signed images with each of the three key lengths and compares the whole dataspace up to
// its page end, so that bytes changed outside the body are noticed too.
TEST(VerifyInfoBlock, ExactlyTheBodyIsDecipheredInPlace) {
  const Bytes elf = test_elf();
  for (unsigned bytes : {16u, 24u, 32u}) {
    Image_spec s;
    s.encrypt = true;
    s.key_bytes = bytes;
    const Bytes img = signed_image(elf, s);
    const size_t n = img.size();
    // The second context of an image takes the content key the first unwrapped.
    for (int round = 0; round < 2; ++round) {
      // Each round works on a fresh copy of the encrypted image. Decryption changes the dataspace
      // in place, and in CTR mode a second pass over the same bytes would encrypt them again.
      Info i(img);
      ASSERT_TRUE(i->encrypted()) << bytes;
      EXPECT_EQ(i->key_blob().key_len, bytes);
      // The image is the ELF, the 160-byte block and the 313-byte trailer, so the body is the size
      // less 473.
      EXPECT_EQ(i->body_size(), n - 473);
      ASSERT_EQ(i->aes_ctr_decrypt(), Vinfo::Ok);
      // Rounds up to a full page of 4096 bytes: an image of 5000 bytes gives (5000 + 4095) & ~4095
      // = 8192. The bytes between the image's end and this point must stay zero.
      const size_t page_end = (n + 4095) & ~size_t(4095);
      Bytes now = ds_bytes(i.ds, page_end);
      EXPECT_EQ(Bytes(now.begin(), now.begin() + long(n - 473)), elf) << bytes;
      EXPECT_EQ(Bytes(now.begin() + long(n - 473), now.begin() + long(n)), Bytes(img.end() - 473, img.end()))
          << "block and trailer unchanged";
      EXPECT_EQ(Bytes(now.begin() + long(n), now.end()), Bytes(page_end - n, 0)) << "nothing past the image";
    }
  }
}

// ---------------------------------------------------------------------------
// Identity and the lists
// ---------------------------------------------------------------------------

TEST(VerifyInfoIdentity, TypeDigestListsAndAccessors) {
  // Compares the UUID a context is opened for with the identity signed into the image, and checks
  // both lists separately. An image can pass the type check and still be blacklisted.
  const Bytes elf = test_elf();
  Image_spec p1;
  p1.protocol = 1;
  p1.name = "test_kta_signed";
  Image_spec agent1 = p1;
  // Under protocol 1 the digest is made from a name. This one is the agent's, so the blacklist has
  // to catch it although the context's UUID is an ordinary one.
  agent1.name = "WYAGENT";
  struct Case {
    const char *what;
    Bytes image;
    TEE_UUID uuid;
    int type, black, white;
  } cases[] = {
      {"protocol 2, its own UUID", signed_image(elf), Uuid, Vinfo::Ok, Vinfo::Ok, Vinfo::Not_whitelisted},
      {"protocol 2 under another UUID", signed_image(elf), Other, Vinfo::Type_mismatch, Vinfo::Ok,
       Vinfo::Not_whitelisted},
      {"protocol 1: any UUID", signed_image(elf, p1), Other, Vinfo::Ok, Vinfo::Ok, Vinfo::Not_whitelisted},
      {"protocol 2 as WYAGENT", signed_image(elf, {.uuid = &Sec_uuid_wyagent}), Sec_uuid_wyagent, Vinfo::Ok,
       Vinfo::Blacklisted, Vinfo::Ok},
      {"protocol 2 as KEYMASTER", signed_image(elf, {.uuid = &Sec_uuid_keymaster}), Sec_uuid_keymaster,
       Vinfo::Ok, Vinfo::Ok, Vinfo::Ok},
      {"protocol 1, the agent's name", signed_image(elf, agent1), Uuid, Vinfo::Ok, Vinfo::Blacklisted,
       Vinfo::Not_whitelisted},
  };
  for (const Case &c : cases) {
    // c.uuid is the identity asked for, while the signed identity is inside the image. The second
    // case differs from the first only here and must give Type_mismatch under protocol 2, whereas
    // protocol 1 accepts it.
    Info i(c.image, c.uuid);
    EXPECT_EQ(i->verify_imge_type(), c.type) << c.what;
    EXPECT_EQ(i->verify_blacklist(), c.black) << c.what;
    EXPECT_EQ(i->verify_whitelist(), c.white) << c.what;
  }
  Info i(signed_image(elf));
  TEE_UUID u{};
  // The buffer has room for the longest name and its terminator, since get_tee_name is given no
  // size.
  char name[Sec_tee_name_max + 1] = {};
  EXPECT_EQ(i->get_uuid(nullptr), Vinfo::Null_out);
  EXPECT_EQ(i->get_tee_name(nullptr), Vinfo::Null_out);
  EXPECT_EQ(i->get_uuid(&u), Vinfo::Ok);
  EXPECT_EQ(memcmp(&u, &Uuid, sizeof(u)), 0);
  EXPECT_EQ(i->get_tee_name(name), Vinfo::Ok);
  EXPECT_STREQ(name, Tee);
}

// ---------------------------------------------------------------------------
// Certificate and signature
// ---------------------------------------------------------------------------

TEST(VerifyInfoCert, TheSigningCertificateAndTheSignature) {
  // Covers the lookup of the signer by the hash in the trailer and the signature check that
  // follows it. An image with an unknown signer must fail at the lookup, and verify_signature then
  // reports No_cert and not Bad_signature.
  Log_level level;
  const Bytes img = signed_image(test_elf());
  Bytes body_flip = img, sig_flip = img, hash_flip = img;
  body_flip[100] ^= 0x01;
  sig_flip[img.size() - 1] ^= 0x01;
  // The certificate hash follows the 4-byte counter at S-309, so S-305 is its first byte. With one
  // bit changed it names no certificate. The signature flip above hits the image's last byte.
  hash_flip[img.size() - 305] ^= 0x01;
  struct Case {
    const char *what;
    Bytes image;
    int get_cert, signature;
  } cases[] = {
      {"as signed", img, Vinfo::Ok, Vinfo::Ok},
      {"a body byte changed", body_flip, Vinfo::Ok, Vinfo::Bad_signature},
      {"a signature byte changed", sig_flip, Vinfo::Ok, Vinfo::Bad_signature},
      {"as signed, again", img, Vinfo::Ok, Vinfo::Ok},
      {"a body byte changed, after the image was found good twice", body_flip, Vinfo::Ok,
       Vinfo::Bad_signature},
      {"a certificate hash no certificate has", hash_flip, Vinfo::No_cert, Vinfo::No_cert},
      {"the CA's hash", signed_image(test_elf(), {.cert = "ca"}), Vinfo::No_cert, Vinfo::No_cert},
      {"a certificate not in the ROM", signed_image(test_elf(), {.cert = "spare_absent"}), Vinfo::No_cert,
       Vinfo::No_cert},
  };
  // The order is part of the test: the good image runs twice before the changed body comes up
  // again, so an earlier good result must not be reused for different bytes.
  for (const Case &c : cases) {
    std::string out = kern::test::capture_stdout([&] {
      Info i(c.image);
      EXPECT_EQ(i->get_cert(), c.get_cert) << c.what;
      EXPECT_EQ(i->verify_signature(), c.signature) << c.what;
      if (c.get_cert == Vinfo::Ok) {
        EXPECT_EQ(i->get_cert_type(), 3u) << c.what << ": key_custom0";
        EXPECT_EQ(i->verify_cert(), Vinfo::Ok) << c.what;
        // Asking a second time after verify_cert must still find the certificate, so the first
        // lookup does not use it up.
        EXPECT_EQ(i->get_cert(), Vinfo::Ok) << c.what << ": the record is kept";
      }
    });
    if (c.get_cert == Vinfo::No_cert) {
      EXPECT_NE(out.find("Query Image Cert Not Exist !"), std::string::npos) << c.what << out;
    }
  }
  // Without a manager nothing accepts the certificate.
  Info none(img, Uuid, nullptr);
  EXPECT_EQ(none->get_cert(), Vinfo::No_cert);
  EXPECT_EQ(none->verify_cert(), Vinfo::Cert_refused);
}

TEST(VerifyInfoCert, TheDevelopmentCertificateNeedsTheEfuseDisabled) {
  Info dev(signed_image(test_elf(), {.cert = "key_custom3"}));
  // The certificate is found whatever the efuse setting. The policy is applied only by
  // is_cert_valid, so a caller who stops at get_cert has not checked it.
  ASSERT_EQ(dev->get_cert(), Vinfo::Ok);
  {
    Efuse_bit efuse(false);
    // The same context is asked under both settings and its answer changes, so the bit is read at
    // the time of the call and not kept from get_cert.
    EXPECT_FALSE(dev->is_cert_valid());
  }
  {
    Efuse_bit efuse(true);
    EXPECT_TRUE(dev->is_cert_valid());
  }
  Info ordinary(signed_image(test_elf()));
  Efuse_bit efuse(false);
  // The bit is cleared here as well, which shows that the restriction applies to the development
  // certificate and not to key_custom0.
  EXPECT_TRUE(ordinary->is_cert_valid());
}

TEST(VerifyInfoCert, SetCertRulesAndTypes) {
  // A certificate can be set once per context. Refused attempts, such as null data or type 6, do
  // not use up that one chance, which is why the third call still succeeds.
  Log_level level;
  const Bytes img = signed_image(test_elf());
  Bytes kc0;
  ASSERT_EQ(tasign::cert_der(pki(), "key_custom0", &kc0), "");
  {
    Info i(img);
    EXPECT_EQ(i->set_cert(1, nullptr, 10), Vinfo::Cert_not_settable);
    EXPECT_EQ(i->set_cert(6, kc0.data(), uint32_t(kc0.size())), Vinfo::Cert_not_settable);
    EXPECT_EQ(i->set_cert(2, kc0.data(), uint32_t(kc0.size())), Vinfo::Ok);
    EXPECT_EQ(i->get_cert_type(), 2u);
    // get_cert was not called here: the signature is checked with the certificate that was set.
    EXPECT_EQ(i->verify_signature(), Vinfo::Ok);
    std::string out = kern::test::capture_stdout(
        [&] { EXPECT_EQ(i->set_cert(2, kc0.data(), uint32_t(kc0.size())), Vinfo::Cert_not_settable); });
    EXPECT_NE(out.find("The certificate has been initialized and cannot be set."), std::string::npos) << out;
  }
  // Types 0 and 5 can be set, unlike 6, but are refused when a signature is checked. A success of
  // set_cert therefore does not mean that the certificate may sign a TA.
  for (uint32_t type : {0u, 5u}) {
    Info i(img);
    ASSERT_EQ(i->set_cert(type, kc0.data(), uint32_t(kc0.size())), Vinfo::Ok);
    EXPECT_EQ(i->verify_signature(), Vinfo::Bad_cert_type) << "type " << type << " signs no TA";
  }
}

// An image the openssl command line assembled (tests/fixtures/README) reads
// and verifies as one of the tool's.
TEST(VerifyInfoCert, AnImageAssembledByOpensslIsAcceptedLikeTheTools) {
  const Bytes img = read_bytes(Fixtures + "/openssl_image.ta");
  const Bytes der = read_bytes(Fixtures + "/ta_signer.der");
  // A body of 1000 bytes and the 313-byte trailer. A changed fixture is caught here, before the
  // offsets used below stop fitting.
  ASSERT_EQ(img.size(), 1313u);
  const TEE_UUID u = test_secmgr_uuid(0xb0);
  Info i(img, u);
  EXPECT_TRUE(i->trailer_valid());
  EXPECT_EQ(i->protocol(), 2u);
  EXPECT_EQ(i->get_image_counter(), 3);
  EXPECT_EQ(i->verify_imge_type(), Vinfo::Ok);
  EXPECT_FALSE(i->encrypted());
  EXPECT_EQ(i->get_cert(), Vinfo::No_cert) << "its signer is not in the store";
  // The failed lookup above leaves the context without a certificate, so one can still be set
  // afterwards.
  ASSERT_EQ(i->set_cert(2, der.data(), uint32_t(der.size())), Vinfo::Ok);
  EXPECT_EQ(i->verify_signature(), Vinfo::Ok);
  Bytes spoiled = img;
  // Byte 500 lies in the 1000-byte body. The certificate is the same as before, so Bad_signature
  // can come only from the changed content.
  spoiled[500] ^= 0x04;
  Info j(spoiled, u);
  ASSERT_EQ(j->set_cert(2, der.data(), uint32_t(der.size())), Vinfo::Ok);
  EXPECT_EQ(j->verify_signature(), Vinfo::Bad_signature);
}

// ---------------------------------------------------------------------------
// The anti-rollback counter
// ---------------------------------------------------------------------------

TEST(VerifyInfoCounter, StoredAgainstImage) {
  Log_level level;
  Fake_region region;
  // The contexts are not handed a store, so the counter test works on the shared instance. The
  // first block has to run before start(), because it needs the store in its unstarted state.
  Secure_store_partition &store = Secure_store_partition::instance();
  const Bytes elf = test_elf();
  // Before the store has started the stored counter cannot be read.
  {
    Info i(signed_image(elf, {.counter = 1}));
    EXPECT_EQ(i->load_stored_counter(), -1);
    EXPECT_EQ(i->verify_counter(), Vinfo::No_stored_counter);
  }
  ASSERT_EQ(store.start(), 0);
  const TEE_UUID stored7 = test_secmgr_uuid(0x07), stored5 = test_secmgr_uuid(0x05),
                 fresh = test_secmgr_uuid(0x09);
  // The counters are put in directly, without an image, so each case below begins from a known
  // stored value.
  ASSERT_EQ(update_ta_counter(store, &stored7, 7), 0);
  ASSERT_EQ(update_ta_counter(store, &stored5, 5), 0);
  struct Case {
    const char *what;
    TEE_UUID uuid;
    int32_t image;
    bool load;
    int result;
    int32_t stored_after;
    const char *logged;
  } cases[] = {
      {"image counter -1", stored5, -1, true, Vinfo::No_image_counter, 5,
       "VERIFY COUNTER Failed, image counter is not existed!"},
      {"stored counter not loaded", stored5, 9, false, Vinfo::No_stored_counter, 5,
       "VERIFY COUNTER Failed, storage counter is not existed!"},
      {"image 5, stored 7", stored7, 5, true, Vinfo::Rollback, 7, "VERIFY COUNTER Failed: image(5) < storage(7) !!!"},
      {"image 7, stored 5: raised", stored5, 7, true, Vinfo::Ok, 7, "Update counter value from (5) to (7)"},
      {"image 7, stored 7", stored7, 7, true, Vinfo::Ok, 7, "VERIFY Counter Passed!"},
      {"no record yet: the image's counter is stored", fresh, 3, true, Vinfo::Ok, 3,
       "Update counter value from (0) to (3)"},
  };
  // Three cases share the TA whose counter is 5. The two that must leave it at 5 come first and
  // the one that raises it to 7 last; in another order their expected values would be wrong.
  for (const Case &c : cases) {
    std::string out = kern::test::capture_stdout([&] {
      Info i(signed_image(elf, {.uuid = &c.uuid, .counter = c.image}), c.uuid);
      EXPECT_EQ(i->get_image_counter(), c.image) << c.what;
      // Loading is a step of its own and must come before verify_counter. Where it is skipped, the
      // image's 9 would beat the stored 5, but the check fails and stores nothing.
      if (c.load) {
        EXPECT_GE(i->load_stored_counter(), 0) << c.what;
      }
      EXPECT_EQ(i->verify_counter(), c.result) << c.what;
    });
    int32_t now = -9;
    // Reads the store itself after the context is gone, so a refusal that had still changed the
    // counter would be noticed.
    ASSERT_EQ(query_ta_counter(store, &c.uuid, &now), 0);
    EXPECT_EQ(now, c.stored_after) << c.what;
    EXPECT_NE(out.find(c.logged), std::string::npos) << c.what << ":\n" << out;
  }
  // An image with a wrong magic has no counter to trust, so the missing trailer is reported ahead
  // of either counter.
  Info bad(raw_image(1000, 0x1234, 2));
  EXPECT_EQ(bad->verify_counter(), Vinfo::No_trailer);
}

// The content key's storage is wiped when the context goes.
TEST(VerifyInfoSecret, TheContentKeyIsWipedWithItsHolder) {
  // The holder is built in a buffer that belongs to the test, so the bytes can still be read after
  // its destructor has run. alignas gives the buffer the alignment the type needs.
  alignas(Sec_secret<Ta_content_key_blob>) unsigned char mem[sizeof(Sec_secret<Ta_content_key_blob>)];
  auto *s = new (mem) Sec_secret<Ta_content_key_blob>;
  // With the seed 0x81 the 32 key bytes run from 0x81 to 0xA0 and none of them is zero, so a key
  // byte that was not wiped stands out.
  s->value = key_blob(32, 0x81);
  s->~Sec_secret<Ta_content_key_blob>();
  // Compares the whole storage, not only the key, so the IV, the lengths and the mode must be
  // cleared too.
  EXPECT_EQ(Bytes(mem, mem + sizeof(mem)), Bytes(sizeof(mem), 0));
}

}  // namespace
