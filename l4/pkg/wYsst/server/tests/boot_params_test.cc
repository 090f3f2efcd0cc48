// Boot parameters and device keys: the layouts of the monitor's blocks, the
// key derivations against constants the openssl command line computed from
// the default boot values, and initialize against the monitor of the
// normal world's stand-in, with what "sst_inf" then answers.
#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <sys/random.h>

#include <functional>

#include "sst_boot_params.h"
#include "sst_env.h"
#include "sst_key_services.h"
#include "smc_ids.h"
#include "test_support.h"
#include "wy_sst.h"

using namespace ssttest;

namespace {

// --- the TEE parameter block ---------------------------------------------------------

TEST(SstBootData, TeeParamBlockLayouts) {
  uint8_t key[32];
  // Distinct, nonzero bytes: neither a copy from a shifted offset nor an all-zero result can pass
  // for the key.
  for (unsigned i = 0; i < 32; ++i) key[i] = uint8_t(0xC0 + i);
  // An entry starts with three tag bytes and the length of what follows them, so the next entry
  // begins at off + 4 + len. The cases below place their entries by that sum.
  auto entry = [&](uint8_t *b, size_t off, uint8_t t0, uint8_t t1, uint8_t t2, uint8_t len) {
    b[off] = t0, b[off + 1] = t1, b[off + 2] = t2, b[off + 3] = len;
  };
  // The length 44 is the 32 key bytes and three 32-bit words, the first of them the expected size.
  // With its four leading bytes the entry takes 48: placed at 4, it ends at 52, where the first
  // case puts its end entry.
  auto key_entry = [&](uint8_t *b, size_t off) {
    entry(b, off, 0x20, 0x53, 0x53, 44);
    memcpy(b + off + 4, key, 32);
    Monitor_env::put32(b + off + 36, 0x400000);
    Monitor_env::put32(b + off + 40, 2);
    Monitor_env::put32(b + off + 44, 1);
  };
  struct Case {
    const char *what;
    std::function<void(uint8_t *)> fill;
    // In the fixed layout `found` only selects the key to expect; the parser's key_found is
    // compared for tagged blocks alone.
    bool tagged, found;
    uint32_t size;
  } cases[] = {
      {"tagged: header, key entry, end",
       [&](uint8_t *b) {
         entry(b, 0, 'G', 'A', 'T', 0);
         key_entry(b, 4);
         entry(b, 52, 'T', 'A', 'G', 0);
       },
       true, true, 0x400000},
      {"tagged: another entry before the key",
       [&](uint8_t *b) {
         // The header's own length counts too: 0 + 4 + 2 = 6 is the next entry, and 6 + 4 + 10 =
         // 20 is the key entry.
         entry(b, 0, 'G', 'A', 'T', 2);
         entry(b, 6, 'X', 'Y', 'Z', 10);
         key_entry(b, 20);
       },
       true, true, 0x400000},
      {"tagged: the key entry ends past byte 255",
       [&](uint8_t *b) {
         entry(b, 0, 'G', 'A', 'T', 0);
         entry(b, 4, 'X', 'Y', 'Z', 201);
         key_entry(b, 209);  // its fields would end at 257
       },
       true, false, 0},
      {"tagged: the header's length points past the block",
       [&](uint8_t *b) {
         // The walk would go on at 4 + 255 = 259, outside the 256 bytes. The well-formed key entry
         // at 4 must not be picked up instead.
         entry(b, 0, 'G', 'A', 'T', 255);
         key_entry(b, 4);
       },
       true, false, 0},
      {"tagged: no 20 53 53 entry",
       [&](uint8_t *b) {
         entry(b, 0, 'G', 'A', 'T', 0);
         entry(b, 4, 0x20, 0x53, 0x54, 44);
         entry(b, 52, 'T', 'A', 'G', 0);
       },
       true, false, 0},
      {"tagged: the list ends before the key",
       [&](uint8_t *b) {
         // The key entry at 8 is complete, so only stopping at the end entry gives the expected
         // result.
         entry(b, 0, 'G', 'A', 'T', 0);
         entry(b, 4, 'T', 'A', 'G', 0);
         key_entry(b, 8);
       },
       true, false, 0},
      {"tagged: a key entry too short for its fields",
       [&](uint8_t *b) {
         // A length of 40 covers the key and two of its three words; the parser has to reject the
         // entry and not read past its stated end.
         entry(b, 0, 'G', 'A', 'T', 0);
         entry(b, 4, 0x20, 0x53, 0x53, 40);
       },
       true, false, 0},
      {"fixed layout",
       [&](uint8_t *b) {
         // With no 'G', 'A', 'T' at offset 0 the block is read by fixed offsets: the key at 44 and
         // the size right behind it, at 44 + 32 = 76.
         memcpy(b + 44, key, 32);
         Monitor_env::put32(b + 76, 0x200000);
         Monitor_env::put32(b + 116, 7);
       },
       false, true, 0x200000},
  };
  for (const Case &c : cases) {
    // Room past the block for an entry that does not end inside it.
    uint8_t room[320] = {};
    c.fill(room);
    Tee_param_block t = parse_tee_param_block(*reinterpret_cast<uint8_t(*)[256]>(room));
    EXPECT_EQ(t.tagged, c.tagged) << c.what;
    EXPECT_EQ(t.rpmb_size, c.size) << c.what;
    // A key that is not found must leave the result all zero, with no partly copied bytes.
    uint8_t zero[32] = {};
    EXPECT_EQ(memcmp(t.rpmb_key, c.found ? key : zero, 32), 0) << c.what;
    if (c.tagged) {
      EXPECT_EQ(t.key_found, c.found) << c.what;
    }
  }
}

// --- the argument and key blocks -------------------------------------------------------

struct Page {
  uint8_t b[4096] = {};
  // Builds a page with both blocks from the default boot values. The two early returns keep the
  // writes inside `b`: the argument block's last field ends at 236 + 4 = 240, the key block's last
  // fixed field at 96 + 4 = 100. What is not written stays zero.
  Page(uint64_t arg, uint64_t key) {
    nw::Boot_values v = nw::Boot_values::defaults();
    if (arg + 240 > sizeof(b)) return;  // a block that cannot be there
    Monitor_env::put32(b + arg, nw::Boot_magic);
    for (unsigned r = 0; r < 5; ++r) memcpy(b + arg + 68 + 32 * r, v.device_params[r].data(), 32);
    Monitor_env::put32(b + arg + 236, v.chip_id);
    if (key + 100 > sizeof(b)) return;
    uint8_t *k = b + key;
    Monitor_env::put32(k, nw::Boot_magic);
    // The offsets set the largest lengths: 56 - 40 = 16 bytes for the secret and 88 - 56 = 32 for
    // the hardware id. The cases with 17 and 33 go one past them.
    memcpy(k + 40, v.device_secret.data(), v.device_secret.size());
    memcpy(k + 56, v.hardware_id.data(), v.hardware_id.size());
    Monitor_env::put32(k + 88, uint32_t(v.hardware_id.size()));
    Monitor_env::put32(k + 92, uint32_t(v.device_secret.size()));
    Monitor_env::put32(k + 96, uint32_t(v.psn.size()));
    // The PSN's length is already in place when its bytes do not fit, so the parser has to refuse
    // by the length. For a key block at 0xF91 the PSN would end at 3985 + 100 + 12 = 4097; at
    // 0xF90 it ends at 4096 exactly and is accepted.
    if (key + 100 + v.psn.size() <= sizeof(b)) memcpy(k + 100, v.psn.data(), v.psn.size());
  }
};

TEST(SstBootData, ArgumentAndKeyBlocksAreCheckedBeforeUse) {
  struct Case {
    const char *what;
    uint64_t arg, key;
    std::function<void(uint8_t *arg, uint8_t *key)> patch;
    int result;
    // The unique id is the hardware id followed by the PSN as kept: 16 + 12 = 28 by default, 16 +
    // 3 = 19 for the short PSN, 32 + 12 = 44 for the long hardware id.
    uint32_t psn_len, unique_len;
  } cases[] = {
      {"the monitor's layout", 0, 0x800, {}, 0, 12, 28},
      {"key block below the argument block", 0x800, 0x100, {}, 0, 12, 28},
      {"key block offset in the low 12 bits only", 0, 0x12345800, {}, 0, 12, 28},
      {"PSN length 20 keeps 12", 0, 0x800, [](uint8_t *, uint8_t *k) { Monitor_env::put32(k + 96, 20); },
       0, 12, 28},
      {"PSN length 3", 0, 0x800, [](uint8_t *, uint8_t *k) { Monitor_env::put32(k + 96, 3); }, 0, 3, 19},
      {"hardware id of 32 bytes", 0, 0x800, [](uint8_t *, uint8_t *k) { Monitor_env::put32(k + 88, 32); },
       0, 12, 44},
      {"bad argument magic", 0, 0x800, [](uint8_t *a, uint8_t *) { a[0] ^= 1; }, -1, 0, 0},
      {"bad key magic", 0, 0x800, [](uint8_t *, uint8_t *k) { k[3] ^= 0x80; }, -1, 0, 0},
      {"device secret of length 0", 0, 0x800, [](uint8_t *, uint8_t *k) { Monitor_env::put32(k + 92, 0); },
       -1, 0, 0},
      {"device secret of 17 bytes", 0, 0x800,
       [](uint8_t *, uint8_t *k) { Monitor_env::put32(k + 92, 17); }, -1, 0, 0},
      {"device secret length with the top bit", 0, 0x800,
       [](uint8_t *, uint8_t *k) { Monitor_env::put32(k + 92, 0x80000010); }, -1, 0, 0},
      {"hardware id of 33 bytes", 0, 0x800, [](uint8_t *, uint8_t *k) { Monitor_env::put32(k + 88, 33); },
       -1, 0, 0},
      {"key block's fields past the page", 0, 0xFA0, {}, -1, 0, 0},
      {"key block's PSN ending at the page's end", 0, 0xF90,
       [](uint8_t *, uint8_t *k) { Monitor_env::put32(k + 96, 12); }, 0, 12, 28},
      {"key block's PSN past the page by one", 0, 0xF91, {}, -1, 0, 0},
      {"argument block past the page", 0xF20, 0x800, {}, -1, 0, 0},
  };
  for (const Case &c : cases) {
    // The block is written at the low 12 bits of the offset, while the parser gets the whole value
    // and has to reduce it itself: 0x12345800 must lead to 0x800.
    Page p(c.arg, c.key & 0xFFF);
    if (c.patch) c.patch(p.b + c.arg, p.b + (c.key & 0xFFF));
    Boot_blocks b = parse_boot_blocks(p.b, c.arg, c.key);
    EXPECT_EQ(b.result, c.result) << c.what;
    if (b.result != 0) continue;
    EXPECT_EQ(b.psn_len, c.psn_len) << c.what;
    EXPECT_EQ(b.unique_id_len, c.unique_len) << c.what;
    EXPECT_EQ(b.chip_id, 0x6789u) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.secret), b.secret_len), "device-secret-01") << c.what;
    // Only the first 16 bytes are compared, because they are the same in each accepted case; what
    // follows them depends on the patched lengths.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.unique_id), 16), "hwid-00000000001") << c.what;
  }
}

