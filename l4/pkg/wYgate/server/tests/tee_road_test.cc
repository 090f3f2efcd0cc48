// The TEE's main road across real processes: a normal-world client of the
// TEE client API -> the notification queue -> wYgate -> wYktaLoader -> the
// test_kta process -> back; files and RPMB through libwYgate and the agent.
// The TEE boots as the main job boots it (tee_system.h), time scaled by 10.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/mem.h"
#include "kern/task.h"
#include "kta_loader_protocol.h"
#include "kta_msg.h"
#include "peer.h"
#include "tee_client_api.h"
#include "tee_system.h"

namespace {

const TEEC_UUID Test_kta = {0x01020304, 0x0506, 0x0708,
                            {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
enum : uint32_t { Add = 1, Reverse = 2, Upper = 3, Crash = 5, Stats = 10 };

// KTA_LOADER_GET_CAP on the loader's "tee_server_s": a new slot holding a
// handler's gate, or empty when none became idle.
kern::Cap_idx handed_out(kern::Cap_idx front) {
  kern::Cap_idx handler = kern::cap_alloc();
  kern::Utcb *u = kern::utcb();
  u->mr[0] = KTA_LOADER_GET_CAP;
  u->rcv.caps[0] = handler;
  u->rcv.ncaps = 1;
  kern::Msg_tag t = kern::ipc_call(front, kern::Msg_tag(0, 1));
  u->rcv.ncaps = 0;
  EXPECT_FALSE(t.has_error());
  return handler;
}

class TeeRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kern::set_time_scale(0.1); }
  void SetUp() override {
    ASSERT_TRUE(tee_.started()) << tee_.error();
    ASSERT_EQ(TEEC_InitializeContext(tee_.device().c_str(), &ctx_), TEEC_SUCCESS);
  }
  void TearDown() override { TEEC_FinalizeContext(&ctx_); }

  TEEC_Result open(TEEC_Session *s, uint32_t *origin) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    return TEEC_OpenSession(&ctx_, s, &Test_kta, TEEC_LOGIN_PUBLIC, nullptr, &op, origin);
  }
  // {created, opened, closed, served} as the TA counts them.
  std::vector<uint32_t> stats(TEEC_Session *s) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE);
    uint32_t origin;
    EXPECT_EQ(TEEC_InvokeCommand(s, Stats, &op, &origin), TEEC_SUCCESS);
    return {op.params[0].value.a, op.params[0].value.b, op.params[1].value.a, op.params[1].value.b};
  }

  // A fresh RPMB device: the road's test programs its key.
  teetest::Tee_system tee_{teetest::build_dir() + "/etc/tee.cfg", {}, {}, teetest::fresh_rpmb};
  TEEC_Context ctx_{};
};

TEST_F(TeeRoad, SessionWithValuesAndMemoryReferences) {
  TEEC_Session s;
  uint32_t origin = 0;
  ASSERT_EQ(open(&s, &origin), TEEC_SUCCESS);
  EXPECT_EQ(origin, TEEC_ORIGIN_TRUSTED_APP);

  // Values in, out and both ways.
  TEEC_Operation op{};
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT, TEEC_VALUE_INOUT, TEEC_NONE);
  op.params[0].value = {20, 22};
  op.params[2].value = {6, 9};
  ASSERT_EQ(TEEC_InvokeCommand(&s, Add, &op, &origin), TEEC_SUCCESS);
  EXPECT_EQ(op.params[1].value.a, 42u);
  EXPECT_EQ(op.params[1].value.b, 440u);
  EXPECT_EQ(op.params[2].value.a, 7u);
  EXPECT_EQ(op.params[2].value.b, 10u);

  // Memory references: one reversed into another, then a short buffer.
  std::vector<uint8_t> in(1500), out(1500);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 13);
  op = TEEC_Operation{};
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE);
  op.params[0].tmpref = {in.data(), in.size()};
  op.params[1].tmpref = {out.data(), out.size()};
  ASSERT_EQ(TEEC_InvokeCommand(&s, Reverse, &op, &origin), TEEC_SUCCESS);
  EXPECT_EQ(op.params[1].tmpref.size, in.size());
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[in.size() - 1 - i]) << i;
  // The TA's short-buffer answer: the loader refuses a reported size above
  // the caller's, as the TEE's error, and leaves the size alone.
  op.params[1].tmpref.size = 100;
  EXPECT_EQ(TEEC_InvokeCommand(&s, Reverse, &op, &origin), TEEC_ERROR_SHORT_BUFFER);
  EXPECT_EQ(origin, TEEC_ORIGIN_TEE);
  EXPECT_EQ(op.params[1].tmpref.size, 100u);

  // A 4 KiB reference both ways.
  std::vector<char> page(4096);
  for (size_t i = 0; i < page.size(); ++i) page[i] = char('a' + i % 26);
  op = TEEC_Operation{};
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  op.params[0].tmpref = {page.data(), page.size()};
  ASSERT_EQ(TEEC_InvokeCommand(&s, Upper, &op, &origin), TEEC_SUCCESS);
  for (size_t i = 0; i < page.size(); ++i) ASSERT_EQ(page[i], char('A' + i % 26)) << i;

  // Shared memory both ways.
  TEEC_SharedMemory shm{};
  shm.size = 64;
  shm.flags = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
  ASSERT_EQ(TEEC_AllocateSharedMemory(&ctx_, &shm), TEEC_SUCCESS);
  strcpy(static_cast<char *>(shm.buffer), "through the pool");
  op = TEEC_Operation{};
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_WHOLE, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  op.params[0].memref.parent = &shm;
  ASSERT_EQ(TEEC_InvokeCommand(&s, Upper, &op, &origin), TEEC_SUCCESS);
  EXPECT_STREQ(static_cast<char *>(shm.buffer), "THROUGH THE POOL");
  TEEC_ReleaseSharedMemory(&shm);

  // Stats counts itself: six commands served.
  EXPECT_EQ(stats(&s), (std::vector<uint32_t>{1, 1, 0, 6}));
  // A second session while the first is open: the same running TA.
  TEEC_Session s2;
  ASSERT_EQ(open(&s2, &origin), TEEC_SUCCESS);
  EXPECT_EQ(stats(&s2), (std::vector<uint32_t>{1, 2, 0, 7}));
  TEEC_CloseSession(&s2);
  TEEC_CloseSession(&s);
}

