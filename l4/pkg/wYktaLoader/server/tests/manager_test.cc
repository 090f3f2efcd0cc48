// The TA manager against fake TAs: the test speaks through a TA's own port
// as that TA would, opens and closes bridges, looks drivers up and asks for
// service gates.
#include <gtest/gtest.h>

#include <cstring>

#include "globals.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kta.h"
#include "kta_manager_protocol.h"
#include "loader_fixture.h"
#include "session.h"
#include "tee_result.h"

using namespace kta_test;
using KtaMgmt::wYkta;

namespace {

class Manager : public ::testing::Test {
 protected:
  void SetUp() override { loader_setup(); }

  // A running fake TA held by a normal-world session.
  struct Ta {
    TEE_UUID uuid;
    uint32_t session;
    uint32_t instance;
    kern::Cap_idx port;  // its "ta_manager"
  };
  Ta run(const TEE_UUID &u, uint32_t ta_type = 0, uint32_t flags = 0, uint32_t driver_id = 0) {
    Fake_launcher &fl = Fake_launcher::get();
    fl.add({u, ta_type, flags, {}, true, driver_id});
    Kta_param p[4] = {};
    uint32_t session = 0, origin = 0;
    EXPECT_EQ(KtaLoader::TEE_OpenSession(KtaLoader::default_context(), u, 0, p, &session, &origin), 0u);
    return {u, session, fl.last_instance(), fl.task(fl.last_instance())->mgr_port->gate()};
  }
  void end(const Ta &t) { KtaLoader::TEE_CloseSession(t.session); }