// --- derivations ------------------------------------------------------------------------

TEST(SstKeys, DerivationsMatchOpensslConstants) {
  uint8_t out[32];
  uint32_t len = 32;
  // `len` goes in as the room in `out` and comes back as the number of bytes derived, so the calls
  // below can pass it on unchanged.
  ASSERT_EQ(sst_derive_key("abc", 3, "xyz", 3, out, &len), 0);
  EXPECT_EQ(len, 32u);
  // SHA-256("abc" || 00 00 00 00 || "qivarn" || "xyz")
  EXPECT_EQ(hex(out, 32), "ffa0cb7750dbd4a5cbfb62d876e26738a49f035787bced6ea453f4a03a985eaf");
  // The root and log keys share the device secret and differ by label alone. The label lengths 7
  // and 11 leave out the terminating NUL, which would change the digest.
  ASSERT_EQ(sst_derive_key("device-secret-01", 16, "kestron", 7, out, &len), 0);
  EXPECT_EQ(hex(out, 32), Root_key);
  ASSERT_EQ(sst_derive_key("device-secret-01", 16, "kestron.log", 11, out, &len), 0);
  EXPECT_EQ(hex(out, 32), Log_key);
  uint8_t root[32];
  memcpy(root, out, 32);
  // `out` holds the log key by now, so the root key is derived once more. It then serves as the
  // secret of the next derivation, with the client's 16 UUID bytes as the label: client keys hang
  // off the root key, not directly off the device secret.
  ASSERT_EQ(sst_derive_key("device-secret-01", 16, "kestron", 7, root, &len), 0);
  ASSERT_EQ(sst_derive_key(root, 32, &Test_kta_uuid, 16, out, &len), 0);
  EXPECT_EQ(hex(out, 32), Client_key);
  // Too little room: the provider's error, nothing derived.
  len = 31;
  EXPECT_LT(sst_derive_key("abc", 3, "xyz", 3, out, &len), 0);
}