TEST_F(TeeRoad, CrashIsReportedAsTargetDeadAndTheNextOpenStartsAfresh) {
  TEEC_Session s;
  uint32_t origin = 0;
  ASSERT_EQ(open(&s, &origin), TEEC_SUCCESS);
  EXPECT_EQ(stats(&s)[3], 1u);
  TEEC_Operation op{};
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  EXPECT_EQ(TEEC_InvokeCommand(&s, Crash, &op, &origin), TEEC_ERROR_TARGET_DEAD);
  EXPECT_EQ(origin, TEEC_ORIGIN_TEE);
  TEEC_CloseSession(&s);

  // A fresh instance: its counts begin again.
  ASSERT_EQ(open(&s, &origin), TEEC_SUCCESS);
  EXPECT_EQ(stats(&s), (std::vector<uint32_t>{1, 1, 0, 1}));
  TEEC_CloseSession(&s);
}

TEST_F(TeeRoad, RequestThatFindsNoIdleHandlerComesBackUntouched) {
  TEEC_Session s;
  uint32_t origin = 0;
  ASSERT_EQ(open(&s, &origin), TEEC_SUCCESS);
  std::vector<pid_t> tas = nwtest::ta_processes(tee_.init().pid("wYktaLoader"), 1);
  ASSERT_EQ(tas.size(), 1u) << "test_kta is the loader's one task";

  // The TA stops: every request that reaches it holds its handler. However
  // the test ends, the TA goes on and the held requests end with it.
  ASSERT_EQ(kill(tas[0], SIGSTOP), 0);
  struct Held {
    pid_t ta;
    std::vector<std::thread> requests;
    ~Held() {
      kill(ta, SIGCONT);
      for (std::thread &t : requests) t.join();
    }
  } held{tas[0], {}};
  const nw::Config &cfg = tee_.world().config();
  kern::Cap_idx front = tee_.init().object("tee_server_s");
  // The loader's four handlers, each handed out once: a handler handed out
  // is busy from then on, before its request comes, so all four are taken
  // before any request is sent.
  constexpr unsigned Handlers = 4;
  std::vector<kern::Cap_idx> handlers;
  for (unsigned k = 0; k < Handlers; ++k) {
    kern::Cap_idx handler = handed_out(front);
    ASSERT_TRUE(kern::cap_valid(handler)) << "handler " << k << " of " << Handlers;
    handlers.push_back(handler);
  }
  // On each, a request of our own: an invoke at the pool's end, where the
  // driver places nothing.
  std::vector<Kta_msg_arg *> msgs;
  for (unsigned k = 0; k < Handlers; ++k) {
    uint64_t pa = cfg.layout.pool_pa + cfg.layout.pool_size - uint64_t(k + 1) * 4096;
    auto *m = static_cast<Kta_msg_arg *>(kern::phys_ptr(pa, 4096));
    memset(m, 0, 4096);
    m->cmd = KTA_MSG_CMD_INVOKE_COMMAND;
    m->func = Add;
    m->session = s.session_id;
    m->ret = 0xDEAD;
    msgs.push_back(m);
    held.requests.emplace_back([handler = handlers[k], pa] {
      kern::Utcb *hu = kern::utcb();
      hu->mr[0] = KTA_HANDLER_CLIENT_REQUEST;
      hu->mr[1] = pa;
      hu->mr[2] = 4096;
      kern::ipc_call(handler, kern::Msg_tag(0, 3));
      kern::cap_free(handler);
    });
  }

  // None is idle now: a fifth search gives up (about half a second at this
  // scale). A handler handed out twice would take the gateway's request
  // below and hold it behind the stopped TA.
  kern::Cap_idx fifth = handed_out(front);
  ASSERT_FALSE(kern::cap_valid(fifth)) << "a handler handed out twice";
  kern::cap_free(fifth);

  // Through the gateway now: the loader finds no idle handler, so the
  // request is not carried out and its message comes back as it was sent.
  TEEC_Operation op{};
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  op.params[0].value = {5, 6};
  origin = 0;
  EXPECT_EQ(TEEC_InvokeCommand(&s, Add, &op, &origin), TEEC_ERROR_COMMUNICATION);
  EXPECT_EQ(origin, TEEC_ORIGIN_COMMS);
  EXPECT_EQ(op.params[0].value.a, 5u);
  EXPECT_EQ(op.params[0].value.b, 6u);

  // The TA goes on: the held requests complete, the untouched one never ran.
  ASSERT_EQ(kill(tas[0], SIGCONT), 0);
  for (std::thread &t : held.requests) t.join();
  held.requests.clear();
  for (Kta_msg_arg *m : msgs) EXPECT_EQ(m->ret, TEEC_SUCCESS);
  EXPECT_EQ(stats(&s)[3], uint32_t(msgs.size()) + 1) << "served: ours and the count itself";
  TEEC_CloseSession(&s);
}

