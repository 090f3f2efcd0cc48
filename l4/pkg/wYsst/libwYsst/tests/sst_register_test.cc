// The registration calls of libwYsst against the scripted "sst_register" of
// the test library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "reg_servers.h"
#include "sst_register_protocol.h"
#include "wy_sst.h"

using namespace kern;

namespace {

// No two fields or array bytes are equal, so the memcmp checks on the sent requests also catch
// swapped or shifted fields.
constexpr TEE_UUID Client = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

using kern::test::Fake_sst;
using kern::test::Reg_event;

Cap_idx service_gate() {
  Cap_idx g = cap_alloc();
  create_gate(g);
  return g;
}

TEST(SstRegister, MissingServiceFailsAtOnce) {
  // The premise of this test: the name must still be unknown in this process, while the two tests
  // below both add it.
  ASSERT_TRUE(cap_is_invalid(get_cap("sst_register")));
  Cap_idx svc = service_gate(), slot = cap_alloc();
  std::string out = kern::test::capture_stdout([&] {
    EXPECT_EQ(sst_register_client(Client, SST_KIND_VFS, 0, svc, slot), -1);
    EXPECT_EQ(sst_unregister_client(Client, SST_KIND_VFS), -1);
  });
  // One line per call. The exact comparison also fails on any other output, such as a second
  // message from the same call.
  EXPECT_EQ(out,
            "failed to get 'sst_register' capability\nfailed to get 'sst_register' capability\n");
}

TEST(SstRegister, RequestLayoutsAndResults) {
  Fake_sst srv;
  ASSERT_TRUE(add_name("sst_register", srv.gate()));
  Cap_idx svc = service_gate();

  // Registration: five words, the service gate with read and write rights;
  // the per-client gate arrives in the slot.
  Cap_idx slot = cap_alloc();
  ASSERT_EQ(sst_register_client(Client, SST_KIND_RPMB, 0x40000, svc, slot), 0);
  ASSERT_EQ(srv.events().size(), 1u);
  Reg_event r = srv.events().back();
  // Asserted rather than expected, because the memcpy below reads the request out of this vector
  // and must not run on a shorter message.
  ASSERT_EQ(r.words.size(), 5u);
  sst_register_request req;
  memcpy(&req, r.words.data(), sizeof(req));
  EXPECT_EQ(req.op, SST_MANAGER_REGISTER_CLIENT);
  EXPECT_EQ(memcmp(&req.uuid, &Client, sizeof(Client)), 0);
  EXPECT_EQ(req.kind, SST_KIND_RPMB);
  EXPECT_EQ(req.rpmb_size, 0x40000u);
  EXPECT_EQ(r.items, 1u);
  EXPECT_EQ(r.cap_type, Obj_type::Gate);
  // Only the bits inside Rights::Basic are compared; the gate may arrive with others set.
  EXPECT_EQ(r.cap_rights & Rights::Basic, Rights::RW);
  // The slot was merely allocated before the call, so finding a gate in it shows that the
  // capability from the reply was received there.
  EXPECT_EQ(cap_type(slot), Obj_type::Gate);

  // Unregistration: four words, the label alone.
  ASSERT_EQ(sst_unregister_client(Client, SST_KIND_VFS), 0);
  r = srv.events().back();
  ASSERT_EQ(r.words.size(), 4u);
  sst_unregister_request un;
  memcpy(&un, r.words.data(), sizeof(un));
  EXPECT_EQ(un.op, SST_MANAGER_UNREGISTER_CLIENT);
  EXPECT_EQ(memcmp(&un.uuid, &Client, sizeof(Client)), 0);
  // The client was registered above with SST_KIND_RPMB; the scripted server does not match the two
  // calls, so another kind shows that the argument is passed on.
  EXPECT_EQ(un.kind, SST_KIND_VFS);
  EXPECT_EQ(r.items, 0u);

  // Refusals by the server; arguments refused before anything is sent.
  struct Case {
    const char *what;
    // The label the server gives. It plays no part in the rows with sent == 0, whose result comes
    // from the library alone.
    int64_t answer;
    bool valid_slot, valid_service;
    int result;
    size_t sent;
    const char *line;
  } cases[] = {
      {"server answers -17", -17, true, true, -3, 1, "failed to register client\n"},
      {"a positive answer counts as success", 5, true, true, 0, 1, ""},
      {"invalid receive slot", 0, false, true, -2, 0, "failed to alloc capability\n"},
      {"invalid service gate", 0, true, false, -3, 0, "failed to register client\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    srv.answer_all(c.answer);
    // The server keeps its events across all cases, so each case counts only the growth: 1 when
    // the request went out, 0 when it was refused locally.
    size_t before = srv.events().size();
    Cap_idx s = c.valid_slot ? cap_alloc() : Cap_invalid;
    Cap_idx g = c.valid_service ? svc : Cap_invalid;
    std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(sst_register_client(Client, SST_KIND_VFS, 0, g, s), c.result); });
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(srv.events().size() - before, c.sent);
  }
  srv.answer_all(-22);
  std::string out = kern::test::capture_stdout([] { EXPECT_EQ(sst_unregister_client(Client, 2), -3); });
  EXPECT_EQ(out, "failed to unregister client\n");
}

TEST(SstRegister, ADestroyedGateIsAFailedCall) {
  Cap_idx orig = cap_alloc(), copy = cap_alloc();
  ASSERT_EQ(create_gate(orig), 0);
  ASSERT_TRUE(cap_copy(copy, orig));
  ASSERT_TRUE(add_name("sst_register", copy));
  cap_free(orig);  // destroyed for every holder: calls on the copy fail
  // The name still resolves to the copy's index, so the failure shows up in the call itself: -3,
  // not the -1 of a missing name.
  EXPECT_EQ(sst_register_client(Client, SST_KIND_VFS, 0, service_gate(), cap_alloc()), -3);
  EXPECT_EQ(sst_unregister_client(Client, SST_KIND_VFS), -3);
}

}  // namespace
