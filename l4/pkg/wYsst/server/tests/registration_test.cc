// "sst_register": registration and unregistration of storage clients, the
// per-client gates and their framing, the RPMB region descriptor from the
// monitor and the one-time publication of the RPMB state.
#include <gtest/gtest.h>

#include "sst_boot_params.h"
#include "sst_env.h"
#include "sst_registrar.h"
#include "sst_register_protocol.h"
#include "smc_ids.h"
#include "sst_storage_manager.h"
#include "test_support.h"
#include "vfs_share_memory.h"
#include "wy_sst.h"

using namespace ssttest;
using vfstest::Vfs_peer;

namespace {

// Used for the requests that must be refused, so that finding a client under this UUID afterwards
// would reveal a registration that went through.
constexpr TEE_UUID Other = {0xA1A2A3A4, 0xB1B2, 0xC1C2, {1, 2, 3, 4, 5, 6, 7, 8}};

// A call with an operation no client has (30): the label, or -1 when the
// IPC failed.
int64_t call_gate(kern::Cap_idx gate, int64_t label, unsigned words, uint64_t *err = nullptr) {
  kern::Utcb *u = kern::utcb();
  // Operation 30 reaches the client's gate without starting any storage work. A live client gate
  // refuses it with a label other than -1, so -1 can stand for a failed IPC.
  u->mr[0] = 30;
  kern::Msg_tag t = kern::ipc_call(gate, kern::Msg_tag(label, words));
  // The error code is fetched from the UTCB right after the call, before another IPC can change
  // it.
  if (err) *err = t.has_error() ? u->error : 0;
  return t.has_error() ? -1 : t.label;
}

TEST(SstRegistration, ClientsByUuidAndKind) {
  Monitor_env env;
  Registrar r(valid_block());
  kern::Cap_idx rpmb = kern::cap_alloc(), vfs = kern::cap_alloc(), again = kern::cap_alloc();

  // One UUID, once per kind: two distinct gates, each R W S without object
  // rights.
  ASSERT_EQ(sst_register_client(Test_kta_uuid, SST_KIND_RPMB, 0x40000, r.service, rpmb), 0);
  ASSERT_EQ(sst_register_client(Test_kta_uuid, SST_KIND_VFS, 0, r.service, vfs), 0);
  EXPECT_EQ(kern::cap_type(rpmb), kern::Obj_type::Gate);
  EXPECT_EQ(kern::cap_rights(vfs), kern::Rights::RWS);
  // Any label other than -1 proves that the gate is bound and answering; which label it is gets
  // checked in PerClientFraming.
  EXPECT_NE(call_gate(rpmb, Sst_client_protocol, 1), -1);
  sst_storage_client *c0 = r.mgr.obj().find(Test_kta_uuid, SST_KIND_RPMB);
  sst_storage_client *c1 = r.mgr.obj().find(Test_kta_uuid, SST_KIND_VFS);
  // Both pointers are dereferenced or compared below, so a missing client ends the test here.
  ASSERT_TRUE(c0 && c1);
  EXPECT_NE(c0, c1);
  EXPECT_EQ(hex(c1->sst_client_key, 32), Client_key);
  EXPECT_EQ(c1->sst_client_key_len, 32u);

  // A second registration of the same kind: -17, the first stays.
  std::string out = kern::test::capture_stdout(
      [&] { EXPECT_EQ(r.raw_register(Test_kta_uuid, SST_KIND_VFS, 0, again), -17); });
  EXPECT_NE(out.find("uuid has been registered."), std::string::npos);
  // The same pointer as before: the refused duplicate neither replaced nor rebuilt the existing
  // client.
  EXPECT_EQ(r.mgr.obj().find(Test_kta_uuid, SST_KIND_VFS), c1);

  // Each case runs a complete request and returns its label. The RPMB size of 1 << 32 would become
  // 0 if it were cut to 32 bits, and size 0 is accepted elsewhere, so it must be refused before
  // any narrowing. Unregistering an unknown UUID counts as success.
  struct Case {
    const char *what;
    std::function<int64_t()> call;
    int64_t result;
  } cases[] = {
      {"kind 2", [&] { return r.raw_register(Other, 2, 0, again); }, -22},
      {"no capability item", [&] { return r.raw_register(Other, SST_KIND_VFS, 0, again, false); }, -1001},
      {"four words", [&] { return r.raw_register(Other, SST_KIND_VFS, 0, again, true, 4); }, -1001},
      {"RPMB size beyond 32 bits", [&] { return r.raw_register(Other, SST_KIND_RPMB, 1ull << 32, again); },
       -22},
      {"unregister kind 2", [&] { return r.raw_unregister(Test_kta_uuid, 2); }, -22},
      {"unregister with three words", [&] { return r.raw_unregister(Test_kta_uuid, 0, 3); }, -1001},
      {"unregister an unknown UUID", [&] { return r.raw_unregister(Other, SST_KIND_VFS); }, 0},
      {"another operation", [&] {
         kern::utcb()->mr[0] = 2;
         return kern::ipc_call(r.mgr.gate(), kern::Msg_tag(Sst_register_protocol, 1)).label;
       }, -38},
      {"another protocol", [&] { return call_gate(r.mgr.gate(), Sst_client_protocol, 1); }, -39},
  };
  kern::test::capture_stdout([&] {
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
  });
  // None of the refused requests may have left a file client behind for this UUID.
  EXPECT_EQ(r.mgr.obj().find(Other, SST_KIND_VFS), nullptr);

  // After unregistration the old gate is gone; the other kind stays.
  ASSERT_EQ(sst_unregister_client(Test_kta_uuid, SST_KIND_VFS), 0);
  uint64_t err = 0;
  // The caller still holds its capability slot, but the gate behind it no longer answers: the IPC
  // itself fails, instead of a service replying with an error label.
  EXPECT_EQ(call_gate(vfs, Sst_client_protocol, 1, &err), -1);
  EXPECT_NE(err, 0u) << "an IPC error";
  EXPECT_NE(call_gate(rpmb, Sst_client_protocol, 1), -1);
  // ...and the UUID can register that kind again.
  kern::Cap_idx vfs2 = kern::cap_alloc();
  // Registering again succeeds only if unregistration removed the old entry; otherwise this would
  // end in -17 like the duplicate above.
  EXPECT_EQ(sst_register_client(Test_kta_uuid, SST_KIND_VFS, 0, r.service, vfs2), 0);
}

TEST(SstRegistration, RefusedWhileTheBootParametersAreNotValid) {
  Monitor_env env;
  Sst_boot_params invalid = valid_block();
  invalid.valid = 0;
  Registrar r(invalid);
  kern::Cap_idx slot = kern::cap_alloc();
  std::string out = kern::test::capture_stdout(
      [&] { EXPECT_EQ(r.raw_register(Test_kta_uuid, SST_KIND_VFS, 0, slot), -13); });
  EXPECT_NE(out.find("boot parameters are not valid"), std::string::npos) << out;
  EXPECT_EQ(r.mgr.obj().find(Test_kta_uuid, SST_KIND_VFS), nullptr);
  // The refusal leaves no trace: no client in the registry and no capability in the caller's slot.
  EXPECT_FALSE(kern::cap_valid(slot));
  EXPECT_EQ(env.monitor().count(T_GET_RPMB_VIR_FLAG), 0u);
  // The registry's receive slot is still there: a later registration works.
  r.boot.valid = 1;
  EXPECT_EQ(r.raw_register(Test_kta_uuid, SST_KIND_VFS, 0, slot), 0);
}

// --- the per-client gate -----------------------------------------------------------------

TEST(SstRegistration, PerClientFraming) {
  Monitor_env env;
  Registrar r(valid_block());
  kern::Cap_idx g = kern::cap_alloc();
  ASSERT_EQ(r.raw_register(Test_kta_uuid, SST_KIND_VFS, 0, g), 0);
  kern::Utcb *u = kern::utcb();
  // Operations 29 and 30 mark the upper end of the accepted range: 29 answers 0, 30 gives -38.
  // Operation 0 with one word is a known operation lacking its argument, hence -1001 and not -38.
  struct Case {
    const char *what;
    int64_t label;
    uint64_t word0;
    unsigned words;
    int64_t result;
  } cases[] = {
      {"file open (op 0) without its path", Sst_client_protocol, 0, 1, -1001},
      {"derived key (op 29)", Sst_client_protocol, 29, 1, 0},
      {"op 30", Sst_client_protocol, 30, 1, -38},
      {"no words", Sst_client_protocol, 0, 0, -1001},
      {"another protocol", Sst_register_protocol, 0, 1, -39},
      {"interface query", kern::Proto::Meta, uint64_t(Sst_client_protocol), 1, 1},
  };
  for (const Case &c : cases) {
    // The register is written even for the case with no words. The service must go by the word
    // count in the tag, or it would read a leftover operation 0 there.
    u->mr[0] = c.word0;
    EXPECT_EQ(kern::ipc_call(g, kern::Msg_tag(c.label, c.words)).label, c.result) << c.what;
  }
}

TEST(SstRegistration, StringArgumentsAreCutTo504Bytes) {
  // claimed is the length in the message and sent is what really follows it. A claim larger than
  // the data received is refused and not shortened: 40 with 8 bytes sent, or 600 with 496, gives
  // false and an empty string.
  struct Case {
    uint64_t claimed;
    size_t sent;
    bool ok;
    size_t len;
  } cases[] = {{0, 0, true, 0}, {5, 5, true, 5}, {496, 496, true, 496}, {600, 496, false, 0},
               {40, 8, false, 0}};
  for (const Case &c : cases) {
    kern::Utcb *u = kern::utcb();
    // Filling the registers with 'x' exposes a missing terminator: for a claim of 5 a whole word
    // of 'x' arrives, and strlen gives 5 only if a zero was placed after the fifth byte.
    memset(u->mr, 'x', sizeof(u->mr));
    u->mr[0] = 0;
    u->mr[1] = c.claimed;
    // One word for the operation, one for the length, and the data rounded up to whole words: 5
    // bytes make 2 + 1 = 3 words, 496 bytes make 2 + 62 = 64.
    kern::Ipc_stream ios(unsigned(2 + (c.sent + 7) / 8));
    // Consumes the operation word, because sst_get_string expects the stream to stand at the
    // length.
    ios.get<uint32_t>();
    Sst_string s;
    EXPECT_EQ(sst_get_string(ios, s), c.ok) << c.claimed;
    EXPECT_EQ(s.len, c.len) << c.claimed;
    EXPECT_EQ(strlen(s.s), c.len) << c.claimed;
  }
}

// --- RPMB clients ----------------------------------------------------------------------------

TEST(SstRegistration, RpmbDescriptorFromTheMonitor) {
  Monitor_env env;
  Vfs_peer &peer = Vfs_peer::shared(0x2000);
  // Keeps the file service unready, so that these RPMB registrations cannot publish the state and
  // the test can check that no request was sent.
  peer.set_ready(false);
  Registrar r(valid_block());
  // Sets the monitor's first two reply words. A nonzero first word (1 or 7 here) means virtual
  // RPMB; a zero second word means the key is programmed. The words are captured by value because
  // the handler outlives this call.
  auto vir_flag = [&](uint64_t w0, uint64_t w1) {
    env.monitor().set_handler(T_GET_RPMB_VIR_FLAG, [w0, w1](const nw::Monitor::Call &) {
      return nw::Monitor::Reply{w0, w1, 0, 0};
    });
  };
  // blocks is the size divided by 256 and rounded up: 0x40000 gives 1024, 300 gives 2, 256 gives
  // 1. Each case has its own UUID, since they all register with the same registry. flags and
  // blocks are not looked at when filled is false.
  struct Case {
    const char *what;
    TEE_UUID uuid;
    uint64_t size;
    std::function<void()> monitor;
    bool filled;
    uint32_t flags, blocks;
  } cases[] = {
      {"entity, key programmed, 0x40000 bytes", {1}, 0x40000, [&] { vir_flag(0, 0); }, true,
       Rpmb_flag_key_programmed, 1024},
      {"virtual, key not programmed, 300 bytes", {2}, 300, [&] { vir_flag(1, 1); }, true,
       Rpmb_flag_virtual, 2},
      {"virtual and programmed, 256 bytes", {3}, 256, [&] { vir_flag(7, 0); }, true,
       Rpmb_flag_virtual | Rpmb_flag_key_programmed, 1},
      {"size 0: no call, no descriptor", {4}, 0, [] {}, false, 0, 0},
      {"the call fails: no descriptor", {5}, 0x1000,
       [&] { env.monitor().inject(T_GET_RPMB_VIR_FLAG, nw::Monitor::Fault::Short_reply); }, false, 0, 0},
  };
  for (const Case &c : cases) {
    c.monitor();
    // The monitor's count runs on across cases, so each one compares against the value before its
    // own registration.
    size_t calls = env.monitor().count(T_GET_RPMB_VIR_FLAG);
    kern::Cap_idx slot = kern::cap_alloc();
    std::string out;
    // Registration must succeed even when no descriptor can be made; such a client exists with a
    // null rpmb().
    out = kern::test::capture_stdout(
        [&] { EXPECT_EQ(r.raw_register(c.uuid, SST_KIND_RPMB, c.size, slot), 0) << c.what; });
    EXPECT_EQ(env.monitor().count(T_GET_RPMB_VIR_FLAG) - calls, c.size ? 1u : 0u) << c.what;
    sst_storage_client *cl = r.mgr.obj().find(c.uuid, SST_KIND_RPMB);
    ASSERT_NE(cl, nullptr) << c.what;
    ASSERT_EQ(cl->rpmb() != nullptr, c.filled) << c.what << out;
    if (!c.filled) continue;
    const rpmb_info &d = *cl->rpmb();
    EXPECT_EQ(d.flags, c.flags) << c.what;
    // The size stays as requested and only the block count is rounded: 300 bytes remain 300 with
    // two blocks.
    EXPECT_EQ(d.size, c.size) << c.what;
    EXPECT_EQ(d.block_count, c.blocks) << c.what;
    EXPECT_EQ(d.block_size, 256u) << c.what;
    EXPECT_EQ(d.start_block, 0u) << c.what;
    EXPECT_EQ(d.setup, 0u) << c.what;
    EXPECT_EQ(memcmp(&d.uuid, &c.uuid, 16), 0) << c.what;
    EXPECT_NE(out.find(c.flags & Rpmb_flag_virtual ? "rpmb mode is virtual." : "rpmb mode is entity."),
              std::string::npos)
        << c.what;
  }
  // Nothing published: the normal world's file service is not ready.
  EXPECT_FALSE(r.mgr.obj().rpmb_state_published());
  EXPECT_TRUE(peer.requests().empty());

  // The block key of the test TA's region.
  vir_flag(0, 0);
  kern::Cap_idx slot = kern::cap_alloc();
  // Registers after the last case's injected fault, with the monitor answering normally again, so
  // a descriptor is expected here.
  ASSERT_EQ(r.raw_register(Test_kta_uuid, SST_KIND_RPMB, 512, slot), 0);
  EXPECT_EQ(hex(r.mgr.obj().find(Test_kta_uuid, SST_KIND_RPMB)->rpmb()->block_key, 16), Block_key);
}

TEST(SstRegistration, RpmbStatePublishedOnceTheFileServiceIsReady) {
  Monitor_env env;
  Vfs_peer &peer = Vfs_peer::shared(0x2000);
  peer.set_ready(false);
  Registrar r(valid_block());
  env.monitor().set_handler(T_GET_RPMB_VIR_FLAG, [](const nw::Monitor::Call &) {
    return nw::Monitor::Reply{0, 1, 0, 0};  // entity, key not programmed
  });
  // Registers a client whose UUID differs only in its first field, n. Each call needs a new n,
  // since repeating a UUID and kind is refused.
  auto reg = [&](uint8_t n, uint64_t kind, uint64_t size) {
    kern::Cap_idx slot = kern::cap_alloc();
    TEE_UUID u{n};
    kern::test::capture_stdout([&] { EXPECT_EQ(r.raw_register(u, kind, size, slot), 0); });
  };
  reg(1, SST_KIND_RPMB, 0x1000);  // not ready yet
  EXPECT_TRUE(peer.requests().empty());
  peer.set_ready(true);
  reg(2, SST_KIND_VFS, 0);     // a file client publishes nothing
  reg(3, SST_KIND_RPMB, 0);    // nor an RPMB client of size 0
  EXPECT_TRUE(peer.requests().empty());
  // The earlier attempt while the service was not ready did not use up the one publication. The
  // value is "no" because the monitor's second word is 1, meaning no key is programmed.
  reg(4, SST_KIND_RPMB, 0x1000);  // the first after ready: "rpmb.flag" = "no"
  std::vector<Vfs_peer::Request> req = peer.requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].command, VFS_CMD_SETPROP);
  const char *name = reinterpret_cast<const char *>(req[0].data.data());
  EXPECT_STREQ(name, "rpmb.flag");
  // The request carries two zero-terminated strings back to back: "rpmb.flag" takes 9 bytes and
  // its terminator, so the value starts at offset 10.
  EXPECT_STREQ(name + strlen(name) + 1, "no");
  reg(5, SST_KIND_RPMB, 0x1000);  // once per run
  EXPECT_EQ(peer.requests().size(), 1u);
  EXPECT_TRUE(r.mgr.obj().rpmb_state_published());
}

}  // namespace
