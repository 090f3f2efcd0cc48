// The program wYktaLoader as a task of its own: it serves "tee_server_s"
// although its start report finds no gateway.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/task.h"
#include "kta_loader_protocol.h"

using namespace kern;

namespace {

TEST(Loader_program, ServesTheFrontEndWithoutAGateway) {
  set_time_scale(0.1);
  Cap_idx gate = cap_alloc();
  ASSERT_EQ(create_gate(gate), 0);
  Cap_idx task = cap_alloc();
  ASSERT_EQ(create_task(task), 0);
  Cap_idx idx = cap_from_slot(32);
  ASSERT_EQ(task_map(task, gate, idx, Rights::All), 0);
  Cap_entry e{idx, 0, {}};
  memcpy(e.name, "tee_server_s", 12);
  task_set_names(task, {e});
  const char *b = getenv("WY_BUILD_DIR");
  ASSERT_EQ(task_start(task, std::string(b ? b : ".") + "/bin/wYktaLoader", {"wYktaLoader"}), 0);

  // The call waits until main has bound the gate.
  Utcb *u = utcb();
  Cap_idx rx = cap_alloc();
  u->rcv = Rcv_bufs{};
  u->rcv.caps[0] = rx;
  u->rcv.ncaps = 1;
  u->mr[0] = KTA_LOADER_GET_CAP;
  Msg_tag t = ipc_call(gate, Msg_tag(0, 1));
  u->rcv = Rcv_bufs{};
  ASSERT_FALSE(t.has_error()) << u->error;
  EXPECT_EQ(t.label, 0);
  EXPECT_EQ(cap_type(rx), Obj_type::Gate) << "an idle handler's gate";

  // That handler takes requests: a message outside any pool is refused
  // with label 0.
  u->mr[0] = KTA_HANDLER_CLIENT_REQUEST;
  u->mr[1] = 0x1000;
  t = ipc_call(rx, Msg_tag(0, 2));
  ASSERT_FALSE(t.has_error());
  EXPECT_EQ(t.label, 0);

  // A pool that cannot be mapped (no memory-map server) stays unregistered;
  // the loader goes on serving.
  u->mr[0] = KTA_LOADER_REGISTER_SHM_POOL;
  u->mr[1] = 0x80000000;
  u->mr[2] = 0x1000;
  t = ipc_call(gate, Msg_tag(0, 3));
  ASSERT_FALSE(t.has_error());
  EXPECT_EQ(t.label, 0);
  EXPECT_GT(task_pid(task), 0);
  task_kill(task);
  cap_free(task);
}

}  // namespace
