// The registration calls of libwYsst against a scripted "sst_register".
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern/boot.h"
#include "kern/caps.h"
#include "test_support.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/registry.h"
#include "sst_register_protocol.h"
#include "wy_sst.h"

using namespace kern;

namespace {

constexpr TEE_UUID Client = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

// Records each request (its words, and the type and rights of the
// capability that came with it) and answers the label it is told; a label
// of 0 sends a fresh gate back.
class Fake_register : public Server_object {
 public:
  struct Request {
    std::vector<uint64_t> words;
    unsigned items;
    Obj_type cap_type;
    uint8_t cap_rights;
  };


  Cap_idx gate() const { return serving_.gate(); }
  void answer(int64_t label) { label_ = label; }
  std::vector<Request> requests() {
    std::lock_guard l(lock_);
    return requests_;
  }

  void buffer_demand(Rcv_bufs &b) const override {
    b.caps[0] = rcv_;
    b.ncaps = 1;
  }
  Msg_tag dispatch(uint64_t, Msg_tag tag, Ipc_stream &ios) override {
    Utcb *u = utcb();
    {
      std::lock_guard l(lock_);
      requests_.push_back({std::vector<uint64_t>(u->mr, u->mr + tag.words), tag.items,
                           cap_type(rcv_), cap_rights(rcv_)});
    }
    cap_free(rcv_);
    rcv_ = cap_alloc();
    ios.reset_out();
    if (label_ == 0) {
      Cap_idx g = cap_alloc();  // kept: the reply is sent after dispatch returns
      create_gate(g);
      ios.put_cap(g, Rights::RWS, Rights::Obj_all);
      return ios.tag(0);
    }
    return ios.tag(label_);
  }

 private:
  Cap_idx gate_ = Cap_invalid;
  Cap_idx rcv_ = cap_alloc();
  std::thread th_;
  std::atomic<int64_t> label_{0};
  std::mutex lock_;  // guards requests_
  std::vector<Request> requests_;
  kern::test::Serving serving_{this};  // last: served once the rest is made
};

// The standard output written while f runs.
Cap_idx service_gate() {
  Cap_idx g = cap_alloc();
  create_gate(g);
  return g;
}

TEST(SstRegister, MissingServiceFailsAtOnce) {
  ASSERT_TRUE(cap_is_invalid(get_cap("sst_register")));
  Cap_idx svc = service_gate(), slot = cap_alloc();
  std::string out = kern::test::capture_stdout([&] {
    EXPECT_EQ(sst_register_client(Client, SST_KIND_VFS, 0, svc, slot), -1);
    EXPECT_EQ(sst_unregister_client(Client, SST_KIND_VFS), -1);
  });
  EXPECT_EQ(out,
            "failed to get 'sst_register' capability\nfailed to get 'sst_register' capability\n");
}

TEST(SstRegister, RequestLayoutsAndResults) {
  Fake_register srv;
  ASSERT_TRUE(add_name("sst_register", srv.gate()));
  Cap_idx svc = service_gate();

  // Registration: five words, the service gate with read and write rights;
  // the per-client gate arrives in the slot.
  Cap_idx slot = cap_alloc();
  ASSERT_EQ(sst_register_client(Client, SST_KIND_RPMB, 0x40000, svc, slot), 0);
  ASSERT_EQ(srv.requests().size(), 1u);
  Fake_register::Request r = srv.requests().back();
  ASSERT_EQ(r.words.size(), 5u);
  sst_register_request req;
  memcpy(&req, r.words.data(), sizeof(req));
  EXPECT_EQ(req.op, SST_MANAGER_REGISTER_CLIENT);
  EXPECT_EQ(memcmp(&req.uuid, &Client, sizeof(Client)), 0);
  EXPECT_EQ(req.kind, SST_KIND_RPMB);
  EXPECT_EQ(req.rpmb_size, 0x40000u);
  EXPECT_EQ(r.items, 1u);
  EXPECT_EQ(r.cap_type, Obj_type::Gate);
  EXPECT_EQ(r.cap_rights & Rights::Basic, Rights::RW);
  EXPECT_EQ(cap_type(slot), Obj_type::Gate);

  // Unregistration: four words, the label alone.
  ASSERT_EQ(sst_unregister_client(Client, SST_KIND_VFS), 0);
  r = srv.requests().back();
  ASSERT_EQ(r.words.size(), 4u);
  sst_unregister_request un;
  memcpy(&un, r.words.data(), sizeof(un));
  EXPECT_EQ(un.op, SST_MANAGER_UNREGISTER_CLIENT);
  EXPECT_EQ(memcmp(&un.uuid, &Client, sizeof(Client)), 0);
  EXPECT_EQ(un.kind, SST_KIND_VFS);
  EXPECT_EQ(r.items, 0u);

  // Refusals by the server; arguments refused before anything is sent.
  struct Case {
    const char *what;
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
    srv.answer(c.answer);
    size_t before = srv.requests().size();
    Cap_idx s = c.valid_slot ? cap_alloc() : Cap_invalid;
    Cap_idx g = c.valid_service ? svc : Cap_invalid;
    std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(sst_register_client(Client, SST_KIND_VFS, 0, g, s), c.result); });
    EXPECT_EQ(out, c.line);
    EXPECT_EQ(srv.requests().size() - before, c.sent);
  }
  srv.answer(-22);
  std::string out = kern::test::capture_stdout([] { EXPECT_EQ(sst_unregister_client(Client, 2), -3); });
  EXPECT_EQ(out, "failed to unregister client\n");
}

TEST(SstRegister, ADestroyedGateIsAFailedCall) {
  Cap_idx orig = cap_alloc(), copy = cap_alloc();
  ASSERT_EQ(create_gate(orig), 0);
  ASSERT_TRUE(cap_copy(copy, orig));
  ASSERT_TRUE(add_name("sst_register", copy));
  cap_free(orig);  // destroyed for every holder: calls on the copy fail
  EXPECT_EQ(sst_register_client(Client, SST_KIND_VFS, 0, service_gate(), cap_alloc()), -3);
  EXPECT_EQ(sst_unregister_client(Client, SST_KIND_VFS), -3);
}

}  // namespace
