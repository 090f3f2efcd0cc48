// The container walk and the certificate chain, on containers from the
// fixture builder changed one thing at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "ha_fixture.h"
#include "img_fixture.h"
#include "seclib_img.h"

namespace {

using hafx::Build;
using hafx::Bytes;
using hafx::Entry;
using hafx::Node;
using imgtest::authenticate;
using imgtest::default_build;
using imgtest::Fuses;
using imgtest::Keys;

// The tbs fields by position (ha_fixture.h): 6 is the certificate's own key.
constexpr size_t Tbs_key = 6;

TEST(Container, AGoodImageIsFoundAtItsPlace) {
  Fuses fuses;
  Build b = default_build(1000);
  auto r = authenticate(hafx::build(b));
  ASSERT_EQ(r.rc, 0u) << fuses.all_log();
  // The image is the first entry, so its data starts right behind its own 512-byte header.
  EXPECT_EQ(r.offset, 512u);
  EXPECT_EQ(r.length, 1008u);  // 1000 rounded up to 16
  EXPECT_TRUE(fuses.logged("image ha_hello auth init pass"));
  EXPECT_TRUE(fuses.logged("[oem] img auth pass"));
  // What the chain said.
  EXPECT_EQ(g_cert1_info.version_len, 1u);
  EXPECT_EQ(g_cert1_info.version[0], 1u);
  EXPECT_EQ(g_cert1_info.int7[0], 7u);
  EXPECT_EQ(g_cert1_info.int11[0], 11u);
  EXPECT_EQ(g_cert2_info.int9[0], 9u);
  // cert1 passes on the content key, the one cert2 has to carry; a cert2 under another key is
  // refused with 0x7018 in the table of changes below.
  Bytes content_n = Keys::get().content->n();
  EXPECT_EQ(memcmp(g_cert1_info.pubk.n, content_n.data(), 256), 0);
  EXPECT_EQ(g_cert2_info.soc_id_len, 0u);  // not asked for
}

TEST(Container, ANamedEntryFurtherInIsHashedAndReturnedAtItsOwnPlace) {
  Fuses fuses;
  Build b = default_build(300);
  b.edit_entries = [](std::vector<Entry> &e) {
    Entry first;
    first.name = "boot_logo";
    first.data = Bytes(1000, 0x5A);
    // Inserting at the front keeps the image and its two certificates next to one another, so the
    // chain still follows the entry it vouches for.
    e.insert(e.begin(), first);
  };
  Bytes c = hafx::build(b);
  auto r = authenticate(c);
  ASSERT_EQ(r.rc, 0u) << fuses.all_log();
  // First entry's header, its 1000 data bytes rounded up to 1008, then the image's own header: the
  // data starts at 2032. The length is 300 rounded up to 304.
  EXPECT_EQ(r.offset, 512u + 1008u + 512u);
  EXPECT_EQ(r.length, 304u);
  EXPECT_EQ(memcmp(c.data() + r.offset, b.image.data(), 300), 0);
  // The entry before it is no image to load: asking for it finds no chain
  // behind it that names its hashes.
  EXPECT_NE(authenticate(c, "boot_logo").rc, 0u);
}

TEST(Container, DataOf100WithAlignment16Hashes112Bytes) {
  Fuses fuses;
  Build b = default_build(100);
  auto r = authenticate(hafx::build(b));
  ASSERT_EQ(r.rc, 0u) << fuses.all_log();
  EXPECT_EQ(r.length, 112u);
  // The padding is part of what is hashed.
  Bytes c = hafx::build(b);
  // Data bytes 100 to 111 are padding. Changing byte 105 gives the same status as a change in the
  // image itself.
  c[512 + 105] ^= 1;
  EXPECT_EQ(authenticate(c).rc, 0x7021u);
}

// One change each, and the status it must give.
struct Mutation {
  const char *what;
  // Runs before the container is built, so the builder works from the changed input; `after`
  // instead alters finished bytes that hashes and signatures no longer follow.
  std::function<void(Build &)> change;
  uint32_t status;
  // Null means that the log is not checked for this case.
  const char *logged = nullptr;
  std::string name = "ha_hello";
  std::function<void(Bytes &)> after;  // on the finished container
  bool other_oem_key = false;          // the service's OEM key differs from the root key in one byte
};

// In edit_entries, e[0] is the image and e[1] is cert1. The lambdas are called after this function
// has returned; their captured k stays valid because it refers to the static key set, not to a
// local object.
std::vector<Mutation> mutations() {
  const Keys &k = Keys::get();
  return {
      {"first header without magics", [](Build &b) { b.edit_image = [](Entry &e) { e.magics = false; }; }, 0x6003},
      {"the word at 64 non-zero", [](Build &b) { b.edit_image = [](Entry &e) { e.word64 = 1; }; }, 0x6003},
      {"no entry of that name", [](Build &) {}, 0x100B, nullptr, "ha_world"},
      {"cert1 of the type of cert2", [](Build &b) { b.cert1_type = 0x2000002; }, 0x7027, "ERR_UNEXPECTED_IMG_TYPE"},
      {"cert2 of the type of cert1", [](Build &b) { b.cert2_type = 0x2000000; }, 0x7027},
      {"cert1 without magics",
       [](Build &b) { b.edit_entries = [](std::vector<Entry> &e) { e[1].magics = false; }; }, 0x7027,
       "cert img_hdr_type"},
      {"cert1 entry of 0x100001 bytes",
       [](Build &b) {
         b.edit_entries = [](std::vector<Entry> &e) {
           // Alignment 1 keeps the size from being rounded up, so the 512-byte header and the data
           // add up to exactly 0x100001, one byte over 1 MiB.
           e[1].align = 1;
           e[1].data_size = 0x100001 - 512;
         };
       },
       0x7024, "ERR_INVALID_CERT_SZ"},
      {"cert2's key a 270-byte BIT STRING, no other key",
       [&k](Build &b) {
         // The two-octet exponent makes the BIT STRING 270 octets instead of 271. The status is
         // the one for a missing field, not the one for a bad modulus length or exponent.
         b.edit_cert2_tbs = [&k](Node &t) { t.kids[Tbs_key] = hafx::public_key_info(k.content->n(), {0x01, 0x01}); };
       },
       0x7014},
      {"cert1's key not the OEM key", [](Build &) {}, 0x7019, "pubk auth fail", "ha_hello", nullptr, true},
      {"cert2 under another key of the same length", [&k](Build &b) { b.cert2_key = k.other.get(); }, 0x7018},
      {"cert2 under a key of another length",
       [&k](Build &b) {
         b.edit_cert2_tbs = [&k](Node &t) {
           Bytes n = k.content->n();
           n.erase(n.begin());  // 255 bytes; a 6-byte exponent keeps the 271-byte BIT STRING
           // Without the top bit DER adds no sign octet. The count is then 1 unused-bits octet, 4
           // for the SEQUENCE header, 3 + 255 for the modulus and 2 + 6 for the exponent: 271, so
           // the key is still found and its modulus length is what fails.
           n[0] &= 0x7F;
           t.kids[Tbs_key] = hafx::public_key_info(n, {0x01, 0x00, 0x01, 0x00, 0x00, 0x01});
         };
       },
       0x7017},
      {"cert2 signed by another key than its own", [&k](Build &b) { b.cert2_signer = k.other.get(); }, 0x701E},
      {"a changed byte in cert2's signed part",
       [](Build &b) {
         // This edits the encoded certificate after signing. One digit of the end date changes and
         // no DER length does, so the signature still decodes under the right key and the mismatch
         // shows in the hash. That is why the status differs from the 0x701E of a wrong signer.
         b.edit_cert2_der = [](Bytes &d) {
           const std::string until = "360101000000Z";
           auto at = std::search(d.begin(), d.end(), until.begin(), until.end());
           ASSERT_NE(at, d.end());
           *at = '4';
         };
       },
       0x701F},
      {"a changed byte in the image header",
       [](Build &b) {
         // The flip touches the header alone; the data still has its right hash, so the status is
         // the header's own, 0x7020.
         b.edit_entries = [](std::vector<Entry> &e) { e[0].edit_header = [](Bytes &h) { h[100] ^= 0x40; }; };
       },
       0x7020},
      {"a changed byte in the image data", [](Build &) {}, 0x7021, "img auth fail", "ha_hello",
       [](Bytes &c) { c[512 + 10] ^= 0x01; }},
      {"a signature of 255 bytes",
       [&k](Build &b) {
         b.edit_entries = [&k](std::vector<Entry> &e) {
           Node tbs = hafx::cert1_tbs(*k.root, *k.content, {});
           // The signature is made in full over the same tbs and then loses its last octet, so the
           // case is about the length of the field.
           Bytes sig = k.root->sign_pss(tbs.encode(), 32);
           sig.pop_back();
           e[1].data = hafx::cert_with_signature(tbs, sig).encode();
         };
       },
       0x7022},
      {"cert1's own key with exponent 0x010003",
       [&k](Build &b) {
         // This exponent has three octets like 65537, so the BIT STRING keeps its 271 octets and
         // the exponent's value is what gets refused.
         b.edit_cert1_tbs = [&k](Node &t) { t.kids[Tbs_key] = hafx::public_key_info(k.root->n(), {0x01, 0x00, 0x03}); };
       },
       0x7016},
      {"cert1's own key of 255 bytes",
       [&k](Build &b) {
         b.edit_cert1_tbs = [&k](Node &t) {
           Bytes n = k.root->n();
           // The same length balance as for cert2 above: 255 modulus octets and a 6-octet exponent
           // keep the BIT STRING at 271.
           n.erase(n.begin());
           n[0] &= 0x7F;
           t.kids[Tbs_key] = hafx::public_key_info(n, {0x01, 0x00, 0x01, 0x00, 0x00, 0x01});
         };
       },
       0x7017},
      {"a blob that is another key", [&k](Build &b) {
         b.edit_cert1_tbs = [&k](Node &t) {
           // In an extension kids[0] is the identifier and kids[1] the value. The new blob is well
           // formed, but it no longer agrees with the key that cert1 itself carries.
           hafx::find_extension(t, hafx::Oid_key_blob)->kids[1] = hafx::bit_string(hafx::key_blob(*k.other, false));
         };
       },
       0x7018},
      {"a blob longer than a blob",
       [&k](Build &b) {
         b.edit_cert1_tbs = [&k](Node &t) {
           Bytes blob = hafx::key_blob(*k.root, false);
           // A single octet too many is enough for 0x7010, the status that the over-long data hash
           // and image version below also give.
           blob.push_back(0);
           hafx::find_extension(t, hafx::Oid_key_blob)->kids[1] = hafx::bit_string(blob);
         };
       },
       0x7010},
      {"a data hash of 33 bytes",
       [](Build &b) {
         b.edit_cert2_tbs = [](Node &t) {
           Node &v = hafx::find_extension(t, hafx::Oid_data_hash)->kids[1];
           v.value.push_back(0);
         };
       },
       0x7010},
      {"an image version of 5 bytes",
       [](Build &b) {
         b.edit_cert2_tbs = [](Node &t) {
           // The top octet 0x11 needs no sign octet, so the INTEGER has five content octets.
           hafx::find_extension(t, hafx::Oid_version)->kids[1] = hafx::integer(0x1122334455ull);
         };
       },
       0x7010},
      {"no header hash in cert2",
       [](Build &b) {
         // The value stays in place and only its identifier changes; a search by identifier then
         // finds nothing, which counts as a missing field.
         b.edit_cert2_tbs = [](Node &t) { hafx::find_extension(t, hafx::Oid_hdr_hash)->kids[0] = hafx::oid("1.2.3"); };
       },
       0x7014},
  };
}

TEST(Chain, EachChangeIsRefusedWithItsStatus) {
  for (const Mutation &m : mutations()) {
    SCOPED_TRACE(m.what);
    // A new Fuses for each case keeps the log lines of one case from satisfying the next.
    Fuses fuses;
    Build b = default_build(1000);
    m.change(b);
    Bytes c = hafx::build(b);
    if (m.after) m.after(c);
    // Left empty, this makes authenticate use the root modulus, which matches cert1.
    Bytes oem;
    if (m.other_oem_key) {
      oem = Keys::get().root->n();
      // One bit in the middle of the 256 bytes, so a comparison of just the first or last bytes
      // would miss it.
      oem[77] ^= 0x01;
    }
    auto r = authenticate(c, m.name, oem);
    EXPECT_EQ(r.rc, m.status) << fuses.all_log();
    if (m.logged) {
      EXPECT_TRUE(fuses.logged(m.logged)) << fuses.all_log();
    }
    // Nothing is handed out, and the key used for the check is cleared.
    EXPECT_EQ(r.offset, 0u);
    EXPECT_EQ(r.length, 0u);
    // g_pubk is global, so a key left behind by a refused check would still be there for the next
    // signature check.
    for (uint32_t d : g_pubk) ASSERT_EQ(d, 0u);
  }
}

TEST(Chain, TheOemKeysAreLoggedWhenTheyDiffer) {
  Fuses fuses;
  Bytes oem = Keys::get().root->n();
  oem[0] ^= 0x80;
  EXPECT_EQ(authenticate(hafx::build(default_build()), "ha_hello", oem).rc, 0x7019u);
  EXPECT_TRUE(fuses.logged("g_sec_oemkey ="));
  EXPECT_TRUE(fuses.logged("pubk->n ="));
  // sbc is 0 here, so the OEM key decides and the fused hash is not asked for.
  EXPECT_EQ(fuses.hash_queries, 0);
}

TEST(Chain, AKeyOfTheWrongSizeIsRefusedBeforeTheOemComparison) {
  Fuses fuses;
  Build b = default_build();
  b.edit_cert1_tbs = [](Node &t) {
    Bytes n = Keys::get().root->n();
    n.erase(n.begin());
    n[0] &= 0x7F;
    t.kids[Tbs_key] = hafx::public_key_info(n, {0x01, 0x00, 0x01, 0x00, 0x00, 0x01});
  };
  // The OEM key is the untouched root modulus and would differ from this shortened one. Getting
  // 0x7017 without either log line shows that the size check comes before the secure-boot query
  // and the OEM comparison.
  EXPECT_EQ(authenticate(hafx::build(b)).rc, 0x7017u);
  EXPECT_FALSE(fuses.logged("pubk auth fail"));
  EXPECT_FALSE(fuses.logged("sbc_en"));
}

TEST(Chain, TheBlobInWordFormIsTheSameKey) {
  Fuses fuses;
  Build b = default_build();
  b.c1.word_form = true;
  EXPECT_EQ(authenticate(hafx::build(b)).rc, 0u) << fuses.all_log();
  EXPECT_EQ(g_ct_key.word_form, 1u);
  // Word form counts 16-bit words: the three octets of 65537 take two words, the 256-octet modulus
  // 128.
  EXPECT_EQ(g_ct_key.e_count, 2u);    // 01 | 00 01
  EXPECT_EQ(g_ct_key.n_count, 128u);
}

TEST(Chain, ACert1OfTypeTwoCarriesItsKeyHash) {
  Fuses fuses;
  Build b = default_build();
  // With this type the key hash becomes a required field of cert1; the default type used by the
  // other tests passes without one.
  b.cert1_type = 0x2000001;
  b.c1.key_hash = Bytes(32, 0xAB);
  EXPECT_EQ(authenticate(hafx::build(b)).rc, 0u) << fuses.all_log();
  EXPECT_EQ(g_cert1_info.pubk_hash_len, 32u);
  EXPECT_EQ(g_cert1_info.pubk_hash[31], 0xABu);
  // Without it, the field is missing.
  b.c1.key_hash.clear();
  EXPECT_EQ(authenticate(hafx::build(b)).rc, 0x7014u);
}

TEST(Chain, TheSocIdentifierIsReadWhenAskedFor) {
  Fuses fuses;
  Build b = default_build();
  b.c2.soc_id = "VQ6983";
  EXPECT_EQ(authenticate(hafx::build(b), "ha_hello", {}, SECLIB_FLAG_SOC_ID).rc, 0u) << fuses.all_log();
  EXPECT_EQ(std::string(reinterpret_cast<char *>(g_cert2_info.soc_id), g_cert2_info.soc_id_len), "VQ6983");
  b.c2.soc_id.clear();
  // With the flag set, a missing identifier is an error. Without the flag the check passes and
  // soc_id_len stays 0, as the first container test shows.
  EXPECT_EQ(authenticate(hafx::build(b), "ha_hello", {}, SECLIB_FLAG_SOC_ID).rc, 0x7014u);
}

TEST(SecureBoot, TheFusedHashDecides) {
  const Keys &k = Keys::get();
  // The fuses hold the hash of the whole key blob, not of the bare modulus.
  const Bytes good = hafx::sha256(hafx::key_blob(*k.root, false));
  Bytes bad = good;
  bad[5] ^= 1;
  struct Case {
    const char *what;
    int sbc_result;
    Bytes fused;
    uint32_t status;
    // Tells apart two refusals with the same status: 1 means that the hash was compared and
    // differed, 0 that the check stopped at the secure-boot query.
    int hash_queries;
  } cases[] = {
      {"the fused hash is the blob's", 0, good, 0, 1},
      {"another fused hash", 0, bad, 0xFFFF0000, 1},
      {"the query fails: no trust path", int(fwk::Err::Generic), good, 0xFFFF0000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fuses fuses;
    fuses.sbc = 1;
    fuses.sbc_result = c.sbc_result;
    fuses.fused_hash = c.fused;
    // Secure boot decides alone: the OEM key would not match.
    Bytes oem(256, 0x11);
    EXPECT_EQ(authenticate(hafx::build(default_build()), "ha_hello", oem).rc, c.status) << fuses.all_log();
    // With the query failing, the good fused hash is not even consulted.
    EXPECT_EQ(fuses.hash_queries, c.hash_queries);
    EXPECT_FALSE(fuses.logged("pubk auth fail"));
  }
}

TEST(SecureBoot, OffTheQueryFailingRefusesToo) {
  Fuses fuses;
  // The flag itself is still 0 and the default OEM key would match, so falling back to the OEM
  // comparison would accept the image. A failed query must not be read as secure boot being off.
  fuses.sbc_result = int(fwk::Err::Kernel_gone);
  EXPECT_EQ(authenticate(hafx::build(default_build())).rc, 0xFFFF0000u);
  EXPECT_FALSE(fuses.logged("pubk auth fail"));
}

TEST(Der, TruncatedAndOverlongLengthsEndTheWalkCleanly) {
  struct Case {
    const char *what;
    std::function<void(Bytes &)> edit;
  } cases[] = {
      {"cert1 cut to half", [](Bytes &d) { d.resize(d.size() / 2); }},
      {"cert1 cut after its first header", [](Bytes &d) { d.resize(4); }},
      {"outer length past the end",
       [](Bytes &d) {
         // The outer header is 30 82 and two length octets, so the length now reads 0xFFFF.
         d[2] = 0xFF;
         d[3] = 0xFF;
       }},
      {"outer length in five octets", [](Bytes &d) { d[1] = 0x85; }},
      {"indefinite outer length", [](Bytes &d) { d[1] = 0x80; }},
      {"an inner length of 0xFFFFFFFF", [](Bytes &d) {
         // The tbs SEQUENCE's length octets (30 82 xx xx at offset 4).
         d[5] = 0x84;
         // 0x84 announces four length octets, d[6] to d[9]. With the first two at FF the length is
         // at least 0xFFFF0000, which would wrap a 32-bit sum of position and length.
         d[6] = d[7] = 0xFF;
       }},
      {"a key BIT STRING running past the end", [](Bytes &d) {
         // Looks for 03 82 01 0F, the header of a 271-octet BIT STRING, and keeps 40 bytes from
         // there: the 4-byte header and 36 octets of content. The loop bound keeps d[i + 3] inside
         // the buffer.
         for (size_t i = 0; i + 4 < d.size(); ++i)
           if (d[i] == 0x03 && d[i + 1] == 0x82 && d[i + 2] == 0x01 && d[i + 3] == 0x0F) {
             d.resize(i + 40);
             break;
           }
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fuses fuses;
    Build b = default_build();
    b.edit_cert1_der = c.edit;
    // Each certificate entry as long as its (changed) DER: the walk meets the
    // certificate's end, never the container's.
    auto r = authenticate(hafx::build(b));
    // The exact status depends on where the walk stops, so the test asks just for a refusal with
    // no offset handed out.
    EXPECT_NE(r.rc, 0u);
    EXPECT_EQ(r.offset, 0u);
  }
}

TEST(Container, EntriesThatReachPastTheImageAreRefused) {
  struct Case {
    const char *what;
    std::function<void(Bytes &)> cut;
    uint32_t status;
  } cases[] = {
      {"cert2 cut short", [](Bytes &c) { c.resize(c.size() > 600 ? c.size() - 600 : 0); }, 0x100B},
      {"a header of 71 bytes left", [](Bytes &c) { c.resize(71); }, 0x100B},
      {"the image data cut", [](Bytes &c) { c.resize(600); }, 0x100B},
      {"nothing", [](Bytes &c) { c.clear(); }, 0x100B},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fuses fuses;
    Bytes b = hafx::build(default_build(1000));
    c.cut(b);
    // authenticate passes the size of the cut container. At 71 bytes one byte of the 72-byte fixed
    // header is missing; at 600 there are 88 of the 1008 data bytes. Both give the status of an
    // entry that was not found.
    EXPECT_EQ(authenticate(b).rc, c.status) << fuses.all_log();
  }
}

TEST(Container, HeaderAndAlignmentArithmeticStaysIn64Bits) {
  struct Case {
    const char *what;
    std::function<void(Entry &)> edit;
    uint32_t status;
  } cases[] = {
      // A data size whose aligned value needs 33 bits lies past any container.
      {"aligned size past 32 bits",
       [](Entry &e) {
         // Rounded up to a multiple of 0x100 this is 0x100000000. Kept in 32 bits it would become
         // 0, and the entry would seem to fit.
         e.data_size = 0xFFFFFFF0;
         e.align = 0x100;
       },
       0x100B},
      {"alignment of 0xFFFFFFFF",
       [](Entry &e) { e.edit_header = [](Bytes &h) { memset(h.data() + 68, 0xFF, 4); }; }, 0x100B},
      {"header size near 4 GiB", [](Entry &e) { e.hdr_size = 0xFFFFFF00; }, 0x100B},
      {"header size below 72", [](Entry &e) { e.hdr_size = 40; }, 0x6003},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fuses fuses;
    Build b = default_build(1000);
    b.edit_entries = [&c](std::vector<Entry> &e) { c.edit(e[0]); };
    EXPECT_EQ(authenticate(hafx::build(b)).rc, c.status) << fuses.all_log();
  }
}

TEST(Container, TheNameComparesUpToItsFirstNulAndAtMost32Characters) {
  Fuses fuses;
  Build b = default_build();
  // A name of 32 characters fills the comparison limit, so the match cannot rely on a closing NUL.
  b.name = std::string(32, 'n');
  Bytes c = hafx::build(b);
  EXPECT_EQ(authenticate(c, std::string(32, 'n')).rc, 0u) << fuses.all_log();
  // A longer name counts with its first 32 characters, and says so.
  EXPECT_EQ(authenticate(c, std::string(33, 'n')).rc, 0u);
  EXPECT_TRUE(fuses.logged("Image name length is too long"));
  // A shorter name must not match as a prefix: the entry's name still has a character where this
  // one ends.
  EXPECT_EQ(authenticate(c, std::string(31, 'n')).rc, 0x100Bu);
}

TEST(Hash, PadAndOutputChecks) {
  Fuses fuses;
  uint8_t out[32];
  Bytes data = imgtest::sample_image(20);
  // An output buffer of 31 bytes cannot hold the digest and is refused.
  EXPECT_EQ(seclib_calc_hash(data.data(), 20, 0, out, 31), 0xFFFFFFFFu);
  EXPECT_EQ(seclib_calc_hash(data.data(), 20, 16, out, 32), 0x7025u);
  ASSERT_EQ(seclib_calc_hash(data.data(), 20, 1, out, 32), 0u);
  // The expected input for pad 1: bytes 0 to 15 as they are, then bytes 16 to 19 followed by
  // twelve zeros, 32 bytes in all. With pad 0, further down, just the 20 bytes are hashed.
  Bytes padded(data.begin(), data.begin() + 16);
  Bytes tail(data.begin() + 16, data.end());
  tail.resize(16, 0);
  padded.insert(padded.end(), tail.begin(), tail.end());
  EXPECT_EQ(Bytes(out, out + 32), hafx::sha256(padded));
  EXPECT_TRUE(fuses.logged("dump hash..."));
  ASSERT_EQ(seclib_calc_hash(data.data(), 20, 0, out, 32), 0u);
  EXPECT_EQ(Bytes(out, out + 32), hafx::sha256(data));
}

TEST(OemKey, OnlyA256ByteModulus) {
  // One byte longer than a modulus, so the call with length 257 also has real memory behind it.
  uint8_t key[257] = {};
  EXPECT_EQ(seclib_set_oemkey(key, 255), 0x7023u);
  EXPECT_EQ(seclib_set_oemkey(key, 257), 0x7023u);
  EXPECT_EQ(seclib_set_oemkey(nullptr, 256), 0x7023u);
  EXPECT_EQ(seclib_set_oemkey(key, 256), 0u);
}

TEST(Container, NoContainerOrNoName) {
  Fuses fuses;
  // The 7s are markers: a call without a container or a name must leave both outputs as they were.
  uint32_t off = 7, len = 7;
  EXPECT_EQ(htee_sec_img_auth(nullptr, "ha_hello", 0, &off, &len, 100), 0x100Bu);
  Bytes c = hafx::build(default_build());
  EXPECT_EQ(htee_sec_img_auth(c.data(), nullptr, 0, &off, &len, uint32_t(c.size())), 0x100Bu);
  EXPECT_EQ(off, 7u);
  EXPECT_EQ(len, 7u);
}

}  // namespace