  static int64_t refs(const TEE_UUID &u) {
    wYkta *a = wYkta::find_get(u);
    if (!a) return 0;
    int64_t n = a->refs() - 1;
    wYkta::put(a);
    return n;
  }
};

// A request on a port: the message words and one receive slot; the reply's
// first word in *word0 when it has one.
struct Reply {
  kern::Msg_tag tag;
  uint64_t word0 = 0, word1 = 0;
};
Reply call(kern::Cap_idx port, const void *msg, size_t bytes, kern::Cap_idx rx = kern::Cap_invalid) {
  kern::Utcb *u = kern::utcb();
  memset(u->mr, 0, sizeof(u->mr));
  if (bytes) memcpy(u->mr, msg, bytes);
  kern::Rcv_bufs saved = u->rcv;
  u->rcv = kern::Rcv_bufs{};
  if (!kern::cap_is_invalid(rx)) {
    u->rcv.caps[0] = rx;
    u->rcv.ncaps = 1;
  }
  Reply r;
  r.tag = kern::ipc_call(port, kern::Msg_tag(0, unsigned((bytes + 7) / 8)));
  u->rcv = saved;
  if (!r.tag.has_error() && r.tag.words >= 1) r.word0 = u->mr[0];
  if (!r.tag.has_error() && r.tag.words >= 2) r.word1 = u->mr[1];
  return r;
}

Reply open_bridge(kern::Cap_idx port, const TEE_UUID &source, const TEE_UUID &target,
                  kern::Cap_idx rx = kern::Cap_invalid) {
  Kta_mgr_open_bridge_msg m{KTA_MGR_OPEN_BRIDGE, 0, source, target};
  return call(port, &m, sizeof(m), rx);
}
int64_t close_bridge(kern::Cap_idx port, uint64_t id) {
  Kta_mgr_close_bridge_msg m{KTA_MGR_CLOSE_BRIDGE, 0, id};
  return call(port, &m, sizeof(m)).tag.label;
}
Reply get_service(kern::Cap_idx port, const TEE_UUID &of, kern::Cap_idx rx) {
  Kta_mgr_get_service_msg m{KTA_MGR_GET_TA_SERVICE, 0, of};
  return call(port, &m, sizeof(m), rx);
}

int64_t bridges() {
  int64_t n = 0;
  Global::kta_bridge_list.walk([&](KtaMgmt::Kta_bridge *) {
    ++n;
    return true;
  });
  return n;
}

// A bridge launches its target and holds it; only its source closes it, and
// the last close ends the target.
TEST_F(Manager, BridgesOpenLaunchAndCloseBySourceOnly) {
  Ta src = run(make_uuid(0xA0)), other = run(make_uuid(0xA1));
  TEE_UUID target = make_uuid(0xA2);
  Fake_launcher &fl = Fake_launcher::get();
  fl.add({target});

  // (1) Not running: launched, the reply carries its control gate with
  // read and write rights only.
  kern::Cap_idx gate = kern::cap_alloc();
  Reply r = open_bridge(src.port, src.uuid, target, gate);
  ASSERT_FALSE(r.tag.has_error());
  ASSERT_EQ(r.tag.label, 0);
  EXPECT_EQ(r.tag.items, 1);
  uint64_t id1 = r.word0;
  EXPECT_NE(id1, 0u);
  EXPECT_EQ(id1 >> 32, 0u) << "a bridge id fits 32 bits";
  EXPECT_EQ(fl.launches(target), 1);
  uint32_t target_instance = fl.last_instance();
  EXPECT_EQ(refs(target), 1) << "the bridge's reference only";
  EXPECT_EQ(kern::cap_rights(gate), kern::Rights::RW);
  kern::utcb()->mr[0] = 9;
  EXPECT_EQ(kern::ipc_call(gate, kern::Msg_tag(0, 1)).label, kern::Err::Nosys);
  EXPECT_EQ(fl.ops(target_instance).back(), 9u) << "the gate is the target's";

  // (2) Running: a second bridge, no second launch.
  Reply r2 = open_bridge(src.port, src.uuid, target);
  ASSERT_EQ(r2.tag.label, 0);
  EXPECT_NE(r2.word0, id1);
  EXPECT_EQ(fl.launches(target), 1);
  EXPECT_EQ(refs(target), 2);
  EXPECT_EQ(bridges(), 2);

  // (3) Another TA cannot close them; an unknown id neither.
  std::string log = capture_stdout([&] { EXPECT_EQ(close_bridge(other.port, id1), kern::Err::Noent); });
  EXPECT_NE(log.find("can't find bridge by id("), std::string::npos);
  EXPECT_EQ(close_bridge(src.port, 0x1234), kern::Err::Noent);
  EXPECT_EQ(refs(target), 2);

  // (4) The source closes them; twice is refused; the last ends the target.
  EXPECT_EQ(close_bridge(src.port, id1), 0);
  EXPECT_EQ(refs(target), 1);
  log = capture_stdout([&] { EXPECT_EQ(close_bridge(src.port, id1), kern::Err::Noent); });
  char line[64];
  snprintf(line, sizeof(line), "can't find bridge by id(%x)", unsigned(id1));
  EXPECT_NE(log.find(line), std::string::npos);
  EXPECT_EQ(close_bridge(src.port, r2.word0), 0);
  EXPECT_EQ(wYkta::find_get(target), nullptr);
  EXPECT_EQ(fl.ops(target_instance).back(), KTA_CTRL_QUIT);
  EXPECT_EQ(bridges(), 0);
  end(src);
  end(other);
}

// The source of a bridge is the sender: a message naming another TA, or
// none, is refused, and nothing is launched; a target that cannot be
// launched is answered -5 with its TEE result; a keep-alive target is held
// twice.
TEST_F(Manager, OpenBridgeRefusals) {
  Ta src = run(make_uuid(0xA4)), other = run(make_uuid(0xA5));
  TEE_UUID target = make_uuid(0xA6), unknown = make_uuid(0xA7), keep = make_uuid(0xA8);
  Fake_launcher &fl = Fake_launcher::get();
  fl.add({target});
  fl.add({keep, 0, TA_FLAG_KEEP_ALIVE});

  std::string log = capture_stdout([&] {
    EXPECT_EQ(open_bridge(src.port, other.uuid, target).tag.label, kern::Err::Inval) << "forged source";
    EXPECT_EQ(call(src.port, nullptr, 0).tag.label, kern::Err::Inval) << "no words: zero UUIDs";
  });
  EXPECT_NE(log.find("unable to find source KTA."), std::string::npos);
  EXPECT_EQ(fl.launches(target), 0);

  log = capture_stdout([&] {
    Reply r = open_bridge(src.port, src.uuid, unknown);
    EXPECT_EQ(r.tag.label, -5);
    EXPECT_EQ(r.tag.items, 0);
    EXPECT_EQ(uint32_t(r.word0), Tee_result::Item_not_found);
  });
  EXPECT_NE(log.find("failed (ffff0008) to create KTA"), std::string::npos);
  EXPECT_EQ(bridges(), 0);
  EXPECT_EQ(refs(src.uuid), 1) << "the request's own reference went again";

  Reply k = open_bridge(src.port, src.uuid, keep);
  ASSERT_EQ(k.tag.label, 0);
  EXPECT_EQ(refs(keep), 2) << "the bridge and the keep-alive reference";
  EXPECT_EQ(close_bridge(src.port, k.word0), 0);
  EXPECT_EQ(refs(keep), 1) << "kept alive";
  wYkta *kept = wYkta::find_get(keep);
  ASSERT_NE(kept, nullptr);
  kept->drop_keep_alive();
  wYkta::put(kept);
  EXPECT_EQ(wYkta::find_get(keep), nullptr) << "its own reference was the last";

  uint32_t op = 9;
  EXPECT_EQ(call(src.port, &op, sizeof(op)).tag.label, kern::Err::Nosys);
  end(src);
  end(other);
}

// A TA's teardown ends its port and its bridges.
TEST_F(Manager, TeardownOfTheSourceEndsPortAndBridges) {
  Ta src = run(make_uuid(0xAA));
  TEE_UUID target = make_uuid(0xAB);
  Fake_launcher::get().add({target});
  ASSERT_EQ(open_bridge(src.port, src.uuid, target).tag.label, 0);
  end(src);
  EXPECT_EQ(kern::cap_type(src.port), kern::Obj_type::Empty) << "the port's gate went with the task";
  EXPECT_EQ(bridges(), 0);
  EXPECT_EQ(wYkta::find_get(target), nullptr) << "held by the bridge only";
}

// Drivers by id: the first launched of that id, any caller may ask.
TEST_F(Manager, DriverLookup) {
  Ta d1 = run(make_uuid(0xB0), TA_TYPE_DRIVER, 0, 7);
  Ta plain = run(make_uuid(0xB1), 0, 0, 7);  // not a driver: its id means nothing
  Ta d2 = run(make_uuid(0xB2), TA_TYPE_DRIVER, 0, 7);
  Ta d3 = run(make_uuid(0xB3), TA_TYPE_DRIVER, 0, 8);
  auto query = [&](uint32_t id, TEE_UUID *out) {
    Kta_mgr_query_driver_msg m{KTA_MGR_QUERY_DRIVER_UUID, id};
    Reply r = call(plain.port, &m, sizeof(m));
    uint64_t w[2] = {r.word0, r.word1};
    memcpy(out, w, sizeof(*out));
    return r.tag.label;
  };
  TEE_UUID u;
  EXPECT_EQ(query(7, &u), 0);
  EXPECT_EQ(memcmp(&u, &d1.uuid, sizeof(u)), 0) << "the first launched";
  EXPECT_EQ(query(8, &u), 0);
  EXPECT_EQ(memcmp(&u, &d3.uuid, sizeof(u)), 0);
  EXPECT_EQ(query(9, &u), kern::Err::Noent);
  end(d1);
  EXPECT_EQ(query(7, &u), 0);
  EXPECT_EQ(memcmp(&u, &d2.uuid, sizeof(u)), 0) << "the first one left";
  for (const Ta &t : {plain, d2, d3}) end(t);
}

// The service gate goes only to a driver that the TA has opened.
TEST_F(Manager, ServiceGateOnlyToADriverTheTaOpened) {
  Ta ta = run(make_uuid(0xB8)), bystander = run(make_uuid(0xB9));
  Ta driver = run(make_uuid(0xBA), TA_TYPE_DRIVER, 0, 3);
  Ta plain = run(make_uuid(0xBB));
  // The TA's service gate answers with a mark of its own.
  struct Mark : kern::Server_object {
    kern::Msg_tag dispatch(uint64_t, kern::Msg_tag, kern::Ipc_stream &) override { return kern::Msg_tag(0x5E); }
  } mark;
  KtaLoader::Server thread;
  KtaLoader::App_task *task = Fake_launcher::get().task(ta.instance);
  ASSERT_FALSE(kern::cap_is_invalid(thread.registry()->register_obj_on(&mark, task->service_gate)));

  Reply to_driver = open_bridge(ta.port, ta.uuid, driver.uuid);
  Reply to_plain = open_bridge(ta.port, ta.uuid, plain.uuid);
  ASSERT_EQ(to_driver.tag.label, 0);
  ASSERT_EQ(to_plain.tag.label, 0);

  kern::Cap_idx rx = kern::cap_alloc();
  Reply r = get_service(driver.port, ta.uuid, rx);
  ASSERT_EQ(r.tag.label, 0);
  EXPECT_EQ(r.tag.items, 1);
  EXPECT_EQ(kern::cap_rights(rx), kern::Rights::RWS);
  EXPECT_EQ(kern::ipc_call(rx, kern::Msg_tag(0)).label, 0x5E) << "the TA's own service gate";

  struct Case {
    const char *what;
    kern::Cap_idx asker;
    TEE_UUID of;
  } refused[] = {
      {"a TA the driver was not opened by", driver.port, bystander.uuid},
      {"a target that is no driver", plain.port, ta.uuid},
      {"the TA itself", ta.port, ta.uuid},
  };
  for (const Case &c : refused) {
    kern::Cap_idx none = kern::cap_alloc();
    EXPECT_EQ(get_service(c.asker, c.of, none).tag.label, kern::Err::Noent) << c.what;
    EXPECT_EQ(kern::cap_type(none), kern::Obj_type::Empty) << c.what;
  }
  std::string log = capture_stdout([&] {
    EXPECT_EQ(get_service(driver.port, make_uuid(0xBC), rx).tag.label, kern::Err::Noent);
  });
  EXPECT_NE(log.find("unable to find TA"), std::string::npos);

  // Once the TA has closed its bridge the driver is refused.
  EXPECT_EQ(close_bridge(ta.port, to_driver.word0), 0);
  EXPECT_EQ(get_service(driver.port, ta.uuid, rx).tag.label, kern::Err::Noent);
  EXPECT_EQ(close_bridge(ta.port, to_plain.word0), 0);
  thread.registry()->unregister_obj(&mark);
  for (const Ta &t : {ta, bystander, driver, plain}) end(t);
}

}  // namespace