// --- initialize against the monitor ------------------------------------------------------------

// "sst_inf" over `p` in this task's table; the PSN it answers, or its error.
std::string psn_through_sst_inf(const Sst_boot_params &p) {
  sst_inf_manager inf(p);
  kern::test::Serving s(&inf);
  set_name("sst_inf", s.gate());
  char buf[32] = {};
  // Goes in as the room in `buf` and comes back as the PSN's length, so the string is built from
  // it and needs no terminator. Errors become text so that one expected string per case covers
  // both outcomes.
  uint32_t len = sizeof(buf);
  int r = 0;
  kern::test::capture_stdout([&] { r = wy_pf_info_get_psn(buf, &len); });
  return r == 0 ? std::string(buf, len) : "error " + std::to_string(r);
}

TEST(SstInitialize, BootDataAndMonitorAnswers) {
  using Patch = std::function<void(Monitor_env &)>;
  // The handler runs later, inside initialize, when this function has returned, so it holds `v` by
  // value. In the case with 0x04000000, which is bit 26, keeping bits 0 to 25 leaves 0x440000 and
  // the boot succeeds.
  auto mem_start = [](uint64_t v) -> Patch {
    return [v](Monitor_env &e) {
      e.monitor().set_handler(HVN_SIP_TEE_QUERY, [v](const nw::Monitor::Call &) {
        return nw::Monitor::Reply{v, 0, 0, 0};
      });
    };
  };
  // Replaces the whole answer, so a case can name offsets the monitor would not give. A key block
  // at 0xFC0 needs its fields up to 4032 + 100 = 4132, past the 4096 bytes of the page.
  auto boot_params = [](uint64_t arg, uint64_t key) -> Patch {
    return [arg, key](Monitor_env &e) {
      e.monitor().set_handler(T_GET_BOOT_PARAMS, [arg, key](const nw::Monitor::Call &) {
        return nw::Monitor::Reply{0, arg, key, 0x1000};
      });
    };
  };
  nw::Boot_values fixed = nw::Boot_values::defaults();
  fixed.tagged_param_block = false;
  nw::Boot_values long_psn = nw::Boot_values::defaults();
  long_psn.psn.assign(20, 'Q');
  struct Case {
    const char *what;
    nw::Boot_values boot;
    Patch patch;
    int result;
    std::string psn;  // what sst_inf answers afterwards
  } cases[] = {
      {"default boot values", nw::Boot_values::defaults(), {}, 0, "PSN000000042"},
      {"fixed layout of the parameter block", fixed, {}, 0, "PSN000000042"},
      {"mem_start with the low 26 bits all ones", nw::Boot_values::defaults(), mem_start(0xFFFFFFFF), 0,
       "PSN000000042"},
      {"mem_start bits above bit 25 are lost", nw::Boot_values::defaults(),
       mem_start(0x440000 | 0x04000000), 0, "PSN000000042"},
      {"mem_start naming unmapped memory", nw::Boot_values::defaults(), mem_start(0x1), -2, "error -3"},
      {"PSN of 20 bytes keeps 12", long_psn, {}, 0, "QQQQQQQQQQQQ"},
      {"bad key magic", nw::Boot_values::defaults(), [](Monitor_env &e) { e.key_block()[0] ^= 1; }, -1,
       "error -3"},
      {"bad argument magic", nw::Boot_values::defaults(), [](Monitor_env &e) { e.arg_page()[1] ^= 1; },
       -1, "error -3"},
      {"device secret of length 0", nw::Boot_values::defaults(),
       [](Monitor_env &e) { Monitor_env::put32(e.key_block() + 92, 0); }, -1, "error -3"},
      {"key block's offset with its fields past the page", nw::Boot_values::defaults(),
       boot_params(0x11001000, 0xFC0), -1, "error -3"},
      {"T_GET_BOOT_PARAMS answering three words", nw::Boot_values::defaults(),
       [](Monitor_env &e) { e.monitor().inject(T_GET_BOOT_PARAMS, nw::Monitor::Fault::Short_reply); },
       -1, "error -3"},
      {"HVN_SIP_TEE_QUERY failing", nw::Boot_values::defaults(),
       [](Monitor_env &e) { e.monitor().inject(HVN_SIP_TEE_QUERY, nw::Monitor::Fault::Bad_label); }, -1,
       "error -3"},
      {"the root of trust failing", nw::Boot_values::defaults(),
       [](Monitor_env &e) {
         e.monitor().inject(HVN_SIP_GET_ROOT_OF_TRUST_AARCH32, nw::Monitor::Fault::Short_reply);
       },
       -1, "error -3"},
  };
  for (const Case &c : cases) {
    // A new monitor for each case keeps handlers and injected faults from reaching the next one.
    // The patch has to come after it, since it changes the blocks built from c.boot, and before
    // initialize reads them.
    Monitor_env env(c.boot);
    if (c.patch) c.patch(env);
    Sst_boot_params p{};
    int r = 0;
    std::string out = kern::test::capture_stdout([&] { r = initialize(p); });
    EXPECT_EQ(r, c.result) << c.what << "\n" << out;
    EXPECT_EQ(p.is_valid(), c.result == 0) << c.what;
    // Parameters from a failed boot are served as well: the service then has to answer -3 and not
    // whatever PSN had been read before the failure.
    EXPECT_EQ(psn_through_sst_inf(p), c.psn) << c.what;
    // No key byte in the log.
    for (const char *k : {Root_key, Log_key}) EXPECT_EQ(out.find(std::string(k, 16)), std::string::npos);
  }
}