TEST_F(TeeRoad, FileAndRpmbThroughTheGatewayClientLibrary) {
  // A TEE program with the file, time and memory-map services in its table.
  kern::Cap_idx task = kern::cap_alloc();
  ASSERT_EQ(kern::create_task(task), 0);
  std::vector<kern::Cap_entry> names;
  uint64_t slot = 32;
  for (const char *n : {"wygate_vfs", "wygate_reetime", "wymap_map_ns"}) {
    kern::Cap_idx dst = kern::cap_from_slot(slot++);
    ASSERT_EQ(kern::task_map(task, tee_.init().object(n), dst, kern::Rights::RWS), 0);
    kern::Cap_entry e{dst, 0, {}};
    memcpy(e.name, n, strlen(n));
    names.push_back(e);
  }
  kern::test::Exit_listener exits;
  kern::task_map(task, exits.gate(), kern::cap_from_slot(kern::Std_slot::Parent), kern::Rights::RWS);
  kern::task_set_names(task, names);
  const char *path = "/data/vendor/pqs/gate/note.bin";
  const size_t bytes = 150000;  // three chunks of the file buffer
  ASSERT_EQ(kern::task_start(task, teetest::build_dir() + "/bin/wygate_vfs_client",
                             {"wygate_vfs_client", path, std::to_string(bytes)}),
            0);
  long value = -1;
  ASSERT_TRUE(exits.next(&value, 30000));
  EXPECT_EQ(value, 0) << "the step that failed";

  // The file lies in the normal world's root as written.
  std::string on_disk = nwtest::read_file(tee_.world().config().root + path);
  ASSERT_EQ(on_disk.size(), bytes);
  for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(uint8_t(on_disk[i]), uint8_t(i * 31 + 7)) << i;
  EXPECT_TRUE(tee_.world().rpmb()->key_programmed());
  EXPECT_EQ(tee_.world().rpmb()->write_counter(), 1u);
  kern::cap_free(task);
}

TEST_F(TeeRoad, TheSampleClientOfTheMainJobRunsUnchanged) {
  // The normal-world program of tools/run-main.sh, as a process of its own.
  std::string printed;
  EXPECT_EQ(teetest::run_client({"teec_sample", tee_.device()}, &printed), 0) << printed;
  for (const char *line : {"20 + 22 = 42, 20 * 22 = 440", "\"dlrow lamron eht morf olleh\"",
                           "\"SHARED MEMORY, UPPER CASE\"",
                           "RPMB block 0 reads back \"one RPMB block from the normal world\"",
                           "applet answered \"hello secure eSE\", status word 9000",
                           "7 + 6 = 13, 7 * 6 = 42", "client: every step succeeded"})
    EXPECT_NE(printed.find(line), std::string::npos) << line << " in\n" << printed;
}

}  // namespace
