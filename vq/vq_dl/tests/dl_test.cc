// vq_dl end to end: fwkernel runs the system and memory service and the
// dynamic-loading service; the normal world's driver registers a container
// of ha_hello built with the build's test keys, creates, starts and unloads
// the HA, and the kernel's records show what became of it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fw_system.h"
#include "fw_sysmem.h"
#include "ha_fixture.h"
#include "ha_hello.h"

namespace {

using fwk::test::Fw_system;
using fwk::test::Program_line;
using hafx::Bytes;
using Programs = std::vector<Program_line>;

constexpr uint32_t Long = 1000000;  // system ms: 10 real seconds at the tests' scale
constexpr uint32_t Unset = fwc::Loader::Unset;

struct Keys {
  std::unique_ptr<hafx::Rsa_key> root, content, other;
  Keys()
      : root(hafx::Rsa_key::load(std::string(HA_FIXTURE_KEY_DIR) + "/root.pem")),
        content(hafx::Rsa_key::load(std::string(HA_FIXTURE_KEY_DIR) + "/content.pem")),
        other(hafx::Rsa_key::load(std::string(HA_FIXTURE_KEY_DIR) + "/other.pem")) {}
};
const Keys &keys() {
  static Keys k;
  return k;
}

Bytes ha_hello_binary() {
  const char *b = getenv("WY_BUILD_DIR");
  Bytes image;
  EXPECT_TRUE(hafx::read_file(std::string(b ? b : ".") + "/bin/ha_hello", &image));
  return image;
}

hafx::Build ha_hello_build() {
  hafx::Build b;
  b.image = ha_hello_binary();
  b.root = keys().root.get();
  b.content = keys().content.get();
  return b;
}

std::string fused_hash() { return hafx::hex(hafx::sha256(hafx::key_blob(*keys().root, false))); }

struct Loading : ::testing::Test {
  // Secure boot off by default: the trust anchor is vq_dl's OEM key, the
  // build's root modulus.
  std::vector<std::string> config = {"efuse_sbc 0", "efuse_pubk_hash " + fused_hash()};
  std::unique_ptr<Fw_system> sys;
  std::unique_ptr<fwc::Sysmem> mem;
  std::unique_ptr<fwc::Loader> dl;
  fwc::Pa_arena dram, chunk = fwc::chunk_arena();

  void start() {
    sys = std::make_unique<Fw_system>(Programs{{"sysmem", "vq_sysmem"}, {"dl", "vq_dl"}}, 0.01, config);
    ASSERT_TRUE(sys->ok());
    mem = fwc::Sysmem::open(sys->nw(), Long);
    ASSERT_TRUE(mem);
    dram = fwc::dram_arena(sys->nw());
    dl = std::make_unique<fwc::Loader>(sys->nw(), *mem, dram, chunk, Long);
    ASSERT_TRUE(dl->connect());
  }
  void SetUp() override { start(); }

  // The bytes of chunk memory, as a copy into fresh shared memory shows them.
  Bytes chunk_bytes(uint32_t chm, uint32_t n) {
    const uint64_t pa = dram.take(n);
    const uint32_t shm = mem->register_range(TZCMD_MEM_SHAREDMEM_REG, pa, n);
    vq_msg m = fwc::request(0, TZCMD_MEM_CopyChmtoShm, SYSMEM_TYPES_COPY);
    m.params[0].value = {chm, shm};
    m.params[1].value.a = n;
    m.params[3].value.a = Unset;
    EXPECT_GE(mem->call(&m), int(VQ_MSG_HEADER));
    EXPECT_EQ(m.params[3].value.a, 0u);
    const uint8_t *d = sys->nw().dram() + (pa - sys->nw().dram_pa());
    return Bytes(d, d + n);
  }