TEST(SstInitialize, WhatTheDefaultBootValuesGive) {
  Monitor_env env;
  const nw::Boot_values v = nw::Boot_values::defaults();
  Sst_boot_params p{};
  ASSERT_EQ(initialize(p), 0);
  EXPECT_EQ(hex(p.sst_root_key, 32), Root_key);
  EXPECT_EQ(hex(p.sst_log_key, 32), Log_key);
  EXPECT_EQ(memcmp(p.rpmb_key, v.rpmb_key.data(), 32), 0);
  EXPECT_EQ(p.chip_id, v.chip_id);
  for (unsigned r = 0; r < 5; ++r) EXPECT_EQ(memcmp(p.dev_params[r], v.device_params[r].data(), 32), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(p.unique_id), p.unique_id_len),
            "hwid-00000000001PSN000000042");
  // Four chunks of the root of trust, chained by cursor.
  EXPECT_EQ(memcmp(p.rot_info, v.root_of_trust.data(), 128), 0);
  // One call per chunk: 128 bytes in four calls is 32 bytes each.
  EXPECT_EQ(env.monitor().count(HVN_SIP_GET_ROOT_OF_TRUST_AARCH32), 4u);
  uint8_t key[32];
  EXPECT_EQ(p.copy_rpmb_key(key, 32), 32u);
  EXPECT_EQ(memcmp(key, v.rpmb_key.data(), 32), 0);
  // The copy functions answer the number of bytes copied: with room for 8 of the 32 key bytes that
  // is 8, and with no destination it is 0.
  EXPECT_EQ(p.copy_root_key(key, 8), 8u);
  EXPECT_EQ(p.copy_unique_id(nullptr, 8), 0u);

  // A second chunk whose cursor is 0 ends the information after 64 bytes.
  nw::Boot_values two = v;
  // The second chunk is bytes 32 to 63, and its last 8, from 56 on, are the cursor. Zeroing them
  // makes initialize stop after two calls, so the remaining 64 bytes of rot_info keep the zeros
  // `q` started with.
  memset(two.root_of_trust.data() + 56, 0, 8);
  Monitor_env env2(two);
  Sst_boot_params q{};
  ASSERT_EQ(initialize(q), 0);
  EXPECT_EQ(env2.monitor().count(HVN_SIP_GET_ROOT_OF_TRUST_AARCH32), 2u);
  EXPECT_EQ(memcmp(q.rot_info, two.root_of_trust.data(), 64), 0);
  uint8_t zero[64] = {};
  EXPECT_EQ(memcmp(q.rot_info + 64, zero, 64), 0);
}

// --- the log key under the ROM's certificate -------------------------------------------------------

int host_random(void *, unsigned char *out, size_t len) {
  // mbedtls expects 0 for success. getrandom may deliver fewer bytes than asked, so a short read
  // counts as a failure too.
  return getrandom(out, len, 0) == ssize_t(len) ? 0 : -1;
}

// The log key as the holder of the build's test private key deciphers it.
std::string decipher_log_key(const uint8_t *enc, size_t len) {
  // The padding of the encipherment is random, so the ciphertext cannot be compared with a
  // constant; deciphering it gives the 32 key bytes back. The context is freed before either
  // result is returned, and an error becomes text that cannot equal a key.
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  std::string path = build_dir() + "/keys/log_key.pem";
  EXPECT_EQ(mbedtls_pk_parse_keyfile(&pk, path.c_str(), nullptr), 0) << path;
  uint8_t out[256];
  size_t n = 0;
  int r = mbedtls_pk_decrypt(&pk, enc, len, out, &n, sizeof(out), host_random, nullptr);
  mbedtls_pk_free(&pk);
  return r == 0 ? hex(out, n) : "error " + std::to_string(r);
}

TEST(SstInitialize, LogKeyEncipheredWithTheRomCertificate) {
  Monitor_env env;
  Sst_boot_params p{};
  ASSERT_EQ(initialize(p), 0);
  // Asserted, not just expected: without this flag enc_log_key holds no ciphertext to decipher.
  ASSERT_EQ(p.enc_log_key_ok, 1u);
  EXPECT_EQ(decipher_log_key(p.enc_log_key, sizeof(p.enc_log_key)), Log_key);

  // A ROM without "rom/log.crt": nothing enciphered, the boot still valid.
  nwtest::Temp_dir empty_rom;
  // The ROM directory is a process-wide setting. It is saved here and put back right after the
  // call, before the checks, so that later tests find their certificate again.
  std::string rom = kern::rom_dir();
  kern::set_rom_dir(empty_rom.path());
  Sst_boot_params q{};
  // EXPECT inside the lambda lets the test go on after a failure, so the line that restores the
  // directory still runs.
  std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(initialize(q), 0); });
  kern::set_rom_dir(rom);
  EXPECT_TRUE(q.is_valid());
  EXPECT_EQ(q.enc_log_key_ok, 0u);
  uint8_t zero[256] = {};
  EXPECT_EQ(memcmp(q.enc_log_key, zero, 256), 0);
  EXPECT_NE(out.find("failed, read_certificate_data return -1"), std::string::npos) << out;
}

}  // namespace