  uint32_t greet(uint32_t v) {
    auto ch = sys->connect(HA_HELLO_PORT);
    EXPECT_TRUE(ch);
    if (!ch) return 0;
    vq_msg m = fwc::request(1, HA_HELLO_GREET, 0x201);
    m.params[0].value.a = v;
    EXPECT_GE(ch->call(m, &m, Long), int(VQ_MSG_HEADER));
    EXPECT_EQ(m.params[1].value.b, HA_HELLO_MAGIC);
    return m.params[1].value.a;
  }
};

TEST_F(Loading, CreateStartAndUnloadTheTestHa) {
  fwc::Ha_load h;
  vq_msg reply;
  ASSERT_TRUE(dl->create(hafx::build(ha_hello_build()), "ha_hello", &h, &reply)) << sys->log("dl");
  // The HA's own manifest: stack 0x3000, heap 0x6000.
  EXPECT_NE(h.ha, 0u);
  EXPECT_EQ(h.stack_size, 0x3000u);
  EXPECT_EQ(h.heap_size, 0x6000u);
  EXPECT_TRUE(sys->wait_log("dl", "ha_handle = " + std::to_string(h.ha) + " heap size: 24576, total stack size: 12288"));
  EXPECT_EQ(sys->count("hosted_apps"), 1u);

  EXPECT_EQ(dl->start(&h), 0u) << sys->log("dl");
  const std::string prog = "ha" + std::to_string(h.ha);
  EXPECT_TRUE(sys->wait_log(prog, "ha_hello runs"));
  EXPECT_EQ(greet(41), 42u);

  EXPECT_EQ(dl->unload(h.ha), 0u);
  // Ended before the answer: its port has gone with it.
  EXPECT_EQ(sys->ctl("wait-end " + prog + " 0"), "stopped 0");
  EXPECT_FALSE(sys->nw().connect(HA_HELLO_PORT, false));
  EXPECT_EQ(sys->count("hosted_apps"), 0u);
  // Unloaded: no second time.
  EXPECT_EQ(dl->unload(h.ha), 0xFFFF0000u);
  EXPECT_TRUE(sys->wait_log("dl", "DynamicLoading_unloadHA fail!"));
  // The session's close releases every region and memory it holds.
  EXPECT_EQ(mem->close_session(), 0u);
  EXPECT_EQ(sys->count("chunk_mem"), 0u);
  EXPECT_EQ(sys->count("chunk_regions"), 0u);
  EXPECT_EQ(sys->count("shared"), 0u);
}

TEST_F(Loading, RefusedCreationsLeaveTheAnswerAlone) {
  const Keys &k = keys();
  struct Case {
    const char *what;
    std::function<void(hafx::Build &)> change;
    std::string name = "ha_hello";
    const char *logged;
    uint32_t chunk_short = 0;  // chunk memory this much shorter than the container
    uint32_t length = 0;       // the length to send, when not the container's
  } cases[] = {
      {"a flipped data byte",
       [](hafx::Build &b) {
         b.edit_entries = [](std::vector<hafx::Entry> &e) { e[0].data[100] ^= 1; };
       },
       "ha_hello", "htee_sec_img_auth failed, ret = 28705"},
      {"a foreign root key", [&k](hafx::Build &b) { b.root = k.other.get(); }, "ha_hello",
       "htee_sec_img_auth failed, ret = 28697"},
      {"cert2 under a foreign key", [&k](hafx::Build &b) { b.cert2_key = k.other.get(); }, "ha_hello",
       "htee_sec_img_auth failed, ret = 28696"},
      {"a 33-byte name", [](hafx::Build &) {}, std::string(33, 'h'), "Image name length is too long"},
      {"one byte past the chunk", [](hafx::Build &) {}, "ha_hello", "file_len > buffer size", 1},
      {"a body that is no program", [](hafx::Build &b) { b.image = Bytes(5000, 0x7F); }, "ha_hello",
       "create HA fail!"},
      {"a program cut short", [](hafx::Build &b) { b.image.resize(b.image.size() / 2); }, "ha_hello",
       "create HA fail!"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    hafx::Build b = ha_hello_build();
    c.change(b);
    Bytes container = hafx::build(b);
    fwc::Ha_load h;
    vq_msg reply;
    EXPECT_FALSE(dl->create(container, c.name, &h, &reply, uint32_t(container.size()) - c.chunk_short));
    EXPECT_EQ(reply.params[1].value.b, Unset);
    EXPECT_EQ(reply.params[3].value.a, Unset);
    EXPECT_EQ(reply.params[3].value.b, Unset);
    EXPECT_TRUE(sys->wait_log("dl", c.logged)) << sys->log("dl");
    if (c.chunk_short) {
      // Nothing was copied into the chunk memory.
      Bytes got = chunk_bytes(h.image_chm, 4096);
      EXPECT_EQ(got, Bytes(4096, 0));
      EXPECT_TRUE(sys->wait_log("dl", "DynamicLoading_createHA fail! ret = 0xffff0004")) << sys->log("dl");
    }
  }
  EXPECT_EQ(sys->count("hosted_apps"), 0u);
}

TEST_F(Loading, ALengthOfZeroIsRefusedBeforeAnyQuery) {
  fwc::Ha_load h;
  vq_msg reply;
  Bytes container = hafx::build(ha_hello_build());
  // Length 0 sent: the container is registered, but nothing of it is read.
  dl->create(container, "ha_hello", &h, &reply, 0, 0);
  vq_msg m = fwc::request(mem->session(), TZCMD_DL_CREATE_HA, DL_TYPES_HA);
  m.params[0].value = {h.shm, h.image_chm};
  m.params[1].value = {0, Unset};
  m.params[3].value = {Unset, Unset};
  ASSERT_GE(dl->call(&m), int(VQ_MSG_HEADER));
  EXPECT_EQ(m.params[1].value.b, Unset);
  EXPECT_TRUE(sys->wait_log("dl", "Invalid image: zero size"));
  EXPECT_TRUE(sys->wait_log("dl", "DynamicLoading_createHA fail! ret = 0xfffffff8"));
  // The log holds no query after the refusal.
  const std::string log = sys->log("dl");
  const size_t refused = log.rfind("Invalid image: zero size");
  EXPECT_EQ(log.find("Return param: addr", refused), std::string::npos);
}

TEST_F(Loading, StartAndUnloadFailuresAreAnswered) {
  fwc::Ha_load h;
  ASSERT_TRUE(dl->create(hafx::build(ha_hello_build()), "ha_hello", &h)) << sys->log("dl");
  struct Case {
    const char *what;
    std::function<void(fwc::Ha_load &)> change;
  } cases[] = {
      {"another HA handle", [](fwc::Ha_load &x) { x.ha += 7; }},
      {"another image chunk", [](fwc::Ha_load &x) { x.image_chm += 1000; }},
      {"a stack chunk too small", [](fwc::Ha_load &x) { x.stack_size = 0x1000; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fwc::Ha_load x = h;
    c.change(x);
    vq_msg reply;
    EXPECT_EQ(dl->start(&x, &reply), 0xFFFF0000u);
  }
  EXPECT_TRUE(sys->wait_log("dl", "HTEE_StartHA fail! ret = -65536"));
  // The right one still starts.
  EXPECT_EQ(dl->start(&h), 0u) << sys->log("dl");
  EXPECT_EQ(greet(1), 2u);
  // Started once only.
  EXPECT_EQ(dl->start(&h), 0xFFFF0000u);
  EXPECT_EQ(dl->unload(h.ha + 100), 0xFFFF0000u);
  EXPECT_EQ(dl->unload(h.ha), 0u);
}

TEST_F(Loading, WithSecureBootTheFusedHashDecides) {
  sys.reset();
  config = {"efuse_sbc 1", "efuse_pubk_hash " + fused_hash()};
  start();
  fwc::Ha_load h;
  ASSERT_TRUE(dl->create(hafx::build(ha_hello_build()), "ha_hello", &h)) << sys->log("dl");
  EXPECT_TRUE(sys->wait_log("dl", "[SBC] sbc_en = 1"));
  // Another fused hash: no image is trusted, the OEM key notwithstanding.
  ASSERT_EQ(sys->ctl("efuse-pubk-hash " + std::string(64, '0')), "ok");
  EXPECT_FALSE(dl->create(hafx::build(ha_hello_build()), "ha_hello", &h));
  EXPECT_TRUE(sys->wait_log("dl", "htee_sec_img_auth failed, ret = -65536"));
  // Secure boot off: the OEM key decides again.
  ASSERT_EQ(sys->ctl("set efuse.sbc 0"), "ok");
  EXPECT_TRUE(dl->create(hafx::build(ha_hello_build()), "ha_hello", &h));
}

TEST_F(Loading, WrongParamTypesAreRefused) {
  vq_msg m = fwc::request(mem->session(), TZCMD_DL_START_HA, 0x2040302);
  m.params[3].value.a = Unset;
  ASSERT_GE(dl->call(&m), int(VQ_MSG_HEADER));
  EXPECT_EQ(m.params[3].value.a, Unset);
  EXPECT_TRUE(sys->wait_log("dl", "ERROR: error param types: 0x2040302"));
  m = fwc::request(mem->session(), 9, 0);
  ASSERT_GE(dl->call(&m), int(VQ_MSG_HEADER));
  EXPECT_TRUE(sys->wait_log("dl", "ERR: unknown mem cmd: 0x9"));
}

}  // namespace
